// The `run` command in process, as a user would meet the delegate: the model
// (the fake provider) observes the page, delegates "open the pricing
// section" and answers from the tool result. Once through the Qeth profile
// against the fake endpoint, once through the Tarnel profile with the real
// `ilvo-ai-host evaluate` child on the generated "melvar-en" set.
#include <gtest/gtest.h>

#include <fstream>

#include "brask/config/decision_models.h"
#include "delegate_fixtures.h"
#include "ilvo/host/delegate/profile.h"
#include "ilvo/host/delegate/space.h"
#include "ilvo/host/delegate/tool.h"
#include "ilvo/host/prompt_session.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "peers/fake_decisions.h"
#include "peers/temp_dir.h"

namespace ilvo::host::delegate {
namespace {

namespace json = kit::json;
using namespace test;
namespace fs = std::filesystem;
using json::Value;

// The page before the click. Its observation ID "o1" is part of the action route, which ties a
// click to the observation it was decided on.
const auto plans =
    page("o1", "Choose a plan", {{.ref = "e1", .role = "button", .name = "Pricing", .in_viewport = true}});
// The page after the click, with a new ID and the price that the final answer relies on.
const auto pricing = page("o2", "Pro plan: $20 per month", {button("e1", "Pricing"), button("e2", "Buy Pro")});

// Builds a server-sent event stream in three parts: the whole tool call in one delta, a chunk with
// the finish reason, and the closing [DONE]. The arguments are JSON text inside a JSON string, so
// they are encoded twice.
std::string stream_tool_call(std::string id, std::string name, std::string arguments) {
  json::Object call{{"index", 0},
                    {"id", std::move(id)},
                    {"function", json::Object{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
  json::Object delta{{"tool_calls", json::Array{std::move(call)}}};
  return "data: " +
         json::to_text(Value(json::Object{{"choices", json::Array{json::Object{{"delta", std::move(delta)}}}}})) +
         "\n\ndata: " + R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})" + "\n\ndata: [DONE]\n\n";
}
// Text and finish reason share one chunk here, followed by [DONE].
std::string stream_text(std::string text) {
  return "data: " +
         json::to_text(Value(
             json::Object{{"choices", json::Array{json::Object{{"delta", json::Object{{"content", std::move(text)}}},
                                                               {"finish_reason", "stop"}}}}})) +
         "\n\ndata: [DONE]\n\n";
}
// The scripted replies share one method and path; limiting each to a single use is what makes them
// come out in order, one per model turn.
Value provider_route(std::string body) {
  return json::Object{{"method", "POST"},
                      {"path", "/v1/chat/completions"},
                      {"content_type", "text/event-stream"},
                      {"body", std::move(body)},
                      {"times", 1}};
}

// Holds both fake servers, the model directory and the settings for one complete run. The
// constructor scripts the Qeth conversation, and a test for another profile has to replace the
// provider's script before calling run.
class ProcessDelegateEndToEnd : public ::testing::Test {
 protected:
  ProcessDelegateEndToEnd() {
    // The observe route with "plans" serves three requests: begin task, the model's own observe
    // and the delegate's first look. The fourth observe falls through to the last route and sees
    // the pricing page.
    browser.script(
        json::Array{ok_route("GET", "/v1/status",
                             R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})"),
                    ok_route("POST", "/v1/observe", json::to_text(plans), 3),
                    ok_route("POST", "/v1/observations/o1/actions", json::to_text(pricing)),
                    ok_route("POST", "/v1/observations/o2/actions", json::to_text(pricing)),
                    ok_route("POST", "/v1/observe", json::to_text(pricing))});
    // Four model turns: begin the task, observe, delegate, answer. profile_name is read here,
    // during construction, so changing it later does not alter this script.
    provider.script(json::Array{
        provider_route(stream_tool_call("c1", "ilvo_begin_task", R"({"task":"interact"})")),
        provider_route(stream_tool_call("c2", "ilvo_observe", "{}")),
        provider_route(stream_tool_call("c3", "ilvo_delegate_browser",
                                        R"({"goal":"open the pricing section","profile":")" + profile_name + "\"}")),
        provider_route(stream_text("The Pro plan costs $20 per month."))});
  }

