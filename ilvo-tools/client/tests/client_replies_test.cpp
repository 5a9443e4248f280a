// Reply checks against the fake browser: which check fails first, with which
// kind and message; time limits before and after the reply head; the body
// cap; and what the exchange never does (follow redirects, use a proxy).
#include <gtest/gtest.h>

#include <cstdlib>

#include "client_fixture.h"

namespace ilvo::client {
namespace {

using test::describe;
using test::kind_of;
using test::ok_envelope;
using test::Route;

// The last brace is byte 128, which is the column the success test expects for the missing `data`.
// Changing the message or code here shifts that number, and it also changes the text that the
// failure cases expect.
constexpr std::string_view kSessionError =
    R"({"status":"error","request_id":"r1","error":{"id":"SESSION_NOT_FOUND","code":10100,"message":"no session s1","retryable":false}})";

// Every argument goes into the text unescaped, so a case can pass an error value of any shape. The
// default id "r1" is the one the cases without their own headers rely on to match the reply's
// X-Request-Id.
std::string failure_with(std::string_view error_json, std::string_view status = "error",
                         std::string_view request_id = "r1") {
  return R"({"status":")" + std::string(status) + R"(","request_id":")" + std::string(request_id) + R"(","error":)" +
         std::string(error_json) + "}";
}

// The id and message are JSON string contents, not plain text: "\\n " puts the escape \n in the
// body, and only decoding turns it into a line break. The extra text is pasted before the closing
// brace, so it must begin with its own comma, as in ,"details":[].
std::string error_object(std::string_view id, std::uint32_t code, std::string_view message,
                         std::string_view extra = "") {
  return R"({"id":")" + std::string(id) + R"(","code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + R"(","retryable":true)" + std::string(extra) + "}";
}

// Route is filled with designated initializers, which must follow its declaration order, so moving
// a field in Route breaks these tables at compile time. Setting .headers replaces the default
// list: the cases with an empty list get no X-Request-Id at all.
struct CheckCase {
  std::string name;
  Route route;
  // The whole outcome as one string: "ok: " and the data on success, or the error kind, a colon
  // and the message. One comparison therefore checks the kind and the text together.
  std::string want;
};

class ClientReplies : public test::FakeBrowserTest {
 protected:
  std::string run(const Route& route) {
    // A route that names no method or path answers GET /check, so the request sent here must stay
    // in step with those defaults.
    script({route});
    return describe(client.request_value(Method::get, "/check", std::nullopt));
  }
};

