// Record behaviour beyond the reference corpus: captured extra keys, maps in
// both orders, defaults, records without fields, and the envelope-style
// error record whose cases the wire format pins down.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "test_support/json_outcome.h"

using namespace kit::json;

namespace {

// Only `details` may be missing from an object or null. In the array form it still needs its slot,
// as the five-element case below shows.
struct ErrorRecord {
  std::string id;
  std::uint32_t code = 0;
  std::string message;
  bool retryable = false;
  std::optional<Value> details;
};

struct NoFields {};

// The initialisers here are what a plain Limits{} holds. A read from JSON takes its defaults from
// the registration below, so an absent max_chars becomes 12000, not 0.
struct Limits {
  std::uint64_t max_chars = 0;
  std::vector<std::string> words;
  // Written in order of first appearance, while the std::map below is written in key order.
  OrderedMap<double> ordered;
  std::map<std::string, double> sorted;
};

// A tagged union whose alternative holds a free-form value.
struct Note {
  Value body;
};
using Noted = std::variant<Note>;
struct Wrapper {
  Noted inner;
};
using Nested = std::variant<Wrapper>;

using test_support::read_text;
using test_support::read_value;

}  // namespace

// The registrations stand outside the unnamed namespace because a template can be specialised only
// from its own namespace or one enclosing it. They must also come before the first use that would
// instantiate the primary template.
template <>
inline constexpr auto kit::json::record<Note> = kit::json::Record{"Note", kit::json::field("body", &Note::body)};
// Names pair with the variant's alternatives by position, so "note" stands for Note; the tag
// itself is read and written under "kind".
template <>
inline constexpr auto kit::json::tagged<Noted> = kit::json::Tagged<1>{"Noted", "kind", {"note"}};
template <>
inline constexpr auto kit::json::record<Wrapper> =
    kit::json::Record{"Wrapper", kit::json::field("inner", &Wrapper::inner)};
template <>
inline constexpr auto kit::json::tagged<Nested> = kit::json::Tagged<1>{"Nested", "kind", {"outer"}};

template <>
inline constexpr auto kit::json::record<ErrorRecord> = [] {
  using namespace kit::json;
  // This order shows in the written object, in the key list of the unknown-field message and in
  // the positions of the array form, so moving a field changes all three.
  return Record{"ErrorRecord",
                deny_unknown,
                field("id", &ErrorRecord::id),
                field("code", &ErrorRecord::code),
                field("message", &ErrorRecord::message),
                field("retryable", &ErrorRecord::retryable),
                optional("details", &ErrorRecord::details, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<NoFields> = kit::json::Record{"NoFields", kit::json::deny_unknown};

template <>
inline constexpr auto kit::json::record<Limits> = [] {
  using namespace kit::json;
  // A function supplies the default where an empty value will not do; without one the member comes
  // out empty, as `words` does below.
  return Record{"Limits", defaulted("max_chars", &Limits::max_chars, [] { return std::uint64_t{12000}; }),
                defaulted("words", &Limits::words), defaulted("ordered", &Limits::ordered),
                defaulted("sorted", &Limits::sorted)};
}();

// Found by fuzzing: a tagged union reads its members through a buffer that
// keeps repeated keys (so a record can refuse them), and a free-form member
// copied out of it kept the repeats its nested objects had, where reading
// it from a parsed Value keeps only each key's last value.
TEST(JsonRecord, AFreeFormMemberOfATaggedUnionKeepsTheLastOfARepeatedKey) {
  // In `a` the second `t` wins. In `b` the later `u` wins too but keeps its first place ahead of
  // `v`, which gives {"u":2,"v":0}.
  const char* text = R"({"kind":"note","body":{"a":{"t":1,"t":[2]},"b":[{"u":1,"v":0,"u":2}]}})";
  const auto from_text = kit::json::from_text<Noted>(text);
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(to_text(*from_text), R"({"kind":"note","body":{"a":{"t":[2]},"b":[{"u":2,"v":0}]}})");
  Value parsed;
  Error error;
  // The other route: parsing into a Value drops the repeats before the union sees them, and both
  // routes must end in the same text.
  ASSERT_TRUE(parse(text, parsed, error));
  EXPECT_EQ(to_text(*kit::json::from_value<Noted>(parsed)), to_text(*from_text));
  // The record's own fields still refuse a repeat, in a union nested in a
  // union's member too.
  EXPECT_EQ(read_text<Noted>(R"({"kind":"note","body":1,"body":2})"), "duplicate field `body`");
  EXPECT_EQ(read_text<Nested>(R"({"kind":"outer","inner":{"kind":"note","body":1,"body":2}})"),
            "duplicate field `body`");
}

TEST(JsonRecord, ErrorRecordCases) {
  // The column is that of the last character read. The colon after "code" is column 17, so -1 ends
  // at 19, 10000.0 at 24 and 4294967296, one past the largest u32, at 27. An unknown key is
  // refused at its closing quote, before its value. Four array elements are refused at the closing
  // bracket, while a null fifth reads as absent details.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"A","code":1,"message":"m","retryable":false,"hint":1})",
       "unknown field `hint`, expected one of `id`, `code`, `message`, `retryable`, `details` at line 1 column 57"},
      {R"({"id":"A","code":-1,"message":"m","retryable":false})",
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"id":"A","code":4294967296,"message":"m","retryable":false})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"id":"A","code":10000.0,"message":"m","retryable":false})",
       "invalid type: floating point `10000.0`, expected u32 at line 1 column 24"},
      {R"({"id":"A","code":1,"message":"m","retryable":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 49"},
      {R"({"id":"A","code":1,"message":"m","retryable":false,"details":null})",
       R"(ok: {"id":"A","code":1,"message":"m","retryable":false})"},
      {R"({"id":"A","code":1,"message":"m","retryable":false,"details":{"k":[1.0]}})",
       R"(ok: {"id":"A","code":1,"message":"m","retryable":false,"details":{"k":[1.0]}})"},
      {R"(["A",1,"m",true])", "invalid length 4, expected struct ErrorRecord with 5 elements at line 1 column 16"},
      {R"(["A",1,"m",true,null])", R"(ok: {"id":"A","code":1,"message":"m","retryable":true})"},
      {R"({"id":"A","code":1,"message":"m","retryable":false} {})", "trailing characters at line 1 column 53"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(read_text<ErrorRecord>(text), want) << text;
  // A Value carries no text positions, so the same refusal ends without line and column.
  EXPECT_EQ(read_value<ErrorRecord>(R"({"id":"A","code":1,"message":"m","retryable":false,"hint":1})"),
            "unknown field `hint`, expected one of `id`, `code`, `message`, `retryable`, `details`");
}

