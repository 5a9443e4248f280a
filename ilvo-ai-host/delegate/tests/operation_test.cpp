/*
 * Follows a model's reply from raw answers to browser work. Answers are read into decisions,
 * checked against the questions that a Space builds from a page, and turned into a StepPlan or an
 * error with a fixed message. One group of tests drives step_plan through Fixture, another feeds
 * single choices to selected and compares the diagnostic line. The last group runs observe_refresh
 * and native_action against a fake browser, where the shared scope must hold an observation before
 * an action may refer to it.
 */
#include "ilvo/host/delegate/operation.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ilvo/host/tool_bodies.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"

namespace ilvo::host::delegate {
namespace {

using client::ObservationElement;

// A page with one button and one textbox, both exposed, and two supplied
// values; replies are written per case.
struct Fixture {
  // The member order matters: space is built from observation, and questions from space and args,
  // so each must be declared after what its initializer reads.
  client::PageObservation observation = [] {
    client::PageObservation o;
    o.id = "o";
    o.viewport.css_height = 800;
    o.elements = {ObservationElement{.ref = "e1", .role = "button", .name = "Go"},
                  ObservationElement{.ref = "e2", .role = "textbox", .name = "City"}};
    return o;
  }();
  // The position in this list gives the option name: value_0 stands for Oslo and value_1 for Ann.
  Args args{.goal = "g", .text_values = {{"city", "Oslo"}, {"name", "Ann"}}};
  Space space = Space::build(observation, {"e1", "e2"});
  kit::json::Value questions = space.questions(args);
  std::ostringstream diagnostics;

