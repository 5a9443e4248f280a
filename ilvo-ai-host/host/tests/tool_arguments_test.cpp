/*
 * Checks how the text of a tool call's arguments becomes a typed record, and the exact message
 * when it does not. Small records shaped like real tool arguments are declared with their JSON
 * descriptions, then fed through parse_tool_arguments, and the result is compared as text. The
 * tables cover a bare null standing for empty arguments, the reader's error positions and the
 * nesting limit; the last test looks at the fields of the error value itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/host/status_tools.h"
#include "ilvo/host/tool_arguments.h"

namespace ilvo::host {
namespace {

// Shaped like the find record: one required field.
struct FindLike {
  std::string observation_id;
  std::optional<std::string> query;
  std::optional<std::string> role;
  std::optional<std::uint32_t> limit;
};
// Shaped like the observe record: every field has a default.
struct ObserveLike {
  std::optional<std::string> session_id;
  // The trailing underscore is needed because auto is a keyword; in JSON the value is written
  // "auto".
  IlvoObservationMode mode = IlvoObservationMode::auto_;
  std::optional<double> timeout;
  std::optional<double> wait;
};
// The elements are raw JSON values, so lists nested in them decode without a type error and depth
// alone decides the outcome.
struct Nested {
  std::vector<kit::json::Value> actions;
};

}  // namespace
}  // namespace ilvo::host

// A specialisation has to stand in a namespace that encloses kit::json, hence the break in the
// host namespace. It must also come before the first parse that uses it.
template <>
inline constexpr auto kit::json::record<ilvo::host::FindLike> = [] {
  using namespace kit::json;
  using ilvo::host::FindLike;
  // The first field is required and the rest are not: the array ["o1"] fills observation_id and
  // leaves the other three null, while [] fails.
  return Record{"FindLike",
                deny_unknown,
                field("observation_id", &FindLike::observation_id),
                optional("query", &FindLike::query, trailing),
                optional("role", &FindLike::role, trailing),
                optional("limit", &FindLike::limit, trailing)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::host::ObserveLike> = [] {
  using namespace kit::json;
  using ilvo::host::ObserveLike;
  // The order of the fields is visible from outside: it is the order of the written record and of
  // the names listed in an unknown-field error.
  return Record{"ObserveLike",
                deny_unknown,
                optional("session_id", &ObserveLike::session_id),
                defaulted("mode", &ObserveLike::mode),
                optional("timeout", &ObserveLike::timeout),
                optional("wait", &ObserveLike::wait)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::host::Nested> =
    kit::json::Record{"Nested", kit::json::deny_unknown, kit::json::field("actions", &ilvo::host::Nested::actions)};

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;

// "ok: <compact record>" or the error message.
template <class Args>
std::string outcome(std::string_view text) {
  // Success and failure both come back as one string, so a single table can hold either. The "ok:
  // " in front keeps a record from being mistaken for a message.
  auto r = parse_tool_arguments<Args>(text);
  if (r) return "ok: " + kit::json::to_text(*r);
  return r.error().message;
}

constexpr std::string_view prefix = "failed to parse tool arguments: ";

TEST(ParseToolArguments, NullRetryAndReaderRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A bare null gives the defaults even between no-break and em spaces, which JSON does not count
  // as white space, but Null and NULL stay errors. The null must be the whole text: in
  // {"mode":null} it is refused at column 9, where it starts. The second "wait" of the duplicate
  // row ends at column 16, the position its error reports.
  const Case observe[] = {
      {"null", R"(ok: {"session_id":null,"mode":"auto","timeout":null,"wait":null})"},
      {" null\n", R"(ok: {"session_id":null,"mode":"auto","timeout":null,"wait":null})"},
      {"\u00a0null\u2003", R"(ok: {"session_id":null,"mode":"auto","timeout":null,"wait":null})"},
      {"{}\n", R"(ok: {"session_id":null,"mode":"auto","timeout":null,"wait":null})"},
      {R"({"mode":{"semantic":null},"timeout":5})",
       R"(ok: {"session_id":null,"mode":"semantic","timeout":5.0,"wait":null})"},
      {"Null", "failed to parse tool arguments: expected value at line 1 column 1"},
      {"NULL", "failed to parse tool arguments: expected value at line 1 column 1"},
      {"", "failed to parse tool arguments: EOF while parsing a value at line 1 column 0"},
      {"  ", "failed to parse tool arguments: EOF while parsing a value at line 1 column 2"},
      {"{} x", "failed to parse tool arguments: trailing characters at line 1 column 4"},
      {R"({"mode":null})", "failed to parse tool arguments: expected value at line 1 column 9"},
      {R"({"mode":"Semantic"})",
       "failed to parse tool arguments: unknown variant `Semantic`, expected one of `auto`, `semantic`, `hybrid`, "
       "`visual` at line 1 column 18"},
      {R"({"extra":null})",
       "failed to parse tool arguments: unknown field `extra`, expected one of `session_id`, `mode`, `timeout`, "
       "`wait` at line 1 column 8"},
      {R"({"wait":1,"wait":1})", "failed to parse tool arguments: duplicate field `wait` at line 1 column 16"},
  };
  for (const auto& c : observe) EXPECT_EQ(outcome<ObserveLike>(c.text), c.want) << c.text;

  // Here null cannot stand for an empty object, since observation_id has no default. A number is
  // reported at its last character: 5.0 fills columns 31 to 33 and the error says 33.
  const Case find[] = {
      // The reader's error for null itself, not a missing-field error.
      {"null", "failed to parse tool arguments: invalid type: null, expected struct FindLike at line 1 column 4"},
      {"[]",
       "failed to parse tool arguments: invalid length 0, expected struct FindLike with 4 elements at line 1 "
       "column 2"},
      {R"(["o1"])", R"(ok: {"observation_id":"o1","query":null,"role":null,"limit":null})"},
      {R"({"observation_id":"o","limit":5.0})",
       "failed to parse tool arguments: invalid type: floating point `5.0`, expected u32 at line 1 column 33"},
      {R"({"observation_id":"o","limit":-1})",
       "failed to parse tool arguments: invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({})", "failed to parse tool arguments: missing field `observation_id` at line 1 column 2"},
  };
  for (const auto& c : find) EXPECT_EQ(outcome<FindLike>(c.text), c.want) << c.text;

  // The real record without fields: null, an empty object and an empty array all succeed, while
  // one array element is already too many.
  const Case empty[] = {
      {"null", "ok: {}"},
      {"{ }", "ok: {}"},
      {"[]", "ok: {}"},
      {"[1]", "failed to parse tool arguments: trailing characters at line 1 column 2"},
      {R"({"a":null})", "failed to parse tool arguments: unknown field `a`, there are no fields at line 1 column 4"},
      {"true",
       "failed to parse tool arguments: invalid type: boolean `true`, expected struct IlvoStatusArgs at line "
       "1 column 4"},
  };
  for (const auto& c : empty) EXPECT_EQ(outcome<IlvoStatusArgs>(c.text), c.want) << c.text;
}

TEST(ParseToolArguments, NestingStopsAtTheHundredTwentyEighthLevel) {
  // The object and the actions list are two levels; 125 more make 127.
  auto nested = [](int inner) { return R"({"actions":[)" + std::string(inner, '[') + std::string(inner, ']') + "]}"; };
  EXPECT_TRUE(parse_tool_arguments<Nested>(nested(125)).has_value());
  // One more bracket makes 128 levels, the first depth that is refused.
  auto deep = parse_tool_arguments<Nested>(nested(126));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message.starts_with(std::string(prefix) + "recursion limit exceeded"))
      << deep.error().message;
}

TEST(ParseToolArguments, ErrorFields) {
  // Copied out of the temporary result, so the error remains usable after this statement.
  auto e = parse_tool_arguments<FindLike>("{}").error();
  EXPECT_EQ(e.kind, tk::ErrorKind::invalid_arguments);
  EXPECT_EQ(e.retry, tk::RetryHint::no);
  EXPECT_EQ(e.output, tk::ToolOutput::text(e.message));
  EXPECT_FALSE(e.code);
  EXPECT_FALSE(e.http_status);
  EXPECT_FALSE(e.refusal);
  // The reader's own error travels inside the tool error. Its text plus the prefix must give the
  // whole message, so the two cannot drift apart.
  const auto* source = e.source_as<kit::json::Error>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(std::string(prefix) + source->to_string(), e.message);
}

}  // namespace
}  // namespace ilvo::host
