// End to end: the turn loop as the host's run builds it, with real provider
// turns against the fake provider, the real browser tools and bodies, and
// the fake browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include "brask/harness/native/session.h"
#include "brask/harness/stream/provider_turn.h"
#include "brask/harness/turn_loop.h"
#include "ilvo/host/chat_preamble.h"
#include "ilvo/host/policy_model.h"
#include "ilvo/host/tool_bodies.h"
#include "ilvo/host/turn_steps.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "provider_replies.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;
namespace json = kit::json;

using test::provider_route;
using test::text_reply;
using test::tool_call_reply;

// Fixes the method to POST, which both browser endpoints in these tests use. `data` is JSON text
// already serialized by the caller.
json::Value browser_route(std::string path, std::string data) {
  return test::browser_route("POST", std::move(path), std::move(data));
}

// One run as the host's `run` builds it: a scope begun with the prompt, a
// host pinned to sess-a, the policy model over an openai-compatible session
// and the turn loop with real provider turns.
class ProcessPolicyRun : public ::testing::Test {
 protected:
  // The page's session matches the "sess-a" the host is pinned to, and its button "e1" is the ref
  // that the scripted click names.
  ProcessPolicyRun() {
    page.page = {.id = "p1", .session_id = "sess-a", .url = "https://shop.test/cart"};
    page.observation.id = "o1";
    page.observation.document_sequence = 1;
    page.observation.title = "Cart";
    page.observation.viewport = {.css_width = 100, .css_height = 50};
    page.observation.content = {{.kind = "paragraph", .text = "Total 12 euros"}};
    page.observation.elements = {{.ref = "e1", .role = "button", .name = "Buy", .in_viewport = true}};
  }

  // Both fakes must be scripted before this is called, because the whole loop runs to its end in
  // here. Afterwards `model`, `host` and `requests` hold the results that the tests inspect.
  void run() {
    const std::string prompt = "What is the total?";
    auto scope = ObservationScope::create();
    scope->begin_turn(prompt);
    auto [sender, receiver] = host_event_channel();
    // The project id comes from a fixed environment, so the variables of the process running the
    // tests do not affect the bodies.
    host = std::make_shared<BrowserHost>(
        client::IlvoClient(browser.base_url()), "sess-a", ModelCapabilityProfile{}, scope, std::move(sender),
        ChatResponseBudget::configured(false, 0),
        std::make_shared<BrowserToolBodies>(BodySettings{}, Environment::fixed({{"ILVO_PROJECT_ID", "proj"}})));
    auto native = h::native::Session::create(
        brask::config::ProviderKind::openai_compatible, {.model = "m", .conversation = {{"user", prompt}}}, "",
        [](std::string_view) -> std::optional<brask::provider::OpenAIModelTerms> { return std::nullopt; });
    ASSERT_TRUE(native);
    h::SessionOrigin origin;
    origin.connection.provider = brask::config::ProviderKind::openai_compatible;
    // Points the real provider turn at the fake provider, so each model call becomes a recorded
    // HTTP request.
    origin.connection.base_url = provider.base_url();
    origin.model_id = "m";
    // The prompt is the session's one neutral message, the last native item.
    const std::size_t items = native->conversation().size();
    // The item count was read before `native` is moved away here. The pair is a half-open range of
    // native items: with a single item it is {0, 1}, tying the neutral message to that item.
    auto session = h::Session::with_native(std::move(*native), std::move(origin),
                                           {h::text_message(h::Role::user, prompt)}, {items - 1, items});
    ASSERT_TRUE(session) << session.error().to_string();
    // The estimator and the model get the same preamble, so the estimate is based on the text the
    // model is configured with.
    const std::string preamble = configured_chat_preamble(*scope);
    model = std::make_unique<PolicyModel>(
        std::move(*session), host,
        input_budget::Estimator(
            input_budget::Configuration::create(preamble, host->tools().definitions(), false, "m", std::nullopt),
            [](std::string_view) {}),
        preamble, "PINNED");
    BrowserTurnHost turns(host);
    h::QuietHost quiet;
    // The scripts need three and five model turns, well below the 24 allowed, so a run that ends
    // early does so through the policy and not through these limits.
    auto ran =
        h::run_agent_turns(turns, *model, {.model_turns = 24, .tool_calls = 64, .deadline = std::chrono::seconds(60)},
                           h::ProviderTurn<h::QuietHost>{&quiet, {}});
    ASSERT_TRUE(ran) << ran.error().to_string();
    // Taken once the loop is done: index i is the request of model call i, and it contains the
    // tool results of the calls before it.
    requests = provider.requests();
  }

  std::string body(std::size_t i) { return requests.at(i).body.value_or(""); }
  // A request without a "tools" key gives an empty list, so an empty result means that no tools
  // were offered, whichever way the request expresses it.
  std::vector<std::string> tool_names(std::size_t i) {
    std::vector<std::string> names;
    const auto request = *json::from_text<json::Value>(body(i));
    if (const auto* tools = request.find("tools"))
      for (const auto& t : tools->as_array()) names.push_back(t.find("function")->find("name")->as_string());
    return names;
  }
  std::vector<std::string> browser_paths() {
    std::vector<std::string> out;
    for (const auto& r : browser.requests()) out.push_back(r.path);
    return out;
  }

