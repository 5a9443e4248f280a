/*
 * Runs the agent turn loop with a scripted model and a scripted tool host, then checks how the run
 * ended, which tools ran and what the session holds. ScriptedTurn takes the next reply and appends
 * it to the session; the loop checks its calls, has the host run them and passes the results
 * through the model back to the session before the next turn. A reply without calls ends the run
 * as its answer. The later tests cover a tool that blocks past the deadline, a stop by the caller
 * and a thread that cannot start.
 */
#include "brask/harness/turn_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "fixtures.h"
#include "kit/sync/worker.h"
#include "test_support/eventually.h"
#include "test_support/thread_starts.h"

namespace brask::harness::testing {
namespace {

using namespace std::chrono_literals;

struct Reply {
  std::string text;
  std::vector<native::ToolCall> calls;
};

// Plays the model's replies in order; like the real turns it hands each
// reply to the session as its last step.
struct ScriptedTurn {
  // An entry may also be an error, which fails that turn before the session is touched.
  std::deque<std::expected<Reply, Error>> replies;
  int turns = 0;

  std::expected<TurnOutput, Error> operator()(Session& session, std::span<const native::ToolDefinition>,
                                              std::stop_token) {
    // Counted before anything can fail, so a count of 0 proves that the loop did not start a turn.
    ++turns;
    // Running out of replies is an error, so a loop that takes one turn too many is noticed
    // instead of ending quietly.
    if (replies.empty()) return std::unexpected(Error::other("script ended"));
    auto next = std::move(replies.front());
    replies.pop_front();
    if (!next) return std::unexpected(next.error());
    std::vector<kit::json::Value> items;
    // Native reply items are built just for a session with a native form; a local one gets an
    // empty list.
    if (session.native()) items = reply_items(session.connection().provider, next->text, next->calls);
    // If the session refuses the reply, its error becomes the turn's error and the loop does not
    // get to see the calls.
    if (auto done = session.append_assistant_turn(next->text, next->calls, std::move(items)); !done)
      return std::unexpected(done.error());
    return TurnOutput{next->text, next->calls};
  }
};

struct TestModel {
  Session s;
  std::string answer;
  int results_calls = 0;

  Session& session() { return s; }
  Conversation conversation() { return s.conversation(); }
  std::expected<void, Error> report_turn(const std::expected<TurnOutput, Error>& outcome) {
    // Text that comes along with tool calls is not the answer. In the script "thinking" with a
    // call, then "answer", only the second is stored.
    if (outcome && outcome->calls.empty()) answer = outcome->text;
    return {};
  }
  std::expected<void, Error> results(std::vector<native::ToolCallResult> results) {
    // Counted before the session is asked, so 0 means that the loop did not hand over any results,
    // not that the session refused them.
    ++results_calls;
    return s.results(results);
  }
};

// The policy-like model also compacts before each turn.
struct CompactingModel : TestModel {
  // TestModel has no such method and runs in the same loop, so the loop treats it as optional. The
  // conversation is returned whether or not it was shortened.
  std::expected<std::optional<Conversation>, Error> compact_conversation() {
    auto done = s.compact_conversation();
    if (!done) return std::unexpected(done.error());
    return std::optional<Conversation>(s.conversation());
  }
};

// Offers tools "a" and "b"; answers each call with the next scripted output.
struct TestHost {
  std::vector<native::ToolDefinition> offered{{"a", "", json::Object{}}, {"b", "", json::Object{}}};
  std::deque<ToolOutput> outputs;
  std::vector<std::string> ran;  // call IDs