TEST(JsonRecord, RecordWithoutFieldsRefusesEveryKey) {
  EXPECT_EQ(read_text<NoFields>("{}"), "ok: {}");
  EXPECT_EQ(read_value<NoFields>(R"({"foo":1})"), "unknown field `foo`, there are no fields");
  EXPECT_EQ(read_text<NoFields>(R"({"foo":1})"), "unknown field `foo`, there are no fields at line 1 column 6");
}

TEST(JsonRecord, ExtraKeysAreKeptInFirstAppearanceOrderAndWrittenAfterFields) {
  // `z` is repeated: it keeps its place ahead of `m` but takes the later value 3. The declared
  // `id` and `name` are written first, although they were read between the extras.
  auto s = from_text<fixtures::Session>(R"({"z":{"a":[1]},"id":"s1","m":2,"z":3,"name":"n"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(to_text(*s), R"({"id":"s1","name":"n","z":3,"m":2})");
  EXPECT_EQ(to_compact(to_value(*s)), to_text(*s));
  // Keeping extra keys does not loosen the declared fields: a repeated `id` is an error where a
  // repeated `z` was not.
  EXPECT_EQ(read_text<fixtures::Session>(R"({"id":"s","id":"t"})"), "duplicate field `id` at line 1 column 14");
  // Read from an object only.
  EXPECT_EQ(read_text<fixtures::Session>(R"(["s"])"),
            "invalid type: sequence, expected struct Session at line 1 column 0");
}

TEST(JsonRecord, DefaultsAndMapOrders) {
  // Both maps get the same input and keep the later 3 for `b`; they differ only in order. The
  // integers come back as 3.0 and 2.0 because the members hold doubles.
  auto l = from_text<Limits>(R"({"sorted":{"b":1,"a":2,"b":3},"ordered":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->max_chars, 12000u);
  EXPECT_EQ(to_text(*l), R"({"max_chars":12000,"words":[],"ordered":{"b":3.0,"a":2.0},"sorted":{"a":2.0,"b":3.0}})");
  // The default covers an absent key, not a null one.
  EXPECT_EQ(read_text<Limits>(R"({"max_chars":null})"), "invalid type: null, expected u64 at line 1 column 17");
  // A wrong container is refused before its bracket is consumed, so column 11 is the colon. In the
  // next case the string is read first, and column 19 is its closing quote.
  EXPECT_EQ(read_text<Limits>(R"({"ordered":[]})"), "invalid type: sequence, expected a map at line 1 column 11");
  EXPECT_EQ(read_text<Limits>(R"({"ordered":{"a":"x"}})"),
            "invalid type: string \"x\", expected f64 at line 1 column 19");
}

TEST(JsonRecord, UsizeCountsAreNamedInMessages) {
  // `neg` accepts -3, so the refusal comes from `count`, whose message says usize rather than a
  // fixed width such as u64.
  EXPECT_EQ(
      read_value<fixtures::Outer>(
          R"({"id":"x","code":1,"small":2,"neg":-3,"wide":4,"count":-5,"ratio":0.5,"flag":true,"note":null,"data":{},"mode":"hybrid"})"),
      "invalid value: integer `-5`, expected usize");
}

TEST(JsonRecord, WritesToTextIndentedAndValueAlike) {
  // The tag is written ahead of the alternative's own fields, so an alternative without fields
  // leaves just the tag.
  const fixtures::Shape s = fixtures::Rect{3, 4};
  EXPECT_EQ(to_text(s), R"({"kind":"rect","w":3,"h":4})");
  EXPECT_EQ(to_text_indented(s), "{\n  \"kind\": \"rect\",\n  \"w\": 3,\n  \"h\": 4\n}");
  EXPECT_EQ(to_compact(to_value(s)), to_text(s));
  EXPECT_EQ(to_text(fixtures::Shape{fixtures::Empty{}}), R"({"kind":"empty"})");
  fixtures::Inner inner{7, std::nullopt};
  // The empty optional is left out here, not written as null.
  EXPECT_EQ(to_text(inner), R"({"a":7})");
  EXPECT_EQ(to_text(fixtures::Mode::visual), R"("visual")");
}