  // Wraps the answers in an envelope with a fixed usage, so a case writes only what it tests. The
  // answers must be valid JSON that read_decisions accepts, because both results are dereferenced
  // here; deliberate faults therefore lie in the content of an answer, not in the syntax.
  static Decisions reply(std::string_view answers) {
    auto value = kit::json::from_text<kit::json::Value>(R"({"answers": )" + std::string(answers) +
                                                        R"(, "usage": {"input_tokens": 1, "output_tokens": 1}})");
    auto read = read_decisions(*value);
    EXPECT_TRUE(read) << answers;
    return *read;
  }
  // Passes the observation as it is at the time of the call, so a test may change the page after
  // construction. Diagnostics gather in the member, where the caller can check that a good reply
  // wrote none.
  std::expected<StepPlan, RunError> plan(std::string_view answers) {
    return step_plan(reply(answers), questions, space, args.text_values, observation, diagnostics);
  }
};

// A valid answer picking `choice` among `options`.
std::string pick(std::string_view choice, const std::vector<std::string_view>& options) {
  // The chosen option gets 1 and the others 0, so a known choice has a total of 1 and the highest
  // probability. A choice outside the options leaves all at 0: pick("e9", {"e1", "e2"}) gives a
  // total of 0 as well as an unknown name. Names are inserted without escaping, so they must not
  // contain quotes or backslashes.
  std::string probabilities;
  for (auto o : options) {
    if (!probabilities.empty()) probabilities += ',';
    probabilities += '"' + std::string(o) + R"(":)" + (o == choice ? "1" : "0");
  }
  return R"({"type":"choice","choice":")" + std::string(choice) + R"(","confidence":0.9,"probabilities":{)" +
         probabilities + "}}";
}

// These lists must name exactly the options of the matching question. ChoiceValidation shows that
// a reply with one option too few, or with a foreign one in its place, is refused.
const std::vector<std::string_view> operations = {"clear",       "click",     "done", "handoff", "press",
                                                  "scroll_down", "scroll_up", "type", "wait"};
const std::vector<std::string_view> values = {"missing", "value_0", "value_1"};
const std::vector<std::string_view> keys = {"Enter", "ArrowDown", "ArrowUp", "Escape"};

TEST(DelegateOperation, PlansFromValidAnswers) {
  struct Case {
    std::string answers;
    std::string operation;
    std::string actions;  // compact JSON of the planned actions
  };
  // Each operation brings its own follow-up answers. A click may target e1 or e2, but type, clear
  // and press offer the textbox e2 alone, so their probabilities list one option. Typing also
  // needs the answer value_for_e2; choosing "missing" there is no error but changes the operation
  // to missing_text with no actions. Scrolling down has a negative delta_y, here the full viewport
  // height of 800.
  const Case cases[] = {
      {R"({"operation":)" + pick("click", operations) + R"(,"click_target":)" + pick("e1", {"e1", "e2"}) + "}", "click",
       R"([{"ref":"e1","action":"click","scroll":true}])"},
      {R"({"operation":)" + pick("type", operations) + R"(,"type_target":)" + pick("e2", {"e2"}) +
           R"(,"value_for_e2":)" + pick("value_1", values) + "}",
       "type", R"([{"ref":"e2","action":"type","text":"Ann"}])"},
      {R"({"operation":)" + pick("type", operations) + R"(,"type_target":)" + pick("e2", {"e2"}) +
           R"(,"value_for_e2":)" + pick("missing", values) + "}",
       "missing_text", "[]"},
      {R"({"operation":)" + pick("press", operations) + R"(,"press_target":)" + pick("e2", {"e2"}) + R"(,"key":)" +
           pick("Escape", keys) + "}",
       "press", R"([{"ref":"e2","action":"press","key":"Escape"}])"},
      {R"({"operation":)" + pick("clear", operations) + R"(,"clear_target":)" + pick("e2", {"e2"}) + "}", "clear",
       R"([{"ref":"e2","action":"clear"}])"},
      {R"({"operation":)" + pick("wait", operations) + "}", "wait", R"([{"action":"wait","seconds":0.5}])"},
      {R"({"operation":)" + pick("scroll_down", operations) + "}", "scroll_down",
       R"([{"action":"scroll","delta_x":0,"delta_y":-800}])"},
      {R"({"operation":)" + pick("scroll_up", operations) + "}", "scroll_up",
       R"([{"action":"scroll","delta_x":0,"delta_y":800}])"},
      {R"({"operation":)" + pick("done", operations) + "}", "done", "[]"},
      {R"({"operation":)" + pick("handoff", operations) + "}", "handoff", "[]"},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps the diagnostics of one case out of the next.
    Fixture f;
    const auto plan = f.plan(c.answers);
    ASSERT_TRUE(plan) << c.answers << ": " << plan.error().to_string();
    EXPECT_EQ(plan->operation, c.operation) << c.answers;
    EXPECT_EQ(kit::json::to_text(plan->actions), c.actions) << c.answers;
    EXPECT_EQ(f.diagnostics.str(), "");
  }
}

TEST(DelegateOperation, ScrollDistanceFollowsTheViewport) {
  // The distance is the viewport height held between 1 and 1000, negated for scrolling down: 800
  // gives -800, 1600 is cut to -1000, and a height of 0 still moves by -1 instead of producing an
  // empty scroll.
  for (auto [height, delta] : {std::pair{800u, -800}, {1600u, -1000}, {1000u, -1000}, {0u, -1}}) {
    Fixture f;
    // The space and questions were already built with a height of 800, so the result shows that
    // the height is taken from the observation handed to step_plan.
    f.observation.viewport.css_height = height;
    const auto plan = f.plan(R"({"operation":)" + pick("scroll_down", operations) + "}");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->actions.at(0).delta_y, delta) << height;
  }
}

TEST(DelegateOperation, FaultsOfTheReply) {
  struct Case {
    std::string answers;
    std::string message;
  };
  // Left without its closing brace so that a case can either end the object or append a target
  // first.
  const std::string operation = R"({"operation":)" + pick("click", operations);
  // An absent answer and an unusable one get different messages: null counts as present but
  // invalid, and so does an array that stops before its probabilities. A valid click still fails
  // without click_target. The unknown e9 passes the reading stage and is refused only when the
  // choice is validated, hence the different wording.
  const Case cases[] = {
      {"{}", "Qeth omitted operation"},
      {R"({"operation": ["choice", "done", 1]})", "Qeth returned invalid operation"},
      {R"({"operation": null})", "Qeth returned invalid operation"},
      {operation + "}", "Qeth omitted click_target"},
      {operation + R"(,"click_target":)" + pick("e9", {"e1", "e2"}) + "}",
       "Qeth returned an invalid browser decision; no action was executed."},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto plan = f.plan(c.answers);
    ASSERT_FALSE(plan) << c.answers;
    EXPECT_EQ(plan.error().to_string(), "Could not configure the model provider: " + c.message) << c.answers;
  }
}

