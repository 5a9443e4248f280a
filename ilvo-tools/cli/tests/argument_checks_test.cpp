// The steps between a read record and the browser call: combination rules
// and their precedence, the output_uri to path conversion, the page scope
// of screenshots and observations, and the network-capture body.
#include "ilvo/mcp/argument_checks.h"

#include <gtest/gtest.h>

#include <variant>

#include "kit/json/json.h"
#include "kit/url/file_path.h"
#include "tool_readers.h"

namespace ilvo::mcp {
namespace {

using testing_support::json;

// Reads the tool's record, then runs its conversion or request step.
std::expected<void, ToolError> convert(std::string_view tool, std::string_view arguments) {
  // The conversions return different request types. Keeping only success or the error gives every
  // tool the same return type, which is all the table of cases needs.
  auto drop = [](auto result) -> std::expected<void, ToolError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // A reading error is returned as it is and the step is not run. Since cases compare the exact
  // message, they also tell which of the two stages refused the arguments.
  auto then = [&](auto record, auto step) -> std::expected<void, ToolError> {
    if (!record) return std::unexpected(record.error());
    return drop(step(std::move(*record)));
  };
  const auto value = json(arguments);
  // Being generic, this one lambda serves all three record types below; the right try_from is
  // chosen when it is instantiated.
  auto try_convert = [](auto a) { return try_from(std::move(a)); };
  if (tool == "ilvo_capture") return then(parse_tool_arguments<CaptureArguments>(value), try_convert);
  if (tool == "ilvo_page_attach") return then(parse_tool_arguments<PageAttachArguments>(value), try_convert);
  if (tool == "ilvo_read") return then(parse_tool_arguments<PageReadArguments>(value), try_convert);
  if (tool == "ilvo_page_action")
    return then(parse_tool_arguments<PageActionArguments>(value), [](auto a) { return page_action_request(a); });
  if (tool == "ilvo_take_screenshot")
    return then(parse_tool_arguments<ScreenshotArguments>(value), [](auto a) { return screenshot_request(a); });
  if (tool == "ilvo_observe")
    return then(parse_tool_arguments<ObservationArguments>(value), [](auto a) { return observation_request(a); });
  // Marks the test as failed but does not leave the function. Without it, a misspelt tool name in
  // a case would return the empty result and pass for a successful conversion.
  ADD_FAILURE() << "no conversion for " << tool;
  return {};
}

// One call of convert and what it must give. An expected error is compared whole, so the wording
// of a message is checked as strictly as its code.
struct ConversionCase {
  const char* tool;
  const char* arguments;
  const char* code;  // empty when the conversion succeeds
  const char* message;
};

// GoogleTest finds this function through the argument's namespace and uses it to describe a
// failing case; the default output for such a struct would be raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.tool << " " << c.arguments; }

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, AppliesItsRulesInOrder) {
  const auto& c = GetParam();
  const auto result = convert(c.tool, c.arguments);
  // Looks at the first character because comparing two char pointers with == would compare
  // addresses, not text.
  if (*c.code == '\0') {
    // The streamed message is evaluated only when the check fails, so error() is never called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return;
  }
  // ASSERT ends the test here if the conversion succeeded; reading error() below would then be
  // undefined.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ToolError{c.code, c.message}));
}

// Cases of several tools share most of these texts, which holds those tools to the same wording.
constexpr const char* profile_with_session = "profile cannot be combined with session_id";
constexpr const char* needs_url = "profile and proxy require url when reading a page";
constexpr const char* page_with_scope = "session_id and project_id cannot be combined with page_id";
constexpr const char* not_file_uri = "output_uri must be an absolute file:/// URI";

// Precedence shows in rows that break two rules at once. The first capture row has both profile
// with session_id and an https output_uri, and must report the combination; the first screenshot
// row has a bad output_uri and page_id with session_id, and must report the URI. Members count by
// presence: an empty session_id still conflicts with profile. The url "u" passes because this step
// does not check its form.
const ConversionCase conversions[] = {
    // Capture and attach: the combination first, then the output URI.
    {"ilvo_capture", R"({"url":"u","profile":"p","session_id":"s","output_uri":"https://a.test/x"})",
     "INVALID_ARGUMENTS", profile_with_session},
    {"ilvo_capture", R"({"url":"u","profile":"p","session_id":""})", "INVALID_ARGUMENTS", profile_with_session},
    {"ilvo_capture", R"({"url":"u","output_uri":"https://a.test/x"})", "INVALID_OUTPUT_URI", not_file_uri},
    {"ilvo_capture", R"({"url":"u","profile":"p","proxy":"x","output_uri":"file:///tmp/o.html"})", "", ""},
    {"ilvo_page_attach", R"({"url":"u","session_id":"s","profile":"p","output_uri":"nope"})", "INVALID_ARGUMENTS",
     profile_with_session},
    {"ilvo_page_attach", R"({"url":"u","output_uri":"file://host/x"})", "INVALID_OUTPUT_URI", not_file_uri},
    // Read: the combination first, then profile or proxy without a url.
    {"ilvo_read", R"({"profile":"p"})", "INVALID_ARGUMENTS", needs_url},
    {"ilvo_read", R"({"proxy":"x"})", "INVALID_ARGUMENTS", needs_url},
    {"ilvo_read", R"({"profile":"p","session_id":"s"})", "INVALID_ARGUMENTS", profile_with_session},
    {"ilvo_read", R"({"url":"u","profile":"p","proxy":"x"})", "", ""},
    {"ilvo_read", R"({"session_id":"s","project_id":"q","max_chars":1})", "", ""},
    // Screenshot: the output URI first, then the page scope.
    {"ilvo_take_screenshot", R"({"output_uri":"nope","page_id":"p","session_id":"s"})", "INVALID_OUTPUT_URI",
     "Invalid output_uri \"nope\": relative URL without a base"},
    {"ilvo_take_screenshot", R"({"page_id":"p","project_id":"q"})", "INVALID_ARGUMENTS", page_with_scope},
    {"ilvo_take_screenshot", R"({"page_id":"","session_id":""})", "INVALID_ARGUMENTS", page_with_scope},
    {"ilvo_observe", R"({"page_id":"p","session_id":"s","project_id":"q"})", "INVALID_ARGUMENTS", page_with_scope},
    {"ilvo_observe", R"({"session_id":"s","project_id":"q"})", "", ""},
    {"ilvo_page_action", R"({"page_id":"p","action":{"action":"wait","seconds":1},"output_uri":"FILE:///tmp/x"})",
     "INVALID_OUTPUT_URI", not_file_uri},
};
// Each row becomes a test of its own, numbered by its position, so one failing row does not hide
// the others.
INSTANTIATE_TEST_SUITE_P(Rules, Conversion, testing::ValuesIn(conversions));

// output_uri is the one member that changes: it becomes a path, with %20 decoded to a space. A
// timeout of -3 and 1000 retries pass through, which shows that neither reading nor converting
// applies a range to them. profile stays out because it would conflict with session_id.
TEST(CaptureConversion, MovesEveryMemberUnchanged) {
  auto record = parse_tool_arguments<CaptureArguments>(json(
      R"({"url":"https://a.test","output_uri":"file:///tmp/out%20put.html","timeout":-3,"wait":0,
          "actions":[{"action":"click","selector":"#go"}],"session_id":"s","project_id":"q","proxy":"x",
          "retry":1000,"retry_delay":0.5})"));
  ASSERT_TRUE(record);
  auto request = try_from(std::move(*record));
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->url, "https://a.test");
  EXPECT_EQ(request->output, "/tmp/out put.html");
  EXPECT_EQ(request->timeout, -3.0);
  EXPECT_EQ(request->wait, 0.0);
  // Must be an ASSERT, since the next line indexes the first action. std::get there throws if the
  // action is of another kind, which GoogleTest reports as a failure.
  ASSERT_EQ(request->actions.size(), 1u);
  EXPECT_EQ(std::get<client::ClickAction>(request->actions[0]).selector, "#go");
  EXPECT_EQ(request->session_id, "s");
  EXPECT_EQ(request->project_id, "q");
  EXPECT_FALSE(request->profile);
  EXPECT_EQ(request->proxy, "x");
  EXPECT_EQ(request->retry, 1000u);
  EXPECT_EQ(request->retry_delay, 0.5);
}

// A limit of 5 characters, a limit of 0 sections and an empty query all arrive as given: they are
// neither refused nor replaced by a default, and the empty query stays distinct from an absent
// one.
TEST(ReadConversion, LeavesBoundsToTheClient) {
  auto record =
      parse_tool_arguments<PageReadArguments>(json(R"({"url":"u","query":"","max_chars":5,"max_sections":0})"));
  ASSERT_TRUE(record);
  auto request = try_from(std::move(*record));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->max_chars, 5u);
  EXPECT_EQ(request->max_sections, 0u);
  EXPECT_EQ(request->query, "");
}

// The page scope picks the operation: a page_id alone names a page; without
// one the current page is used, narrowed by session and project.
TEST(PageScope, ChoosesThePageOrTheCurrentPage) {
  // With page_id set and no session or project, the result must be the page variant. The quality
  // of 200 must come through unchanged, as this step does not limit it.
  auto page = screenshot_request(ScreenshotArguments{.page_id = "p1",
                                                     .output_uri = "file:///tmp/shot.png",
                                                     .format = client::ScreenshotFormat::webp,
                                                     .quality = 200,
                                                     .full_page = true});
  ASSERT_TRUE(page);
  // get_if yields null when the variant holds the other alternative, so the check that follows has
  // to come before any member is read.
  const auto* on_page = std::get_if<PageScreenshotCall>(&*page);
  ASSERT_NE(on_page, nullptr);
  EXPECT_EQ(on_page->page_id, "p1");
  EXPECT_EQ(on_page->request.output, "/tmp/shot.png");
  EXPECT_EQ(on_page->request.format, client::ScreenshotFormat::webp);
  EXPECT_EQ(on_page->request.quality, 200);
  EXPECT_TRUE(on_page->request.full_page);

  // The same function without page_id gives the other alternative. Session and project may be
  // combined here, and with no output_uri the request carries no output path.
  auto current = screenshot_request(ScreenshotArguments{.session_id = "s", .project_id = "q"});
  ASSERT_TRUE(current);
  const auto* on_current = std::get_if<client::CurrentPageScreenshotRequest>(&*current);
  ASSERT_NE(on_current, nullptr);
  EXPECT_EQ(on_current->session_id, "s");
  EXPECT_EQ(on_current->project_id, "q");
  EXPECT_FALSE(on_current->output);

  // Observations choose by the same rule as screenshots, so page_id alone must again give the page
  // variant, with the mode carried along.
  auto observed = observation_request(ObservationArguments{.page_id = "p2", .mode = client::ObservationMode::visual});
  ASSERT_TRUE(observed);
  const auto* observed_page = std::get_if<PageObservationCall>(&*observed);
  ASSERT_NE(observed_page, nullptr);
  EXPECT_EQ(observed_page->page_id, "p2");
  EXPECT_EQ(observed_page->request.mode, client::ObservationMode::visual);
}

// ------------------------------------------------------------- output_uri

struct UriCase {
  const char* uri;
  const char* path;     // the decoded path; null when refused
  const char* message;  // INVALID_OUTPUT_URI message when refused
};

// Names a failing case by its URI.
void PrintTo(const UriCase& c, std::ostream* os) { *os << c.uri; }

class OutputUri : public testing::TestWithParam<UriCase> {};

// Each case sets either path or message, and a null path is what marks the URI as one to be
// refused.
TEST_P(OutputUri, BecomesALocalPathOrIsRefused) {
  const auto& c = GetParam();
  const auto result = output_uri_path(std::string(c.uri));
  if (c.path) {
    ASSERT_TRUE(result) << result.error().message;
    // There are two layers: the expected tells whether the URI was accepted, and the optional
    // inside it whether there is a path. value_or makes a missing path show up as a plain mismatch
    // instead of an invalid access.
    EXPECT_EQ(result->value_or("<none>"), c.path);
    return;
  }
  ASSERT_FALSE(result) << result->value_or("<none>");
  EXPECT_EQ(result.error(), (ToolError{"INVALID_OUTPUT_URI", c.message}));
}

// Encoded dots act as dot segments, so /tmp/%2e%2e/etc/out becomes /etc/out. An encoded slash is
// not a separator to the parser and is refused once decoding would make it one. Text that is no
// absolute URL gets the parser's message with the text escaped: a tab is shown as \t and a quote
// as \". %FF never occurs in UTF-8, and %C3 alone is a lead byte without its continuation.
const UriCase uris[] = {
    {"file:///tmp/page.html", "/tmp/page.html", nullptr},
    {"file:///tmp/my%20page.html", "/tmp/my page.html", nullptr},
    {"file:///tmp/caf%C3%A9/%E2%80%93.html", "/tmp/café/–.html", nullptr},
    // The parser's dot-segment removal decides the path; encoded dots count.
    {"file:///tmp/a/../b.html", "/tmp/b.html", nullptr},
    {"file:///tmp/%2e%2e/etc/out", "/etc/out", nullptr},
    {"file:///", "/", nullptr},
    // Only the lower-case, authority-free form is accepted.
    {"FILE:///tmp/x", nullptr, "output_uri must be an absolute file:/// URI"},
    {"file:/tmp/x", nullptr, "output_uri must be an absolute file:/// URI"},
    {"file://host/tmp/x", nullptr, "output_uri must be an absolute file:/// URI"},
    {"file://localhost/tmp/x", nullptr, "output_uri must be an absolute file:/// URI"},
    {" file:///tmp/x", nullptr, "output_uri must be an absolute file:/// URI"},
    {"https://a.test/x.html", nullptr, "output_uri must be an absolute file:/// URI"},
    {"file:", nullptr, "output_uri must be an absolute file:/// URI"},
    {"plain words with spaces", nullptr, "Invalid output_uri \"plain words with spaces\": relative URL without a base"},
    {"tab\there\"", nullptr, "Invalid output_uri \"tab\\there\\\"\": relative URL without a base"},
    // A segment decoding to a separator or NUL would name another path
    // than the one the parser normalised.
    {"file:///tmp/a%2F..%2F..%2Fetc%2Fpasswd", nullptr,
     "output_uri is not a local file URI: file:///tmp/a%2F..%2F..%2Fetc%2Fpasswd"},
    {"file:///tmp/a%00.html", nullptr, "output_uri is not a local file URI: file:///tmp/a%00.html"},
    {"file:///tmp/%FF.html", nullptr, "output_uri path must be valid UTF-8"},
    {"file:///tmp/%C3", nullptr, "output_uri path must be valid UTF-8"},
};
INSTANTIATE_TEST_SUITE_P(Uris, OutputUri, testing::ValuesIn(uris));

// Leaving output_uri out is not an error: the call succeeds and the optional inside the result is
// empty.
TEST(OutputUriPath, AbsentGivesNoPath) {
  auto result = output_uri_path(std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// Paths the browser reports come back to the client as file URLs
// (file_url_from_path); handing such a URL back as output_uri must name the
// same file, whatever characters the path holds.
TEST(OutputUriPath, RoundTripsFileUrlsOfPaths) {
  // These paths hold characters that mean something else in a URL: an unescaped %, # or ? would be
  // read as an escape, a fragment or a query, and the path would come back cut short or changed.
  // The bare / covers a path without any segment.
  const char* paths[] = {"/tmp/page.html",
                         "/tmp/with space/ä ö.png",
                         "/tmp/100%/x#y?z.html",
                         "/tmp/a\\b[1]|^",
                         "/tmp/tab\tline\nend",
                         "/tmp/–/日本.webp",
                         "/"};
  for (const char* path : paths) {
    const auto url = kit::url::file_url_from_path(path);
    // The URL is made by the same function that serves reported paths, so the test covers the two
    // directions together and not one fixed spelling of the URL.
    ASSERT_TRUE(url) << path;
    const auto back = output_uri_path(*url);
    ASSERT_TRUE(back) << *url << ": " << back.error().message;
    EXPECT_EQ(back->value_or("<none>"), path) << *url;
  }
  // A path that is not UTF-8 has a URL, but cannot come back as a path text.
  const auto url = kit::url::file_url_from_path("/tmp/\xff.png");
  ASSERT_TRUE(url);
  EXPECT_EQ(output_uri_path(*url).error().message, "output_uri path must be valid UTF-8");
}

// ---------------------------------------------------------------- bodies

TEST(CheckEmptyArguments, NamesTheFirstMember) {
  EXPECT_TRUE(check_empty_arguments(json("{}")));
  // z is named although a sorts before it, so the first member is the first in the text.
  EXPECT_EQ(check_empty_arguments(json(R"({"z":1,"a":2})")).error(),
            (ToolError{"INVALID_ARGUMENTS", "Invalid tool arguments: unknown field `z`, there are no fields"}));
}

// The arguments given to the tool and the exact JSON text of the body they must produce.
struct BodyCase {
  const char* arguments;
  const char* body;
};

// Names a failing case by its arguments.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.arguments; }

class NetworkCaptureBody : public testing::TestWithParam<BodyCase> {};

// session_id leaves by swap (the last member takes its place), absent
// members leave keeping the order of the rest.
TEST_P(NetworkCaptureBody, HoldsOnlyWhatWasGivenBesidesTheSession) {
  auto record = parse_tool_arguments<NetworkCaptureArguments>(json(GetParam().arguments));
  ASSERT_TRUE(record);
  // Compares text and not parsed values, so the order of the members is checked too.
  EXPECT_EQ(kit::json::to_text(network_capture_body(*record)), GetParam().body);
}

// The order comes from the record, which starts with session_id and ends with max_total_bytes, not
// from the caller's JSON. In the second row max_total_bytes is last, so it moves into the place of
// session_id and comes out ahead of enabled. In the third it is absent, so enabled leads. In the
// last row url_prefixes is given twice and the later null wins, so it is left out, while the empty
// resource_types list counts as given and stays.
const BodyCase bodies[] = {
    {R"({"session_id":"s","enabled":true})", R"({"enabled":true})"},
    {R"({"session_id":"s","enabled":false,"max_total_bytes":1})", R"({"max_total_bytes":1,"enabled":false})"},
    {R"({"max_bytes_per_response":0,"resource_types":["xhr"],"enabled":true,"session_id":"s"})",
     R"({"enabled":true,"resource_types":["xhr"],"max_bytes_per_response":0})"},
    {R"({"session_id":"s","enabled":true,"resource_types":[],"url_prefixes":["https://a.test/"],"status_codes":[404],
         "max_bytes_per_response":2,"max_total_bytes":3,"url_prefixes":null})",
     R"({"max_total_bytes":3,"enabled":true,"resource_types":[],"status_codes":[404],"max_bytes_per_response":2})"},
};
INSTANTIATE_TEST_SUITE_P(Bodies, NetworkCaptureBody, testing::ValuesIn(bodies));

}  // namespace
}  // namespace ilvo::mcp
