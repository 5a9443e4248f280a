/*
 * Calls the browser tools with argument text and checks what happens between that text and the
 * operation behind each tool. A call is read into a record, goes through the checks and the
 * session pinning that its tool applies, and then has its operation run on a worker.
 * RecordingOperations takes the operations' place and keeps the inputs and the names of the calls,
 * so a test can tell a refused call from one that ran. State and scope are shared with the tools,
 * which lets tests see changes to the reading state and the delegate settings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "browser_tool_variants.h"
#include "ilvo/host/browser_tools.h"
#include "kit/json/json.h"
#include "recording_operations.h"
#include "test_support/eventually.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;
using testing::RecordingOperations;

// One text covers both fields, so it does not say which of them was wrong. The tests therefore
// vary one at a time.
const std::string seconds_message = "timeout and wait are seconds, at most 60; timeout must be positive.";
const std::string metadata_message =
    "ilvo_current_page is metadata-only in Chat. Use ilvo_observe for refs, ilvo_read for text, or ilvo_capture for "
    "explicit source inspection.";
const std::string profile_message =
    "profile requires a URL for a new Session and cannot be combined with session_id or a pinned Session.";

// gtest builds a new fixture for each test, so recorder and scope start fresh there but keep their
// contents from call to call within it. Loops that assert that nothing ran put a new recorder into
// the state for each pass.
class BrowserToolCalls : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingOperations> ops = std::make_shared<RecordingOperations>();
  SharedScope scope = ObservationScope::create();

  // The state refers to the same recorder and scope as the fixture, so a test can look at `ops`
  // and `scope` after a call. By default no session is pinned and images are supported.
  BrowserToolState state(std::optional<std::string> pinned = std::nullopt,
                         CapabilitySupport images = CapabilitySupport::supported) {
    ModelCapabilityProfile profile;
    profile.image_tool_results = images;
    return {profile, client::IlvoClient("http://127.0.0.1:9/v1"), std::move(pinned), scope, ops};
  }

  tk::ToolResult call(std::string_view tool, const BrowserToolState& s, std::string_view arguments) {
    return testing::call_tool(tool, s, arguments);
  }
};

// The IlvoToolError a failed call carries, as its display text.
std::string tool_error_text(const tk::ToolResult& r) {
  // The texts in angle brackets match no expected message, so an unexpected success or an error of
  // another sort fails the comparison and says which it was.
  if (r) return "<success>";
  const auto* e = r.error().source_as<IlvoToolError>();
  return e ? e->to_string() : "<no tool error>: " + r.error().message;
}

// Returns base with one key added or replaced. value is JSON text and not a string to be quoted:
// with_key("{}", "timeout", "60") gives an object whose timeout is the number 60. base must be a
// JSON object.
std::string with_key(std::string_view base, std::string_view key, std::string_view value) {
  auto v = *kit::json::from_text<kit::json::Value>(base);
  v.as_object().insert_or_assign(std::string(key), *kit::json::from_text<kit::json::Value>(value));
  return kit::json::to_text(v);
}

// A minimal valid argument text per tool that has timeout and wait.
const std::pair<std::string_view, std::string_view> timed_tools[] = {
    {"ilvo_current_page", "{}"},
    {"ilvo_capture", R"({"url":"https://a.example/"})"},
    {"ilvo_navigate", R"({"url":"https://a.example/"})"},
    {"ilvo_read", "{}"},
    {"ilvo_observe", "{}"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click","ref":"e1"}]})"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"}})"},
};

// Runs 7 tools against 11 values, 77 calls in all. The base arguments are valid for their tool, so
// a refusal can only come from the added key.
TEST_F(BrowserToolCalls, SecondsCheckComesFirstAndSendsNothing) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"timeout", "60"}, {"timeout", "0.001"}, {"wait", "0"},     {"wait", "60"}, {"wait", "-0"}, {"timeout", "60.5"},
      {"timeout", "0"},  {"timeout", "-0"},    {"timeout", "-1"}, {"wait", "61"}, {"wait", "-1"},
  };
  for (const auto& [tool, base] : timed_tools)
    for (const auto& [key, value] : values) {
      auto fresh = std::make_shared<RecordingOperations>();
      auto s = state();
      s.operations = fresh;
      const double v = kit::json::from_text<double>(value).value_or(0);
      // The verdict is worked out from the number instead of being listed. For `-0`, v is negative
      // zero: v > 0 is false, so timeout refuses it, while v >= 0 is true, so wait accepts it.
      const bool fine = key == "timeout" ? v > 0 && v <= 60 : v >= 0 && v <= 60;
      const auto r = call(tool, s, with_key(base, key, value));
      if (fine) {
        EXPECT_TRUE(r) << tool << " " << key << "=" << value << ": " << tool_error_text(r);
      } else {
        EXPECT_EQ(tool_error_text(r), "ACTION_ARGUMENTS_INVALID: " + seconds_message)
            << tool << " " << key << "=" << value;
        EXPECT_TRUE(fresh->calls().empty()) << tool;
      }
    }
}

// Under a pin the tool overwrites the record's session_id before the operation sees it, whether
// the model named s9 or nothing. The pin also travels separately as pinned_session.
TEST_F(BrowserToolCalls, PinnedSessionReplacesTheModelsSession) {
  const auto pinned = state("s1");
  for (std::string_view args : {R"({"session_id":"s9"})", "{}"}) {
    ASSERT_TRUE(call("ilvo_read", pinned, args));
    EXPECT_EQ(ops->read_in->args.session_id, "s1");
    EXPECT_EQ(ops->read_in->pinned_session, "s1");
    ASSERT_TRUE(call("ilvo_observe", pinned, args));
    EXPECT_EQ(ops->observe_in->args.session_id, "s1");
    ASSERT_TRUE(call("ilvo_current_page", pinned, args));
    EXPECT_EQ(ops->current_page_in->args.session_id, "s1");
  }
  // Capture drops the model's proxy under a pin, as navigate does further down.
  ASSERT_TRUE(call("ilvo_capture", pinned, R"({"url":"u","session_id":"s9","proxy":"elsewhere"})"));
  EXPECT_EQ(ops->capture_in->args.session_id, "s1");
  EXPECT_FALSE(ops->capture_in->args.proxy);
  ASSERT_TRUE(call("ilvo_wait_and_act", pinned,
                   R"({"session_id":"s9","wait_for":{"query":"q"},"action":{"name":"n","action":"click"}})"));
  EXPECT_EQ(ops->wait_and_act_in->args.session_id, "s1");

  // Navigate drops profile and proxy with the pin, and is not refused.
  ASSERT_TRUE(call("ilvo_navigate", pinned, R"({"url":"u","session_id":"s9","profile":"Work","proxy":"p"})"));
  EXPECT_EQ(ops->navigate_in->args.session_id, "s1");
  EXPECT_FALSE(ops->navigate_in->args.profile);
  EXPECT_FALSE(ops->navigate_in->args.proxy);
  // Without a pin the profile and proxy reach the operation, which shows that the pin caused the
  // drop above.
  ASSERT_TRUE(call("ilvo_navigate", state(), R"({"url":"u","profile":"Work","proxy":"p"})"));
  EXPECT_EQ(ops->navigate_in->args.profile, "Work");
  EXPECT_EQ(ops->navigate_in->args.proxy, "p");
  EXPECT_FALSE(ops->navigate_in->args.session_id);

  // Find never looks at the pin; its operation gets no session at all.
  ASSERT_TRUE(call("ilvo_find", pinned, R"({"observation_id":"o1","limit":50})"));
  // Comparing the whole record shows that nothing was added: the id and the limit are filled and
  // the two optional fields between them stay unset.
  EXPECT_EQ(ops->find_in->args, (IlvoFindArgs{"o1", std::nullopt, std::nullopt, 50}));
}

// Read and capture refuse a profile under a pin, where navigate drops it. The pin counts as a
// session in this rule even when the model sent no session_id.
TEST_F(BrowserToolCalls, ProfileRuleOnReadAndCapture) {
  struct Case {
    std::string_view tool;
    bool pinned;
    std::string_view args;
    std::string error;
  };
  const Case cases[] = {
      {"ilvo_read", false, R"({"url":"u","profile":"   "})", "profile must not be empty."},
      {"ilvo_read", false, R"({"profile":"Work"})", profile_message},
      {"ilvo_read", false, R"({"url":"u","profile":"Work","session_id":"s"})", profile_message},
      {"ilvo_read", false, R"({"url":"u","profile":"Work"})", ""},
      {"ilvo_read", true, R"({"url":"u","profile":"Work"})", profile_message},
      {"ilvo_capture", false, R"({"url":"u","profile":"Work"})", ""},
      {"ilvo_capture", true, R"({"url":"u","profile":"Work"})", profile_message},
      {"ilvo_capture", false, R"({"url":"u","profile":"Work","session_id":"s"})", profile_message},
      {"ilvo_capture", false, R"({"url":"u","profile":""})", "profile must not be empty."},
      // The seconds check runs before the profile rule.
      {"ilvo_read", false, R"({"profile":"Work","timeout":0})", seconds_message},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<RecordingOperations>();
    // The first branch names the optional type because a string literal and std::nullopt have no
    // common type.
    auto s = state(c.pinned ? std::optional<std::string>("s1") : std::nullopt);
    s.operations = fresh;
    const auto r = call(c.tool, s, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.tool << " " << c.args << ": " << tool_error_text(r);
    } else {
      EXPECT_EQ(tool_error_text(r), "ACTION_ARGUMENTS_INVALID: " + c.error) << c.tool << " " << c.args;
      EXPECT_TRUE(fresh->calls().empty());
    }
  }
}

// Asking for page content is refused by presence, so a max_chars of 0 and an empty query fail too.
// html_mode passes when it spells out its default, compact, in either form. The last row breaks
// two rules and gets the seconds message, so that check runs first.
TEST_F(BrowserToolCalls, CurrentPageIsMetadataOnly) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"include_html":false,"html_mode":"compact"})", ""},
      {R"({"html_mode":{"compact":null}})", ""},
      {R"({"html_mode":"raw"})", metadata_message},
      {R"({"include_html":true})", metadata_message},
      {R"({"max_chars":0})", metadata_message},
      {R"({"query":""})", metadata_message},
      {R"({"include_html":true,"timeout":0})", seconds_message},
  };
  for (const auto& [args, error] : cases) {
    auto fresh = std::make_shared<RecordingOperations>();
    auto s = state();
    s.operations = fresh;
    const auto r = call("ilvo_current_page", s, args);
    if (error.empty()) {
      ASSERT_TRUE(r) << args;
      // A success is a single block holding the output record as JSON, with no html key in it.
      ASSERT_EQ(r->blocks.size(), 1u);
      EXPECT_EQ(r->render(), R"({"request_id":"r1","session_id":"s1","page_id":"p1","url":"https://a.example/",)"
                             R"("target_http_status":200,"html_truncated":false,"query_matched":false})");
    } else {
      EXPECT_EQ(tool_error_text(r), "ACTION_ARGUMENTS_INVALID: " + error) << args;
      EXPECT_TRUE(fresh->calls().empty());
    }
  }
}

// Two layers can refuse, and the code in the text tells which did. ACTION_ARGUMENTS_INVALID comes
// from the seconds check that the timed tools share, WAIT_TARGET_INVALID from the wait-and-act
// rules behind it.
TEST_F(BrowserToolCalls, WaitAndActChecksRunAfterTheWrapper) {
  const std::string base = R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"}})";
  struct Case {
    std::string args;
    std::string error;
  };
  // A timeout of 0 breaks a rule in both layers and shows the first one's error. The ceiling of 60
  // on wait belongs to the first layer as well, since the wait-and-act rule asks just for 0 or
  // greater.
  const Case cases[] = {
      {with_key(base, "wait", "-0"), ""},
      {with_key(base, "poll_interval", "0.05"), "WAIT_TARGET_INVALID: poll_interval must be from 0.1 to 2 seconds."},
      {with_key(base, "wait", "70"), "ACTION_ARGUMENTS_INVALID: " + seconds_message},
      {with_key(base, "timeout", "0"), "ACTION_ARGUMENTS_INVALID: " + seconds_message},
      {R"({"wait_for":{"query":"   "},"action":{"name":"n","action":"click"}})",
       "WAIT_TARGET_INVALID: wait_for.query must contain from 1 to 1024 characters."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"scroll"}})",
       "WAIT_TARGET_INVALID: ilvo_wait_and_act supports click, type, clear, press, select, or hover."},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<RecordingOperations>();
    auto s = state();
    s.operations = fresh;
    const auto r = call("ilvo_wait_and_act", s, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.args << ": " << tool_error_text(r);
    } else {
      EXPECT_EQ(tool_error_text(r), c.error) << c.args;
      EXPECT_TRUE(fresh->calls().empty());
    }
  }
}

TEST_F(BrowserToolCalls, EachOperationGetsItsOwnInputs) {
  // unknown differs from the default, so finding it in an operation's input shows that the profile
  // came from this state.
  const auto s = state("s1", CapabilitySupport::unknown);
  ASSERT_TRUE(
      call("ilvo_action", s,
           R"({"observation_id":"o1","actions":[{"action":"scroll","direction":"up","distance":5}],"mode":"visual"})"));
  const auto& a = *ops->action_in;
  // The scroll was translated while the arguments were read: up 5 reaches the operation as delta_y
  // 5.
  EXPECT_EQ(a.args.actions.at(0).delta_y, 5);
  EXPECT_EQ(a.args.mode, IlvoObservationMode::visual);  // the operation refuses it, not the reader
  EXPECT_EQ(a.profile.image_tool_results, CapabilitySupport::unknown);
  EXPECT_EQ(a.client.base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(a.pinned_session, "s1");
  EXPECT_EQ(a.scope, scope);

  // Recall and visual recall pass their records unchecked.
  ASSERT_TRUE(call("ilvo_recall", s, R"({"fields":[],"query":"  "})"));
  // The empty `fields` list arrives as an empty list and not as unset, and the blank query is not
  // trimmed.
  EXPECT_EQ(ops->recall_in->args, (IlvoRecallArgs{{}, "  ", std::vector<std::string>{}}));
  EXPECT_EQ(ops->recall_in->pinned_session, "s1");
  ASSERT_TRUE(call("ilvo_recall_visual", s, R"(["o1", null, 128.5])"));
  // In the array form the null holds the second place, so that 128.5 lands on the third field.
  EXPECT_EQ(ops->recall_visual_in->args.padding_css, 128.5);
  EXPECT_EQ(ops->recall_visual_in->profile.image_tool_results, CapabilitySupport::unknown);

  // Begin task gets the record as read: its operation pins and checks.
  ASSERT_TRUE(call("ilvo_begin_task", s, R"({"task":"auto","session_id":"s9","profile":" "})"));
  EXPECT_EQ(ops->begin_task_in->args.task, TaskMode::auto_);
  // s9 survives although s1 is pinned, unlike in the tools that pin for themselves. The operation
  // receives both, and the blank profile is not refused on the way.
  EXPECT_EQ(ops->begin_task_in->args.session_id, "s9");
  EXPECT_EQ(ops->begin_task_in->pinned_session, "s1");

  // Names are listed in the order the operations ran, so this also shows that none of them ran
  // twice.
  EXPECT_EQ(ops->calls(), (std::vector<std::string>{"action", "recall", "recall_visual", "begin_task"}));
}

TEST_F(BrowserToolCalls, FailuresReachTheModelThroughTheToolErrorMapping) {
  // A parse failure: no operation, the parser's own error.
  const auto parsed = call("ilvo_find", state(), "null");
  ASSERT_FALSE(parsed);
  // rfind from position 0 tests for a prefix. `null` cannot stand for an empty record here because
  // observation_id is required.
  EXPECT_EQ(parsed.error().message.rfind("failed to parse tool arguments: ", 0), 0u);
  EXPECT_EQ(parsed.error().kind, tk::ErrorKind::invalid_arguments);
  EXPECT_TRUE(ops->calls().empty());

  // An operation's error goes through tool_error_json unchanged.
  ops->fail_with =
      IlvoToolError::text(IlvoToolError::Kind::evidence, "There is no current-turn page evidence to recall.");
  const auto failed = call("ilvo_recall", state(), "{}");
  EXPECT_EQ(tool_error_text(failed), "EVIDENCE_UNAVAILABLE: There is no current-turn page evidence to recall.");
  // The code is available apart from the message. It is the same one that to_string() puts before
  // the colon.
  EXPECT_EQ(failed.error().code, "EVIDENCE_UNAVAILABLE");

  ops->fail_with = IlvoToolError::text(IlvoToolError::Kind::join, "the task ended abnormally: boom");
  const auto joined = call("ilvo_capture", state(), R"({"url":"u"})");
  ASSERT_FALSE(joined);
  // For a join error the rendered output is a fixed text, while the detail stays in the
  // IlvoToolError that the result carries.
  EXPECT_EQ(joined.error().output.render(), "the tool failed");
  EXPECT_EQ(tool_error_text(joined), "Ilvo RPC v1 task could not be joined: the task ended abnormally: boom");
}

// Covers the two ways a call can end without its operation's result: the operation throws, or the
// stop token fires while it is still running.
TEST_F(BrowserToolCalls, OperationsRunOnTheirOwnWorker) {
  // A throw in the operation is a join failure; the caller carries on.
  ops->before = [] { throw std::runtime_error("boom"); };
  const auto thrown = call("ilvo_navigate", state(), "{}");
  // The exception does not leave call(). Its what() text, `boom`, ends up at the end of the join
  // message.
  EXPECT_EQ(tool_error_text(thrown), "Ilvo RPC v1 task could not be joined: the task ended abnormally: boom");
  EXPECT_EQ(thrown.error().output.render(), "the tool failed");

  // An abandoned call returns at once; its operation still runs to the end.
  std::promise<void> release;
  // A shared_future can be copied into the hook, which then keeps its own handle on the signal
  // after the call has been abandoned.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  // The hook reports that the operation has begun and then blocks, which holds the operation at a
  // known point. A second set_value() on the same promise would throw, so this hook suits a single
  // operation.
  ops->before = [&started, released] {
    started.set_value();
    released.wait();
  };
  std::stop_source stop;
  // call() blocks its thread, so it gets one of its own through launch::async, leaving this thread
  // free to request the stop.
  std::future<tk::ToolResult> pending = std::async(
      std::launch::async, [&] { return IlvoNavigateTool(state()).call(R"({"url":"u"})", stop.get_token()); });
  // Without this wait the stop could arrive before the operation had begun, and the test would not
  // show a running operation being abandoned.
  started.get_future().wait();
  stop.request_stop();
  // get() has to return while the operation is still blocked, because release is set further down.
  // If call() waited for its operation, the test would hang here.
  EXPECT_EQ(tool_error_text(pending.get()), "Ilvo RPC v1 task could not be joined: the call was abandoned");
  // The recorder notes the name after the hook returns, so the list is still empty at this point.
  EXPECT_TRUE(ops->calls().empty());
  release.set_value();
  // Nothing is left to join once the call has been abandoned, so the test polls until the worker
  // has recorded its call.
  ASSERT_TRUE(test_support::eventually([&] { return !ops->calls().empty(); }));
  EXPECT_EQ(ops->calls(), std::vector<std::string>{"navigate"});
}

// Snapshots in the scope belong to one reading session. When read or observe is about to work on a
// different one, they are dropped.
TEST_F(BrowserToolCalls, ReadAndObservePrepareTheReadingSessionAfterPinning) {
  // Puts one snapshot in place for session S1. It is called again after a switch of session has
  // emptied the list, so that the next step has something to lose.
  auto fill = [&] {
    scope->declare_task(TaskMode::interact, std::nullopt);
    scope->set_reading_session("S1");
    scope->reading().set({ReadingSnapshot{"o1", "https://a.example/", {}, 0}});
  };
  fill();
  // The model asks for s2, but the pin turns that into s1 before the comparison. s1 matches S1, so
  // the comparison ignores case and the snapshot stays.
  ASSERT_TRUE(call("ilvo_read", state("s1"), R"({"session_id":"s2"})"));  // pinned s1: same session
  EXPECT_EQ(scope->reading_snapshots().size(), 1u);
  // With no pin, s2 is a different session and the snapshot goes.
  ASSERT_TRUE(call("ilvo_observe", state(), R"({"session_id":"s2"})"));
  EXPECT_TRUE(scope->reading_snapshots().empty());
  fill();
  ASSERT_TRUE(call("ilvo_read", state(), R"({"session_id":"s2"})"));
  EXPECT_TRUE(scope->reading_snapshots().empty());
  // A refused call leaves the reading state alone.
  fill();
  // The profile is refused because there is no URL and a session_id is given. Switching to s2
  // would have cleared the snapshot, so the profile rule must run before the reading state is
  // touched.
  ASSERT_FALSE(call("ilvo_read", state(), R"({"session_id":"s2","profile":"Work"})"));
  EXPECT_EQ(scope->reading_snapshots().size(), 1u);
}

// The array form works through a tool call too. The output written here has no target_http_status
// key, as for a capture whose status is unset.
TEST_F(BrowserToolCalls, CaptureWritesItsRecord) {
  const auto r = call("ilvo_capture", state(), R"(["https://a.example/"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->render(),
            R"({"request_id":"r2","exit_code":0,"session_id":"s1","url":"https://a.example/","html":"<p>x</p>",)"
            R"("html_truncated":false,"html_mode":"compact","query_matched":false})");
  EXPECT_EQ(ops->capture_in->args.html_mode, IlvoHTMLMode::compact);
}

// With a null operations pointer the tools must report a join error instead of using the pointer.
// The arguments are valid, so the error cannot come from reading them.
TEST_F(BrowserToolCalls, CatalogValuesWithoutOperationsFailCleanly) {
  auto s = state();
  s.operations = nullptr;
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"ilvo_read", "{}"}, {"ilvo_begin_task", R"({"task":"read"})"}, {"ilvo_find", R"({"observation_id":"o"})"}};
  for (const auto& [tool, args] : calls)
    EXPECT_EQ(tool_error_text(call(tool, s, args)), "Ilvo RPC v1 task could not be joined: the tool has no operations")
        << tool;
}

TEST_F(BrowserToolCalls, DelegateToolCopiesTheScopesProfiles) {
  const std::string head =
      "Delegate an interaction goal to a configured decision model after ilvo_begin_task. Supply exact text_values "
      "with field meanings; decision models cannot generate text. Keep planning, reading, visual tasks and final "
      "verification with the host assistant. Returns fresh evidence, completed actions and a handoff reason; never "
      "treat a done choice as proof. Resume by calling again with the remaining goal and supplied values; prior "
      "actions are retained during this response. Optional finish_when predicates verify observable outcomes "
      "separately. Uses the current observed session. Configured decision-model profiles: ";
  // With no profiles configured the description ends right after the colon and space of `head`,
  // and delegation stays switched off in the scope.
  delegate::BrowserTool none(state(), std::nullopt);
  EXPECT_EQ(none.description(), head);
  EXPECT_FALSE(none.has_profiles());
  EXPECT_FALSE(scope->delegate_enabled.load());

  // The profiles are given as b and then a but described as `a, b`, so the names come out sorted.
  scope->delegate_configs.set({{"b", kit::json::Value(1)}, {"a", kit::json::Value(2)}});
  delegate::BrowserTool two(state("s1"), "b");
  EXPECT_EQ(two.description(), head + "a, b");
  EXPECT_TRUE(scope->delegate_enabled.load());
  scope->delegate_configs.set({});  // the tool keeps the copy made when it was built
  EXPECT_EQ(two.description(), head + "a, b");

  std::vector<std::string> keys;
  // Held in a variable because the loop walks references into it. Before C++23 a temporary at this
  // place would be destroyed before the first pass.
  const auto schema = two.parameters();
  for (const auto& [k, v] : schema.as_object().find("properties")->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"goal", "profile", "text_values", "finish_when"}));

  ASSERT_TRUE(two.call(R"({"goal":"open pricing","text_values":[["Email","a@b.c"]]})"));
  const auto& in = *ops->delegate_in;
  EXPECT_EQ(in.args.text_values, (std::vector<delegate::TextValue>{{"Email", "a@b.c"}}));
  // The arguments name no profile; `b` is the one given to the constructor.
  EXPECT_EQ(in.selected_profile, "b");
  EXPECT_EQ(in.pinned_session, "s1");
  // Both profiles arrive although the scope's list was emptied above, so the operation works from
  // the tool's own copy.
  EXPECT_EQ(in.profiles.size(), 2u);
  // text_values may be left out, as its default is an empty list, but it may not be null.
  EXPECT_FALSE(two.call(R"({"goal":"g","text_values":null})"));
}

// An entry stores a definition and can also describe itself again on request. The two must agree
// in name, description and parameters, with and without a pinned session.
TEST_F(BrowserToolCalls, RegisteredEntriesDescribeAsTheirDefinition) {
  for (auto pinned : {std::optional<std::string>(), std::optional<std::string>("s1")}) {
    const auto s = state(pinned, CapabilitySupport::unsupported);
    // begin_task has to stay first, because the check after the loop reads entries[0].
    const tk::ToolEntry entries[] = {
        register_begin_task_tool(BeginTaskTool(s)),
        register_current_page_tool(IlvoCurrentPageTool(s)),
        register_capture_tool(IlvoCaptureTool(s)),
        register_navigate_tool(IlvoNavigateTool(s)),
        register_read_tool(IlvoReadTool(s)),
        register_recall_tool(IlvoRecallTool(s)),
        register_recall_visual_tool(IlvoRecallVisualTool(s)),
        register_observe_tool(IlvoObserveTool(s)),
        register_find_tool(IlvoFindTool(s)),
        register_action_tool(IlvoActionTool(s)),
        register_wait_and_act_tool(IlvoWaitAndActTool(s)),
        register_delegate_browser_tool(delegate::BrowserTool(s, std::nullopt)),
    };
    for (const auto& e : entries) {
      const auto again = e.describe();
      EXPECT_EQ(again.name, e.definition().name);
      EXPECT_EQ(again.description, e.definition().description);
      EXPECT_EQ(kit::json::to_text(again.parameters), kit::json::to_text(e.definition().parameters));
    }
    EXPECT_NE(entries[0].definition().description.find("(image support: unsupported)"), std::string::npos);
  }
  // The image support named in the text follows the state: unsupported in the loop above,
  // supported by the default used here.
  EXPECT_NE(BeginTaskTool(state()).description().find("(image support: supported); source captures"),
            std::string::npos);
}

}  // namespace
}  // namespace ilvo::host