  std::expected<std::vector<native::ToolDefinition>, Error> tools() { return offered; }
  std::expected<ToolOutput, Error> call_tool(const native::ToolCall& call, std::stop_token) {
    // Recorded on entry, so a call that later blocks or fails is listed too, and the list shows
    // the order in which calls started.
    ran.push_back(call.id);
    if (outputs.empty()) return ToolOutput{.text = "ok"};
    auto out = std::move(outputs.front());
    outputs.pop_front();
    return out;
  }
};

// Answers calls of tools it did not offer, as the browser host does.
struct AnsweringHost : TestHost {
  // Having this method changes what the loop does: with it an unknown tool gets an error result
  // and the run goes on, without it the whole batch is refused. The call is not added to `ran`,
  // since no tool ran.
  std::expected<ToolOutput, Error> unavailable_tool(const native::ToolCall& call) {
    return ToolOutput{.text = "TOOL_UNAVAILABLE: " + call.name, .is_error = true};
  }
};

TestModel model(ProviderKind kind = ProviderKind::openrouter) {
  // The session gets one prompt, because the loop refuses an empty conversation. Tests that count
  // messages have to include it.
  TestModel m{native_session(kind)};
  EXPECT_TRUE(m.s.append_user("go"));
  return m;
}

native::ToolCall call(std::string id, std::string name = "a", std::string args = "{}") {
  return {std::move(id), std::move(name), std::move(args)};
}
Reply calls(std::vector<native::ToolCall> c) { return {"", std::move(c)}; }

// The values are model turns, tool calls over the whole run, and the deadline.
const RunLimits limits3{3, 192, 600s};

// Reduces a run to one string, so a table can list success as "ok" next to the error texts.
template <class H, class M>
std::string run_error(H& host, M& m, RunLimits limits, ScriptedTurn& turn) {
  auto r = run_agent_turns(host, m, limits, turn);
  return r ? "ok" : r.error().to_string();
}

const std::string turn_limit =
    "The run reached its model-turn limit. Pending tool calls were not executed. Review the activity and send a "
    "follow-up to continue.";

TEST(TurnLoop, LimitsAndReplyChecks) {
  struct Case {
    const char* what;
    RunLimits limits;
    // An empty list makes the first turn fail with "script ended". The cases with a zero limit
    // also have no replies but expect the limit error, which shows that limits are checked before
    // a turn is taken.
    std::vector<Reply> replies;
    std::string error;
    std::vector<std::string> ran;
  };
  // Calls in the last allowed turn are not run, since no turn is left to read their results. The
  // tool limit counts over the whole run and is applied to whole batches: after 3 calls with a
  // limit of 5, 2 more fit, but 3 more would make 6, so none of those three runs. The longest
  // duration checks that adding the deadline to the current time does not overflow into one
  // already past.
  const Case cases[] = {
      {"answer in the only turn", {1, 64, 600s}, {{"ok", {}}}, "ok", {}},
      {"calls in the only turn", {1, 64, 600s}, {calls({call("1")})}, turn_limit, {}},
      {"calls in the third of three turns",
       limits3,
       {calls({call("1")}), calls({call("2")}), calls({call("3")})},
       turn_limit,
       {"1", "2"}},
      {"two calls within a limit of 5 after 3",
       {10, 5, 600s},
       {calls({call("1"), call("2"), call("3")}), calls({call("4"), call("5")}), {"done", {}}},
       "ok",
       {"1", "2", "3", "4", "5"}},
      {"three calls beyond a limit of 5 after 3",
       {10, 5, 600s},
       {calls({call("1"), call("2"), call("3")}), calls({call("4"), call("5"), call("6")})},
       "The run reached its 5-tool limit. Review the activity and send a follow-up to continue.",
       {"1", "2", "3"}},
      {"tool limit reported before the turn limit",
       {1, 0, 600s},
       {calls({call("1")})},
       "The run reached its 0-tool limit. Review the activity and send a follow-up to continue.",
       {}},
      {"repeated call ID",
       limits3,
       {calls({call("1"), call("1", "b")})},
       "Tool call IDs must be nonempty and unique within a turn.",
       {}},
      {"blank answer", limits3, {{"  ", {}}}, "The model returned no text or tool calls.", {}},
      {"zero model turns", {0, 1, 600s}, {}, "Model-turn limit and deadline must be positive.", {}},
      {"zero deadline", {1, 1, 0s}, {}, "Model-turn limit and deadline must be positive.", {}},
      {"a deadline past any clock",
       {2, 2, std::chrono::nanoseconds::max()},
       {calls({call("1")}), {"ok", {}}},
       "ok",
       {"1"}},
      {"a failed turn", limits3, {std::vector<Reply>{}}, "script ended", {}},
  };
  for (const auto& c : cases) {
    TestHost host;
    auto m = model();
    ScriptedTurn turn;
    for (const auto& r : c.replies) turn.replies.emplace_back(r);
    EXPECT_EQ(run_error(host, m, c.limits, turn), c.error) << c.what;
    // The list of calls is compared even when the run fails, because a correct message could still
    // hide a tool that had already run.
    EXPECT_EQ(host.ran, c.ran) << c.what;
  }
}

// The hook refuses a bad call before the session changes; the loop's own
// checks then never see it.
TEST(TurnLoop, BadCallsRunNothing) {
  const std::pair<native::ToolCall, std::string> cases[] = {
      {call("2", ""), "a tool name cannot be empty"},
      {call("2", "a", "{"), "Invalid tool arguments; no tools executed: "}};
  for (const auto& [bad, error] : cases) {
    TestHost host;
    auto m = model();
    // The valid call stands first in the batch and must not run either.
    ScriptedTurn turn{{calls({call("1"), bad})}};
    EXPECT_TRUE(run_error(host, m, limits3, turn).starts_with(error));
    EXPECT_TRUE(host.ran.empty());
    // Only the prompt remains, so the refused reply left nothing in the conversation.
    EXPECT_EQ(m.s.conversation().size(), 1u);
    // The loop's check alone, as a turn that does not use the hook would meet it.
    auto checked = check_tool_calls(std::vector<native::ToolCall>{call("1"), bad});
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().to_string().starts_with(error));
  }
}

// A turn hands the session a call without an ID (Gemini may send ""); the
// session names it, so the loop's check passes and the call runs under that
// local ID. The check alone still refuses an empty ID.
TEST(TurnLoop, AnEmptyCallIdRunsUnderALocalOne) {
  TestHost host;
  auto m = model();
  // Two calls lack an ID, which also tests that the made-up IDs differ. If they were equal, the
  // uniqueness check would refuse the batch.
  ScriptedTurn turn{{calls({call("1"), call(""), call("")}), Reply{"ok", {}}}};
  EXPECT_EQ(run_error(host, m, limits3, turn), "ok");
  ASSERT_EQ(host.ran.size(), 3u);
  EXPECT_EQ(host.ran[0], "1");
  EXPECT_TRUE(host.ran[1].starts_with("brask-")) << host.ran[1];
  EXPECT_TRUE(host.ran[2].starts_with("brask-")) << host.ran[2];
  EXPECT_NE(host.ran[1], host.ran[2]);
  auto checked = check_tool_calls(std::vector<native::ToolCall>{call("1"), call("")});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(), "Tool call IDs must be nonempty and unique within a turn.");
}

