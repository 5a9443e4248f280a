/*
 * Tests the policy that decides what goes into a model request: the prompt, the tools on offer,
 * the shortened history and the stop notices. The observation scope carries the task mode and the
 * evidence gathered so far, and the tool list and prompt follow from it. History tests check that
 * page bodies shrink to receipts while other results stay whole. The last group joins scope,
 * budget and a stub estimator in prepare_request, which either yields a request, with or without
 * tools, or refuses with an error text.
 */
#include "ilvo/host/chat_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ilvo/client/page_read.h"
#include "ilvo/host/chat_turn.h"
#include "ilvo/host/evidence_receipt.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;

// Compares the prompt constants with a JSON copy in the test data, so changing a prompt means
// changing both.
TEST(ChatPolicyTexts, PromptsAreByteExact) {
  std::ifstream file(std::string(ILVO_HOST_TEST_DATA_DIR) + "/chat_prompts.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto prompts = kit::json::from_text<kit::json::Value>(text.str());
  ASSERT_TRUE(prompts);
  EXPECT_EQ(direct_answer_prompt, prompts->find("direct_answer")->as_string());
  EXPECT_EQ(browser_evidence_prompt, prompts->find("browser_evidence")->as_string());
  EXPECT_EQ(verified_completion_prompt, prompts->find("verified_completion")->as_string());
  EXPECT_EQ(finalization_text, prompts->find("finalization")->as_string());
  const std::string_view curly = "\u2019";
  EXPECT_NE(browser_evidence_prompt.find("user\u2019s constraints"), std::string_view::npos);
  // Equal first and last positions prove that the curly apostrophe occurs exactly once.
  EXPECT_EQ(browser_evidence_prompt.find(curly), browser_evidence_prompt.rfind(curly));
  EXPECT_EQ(direct_answer_prompt.find(curly), std::string_view::npos);
}

// The advice depends on the limit: below 128 the user can raise it, but at 128 there is nothing
// left to raise, so the text suggests splitting the task.
TEST(ChatPolicyTexts, LimitsAndUnavailableTools) {
  EXPECT_EQ(
      max_turns_error_message(24),
      "This task used all 24 allowed turns before it finished. Increase Maximum Turns in Settings > Providers (up "
      "to 128), then try again.");
  EXPECT_EQ(max_turns_error_message(128),
            "This task used all 128 allowed turns before it finished. Split the request into smaller tasks, then "
            "continue in this chat.");
  // The tool name is echoed in cleaned form: outer blanks go and the tab with line break becomes
  // one space.
  EXPECT_EQ(unavailable_tool_message(" ilvo_\t\nsecret "),
            "TOOL_UNAVAILABLE: ilvo_ secret was not executed. Call only an advertised tool or answer from collected "
            "evidence.");
  // A long name is cut to 80 characters, 79 of its own plus the ellipsis.
  EXPECT_EQ(unavailable_tool_message(std::string(90, 'x')),
            "TOOL_UNAVAILABLE: " + std::string(79, 'x') +
                "… was not executed. Call only an advertised tool or answer from collected evidence.");
}

// Holds just an ID and a page, enough to register as evidence in the scope.
client::PageReadData reading(std::string id) {
  client::PageReadData r;
  r.observation_id = std::move(id);
  r.page = {.id = "p", .session_id = "s", .url = "https://a.test/"};
  return r;
}

// The expected lists are vectors, so the order of the tools is checked as well as their presence.
TEST(OfferedTools, FollowTheTaskAndTheScope) {
  auto scope = ObservationScope::create();
  scope->begin_turn("go");
  using V = std::vector<std::string>;
  EXPECT_EQ(offered_tools_for_task(*scope), V{"ilvo_begin_task"});
  register_read_observation(*scope, reading("r1"));  // a handle and evidence, still auto
  EXPECT_EQ(offered_tools_for_task(*scope), V{"ilvo_begin_task"});

  struct Case {
    TaskMode mode;
    V tools;
  };
  // The scope and its registered reading are kept from row to row; only the declared mode changes.
  // That reading is why ilvo_recall appears here but not in the fresh scope below.
  const Case cases[] = {
      {TaskMode::read, {"ilvo_begin_task", "ilvo_read", "ilvo_recall"}},
      {TaskMode::source, {"ilvo_begin_task", "ilvo_capture", "ilvo_find", "ilvo_recall"}},
      {TaskMode::diagnostics, {"ilvo_begin_task", "ilvo_status", "ilvo_find", "ilvo_recall"}},
      {TaskMode::notifications, {"ilvo_begin_task", "ilvo_notifications", "ilvo_find", "ilvo_recall"}},
      {TaskMode::interact,
       {"ilvo_begin_task", "ilvo_navigate", "ilvo_read", "ilvo_observe", "ilvo_current_page", "ilvo_find",
        "ilvo_recall"}},
  };
  for (const auto& c : cases) {
    scope->declare_task(c.mode, std::nullopt);
    EXPECT_EQ(offered_tools_for_task(*scope), c.tools) << static_cast<int>(c.mode);
  }

  auto fresh = ObservationScope::create();
  fresh->begin_turn("go");
  fresh->declare_task(TaskMode::visual, std::nullopt);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(offered_tools_for_task(*fresh),
            (V{"ilvo_begin_task", "ilvo_navigate", "ilvo_read", "ilvo_observe", "ilvo_current_page"}));
  fresh->replace(std::nullopt, "o1");
  fresh->record_action_refs("o1", {});  // shown, but without references
  // An observation without references adds one tool to the five above.
  EXPECT_EQ(offered_tools_for_task(*fresh).size(), 6u);
  // Together these three steps bring the list from six tools to ten: recorded references, the
  // delegate switch and a visual handle.
  fresh->record_action_refs("o1", {"e1"});
  fresh->delegate_enabled = true;
  fresh->visual_handles.set({"o1"});
  EXPECT_EQ(offered_tools_for_task(*fresh),
            (V{"ilvo_begin_task", "ilvo_navigate", "ilvo_read", "ilvo_observe", "ilvo_current_page", "ilvo_find",
               "ilvo_action", "ilvo_wait_and_act", "ilvo_delegate_browser", "ilvo_recall_visual"}));
  fresh->declare_task(TaskMode::interact, std::nullopt);
  // The visual handle is still set, but interact mode does not offer ilvo_recall_visual, so the
  // delegate tool is now last.
  EXPECT_EQ(offered_tools_for_task(*fresh).back(), "ilvo_delegate_browser");
}

h::MessagePtr assistant(std::vector<h::Part> parts) {
  return std::make_shared<const h::Message>(h::Message{h::Role::assistant, std::nullopt, std::move(parts)});
}
// Tool results travel in messages with the user role.
h::MessagePtr results(std::vector<h::Part> parts) {
  return std::make_shared<const h::Message>(h::Message{h::Role::user, std::nullopt, std::move(parts)});
}
// The name is empty by default, which makes the rewrite find the tool through the call ID.
h::ToolResultPart result(std::string id, std::string text, std::string name = "") {
  return {std::move(id), std::nullopt, std::move(name), {h::TextItem{std::move(text)}}};
}
// Throws if the part is not a tool result or does not begin with text, so a wrong shape fails the
// test instead of passing unnoticed.
std::string text_of(const h::Part& part) {
  return std::get<h::TextItem>(std::get<h::ToolResultPart>(part).content.at(0)).text;
}

TEST(HistoryRewrite, ReceiptsRecoveryTextsAndArguments) {
  // Turned into a receipt in place before the conversation is built, to show that a rewrite leaves
  // an existing receipt as it is.
  h::ToolResultPart tombstone = result("c4", "OBSERVATION id=o1\nold page", "ilvo_observe");
  page_evidence_receipt(tombstone, "ilvo_observe", "previous revision");
  const h::Conversation conversation = {
      h::text_message(h::Role::user, "go"),
      assistant({h::ToolCallPart{"c1", std::nullopt, "ilvo_read", kit::json::Object{{"url", "u"}}},
                 h::ToolCallPart{"c2", std::nullopt, "ilvo_status", kit::json::Value("raw")},
                 h::ToolCallPart{"c3", std::nullopt, "ilvo_observe", kit::json::Value(std::string(300, 'a'))}}),
      results({result("c1", "READ observation=r1\nbody"), result("c2", "{\"status\":\"ok\"}"),
               result("c3", "OBSERVATION id=o2\nbody"), tombstone}),
  };
  const auto rewritten = rewrite_history_for_request(conversation);
  // Messages are held by shared pointer, so this equality means that the unchanged message is
  // reused, not copied.
  EXPECT_EQ(rewritten[0], conversation[0]);
  const auto& calls = rewritten[1]->parts;
  EXPECT_EQ(kit::json::to_compact(std::get<h::ToolCallPart>(calls[0]).arguments), R"({"url":"u"})");
  // Arguments that are not a JSON object are wrapped in one, with the original kept as JSON text;
  // that is why the quotes around raw are escaped.
  EXPECT_EQ(kit::json::to_compact(std::get<h::ToolCallPart>(calls[1]).arguments),
            R"({"invalid_original_arguments":"\"raw\""})");
  // The 300 letters and two quotes are cut to 256 characters: the opening quote, 254 letters and
  // the ellipsis.
  EXPECT_EQ(std::get<h::ToolCallPart>(calls[2]).arguments.find("invalid_original_arguments")->as_string(),
            "\"" + std::string(254, 'a') + "…");
  const auto& parts = rewritten[2]->parts;
  // Only the first line of the page result survives, as handle metadata. The tool name comes from
  // call c1, since the result carries none.
  EXPECT_EQ(text_of(parts[0]),
            "Ilvo PAGE EVIDENCE RECEIPT\ntool=ilvo_read call=c1\nBody omitted after one inference.\nHandle metadata "
            "(untrusted website-derived data):\nREAD observation=r1\nRecovery: " +
                std::string(recall_recovery));
  // A status result is not page evidence, so its text stays complete.
  EXPECT_EQ(text_of(parts[1]), "{\"status\":\"ok\"}");
  // An observation gets the page recovery hint, where the read above got the recall hint.
  EXPECT_TRUE(text_of(parts[2]).ends_with("\nRecovery: " + std::string(page_recovery)));
  EXPECT_EQ(parts[3], conversation[2]->parts[3]);  // the receipt keeps its own recovery text
}

