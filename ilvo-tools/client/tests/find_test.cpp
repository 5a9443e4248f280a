/*
 * Checks that ObservationFindData reads from JSON text and is written back in one fixed form, and
 * that malformed input gives an exact message. Each table pairs an input with the whole outcome:
 * `ok: ` and the rewritten JSON, or the error with its line and column. The `find` helper wraps
 * match text in a constant frame and the sample constants fill it, so the expected columns depend
 * on their lengths. Lengthening any of them shifts the numbers in the tables.
 */
#include <gtest/gtest.h>

#include "ilvo/client/find.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using test::Case;
using test::read_text;
using test::read_value;

// Already in the writer's key order and with no number that changes form, so the same text serves
// as input and as expected output.
constexpr std::string_view kContent = R"({"type":"content","index":3,"content":{"kind":"p","text":"x"}})";
constexpr std::string_view kElement =
    R"({"ref":"e1","role":"button","name":"Go","states":["focused"],"in_viewport":true,"bounds":{"x":10,"y":20.5,"width":100,"height":30}})";
// The bounds are written as floating point: 10 comes back as 10.0, while 20.5 stays as it is.
// Inputs use kElement, expectations this one.
constexpr std::string_view kElementWritten =
    R"({"ref":"e1","role":"button","name":"Go","states":["focused"],"in_viewport":true,"bounds":{"x":10.0,"y":20.5,"width":100.0,"height":30.0}})";

// The text before `matches` is 34 characters long, so the first match starts at column 35. `more`
// lands right after `false` and must bring its own leading comma.
std::string find(std::string_view matches, std::string_view more = "") {
  return R"({"observation_id":"o1","matches":[)" + std::string(matches) + R"(],"total_matches":0,"truncated":false)" +
         std::string(more) + "}";
}

TEST(Find, Data) {
  // A missing key is noticed at the object's closing brace (column 41), a bad number at its last
  // digit (column 54). The array form needs all six places, with null for an absent query or role.
  const Case cases[] = {
      // Four keys when neither query nor role is present; null reads as absent.
      {find(""), "ok: " + find("")},
      {find("", R"(,"query":null,"role":"button")"),
       R"(ok: {"observation_id":"o1","role":"button","matches":[],"total_matches":0,"truncated":false})"},
      // Counts are taken as sent.
      {R"({"observation_id":"o1","query":"q","matches":[)" + std::string(kContent) + "," + std::string(kContent) +
           R"(],"total_matches":10,"truncated":false})",
       R"(ok: {"observation_id":"o1","query":"q","matches":[)" + std::string(kContent) + "," + std::string(kContent) +
           R"(],"total_matches":10,"truncated":false})"},
      {R"({"observation_id":"o1","total_matches":0})", "missing field `matches` at line 1 column 41"},
      {R"({"observation_id":"o1","matches":[],"total_matches":-1,"truncated":false})",
       "invalid value: integer `-1`, expected u64 at line 1 column 54"},
      {R"(["o",null,null,[],0,false])",
       R"(ok: {"observation_id":"o","matches":[],"total_matches":0,"truncated":false})"},
      {R"(["o",null,null,[],0])",
       "invalid length 5, expected struct ObservationFindData with 6 elements at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<ObservationFindData>(c.text), c.want) << c.text;
}

// Tag errors point at the tag itself: in `{"type":5}` the 5 is at 35 + 8 = 43. A missing tag is
// known only at the match's closing brace, column 177. 18446744073709551615 is the largest u64 and
// must come back digit for digit.
TEST(Find, Matches) {
  const std::string element_match = R"({"type":"element","element":)" + std::string(kElement) + "}";
  const Case cases[] = {
      // The tag may stand anywhere; it is written first.
      {find(R"({"content":{"kind":"p","text":"x"},"index":3,"type":"content"})"), "ok: " + find(kContent)},
      // Keys of the other variant are ignored.
      {find(R"({"index":1,"type":"element","content":5,"element":)" + std::string(kElement) + "}"),
       "ok: " + find(R"({"type":"element","element":)" + std::string(kElementWritten) + "}")},
      {find(R"({"type":"content","index":18446744073709551615,"content":{"kind":"p","text":"x"}})"),
       "ok: " + find(R"({"type":"content","index":18446744073709551615,"content":{"kind":"p","text":"x"}})")},
      {find(R"({"type":"Content","index":3,"content":{"kind":"p","text":"x"}})"),
       "unknown variant `Content`, expected `content` or `element` at line 1 column 51"},
      {find(R"({"element":)" + std::string(kElement) + "}"), "missing field `type` at line 1 column 177"},
      {find(R"({"type":5})"), "invalid type: integer `5`, expected variant identifier at line 1 column 43"},
      {find("5"),
       "invalid type: integer `5`, expected internally tagged enum ObservationFindMatch at line 1 column 35"},
      // Failures inside the held-back fields are positioned after the match.
      {find(R"({"type":"content","index":-1,"content":{"kind":"p","text":"x"}})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 98"},
      {find(R"({"type":"content","index":2.5,"content":{"kind":"p","text":"x"}})"),
       "invalid type: floating point `2.5`, expected u64 at line 1 column 99"},
      {find(std::string(kContent) + R"(,{"type":"content","index":1},)" + std::string(kContent)),
       "missing field `content` at line 1 column 126"},
      {find(R"({"type":"element"})"), "missing field `element` at line 1 column 53"},
      // The array form: the tag, then the variant's fields.
      {find(R"(["content",3,{"kind":"p","text":"x"}],["element",)" + std::string(kElement) + "]"),
       "ok: " + find(std::string(kContent) + R"(,{"type":"element","element":)" + std::string(kElementWritten) + "}")},
      {find(R"(["content",3])"),
       "invalid length 1, expected struct variant ObservationFindMatch::Content with 2 elements at line 1 column 48"},
      {find(R"(["element"])"),
       "invalid length 0, expected struct variant ObservationFindMatch::Element with 1 element at line 1 column 46"},
      {find(R"(["element",)" + std::string(kElement) + ",1]"),
       "invalid length 2, expected 1 element in sequence at line 1 column 180"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<ObservationFindData>(c.text), c.want) << c.text;
  // The first match is complete, so the error can only come from the second, which has `ref`
  // alone. Read through read_value, the message has no line and column.
  EXPECT_EQ(read_value<ObservationFindData>(find(element_match + R"(,{"type":"element","element":{"ref":"e"}})")),
            "missing field `role`");
}

}  // namespace
}  // namespace ilvo::client