TEST(TurnLoop, ToolDefinitionsAreCheckedBeforeAnyTurn) {
  // In the last case the second definition breaks both rules, a repeated name and parameters that
  // are not an object, and the parameter error is the one reported.
  const std::pair<std::vector<native::ToolDefinition>, std::string> cases[] = {
      {{{"a", "", json::Object{}}, {"a", "", json::Object{}}}, "Tool names must be nonempty and unique."},
      {{{"", "", json::Object{}}}, "Tool names must be nonempty and unique."},
      {{{"a", "", json::Value(true)}}, "Tool parameters must be a JSON schema object."},
      // The first offending definition decides.
      {{{"a", "", json::Object{}}, {"a", "", json::Value(true)}}, "Tool parameters must be a JSON schema object."}};
  for (const auto& [tools, error] : cases) {
    TestHost host;
    host.offered = tools;
    auto m = model();
    ScriptedTurn turn{{Reply{"ok", {}}}};
    EXPECT_EQ(run_error(host, m, limits3, turn), error);
    // A good reply was waiting in the script, so it was the definitions alone that kept the turn
    // from starting.
    EXPECT_EQ(turn.turns, 0);
  }
  TestHost host;
  // Built without model(), so the session has no prompt yet.
  TestModel empty{native_session(ProviderKind::openai)};
  ScriptedTurn turn;
  EXPECT_EQ(run_error(host, empty, limits3, turn), "A conversation must contain a message.");
}

