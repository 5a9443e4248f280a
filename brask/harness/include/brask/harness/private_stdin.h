// The private standard input of worker processes (the evaluate worker, the
// models program's readers), under the harness client's name.
#pragma once

#include "kit/sys/private_stdin.h"

namespace brask::harness_client {

using PrivateStdin = kit::sys::PrivateStdin;

}  // namespace brask::harness_client
