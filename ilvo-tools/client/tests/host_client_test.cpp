// The host's operations against the fake browser (the request each makes,
// what it decodes, its time limit) and the host's error-code table as the
// reply checks and the capture stream apply it.
#include <gtest/gtest.h>

#include <functional>

#include "client_fixture.h"
#include "test_support/scoped_env.h"

namespace ilvo::client {
namespace {

using test::describe;
using test::kind_of;
using test::ok_envelope;

// The inherited `client` judges error codes by the adapter's table, which makes it the counterpart
// to host_client() in the table tests below.
class ClientHostOperations : public test::FakeBrowserTest {};

// The slash and the space in `a/b c` must become %2F and %20, or the id would split into two path
// segments. A capture with nothing set still sends `{}`, and an output set to the empty string is
// sent as such, not dropped like an unset one.
TEST_F(ClientHostOperations, RequestsCarryEncodedIdsAndBodiesInKeyOrder) {
  // Replies are written from default-constructed values, so they follow the types when a field is
  // added and leave the request as the thing under test.
  const auto observation = kit::json::to_text(ObservationOperationData{});
  const auto page_op = kit::json::to_text(PageOperationData{});
  const auto providers = kit::json::to_text(ModelProvidersData{});
  test::check_operations(
      fake, client,
      {
          {"observation id as one segment", [](auto& c) { return describe(c.get_observation("a/b c")); }, "GET",
           "/observations/a%2Fb%20c", "", std::nullopt, observation},
          {"model providers", [](auto& c) { return describe(c.model_providers()); }, "GET", "/model-providers", "",
           std::nullopt, providers},
          {"capture with nothing set", [](auto& c) { return describe(c.capture_current_page({})); }, "POST", "/capture",
           "", "{}", page_op},
          {"capture with every field",
           [](auto& c) {
             // Designated initializers must follow the struct's declaration order. The whole
             // numbers 600 and 5 go out as 600.0 and 5.0.
             return describe(c.capture_current_page(
                 {.project_id = "p", .session_id = "s", .output = "/tmp/page.html", .timeout = 600, .wait = 5}));
           },
           "POST", "/capture", "",
           R"({"project_id":"p","session_id":"s","output":"/tmp/page.html","timeout":600.0,"wait":5.0})", page_op},
          {"capture with an output only", [](auto& c) { return describe(c.capture_current_page({.output = ""})); },
           "POST", "/capture", "", R"({"output":""})", page_op},
      });
}

TEST_F(ClientHostOperations, ModelProviderReplies) {
  // Columns count from the start of the envelope, which puts 40 characters before the data. The
  // connection without modelId closes at character 79 of the data, hence column 119; the second
  // `version` key ends at 39, hence column 79. The last row has decodable data and a 200 reply,
  // yet the envelope's own status still refuses it.
  const struct {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"absent default and directories read as none and empty, written as null and {}",
       ok_envelope(R"({"version":1,"connections":[]})"),
       R"(ok: {"version":1,"connections":[],"defaultConnectionId":null,"modelDirectories":{}})"},
      {"unknown keys skipped, directories written in ascending order, absent base URL as null",
       ok_envelope(
           R"({"modelDirectories":{"z":"/m/z","a":"/m/a"},"extra":[1],"version":7,"defaultConnectionId":"c2",)"
           R"("connections":[{"modelId":"m1","provider":"local","name":"Mine","id":"c1","note":{}},)"
           R"({"id":"c2","name":"Work","provider":"not-a-kind","baseUrl":"https://llm.example/v1","modelId":"m2"}]})"),
       R"(ok: {"version":7,"connections":[{"id":"c1","name":"Mine","provider":"local","baseUrl":null,"modelId":"m1"},)"
       R"({"id":"c2","name":"Work","provider":"not-a-kind","baseUrl":"https://llm.example/v1","modelId":"m2"}],)"
       R"("defaultConnectionId":"c2","modelDirectories":{"a":"/m/a","z":"/m/z"}})"},
      {"a connection without modelId",
       ok_envelope(R"({"version":1,"connections":[{"id":"c","name":"n","provider":"p","baseUrl":null}]})"),
       "Json: missing field `modelId` at line 1 column 119"},
      {"a repeated key", ok_envelope(R"({"version":1,"connections":[],"version":2})"),
       "Json: duplicate field `version` at line 1 column 79"},
      {"status error on a 200 reply", R"({"status":"error","request_id":"r1","data":{"version":1,"connections":[]}})",
       R"(Protocol: Ilvo RPC success response has status "error")"},
  };
  for (const auto& c : cases) {
    script({{.path = "/model-providers", .body = c.body}});
    EXPECT_EQ(describe(client.model_providers()), c.want) << c.name;
  }
}

// With nothing set the capture's own limit is 121 s, so it outlasts a client
// whose limit has passed.
TEST_F(ClientHostOperations, CaptureIgnoresTheClientLimit) {
  const auto quick = client.with_timeout(std::chrono::milliseconds(300));
  // The reply comes after 1500 ms, five times the 300 ms limit of `quick` but far inside the
  // capture's own, so the call succeeds only if the client's limit is left out.
  script({{.method = "POST",
           .path = "/capture",
           .body = ok_envelope(kit::json::to_text(PageOperationData{})),
           .delay_ms = 1500}});
  EXPECT_EQ(kind_of(quick.capture_current_page({})), "ok");
}

TEST_F(ClientHostOperations, EmptyBaseUrlFailsWithoutSending) {
  const auto none = client.with_base_url("");
  const std::string want = "Protocol: Ilvo RPC base URL cannot be empty";
  EXPECT_EQ(describe(none.get_observation("o")), want);
  EXPECT_EQ(describe(none.model_providers()), want);
  EXPECT_EQ(describe(none.capture_current_page({})), want);
  // The messages alone would not show that nothing went out; the empty request log does.
  EXPECT_TRUE(fake.requests().empty());
}

// Every key of the error object is present and well typed, so where a test expects a refusal, the
// pairing of id and code is the cause. The id is inserted unescaped and must need no JSON
// escaping.
std::string error_object(std::string_view id, std::uint32_t code) {
  return R"({"id":")" + std::string(id) + R"(","code":)" + std::to_string(code) +
         R"(,"message":"not here","retryable":false})";
}

// Also the message for an object with all its keys whose code does not belong to its known id.
const std::string kIncomplete = "Protocol: Ilvo RPC error response has an incomplete error object";

// The same failure replies through the host's client and the adapter's: the
// host knows PROJECT_NOT_FOUND and PROFILE_NOT_FOUND, so only their own codes
// are well formed there; to the adapter they are unknown ids.
TEST_F(ClientHostOperations, HostTableJudgesFailureReplies) {
  // Only the address is replaced; the client keeps the host's table.
  const auto host = host_client().with_base_url(fake.base_url());
  // With PROJECT_NOT_FOUND and 10999 the host expects 10105 and refuses, while the adapter does
  // not know the id and takes the code as sent. PROFILE_NOT_FOUND with 10105 carries a code that
  // is valid for another id, so the pair is checked, not the code alone. Both tables know
  // SESSION_NOT_FOUND as 10100, so both refuse 10105.
  const struct {
    std::string_view id;
    std::uint32_t code;
    std::string host, adapter;
  } cases[] = {
      {"PROJECT_NOT_FOUND", 10105, "Rpc: PROJECT_NOT_FOUND: not here", "Rpc: PROJECT_NOT_FOUND: not here"},
      {"PROJECT_NOT_FOUND", 10999, kIncomplete, "Rpc: PROJECT_NOT_FOUND: not here"},
      {"PROFILE_NOT_FOUND", 10106, "Rpc: PROFILE_NOT_FOUND: not here", "Rpc: PROFILE_NOT_FOUND: not here"},
      {"PROFILE_NOT_FOUND", 10105, kIncomplete, "Rpc: PROFILE_NOT_FOUND: not here"},
      {"SESSION_NOT_FOUND", 10100, "Rpc: SESSION_NOT_FOUND: not here", "Rpc: SESSION_NOT_FOUND: not here"},
      {"SESSION_NOT_FOUND", 10105, kIncomplete, kIncomplete},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"status":"error","request_id":"r1","error":)" + error_object(c.id, c.code) + "}";
    // One scripted route answers both calls below, so the two clients judge the same bytes.
    script({{.path = "/observations/o", .status = 404, .body = body}});
    EXPECT_EQ(describe(host.get_observation("o")), c.host) << c.id << " " << c.code;
    EXPECT_EQ(describe(client.get_observation("o")), c.adapter) << c.id << " " << c.code;
  }
}