TEST(TurnLoop, UnofferedToolsAreNeverRun) {
  {
    TestHost host;
    auto m = model();
    ScriptedTurn turn{{calls({call("1"), call("2", "gone")})}};
    EXPECT_EQ(run_error(host, m, limits3, turn),
              "The model requested an unavailable tool: gone. No tools in this batch were executed.");
    // Call 1 names an offered tool, yet it must not run either: the batch is checked in full
    // before its first call starts.
    EXPECT_TRUE(host.ran.empty());
  }
  AnsweringHost host;
  auto m = model();
  ScriptedTurn turn{{calls({call("1"), call("2", "gone")}), Reply{"done", {}}}};
  EXPECT_EQ(run_error(host, m, limits3, turn), "ok");
  EXPECT_EQ(host.ran, std::vector<std::string>{"1"});
  // Message 0 is the prompt, 1 the reply with the calls and 2 the results. The rejected call keeps
  // its place, so parts[1] answers the second call.
  const auto& results = *m.s.conversation()[2];
  const auto& rejected = std::get<ToolResultPart>(results.parts[1]);
  EXPECT_EQ(std::get<TextItem>(rejected.content[0]).text, "TOOL_UNAVAILABLE: gone");
  EXPECT_EQ(m.answer, "done");
}

TEST(TurnLoop, ToolOutputsBecomeResults) {
  TestHost host;
  host.outputs = {ToolOutput{.text = R"({"n": 1})"}, ToolOutput{.text = "plain", .images = {{"image/png", "AAAA"}}}};
  auto m = model();
  ScriptedTurn turn{{calls({call("1", "a", R"({ "x" : [1, 2] })"), call("2", "b")}), Reply{"done", {}}}};
  ASSERT_EQ(run_error(host, m, limits3, turn), "ok");
  const auto& results = *m.s.conversation()[2];
  // Tool output that parses as JSON becomes a JSON item, while "plain" does not parse and stays
  // text.
  EXPECT_EQ(std::get<JsonItem>(std::get<ToolResultPart>(results.parts[0]).content[0]).value, parse(R"({"n":1})"));
  EXPECT_EQ(std::get<TextItem>(std::get<ToolResultPart>(results.parts[1]).content[0]).text, "plain");
  // The arguments are written out again in compact form, so the spaces in the model's text are
  // gone.
  EXPECT_EQ(m.s.native()->result_slots()[0].arguments, R"({"x":[1,2]})");

  TestHost upper;
  // Media types are compared with case, so image/JPEG is not accepted as image/jpeg.
  upper.outputs = {ToolOutput{.text = "x", .images = {{"image/JPEG", "AAAA"}}}};
  auto m2 = model();
  ScriptedTurn turn2{{calls({call("1")})}};
  EXPECT_EQ(run_error(upper, m2, limits3, turn2), "Unsupported image media type.");
  // The loop finds the bad image itself, before the model is given any results.
  EXPECT_EQ(m2.results_calls, 0);
}

// Full runs on every dialect and on a local session: the forms stay in step.
TEST(TurnLoop, RunsOnEveryModelForm) {
  // A run of this script makes six messages: the prompt, two call turns each followed by its
  // results, and the answer. That gives seven boundaries, and the three calls give three slots of
  // each kind.
  const Reply script[] = {calls({call("1"), call("2", "b", R"({"q":"x"})")}), Reply{"thinking", {call("3")}},
                          Reply{"answer", {}}};
  for (auto kind : dialect_kinds) {
    TestHost host;
    auto m = model(kind);
    ScriptedTurn turn;
    for (const auto& r : script) turn.replies.emplace_back(r);
    ASSERT_EQ(run_error(host, m, limits3, turn), "ok");
    EXPECT_EQ(m.answer, "answer");
    EXPECT_EQ(m.s.conversation().size(), 6u);
    ASSERT_EQ(m.s.boundaries().size(), 7u);
    EXPECT_EQ(m.s.boundaries().back(), m.s.native()->conversation().size());
    EXPECT_EQ(m.s.native()->call_slots().size(), 3u);
    EXPECT_EQ(m.s.native()->result_slots().size(), 3u);
  }
  auto [s, local] = local_session(compaction::Compaction{1, 2, 4000});
  // The inner braces fill the TestModel base. The session is moved into it, so from here on it is
  // reached through m.s, while `local` still refers to the model behind it.
  CompactingModel m{{std::move(s)}};
  ASSERT_TRUE(m.s.append_user("go"));
  TestHost host;
  ScriptedTurn turn;
  for (const auto& r : script) turn.replies.emplace_back(r);
  ASSERT_EQ(run_error(host, m, limits3, turn), "ok");
  // Compaction may have shortened the conversation, so just the agreement of the two counts is
  // checked, not a fixed number.
  EXPECT_EQ(local->count(), m.s.conversation().size());
}

