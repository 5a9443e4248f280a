// The capture operation against the fake browser: its request, the checks on
// the reply head, the checks on every event line, and how the stream ends.
#include "ilvo/client/capture_stream.h"

#include <gtest/gtest.h>

#include <functional>

#include "client_fixture.h"

namespace ilvo::client {
namespace {

using test::describe;
using test::Route;

// Builds one line by joining text, with no escaping: status, event and rest go in as they stand,
// so an event of " \\t" reaches the parser as a blank and a JSON escape. The rest must start with
// its own comma. The default request id equals the header that stream_route sends, and passing
// another makes a mismatch.
std::string event_line(std::string_view status, std::string_view event, std::string_view rest = "",
                       std::string_view request_id = "cap-1") {
  return R"({"status":")" + std::string(status) + R"(","request_id":")" + std::string(request_id) + R"(","event":")" +
         std::string(event) + "\"" + std::string(rest) + "}";
}

// The data is raw JSON text, so a row can pass null or an array as easily as an object.
std::string ok_line(std::string_view event, std::string_view data = "{}") {
  return event_line("ok", event, R"(,"data":)" + std::string(data));
}

// The exit code is text and not a number, so that rows can send forms an integer could not hold,
// such as 3.0, 1e0 or a quoted "0".
std::string finished_line(std::string_view exit_code) {
  return ok_line("capture.finished", R"({"exit_code":)" + std::string(exit_code) + "}");
}

// Starts with a comma so that it can serve as the rest of event_line, alone or after a data
// member.
std::string error_json(std::string_view id, std::uint32_t code, std::string_view message) {
  return R"(,"error":{"id":")" + std::string(id) + R"(","code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + R"(","retryable":false})";
}

// The header carries the same id as event_line's default, so lines pass the id check unless a test
// changes one side. The path is given without the /v1 that the recorded request shows.
Route stream_route(std::vector<std::string> lines) {
  return {.method = "POST", .path = "/captures", .headers = {{"X-Request-Id", "cap-1"}}, .lines = std::move(lines)};
}

// Every outcome of next() until the end, each with the exit code it left.
std::vector<std::string> drain(CaptureStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    auto r = stream.next();
    // Read after next() returns, so the bracket shows the code as this very call left it; a dash
    // means none has arrived yet.
    const std::string exit = stream.exit_code() ? std::to_string(*stream.exit_code()) : "-";
    // Only a success holding no event ends the loop. Errors are recorded and reading goes on,
    // which is how the tests see that a bad line does not stop the stream.
    if (r && !*r) break;
    out.push_back((r ? "yield " + (*r)->event : describe(r.error())) + " [" + exit + "]");
  }
  return out;
}

using CaptureStreamTest = test::FakeBrowserTest;