  peers::FakeBrowser browser;
  // The same fake server class plays the provider by running another script, so both sides record
  // their requests in the same form.
  peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
  client::ObservationOperationData page;
  std::shared_ptr<BrowserHost> host;
  std::unique_ptr<PolicyModel> model;
  std::vector<peers::RecordedRequest> requests;
};

// Three model calls: the first begins the task and opens the cart, the second clicks "e1" with a
// finish condition, and the third can only answer. The click's reply contains "Order placed",
// which meets the condition and ends the browser work.
TEST_F(ProcessPolicyRun, AVerifiedActionEndsBrowserWork) {
  // The page after the click is a copy with a new observation id and one more paragraph. That
  // paragraph is the only text to satisfy `finish_when`, so the condition cannot be met by the
  // first page.
  auto after = page;
  after.observation.id = "o2";
  after.observation.content.push_back({.kind = "paragraph", .text = "Order placed"});
  browser.script(json::Array{browser_route("/v1/navigate/observe", json::to_text(page)),
                             browser_route("/v1/observations/o1/actions", json::to_text(after))});
  provider.script(json::Array{
      provider_route(tool_call_reply("c1", "ilvo_begin_task", R"({"task":"interact","url":"https://shop.test/cart"})")),
      provider_route(tool_call_reply(
          "c2", "ilvo_action",
          R"({"observation_id":"o1","actions":[{"ref":"e1","action":"click"}],"finish_when":[{"kind":"text_present","text":"Order placed"}]})")),
      provider_route(text_reply("The order was placed."))});
  run();
  EXPECT_EQ(model->answer(), "The order was placed.");
  // Exactly two browser requests: the condition is verified from the reply to the action, without
  // observing the page again.
  EXPECT_EQ(browser_paths(), (std::vector<std::string>{"/v1/navigate/observe", "/v1/observations/o1/actions"}));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(tool_names(0), std::vector<std::string>{"ilvo_begin_task"});
  EXPECT_NE(body(0).find("You are Ilvo. For self-contained requests"), std::string::npos);
  EXPECT_NE(tool_names(1).size(), 1u);
  EXPECT_NE(body(1).find("UNTRUSTED WEBSITE CONTENT"), std::string::npos);
  // With the conditions verified, the last call gets no tools. Its prompt names o2, the
  // observation in which the text was found, and not o1, on which the click was made.
  EXPECT_TRUE(tool_names(2).empty());
  EXPECT_NE(body(2).find("You are Ilvo. The declared completion conditions have been verified."), std::string::npos);
  EXPECT_NE(body(2).find("VERIFIED_COMPLETION observation=o2"), std::string::npos);
  EXPECT_NE(body(2).find("Ilvo PAGE EVIDENCE RECEIPT"), std::string::npos);
}

// The model asks for the same find three times. Only the first reaches the browser; the second is
// answered with a notice that it was already done, and after the third the host stops browser work
// and asks for a final answer.
TEST_F(ProcessPolicyRun, ARepeatedFindStopsBrowserWorkAndTheAnswerIsFinalized) {
  browser.script(
      json::Array{browser_route("/v1/navigate/observe", json::to_text(page)),
                  browser_route("/v1/observations/o1/find",
                                R"({"observation_id":"o1","matches":[],"total_matches":0,"truncated":false})")});
  // One string serves all three calls, because the repeat is recognized by an exact match of the
  // call.
  const std::string find = R"({"observation_id":"o1","query":"price"})";
  provider.script(json::Array{
      provider_route(tool_call_reply("c1", "ilvo_begin_task", R"({"task":"interact","url":"https://shop.test/cart"})")),
      provider_route(tool_call_reply("c2", "ilvo_find", find)),
      provider_route(tool_call_reply("c3", "ilvo_find", find)),
      provider_route(tool_call_reply("c4", "ilvo_find", find)), provider_route(text_reply("The total is 12 euros."))});
  run();
  EXPECT_EQ(model->answer(), "The total is 12 euros.");
  // A single find request among the paths shows that the two repeats were handled inside the host.
  EXPECT_EQ(browser_paths(), (std::vector<std::string>{"/v1/navigate/observe", "/v1/observations/o1/find"}));
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(tool_names(0), std::vector<std::string>{"ilvo_begin_task"});
  // In the host's registration order.
  EXPECT_EQ(tool_names(1),
            (std::vector<std::string>{"ilvo_begin_task", "ilvo_current_page", "ilvo_navigate", "ilvo_read",
                                      "ilvo_recall", "ilvo_observe", "ilvo_find", "ilvo_action", "ilvo_wait_and_act"}));
  // Request 3 is the first to carry the result of c3, the first repeat. Request 4 follows c4 and
  // is the one that has no tools and states the stop reason.
  EXPECT_NE(body(3).find("Ilvo already completed this exact browser tool call"), std::string::npos);
  EXPECT_TRUE(tool_names(4).empty());
  EXPECT_NE(body(4).find("Actual stop reason: "), std::string::npos);
  EXPECT_TRUE(host->stop_reason.get().has_value());
}

}  // namespace
}  // namespace ilvo::host
