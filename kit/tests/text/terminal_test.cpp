#include "kit/text/terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kit::text::terminal_text;
using kit::text::TerminalLines;

TEST(TerminalText, EscapesEveryControlCharacterAndKeepsTheRest) {
  const struct {
    std::string in, one, many;
  } cases[] = {
      {"length", "length", "length"},
      // A window title, a bell, a screen clear: nothing the terminal acts on.
      {"\x1b]0;owned\x07\x1b[2J", "\\u{1b}]0;owned\\u{7}\\u{1b}[2J", "\\u{1b}]0;owned\\u{7}\\u{1b}[2J"},
      {"a\nb\tc", "a\\nb\\tc", "a\nb\tc"},
      // A carriage return rewrites the line it ends, so it is escaped in both.
      {"paid 5\rpaid 500\r\n", "paid 5\\rpaid 500\\r\\n", "paid 5\\rpaid 500\\r\n"},
      {std::string("a\0b", 3), "a\\0b", "a\\0b"},
      {"\x7f\xc2\x85\xc2\x9b"
       "2J",
       "\\u{7f}\\u{85}\\u{9b}2J", "\\u{7f}\\u{85}\\u{9b}2J"},
      {"\x0b\x0c\x1c", "\\u{b}\\u{c}\\u{1c}", "\\u{b}\\u{c}\\u{1c}"},
      // Not UTF-8: a lone byte of a C1 control as an 8-bit terminal reads it.
      {"\x9b"
       "2J",
       "\uFFFD2J", "\uFFFD2J"},
      // Printable text stays as written, backslashes, quotes and line
      // separators (no terminal acts on them) included.
      {"C:\\ \"é\" \u2028 \u00a0", "C:\\ \"é\" \u2028 \u00a0", "C:\\ \"é\" \u2028 \u00a0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text(c.in, TerminalLines::one), c.one) << c.in;
    EXPECT_EQ(terminal_text(c.in, TerminalLines::many), c.many) << c.in;
  }
}

}  // namespace