TEST_F(CaptureStreamTest, RequestBodyKeepsFieldOrderAndLeavesOutWhatIsAbsent) {
  // An empty list of actions is left out just like an absent field, but a retry of 0 is present
  // and is written. The last row fills in each field, so its body fixes the whole key order;
  // timeout and wait are floating point, hence 10.0.
  const struct {
    CaptureRequest request;
    std::string body;
  } cases[] = {
      {{.url = "https://e.com"}, R"({"url":"https://e.com"})"},
      {{.url = "u", .actions = {}, .retry = 0}, R"({"url":"u","retry":0})"},
      {{.url = "u",
        .output = "/tmp/o.html",
        .timeout = 10,
        .wait = 0.5,
        .actions = {TypeAction{.selector = "#q", .text = "hello"}},
        .session_id = "s",
        .project_id = "p",
        .profile = "pr",
        .proxy = "px",
        .retry = 2,
        .retry_delay = 1},
       R"({"url":"u","output":"/tmp/o.html","timeout":10.0,"wait":0.5,"actions":[{"action":"type","selector":"#q","text":"hello"}],"session_id":"s","project_id":"p","profile":"pr","proxy":"px","retry":2,"retry_delay":1.0})"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so that exactly one recorded request can be demanded
    // below.
    fake.reset();
    script({stream_route({finished_line("0")})});
    auto stream = client.capture(c.request);
    ASSERT_TRUE(stream) << describe(stream.error());
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/captures");
    // Compared as text and not as parsed JSON, because the key order is part of what is tested.
    EXPECT_EQ(seen[0].body, c.body);
    // Both types are asked for, since a success comes as a stream of lines and a failure as a
    // single JSON object.
    EXPECT_EQ(seen[0].header("Accept"), "application/json, application/x-ndjson");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
}

TEST_F(CaptureStreamTest, ReplyHeadChecks) {
  const std::string failure =
      R"({"status":"error","request_id":"cap-1","error":{"id":"BROWSER_BUSY","code":10201,"message":"busy","retryable":true}})";
  std::string wrong_code = failure;
  // Both codes have five digits, so only the pairing of id and code changes. The id BROWSER_BUSY
  // no longer fits its code, and the reply is refused as malformed instead of being reported as an
  // Rpc error.
  wrong_code.replace(wrong_code.find("10201"), 5, "10202");
  // A failure envelope is read under the body cap of every reply; white space
  // may follow the value.
  std::string failure_at_cap = failure;
  // Padded with spaces to exactly the cap, the text is still the same JSON value. The last row
  // adds one more space, so size alone decides between the two outcomes.
  failure_at_cap.resize(max_reply_body_bytes, ' ');
  // Returns a change for the table that owns its copy of the body. The lines are removed so that
  // the reply carries the plain body, together with a 503 status.
  const auto failure_reply = [](std::string body) {
    return [body = std::move(body)](Route& r) {
      r.status = 503;
      r.lines.reset();
      r.body = body;
    };
  };
  // Each change breaks or varies one part of a route that is otherwise good. The row with both a
  // wrong content type and no request id has two faults, and its expected error shows which check
  // comes first.
  const struct {
    std::string name;
    std::function<void(Route&)> change;
    std::string want;  // the stream's request id, or the error
  } cases[] = {
      {"charset parameter", [](Route& r) { r.content_type = "application/x-ndjson; charset=utf-8"; }, "cap-1"},
      {"capital letters", [](Route& r) { r.content_type = "APPLICATION/X-NDJSON"; }, "cap-1"},
      {"request id trimmed",
       [](Route& r) {
         r.headers = {{"X-Request-Id", "\vcap-1\v"}};
       },
       "cap-1"},
      {"plain json", [](Route& r) { r.content_type = "application/json"; },
       R"(Protocol: Ilvo capture returned unsupported Content-Type "application/json")"},
      {"no content type", [](Route& r) { r.no_content_type = true; },
       R"(Protocol: Ilvo capture returned unsupported Content-Type "")"},
      {"content type before the request id",
       [](Route& r) {
         r.headers = {};
         r.content_type = "text/html";
       },
       R"(Protocol: Ilvo capture returned unsupported Content-Type "text/html")"},
      {"no request id", [](Route& r) { r.headers = {}; }, "Protocol: Ilvo capture response is missing X-Request-Id"},
      {"blank request id",
       [](Route& r) {
         r.headers = {{"X-Request-Id", "\t "}};
       },
       "Protocol: Ilvo capture response is missing X-Request-Id"},
      {"failure reply", failure_reply(failure), "Rpc: BROWSER_BUSY: busy"},
      {"failure reply with a wrong code", failure_reply(wrong_code),
       "Protocol: Ilvo RPC error response has an incomplete error object"},
      {"failure reply at the body cap", failure_reply(failure_at_cap), "Rpc: BROWSER_BUSY: busy"},
      {"failure reply one byte over the body cap", failure_reply(failure_at_cap + ' '),
       "Io: the reply body is larger than 10485760 bytes"},
  };
  for (const auto& c : cases) {
    // No event lines are needed, as capture() settles the head before next() is ever called.
    Route route = stream_route({});
    c.change(route);
    script({route});
    auto stream = client.capture({.url = "u"});
    // On success the id is compared too, which shows that white space around the header value has
    // been trimmed.
    EXPECT_EQ(stream ? stream->request_id() : describe(stream.error()), c.want) << c.name;
  }
}

TEST_F(CaptureStreamTest, EveryLineIsCheckedAndAFailureConcernsThatLineOnly) {
  // The rows are the lines of one stream, so their order matters: the exit code in brackets
  // carries over from row to row. An empty outcome marks a blank line, which next() passes over
  // without reporting. In the joined pair the first object is 58 bytes long, hence the trailing
  // characters at column 59. A refused finish leaves the code unset, and only the exact name
  // capture.finished sets it, so the names with a blank or capitals pass as ordinary events.
  const std::vector<std::pair<std::string, std::string>> table = {
      {ok_line("capture.started"), "yield capture.started [-]"},
      {"", ""},
      {"\r", ""},
      {" \t\u3000 ", ""},
      {"  " + ok_line("capture.progress") + " \r", "yield capture.progress [-]"},
      {ok_line("a") + ok_line("b"), "Json: trailing characters at line 1 column 59 [-]"},
      {"not json", "Json: expected ident at line 1 column 2 [-]"},
      {event_line("ok", "x", R"(,"data":{})", "CAP-1"),
       R"(Protocol: Ilvo capture request ID mismatch: header "cap-1", event "CAP-1" [-])"},
      {event_line("ok", " ", "", "other"),  // the request id is checked first
       R"(Protocol: Ilvo capture request ID mismatch: header "cap-1", event "other" [-])"},
      {event_line("bad", " \\t"), "Protocol: Ilvo capture event is missing its event name [-]"},
      {ok_line("capture.progress", "null"),
       R"(Protocol: Ilvo capture event "capture.progress" has an invalid envelope [-])"},
      {event_line("ok", "p"), R"(Protocol: Ilvo capture event "p" has an invalid envelope [-])"},
      {event_line("ok", "p", R"(,"data":1)" + error_json("SOMETHING", 10500, "m")),
       R"(Protocol: Ilvo capture event "p" has an invalid envelope [-])"},
      {event_line("OK", "p", R"(,"data":1)"), R"(Protocol: Ilvo capture event "p" has an invalid envelope [-])"},
      {event_line("error", "capture.retry", error_json("TIMEOUT", 10303, "slow")), "yield capture.retry [-]"},
      {event_line("error", "e", error_json("SOMETHING", 9999, "m")),
       R"(Protocol: Ilvo capture event "e" has an invalid envelope [-])"},
      {event_line("error", "e", error_json("TIMEOUT", 10206, "m")),
       R"(Protocol: Ilvo capture event "e" has an invalid envelope [-])"},
      {event_line("error", "e", error_json("SOMETHING", 10500, " ")),
       R"(Protocol: Ilvo capture event "e" has an invalid envelope [-])"},
      {event_line("error", "e", error_json("\\t", 10500, "m")),
       R"(Protocol: Ilvo capture event "e" has an invalid envelope [-])"},
      {event_line("error", "e", R"(,"data":{})"), R"(Protocol: Ilvo capture event "e" has an invalid envelope [-])"},
      {event_line("error", "a\\\"b\\n"), R"(Protocol: Ilvo capture event "a\"b\n" has an invalid envelope [-])"},
      // The envelope is checked before the exit code.
      {event_line("ok", "capture.finished"),
       R"(Protocol: Ilvo capture event "capture.finished" has an invalid envelope [-])"},
      {finished_line("3.0"), "Protocol: Ilvo capture.finished event is missing a valid exit_code [-]"},
      {finished_line("1e0"), "Protocol: Ilvo capture.finished event is missing a valid exit_code [-]"},
      {finished_line("2147483648"), "Protocol: Ilvo capture.finished event is missing a valid exit_code [-]"},
      {finished_line("-2147483649"), "Protocol: Ilvo capture.finished event is missing a valid exit_code [-]"},
      {finished_line("\"0\""), "Protocol: Ilvo capture.finished event is missing a valid exit_code [-]"},
      {ok_line("capture.finished", "[0]"), "Protocol: Ilvo capture.finished event is missing a valid exit_code [-]"},
      {event_line("error", "capture.finished", error_json("TIMEOUT", 10303, "slow")),
       "Protocol: Ilvo capture.finished event is missing a valid exit_code [-]"},
      {finished_line("-2147483648"), "yield capture.finished [-2147483648]"},
      // Reading goes on after the finish; a later one replaces the code.
      {ok_line("capture.saved"), "yield capture.saved [-2147483648]"},
      {ok_line(" capture.finished", R"({"exit_code":7})"), "yield  capture.finished [-2147483648]"},
      {ok_line("Capture.Finished", R"({"exit_code":7})"), "yield Capture.Finished [-2147483648]"},
      {finished_line("2147483647"), "yield capture.finished [2147483647]"},
      {event_line("error", "capture.finished", R"(,"data":{"exit_code":0})" + error_json("TIMEOUT", 10303, "slow")),
       "yield capture.finished [0]"},
  };
  std::vector<std::string> lines, want;
  for (const auto& [line, outcome] : table) {
    lines.push_back(line);
    // Blank rows are sent but add nothing to the expected list, so an outcome reported for one
    // would shift the comparison and fail.
    if (!outcome.empty()) want.push_back(outcome);
  }
  script({stream_route(lines)});
  auto stream = client.capture({.url = "u"});
  ASSERT_TRUE(stream) << describe(stream.error());
  EXPECT_EQ(drain(*stream), want);
  EXPECT_TRUE(stream->finished());
  // The last row is a finish with error status whose data holds exit code 0. It replaces the
  // 2147483647 of the row before, so a finish need not have status ok.
  EXPECT_EQ(stream->exit_code(), 0);
  EXPECT_FALSE(stream->next().value());  // the end stays the end
}

TEST_F(CaptureStreamTest, LinesUpToTenMebibytesAreReadLongerOnesSkipped) {
  std::string exact = ok_line("capture.big");
  // Trailing spaces bring a valid event to exactly the limit without changing what it says.
  exact.resize(max_capture_line_bytes, ' ');
  // One byte over the limit, and not JSON either. The expected error is about the length, so the
  // size is judged before the line is parsed.
  const std::string too_long(max_capture_line_bytes + 1, 'x');
  script({stream_route({exact, too_long, ok_line("capture.after")})});
  auto stream = client.capture({.url = "u"});
  ASSERT_TRUE(stream) << describe(stream.error());
  EXPECT_EQ(drain(*stream),
            (std::vector<std::string>{"yield capture.big [-]", "Io: a line is longer than 10485760 bytes [-]",
                                      "yield capture.after [-]"}));
  // An end without capture.finished is not an error of the stream.
  EXPECT_FALSE(stream->finished());
  // Without a finish the code stays absent, which a caller can tell apart from an exit code of 0.
  EXPECT_EQ(stream->exit_code(), std::nullopt);
}

TEST_F(CaptureStreamTest, LineThatIsNotUtf8FailsAlone) {
  // ok_line("a") LF FF FE LF ok_line("b") LF, base64-encoded.
  const std::string body = ok_line("a") + "\n\xFF\xFE\n" + ok_line("b") + "\n";
  // FF and FE cannot occur in UTF-8, so the body is given in base64 and not as text lines. The
  // good lines on either side show that decoding is judged line by line.
  script({{.method = "POST",
           .path = "/captures",
           .headers = {{"X-Request-Id", "cap-1"}},
           .body_b64 = test::base64(body),
           .content_type = "application/x-ndjson"}});
  auto stream = client.capture({.url = "u"});
  ASSERT_TRUE(stream) << describe(stream.error());
  EXPECT_EQ(drain(*stream),
            (std::vector<std::string>{"yield a [-]", "Io: a capture line is not valid UTF-8 [-]", "yield b [-]"}));
}

TEST_F(CaptureStreamTest, TimeLimitBeforeTheHeadIsTransportAfterItEndsTheStream) {
  // (90 + 1 + 30) * 2 - 241.5: half a second for the whole exchange.
  const CaptureRequest quick{.url = "u", .retry_delay = -241.5};
  // Pins the sum worked out above. If a default in the formula changes, the test stops here and
  // not with a puzzling result further down.
  ASSERT_EQ(capture_time_limit(quick), std::chrono::milliseconds(500));

  Route held = stream_route({finished_line("0")});
  // Twenty seconds is far past the half-second limit, so the head never arrives in time and
  // capture() itself fails; there is no stream to read.
  held.delay_ms = 20000;
  script({held});
  auto none = client.capture(quick);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ClientError::Kind::transport);

  // A whole event and the start of the next, then silence past the limit.
  // The head and the first event must beat the limit, so this one is no
  // shorter than a live reply: (90 + 1 + 30) * 2 - 239 s.
  const CaptureRequest paced{.url = "u", .retry_delay = test_support::kLiveReplyLimit.count() - 242.0};
  // The formula gives 242 seconds before the delay is added, so a delay of the wanted limit minus
  // 242 leaves exactly that limit.
  ASSERT_EQ(capture_time_limit(paced), test_support::kLiveReplyLimit);
  Route slow = stream_route({});
  // The lines give way to raw chunks, which may stop in the middle of an event as lines could not.
  slow.lines.reset();
  slow.chunks = {ok_line("capture.started") + "\n" + R"({"status":"ok",)", finished_line("0") + "\n"};
  // A minute of silence follows the first chunk, so the limit runs out while half an event is
  // waiting for its end.
  slow.line_delay_ms = 60000;
  script({slow});
  auto stream = client.capture(paced);
  ASSERT_TRUE(stream) << describe(stream.error());
  EXPECT_EQ(stream->next().value()->event, "capture.started");
  // The limit is the same kind as before, but once the head has arrived its expiry comes out of
  // next() as an io error, not as a transport error from capture().
  const auto broken = stream->next();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ClientError::Kind::io);
  // Nothing more can come over a broken connection: the stream ends, and
  // the start of a line already received is dropped, not reported.
  const auto after = stream->next();
  ASSERT_TRUE(after) << describe(after.error());
  EXPECT_EQ(*after, std::nullopt);
  // The finish was in the second chunk, which never came, so a broken stream can be told from a
  // completed one.
  EXPECT_FALSE(stream->finished());
}

}  // namespace
}  // namespace ilvo::client