// The expected order is Content-Type, JSON decoding, envelope status, blank body id, missing
// header, then id mismatch. Several cases break two rules at once, and the message shows which
// check came first: a status of "error" with the header "other" must report the status. To move a
// check in the client is to change these results.
TEST_F(ClientReplies, SuccessChecksRunInOrder) {
  const std::string ok = ok_envelope(R"({"a":1})");
  // Columns count bytes of the body from 1. The ok text is 48 bytes long, so in the trailing text
  // case the space is column 49 and the x is column 50. The failure envelope under 200 never gets
  // to the status check, because the success type needs `data` and decoding stops first.
  const CheckCase cases[] = {
      {"json with parameters in any case",
       {.body = ok, .content_type = "Application/JSON; charset=UTF-8"},
       R"(ok: {"a":1})"},
      {"status 399 is still a success reply", {.status = 399, .body = ok}, R"(ok: {"a":1})"},
      {"data may be null", {.body = ok_envelope("null")}, "ok: null"},
      {"html",
       {.body = ok, .content_type = "text/html"},
       R"(Protocol: Ilvo RPC returned unsupported Content-Type "text/html")"},
      {"no content type",
       {.body = ok, .no_content_type = true},
       R"(Protocol: Ilvo RPC returned unsupported Content-Type "")"},
      {"content type before the body",
       {.body = "not json", .content_type = "text/plain; x=\"y\""},
       R"(Protocol: Ilvo RPC returned unsupported Content-Type "text/plain; x=\"y\"")"},
      {"body that is not json", {.body = "{\"status\":"}, "Json: EOF while parsing a value at line 1 column 10"},
      {"trailing text", {.body = ok + " x"}, "Json: trailing characters at line 1 column 50"},
      {"failure envelope under 200",
       {.body = std::string(kSessionError)},
       "Json: missing field `data` at line 1 column 128"},
      {"status OK",
       {.body = R"({"status":"OK","request_id":"r1","data":1})"},
       R"(Protocol: Ilvo RPC success response has status "OK")"},
      {"status before request id",
       {.headers = {{"X-Request-Id", "other"}}, .body = R"({"status":"error","request_id":"r1","data":1})"},
       R"(Protocol: Ilvo RPC success response has status "error")"},
      {"json before request id",
       {.headers = {}, .body = R"({"status":"ok","request_id":"r1"})"},
       "Json: missing field `data` at line 1 column 33"},
      {"blank request id even with the header",
       {.headers = {{"X-Request-Id", "  "}}, .body = ok_envelope("1", "  ")},
       "Protocol: Ilvo RPC response is missing request_id"},
      {"blank request id before a missing header",
       {.headers = {}, .body = ok_envelope("1", "")},
       "Protocol: Ilvo RPC response is missing request_id"},
      {"missing header", {.headers = {}, .body = ok}, "Protocol: Ilvo RPC response is missing X-Request-Id"},
      {"header in another case",
       {.headers = {{"X-Request-Id", "R1"}}, .body = ok},
       R"(Protocol: Ilvo RPC request ID mismatch: header "R1", body "r1")"},
      {"header name in any case", {.headers = {{"x-request-id", "r1"}}, .body = ok}, R"(ok: {"a":1})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(run(c.route), c.want) << c.name;
}

// From HTTP status 400 up, the order is Content-Type, envelope decoding, envelope status, request
// id, the id and code pair, then details. Decoding trouble here is a Protocol error that carries
// the HTTP status and the parser's text, while the same trouble in a success reply is a Json
// error.
TEST_F(ClientReplies, FailureDecodingRunsInOrder) {
  // A known identifier must carry its own code: SESSION_NOT_FOUND is 10100, so 10101 is refused
  // although it is a high code. An unknown one passes with 10500 and fails with 9999. The blank id
  // and blank message cases use 10500 so that the blank text is their only defect.
  const CheckCase cases[] = {
      {"well formed", {.status = 404, .body = std::string(kSessionError)}, "Rpc: SESSION_NOT_FOUND: no session s1"},
      {"status 400 is a failure reply",
       {.status = 400, .body = std::string(kSessionError)},
       "Rpc: SESSION_NOT_FOUND: no session s1"},
      {"code of another identifier",
       {.status = 404, .body = failure_with(error_object("SESSION_NOT_FOUND", 10101, "m"))},
       "Protocol: Ilvo RPC error response has an incomplete error object"},
      {"unknown identifier, any high code",
       {.status = 500, .body = failure_with(error_object("SOMETHING_NEW", 10500, "m"))},
       "Rpc: SOMETHING_NEW: m"},
      {"code below the blocks",
       {.status = 500, .body = failure_with(error_object("SOMETHING_NEW", 9999, "m"))},
       "Protocol: Ilvo RPC error response has an incomplete error object"},
      {"internal error",
       {.status = 500, .body = failure_with(error_object("INTERNAL_ERROR", 10999, "boom"))},
       "Rpc: INTERNAL_ERROR: boom"},
      {"blank identifier",
       {.status = 500, .body = failure_with(error_object(" \\t", 10500, "m"))},
       "Protocol: Ilvo RPC error response has an incomplete error object"},
      {"blank message",
       {.status = 500, .body = failure_with(error_object("SOMETHING_NEW", 10500, "\\n "))},
       "Protocol: Ilvo RPC error response has an incomplete error object"},
      {"details not an object",
       {.status = 500, .body = failure_with(error_object("SOMETHING_NEW", 10500, "m", R"(,"details":[])"))},
       "Protocol: Ilvo RPC error details must be a JSON object"},
      {"details null",
       {.status = 500, .body = failure_with(error_object("SOMETHING_NEW", 10500, "m", R"(,"details":null)"))},
       "Rpc: SOMETHING_NEW: m"},
      {"incomplete before details",
       {.status = 500, .body = failure_with(error_object("SOMETHING_NEW", 1, "m", R"(,"details":"x")"))},
       "Protocol: Ilvo RPC error response has an incomplete error object"},
      {"unknown key in the error object",
       {.status = 404, .body = failure_with(error_object("SOMETHING_NEW", 10500, "m", R"(,"hint":1)"))},
       "Protocol: Ilvo RPC returned HTTP 404 with an invalid error envelope: unknown field `hint`, expected one "
       "of `id`, `code`, `message`, `retryable`, `details` at line 1 column 116"},
      {"success envelope under 404",
       {.status = 404, .body = ok_envelope("1")},
       "Protocol: Ilvo RPC returned HTTP 404 with an invalid error envelope: missing field `error` at line 1 "
       "column 42"},
      {"body that is not json",
       {.status = 502, .body = "Bad Gateway"},
       "Protocol: Ilvo RPC returned HTTP 502 with an invalid error envelope: expected value at line 1 column 1"},
      {"content type first",
       {.status = 502, .body = "Bad Gateway", .content_type = "text/plain"},
       R"(Protocol: Ilvo RPC returned unsupported Content-Type "text/plain")"},
      {"status before request id",
       {.status = 500,
        .headers = {{"X-Request-Id", "other"}},
        .body = failure_with(error_object("SOMETHING_NEW", 1, "m"), "ok")},
       R"(Protocol: Ilvo RPC error response has status "ok")"},
      {"request id before the error object",
       {.status = 500,
        .headers = {{"X-Request-Id", "other"}},
        .body = failure_with(error_object("SOMETHING_NEW", 1, "m"))},
       R"(Protocol: Ilvo RPC request ID mismatch: header "other", body "r1")"},
      {"missing header",
       {.status = 500, .headers = {}, .body = std::string(kSessionError)},
       "Protocol: Ilvo RPC response is missing X-Request-Id"},
      // A head whose connection ends with it is still the failure reply: its
      // checks run on the head, and only the body read fails.
      {"head then close, content type first",
       {.status = 404,
        .headers = {{"X-Request-Id", "r1"}, {"Content-Length", "200"}},
        .chunks = std::vector<std::string>{},
        .content_type = "text/plain"},
       R"(Protocol: Ilvo RPC returned unsupported Content-Type "text/plain")"},
      {"head then close",
       {.status = 404,
        .headers = {{"X-Request-Id", "r1"}, {"Content-Length", "200"}},
        .chunks = std::vector<std::string>{},
        .content_type = "application/json"},
       "Io: transfer closed with 200 bytes remaining to read"},
  };
  // In the last two rows the head promises 200 bytes and no chunk follows, hence the 200 bytes
  // remaining in the message. With text/plain the same broken reply reports the Content-Type,
  // because that check needs only the head.
  for (const auto& c : cases) EXPECT_EQ(run(c.route), c.want) << c.name;
}

// Goes through the typed status() call, so it also covers a failure whose success payload would be
// a struct. Comparing the rewritten text proves that retryable and details survive, and that the
// details keep z before a instead of being sorted.
TEST_F(ClientReplies, RpcErrorKeepsTheWholeFailureEnvelope) {
  script({{.path = "/status",
           .status = 409,
           .body = failure_with(error_object("BROWSER_BUSY", 10201, "busy", R"(,"details":{"z":1,"a":[2]})"))}});
  const auto r = client.status();
  ASSERT_FALSE(r);
  const auto* rpc = r.error().get_if<ClientError::Rpc>();
  // The pointer is null when the error is of another kind. ASSERT ends the test there, before the
  // next statement dereferences it.
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(kit::json::to_text(rpc->failure()),
            R"({"status":"error","request_id":"r1","error":{"id":"BROWSER_BUSY","code":10201,"message":"busy",)"
            R"("retryable":true,"details":{"z":1,"a":[2]}}})");
}

// The byte FF cannot begin a UTF-8 sequence, and E2 82 is a three-byte sequence cut short by the
// space, so the two lost bytes give one replacement and not two. The spaces in the literal matter
// to the compiler as well: a b or c straight after \xFF or \x82 would be read as another hex
// digit.
TEST_F(ClientReplies, BodyBytesThatAreNotUtf8AreReplaced) {
  // {"status":"ok","request_id":"r1","data":"a\xFF b\xE2\x82 c\xF0\x9F\x98\x80"}
  const std::string body = ok_envelope("\"a\xFF b\xE2\x82 c\xF0\x9F\x98\x80\"");
  script({{.body_b64 = test::base64(body)}});
  const auto r = client.request_value(Method::get, "/check", std::nullopt);
  ASSERT_TRUE(r) << describe(r.error());
  // One replacement per broken sequence; the valid four-byte character stays.
  EXPECT_EQ(r->data.as_string(), "a\uFFFD b\uFFFD c\U0001F600");
}

// Both sides of the limit are built from max_reply_body_bytes, so a new value for the constant
// moves the test with it.
TEST_F(ClientReplies, BodyCapIsExactlyTenMebibytes) {
  std::string body = ok_envelope("1");
  body.resize(max_reply_body_bytes, ' ');  // white space may follow the value
  script({{.body = body}});
  EXPECT_EQ(describe(client.request_value(Method::get, "/check", std::nullopt)), "ok: 1");

  // One byte over the cap. The text is still valid JSON, so the Io result can only come from the
  // size and not from the parser.
  body.push_back(' ');
  script({{.body = body}});
  EXPECT_EQ(kind_of(client.request_value(Method::get, "/check", std::nullopt)), "Io");

  // The failure path reads its body under the same cap.
  script({{.status = 500, .body = body}});
  // This body is a success envelope, which would give a Protocol error under status 500 if it were
  // decoded. Io shows that the cap stops the read before that.
  EXPECT_EQ(kind_of(client.request_value(Method::get, "/check", std::nullopt)), "Io");
}

TEST_F(ClientReplies, TimeLimitBeforeTheHeadIsTransportAfterItIo) {
  // with_timeout gives a separate client, and the last check in this test goes back to the
  // fixture's own.
  const auto quick = client.with_timeout(std::chrono::milliseconds(300));
  // The fake holds the head back far longer than the limit; the test ends
  // (and stops the fake) as soon as the client gives up.
  script({{.body = ok_envelope("1"), .delay_ms = 30000}});
  EXPECT_EQ(kind_of(quick.request_value(Method::get, "/check", std::nullopt)), "Transport");

  // The head and the start of the body, then a pause past the limit; the
  // head must beat the limit, so this one is no shorter than a live reply.
  const auto paused = client.with_timeout(test_support::kLiveReplyLimit);
  // Neither piece is a complete JSON value. A client that decoded what had arrived by the time
  // limit would report Json, so the Io below also shows that a partial body is not parsed.
  script({{.lines = std::vector<std::string>{R"({"status":"ok",)", R"("request_id":"r1","data":1})"},
           .content_type = "application/json",
           .line_delay_ms = 30000}});
  EXPECT_EQ(kind_of(paused.request_value(Method::get, "/check", std::nullopt)), "Io");

  // The same reply read in time decodes whole.
  script({{.lines = std::vector<std::string>{R"({"status":"ok",)", R"("request_id":"r1","data":1})"},
           .content_type = "application/json",
           .line_delay_ms = 50}});
  EXPECT_EQ(describe(client.request_value(Method::get, "/check", std::nullopt)), "ok: 1");
}

TEST_F(ClientReplies, NoServerIsTransportAndNoBaseUrlSendsNothing) {
  // Relies on nothing listening on port 1 of the loopback address. The connection is then refused,
  // and the five seconds are only an upper bound.
  const IlvoClient nowhere("http://127.0.0.1:1/v1", std::chrono::seconds(5));
  EXPECT_EQ(kind_of(nowhere.status()), "Transport");
  EXPECT_EQ(describe(client.with_base_url("").status().error()), "Protocol: Ilvo RPC base URL cannot be empty");
  // A lone slash counts as empty too and gives the same message as "".
  EXPECT_EQ(describe(client.with_base_url("/").capture({.url = "u"}).error()),
            "Protocol: Ilvo RPC base URL cannot be empty");
  // The clients with an empty base URL are derived from the one that talks to the fake, so a
  // request sent before the URL check could show up here.
  EXPECT_TRUE(fake.requests().empty());
}

// A followed redirect would resend a request body (typed text, say) to
// another address, and a proxy would see loopback traffic: neither happens.
TEST_F(ClientReplies, RedirectsAreNotFollowedAndLoopbackSkipsProxies) {
  const char* saved = std::getenv("http_proxy");
  // The value is copied because setenv may invalidate the pointer that getenv returned. An unset
  // variable stays distinct from an empty one, so the restore below can choose between setenv and
  // unsetenv.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // Status 307 tells a client to repeat the same method and body at the new address, so following
  // it would send the POST again. The two routes return different data, 1 and 2, which shows in
  // the result which one answered.
  script({{.method = "POST",
           .status = 307,
           .headers = {{"X-Request-Id", "r1"}, {"Location", "/v1/elsewhere"}},
           .body = ok_envelope("1")},
          {.method = "POST", .path = "/elsewhere", .body = ok_envelope("2")}});
  const auto r = client.request_value(Method::post, "/check", kit::json::Value("secret"));
  // The environment is put back before the first check, since a failing ASSERT leaves the test at
  // once and would let the changed proxy leak into later tests.
  if (restore)
    ::setenv("http_proxy", restore->c_str(), 1);
  else
    ::unsetenv("http_proxy");

  // Being below 400, the 307 is decoded as a success reply. The result also rules out the proxy:
  // its address is port 1, where the request would not have reached the fake.
  EXPECT_EQ(describe(r), "ok: 1");
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/check");
}

}  // namespace
}  // namespace ilvo::client
