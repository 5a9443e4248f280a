// What reading a text gives, as one comparable string: "ok: " and the record
// written back as compact JSON, or the error message (with its position when
// read from text). Tables of cases compare against it.
#pragma once

#include <string>
#include <string_view>

#include "test_support/json_outcome.h"

namespace ilvo::client::test {

using test_support::read_text;
using test_support::read_value;

struct Case {
  std::string text;
  std::string want;
};

}  // namespace ilvo::client::test
