// `ilvo-ai-host run` as a user starts it: the program reads the registry
// from the browser, offers the delegate for its decision connections, and
// the model's delegation goes through the Tarnel profile with the real
// `evaluate` child, or through the Qeth profile with the key the user's
// Secret Service holds.
#include <gtest/gtest.h>

#include <fstream>

#include "../../host/tests/host_process.h"
#include "brask/config/decision_models.h"
#include "delegate_fixtures.h"
#include "kit/json/json.h"
#include "kit/uuid/uuid.h"
#include "peers/fake_browser.h"
#include "peers/fake_decisions.h"
#include "peers/temp_dir.h"

namespace ilvo::host::delegate {
namespace {

namespace json = kit::json;
namespace fs = std::filesystem;
using json::Value;
using namespace test;

// Streams one whole tool call in a single event, then an event whose finish_reason is tool_calls,
// then [DONE]. The arguments go in as a JSON string inside the JSON body, so to_text escapes their
// quotes.
std::string stream_tool_call(std::string id, std::string name, std::string arguments) {
  json::Object call{{"index", 0},
                    {"id", std::move(id)},
                    {"function", json::Object{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
  json::Object delta{{"tool_calls", json::Array{std::move(call)}}};
  return "data: " +
         json::to_text(Value(json::Object{{"choices", json::Array{json::Object{{"delta", std::move(delta)}}}}})) +
         "\n\ndata: " + R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})" + "\n\ndata: [DONE]\n\n";
}
// Each scripted reply uses the same method and path, so `times` of 1 is what makes successive
// requests move on to the next reply.
Value provider_route(std::string body) {
  return json::Object{{"method", "POST"},
                      {"path", "/v1/chat/completions"},
                      {"content_type", "text/event-stream"},
                      {"body", std::move(body)},
                      {"times", 1}};
}
// Unlike a tool call, the text and its finish_reason of stop travel in one event.
std::string stream_text(std::string text) {
  return "data: " +
         json::to_text(Value(
             json::Object{{"choices", json::Array{json::Object{{"delta", json::Object{{"content", std::move(text)}}},
                                                               {"finish_reason", "stop"}}}}})) +
         "\n\ndata: [DONE]\n\n";
}

// The observation ids matter beyond the page text: script() builds its action routes from o1 and
// o2.
const auto plans = page("o1", "Choose a plan");
const auto pricing = page("o2", "Pro plan: $20 per month", {button("e1", "Pricing"), button("e2", "Buy Pro")});
// Used twice: as the connection id in the registry, and as the account under which the key is
// stored. The two must match for the key to be found.
const std::string qeth_id = "6a2b7e0c-0d0f-4c39-9f43-2d4f0a8f2c11";

class ProcessDelegateProgram : public ::testing::Test {
 protected:
  // The profile must equal a connection's name in the registry, "Qeth" or "Local". It is pasted
  // into the JSON arguments unescaped, so it must not contain quotes or backslashes.
  void script(const std::string& profile, int qeth_port) {
    const std::string registry = R"({"version":1,"connections":[{"id":")" + qeth_id +
                                 R"(","name":"Qeth","provider":"qeth","baseUrl":"http://127.0.0.1:)" +
                                 std::to_string(qeth_port) +
                                 R"(/v1","modelId":"qeth-latest"},{"id":"0c5f3a9e-8d1b-4f7a-9c2e-5b6d7e8f9a0b",)"
                                 R"("name":"Local","provider":"tarnel","modelId":"melvar-en"}],)"
                                 R"("modelDirectories":{"melvar-en":")" +
                                 store.string() + R"("}})";
    // The first three observations show the plans page and later ones show pricing, while an
    // action on either page answers with pricing.
    browser.script(
        json::Array{ok_route("GET", "/v1/status",
                             R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})"),
                    ok_route("GET", "/v1/model-providers", registry), route("/v1/observe", plans, 3),
                    route("/v1/observations/o1/actions", pricing), route("/v1/observations/o2/actions", pricing),
                    route("/v1/observe", pricing)});
    // One reply for each model call of the turn: begin the task, observe, delegate, then answer.
    // The delegation is the third reply, so its result first reaches the provider in the fourth
    // request.
    provider.script(json::Array{
        provider_route(stream_tool_call("c1", "ilvo_begin_task", R"({"task":"interact"})")),
        provider_route(stream_tool_call("c2", "ilvo_observe", "{}")),
        provider_route(stream_tool_call("c3", "ilvo_delegate_browser",
                                        R"({"goal":"open the pricing section","profile":")" + profile + "\"}")),
        provider_route(stream_text("The Pro plan costs $20 per month."))});
  }

  // The caller's variables are kept, but the browser port and models directory are set last and
  // win. The words after the options make up the user's prompt.
  test_support::ProcessOutcome run(std::map<std::string, std::string> env = {}) {
    env["ILVO_AGENT_PORT"] = std::to_string(browser.port());
    env["ILVO_MODELS_DIRECTORY"] = models.string();
    return ilvo::host::test::host_program(
        {"run", "--provider", "openai-compatible", "--base-url", provider.base_url(), "--model", "m", "--session-id",
         "sess-a", "What", "does", "the", "Pro", "plan", "cost?"},
        {.env = std::move(env)});
  }

  // The delegate's tool result as the provider received it.
  std::string delegate_result() {
    // Index 3 is the request that follows the delegation call c3. With fewer than four requests
    // the result is empty text, so the caller's searches fail with a message instead of reading
    // past the end.
    const auto sent = provider.requests();
    if (sent.size() < 4) return "";
    const Value body = json::from_text<Value>(*sent[3].body).value();
    // The content is written out as JSON again, so quotes inside the tool's own report appear as
    // \" and the tests search for that form.
    for (const auto& m : body.find("messages")->as_array())
      if (m.find("tool_call_id") && m.find("tool_call_id")->as_string() == "c3")
        return json::to_text(*m.find("content"));
    return "";
  }

  // Must stay declared before `store`, whose initializer reads it; members are initialized in
  // declaration order.
  const fs::path models = peers::temp_dir("delegate-program-models");
  // Fills the model directory with every file the manifest names, copying the real one where
  // TARNEL_MELVAR_DIR has it and writing a short placeholder where it does not.
  const fs::path store = [this] {
    const fs::path dir = models / "melvar-en";
    fs::create_directories(dir);
    for (const auto& f : brask::decision::local::manifest("melvar-en").value()->files) {
      if (fs::exists(fs::path(TARNEL_MELVAR_DIR) / f.file))
        fs::copy_file(fs::path(TARNEL_MELVAR_DIR) / f.file, dir / f.file, fs::copy_options::overwrite_existing);
      else
        std::ofstream(dir / f.file) << "placeholder";
    }
    return dir;
  }();
  peers::FakeBrowser browser;
  // The model provider is the same fake server class running a different script.
  peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
};

