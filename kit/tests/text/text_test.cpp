/*
 * Pins down the text helpers: quoting, joining a message to its cause, UTF-8 checks, counting and
 * cutting by character, character classes and base64. Most tests walk a table of inputs and wanted
 * results, with bytes written as hex escapes so that ill-formed sequences can be spelled out. Two
 * tests instead sweep the code points and compare one function with another, or with ICU. Helpers
 * that meet the same bad bytes count them differently, so each table holds for its own function
 * and not for its neighbours.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "kit/text/base64.h"
#include "kit/text/cause.h"
#include "kit/text/quoted.h"
#include "kit/text/utf8.h"

using namespace kit::text;

TEST(TextQuoted, EscapesWhatDoesNotPrint) {
  // The string with the NUL is built with its length, 8, because a plain literal would end at the
  // NUL and the "\0" case would go untested.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf", R"("\u{a0}\u{2028}\u{200b}\u{feff}")"},
      {"e\xcc\x81", R"("e\u{301}")"},                                            // combining mark
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 '", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 '\""},  // printable stays as is
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kit::text::quoted(in), want) << in;
  // Ids keep blanks and marks of any script; controls are still escaped.
  const QuoteOptions ids{.escape_blanks = false, .escape_marks = false};
  // The pieces are joined with + because a hex escape takes as many hex digits as follow: "\xa0b"
  // in one literal would be read as a single escape, not as the byte A0 and the letter b.
  const std::string id = std::string("a\xc2\xa0") + "b\xe3\x80\x80" + "e\xcc\x81" + "\x1b" + "\xe2\x80\xa8";
  // U+2028 is escaped even with escape_blanks off, while U+00A0 and U+3000 stay: a line separator
  // counts as more than a blank.
  EXPECT_EQ(kit::text::quoted(id, ids),
            std::string("\"a\xc2\xa0") + "b\xe3\x80\x80" + "e\xcc\x81" + "\\u{1b}\\u{2028}\"");
}

// The stop of the message moves behind the cause: "Stopped." with the cause "x" would read
// "Stopped: x.". If the cause already ends in "." or "?", no second stop is added, and if the
// message had none, none appears.
TEST(TextCause, ASentenceAndItsCauseStayOneSentence) {
  struct Case {
    std::string_view message, cause, want;
  };
  const Case cases[] = {
      {"Could not connect to the provider.", "timed out", "Could not connect to the provider: timed out."},
      {"Could not connect to the provider.", "", "Could not connect to the provider."},
      // A cause that ends its own sentence keeps its stop, so chains stay one sentence.
      {"Could not resolve the model folder.", "Could not open state database: disk I/O error.",
       "Could not resolve the model folder: Could not open state database: disk I/O error."},
      {"Stopped.", "why?", "Stopped: why?"},
      {"A limit (HTTP 429).", "x", "A limit (HTTP 429): x."},
      // A heading takes the cause as it is.
      {"Could not read MCP stdin", "Bad file descriptor", "Could not read MCP stdin: Bad file descriptor"},
      {"Could not read MCP stdin", "", "Could not read MCP stdin"},
      {"", "x", ": x"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_cause(c.message, c.cause), c.want) << c.message << " | " << c.cause;
}

TEST(TextUtf8, DecodesArgumentsOrFailsOnTheFirstBadOne) {
  const char* good[] = {"ilvo-mcp", "--version", "caf\xc3\xa9"};
  auto ok = decode_utf8_arguments(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"ilvo-mcp", "--version", "caf\xc3\xa9"}));
  // One bad argument fails the whole call, even with valid ones on both sides of it, and the error
  // text does not say which it was.
  const char* bad[] = {"ilvo-mcp", "\xff", "x"};
  auto err = decode_utf8_arguments(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "arguments must be valid UTF-8");
  // ED A0 80 would decode to the surrogate U+D800, which UTF-8 forbids; F4 8F BF BF is U+10FFFF,
  // the last code point there is.
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
}

TEST(TextUtf8, ValidLengthIsWhereTheFirstBadSequenceBegins) {
  // The result is a count of bytes, not of characters: "caf" takes 3, U+00E9 2, the space 1 and
  // U+2713 3, which makes 9. For valid text it equals the size of the input.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"plain ascii text!", 17},
      {"0123456789abcdef\xff", 16},  // after the eight-byte fast path
      {"ab\xc3\xa9\xc3", 4},         // a character cut at the end
      {"a\xe0\x80\x80", 1},          // overlong
      {"ab\xed\xa0\x80", 2},         // surrogate
      {"\xf4\x90\x80\x80", 0},       // past U+10FFFF
      {"caf\xc3\xa9 \xe2\x9c\x93", 9},
  };
  for (const auto& [bytes, length] : cases) EXPECT_EQ(valid_utf8_length(bytes), length);
}

// Meant for bytes that arrive in pieces: a tail that could still become a character is left out of
// the length, but a tail that is already wrong is counted, since waiting for more would not help.
// So "a\xe0\x80" gives 3 here, while valid_utf8_length stops such text at 1.
TEST(TextUtf8, HoldsBackOnlyASequenceMoreBytesCouldComplete) {
  struct Case {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"a\xc3", 1},              // two-byte lead
      {"a\xe4\xb8", 1},          // CJK, one byte short
      {"a\xf0\x9f\x98", 1},      // emoji, one byte short
      {"a\xf0", 1},              // emoji lead alone
      {"a\xf0\x9f\x98\x80", 5},  // whole
      {"a\xe0\x80", 3},          // overlong: never completes
      {"a\xed\xa0", 3},          // surrogate: never completes
      {"a\xf4\x90", 3},          // past U+10FFFF
      {"a\xc0", 2},              // not a lead byte
      {"a\xff", 2},
      {"a\x80", 2},  // a stray continuation
      {"\x80\x80\x80", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_utf8_length(c.bytes), c.length) << c.length;
}

#include "kit/text/unicode.h"

TEST(TextUtf8, DescribesTheFirstBadSequence) {
  EXPECT_EQ(describe_invalid_utf8("caf\xc3\xa9"), std::nullopt);
  // The count covers the bytes of the bad sequence and stops before the next good character: in
  // "x\xf0\x9f\x98z" it is 3, without the z. The surrogate is reported as one sequence of 3 bytes,
  // although char_count takes the same bytes as three characters.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ab\xff", "invalid UTF-8 sequence of 1 byte at byte offset 2"},
      {"\xe2\x82", "invalid UTF-8 sequence of 2 bytes at byte offset 0"},  // cut short
      {"x\xf0\x9f\x98z", "invalid UTF-8 sequence of 3 bytes at byte offset 1"},
      {"\xed\xa0\x80", "invalid UTF-8 sequence of 3 bytes at byte offset 0"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(describe_invalid_utf8(c.bytes), c.text) << c.text;
}

// Each bad byte gets its own U+FFFD, so the cut "\xe2\x82" becomes two of them. char_count takes a
// cut sequence like that as one, so the count can grow after the replacement.
TEST(TextUtf8, LossyFormReplacesOnlyBadBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"/m/\xff/x", "/m/\xef\xbf\xbd/x"},
      {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},  // cut short: each byte
      {"\xf0\x9f\x98\x80\xc0", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.bytes), c.text) << c.text;
}

TEST(TextUnicode, CountsAndCutsByScalarValues) {
  // Eight characters in twelve bytes: U+00E9 takes two bytes and the emoji four, so a cut by bytes
  // would give other results below.
  const std::string s = "h\xc3\xa9llo \xf0\x9f\x98\x80!";  // héllo 😀!
  EXPECT_EQ(char_count(s), 8u);
  EXPECT_EQ(prefix_chars(s, 2), "h\xc3\xa9");
  EXPECT_EQ(shorten(s, 8), s);
  // The ellipsis is part of the limit: with 7, six characters are kept and the ellipsis is the
  // seventh. With 1 there is room for the ellipsis alone, and with 0 for nothing.
  EXPECT_EQ(shorten(s, 7), "h\xc3\xa9llo \xe2\x80\xa6");
  EXPECT_EQ(char_count(shorten(s, 7)), 7u);
  EXPECT_EQ(shorten(s, 1), "\xe2\x80\xa6");
  EXPECT_EQ(shorten(s, 0), "");
  EXPECT_EQ(char_count("\xff\xfe"), 2u);  // invalid bytes count one each
}

TEST(TextUnicode, WhiteSpaceIsTheUnicodeProperty) {
  // U+3000 ideographic space, U+00A0 no-break space, U+0085 next line.
  const std::string s =
      "\xe3\x80\x80 a\xc2\xa0"
      "b\t\xc2\x85 c \n";
  // White space goes from both ends, U+3000 included, but the no-break space and U+0085 between
  // the letters stay.
  EXPECT_EQ(trim(s),
            "a\xc2\xa0"
            "b\t\xc2\x85 c");
  // The parts are views, so the text they were split from must outlive them. A run such as tab,
  // U+0085, space separates once and leaves no empty part.
  const auto parts = split_white_space(s);
  EXPECT_EQ(parts, (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(trim("\xe2\x80\x8b"
                 "x"),
            "\xe2\x80\x8b"
            "x");  // zero-width space is not White_Space
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(TextUnicode, FastPathsAgreeWithIcuForEveryCodePoint) {
  // The White_Space list, the raw-byte white-space scan and the counting
  // shortcuts are checked against ICU's decoder and property table.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no UTF-8 form, so append_utf8 has nothing valid to
    // write for them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool white = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    ASSERT_EQ(is_white_space(c), white) << static_cast<std::uint32_t>(c);
    std::string s;
    append_utf8(s, c);
    // The x behind the character shows that each function stops at its end: the count must be 2,
    // and the prefix of one character must be exactly its bytes.
    const std::string text = s + "x";
    ASSERT_EQ(white_space_length(text, 0), white ? s.size() : 0) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(char_count(text), 2u) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(prefix_chars(text, 1), s) << static_cast<std::uint32_t>(c);
  }
  // Ill-formed bytes: each maximal bad subpart counts once, never as white
  // space, and a cut-off sequence before a space leaves the space found.
  struct Case {
    std::string text;
    std::size_t chars;
  };
  // A sequence that is merely cut short counts once, but a byte that can never follow its lead
  // starts a new count: "\xf0\x9f\x98" is 1, while in "\xed\xa0\x80" A0 may not follow ED, so all
  // three bytes count. The last text is 8 letters, U+00E9, 8 letters and a bad byte: 18.
  const Case cases[] = {{"\xe2\x80", 1},     {"\xe2\x80 ", 2},        {"\xed\xa0\x80", 3},
                        {"\xe0\x80\x80", 3}, {"\xc0\xa0", 2},         {"\xf0\x9f\x98", 1},
                        {"\x80\xc2\xa0", 2}, {"\xf4\x90\x80\x80", 4}, {"abcdefgh\xc3\xa9ijklmnop\xff", 18}};
  for (const auto& c : cases) {
    std::size_t decoded = 0;
    // The header counts characters while next_char moves i, so this is the decoder's own count,
    // against which char_count is held.
    for (std::size_t i = 0; i < c.text.size(); ++decoded) next_char(c.text, i);
    EXPECT_EQ(char_count(c.text), decoded) << c.text;
    EXPECT_EQ(char_count(c.text), c.chars) << c.text;
    for (std::size_t i = 0; i < c.text.size();) {
      // next_char changes i, so the start is kept: white_space_length needs it, and i - at is the
      // length of the character just read.
      const std::size_t at = i;
      const bool white = is_white_space(next_char(c.text, i));
      EXPECT_EQ(white_space_length(c.text, at), white ? i - at : 0) << c.text << " at " << at;
    }
  }
  // C2 could begin U+00A0 and E3 80 could begin U+3000, but the text ends first; an unfinished
  // sequence is no white space.
  EXPECT_EQ(white_space_length("\xc2", 0), 0u);
  EXPECT_EQ(white_space_length("\xe3\x80", 0), 0u);
}

TEST(TextUnicode, InvisibleCharactersAndWidthForms) {
  // Cf and Default_Ignorable_Code_Point, nothing a reader sees.
  for (const char32_t c :
       {0x200Bu, 0x200Du, 0x202Au, 0x202Eu, 0x2066u, 0xFEFFu, 0x00ADu, 0x034Fu, 0xFE0Fu, 0x3164u, 0xE0041u})
    EXPECT_TRUE(is_invisible(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Blanks such as U+00A0 and U+3000 take up room and the accent U+0301 is drawn, so none of them
  // counts as invisible.
  for (const char32_t c : {0x41u, 0x20u, 0xA0u, 0x2003u, 0x3000u, 0x0301u, 0xFF21u})
    EXPECT_FALSE(is_invisible(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Full- and half-width forms only: no other compatibility form, no case.
  const std::pair<char32_t, char32_t> widths[] = {
      {0xFF21, 'A'},    {0xFF41, 'a'}, {0xFF10, '0'},    {0xFF3B, '['},    {0x3000, ' '},      {0xFF61, 0x3002},
      {0xFFE0, 0x00A2}, {'A', 'A'},    {0x2460, 0x2460}, {0xFB01, 0xFB01}, {0x1D400, 0x1D400}, {0x00C9, 0x00C9}};
  for (const auto& [c, folded] : widths) EXPECT_EQ(fold_width(c), folded) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(TextUnicode, LowerCaseAndCharacterClasses) {
  EXPECT_EQ(to_lower("ÀÉÎ Straße ΣΑΣ"), "àéî straße σασ");  // no final-sigma context rule
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");             // İ: full mapping gives two characters
  // Letters outside ASCII pass through unchanged: À keeps its case and B alone is lowered.
  EXPECT_EQ(to_ascii_lower("ÀB"), "Àb");
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'漢'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_numeric(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(is_numeric(U'½'));
  EXPECT_FALSE(is_alphanumeric(U'.'));
}

TEST(TextUnicode, AppendLowerIsToLowerOneCharacterAtATime) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not scalar values
    std::string one;
    append_utf8(one, c);
    // The text starts with an x so that a function that overwrote its target instead of appending
    // to it would fail. One character may add several, as U+0130 does.
    std::string appended = "x";
    append_lower(appended, c);
    ASSERT_EQ(appended, "x" + to_lower(one)) << static_cast<std::uint32_t>(c);
  }
}

TEST(TextBase64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  // The last pair reaches the two signs of the alphabet: FB FF BF splits into the six-bit values
  // 62, 63, 62, 63, which are "+/+/".
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out);
    EXPECT_EQ(kit::text::base64_decode(out), std::string(in));
  }
  // Several of these have a length divisible by four, so a check of the length alone would let
  // them in: "Zg==Zm8=" has padding before the end, and "Zm\n9Zm9v" holds a line break, which is
  // not skipped.
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "====", "Zg==Zm8=", "Zm9v\xc3\xa9Zm", "Zm\n9Zm9v"})
    EXPECT_FALSE(kit::text::base64_decode(bad)) << bad;
}