TEST(DelegateOperation, AnArrayAnswerReadsLikeAnObject) {
  Fixture f;
  // The positions stand for type, choice, confidence and probabilities, in that order.
  const auto plan = f.plan(R"({"operation": ["choice", "done", 1, {"clear":0,"click":0,"done":1,"handoff":0,)"
                           R"("press":0,"scroll_down":0,"scroll_up":0,"type":0,"wait":0}]})");
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->operation, "done");
}

TEST(DelegateOperation, QuestionsWithoutUsableCriteria) {
  // The reply itself is a sound choice between a and b, so the error can come only from the
  // question it is checked against.
  const auto reply = Fixture::reply(R"({"q": )" + pick("a", {"a", "b"}) + "}");
  // In turn: no question q, a question without criteria, criteria as an array instead of an
  // object, and a criterion whose text is a number.
  for (std::string_view questions : {R"({})", R"({"q": {"type": "choice"}})", R"({"q": {"criteria": ["a", "b"]}})",
                                     R"({"q": {"criteria": {"a": "x", "b": 1}}})"}) {
    std::ostringstream diagnostics;
    const auto chosen = selected(reply, *kit::json::from_text<kit::json::Value>(questions), "q", diagnostics);
    ASSERT_FALSE(chosen) << questions;
    EXPECT_EQ(chosen.error().to_string(), "Could not configure the model provider: Invalid Qeth question");
  }
}

