/*
 * Checks how observation records are read from JSON and written back, mostly by comparing one
 * string: the record as compact JSON after "ok: ", or the exact error message. Cases start from
 * one valid observation text, change chosen keys and go through read_text, whose errors end in a
 * line and column, or read_value, whose errors carry no position. The base text is compact and has
 * a fixed key order, so expected columns can be counted by hand, and they shift when text before
 * them changes length. The final test puts an observation inside a reply envelope to show how a
 * nested error surfaces.
 */
#include <gtest/gtest.h>

#include "ilvo/client/envelope.h"
#include "ilvo/client/observation.h"
#include "ilvo/client/records.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using kit::json::Value;
using test::Case;
using test::read_text;
using test::read_value;

// Spliced into both the input and the expected output, so its keys must stay in the order the
// record is written.
constexpr std::string_view kViewport =
    R"({"css_width":800,"css_height":600,"scroll_x":0,"scroll_y":0,"document_width":800,"document_height":2000})";
constexpr std::string_view kElement =
    R"({"ref":"e1","role":"button","name":"Go","states":["focused"],"in_viewport":true,"bounds":{"x":10,"y":20.5,"width":100,"height":30}})";
// The whole scale 2 is written back as 2.0, whereas width and height stay integers.
constexpr std::string_view kShot =
    R"({"output_path":"/tmp/a.png","bytesize":10,"format":"png","mime_type":"image/png","width":800,"height":600,"css_to_image_scale_x":2,"css_to_image_scale_y":2.5})";

// A valid observation, with members replaced, added (at the end) or removed
// (given as a null Value pointer).
std::string observation(std::initializer_list<std::pair<std::string_view, const Value*>> changes = {}) {
  // Going through a parsed Value rather than editing text keeps the result valid JSON whatever is
  // replaced.
  Value v;
  kit::json::Error e;
  const std::string base =
      R"({"id":"o1","mode":"semantic","document_sequence":3,"captured_at":"t","title":"T","truncated":false,)"
      R"("omitted_node_count":0,"clipped_text_count":1,"visited_node_count":2,"semantic_bytes":3,"viewport":)" +
      std::string(kViewport) + R"(,"content":[{"kind":"heading","level":2,"context":"main > h2","text":"Title"}],)" +
      R"("elements":[)" + std::string(kElement) + "]}";
  EXPECT_TRUE(kit::json::parse(base, v, e));
  // Changes apply in the order given. Replacing an existing key leaves it in its place, which the
  // expected columns rely on: the value of omitted_node_count still begins at column 121 after it
  // is changed.
  for (const auto& [key, value] : changes) {
    // A null pointer drops the key, while a pointer to a JSON null keeps the key with the value
    // null; the tests use both.
    if (value)
      v.as_object().insert_or_assign(std::string(key), *value);
    else
      v.as_object().erase_ordered(key);
  }
  return kit::json::to_compact(v);
}

// A literal that does not parse fails the test with its text shown, but the helper still returns
// and the test goes on.
Value json(std::string_view text) {
  Value v;
  kit::json::Error e;
  EXPECT_TRUE(kit::json::parse(text, v, e)) << text;
  return v;
}

TEST(Observation, WrittenBackInDeclaredOrderWithFloatBounds) {
  // Integers in bounds come back as floating point; no screenshot gives 13 keys.
  const std::string want =
      R"(ok: {"id":"o1","mode":"semantic","document_sequence":3,"captured_at":"t","title":"T","truncated":false,)"
      R"("omitted_node_count":0,"clipped_text_count":1,"visited_node_count":2,"semantic_bytes":3,"viewport":)" +
      std::string(kViewport) + R"(,"content":[{"kind":"heading","level":2,"context":"main > h2","text":"Title"}],)" +
      R"("elements":[{"ref":"e1","role":"button","name":"Go","states":["focused"],"in_viewport":true,)"
      R"("bounds":{"x":10.0,"y":20.5,"width":100.0,"height":30.0}}]})";
  // An explicit null screenshot must read like an absent one, and neither form writes the key
  // back.
  const Value null_value;
  EXPECT_EQ(read_text<PageObservation>(observation()), want);
  EXPECT_EQ(read_value<PageObservation>(observation()), want);
  EXPECT_EQ(read_text<PageObservation>(observation({{"screenshot", &null_value}})), want);

  const Value shot = json(kShot);
  // Asserted before use, because the next step dereferences the result and has nothing to write if
  // reading failed.
  auto with_shot = kit::json::from_text<PageObservation>(observation({{"screenshot", &shot}}));
  ASSERT_TRUE(with_shot) << with_shot.error().to_string();
  const Value written = kit::json::to_value(*with_shot);
  // The thirteen keys of the base text plus screenshot.
  ASSERT_EQ(written.as_object().size(), 14u);
  EXPECT_EQ(
      kit::json::to_compact(*written.find("screenshot")),
      R"({"output_path":"/tmp/a.png","bytesize":10,"format":"png","mime_type":"image/png","width":800,"height":600,"css_to_image_scale_x":2.0,"css_to_image_scale_y":2.5})");

  // Empty lists are written as [] and not left out, unlike absent optional members. The closing
  // brace in the searched text also pins elements as the last key.
  const Value empty = json("[]");
  const std::string lists = read_text<PageObservation>(observation({{"content", &empty}, {"elements", &empty}}));
  EXPECT_NE(lists.find(R"("content":[],"elements":[]})"), std::string::npos) << lists;
}