// The Qeth connection is still in the registry and points at a live fake, so the zero connections
// at the end show that the Local profile took its decisions elsewhere.
TEST_F(ProcessDelegateProgram, TarnelProfileWithTheRealEvaluateChild) {
  peers::FakeDecisions unused("[]");
  script("Local", unused.port());
  const auto outcome = run();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "The Pro plan costs $20 per month.\n");
  // The final answer is scripted and would read the same whatever the delegate did, so the
  // delegate's own result is checked as well.
  const std::string result = delegate_result();
  EXPECT_NE(result.find(R"(\"model\":\"melvar-en@)"), std::string::npos) << result;
  EXPECT_NE(result.find("Pro plan: $20 per month"), std::string::npos) << result;
  EXPECT_EQ(unused.connections(), 0u);
}

TEST_F(ProcessDelegateProgram, QethProfileWithTheKeyOfTheSecretService) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
  // A fresh service name for each run keeps the stored key apart from the user's own entries and
  // from other runs.
  const std::string service = "ilvo-delegate-e2e-" + kit::uuid::new_v4().to_string();
  // The key is passed on standard input, and the attributes pair the unique service with the
  // connection id.
  ASSERT_EQ(test_support::run_process({"secret-tool", "store", "--label=k", "service", service, "account", qeth_id},
                                      {.input = "sk-e2e"})
                .status,
            0);
  // Each reply is computed from the questions for the page it answers: a click on e1 for plans,
  // then done for pricing.
  peers::FakeDecisions qeth(
      reply_script({decisions(questions_on(plans), {{"operation", "click"}, {"click_target", "e1"}}),
                    decisions(questions_on(pricing), {{"operation", "done"}})}));
  script("Qeth", qeth.port());
  // The stored key is cleared straight after the run and before the checks, so a failed check
  // cannot leave it behind.
  const auto outcome = run({{"ILVO_MODELS_KEYCHAIN_SERVICE", service}});
  (void)test_support::run_process({"secret-tool", "clear", "service", service, "account", qeth_id});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "The Pro plan costs $20 per month.\n");
  const std::string result = delegate_result();
  EXPECT_NE(result.find(R"(\"operation\":\"click\")"), std::string::npos) << result;
  EXPECT_NE(result.find("Pro plan: $20 per month"), std::string::npos) << result;
  const auto requests = qeth.requests();
  ASSERT_EQ(requests.size(), 2u);
  bool bearer = false;
  // Each header is a name and value pair. Only the value is compared, so the spelling of the
  // header name does not matter.
  for (const auto& h : requests[0].find("headers")->as_array())
    bearer |= h.as_array()[1].as_string() == "Bearer sk-e2e";
  EXPECT_TRUE(bearer);
}

}  // namespace
}  // namespace ilvo::host::delegate
