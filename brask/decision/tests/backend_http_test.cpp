/*
 * Drives the two remote decision clients over real sockets against a scripted fake server and
 * compares what was sent and what came back as exact text. A script is a JSON array of replies,
 * built by one helper; another helper flattens a result to either "ok" plus its JSON or the bare
 * error message, so that success and failure fit in the same table column. One request and one
 * expected response are shared by both clients, which shows that their different wire formats lead
 * to the same result. The constructor rules for keys and endpoints are tested without a server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brask/decision/openai.h"
#include "brask/decision/qeth.h"
#include "peers/fake_decisions.h"
#include "test_support/eventually.h"

namespace {

using brask::decision::DecisionRequest;
using brask::decision::DecisionResponse;
using brask::decision::RemoteSettings;
using kit::json::Value;
using peers::FakeDecisions;

// Question b is written before a, and yes before no, so the expected texts below also show the
// order the clients put them in. The state has a non-ASCII letter to show that it is posted
// unescaped.
const DecisionRequest request = kit::json::from_text<DecisionRequest>(
                                    R"({"state":{"page":"ü"},"model":"gpt-6-luna","questions":{)"
                                    R"("b":{"type":"noul","instructions":"i"},"a":{"type":"choice","instructions":"i",)"
                                    R"("criteria":{"yes":1,"no":2}}}})")
                                    .value();
// Written in the very key order and number format that a parsed response serializes to, because
// the tests compare it as text. Reordering its members would break them even though the JSON stays
// equivalent.
const std::string good_reply =
    R"({"model":"m","answers":{"a":{"type":"choice","choice":"no","probabilities":{"no":0.6,"yes":0.4},)"
    R"("confidence":0.2},"b":{"type":"noul","noul":0.25}},"usage":{"input_tokens":5,"output_tokens":6}})";
// The same answers in the OpenAI wire form: a list instead of an object, probabilities as value
// pairs, and the noul answer as a predicate.
const std::string openai_reply =
    R"({"model":"gpt-6-luna","answers":[{"name":"a","type":"choice","choice":"no","confidence":0.2,)"
    R"("probabilities":[{"value":"no","probability":0.6},{"value":"yes","probability":0.4}]},)"
    R"({"name":"b","type":"predicate","probability":0.25}],"usage":{"input_tokens":5,"output_tokens":6}})";

// Builds one script entry. The body is encoded as a JSON string, while more is pasted in raw and
// so must start with a comma: reply(401, "nope") gives {"status":401,"body":"nope"}.
std::string reply(int status, const std::string& body, const std::string& more = "") {
  return R"({"status":)" + std::to_string(status) + R"(,"body":)" + kit::json::to_text(Value(body)) + more + "}";
}

std::string outcome(const brask::decision::DecisionResult<DecisionResponse>& r) {
  return r ? "ok " + kit::json::to_text(*r) : r.error().message;
}

// The request as the service saw it: method, path, headers and body.
void expect_exact_post(const Value& seen, const std::string& path, const std::string& key, const std::string& body) {
  const auto& o = seen.as_object();
  EXPECT_EQ(o.find("method")->as_string(), "POST");
  EXPECT_EQ(o.find("path")->as_string(), path);
  std::vector<std::string> names;
  for (const auto& h : o.find("headers")->as_array()) {
    const auto& pair = h.as_array();
    names.push_back(pair[0].as_string());
    if (pair[0].as_string() == "Authorization") {
      EXPECT_EQ(pair[1].as_string(), "Bearer " + key);
    }
    if (pair[0].as_string() == "Content-Type") {
      EXPECT_EQ(pair[1].as_string(), "application/json");
    }
  }
  std::sort(names.begin(), names.end());
  // The names are sorted first, so header order does not matter, but the set is exact: an extra,
  // repeated or differently spelled header fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(o.find("body")->as_string(), body);
}

// The key has a space on both sides and is expected in the header unchanged, so a client that
// trimmed it would fail. An endpoint without a path is requested as "/".
TEST(QethHttp, PostsTheRequestTextAndReadsTheResponse) {
  FakeDecisions fake("[" + reply(200, good_reply) + "]");
  auto qeth = brask::decision::build_qeth_client(" key ", fake.url(""));
  ASSERT_TRUE(qeth);
  EXPECT_EQ(outcome(qeth->evaluate(request, {})), "ok " + good_reply);
  ASSERT_EQ(fake.requests().size(), 1u);
  expect_exact_post(fake.requests()[0], "/", " key ", request.to_json_text());
}

// Runs one scripted reply per case through a new client. The cases cover refused statuses, bodies
// that do not parse, the size limit, broken connections and an answer set that does not fit the
// request.
TEST(QethHttp, RepliesAndTheirMessages) {
  const std::string padded_good = R"(,"pad_to":2000000)";
  // Answers a and an unasked c but not b, and has no usage. The expected message names the missing
  // question.
  const std::string omitted =
      R"({"model":"m","answers":{"a":{"type":"choice","choice":"no","probabilities":{"no":1,"yes":0},"confidence":1},"c":{"type":"noul","noul":1}}})";
  struct Case {
    std::string reply;
    std::string outcome;
    // Only the stall waits for the limit; every other reply is whole long
    // before it, however loaded the machine.
    std::chrono::milliseconds limit = test_support::kEventualDeadline;
  };
  // The redirect is reported as a rejection, not followed. Padding to 2000000 is accepted and
  // 2000001 is refused, so the limit itself is still allowed. For a connection that ends right
  // after the head, the status decides: a 401 is reported as such without its body, while a 200
  // needs the body and becomes a read error.
  const std::vector<Case> cases = {
      {reply(401, "nope"), "Qeth rejected the decision request (HTTP 401 Unauthorized)."},
      {reply(302, "", R"(,"headers":[["Location","http://127.0.0.1:1/v1/pellow"]])"),
       "Qeth rejected the decision request (HTTP 302 Found)."},
      {reply(499, ""), "Qeth rejected the decision request (HTTP 499 <unknown status code>)."},
      {reply(204, ""), "Qeth returned an invalid decision response."},
      {reply(200, good_reply + " x"), "Qeth returned an invalid decision response."},
      {reply(200, good_reply, padded_good), "ok " + good_reply},
      {reply(200, good_reply, R"(,"pad_to":2000001)"), "Qeth's decision response exceeded its size limit."},
      {reply(200, good_reply, R"(,"reset_mid_body":true)"), "Could not read Qeth's response."},
      {reply(200, good_reply, R"(,"stall_after_head":60)"), "Could not read Qeth's response.",
       test_support::kLiveReplyLimit},
      // A complete head is a reply even when the connection ends right after it.
      {reply(401, "nope", R"(,"close_after_head":true)"),
       "Qeth rejected the decision request (HTTP 401 Unauthorized)."},
      {reply(200, good_reply, R"(,"close_after_head":true)"), "Could not read Qeth's response."},
      {reply(200, omitted), "The decision model omitted question b."},
  };
  FakeDecisions fake("[]");
  for (const auto& c : cases) {
    // One server serves all the cases, so the script is replaced before each call; a leftover
    // reply would otherwise reach the next case.
    fake.set_script("[" + c.reply + "]");
    auto qeth = brask::decision::build_qeth_client("k", fake.url("/v1/pellow"), RemoteSettings{.timeout = c.limit});
    ASSERT_TRUE(qeth);
    EXPECT_EQ(outcome(qeth->evaluate(request, {})), c.outcome) << c.reply.substr(0, 120);
  }
}

// Both failures must happen before a connection is opened, which the connection count proves; an
// error message alone would not.
TEST(QethHttp, NothingIsSentForABadRequestOrAKeyWithALineBreak) {
  FakeDecisions fake("[" + reply(200, good_reply) + "]");
  auto blank_model = request;
  blank_model.model = " ";
  auto qeth = brask::decision::build_qeth_client("k", fake.url("/"));
  EXPECT_EQ(outcome(qeth->evaluate(blank_model, {})), "Choose a decision model.");
  // The constructor accepts this key and the failure comes from evaluate, with the same message as
  // an unreachable host. A line break would end the Authorization header and start another one.
  auto broken = brask::decision::build_qeth_client("k\r\nX-Injected: 1", fake.url("/"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(outcome(broken->evaluate(request, {})), "Could not reach Qeth.");
  // Checked after both calls, so it covers the blank model as well as the broken key.
  EXPECT_EQ(fake.connections(), 0u);
  // The contrast case: a well-formed request to a port where no server is expected gives the
  // message for a real connection failure.
  auto nobody = brask::decision::build_qeth_client("k", "http://127.0.0.1:1/");
  EXPECT_EQ(outcome(nobody->evaluate(request, {})), "Could not reach Qeth.");
}

// The same server is called twice, first by a client that is given the test CA and then by one
// that is not. The second must fail, which shows that ca_bundle is what made the first succeed.
TEST(QethHttp, HttpsWithTheTestCa) {
  const auto& tls = peers::TlsFiles::get();
  ASSERT_FALSE(tls.ca.empty()) << "openssl could not make the test certificates";
  FakeDecisions fake("[" + reply(200, good_reply) + "]", true);
  auto trusted =
      brask::decision::build_qeth_client("k", fake.url("/v1/pellow", true), RemoteSettings{.ca_bundle = tls.ca});
  EXPECT_EQ(outcome(trusted->evaluate(request, {})), "ok " + good_reply);
  auto untrusted = brask::decision::build_qeth_client("k", fake.url("/v1/pellow", true));
  EXPECT_EQ(outcome(untrusted->evaluate(request, {})), "Could not reach Qeth.");
}

// Both clients run through the same table, since their rules agree and just the names in the
// messages differ.
TEST(DecisionBackends, ConstructorsCheckKeyAndEndpoint) {
  struct Case {
    std::string key;
    std::string endpoint;
    std::string qeth;  // empty: accepted
    std::string openai;
  };
  const std::string q_insecure = "Qeth requires HTTPS, or HTTP on loopback for tests.";
  const std::string o_insecure = "OpenAI Decisions requires HTTPS, or HTTP on loopback for tests.";
  // The order of checks shows in the second row, where key and endpoint are both bad and the key
  // is reported. A non-breaking space counts as blank. Text that is no absolute URL is invalid; a
  // URL that parses can still be refused for its scheme, its host, a user name, or a query or
  // fragment mark, even an empty one. Plain HTTP passes for localhost and [::1], but not for
  // 127.0.0.2.
  const std::vector<Case> cases = {
      {" \t", "https://x.example/", "Qeth requires an API key.", "OpenAI Decisions requires an API key."},
      {"\u00a0", "word", "Qeth requires an API key.", "OpenAI Decisions requires an API key."},
      {"k", "word", "Invalid Qeth endpoint.", "Invalid OpenAI Decisions endpoint."},
      {"k", "/v1/pellow", "Invalid Qeth endpoint.", "Invalid OpenAI Decisions endpoint."},
      {"k", "http://localhost:8080/v1/decisions", "", ""},
      {"k", "http://[::1]/any/path", "", ""},
      {"k", "HTTPS://X.EXAMPLE:444/a/b/c", "", ""},
      {"k", "http://127.0.0.2/", q_insecure, o_insecure},
      {"k", "http://192.168.1.4/", q_insecure, o_insecure},
      {"k", "ftp://x.example/", q_insecure, o_insecure},
      {"k", "https://u@x.example/", q_insecure, o_insecure},
      {"k", "https://x.example/?", q_insecure, o_insecure},
      {"k", "https://x.example/#", q_insecure, o_insecure},
  };
  for (const auto& c : cases) {
    const auto q = brask::decision::build_qeth_client(c.key, c.endpoint);
    const auto o = brask::decision::openai::OpenAI::with_endpoint(c.key, c.endpoint);
    EXPECT_EQ(q ? std::string() : q.error().message, c.qeth) << c.endpoint;
    EXPECT_EQ(o ? std::string() : o.error().message, c.openai) << c.endpoint;
  }
  // Parsing lowercases the scheme and host, and keeps the port because 444 is not the HTTPS
  // default.
  EXPECT_EQ(brask::decision::build_qeth_client("k", "HTTPS://X.EXAMPLE:444/a")->endpoint().href(),
            "https://x.example:444/a");
  EXPECT_TRUE(brask::decision::build_qeth_client("k", brask::decision::default_qeth_endpoint()));
  EXPECT_TRUE(brask::decision::openai::OpenAI::with_endpoint("k", brask::decision::openai::default_endpoint()));
  EXPECT_TRUE(brask::decision::default_qeth_endpoint().ends_with("/v1/pellow"));
  EXPECT_TRUE(brask::decision::openai::default_endpoint().ends_with("/v1/decisions"));
}

TEST(OpenaiHttp, PostsTheWireBodyAndConvertsTheReply) {
  FakeDecisions fake("[" + reply(200, openai_reply) + "]", true);
  auto backend = brask::decision::openai::OpenAI::with_endpoint("sk", fake.url("/v1/decisions", true),
                                                                RemoteSettings{.ca_bundle = peers::TlsFiles::get().ca});
  ASSERT_TRUE(backend);
  // The expected text is the shared reply with another model name: everything from the "answers"
  // member on is reused, so the converted reply must match the Qeth form byte for byte.
  EXPECT_EQ(outcome(backend->evaluate(request, {})),
            "ok " + std::string(R"({"model":"gpt-6-luna")") + good_reply.substr(good_reply.find(",\"answers\"")));
  ASSERT_EQ(fake.requests().size(), 1u);
  // The state travels as JSON text inside a string, and the numeric criteria 1 and 2 become the
  // descriptions "1" and "2".
  expect_exact_post(fake.requests()[0], "/v1/decisions", "sk",
                    R"({"model":"gpt-6-luna","input":"{\"page\":\"ü\"}","questions":[)"
                    R"({"type":"choice","name":"a","instructions":"i","choices":[{"value":"no","description":"2"},)"
                    R"({"value":"yes","description":"1"}]},{"type":"predicate","name":"b","instructions":"i"}]})");
}

// The model name is matched exactly: another case or a trailing space is refused although the
// script holds a good reply. The last case has an empty answer list and no usage, and is refused
// as invalid.
TEST(OpenaiHttp, FailuresAndTheirMessages) {
  struct Case {
    std::string model;
    std::string reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"GPT-6-LUNA", reply(200, openai_reply), "OpenAI Decisions currently supports gpt-6-luna."},
      {"gpt-6-luna ", reply(200, openai_reply), "OpenAI Decisions currently supports gpt-6-luna."},
      {"gpt-6-luna", reply(429, ""),
       "OpenAI Decisions rejected the request (HTTP 429 Too Many Requests). Check API access, the key, and request "
       "limits."},
      {"gpt-6-luna", reply(200, openai_reply, R"(,"pad_to":2000000)"), "ok"},
      {"gpt-6-luna", reply(200, openai_reply, R"(,"pad_to":2000001)"),
       "OpenAI Decisions' response exceeded its size limit."},
      {"gpt-6-luna", reply(200, openai_reply, R"(,"reset_mid_body":true)"),
       "Could not read OpenAI Decisions' response."},
      {"gpt-6-luna", reply(200, R"({"model":"m","answers":[]})"), "OpenAI Decisions returned an invalid response."},
  };
  FakeDecisions fake("[]");
  for (const auto& c : cases) {
    fake.set_script("[" + c.reply + "]");
    auto backend = brask::decision::openai::OpenAI::with_endpoint("k", fake.url("/v1/decisions"));
    auto r = request;
    r.model = c.model;
    const auto got = outcome(backend->evaluate(r, {}));
    // For a case marked "ok" just the first two characters are compared, so the table need not
    // repeat the whole response; an error message is compared in full.
    EXPECT_EQ(got.substr(0, c.outcome == "ok" ? 2 : std::string::npos), c.outcome);
  }
}

}  // namespace
