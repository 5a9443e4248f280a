/*
 * Checks how sessions, their list and single payloads, and session lifetimes are read from and
 * written to JSON. A session keeps keys it does not know and writes them after its own, while a
 * lifetime is a tagged choice with strict rules for each variant. The cases go through read_text,
 * whose errors carry a line and column, or through read_value, which reads an already parsed value
 * and has no position to report. Expected strings are exact, so key order and error wording are
 * part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "ilvo/client/session.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using test::Case;
using test::read_text;
using test::read_value;

// The five required keys, without braces so that a test can append more. The appended text must
// begin with a comma.
constexpr std::string_view kKnown = R"("id":"s1","project_id":"p","name":"n","profile":"pr","created_at":5)";
std::string session_with(std::string_view more) { return "{" + std::string(kKnown) + std::string(more) + "}"; }
// Left without its closing brace, because unknown keys are written after created_at. Each use adds
// them, or just the brace.
constexpr std::string_view kWrittenMinimal =
    R"(ok: {"id":"s1","project_id":"p","name":"n","profile":"pr","profile_id":null,"created_at":5)";

TEST(Session, KnownKeysAndAbsentFields) {
  // A repeated known key fails as soon as its name is read: the second "id" ends at column 73,
  // before its value. For created_at, 9223372036854775808 is one more than i64 can hold, while
  // negative values pass.
  const std::pair<std::string, std::string> cases[] = {
      // group_id is left out when absent, profile_id written as null.
      {session_with(""), std::string(kWrittenMinimal) + "}"},
      {session_with(R"(,"group_id":null,"profile_id":null)"), std::string(kWrittenMinimal) + "}"},
      {session_with(R"(,"profile_id":"pi","group_id":"g")"),
       R"(ok: {"id":"s1","group_id":"g","project_id":"p","name":"n","profile":"pr","profile_id":"pi","created_at":5})"},
      {session_with(R"(,"id":"s2")"), "duplicate field `id` at line 1 column 73"},
      // Several required keys missing: the first in declaration order is named.
      {R"({"id":"s1","profile":"x","created_at":1})", "missing field `project_id` at line 1 column 40"},
      {R"({"id":"s1","project_id":"p","name":"n","profile":"pr","created_at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 70"},
      {R"({"id":"s1","project_id":"p","name":"n","profile":"pr","created_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 86"},
      {R"({"id":"s1","project_id":"p","name":"n","profile":"pr","created_at":-1})",
       R"(ok: {"id":"s1","project_id":"p","name":"n","profile":"pr","profile_id":null,"created_at":-1})"},
      // Keeping every other key means there is no array form.
      {R"(["s1",null,"p","n","pr",null,5])", "invalid type: sequence, expected struct Session at line 1 column 0"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_text<Session>(text), want) << text;
}

TEST(Session, OtherKeysPassThroughInFirstAppearanceOrder) {
  // Unknown keys move behind the known ones even if they came first, as z does here, and their
  // nested values come back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"z":{"a":[1,{"b":null}]},"id":"s1","project_id":"p","name":"n","n2":-3.5,"profile":"pr","created_at":5})",
       std::string(kWrittenMinimal) + R"(,"z":{"a":[1,{"b":null}]},"n2":-3.5})"},
      // A repeated other key keeps its first place and takes the last value.
      {session_with(R"(,"k":1,"z":2,"k":"three")"), std::string(kWrittenMinimal) + R"(,"k":"three","z":2})"},
  };
  for (const auto& [text, want] : cases) {
    // Both routes must agree, so the order of the extra keys has to survive parsing into a value
    // first.
    EXPECT_EQ(read_text<Session>(text), want) << text;
    EXPECT_EQ(read_value<Session>(text), want) << text;
  }
  auto s = kit::json::from_text<Session>(session_with(R"(,"k":1)"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->extra.size(), 1u);  // the known keys never land in extra
}

// One bad session fails the whole list. A wrong container type is reported at the column before
// its opening bracket: {"sessions": is 12 characters long, hence column 12.
TEST(Session, Payloads) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sessions":[]})", R"(ok: {"sessions":[]})"},
      {R"({"sessions":[)" + session_with("") + R"(,{"id":"a"}]})", "missing field `project_id` at line 1 column 93"},
      {R"({"sessions":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_text<SessionListData>(text), want) << text;
  EXPECT_EQ(read_text<SessionData>(R"({"session":[]})"),
            "invalid type: sequence, expected struct Session at line 1 column 11");
}

// The inactivity variant refuses unknown keys and takes any u32, 0 included; 4294967296 is one too
// many. The indefinite variant ignores extra keys in an object but refuses extra elements in an
// array. The tag is not counted in array lengths, so ["inactivity"] has length 0.
TEST(SessionLifetime, ReadFromAValue) {
  const Case cases[] = {
      {R"({"type":"inactivity","timeout_seconds":120})", R"(ok: {"type":"inactivity","timeout_seconds":120})"},
      // The tag may follow the other keys.
      {R"({"timeout_seconds":0,"type":"inactivity"})", R"(ok: {"type":"inactivity","timeout_seconds":0})"},
      {R"({"type":"inactivity","timeout_seconds":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"inactivity","timeout_seconds":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"inactivity","timeout_seconds":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"inactivity"})", "missing field `timeout_seconds`"},
      {R"({"foo":1,"type":"inactivity","timeout_seconds":1})", "unknown field `foo`, expected `timeout_seconds`"},
      // Indefinite ignores whatever else comes.
      {R"({"type":"indefinite","timeout_seconds":5,"x":[{}]})", R"(ok: {"type":"indefinite"})"},
      {R"({"timeout_seconds":1})", "missing field `type`"},
      {R"({"type":"Inactivity"})", "unknown variant `Inactivity`, expected `inactivity` or `indefinite`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("indefinite")", "invalid type: string \"indefinite\", expected internally tagged enum SessionLifetime"},
      {R"(["inactivity",5])", R"(ok: {"type":"inactivity","timeout_seconds":5})"},
      {R"(["inactivity"])", "invalid length 0, expected struct variant SessionLifetime::Inactivity with 1 element"},
      {R"(["indefinite",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<SessionLifetime>(c.text), c.want) << c.text;
  // From text, a failure met while reading the tag itself carries its position.
  EXPECT_EQ(read_text<SessionLifetime>(R"({"type":"indefinite","type":"indefinite"})"),
            "duplicate field `type` at line 1 column 27");
}

// Compares the bare output of to_text, without the "ok: " that the reading helpers add. The
// variant without fields still writes its tag, which reading it back requires.
TEST(SessionLifetime, WrittenAsCompactObjectsTagFirst) {
  EXPECT_EQ(kit::json::to_text(SessionLifetime{InactivityLifetime{120}}),
            R"({"type":"inactivity","timeout_seconds":120})");
  EXPECT_EQ(kit::json::to_text(SessionLifetime{IndefiniteLifetime{}}), R"({"type":"indefinite"})");
}

}  // namespace
}  // namespace ilvo::client