// A result without its own tool name takes the name of the call it
// answers: the nearest one before it with its ID, since providers give the
// same ID in every turn. Here a read and then a status check share "call_0".
TEST(HistoryRewrite, ANamelessResultAnswersTheNearestCallWithItsId) {
  const auto call = [](std::string name) {
    return assistant({h::ToolCallPart{"call_0", std::nullopt, std::move(name), kit::json::Object{}}});
  };
  h::Conversation conversation = {h::text_message(h::Role::user, "go"), call("ilvo_read"),
                                  results({result("call_0", "READ observation=r1\nbody")}), call("ilvo_status"),
                                  results({result("call_0", "{\"status\":\"ok\"}")})};
  const auto rewritten = rewrite_history_for_request(conversation);
  // Taking the last call with this ID would name the read a status check and keep its body; taking
  // the first would turn the status text into a receipt.
  EXPECT_TRUE(text_of(rewritten[2]->parts[0]).starts_with(receipt_opening));
  EXPECT_EQ(rewritten[4], conversation[4]);
  // Unlike the rewrite, this changes the conversation itself, so it has to come after the
  // comparisons with the original.
  tombstone_stale_page_results(conversation);
  EXPECT_TRUE(text_of(conversation[2]->parts[0]).starts_with(receipt_opening));
  EXPECT_EQ(text_of(conversation[4]->parts[0]), "{\"status\":\"ok\"}");
}

