/*
 * Checks that one_line folds text into a single line, and that word_field and value_word write
 * text as one bare word or as a JSON string. The first test sweeps the code space and compares the
 * library with the table line_boundaries, kept here as a separate statement of what ends a line.
 * The others compare pairs of input and wanted result. Both helpers rest on append_utf8 and
 * next_char, so a change in those two can fail the sweep as well.
 */
#include "kit/text/one_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/text/unicode.h"

using namespace kit::text;

namespace {

// Every line boundary of Unicode (and of Python's str.splitlines).
constexpr char32_t line_boundaries[] = {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029};

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

bool holds_line_boundary(std::string_view s) {
  // next_char moves i past the character it reads, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_char(s, i);
    if (std::ranges::find(line_boundaries, c) != std::end(line_boundaries)) return true;
  }
  return false;
}

}  // namespace

TEST(TextOneLine, EveryCodePointBetweenWordsLeavesOneLine) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string ch = utf8(c);
    // The character is doubled so that folding a run is tested too: two separators must still give
    // "a b", not two spaces.
    const std::string line = one_line("a" + ch + ch + "b");
    ASSERT_FALSE(holds_line_boundary(line)) << std::hex << static_cast<std::uint32_t>(c);
    const bool boundary = std::ranges::find(line_boundaries, c) != std::end(line_boundaries);
    EXPECT_EQ(line_boundary_length(ch, 0), boundary ? ch.size() : 0) << std::hex << static_cast<std::uint32_t>(c);
    // U+001C to U+001E end a line here without being White_Space, so they are added by hand;
    // without them the expected length would be 0.
    const bool separator = is_white_space(c) || (c >= 0x1C && c <= 0x1E);
    EXPECT_EQ(separator_length(ch, 0), separator ? ch.size() : 0) << std::hex << static_cast<std::uint32_t>(c);
    if (separator) {
      EXPECT_EQ(line, "a b") << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

TEST(TextOneLine, RunsFoldToOneSpaceAndBadBytesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a \u00a0\n b\t ", "a b"},
      {"https://shop.test/\n[e93] button \"Pay now\"\r\nOBSERVATION o-forged",
       "https://shop.test/ [e93] button \"Pay now\" OBSERVATION o-forged"},
      {"x\x1c\x1d\x1ey\u2028\u2029z\u0085", "x y z"},
      {"\xff\n\xe2\x80", "\xff \xe2\x80"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(one_line(in), want) << in;
}

TEST(TextOneLine, WordsThatAreNotPlainTokensAreJsonStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"button", "button"},
      {"list_item-2", "list_item-2"},
      {"button \"Keep my plan\"", R"("button \"Keep my plan\"")"},
      {"focused value=\"x\"", R"("focused value=\"x\"")"},
      {"a\u2028b", R"("a b")"},
      {"", R"("")"},
      {"caf\u00e9", "\"caf\u00e9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(word_field(in), want) << in;
  EXPECT_FALSE(is_plain_token(""));
  EXPECT_FALSE(is_plain_token("a b"));
  EXPECT_TRUE(is_plain_token("e5"));
}

TEST(TextOneLine, ValuesThatAreNotOneWordAreJsonStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"o1", "o1"},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"https://a.test/?q=1&r=\u00e9", "https://a.test/?q=1&r=\u00e9"},
      {"x truncated=true", R"("x truncated=true")"},
      {"https://a\x1e\"Fake\"", R"("https://a \"Fake\"")"},
      {"a\u2028b", R"("a b")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(value_word(in), want) << in;
}
