// Reading tool arguments into their records: what is accepted, and the exact
// message of the first fault, judged keys first (in object order), then
// missing members (in record order).
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "ilvo/mcp/arguments.h"
#include "tool_readers.h"

namespace ilvo::mcp {
namespace {

using testing_support::json;
using testing_support::reader_for;

// One row of the tables below: a tool, the arguments text handed to its reader, and the outcome
// expected. It holds bare pointers and copies no text, which works because the rows are built from
// string literals that live as long as the program.
struct Case {
  const char* tool;
  const char* arguments;
  // Must not be null, because the test reads its first character to choose between the accepting
  // and the refusing branch.
  const char* fault;  // after "Invalid tool arguments: "; empty when the record reads
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// The generated test names carry only a row index, which shifts when rows are inserted; the tool
// and arguments printed here are what identify a failing row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.tool << " " << c.arguments; }

class ArgumentReading : public testing::TestWithParam<Case> {};

// Runs once per table row. The reader is looked up by tool name, so a row goes through the reader
// registered for that tool and not through a record type named here. Messages are compared whole,
// so a change in wording, quoting or member order fails the row.
TEST_P(ArgumentReading, AcceptsOrNamesTheFirstFault) {
  const Case& c = GetParam();
  const auto* reader = reader_for(c.tool);
  // An assertion, not an expectation: it leaves the test before the null pointer is dereferenced
  // on the next line. A misspelt tool name in a table ends here.
  ASSERT_NE(reader, nullptr) << c.tool;
  const auto result = reader->read(json(c.arguments));
  if (*c.fault == '\0') {
    // The streamed message is evaluated only when the check fails, so error() is never called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return;
  }
  // Stops the row if the arguments were accepted, since both checks below call error(), which
  // needs a failed result.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "INVALID_ARGUMENTS");
  // The std::string makes the + a concatenation; two plain character pointers cannot be added. A
  // row with "missing field `url`" expects "Invalid tool arguments: missing field `url`".
  EXPECT_EQ(result.error().message, std::string("Invalid tool arguments: ") + c.fault);
}

// A tool without parameters still refuses keys. In the last row `a` is reported although its value
// is null, so null does not make an unknown key count as absent, and `b` is not mentioned because
// reading ends at the first fault.
const Case parameterless[] = {
    {"ilvo_status", R"({})", ""},
    {"ilvo_status", R"({"verbose":true})", "unknown field `verbose`, there are no fields"},
    {"ilvo_list_proxies", R"({"a":null,"b":1})", "unknown field `a`, there are no fields"},
};
INSTANTIATE_TEST_SUITE_P(Parameterless, ArgumentReading, testing::ValuesIn(parameterless));

// Unknown keys list every member in record order; keys are judged in the
// order of the object, before any missing member.
const Case unknown_keys[] = {
    {"ilvo_capture", R"({"URL":"https://a.test"})",
     "unknown field `URL`, expected one of `url`, `output_uri`, `timeout`, `wait`, `actions`, `session_id`, "
     "`project_id`, `profile`, `proxy`, `retry`, `retry_delay`"},
    {"ilvo_ping_session", R"({"foo":1})", "unknown field `foo`, expected `session_id`"},
    {"ilvo_network_request", R"({"session_id":"s","x":1})",
     "unknown field `x`, expected `session_id` or `network_request_id`"},
    {"ilvo_session_trace", R"({"offset":1})", "unknown field `offset`, expected one of `session_id`, `after`, `limit`"},
    {"ilvo_capture", R"({"b":1,"a":2})",
     "unknown field `b`, expected one of `url`, `output_uri`, `timeout`, `wait`, `actions`, `session_id`, "
     "`project_id`, `profile`, `proxy`, `retry`, `retry_delay`"},
    {"ilvo_capture", R"({"url":1,"zzz":1})", "invalid type: integer `1`, expected a string"},
    {"ilvo_find", R"({"zzz":1,"limit":-1})",
     "unknown field `zzz`, expected one of `observation_id`, `query`, `role`, `limit`"},
};
// The wording depends on how many members the record has: one is named alone, two are joined by
// "or", three or more follow "one of". Values are judged in the same pass as keys: with `url` set
// to 1 before `zzz` the type fault wins, while `zzz` before a negative `limit` is reported as
// unknown. The `b`, `a` row would fail if the object sorted its keys.
INSTANTIATE_TEST_SUITE_P(UnknownKeys, ArgumentReading, testing::ValuesIn(unknown_keys));

// Required, defaulted and optional members, null included.
const Case presence[] = {
    {"ilvo_capture", R"({})", "missing field `url`"},
    {"ilvo_capture", R"({"url":null})", "invalid type: null, expected a string"},
    {"ilvo_capture", R"({"url":"https://a.test","actions":null})", "invalid type: null, expected a sequence"},
    {"ilvo_capture", R"({"url":"https://a.test","session_id":null,"retry":null})", ""},
    {"ilvo_take_screenshot", R"({"full_page":null})", "invalid type: null, expected a boolean"},
    {"ilvo_take_screenshot", R"({"format":null,"quality":null})", ""},
    {"ilvo_debug_bundle", R"({"session_id":"s","include_html":null})", ""},
    {"ilvo_debug_bundle", R"({"include_html":true})", "missing field `session_id`"},
    {"ilvo_page_action", R"({"page_id":"p"})", "missing field `action`"},
    {"ilvo_network_capture_configure", R"({"session_id":"s"})", "missing field `enabled`"},
    {"ilvo_network_request", R"({})", "missing field `session_id`"},
    {"ilvo_action", R"({"observation_id":"o"})", "missing field `actions`"},
    {"ilvo_action", R"({"observation_id":"o","actions":null})", "invalid type: null, expected a sequence"},
    {"ilvo_ping_session", R"({"session_id":null})", "invalid type: null, expected a string"},
    {"ilvo_navigate", R"({})", ""},
    {"ilvo_read", R"({})", ""},
    {"ilvo_observe", R"({})", ""},
    {"ilvo_find", R"({"limit":5})", "missing field `observation_id`"},
    {"ilvo_session_trace", R"({"session_id":""})", ""},
};
// Absent and null are different things for members with a default: `actions` and `full_page` may
// be left out but refuse null, whereas optional ones such as `retry` and `format` take both. An
// empty string counts as present, so the trace row with an empty `session_id` reads.
INSTANTIATE_TEST_SUITE_P(Presence, ArgumentReading, testing::ValuesIn(presence));

// Wrong JSON types, with each kind of FOUND, and integers outside their width.
const Case kinds[] = {
    {"ilvo_capture", R"({"url":true})", "invalid type: boolean `true`, expected a string"},
    {"ilvo_capture", R"({"url":[]})", "invalid type: sequence, expected a string"},
    {"ilvo_capture", R"({"url":{}})", "invalid type: map, expected a string"},
    {"ilvo_capture", R"({"url":"u","timeout":"5"})", "invalid type: string \"5\", expected f64"},
    {"ilvo_capture", R"({"url":"u","retry":"a\"b\\"})", "invalid type: string \"a\\\"b\\\\\", expected u32"},
    {"ilvo_capture", R"({"url":"u","timeout":0.5,"wait":-3,"retry_delay":1e3})", ""},
    {"ilvo_capture", R"({"url":"u","retry":2.0})", "invalid type: floating point `2.0`, expected u32"},
    {"ilvo_capture", R"({"url":"u","retry":1e20})", "invalid type: floating point `1e20`, expected u32"},
    {"ilvo_capture", R"({"url":"u","retry":-1})", "invalid value: integer `-1`, expected u32"},
    {"ilvo_capture", R"({"url":"u","retry":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {"ilvo_capture", R"({"url":"u","retry":4294967295})", ""},
    {"ilvo_capture", R"({"url":"u","retry":1000})", ""},
    {"ilvo_take_screenshot", R"({"quality":255})", ""},
    {"ilvo_take_screenshot", R"({"quality":256})", "invalid value: integer `256`, expected u8"},
    {"ilvo_take_screenshot", R"({"full_page":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    {"ilvo_find", R"({"observation_id":"o","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
    {"ilvo_find", R"({"observation_id":"o","limit":-1})", "invalid value: integer `-1`, expected usize"},
    {"ilvo_read", R"({"max_chars":18446744073709551615,"max_sections":0})", ""},
    {"ilvo_read", R"({"max_sections":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected usize"},
    {"ilvo_network_capture_configure", R"({"session_id":"s","enabled":true,"status_codes":[200,70000]})",
     "invalid value: integer `70000`, expected u16"},
    {"ilvo_network_capture_configure", R"({"session_id":"s","enabled":true,"resource_types":"document"})",
     "invalid type: string \"document\", expected a sequence"},
    {"ilvo_network_capture_configure", R"({"session_id":"s","enabled":true,"url_prefixes":["a",7]})",
     "invalid type: integer `7`, expected a string"},
    {"ilvo_network_capture_configure",
     R"({"session_id":"s","enabled":false,"status_codes":[0,65535],"max_total_bytes":0})", ""},
};
// "Invalid type" means the wrong kind of JSON value, "invalid value" an integer of the right kind
// that does not fit: 255 fits u8 and 256 does not. Whole-valued floats are still floats, so 2.0 is
// refused for u32, while f64 members take integers. 18446744073709551615 is the largest unsigned
// 64-bit number; one more is held as a float and so gets the type message. Only width is checked
// here, which is why a `retry` of 1000 and a `wait` of -3 pass.
INSTANTIATE_TEST_SUITE_P(Kinds, ArgumentReading, testing::ValuesIn(kinds));

// Word members: exact, case-sensitive, with the one-key object form.
const Case words[] = {
    {"ilvo_take_screenshot", R"({"format":"PNG"})", "unknown variant `PNG`, expected one of `png`, `jpeg`, `webp`"},
    {"ilvo_take_screenshot", R"({"format":1})", "invalid type: integer `1`, expected string or map"},
    {"ilvo_take_screenshot", R"({"format":{"webp":null}})", ""},
    {"ilvo_navigate", R"({"navigation":"Back"})",
     "unknown variant `Back`, expected one of `url`, `back`, `forward`, `reload`"},
    {"ilvo_navigate", R"({"navigation":"back"})", ""},
    {"ilvo_navigate", R"({"navigation":"url"})", ""},
    {"ilvo_observe", R"({"mode":"auto"})", "unknown variant `auto`, expected one of `semantic`, `hybrid`, `visual`"},
};
// Reading checks the word alone, not what it implies for other members: `navigation` may be "url"
// with no `url` given.
INSTANTIATE_TEST_SUITE_P(Words, ArgumentReading, testing::ValuesIn(words));

// Nested readers: page actions, lifetimes and observation actions report in
// the same forms, with no index or path added.
const Case nested[] = {
    {"ilvo_capture", R"({"url":"u","actions":[{"action":"wait","seconds":1},{"selector":"#a"}]})",
     "missing field `action`"},
    {"ilvo_capture", R"({"url":"u","actions":[{"action":"tap","selector":"#a"}]})",
     "unknown variant `tap`, expected one of `click`, `wait-for`, `type`, `clear`, `press`, `select`, `click-link`, "
     "`wait`"},
    {"ilvo_capture", R"({"url":"u","actions":[{"action":"click"}]})", "missing field `selector`"},
    {"ilvo_capture", R"({"url":"u","actions":["click"]})",
     "invalid type: string \"click\", expected internally tagged enum Action"},
    {"ilvo_page_action",
     R"({"page_id":"p","action":{"action":"click-link","link":"Next","match":{"type":"fuzzy-link","threshold":"high"}}})",
     "invalid type: string \"high\", expected f64"},
    {"ilvo_page_action", R"({"page_id":"p","action":{"action":"type","selector":"#q"}})", "missing field `text`"},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"type":"inactivity"}})",
     "missing field `timeout_seconds`"},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"type":"forever"}})",
     "unknown variant `forever`, expected `inactivity` or `indefinite`"},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"timeout_seconds":5}})", "missing field `type`"},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"type":"inactivity","timeout_seconds":4294967296}})",
     "invalid value: integer `4294967296`, expected u32"},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"type":"inactivity","timeout_seconds":0}})", ""},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":null})", ""},
    {"ilvo_action", R"({"observation_id":"o","actions":[]})", ""},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"ref":"e1","action":"Click"}]})",
     "unknown variant `Click`, expected one of `click`, `type`, `clear`, `press`, `select`, `hover`, `scroll`, "
     "`wait`"},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"ref":"e1"}]})", "missing field `action`"},
    {"ilvo_action", R"({"observation_id":"o","actions":["e1"]})",
     "invalid type: string \"e1\", expected struct ObservationAction"},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"action":"scroll","delta_y":2147483648}]})",
     "invalid value: integer `2147483648`, expected i32"},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"action":"click","target":"e1"}]})",
     "unknown field `target`, expected one of `ref`, `action`, `text`, `key`, `value`, `mouse_move`, `scroll`, "
     "`delta_x`, `delta_y`, `seconds`"},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"action":"press","key":"NotAKey","delta_x":-2147483648}]})",
     ""},
};
// Page actions and observation actions have separate word lists: `wait-for` and `click-link`
// belong to the first, `hover` and `scroll` to the second. An element that is not an object is
// refused with a differently worded expectation in the two lists. Meaning is not judged at this
// stage, so an empty action list, a zero timeout and the key "NotAKey" are accepted. The i32
// limits are tested from both sides: -2147483648 reads, 2147483648 is one too many.
INSTANTIATE_TEST_SUITE_P(Nested, ArgumentReading, testing::ValuesIn(nested));