TEST(Observation, FieldWidthsAndRequiredKeys) {
  // The largest u64 does not fit a signed 64-bit integer, so it is built through from_u64.
  const Value minus_one(-1), fraction(1.5), max_u64(Value(kit::json::Number::from_u64(UINT64_MAX)));
  const Value visual("Visual"), visual_unit(json(R"({"visual":null})")), nested(json(R"({"a":[1,[{}]]})"));
  const Value truthy(1);
  // For a bad scalar the column is that of its last character. With omitted_node_count set to -1,
  // 120 characters come before the value, so its two characters end at column 122. A missing key
  // is known only once the object closes, so column 436 is the final brace of the shortened text.
  const std::pair<std::string, std::string> cases[] = {
      // The four counters are named "usize" in messages, the sequence "u64".
      {observation({{"omitted_node_count", &minus_one}}),
       "invalid value: integer `-1`, expected usize at line 1 column 122"},
      {observation({{"semantic_bytes", &fraction}}),
       "invalid type: floating point `1.5`, expected usize at line 1 column 188"},
      {observation({{"document_sequence", &minus_one}}),
       "invalid value: integer `-1`, expected u64 at line 1 column 51"},
      {observation({{"truncated", &truthy}}), "invalid type: integer `1`, expected a boolean at line 1 column 94"},
      {observation({{"mode", &visual}}),
       "unknown variant `Visual`, expected one of `semantic`, `hybrid`, `visual` at line 1 column 26"},
      // Missing both title and content: the earlier is named.
      {observation({{"title", nullptr}, {"content", nullptr}}), "missing field `title` at line 1 column 436"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_text<PageObservation>(text), want) << text;

  // The upper end of the sequence's range must survive unrounded, and a mode given as a single-key
  // map with null is written back as a plain string.
  const std::pair<std::string, std::string> accepted[] = {
      {observation({{"document_sequence", &max_u64}}), R"("document_sequence":18446744073709551615,)"},
      {observation({{"mode", &visual_unit}}), R"("mode":"visual",)"},
  };
  for (const auto& [text, want] : accepted) {
    // The trailing comma in each wanted fragment stops a longer number or name from matching by
    // its beginning.
    const std::string got = read_text<PageObservation>(text);
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  // An unknown key is skipped whatever it holds.
  EXPECT_EQ(read_text<PageObservation>(observation({{"extra", &nested}})), read_text<PageObservation>(observation()));
}

TEST(Observation, Parts) {
  // The level must fit 0 to 255, and null counts as absent. Records may also come as arrays in
  // declared order, here kind, level, context, text, where an absent optional still needs a null
  // to hold its slot. With three items "x" lands in context and text is missing, hence "invalid
  // length 3".
  const Case content[] = {
      {R"({"kind":"p","level":0,"text":"x"})", R"(ok: {"kind":"p","level":0,"text":"x"})"},
      {R"({"kind":"p","level":255,"text":"x"})", R"(ok: {"kind":"p","level":255,"text":"x"})"},
      {R"({"kind":"p","level":256,"text":"x"})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"kind":"p","level":-1,"text":"x"})", "invalid value: integer `-1`, expected u8 at line 1 column 22"},
      {R"({"kind":"p","level":2.5,"text":"x"})", "invalid type: floating point `2.5`, expected u8 at line 1 column 23"},
      {R"({"kind":"p","level":null,"text":"x"})", R"(ok: {"kind":"p","text":"x"})"},
      {R"(["p",null,null,"x"])", R"(ok: {"kind":"p","text":"x"})"},
      {R"(["p",null,"x"])", "invalid length 3, expected struct ObservationContent with 4 elements at line 1 column 14"},
  };
  for (const auto& c : content) EXPECT_EQ(read_text<ObservationContent>(c.text), c.want) << c.text;

  // Pins the u32 limit: 4294967295 is kept and 4294967296 refused at column 17, the number's last
  // digit. Five items fail at the closing bracket, column 11.
  const Case viewport[] = {
      {R"([0,0,0,4294967295,0,0])",
       R"(ok: {"css_width":0,"css_height":0,"scroll_x":0,"scroll_y":4294967295,"document_width":0,"document_height":0})"},
      {R"([0,0,0,4294967296,0,0])", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"([0,0,0,-1,0,0])", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"([1,2,3,4,5])", "invalid length 5, expected struct ObservationViewport with 6 elements at line 1 column 11"},
  };
  for (const auto& c : viewport) EXPECT_EQ(read_text<ObservationViewport>(c.text), c.want) << c.text;

  // Bounds may be an array of x, y, width, height. The extreme numbers check that the sign of
  // -0.0, the smallest positive double and 1e308 survive the round trip. A quoted "1" is not
  // converted to a number. In the array form three nulls fill the optional slots between states
  // and in_viewport.
  const Case element[] = {
      // An empty value stays present; a ref of any shape is carried as is.
      {R"({"ref":"weird ref ✓","role":"r","name":"","states":[],"value":"","in_viewport":false,"bounds":[-0.0,1e308,5e-324,7]})",
       R"(ok: {"ref":"weird ref ✓","role":"r","name":"","states":[],"value":"","in_viewport":false,"bounds":{"x":-0.0,"y":1e308,"width":5e-324,"height":7.0}})"},
      {R"({"ref":"e1","role":"r","name":"n","in_viewport":true,"bounds":[0,0,0,0]})",
       "missing field `states` at line 1 column 72"},
      {R"({"ref":"e1","role":"r","name":"n","states":[1],"in_viewport":true,"bounds":[0,0,0,0]})",
       "invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"(["e","r","n",[],null,null,null,false])",
       "invalid length 8, expected struct ObservationElement with 9 elements at line 1 column 37"},
      {R"({"ref":"e","role":"r","name":"n","states":[],"in_viewport":true,"bounds":{"x":"1","y":0,"width":0,"height":0}})",
       "invalid type: string \"1\", expected f64 at line 1 column 81"},
  };
  for (const auto& c : element) EXPECT_EQ(read_text<ObservationElement>(c.text), c.want) << c.text;
}

// Request bodies carry the mode by its wire name.
static_assert(wire_name(ObservationMode::visual) == "visual");

TEST(Observation, ModeFromAValue) {
  // A variant is either its exact lower-case name or a map with one key holding null. Two keys, or
  // none, are refused before a variant is chosen, and arrays are no substitute for either form.
  const Case cases[] = {
      {R"("hybrid")", R"(ok: "hybrid")"},
      {R"({"visual":null})", R"(ok: "visual")"},
      {R"("Visual")", "unknown variant `Visual`, expected one of `semantic`, `hybrid`, `visual`"},
      {R"("")", "unknown variant ``, expected one of `semantic`, `hybrid`, `visual`"},
      {R"({"visual":1})", "invalid type: integer `1`, expected unit"},
      {R"({"visual":null,"hybrid":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"(["visual"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<ObservationMode>(c.text), c.want) << c.text;
  // From text, a bare number gives the general "expected value" message at its first character
  // instead of a type error.
  EXPECT_EQ(read_text<ObservationMode>("5"), "expected value at line 1 column 1");
}

TEST(Observation, OneBadElementFailsTheReply) {
  // The second element has only a ref, so role is the first required key found missing.
  const Value broken = json(std::string("[") + std::string(kElement) + R"(,{"ref":"e2"}])");
  const std::string body =
      R"({"status":"ok","request_id":"r","data":{"page":{"id":"p1","session_id":"s1","url":"u"},"observation":)" +
      observation({{"elements", &broken}}) + "}}";
  // The column counts from the start of the whole reply: 101 characters of envelope come before
  // the observation, and the broken element's closing brace is its character 537, giving 638.
  EXPECT_EQ(read_text<RpcResponse<ObservationOperationData>>(body), "missing field `role` at line 1 column 638");
  EXPECT_EQ(read_value<RpcResponse<ObservationOperationData>>(body), "missing field `role`");
}

}  // namespace
}  // namespace ilvo::client
