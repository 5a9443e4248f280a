/*
 * Pins the percent-encoding rules with fixed tables and literals. One test checks set membership
 * for chosen bytes, the next shows how that membership shapes encoded text, and the last covers
 * decoding, where malformed triplets must come through unchanged. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/url/percent.h"

namespace {

using kit::url::EncodeSet;

// Each row: a byte and the sets that hold it, in the order of EncodeSet.
TEST(UrlPercent, EncodeSetsHoldTheirCharacters) {
  struct Row {
    unsigned char byte;
    const char* in_sets;  // c0_control fragment query special_query path userinfo component, as 0/1
  };
  // The backquote row "0100111" puts that byte in fragment, path, userinfo and component, but not
  // in c0_control, query or special_query.
  const Row rows[] = {
      {0x00, "1111111"}, {0x1F, "1111111"}, {0x7F, "1111111"}, {0x80, "1111111"}, {0xFF, "1111111"}, {' ', "0111111"},
      {'"', "0111111"},  {'<', "0111111"},  {'>', "0111111"},  {'`', "0100111"},  {'#', "0011111"},  {'\'', "0001000"},
      {'?', "0000111"},  {'{', "0000111"},  {'}', "0000111"},  {'/', "0000011"},  {':', "0000011"},  {';', "0000011"},
      {'=', "0000011"},  {'@', "0000011"},  {'[', "0000011"},  {'\\', "0000011"}, {']', "0000011"},  {'^', "0000011"},
      {'|', "0000011"},  {'$', "0000001"},  {'%', "0000001"},  {'&', "0000001"},  {'+', "0000001"},  {',', "0000001"},
      {'a', "0000000"},  {'Z', "0000000"},  {'0', "0000000"},  {'-', "0000000"},  {'.', "0000000"},  {'_', "0000000"},
      {'~', "0000000"},  {'!', "0000000"},  {'*', "0000000"},  {'(', "0000000"},
  };
  // The column index is cast straight to EncodeSet, so the string order must follow the enumerator
  // values from 0 to 6.
  for (const auto& row : rows)
    for (int set = 0; set < 7; ++set)
      EXPECT_EQ(kit::url::in_encode_set(row.byte, static_cast<EncodeSet>(set)), row.in_sets[set] == '1')
          << "byte 0x" << std::hex << int{row.byte} << " set " << std::dec << set;
}

TEST(UrlPercent, EncodesEachByteWithUpperCaseHex) {
  EXPECT_EQ(kit::url::percent_encode("a b/\xC3\xA9%", EncodeSet::component), "a%20b%2F%C3%A9%25");
  EXPECT_EQ(kit::url::percent_encode("a b/\xC3\xA9%", EncodeSet::path), "a%20b/%C3%A9%");
  // The explicit length is needed because the text starts with a zero byte, which would otherwise
  // end it at once.
  EXPECT_EQ(kit::url::percent_encode(std::string_view("\0\n", 2), EncodeSet::c0_control), "%00%0A");
  std::string out = "x=";
  kit::url::append_percent_encoded(out, "1&2", EncodeSet::component);
  EXPECT_EQ(out, "x=1%262");
}

TEST(UrlPercent, DecodesOnlyWellFormedTriplets) {
  struct Case {
    std::string_view input, bytes;
  };
  // In "%%41" the first percent sign has no two hex digits after it and stays, then "%41" becomes
  // "A".
  const Case cases[] = {
      {"%41%62", "Ab"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once only
      {"%00", std::string_view("\0", 1)},
      {"%FF%fe", "\xFF\xFE"},  // bytes, not UTF-8
      {"+", "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::url::percent_decode(c.input), c.bytes) << c.input;
  // A view that ends inside a triplet is not read past its end.
  EXPECT_EQ(kit::url::percent_decode(std::string_view("a%4F").substr(0, 3)), "a%4");
}

}  // namespace