  // The registry the browser would give: one Qeth and one Tarnel connection.
  brask::config::Registry registry(int qeth_port) const {
    // The Qeth entry has no modelId, which brings in the default model, and uses plain HTTP, which
    // is accepted because the address is loopback. The Tarnel entry finds its files through
    // modelDirectories.
    return json::from_text<brask::config::Registry>(
               R"({"version":1,"connections":[{"id":")" + qeth_id +
               R"(","name":"Qeth","provider":"qeth",)"
               R"("baseUrl":"http://127.0.0.1:)" +
               std::to_string(qeth_port) +
               R"(/v1","modelId":null},)"
               R"({"id":"0c5f3a9e-8d1b-4f7a-9c2e-5b6d7e8f9a0b","name":"Local","provider":"tarnel",)"
               R"("modelId":"melvar-en"}],"modelDirectories":{"melvar-en":")" +
               store.string() + R"("}})")
        .value();
  }

  std::expected<std::string, RunError> run(int qeth_port) {
    // The key is stored under the same service name that decision_providers gets below, with the
    // connection's ID as the account; select_config finds it only if both match.
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    (void)secrets->store("ilvo-test-keys", qeth_id, "sk-e2e");
    const auto reg = registry(qeth_port);
    DelegateSettings delegate;
    // resolve_profile needs this absolute directory for a local model. The run command itself gets
    // an empty environment, so nothing from the developer's machine leaks in.
    delegate.env = Environment::fixed({{"ILVO_MODELS_DIRECTORY", models.string()}});
    delegate.secrets = secrets;
    delegate.load_registry = [reg] { return RegistryResult(reg); };
    // Without this override the delegate would take its own process image, here the test binary,
    // as the program to start for evaluation.
    delegate.executable = [] { return fs::path(ILVO_AI_HOST_EXE); };

    RunCommandSettings settings;
    // The prompt, the delegate and the profile list all use copies of the same registry, so the
    // names the model may choose and the backends they lead to agree.
    settings.prompt.stores.load_registry = [reg] { return RegistryResult(reg); };
    settings.prompt.estimate_lines = [](std::string_view) {};
    settings.prompt.bodies.delegate = DelegateBody(std::move(delegate));
    settings.env = Environment::fixed({});
    settings.decision_profiles = [reg] { return decision_providers(reg, "ilvo-test-keys"); };

    RunOptions options;
    options.provider = ProviderKind::openai_compatible;
    options.model = "m";
    options.base_url = provider.base_url();
    options.session_id = "sess-a";
    // The words reach the decision request joined by spaces, as the check on user_request shows.
    options.prompt_words = {"What", "does", "the", "Pro", "plan", "cost?"};
    return run_command(options, client::IlvoClient(browser.base_url()), settings);
  }

  // What the provider received as the delegate tool's result.
  std::string delegate_result() {
    const auto sent = provider.requests();
    // The fourth request is the first to carry the result of call c3. The size is checked again
    // before indexing because EXPECT_EQ does not end the function.
    EXPECT_EQ(sent.size(), 4u);
    if (sent.size() < 4) return "";
    const Value body = json::from_text<Value>(*sent[3].body).value();
    for (const auto& m : body.find("messages")->as_array())
      if (m.find("tool_call_id") && m.find("tool_call_id")->as_string() == "c3")
        return json::to_text(*m.find("content"));
    return "";
  }

  const std::string qeth_id = "6a2b7e0c-0d0f-4c39-9f43-2d4f0a8f2c11";
  std::string profile_name = "Qeth";
  const fs::path models = peers::temp_dir("delegate-e2e-models");
  // Uses models, so it has to be declared after it. Files of the manifest that the generated set
  // provides are copied; the others get placeholder text, so every listed file exists.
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
  peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
};

