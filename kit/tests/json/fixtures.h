// Records shared by the JSON tests; the reference corpus in tests/data was
// produced for records of exactly this shape.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/json/json.h"

namespace fixtures {

struct Inner {
  std::uint32_t a = 0;
  std::optional<std::string> b;
};

// A new mode also needs an entry in the enumeration table below and a higher count there.
enum class Mode { semantic, hybrid, visual };

struct Outer {
  std::string id;
  std::uint32_t code = 0;
  std::uint8_t small = 0;
  std::int32_t neg = 0;
  std::int64_t wide = 0;
  std::uint64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::string> note;
  kit::json::Value data;
  Mode mode = Mode::semantic;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
};

struct Circle {
  double radius = 0;
};
struct Rect {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
struct Empty {};
using Shape = std::variant<Circle, Rect, Empty>;

// std::map keeps its keys sorted, so the order the input gave for probs is lost.
struct Scores {
  std::map<std::string, double> probs;
  std::vector<std::uint8_t> list;
};

// Externally tagged: {"label": {"_0": "x"}}, {"longName": {}}.
struct Label {
  std::string value = "plain";
};
struct Count {
  std::uint8_t value = 0;
};
struct LongName {};
using Pick = std::variant<Label, Count, LongName>;

// A default-built Picks holds a Label with "plain", because a std::variant starts out with its
// first alternative; reordering Pick would change that.
struct Picks {
  Pick pick;
  std::vector<Pick> more;
};

// A record that keeps the keys it does not name.
struct Session {
  std::string id;
  std::optional<std::string> name;
  kit::json::Object extra;
};

}  // namespace fixtures

// The specialization must be declared before anything uses the record for this type, so it stands
// in the header beside the structs. The lambda is called at once and only keeps the
// using-directive out of the header's scope.
template <>
inline constexpr auto kit::json::record<fixtures::Inner> = [] {
  using namespace kit::json;
  return Record{"Inner", deny_unknown, field("a", &fixtures::Inner::a),
                optional("b", &fixtures::Inner::b, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::enumeration<fixtures::Mode> = kit::json::Enum<fixtures::Mode, 3>{
    "Mode", {{{"semantic", fixtures::Mode::semantic}, {"hybrid", fixtures::Mode::hybrid}, {"visual", fixtures::Mode::visual}}}};

template <>
inline constexpr auto kit::json::record<fixtures::Outer> = [] {
  using namespace kit::json;
  using fixtures::Outer;
  // Entry order matters: in the array form, elements fill the fields by position, so swapping two
  // entries changes which member an element reaches.
  return Record{"Outer",
                field("id", &Outer::id),
                field("code", &Outer::code),
                field("small", &Outer::small),
                field("neg", &Outer::neg),
                field("wide", &Outer::wide),
                field("count", &Outer::count, usize),
                field("ratio", &Outer::ratio),
                field("flag", &Outer::flag),
                optional("note", &Outer::note),
                field("data", &Outer::data),
                field("mode", &Outer::mode),
                defaulted("tags", &Outer::tags),
                optional("inner", &Outer::inner, omit_when_absent, trailing)};
}();

template <>
inline constexpr auto kit::json::record<fixtures::Circle> = [] {
  using namespace kit::json;
  return Record{"Circle", deny_unknown, field("radius", &fixtures::Circle::radius)};
}();
template <>
inline constexpr auto kit::json::record<fixtures::Rect> = [] {
  using namespace kit::json;
  // With w before h, ["rect",1,2] reads as w = 1 and h = 2.
  return Record{"Rect", deny_unknown, field("w", &fixtures::Rect::w), field("h", &fixtures::Rect::h)};
}();
// No fields at all, so ["empty"] is complete and ["empty",1] is refused for its length.
template <>
inline constexpr auto kit::json::record<fixtures::Empty> = kit::json::Record{"Empty", kit::json::deny_unknown};
// Names pair with the alternatives of Shape by position, so both lists must change together. The
// name is written under "kind" beside the variant's own fields: a Rect of 1 by 2 becomes
// {"kind":"rect","w":1,"h":2}.
template <>
inline constexpr auto kit::json::tagged<fixtures::Shape> = kit::json::Tagged<3>{"Shape", "kind", {"circle", "rect", "empty"}};

template <>
inline constexpr auto kit::json::record<fixtures::Scores> = [] {
  using namespace kit::json;
  return Record{"Scores", field("probs", &fixtures::Scores::probs), defaulted("list", &fixtures::Scores::list)};
}();

template <>
inline constexpr auto kit::json::record<fixtures::Label> = [] {
  using namespace kit::json;
  // This default repeats the member initializer of Label; keep the two equal, or a Label read
  // without "_0" would differ from a default-built one.
  return Record{"Label", defaulted("_0", &fixtures::Label::value, [] { return std::string("plain"); })};
}();
template <>
inline constexpr auto kit::json::record<fixtures::Count> =
    kit::json::Record{"Count", kit::json::defaulted("_0", &fixtures::Count::value)};
template <>
inline constexpr auto kit::json::record<fixtures::LongName> = kit::json::Record{"LongName"};
// Here too the names follow the order of the alternatives in Pick, and the 3 must match their
// number.
template <>
inline constexpr auto kit::json::external<fixtures::Pick> =
    kit::json::External<3>{"Pick", {"label", "count", "longName"}};
template <>
inline constexpr auto kit::json::record<fixtures::Picks> = [] {
  using namespace kit::json;
  return Record{"Picks", field("pick", &fixtures::Picks::pick), defaulted("more", &fixtures::Picks::more)};
}();

template <>
inline constexpr auto kit::json::record<fixtures::Session> = [] {
  using namespace kit::json;
  using fixtures::Session;
  // Keys other than "id" and "name" go to extra: {"id":"s","x":1} leaves x there. The array form
  // has no keys to keep, which is why this record takes objects only.
  return Record{"Session", object_only, field("id", &Session::id), optional("name", &Session::name, omit_when_absent),
                extra_keys(&Session::extra)};
}();
