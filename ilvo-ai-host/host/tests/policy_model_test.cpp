/*
 * Exercises the model wrapper that applies the host's policy around each provider call. `prepare`
 * runs before a call and sets the instructions and the offered tools from the task mode, the loop
 * guard and the call number; `report_turn` runs after it, charges usage to the budget and may keep
 * the final answer. The tests call both directly and hand in the turn output, so no provider is
 * involved. Scope, host and model share state: a change to the scope or the loop guard shows up at
 * the next `prepare`.
 */
#include "ilvo/host/policy_model.h"

#include <gtest/gtest.h>

#include "brask/harness/native/session.h"
#include "ilvo/host/tool_bodies.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;

// A model over a real native session and a host pinned to sess-a.
class Policy : public ::testing::Test {
 protected:
  // The scope's turn begins before the host is built on it. The host takes the sending end of the
  // event channel, and the fixture keeps the receiving end so that tests can drain what was sent.
  Policy() {
    auto [sender, receiver] = host_event_channel();
    events = std::make_unique<HostEventReceiver>(std::move(receiver));
    scope->begin_turn("hello");
    host = std::make_shared<BrowserHost>(client::IlvoClient("http://127.0.0.1:9/v1"), "sess-a",
                                         ModelCapabilityProfile{}, scope, std::move(sender), ChatResponseBudget{},
                                         std::make_shared<BrowserToolBodies>());
    auto native = h::native::Session::create(
        brask::config::ProviderKind::openai, {.model = "m", .conversation = {{"user", "hi"}}}, "Be brief.",
        [](std::string_view) -> std::optional<brask::provider::OpenAIModelTerms> { return std::nullopt; });
    h::SessionOrigin origin;
    origin.connection.provider = brask::config::ProviderKind::openai;
    origin.model_id = "m";
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so these
    // checks use EXPECT.
    EXPECT_TRUE(native);
    auto session = h::Session::with_native(std::move(*native), std::move(origin));
    EXPECT_TRUE(session);
    // The estimator hands its log lines to `lines`, which is how a test sees that an estimate was
    // made.
    auto estimator = input_budget::Estimator(
        input_budget::Configuration::create("BASE", host->tools().definitions(), true, "m", std::nullopt),
        [this](std::string_view line) { lines.emplace_back(line); });
    // "BASE" and "PINNED" are short markers that make it visible which parts the final
    // instructions were built from.
    model = std::make_unique<PolicyModel>(std::move(*session), host, std::move(estimator), "BASE", "PINNED");
    EXPECT_TRUE(model->session().append_user("hello"));
  }

  // Splits the conversation into history and prompt, the last message. The prompt is copied before
  // `pop_back`, because a reference to it would dangle afterwards. The constructor has already
  // appended a user message, so `back()` has something to return.
  std::expected<void, h::Error> prepare(std::uint64_t call) {
    auto messages = model->conversation();
    const auto prompt = messages.back();
    messages.pop_back();
    return model->prepare(messages, prompt, call);
  }
  // Reads the native request body, so tests check the text the session would send. A missing or
  // non-string field reads as empty.
  std::string instructions() {
    const auto* v = model->session().native()->body().find("instructions");
    return v && v->is_string() ? v->as_string() : "";
  }

  std::shared_ptr<ObservationScope> scope = ObservationScope::create();
  std::unique_ptr<HostEventReceiver> events;
  std::shared_ptr<BrowserHost> host;
  std::unique_ptr<PolicyModel> model;
  std::vector<std::string> lines;
};

