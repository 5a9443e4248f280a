// The array forms' length messages beyond the reference corpus: surplus
// elements after a tagged union's variant fields, and the position that a
// missing field reports once a defaulted field before it was left off. The
// expected texts are serde_json's for the same inputs.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "test_support/json_outcome.h"

using namespace kit::json;

namespace {

// A defaulted field leads, and another sits between required ones.
struct Lead {
  std::uint32_t a = 0;
  std::string b;
  std::uint32_t c = 0;
  bool d = false;
};

using test_support::read_text;
using test_support::read_value;

}  // namespace

template <>
inline constexpr auto kit::json::record<Lead> = [] {
  using namespace kit::json;
  return Record{"Lead", defaulted("a", &Lead::a), field("b", &Lead::b), defaulted("c", &Lead::c), field("d", &Lead::d)};
}();

TEST(JsonRecordExt, TaggedArrayWithSurplusElementsNamesTheVariantsFieldCount) {
  struct Case {
    const char* text;
    const char* want;  // from text and from a Value alike: the union's own read carries no position
  };
  const Case cases[] = {
      {R"(["circle",1.5,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["rect",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["empty",1])", "invalid length 1, expected 0 elements in sequence"},
      // The fields are read before the surplus is counted.
      {R"(["rect","x",2,3])", "invalid type: string \"x\", expected u32"},
      {R"(["rect",1])", "invalid length 1, expected struct variant Shape::Rect with 2 elements"},
      {R"(["rect",1,2])", R"(ok: {"kind":"rect","w":1,"h":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text<fixtures::Shape>(c.text), c.want) << c.text;
    EXPECT_EQ(read_value<fixtures::Shape>(c.text), c.want) << c.text;
  }
  // Nested, the enclosing list positions the error where it stands after the element.
  EXPECT_EQ(read_text<std::vector<fixtures::Shape>>("[[\"empty\"],\n [\"empty\",1]]"),
            "invalid length 1, expected 0 elements in sequence at line 2 column 13");
  EXPECT_EQ(read_text<std::vector<fixtures::Shape>>(R"([["rect",1,2,3], 5])"),
            "invalid length 3, expected 2 elements in sequence at line 1 column 17");
}

TEST(JsonRecordExt, MissingFieldAfterALeftOffDefaultReportsItsPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid length 1, expected struct Lead with 4 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Lead with 4 elements at line 1 column 3"},
      {R"([1,"x"])", "invalid length 3, expected struct Lead with 4 elements at line 1 column 7"},
      {R"([1,"x",2])", "invalid length 3, expected struct Lead with 4 elements at line 1 column 9"},
      {R"([1,"x",2,true])", R"(ok: {"a":1,"b":"x","c":2,"d":true})"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(read_text<Lead>(text), want) << text;
  EXPECT_EQ(read_value<Lead>(R"([1,"x"])"), "invalid length 3, expected struct Lead with 4 elements");
}
