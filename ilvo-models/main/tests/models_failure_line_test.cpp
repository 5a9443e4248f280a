// The standard-error line of a failed mode: a peer's text in its message
// (a control command's model id, a system's words) reaches the terminal with
// its control characters escaped, on one line; the program's own texts are
// kept as written.
#include <gtest/gtest.h>

#include <string>

#include "ilvo/models/entry.h"

namespace {

TEST(ModelsFailureLine, APeersControlsAreEscapedOnOneLine) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"Models directory must be absolute", "Ilvo Models: Models directory must be absolute\n"},
      {"A model task for \x1b]0;owned\x07\x1b[2J ended abnormally",
       "Ilvo Models: A model task for \\u{1b}]0;owned\\u{7}\\u{1b}[2J ended abnormally\n"},
      {"m\nIlvo Models: forged", "Ilvo Models: m\\nIlvo Models: forged\n"},
      {"over\rwritten\ttab", "Ilvo Models: over\\rwritten\\ttab\n"},
      {"c1 \xc2\x9b"
       "2J and \xff",
       "Ilvo Models: c1 \\u{9b}2J and \xef\xbf\xbd\n"},
      {"Gr\xc3\xbc\xc3\x9f \\u{1b}", "Ilvo Models: Gr\xc3\xbc\xc3\x9f \\u{1b}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ilvo::models::failure_line(c.message), c.line);
  }
}

}  // namespace