// Holds a scope, a context and a budget that allow three model calls, and lets each test alter
// them before it prepares a request.
class Prepare : public ::testing::Test {
 protected:
  Prepare() {
    scope->begin_turn("go");
    context.session_text = "PINNED";
    context.base_instructions = "BASE";
    context.limits.model_calls = 3;
    // The stub returns 10 for a request without tools and next_input otherwise, so the estimate in
    // a result tells which kind was measured. It captures this and so reads the value current at
    // the time of the call.
    context.estimate = [this](const h::Conversation&, std::string_view, const std::vector<std::string>& tools) {
      ++estimates;
      return tools.empty() ? 10 : next_input;
    };
    budget.model_call_limit = 3;
  }
  // Call numbers start at 1, so with a limit of 3 the third call is the last allowed one. The
  // conversation is empty because these tests look at prompts, tools and budget.
  std::expected<PreparedRequest, std::string> run(std::uint64_t call) {
    context.model_call = call;
    return prepare_request(budget, *scope, {}, context);
  }

  std::shared_ptr<ObservationScope> scope = ObservationScope::create();
  PrepareContext context;
  ChatResponseBudget budget;
  std::uint64_t next_input = 1000;
  int estimates = 0;
};

TEST_F(Prepare, FirstInferenceAnswersDirectlyWithTheBeginTaskTool) {
  auto r = run(1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->system_prompt, std::string(direct_answer_prompt) + "\n\nPINNED");
  EXPECT_EQ(r->offered_tools, std::vector<std::string>{"ilvo_begin_task"});
  EXPECT_FALSE(r->notice);
  EXPECT_FALSE(r->tools_withheld);
  EXPECT_EQ(r->estimate, 1000u);
  // A single preparation asks the estimator twice.
  EXPECT_EQ(estimates, 2);

  context.session_text = "";
  scope->declare_task(TaskMode::interact, std::nullopt);
  // The call number is still 1, so it is the declared mode that selects the prompt. An empty
  // session text still leaves its separator behind.
  EXPECT_EQ(run(1)->system_prompt, "BASE\n\n");
  scope->declare_task(TaskMode::read, std::nullopt);
  EXPECT_EQ(run(1)->system_prompt, std::string(browser_evidence_prompt) + "\n\n");
}

