// The provider kinds a request is built for: the enumeration of the
// connection records.
#pragma once

#include "brask/config/connection.h"
