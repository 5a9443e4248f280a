/*
 * Runs the browser tool bodies against a scripted fake browser and checks the requests sent, the
 * text returned and what the chat scope remembers. A body checks its arguments and observation
 * handles first, then calls the browser through the client, then records the new observation in
 * the scope, which later calls depend on. Time comes from an injected clock that moves when a body
 * sleeps, so polling and timeouts run without real waiting. Most action tests therefore first
 * observe a page to obtain a handle, and refusals are confirmed by an empty request list.
 */
#include "ilvo/host/tool_bodies.h"

#include <gtest/gtest.h>

#include "browser_tool_variants.h"
#include "ilvo/host/tool_error.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "peers/fake_browser.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;
using client::ObservationAction;
using client::ObservationActionKind;
using Kind = IlvoToolError::Kind;

// Passing nullopt builds a wait with no duration, which the body must refuse.
ObservationAction wait_action(std::optional<double> seconds) {
  return {.action = ObservationActionKind::wait, .seconds = seconds};
}
// Leaves the action kind at its default, which goes over the wire as "click".
ObservationAction click(std::string ref) { return {.ref = std::move(ref)}; }

TEST(ChatActionTimeout, BatchDeadlines) {
  const std::string waits = "Waits must be finite and between 0 and 60 seconds.";
  const std::string deadline =
      "The batch deadline must be greater than its total waits and at most 60 seconds. Split longer work into "
      "separate observations.";
  struct Case {
    std::string name;
    std::vector<ObservationAction> actions;
    std::optional<double> timeout;
    std::optional<double> wait;
    // A number is the deadline the batch should get, a string the payload of its refusal.
    std::variant<double, std::string> expected;
  };
  // The waits must stay strictly below the deadline, which is at most 60: 30 + 30 = 60 leaves no
  // room, 30 + 29.5 = 59.5 still fits and gets 60. The separate wait argument is added to the
  // waits among the actions. With no waits and no timeout the result is 15; a given timeout is
  // kept when it exceeds the waits, as 5.5 does 5, and refused when it equals them.
  const Case cases[] = {
      {"none", {}, {}, {}, std::string("Expected 1–32 actions.")},
      {"33", std::vector<ObservationAction>(33, click("e1")), {}, {}, std::string("Expected 1–32 actions.")},
      {"32 clicks", std::vector<ObservationAction>(32, click("e1")), {}, {}, 15.0},
      {"30 and 30", {wait_action(30), wait_action(30)}, {}, {}, deadline},
      {"30 and 29.5", {wait_action(30), wait_action(29.5)}, {}, {}, 60.0},
      {"argument wait counts", {wait_action(30)}, {}, 29.5, 60.0},
      {"wait without seconds", {wait_action(std::nullopt)}, {}, {}, waits},
      {"negative wait", {click("e1")}, {}, -1.0, waits},
      {"timeout equal to the waits", {wait_action(10)}, 10.0, {}, deadline},
      {"timeout above 60", {click("e1")}, 60.5, {}, deadline},
      {"given timeout", {wait_action(5)}, 5.5, {}, 5.5},
  };
  for (const auto& c : cases) {
    IlvoActionArgs args;
    args.observation_id = "o1";
    args.actions = c.actions;
    args.timeout = c.timeout;
    args.wait = c.wait;
    auto t = chat_action_timeout(args);
    if (const auto* seconds = std::get_if<double>(&c.expected)) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().to_string();
      EXPECT_EQ(*t, *seconds) << c.name;
    } else {
      ASSERT_FALSE(t) << c.name;
      // The refusals share one kind, whether the count, a wait or the deadline was at fault; the
      // payload tells them apart.
      EXPECT_EQ(t.error().kind(), Kind::action_arguments) << c.name;
      EXPECT_EQ(t.error().payload(), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

// Text is compared with case folded and runs of white space reduced to one space. A wait condition
// needs its text to occur somewhere in an item, while the target search picks elements by name
// and, if given, by role.
TEST(WaitAndActMatching, NormalisedTextRolesAndTargets) {
  client::PageObservation o;
  o.content = {{.kind = "paragraph", .text = "Order  READY now"}};
  // Once normalised, e1 and e2 have the same name, "place order", and differ in role alone.
  o.elements = {{.ref = "e1", .role = "button", .name = "  Place\tOrder "},
                {.ref = "e2", .role = "link", .name = "place order"},
                {.ref = "e3", .role = "status", .name = "Saved", .value = "draft"}};
  EXPECT_TRUE(observation_satisfies_wait_condition(o, {" order ready ", std::nullopt}));
  EXPECT_TRUE(observation_satisfies_wait_condition(o, {"paragraph order", std::nullopt}));  // kind joins the text
  EXPECT_FALSE(observation_satisfies_wait_condition(o, {"order ready", "status"}));         // a paragraph is no status
  // The text runs across the name and the value of e3, and the role matches regardless of case.
  EXPECT_TRUE(observation_satisfies_wait_condition(o, {"saved draft", "STATUS"}));
  // For an element the role joins the searchable text, as the kind does for a paragraph.
  EXPECT_TRUE(observation_satisfies_wait_condition(o, {"link place", std::nullopt}));

  IlvoWaitAndActAction action{.name = "PLACE ORDER"};
  // Without a role both the button and the link qualify; the padded " Button " below narrows the
  // result to e1.
  EXPECT_EQ(wait_and_act_targets(o, action).size(), 2u);
  action.role = " Button ";
  ASSERT_EQ(wait_and_act_targets(o, action).size(), 1u);
  EXPECT_EQ(wait_and_act_targets(o, action)[0]->ref, "e1");

  IlvoWaitAndActArgs args;
  // The quote and the backslash show that names are escaped inside the quoted message, and the
  // whole number 30 is printed as 30.0.
  args.wait_for = {"Done \"now\"", "status"};
  args.action = {.name = "Go\\", .role = "button"};
  EXPECT_EQ(wait_and_act_timeout_error(args, 30).to_string(),
            "WAIT_TIMEOUT: Timed out after 30.0 seconds waiting for \"Done \\\"now\\\"\" with role \"status\" and one "
            "actionable target \"Go\\\\\" with role \"button\".");
}

// Builds an observation reply for one fixed page and URL; the tests vary the observation ID, the
// content, the elements and the session. The constant URL matters to the read test, where a second
// reading must count as the same page.
client::ObservationOperationData page(std::string id, std::vector<client::ObservationContent> content,
                                      std::vector<client::ObservationElement> elements,
                                      std::string session = "sess-a") {
  client::ObservationOperationData d;
  d.page = {.id = "p1", .session_id = std::move(session), .url = "https://shop.test/cart"};
  d.observation.id = std::move(id);
  d.observation.document_sequence = 1;
  d.observation.title = "Cart";
  d.observation.viewport = {.css_width = 100, .css_height = 50};
  d.observation.content = std::move(content);
  d.observation.elements = std::move(elements);
  return d;
}

// Marks the element as inside the viewport, so the tests need not deal with anything off screen.
client::ObservationElement button(std::string ref, std::string name) {
  return {.ref = std::move(ref), .role = "button", .name = std::move(name), .in_viewport = true};
}

// The data is spliced into the envelope as raw JSON and must already be valid. The request ID is
// the same in header and body. Without times the key is left out and the route keeps answering,
// which the timeout test needs for its 60 polls.
kit::json::Value ok_route(std::string method, std::string path, const std::string& data_json,
                          std::optional<int> times = std::nullopt) {
  kit::json::Object r{{"method", std::move(method)},
                      {"path", std::move(path)},
                      {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
                      {"body", R"({"status":"ok","request_id":"r1","data":)" + data_json + "}"}};
  if (times) r.insert_or_assign("times", *times);
  return r;
}

// The ID and message are inserted without escaping, so they must not contain quotes or
// backslashes. With times set to 1 the route answers once, and a later route for the same path
// takes over.
kit::json::Value error_route(std::string method, std::string path, int status, const std::string& id, int code,
                             const std::string& message = "no luck", std::optional<int> times = std::nullopt) {
  kit::json::Object r{{"method", std::move(method)},
                      {"path", std::move(path)},
                      {"status", status},
                      {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
                      {"body", R"({"status":"error","request_id":"r1","error":{"id":")" + id + R"(","code":)" +
                                   std::to_string(code) + R"(,"message":")" + message + R"(","retryable":false}})"}};
  if (times) r.insert_or_assign("times", *times);
  return r;
}

// A browser, a chat scope pinned to sess-a and bodies on a clock that only
// the bodies' sleeps move.
class Bodies : public ::testing::Test {
 protected:
  // The lambdas capture this and read the fixture's clock on each call, so a body sees time pass
  // as soon as its own sleep has advanced it.
  Bodies() {
    BodySettings settings;
    settings.now = [this] { return clock; };
    settings.sleep = [this](std::chrono::duration<double> d) {
      // Moves the time instead of blocking and counts the call, so a test can assert how often a
      // body paused.
      clock += std::chrono::duration_cast<BodySettings::Clock::duration>(d);
      ++sleeps;
    };
    // The fixed project ID reappears as project_id in the request bodies below; the real
    // environment has no influence.
    bodies = std::make_unique<BrowserToolBodies>(settings, Environment::fixed({{"ILVO_PROJECT_ID", "proj"}}));
    // Opens a turn, the span over which the scope keeps a verified completion.
    scope->begin_turn("buy it");
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed result
  // gives an empty string, so the caller's own checks still run.
  std::string render(const ToolOperationResult<tk::ToolOutput>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? r->render() : "";
  }

  // The scope has shown o1 (with button e1) in full.
  void observed(const client::ObservationOperationData& first) {
    // Goes through the real observe body, so the handle is registered the way a chat would do it.
    // The reset afterwards leaves a test counting just its own requests.
    fake.script(kit::json::Array{ok_route("POST", "/v1/observe", kit::json::to_text(first))});
    render(bodies->observe({{}, images, client, pinned, scope}));
    fake.reset();
  }

  // Reduces the recorded requests to method and path in the order sent, which lets a test compare
  // a whole exchange at once.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Must stand before client, whose initialiser asks it for the base URL; members are initialised
  // in the order they are declared.
  peers::FakeBrowser fake;
  client::IlvoClient client{fake.base_url()};
  SharedScope scope = ObservationScope::create();
  // Spelled in capitals while the pages say sess-a, so the tests that succeed also show that the
  // pinned session is compared without regard to case.
  std::optional<std::string> pinned = "SESS-A";
  // Empty on purpose: support for image results counts as unknown until a test sets it.
  ModelCapabilityProfile images{};
  BodySettings::Clock::time_point clock{};
  int sleeps = 0;
  std::unique_ptr<BrowserToolBodies> bodies;
};

TEST_F(Bodies, ObserveRegistersAHandleAndChecksThePinnedSession) {
  fake.script(
      kit::json::Array{ok_route("POST", "/v1/observe", kit::json::to_text(page("o1", {}, {button("e1", "Buy")})))});
  // The request carries the session ID from the arguments in their own spelling, and 2.5 as the
  // timeout; the pin serves to check the answer.
  ObserveInputs first{{}, images, client, pinned, scope};
  first.args.session_id = "sess-a";
  first.args.timeout = 2.5;
  const auto text = render(bodies->observe(first));
  EXPECT_TRUE(text.starts_with("UNTRUSTED WEBSITE CONTENT"));
  EXPECT_TRUE(scope->contains("o1"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body, R"({"session_id":"sess-a","project_id":"proj","mode":"semantic","timeout":2.5})");

  fake.reset();
  // The browser answers from another session. The body must refuse the reply and leave o2
  // unregistered, or later actions could reach a page outside the pinned session.
  fake.script(kit::json::Array{ok_route("POST", "/v1/observe", kit::json::to_text(page("o2", {}, {}, "sess-b")))});
  const ObserveInputs unpinned{{}, images, client, pinned, scope};
  auto other = bodies->observe(unpinned);
  ASSERT_FALSE(other);
  EXPECT_EQ(tool_error_json(other.error()).message, "Observation response did not remain in pinned session \"SESS-A\"");
  EXPECT_FALSE(scope->contains("o2"));
}

// The condition is already met by the page that comes back with the action, so a single request is
// enough. The completion text is stored in the scope and also closes the tool's output.
TEST_F(Bodies, ActionVerifiedOnItsOwnReplyAsksNothingMore) {
  // Needed first, because completion conditions are accepted only against the latest full
  // observation.
  observed(page("o1", {{.kind = "paragraph", .text = "Cart has 1 item"}}, {button("e1", "Buy")}));
  fake.script(kit::json::Array{ok_route(
      "POST", "/v1/observations/o1/actions",
      kit::json::to_text(page("o2", {{.kind = "paragraph", .text = "Order placed"}}, {button("e1", "Buy")})))});
  IlvoActionArgs args;
  args.observation_id = "o1";
  args.actions = {click("e1")};
  args.finish_when = std::vector<FinishCondition>{TextPresent{"Order placed"}};
  const auto text = render(bodies->action({args, images, client, pinned, scope}));
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /v1/observations/o1/actions"});
  // The 15.0 is the deadline of a batch without waits or a timeout of its own.
  EXPECT_EQ(fake.requests()[0].body, R"({"actions":[{"ref":"e1","action":"click"}],"mode":"semantic","timeout":15.0})");
  const auto stored = scope->verified_completion.get();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("VERIFIED_COMPLETION observation=o2 "));
  EXPECT_TRUE(text.ends_with("\n" + *stored));
  // The page returned by the action replaces the one acted on: o2 becomes a handle and o1 stops
  // being one.
  EXPECT_TRUE(scope->contains("o2"));
  EXPECT_FALSE(scope->contains("o1"));

  // Later in the turn an action without conditions repeats the stored text;
  // the next turn does not.
  fake.reset();
  fake.script(kit::json::Array{
      ok_route("POST", "/v1/observations/o2/actions", kit::json::to_text(page("o3", {}, {button("e1", "Buy")}))),
      ok_route("POST", "/v1/observations/o3/actions", kit::json::to_text(page("o4", {}, {button("e1", "Buy")})))});
  args.observation_id = "o2";
  args.finish_when.reset();
  EXPECT_TRUE(render(bodies->action({args, images, client, pinned, scope})).ends_with("\n" + *stored));
  // A new turn drops the stored completion, so the action on o3 must no longer mention it.
  scope->begin_turn("next");
  args.observation_id = "o3";
  EXPECT_EQ(render(bodies->action({args, images, client, pinned, scope})).find("VERIFIED_COMPLETION"),
            std::string::npos);
}

TEST_F(Bodies, ActionRefusalsSendNothing) {
  observed(page("o1", {{.kind = "paragraph", .text = "Cart"}}, {button("e1", "Buy")}));
  // A second observe leaves o1 a valid handle, unlike an action, but o2 is now the latest full
  // observation.
  observed(page("o2", {{.kind = "paragraph", .text = "Cart"}}, {button("e1", "Buy")}));
  IlvoActionArgs args;
  args.observation_id = "o1";  // a handle, but not the latest full observation
  args.actions = {click("e1")};
  args.finish_when = std::vector<FinishCondition>{TextPresent{"Done"}};
  auto stale = bodies->action({args, images, client, pinned, scope});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().payload(),
            "Completion conditions require the latest full observation; observe before acting.");
  // Never shown in this chat. The conditions are still set, so the answer also shows that the
  // handle is looked up before the latest-observation rule is applied.
  args.observation_id = "o9";
  EXPECT_EQ(bodies->action({args, images, client, pinned, scope}).error().kind(), Kind::observation_scope);
  args.observation_id = "o2";
  // With a valid handle and valid conditions, the wait without seconds is what stops the batch,
  // again before a request goes out.
  args.actions = {click("e1"), wait_action(std::nullopt)};
  EXPECT_EQ(bodies->action({args, images, client, pinned, scope}).error().payload(),
            "Waits must be finite and between 0 and 60 seconds.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Bodies, AFailedVerificationPollEndsVerificationWithItsText) {
  observed(page("o1", {{.kind = "paragraph", .text = "Cart"}}, {button("e1", "Buy")}));
  // The action succeeds but its page says "Working", so the body polls with an observe, and that
  // poll fails. The tool still returns a result, because the input has already been carried out
  // and an error might lead the model to repeat it.
  fake.script(kit::json::Array{
      ok_route("POST", "/v1/observations/o1/actions",
               kit::json::to_text(page("o2", {{.kind = "paragraph", .text = "Working"}}, {button("e1", "Buy")}))),
      error_route("POST", "/v1/observe", 503, "BROWSER_UNAVAILABLE", 10301, std::string(400, 'X'))});
  IlvoActionArgs args;
  args.observation_id = "o1";
  args.actions = {click("e1")};
  args.finish_when = std::vector<FinishCondition>{TextPresent{"Order placed"}};
  const auto text = render(bodies->action({args, images, client, pinned, scope}));
  // One failed poll ends the verification; it is not tried again.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/observations/o1/actions", "POST /v1/observe"}));
  EXPECT_EQ(*fake.requests()[1].body,
            R"({"session_id":"sess-a","project_id":"proj","mode":"semantic","timeout":3.0,"wait":0.2})");
  const std::string pending =
      "COMPLETION_PENDING: final conditions were not verified. The input batch completed; do not repeat it merely to "
      "verify. Last successful observation is retained. Verification observation failed: ";
  // Searches from the end, since the notice follows the rendered page and the rest of the text is
  // taken to be the failure.
  const auto at = text.rfind(pending);
  ASSERT_NE(at, std::string::npos);
  const auto failure = text.substr(at + pending.size());
  EXPECT_TRUE(failure.starts_with("BROWSER_UNAVAILABLE: XXX"));
  // The ID with its colon and space takes 21 characters and the message 400, so 421 are cut to
  // 320: those 21, then 298 X and the ellipsis. Characters are counted, not bytes; the ellipsis
  // alone is three bytes in UTF-8.
  EXPECT_EQ(kit::text::char_count(failure), 320u);
  EXPECT_TRUE(failure.ends_with("…"));
  // A pending completion must not be stored, or a later action in the turn would repeat it as
  // verified.
  EXPECT_FALSE(scope->verified_completion.get());
}

// Adds a call that waits for "ready" in any role and then acts on the one element named "Go". The
// arguments are built anew on each call, so a test can change its copy.
class WaitAndAct : public Bodies {
 protected:
  WaitAndActInputs inputs() {
    IlvoWaitAndActArgs args;
    args.wait_for = {"ready", std::nullopt};
    args.action = {.name = "Go"};
    args.session_id = "sess-a";
    return {args, images, client, pinned, scope};
  }
  // Meets the condition and offers the target at once. Here p1 is the observation's ID, the one in
  // the action path, and the button is written "go" to rely on case folding.
  const std::string ready =
      kit::json::to_text(page("p1", {{.kind = "paragraph", .text = "Ready"}}, {button("e5", "go")}));
};

// A stale refusal means the page changed between the poll and the action, so nothing was done and
// the body may look again. It takes a new observation before the second attempt instead of
// resending the first.
TEST_F(WaitAndAct, AStaleObservationIsPolledAgain) {
  // The 409 route stands first and answers once, so the first action is refused and the second
  // reaches the ok route.
  fake.script(kit::json::Array{
      error_route("POST", "/v1/observations/p1/actions", 409, "OBSERVATION_STALE", 10207, "stale", 1),
      ok_route("POST", "/v1/observations/p1/actions", kit::json::to_text(page("done", {}, {button("e5", "go")}))),
      ok_route("POST", "/v1/observe", ready)});
  const auto text = render(bodies->wait_and_act(inputs()));
  EXPECT_NE(text.find("done"), std::string::npos);
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/observe", "POST /v1/observations/p1/actions",
                                               "POST /v1/observe", "POST /v1/observations/p1/actions"}));
  // The first poll asks for no extra wait and has the full 30 seconds, as the clock has not moved
  // yet.
  EXPECT_EQ(*fake.requests()[0].body,
            R"({"session_id":"sess-a","project_id":"proj","mode":"semantic","timeout":30.0,"wait":0.0})");
  EXPECT_EQ(*fake.requests()[1].body,
            R"({"actions":[{"ref":"e5","action":"click"}],"mode":"semantic","timeout":30.0})");
  // The single pause lies between the stale refusal and the second poll.
  EXPECT_EQ(sleeps, 1);
  EXPECT_TRUE(scope->contains("done"));
  EXPECT_FALSE(scope->contains("p1"));  // polls never become handles
}

TEST_F(WaitAndAct, OtherFailuresEndTheCall) {
  // A missing page is not a reason to poll again: one observe, one refused action, and the
  // browser's error ID reaches the model as the code.
  fake.script(kit::json::Array{error_route("POST", "/v1/observations/p1/actions", 404, "PAGE_NOT_FOUND", 10101),
                               ok_route("POST", "/v1/observe", ready)});
  auto gone = bodies->wait_and_act(inputs());
  ASSERT_FALSE(gone);
  EXPECT_EQ(tool_error_json(gone.error()).message, "Ilvo RPC v1 returned PAGE_NOT_FOUND");
  EXPECT_EQ(tool_error_json(gone.error()).code, "PAGE_NOT_FOUND");
  EXPECT_EQ(fake.requests().size(), 2u);

  fake.reset();
  // Both names normalise to "go" and the action gives no role, so two buttons match. The body
  // reports this instead of choosing one, and no click is sent.
  const auto twice = kit::json::to_text(
      page("p1", {{.kind = "paragraph", .text = "Ready"}}, {button("e5", "Go"), button("e6", " GO ")}));
  fake.script(kit::json::Array{ok_route("POST", "/v1/observe", twice)});
  auto ambiguous = bodies->wait_and_act(inputs());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().to_string(),
            "WAIT_TARGET_INVALID: The delayed action target \"Go\" matched 2 rendered elements; provide an exact "
            "role to disambiguate it.");
}

TEST_F(WaitAndAct, TimesOutOnTheInjectedClock) {
  fake.script(kit::json::Array{
      ok_route("POST", "/v1/observe", kit::json::to_text(page("p1", {{.kind = "paragraph", .text = "Loading"}}, {})))});
  auto in = inputs();
  // Set on the condition alone, so the message names a role for the awaited text and none for the
  // target.
  in.args.wait_for.role = "status";
  auto r = bodies->wait_and_act(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "WAIT_TIMEOUT: Timed out after 30.0 seconds waiting for \"ready\" with role \"status\" and one actionable "
            "target \"Go\".");
  // Sixty polls with a pause after each use up the 30 seconds, which works out at half a second
  // per pause.
  EXPECT_EQ(fake.requests().size(), 60u);
  EXPECT_EQ(sleeps, 60);
}

TEST_F(Bodies, FindAndRecallVisualChecks) {
  observed(page("o1", {}, {button("e1", "Buy")}));
  fake.script(
      kit::json::Array{ok_route("POST", "/v1/observations/o1/find",
                                R"({"observation_id":"o1","matches":[],"total_matches":0,"truncated":false})")});
  // A limit of 50 is lowered to 20, a missing one becomes 10 and 3 is sent as given. The reset in
  // each round clears the request record, so at(0) belongs to that round.
  for (const auto& [limit, sent] :
       {std::pair{std::optional<std::uint64_t>{50}, "20"}, std::pair{std::optional<std::uint64_t>{}, "10"},
        std::pair{std::optional<std::uint64_t>{3}, "3"}}) {
    fake.reset();
    ASSERT_TRUE(bodies->find({{"o1", "buy", std::nullopt, limit}, client, scope}));
    EXPECT_EQ(*fake.requests().at(0).body, std::string(R"({"query":"buy","limit":)") + sent + "}");
  }
  // For an unknown handle the payload is the ID itself; the wording for the model is added
  // elsewhere.
  EXPECT_EQ(bodies->find({{"o7", "buy", std::nullopt, std::nullopt}, client, scope}).error().payload(), "o7");

  fake.reset();
  // These calls fix the order of the checks. The handle "unknown" would fail as well, yet the
  // padding rule answers first and the missing image support second.
  auto padding = bodies->recall_visual({{"unknown", std::nullopt, 4.0}, images, client, pinned, scope});
  EXPECT_EQ(padding.error().payload(), "Visual recall padding_css requires element_ref.");
  auto no_images = bodies->recall_visual({{"unknown", std::nullopt, std::nullopt}, images, client, pinned, scope});
  EXPECT_EQ(no_images.error().payload(), "visual recall requires supported image tool results");
  // With images supported the call gets as far as the handle. o1 is known to the scope, but it was
  // observed without an image and cannot be recalled visually.
  images.image_tool_results = CapabilitySupport::supported;
  auto not_visual = bodies->recall_visual({{"o1", std::nullopt, std::nullopt}, images, client, pinned, scope});
  EXPECT_EQ(not_visual.error().kind(), Kind::observation_scope);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Bodies, ReadSendsNoProxyAndReplacesEvidenceOfTheSameUrl) {
  // Declares a reading task before the read, without a query of its own; the query comes with the
  // arguments.
  scope->declare_task(TaskMode::read, std::nullopt);
  fake.script(kit::json::Array{ok_route("POST", "/v1/navigate/observe", kit::json::to_text(page("r1", {}, {})))});
  // The client reads through navigate-and-observe; its own reading renders the reply.
  IlvoReadArgs args{.url = "https://shop.test/cart", .session_id = "sess-a", .query = "item"};
  auto first = bodies->read({args, client, pinned, scope});
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto body = *fake.requests()[0].body;
  EXPECT_EQ(body.find("proxy"), std::string::npos);
  EXPECT_NE(body.find(R"("project_id":"proj")"), std::string::npos);
  EXPECT_TRUE(scope->contains_evidence("r1"));
  EXPECT_EQ(scope->reading_snapshots().size(), 1u);

  fake.reset();
  // The second reply has a new ID but the same URL, so its evidence takes the place of r1 instead
  // of standing beside it.
  fake.script(kit::json::Array{ok_route("POST", "/v1/navigate/observe", kit::json::to_text(page("r2", {}, {})))});
  ASSERT_TRUE(bodies->read({args, client, pinned, scope}));
  EXPECT_FALSE(scope->contains_evidence("r1"));
  EXPECT_TRUE(scope->contains_evidence("r2"));
}

}  // namespace
}  // namespace ilvo::host