// Checks one choice among the options a, b and c.
TEST(DelegateOperation, ChoiceValidation) {
  struct Case {
    std::string_view answer;
    std::string_view diagnostic;  // empty: the choice is valid
  };
  // The first four cases sit just inside the limits. The total may be off by 0.01, so 0.99 and
  // 1.01 pass and 0.989 does not. The choice may trail the highest probability by rounding: 0.4
  // against 0.4000005 passes, against 0.400002 it fails. Negative zero is accepted, -0.1 is not.
  // With options a, b and z both counts are 3, so the names must be compared too, not just their
  // number.
  const Case cases[] = {
      {R"({"type":"choice","choice":"a","confidence":0.5,"probabilities":{"a":0.5,"b":0.3,"c":0.19}})", ""},
      {R"({"type":"choice","choice":"a","confidence":0.5,"probabilities":{"a":0.5,"b":0.3,"c":0.21}})", ""},
      {R"({"type":"choice","choice":"a","confidence":0,"probabilities":{"a":0.4,"b":0.4000005,"c":0.1999995}})", ""},
      {R"({"type":"choice","choice":"a","confidence":1,"probabilities":{"a":1,"b":-0.0,"c":0}})", ""},
      {R"({"type":"choice","choice":"a","confidence":0.5,"probabilities":{"a":0.5,"b":0.3,"c":0.189}})",
       "qeth_invalid_decision expected=3 returned=3 total=0.98900000 kind_valid=true choice_known=true "
       "confidence=0.5 chosen_probability=Some(0.5) maximum_probability=0.50000000\n"},
      {R"({"type":"choice","choice":"a","confidence":0.5,"probabilities":{"a":0.4,"b":0.400002,"c":0.199998}})",
       "qeth_invalid_decision expected=3 returned=3 total=1.00000000 kind_valid=true choice_known=true "
       "confidence=0.5 chosen_probability=Some(0.4) maximum_probability=0.40000200\n"},
      {R"({"type":"choice","choice":"a","confidence":1.2,"probabilities":{"a":1,"b":0,"c":0}})",
       "qeth_invalid_decision expected=3 returned=3 total=1.00000000 kind_valid=true choice_known=true "
       "confidence=1.2 chosen_probability=Some(1.0) maximum_probability=1.00000000\n"},
      {R"({"type":"choice","choice":"a","confidence":1,"probabilities":{"a":1.1,"b":-0.1,"c":0}})",
       "qeth_invalid_decision expected=3 returned=3 total=1.00000000 kind_valid=true choice_known=true "
       "confidence=1 chosen_probability=Some(1.1) maximum_probability=1.10000000\n"},
      {R"({"type":"choice","choice":"a","confidence":1,"probabilities":{"a":1,"b":0}})",
       "qeth_invalid_decision expected=3 returned=2 total=1.00000000 kind_valid=true choice_known=true "
       "confidence=1 chosen_probability=Some(1.0) maximum_probability=1.00000000\n"},
      {R"({"type":"choice","choice":"a","confidence":1,"probabilities":{"a":1,"b":0,"z":0}})",
       "qeth_invalid_decision expected=3 returned=3 total=1.00000000 kind_valid=true choice_known=true "
       "confidence=1 chosen_probability=Some(1.0) maximum_probability=1.00000000\n"},
      {R"({"type":"score","choice":"z","confidence":0.25,"probabilities":{}})",
       "qeth_invalid_decision expected=3 returned=0 total=0.00000000 kind_valid=false choice_known=false "
       "confidence=0.25 chosen_probability=None maximum_probability=0.00000000\n"},
  };
  const kit::json::Value questions =
      *kit::json::from_text<kit::json::Value>(R"({"q": {"criteria": {"a": "A", "b": "B", "c": "C"}}})");
  for (const auto& c : cases) {
    std::ostringstream diagnostics;
    const auto chosen =
        selected(Fixture::reply(R"({"q": )" + std::string(c.answer) + "}"), questions, "q", diagnostics);
    // Compared in full, line feed included, so a valid choice must write nothing and a refused one
    // exactly one line.
    EXPECT_EQ(diagnostics.str(), c.diagnostic) << c.answer;
    if (c.diagnostic.empty()) {
      EXPECT_EQ(chosen, "a") << c.answer;
    } else {
      ASSERT_FALSE(chosen) << c.answer;
      // The message is the same whatever the cause; what went wrong can be read only from the
      // diagnostics.
      EXPECT_EQ(chosen.error().payload(), invalid_decision_message);
    }
  }
}

// Only the id and the text vary, so two replies built here can be told apart by them. The button
// keeps the ref e1 in both.
client::ObservationOperationData observed_page(std::string id, std::string text) {
  client::ObservationOperationData d;
  d.page = {.id = "p1", .session_id = "sess-a", .url = "https://shop.test/plans"};
  d.observation.id = std::move(id);
  d.observation.title = "Plans";
  d.observation.content = {{.kind = "paragraph", .text = std::move(text)}};
  d.observation.elements = {{.ref = "e1", .role = "button", .name = "Pricing", .in_viewport = true}};
  return d;
}