// A tool body that blocks past the deadline: the run ends with the deadline
// message at once; the body finishes later on its worker and its result
// reaches nobody.
struct BlockingHost : TestHost {
  std::shared_future<void> release;
  // Shared because the body can outlive the call that started it. Its closure takes copies of this
  // and of `release`, so finishing late does not touch the host.
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();
  std::promise<void> started;

  std::expected<ToolOutput, Error> call_tool(const native::ToolCall& call, std::stop_token stop) {
    ran.push_back(call.id);
    // A promise can be set once, so a second call on the same host would throw. Each round of the
    // test makes a new host with a single call.
    started.set_value();
    auto out = kit::sync::run_on_worker(stop, [release = release, finished = finished] {
      release.wait();
      finished->set_value();
      return ToolOutput{.text = "late"};
    });
    // Reached when the wait was given up before the body finished. The run must still report its
    // own deadline or stop error instead of this one.
    if (!out) return std::unexpected(Error::other("abandoned"));
    return *out;
  }
};

TEST(TurnLoop, DeadlineAndCallerStopDuringAToolCall) {
  for (bool caller_stops : {false, true}) {
    std::promise<void> release;
    BlockingHost host;
    host.release = release.get_future().share();
    auto finished = host.finished->get_future();
    auto started = host.started.get_future();
    auto m = model();
    ScriptedTurn turn{{calls({call("1")}), Reply{"done", {}}}};
    std::stop_source caller;
    // Declared after the objects its thread uses, so it is destroyed, and thereby joined, before
    // they are.
    std::jthread stopper;
    if (caller_stops)
      stopper = std::jthread([&] {
        // Waiting for the tool to start makes the stop arrive during the call. An earlier stop
        // could end the run before the tool is reached.
        started.wait();
        caller.request_stop();
      });
    // The run must reach the tool before its deadline passes, so even the
    // deadline that ends it is one no live run misses.
    const RunLimits limits{
        3, 10, caller_stops ? std::chrono::nanoseconds(600s) : std::chrono::nanoseconds(test_support::kLiveReplyLimit)};
    auto r = run_agent_turns(host, m, limits, turn, caller.get_token());
    ASSERT_FALSE(r);
    if (caller_stops)
      EXPECT_EQ(r.error().kind(), Error::Kind::stopped);
    else
      EXPECT_EQ(r.error().to_string(),
                "The run reached its deadline. Review the activity and send a follow-up to continue.");
    EXPECT_EQ(host.ran, std::vector<std::string>{"1"});
    // A wait of zero just polls. The timeout shows that the body is still blocked, so the run
    // returned without waiting for it.
    EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);  // still running
    // The body must be released before the wait below, or both would block forever. Once it is
    // done, the checks that follow prove that its late result was dropped.
    release.set_value();
    finished.wait();
    EXPECT_EQ(m.results_calls, 0);
    EXPECT_EQ(m.s.conversation().size(), 2u);  // the prompt and the reply with the call
  }
}

// A deadline watcher the system cannot start (the run itself often runs on
// a worker thread, where an exception would end the process) is the run's
// error before any turn; once threads start again, the run goes on.
TEST(TurnLoop, AWatcherThatCannotStartIsTheRunsError) {
  TestHost host;
  auto m = model();
  ScriptedTurn turn{{Reply{"done", {}}}};
  test_support::FailingThreadStarts failing;
  // Where thread starts cannot be made to fail, the run would simply succeed, so the test is
  // skipped rather than failed.
  if (!failing.effective()) GTEST_SKIP() << "thread starts do not fail here";
  auto r = run_agent_turns(host, m, limits3, turn);
  // Restored before the checks, since a failed ASSERT returns at once and the second run needs
  // working threads.
  failing.restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::thread_start);
  EXPECT_EQ(r.error().to_string(), "Could not start the AI runtime: Resource temporarily unavailable");
  EXPECT_EQ(turn.turns, 0);
  // The scripted reply is still unused because no turn was taken, so the same model and script can
  // now finish the run.
  EXPECT_EQ(run_error(host, m, limits3, turn), "ok");
}

}  // namespace
}  // namespace brask::harness::testing