TEST_F(ClientHostOperations, HostTableJudgesCaptureErrorEvents) {
  const auto host = host_client().with_base_url(fake.base_url());
  // Scripts a stream of a single error line and reports how its first reading ends: a failure to
  // open, a failure in next(), the event's name, or `end` when next() succeeds without an event.
  // Header and line share the id cap-1, and the calls differ only in client, error id and code.
  const auto first_event = [&](const IlvoClient& on, std::string_view id, std::uint32_t code) {
    script({{.method = "POST",
             .path = "/captures",
             .headers = {{"X-Request-Id", "cap-1"}},
             .lines =
                 std::vector<std::string>{R"({"status":"error","request_id":"cap-1","event":"capture.retry","error":)" +
                                          error_object(id, code) + "}"}}});
    auto stream = on.capture({.url = "u"});
    if (!stream) return describe(stream.error());
    auto event = stream->next();
    if (!event) return describe(event.error());
    return *event ? "yield " + (*event)->event : std::string("end");
  };
  const std::string bad = R"(Protocol: Ilvo capture event "capture.retry" has an invalid envelope)";
  EXPECT_EQ(first_event(host, "PROJECT_NOT_FOUND", 10105), "yield capture.retry");
  EXPECT_EQ(first_event(host, "PROJECT_NOT_FOUND", 10999), bad);
  EXPECT_EQ(first_event(client, "PROJECT_NOT_FOUND", 10999), "yield capture.retry");
  EXPECT_EQ(first_event(host, "PROFILE_NOT_FOUND", 10106), "yield capture.retry");
  // 10100 is the code of SESSION_NOT_FOUND: known to the host, but refused under another id.
  EXPECT_EQ(first_event(host, "PROFILE_NOT_FOUND", 10100), bad);
}

TEST(HostClient, IsTheLocalClientWithTheHostTable) {
  test_support::ScopedEnv env;
  // The leading plus is accepted when the port is parsed and must not reach the URL, which holds
  // plain 8123.
  env.set("ILVO_AGENT_PORT", "+8123");
  const auto host = host_client();
  EXPECT_EQ(host.base_url(), "http://127.0.0.1:8123/v1");
  EXPECT_EQ(host.timeout(), std::chrono::seconds(10));
  // Addresses are compared, so each client has to refer to the very table named here; a copy with
  // equal entries would fail.
  EXPECT_EQ(&host.error_codes(), &host_error_codes);
  EXPECT_EQ(&IlvoClient::local().error_codes(), &adapter_error_codes);
}

}  // namespace
}  // namespace ilvo::client