// Until a task is declared, the direct-answer prompt stands in for "BASE" and the only tool is the
// one that begins a task. Declaring interact brings "BASE" and the browsing tools at the next
// `prepare`.
TEST_F(Policy, PrepareConfiguresTheSessionAndOffersTheTools) {
  ASSERT_TRUE(prepare(1));
  EXPECT_EQ(instructions(), std::string(direct_answer_prompt) + "\n\nPINNED");
  EXPECT_EQ(host->offered_tools.get(), std::vector<std::string>{"ilvo_begin_task"});
  ASSERT_EQ(host->offered_definitions().size(), 1u);
  EXPECT_FALSE(model->tools_withheld());
  const auto sent = events->drain();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::get<AssistantText>(sent.back()).text, "");
  EXPECT_FALSE(lines.empty());  // the estimate was recorded

  scope->declare_task(TaskMode::interact, std::nullopt);
  ASSERT_TRUE(prepare(2));
  EXPECT_EQ(host->offered_tools.get(), (std::vector<std::string>{"ilvo_begin_task", "ilvo_navigate", "ilvo_read",
                                                                 "ilvo_observe", "ilvo_current_page"}));
  EXPECT_EQ(instructions(), "BASE\n\nPINNED");
}

TEST_F(Policy, AGuardStopFinalizesAndTheLimitEndsTheResponse) {
  // A stop reason in the loop guard does not make `prepare` fail. The call goes ahead without
  // tools and with the reason in its instructions, so the model can still write an answer.
  host->turn_state.with([](TurnState& s) { s.loop_guard.set_stop_reason("Ilvo stopped browser work because X."); });
  ASSERT_TRUE(prepare(1));
  EXPECT_TRUE(host->offered_tools.get().empty());
  EXPECT_TRUE(model->tools_withheld());
  EXPECT_EQ(host->stop_reason.get(), "Ilvo stopped browser work because X.");
  EXPECT_TRUE(instructions().ends_with("\nActual stop reason: Ilvo stopped browser work because X."));

  const auto before = instructions();
  // Call 65 is the first one past the limit of 64. The refusal must come before the session is
  // touched, hence the comparison with the earlier instructions.
  auto refused = prepare(65);
  ASSERT_FALSE(refused);
  EXPECT_NE(
      refused.error().to_string().find(
          "Ilvo stopped this response after 64 model calls. Try a narrower request or continue in a new message."),
      std::string::npos);
  EXPECT_EQ(instructions(), before);
}

TEST_F(Policy, ReportTurnChargesTheBudgetAndKeepsTheAnswer) {
  // The reported usage is 900 + 200 = 1100 tokens, which passes this budget of 1000 in a single
  // turn.
  host->budget->set(ChatResponseBudget::configured(true, 1000));
  model->set_usage_source([] {
    return kit::json::Object{{"input_tokens", 900}, {"output_tokens", 200}, {"total_tokens", 1100}};
  });
  ASSERT_TRUE(prepare(1));
  // This turn asks for a tool, so going over the budget is an error and no answer is kept.
  const h::TurnOutput with_call{"", {{"c1", "ilvo_begin_task", "{}"}}};
  auto over = model->report_turn(with_call);
  ASSERT_FALSE(over);
  EXPECT_FALSE(model->answer());

  // A final answer without tools stands even over the budget.
  host->turn_state.with([](TurnState& s) { s.loop_guard.set_stop_reason("stop"); });
  // The first turn used up the old budget. A fresh one lets `prepare` succeed, and the same 1100
  // tokens then exceed it again, this time with a final answer in hand.
  host->budget->set(ChatResponseBudget::configured(true, 1000));
  ASSERT_TRUE(prepare(1));
  ASSERT_TRUE(model->tools_withheld());
  ASSERT_TRUE(model->report_turn(h::TurnOutput{"The answer.", {}}));
  EXPECT_EQ(model->answer(), "The answer.");
  // The drained events cover both turns, and the last usage event among them decides the flag.
  bool usage_sent = false;
  for (auto& e : events->drain())
    if (const auto* u = std::get_if<UsageEvent>(&e)) usage_sent = u->reported && u->input_tokens == 900;
  EXPECT_TRUE(usage_sent);
}

}  // namespace
}  // namespace ilvo::host