// What the records hold once read: defaults, absences and converted kinds.
TEST(ArgumentRecords, FillOnlyTheirOwnDefaults) {
  // The empty `url` satisfies the required member, and `timeout` is written as an integer so that
  // its conversion to floating point is exercised.
  auto capture = parse_tool_arguments<CaptureArguments>(json(R"({"url":"","timeout":5})"));
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->actions.empty());
  // Guards the dereference on the next line.
  ASSERT_TRUE(capture->timeout);
  EXPECT_EQ(*capture->timeout, 5.0);
  EXPECT_FALSE(capture->retry);

  auto screenshot = parse_tool_arguments<ScreenshotArguments>(json(R"({})"));
  ASSERT_TRUE(screenshot);
  EXPECT_FALSE(screenshot->full_page);
  EXPECT_FALSE(screenshot->format);  // the schema's "png" is not filled in

  // Null is accepted here and must leave the member testing false, unlike `full_page`, where null
  // is a fault.
  auto bundle = parse_tool_arguments<DebugBundleArguments>(json(R"({"session_id":"s","include_html":null})"));
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->include_html);

  auto find = parse_tool_arguments<ObservationFindArguments>(json(R"({"observation_id":"o"})"));
  ASSERT_TRUE(find);
  EXPECT_FALSE(find->limit);  // the schema's 20 is not filled in
}