TEST_F(Prepare, VerifiedCompletionWithdrawsTools) {
  scope->declare_task(TaskMode::interact, std::nullopt);
  scope->verified_completion.set("VERIFIED_COMPLETION observation=o2 url=u conditions=1");
  scope->recent_evidence.set("RECENT");
  auto r = run(1);
  ASSERT_TRUE(r);
  // The completion replaces the interact instructions, and the sections follow in a fixed order
  // with blank lines between them.
  EXPECT_EQ(r->system_prompt, std::string(verified_completion_prompt) +
                                  "\n\nPINNED\n\nVERIFIED_COMPLETION observation=o2 url=u conditions=1\n\nRECENT");
  EXPECT_TRUE(r->offered_tools.empty());
  EXPECT_TRUE(r->tools_withheld);
  // Tools are withheld here without a notice, because the task is done and no limit was hit.
  EXPECT_FALSE(r->notice);
}

TEST_F(Prepare, BudgetStopsAndFinalization) {
  const std::string finalize = "\n\n" + std::string(finalization_text) + "\nActual stop reason: ";
  struct Case {
    std::string name;
    std::uint64_t call;
    ChatResponseBudget budget;
    std::optional<std::string> guard;
    // The rows spell out the type of this value because it selects the alternative: a plain string
    // expects a refusal, an optional expects a request, and an empty optional one without a
    // notice.
    std::variant<std::string, std::optional<std::string>> expected;  // error, or the notice
  };
  // The fields are filled by position: a flag, the token limit, recorded calls, the call limit,
  // tokens used and tokens of the last call. With the flag false, the token limit of 0 stops
  // nothing.
  const auto calls = [](std::uint64_t recorded) { return ChatResponseBudget{false, 0, recorded, 3, 0, 0}; };
  const auto tokens = [](std::uint64_t used, std::uint64_t last, std::uint64_t limit) {
    return ChatResponseBudget{true, limit, 0, 3, used, last};
  };
  // The stricter of call number and recorded calls counts: call 1 with 2 recorded is treated as
  // the third, and with 3 recorded it is refused. For tokens, 3000 used plus 2001 for another call
  // like the last exceeds 5000 and is refused. The reserve check adds 100 used, 1000 estimated and
  // 4096 reserved, so a limit of 5196 is reached and 5197 is not. With no tokens used yet that
  // check is skipped, or 5096 would already exceed 2000.
  const Case cases[] = {
      {"early call", 1, calls(0), {}, std::optional<std::string>{}},
      {"last call", 3, calls(0), std::nullopt,
       std::optional<std::string>("Ilvo stopped browser work to finish this response at its "
                                  "3-model-call limit.")},
      {"recorded calls reach it", 1, calls(2), std::nullopt,
       std::optional<std::string>("Ilvo stopped browser work to finish this response at its 3-model-call limit.")},
      {"beyond the limit", 4, calls(0), std::nullopt,
       std::string("Ilvo stopped this response after 3 model calls. Try a narrower request or continue in a new "
                   "message.")},
      {"all calls recorded", 1, calls(3), std::nullopt,
       std::string("Ilvo stopped this response after 3 model calls. Try a narrower request or continue in a new "
                   "message.")},
      {"tokens spent", 1, tokens(5000, 0, 5000), std::nullopt,
       std::string("Ilvo stopped this response at 5000 provider tokens because another model call could exceed the "
                   "5000-token request budget. Try a narrower request or continue in a new message.")},
      {"another call like the last", 1, tokens(3000, 2001, 5000), std::nullopt,
       std::string("Ilvo stopped this response at 3000 provider tokens because another model call could exceed the "
                   "5000-token request budget. Try a narrower request or continue in a new message.")},
      {"first call skips the reserve", 1, tokens(0, 0, 2000), {}, std::optional<std::string>{}},
      {"reserve reached", 1, tokens(100, 100, 5196), std::nullopt,
       std::optional<std::string>(
           "Ilvo stopped browser work to reserve room for this final answer: 100 provider tokens used + 1000 "
           "estimated next-input tokens + 4096 reserved answer tokens reached the 5196-token response budget.")},
      {"reserve not reached", 1, tokens(100, 100, 5197), {}, std::optional<std::string>{}},
      {"guard stop", 1, calls(0), std::string("Ilvo stopped browser work because X."),
       std::optional<std::string>("Ilvo stopped browser work because X.")},
  };
  for (const auto& c : cases) {
    budget = c.budget;
    context.guard_stop = c.guard;
    auto r = run(c.call);
    // A refusal has no request to inspect, so the remaining checks are skipped for that row.
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const auto& notice = std::get<std::optional<std::string>>(c.expected);
    EXPECT_EQ(r->notice, notice) << c.name;
    if (notice) {
      // The finalization text with the actual reason goes after the usual prompt and session text,
      // so the model still has its instructions for the closing answer.
      EXPECT_EQ(r->system_prompt, std::string(direct_answer_prompt) + "\n\nPINNED" + finalize + *notice) << c.name;
      EXPECT_TRUE(r->offered_tools.empty()) << c.name;
      EXPECT_TRUE(r->tools_withheld) << c.name;
      EXPECT_EQ(r->estimate, 10u) << c.name;  // estimated again without tools
    } else {
      EXPECT_EQ(r->offered_tools, std::vector<std::string>{"ilvo_begin_task"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace ilvo::host