// The body is JSON text inside a JSON entry, so the data is serialized first and then spliced in.
// The request id r1 appears in both the header and the body.
kit::json::Value ok_route(std::string path, const client::ObservationOperationData& data) {
  return kit::json::Object{{"method", "POST"},
                           {"path", std::move(path)},
                           {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
                           {"body", R"({"status":"ok","request_id":"r1","data":)" + kit::json::to_text(data) + "}"}};
}

// The host's real tool bodies against the fake browser: the run's observe
// and action calls register their observations in the context's scope.
TEST(ProcessDelegateBrowserWork, ObserveThenActThroughTheToolBodies) {
  peers::FakeBrowser fake;
  const BrowserContext context{client::IlvoClient(fake.base_url()), "sess-a", ObservationScope::create(),
                               std::make_shared<BrowserToolBodies>()};
  context.scope->begin_turn("open the pricing section");
  // The second path contains o1, the id handed out by the first reply, and its answer carries the
  // new observation o2.
  fake.script(kit::json::Array{ok_route("/v1/observe", observed_page("o1", "Plans")),
                               ok_route("/v1/observations/o1/actions", observed_page("o2", "Pro costs $20"))});

  const auto observed = observe_refresh(context);
  ASSERT_TRUE(observed) << observed.error().to_string();
  // Fetched before acting, because the action's reply takes its place as the previous observation.
  const auto retained = context.scope->previous_observation.get();
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->observation.id, "o1");
  // The refs are kept under the id of the observation they came from, so e1 is known here as part
  // of o1.
  EXPECT_EQ(context.scope->action_refs().get().at("o1"), std::set<std::string>{"e1"});

  const Space space = Space::build(retained->observation, {"e1"});
  // The action is taken from the space's click target for e1, the same source a plan would use,
  // and not written by hand.
  const auto acted = native_action(context, "o1", {space.target("click", "e1")->native_action});
  ASSERT_TRUE(acted) << acted.error().to_string();
  EXPECT_EQ(context.scope->previous_observation.get()->observation.id, "o2");
  EXPECT_NE(acted->render().find("Pro costs $20"), std::string::npos);

  const auto requests = fake.requests();
  // Exactly two: the action's own reply supplies the new page, so no further observe call follows
  // it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/observe");
  EXPECT_NE(requests[0].body->find(R"("session_id":"sess-a")"), std::string::npos) << *requests[0].body;
  EXPECT_NE(requests[0].body->find(R"("mode":"semantic")"), std::string::npos) << *requests[0].body;
  EXPECT_EQ(requests[1].path, "/v1/observations/o1/actions");
  // The call named neither a wait nor a timeout, so 0.2 and 15 seconds are the values an action
  // sends by itself. The whole body is compared, key order included.
  EXPECT_EQ(requests[1].body,
            R"({"actions":[{"ref":"e1","action":"click","scroll":true}],"mode":"semantic","timeout":15.0,"wait":0.2})");
}

TEST(ProcessDelegateBrowserWork, AnActionOnAnUnretainedObservationFailsWithoutARequest) {
  peers::FakeBrowser fake;
  const BrowserContext context{client::IlvoClient(fake.base_url()), "sess-a", ObservationScope::create(),
                               std::make_shared<BrowserToolBodies>()};
  // The scope is new and has seen no observation, so o9 is refused there, before anything reaches
  // the browser.
  const auto acted = native_action(context, "o9", {client::ObservationAction{.ref = "e1"}});
  ASSERT_FALSE(acted);
  EXPECT_EQ(acted.error().kind(), IlvoToolError::Kind::observation_scope);
  EXPECT_TRUE(fake.requests().empty());
  // The id is just as unknown here, yet the error kind is join: absent tool bodies are noticed
  // before the scope is consulted.
  EXPECT_EQ(native_action({context.client, "sess-a", context.scope, nullptr}, "o9", {}).error().kind(),
            IlvoToolError::Kind::join);
}

TEST(DelegateBrowserWork, SecondsOutsideTheirBoundsAreRefusedBeforeAnyWork) {
  // With no tool bodies, a call that got past the bounds check could not yield the expected text,
  // so the message proves that the check comes first.
  const BrowserContext context{client::IlvoClient("http://127.0.0.1:9/v1"), "s", ObservationScope::create(), nullptr};
  // Each pair breaks one rule: a negative wait, a timeout of zero, a timeout over 60, and a wait
  // over 60 beside a valid timeout. An empty value is left to its default and is not itself a
  // fault.
  for (auto [wait, timeout] :
       {std::pair<std::optional<double>, std::optional<double>>{-1.0, {}}, {{}, 0.0}, {{}, 61.0}, {60.5, 1.0}}) {
    const auto r = observe_refresh(context, wait, timeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "ACTION_ARGUMENTS_INVALID: timeout and wait are seconds, at most 60; timeout must be positive.");
  }
}

}  // namespace
}  // namespace ilvo::host::delegate