TEST(ArgumentRecords, ReadNestedRecordsWhole) {
  auto action = parse_tool_arguments<ObservationActionArguments>(json(
      R"({"observation_id":"o","actions":[{"ref":"e12","action":"type","text":"hi"},{"action":"wait","seconds":0.25}],"mode":"hybrid"})"));
  ASSERT_TRUE(action);
  // Ends the test on a wrong count, before the elements are indexed.
  ASSERT_EQ(action->actions.size(), 2u);
  EXPECT_EQ(action->actions[0].ref, "e12");
  EXPECT_EQ(action->actions[0].action, client::ObservationActionKind::type);
  // Exact comparison is fine because 0.25 has an exact binary representation.
  EXPECT_EQ(action->actions[1].seconds, 0.25);
  EXPECT_EQ(action->mode, client::ObservationMode::hybrid);

  auto session = parse_tool_arguments<CreateSessionArguments>(
      json(R"({"project_id":"p","lifetime":{"type":"inactivity","timeout_seconds":120}})"));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->lifetime);
  // The `type` word selects the variant alternative. If another one were held, std::get would
  // throw and GoogleTest would report the test as failed.
  EXPECT_EQ(std::get<client::InactivityLifetime>(*session->lifetime).timeout_seconds, 120u);

  // Here `action` is both the outer member and the tag inside it; the inner "press" decides that
  // the variant holds a PressAction.
  auto page = parse_tool_arguments<PageActionArguments>(
      json(R"({"page_id":"p","action":{"action":"press","selector":"#q","key":"Enter"}})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(std::get<client::PressAction>(page->action).key, "Enter");
}

}  // namespace
}  // namespace ilvo::mcp
