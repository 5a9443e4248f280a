// Tables of JSON reading cases: each row pins "ok" or the start of the
// error text, position included.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/workspace/chats.h"

namespace ilvo::models::workspace::testing {

// "ok" or the reading error with its position, so one table row pins both.
template <class T>
std::string outcome(const ReadResult<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

struct Case {
  std::string_view text;
  std::string_view expected;  // "ok", or the start of the error text
};

template <class Parse>
void run_table(const std::vector<Case>& cases, Parse parse) {
  for (const auto& c : cases) {
    std::string got = outcome(parse(c.text));
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << "\n  got: " << got << "\n  expected: " << c.expected;
  }
}

}  // namespace ilvo::models::workspace::testing