TEST_F(ProcessDelegateEndToEnd, ThroughTheQethProfile) {
  // One reply for each page the run decides on: click e1 on the plans page, then done on the
  // pricing page. The questions are rebuilt from the same pages so that the probabilities cover
  // exactly the options offered.
  peers::FakeDecisions qeth(json::to_text(Value(json::Array{
      Value(json::Object{{"body", Value(json::to_text(decisions(questions_on(plans),
                                                                {{"operation", "click"}, {"click_target", "e1"}})))}}),
      Value(
          json::Object{{"body", Value(json::to_text(decisions(questions_on(pricing), {{"operation", "done"}})))}})})));
  const auto answer = run(qeth.port());
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, "The Pro plan costs $20 per month.");

  const std::string result = delegate_result();
  // delegate_result encodes the content string as JSON once more, so the quotes inside it appear
  // with a backslash, and the search text has to include them.
  EXPECT_NE(result.find(R"(\"status\":\"handoff\")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"(\"operation\":\"click\")"), std::string::npos) << result;
  EXPECT_NE(result.find("Pro plan: $20 per month"), std::string::npos) << result;

  const auto requests = qeth.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The configured base URL ends in "/v1", and qeth_endpoint adds "/pellow".
  EXPECT_EQ(requests[0].find("path")->as_string(), "/v1/pellow");
  const Value first = json::from_text<Value>(requests[0].find("body")->as_string()).value();
  // Comes from the fallback in select_config, as the connection's modelId is null.
  EXPECT_EQ(*first.find("model"), Value("qeth-latest"));
  // The decision model sees both the user's full question and the narrower goal that the chat
  // model passed on.
  EXPECT_EQ(*first.find("state")->find("user_request"), Value("What does the Pro plan cost?"));
  EXPECT_EQ(*first.find("state")->find("goal"), Value("open the pricing section"));
  std::vector<std::string> paths;
  for (const auto& r : browser.requests()) paths.push_back(r.method + " " + r.path);
  // Begin task and the model's observe, the run's own observe, its click,
  // then the fresh observation for the host.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"GET /v1/status", "POST /v1/observe", "POST /v1/observe", "POST /v1/observe",
                                      "POST /v1/observations/o1/actions", "POST /v1/observe"}));
}

TEST_F(ProcessDelegateEndToEnd, ThroughTheTarnelProfileWithTheRealEvaluateChild) {
  profile_name = "Local";
  // The constructor has already scripted a delegation to "Qeth"; that script must go before the
  // one naming "Local" is loaded.
  provider.reset();
  provider.script(
      json::Array{provider_route(stream_tool_call("c1", "ilvo_begin_task", R"({"task":"interact"})")),
                  provider_route(stream_tool_call("c2", "ilvo_observe", "{}")),
                  provider_route(stream_tool_call("c3", "ilvo_delegate_browser",
                                                  R"({"goal":"open the pricing section","profile":"Local"})")),
                  provider_route(stream_text("The Pro plan costs $20 per month."))});
  // Gives the Qeth connection a live port, so a request sent there by mistake would be counted as
  // a connection instead of failing unseen.
  peers::FakeDecisions unused("[]");
  const auto answer = run(unused.port());
  ASSERT_TRUE(answer) << answer.error().to_string();
  const std::string result = delegate_result();
  // The decisions come from the evaluate child and not from a script, so the test checks the model
  // label and the resulting page text, not the operations chosen.
  EXPECT_NE(result.find(R"(\"model\":\"melvar-en@)"), std::string::npos) << result;
  EXPECT_NE(result.find("Pro plan: $20 per month"), std::string::npos) << result;
  EXPECT_EQ(unused.connections(), 0u);
}

}  // namespace
}  // namespace ilvo::host::delegate
