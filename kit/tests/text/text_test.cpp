#include <gtest/gtest.h>

#include "kit/text/quoted.h"
#include "kit/text/utf8.h"

using namespace kit::text;

TEST(TextQuoted, EscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf", R"("\u{a0}\u{2028}\u{200b}\u{feff}")"},
      {"e\xcc\x81", R"("e\u{301}")"},                     // combining mark
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 '", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 '\""},  // printable stays as is
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kit::text::quoted(in), want) << in;
}

TEST(TextUtf8, DecodesArgumentsOrFailsOnTheFirstBadOne) {
  const char* good[] = {"ilvo-mcp", "--version", "caf\xc3\xa9"};
  auto ok = decode_utf8_arguments(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"ilvo-mcp", "--version", "caf\xc3\xa9"}));
  const char* bad[] = {"ilvo-mcp", "\xff", "x"};
  auto err = decode_utf8_arguments(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "arguments must be valid UTF-8");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
}