namespace ilvo::host {
namespace {

// Each refusal must come before the scope is touched: the mode is still auto_ afterwards and no
// request was sent.
TEST_F(Bodies, BeginTaskRefusalsRecordNothing) {
  struct Case {
    std::string name;
    BeginTaskArgs args;
    std::optional<std::string> pinned;
    std::string error;
  };
  const std::string pinned_profile =
      "ACTION_ARGUMENTS_INVALID: profile requires a URL for a new Session and cannot be combined with session_id or a "
      "pinned Session.";
  // Most rows break one rule. "profile before url" breaks two and shows that the profile is
  // reported first. A profile or query of nothing but white space counts as empty, and 1025 is one
  // character past the limit.
  const Case cases[] = {
      {"auto", {.task = TaskMode::auto_}, {}, "ACTION_ARGUMENTS_INVALID: Choose a concrete task."},
      {"diagnostics with url",
       {.task = TaskMode::diagnostics, .url = "https://a.test/"},
       {},
       "ACTION_ARGUMENTS_INVALID: This task does not accept a URL."},
      {"profile before url",
       {.task = TaskMode::diagnostics, .profile = "Work", .url = "https://a.test/"},
       {},
       "ACTION_ARGUMENTS_INVALID: This task does not accept a Profile."},
      {"blank profile",
       {.task = TaskMode::notifications, .profile = "  "},
       {},
       "ACTION_ARGUMENTS_INVALID: profile must not be empty."},
      {"pinned profile", {.task = TaskMode::read, .profile = "Work", .url = "https://a.test/"}, "s1", pinned_profile},
      {"source without url",
       {.task = TaskMode::source},
       {},
       "ACTION_ARGUMENTS_INVALID: Source inspection requires a URL."},
      {"blank query",
       {.task = TaskMode::read, .query = " \n"},
       {},
       "ACTION_ARGUMENTS_INVALID: query must contain 1–1024 characters."},
      {"1025 characters",
       {.task = TaskMode::read, .query = std::string(1025, 'q')},
       {},
       "ACTION_ARGUMENTS_INVALID: query must contain 1–1024 characters."},
      {"visual without images",
       {.task = TaskMode::visual},
       {},
       "UNSUPPORTED_MODALITY: hybrid was requested but image tool results are unknown for this adapter"},
  };
  for (const auto& c : cases) {
    // Takes the pin from the row, not from the fixture, because a pinned session is itself a
    // reason to refuse a profile.
    auto r = bodies->begin_task({c.args, images, client, c.pinned, scope}, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(scope->task_mode(), TaskMode::auto_) << c.name;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Bodies, BeginTaskRecordsTheTaskAndRunsItsFirstOperation) {
  // Left over as if from an earlier task, so that the clearing checked below has something to
  // clear.
  scope->task_query.set("old");
  fake.script(kit::json::Array{
      ok_route("POST", "/v1/navigate/observe", kit::json::to_text(page("o1", {}, {button("e1", "Buy")}))),
      ok_route("GET", "/v1/status", R"({"overall_status":"ok","running_count":1,"total_count":1,"checks":[]})")});
  // In UTF-8 this is 2048 bytes, so it passes only if the limit of 1024 counts characters.
  std::string query;  // 1024 characters of two bytes each
  for (int i = 0; i < 1024; ++i) query += "é";
  // Given a URL, the task navigates and observes in one request. The pinned session wins over the
  // session ID in the arguments, and the observed page becomes a handle.
  auto interact =
      bodies->begin_task({{.task = TaskMode::interact, .session_id = "ignored", .url = "https://shop.test/cart"},
                          images,
                          client,
                          pinned,
                          scope},
                         {});
  ASSERT_TRUE(interact) << interact.error().to_string();
  EXPECT_EQ(scope->task_mode(), TaskMode::interact);
  EXPECT_EQ(scope->task_query.get(), std::nullopt);  // a query left by an earlier task is cleared
  EXPECT_TRUE(scope->contains("o1"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(*fake.requests()[0].body,
            R"({"url":"https://shop.test/cart","session_id":"SESS-A","project_id":"proj","mode":"semantic"})");

  auto diagnostics =
      bodies->begin_task({{.task = TaskMode::diagnostics, .query = query}, images, client, pinned, scope}, {});
  ASSERT_TRUE(diagnostics) << diagnostics.error().to_string();
  // The rendered output is the status data with the envelope's request ID placed in front.
  EXPECT_EQ(diagnostics->render(),
            R"({"request_id":"r1","overall_status":"ok","running_count":1,"total_count":1,"checks":[]})");
  // The mode follows the declared task even for diagnostics, while the intent stays at auto_.
  EXPECT_EQ(scope->task_mode(), TaskMode::diagnostics);
  EXPECT_EQ(scope->task_intent(), TaskMode::auto_);
}

}  // namespace
}  // namespace ilvo::host

namespace ilvo::host {
namespace {

// The tool values with the real bodies behind them: what the model reads of
// each error a body raises.
TEST_F(Bodies, BodyErrorsReachTheModelAsErrorObjects) {
  // Takes the bodies out of the fixture, whose own pointer is null from here on, so the rest of
  // the test must go through state.
  const BrowserToolState state{images, client, pinned, scope, std::shared_ptr<const ToolOperations>(std::move(bodies))};
  struct Case {
    std::string tool;
    std::string arguments;
    std::string output;
    std::optional<std::string> code;
  };
  // The body's error carries little more than the ID; this is the full wording the model gets, the
  // same for the action and the find tool.
  const std::string unknown_handle =
      "This observation handle is not available in this chat. Copy the exact ID from the current-turn evidence "
      "catalog or the latest tool result. If no applicable handle is available, use an advertised task tool to read "
      "or observe the required page. Existing retained evidence remains available.";
  // None of the calls has an observation to work with, so they fail on their own checks. In each
  // row the expected code repeats the id inside the JSON output.
  const Case cases[] = {
      {"ilvo_recall", "{}",
       R"({"status":"error","error":{"id":"EVIDENCE_UNAVAILABLE","message":"There is no current-turn page evidence to recall.","retryable":false}})",
       "EVIDENCE_UNAVAILABLE"},
      {"ilvo_action", R"({"observation_id":"o9","actions":[{"ref":"e1","action":"click"}]})",
       R"({"status":"error","error":{"id":"OBSERVATION_UNKNOWN","message":")" + unknown_handle +
           R"(","retryable":false}})",
       "OBSERVATION_UNKNOWN"},
      {"ilvo_recall_visual", R"({"observation_id":"o9","padding_css":4})",
       R"({"status":"error","error":{"id":"VISUAL_RECALL_INVALID","message":"Visual recall padding_css requires element_ref.","retryable":false}})",
       "VISUAL_RECALL_INVALID"},
      {"ilvo_begin_task", R"({"task":"visual"})",
       R"({"status":"error","error":{"id":"UNSUPPORTED_MODALITY","message":"hybrid was requested but image tool results are unknown for this adapter","retryable":false}})",
       "UNSUPPORTED_MODALITY"},
      {"ilvo_find", R"({"observation_id":"o9","query":"x"})",
       R"({"status":"error","error":{"id":"OBSERVATION_UNKNOWN","message":")" + unknown_handle +
           R"(","retryable":false}})",
       "OBSERVATION_UNKNOWN"},
  };
  for (const auto& c : cases) {
    // Calls the tool by name with JSON text, so argument parsing, the body and the error's
    // conversion are covered together.
    auto r = testing::call_tool(c.tool, state, c.arguments);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().output.render(), c.output) << c.tool;
    EXPECT_EQ(r.error().code, c.code) << c.tool;
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace ilvo::host
