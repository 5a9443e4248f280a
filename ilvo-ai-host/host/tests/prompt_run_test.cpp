/*
 * Checks how events sent by an agent loop reach a writer while the loop is still running, and how
 * such a run ends: with the queue drained, after a failed write, or on the caller's stop.
 * run_loop_writing_events ties the parts together: the loop sends through a copy of the channel's
 * sender, and the writer records what comes out of the receiver. Where the order of sends and
 * writes matters, semaphores fix it. The last test covers plain values: the run limits and the
 * pinned session sentence.
 */
#include "ilvo/host/prompt_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>

#include "host_events_text.h"

namespace ilvo::host {
namespace {

namespace harness = brask::harness;

// Events that are never replaced in the queue, so each one sent is written.
HostEvent step(std::string name) { return ToolActivity{std::move(name), "", std::nullopt, 0}; }

// The writer captures this, so a Written must stay in place for as long as its writer is used. It
// takes only ToolActivity events, since std::get throws on another kind.
struct Written {
  std::vector<std::string> lines;
  std::optional<std::size_t> fail_at;  // this write fails
  EventWriter writer() {
    return [this](const HostEvent& event) -> std::expected<void, std::error_code> {
      // Only successful writes add a line, so lines.size() is the zero-based index of the current
      // write. With fail_at = 1 the first event is kept and the second fails.
      if (fail_at && lines.size() == *fail_at) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
      lines.push_back(std::get<ToolActivity>(event).id);
      return {};
    };
  }
};

TEST(PromptRunEvents, WrittenInOrderUntilTheQueueIsEmpty) {
  auto [sender, receiver] = host_event_channel();
  Written out;
  // The last callback runs after the loop's final send and may still send itself, so the queue has
  // to be drained after it too.
  const auto outcome = run_loop_writing_events(
      [&, s = sender](std::stop_token) -> std::expected<void, harness::Error> {
        s.send(step("a"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.send(step("b"));
        s.send(step("c"));  // queued as the loop ends
        return {};
      },
      receiver, out.writer(), [&, s = sender] { s.send(step("preview stopped")); });
  EXPECT_TRUE(outcome.loop);
  EXPECT_FALSE(outcome.write_failure);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a", "b", "c", "preview stopped"}));
}

// A writer that falls behind finds only the newest text, whatever was sent
// between the texts; every other event arrives, in order, and the text
// where it was last sent.
TEST(PromptRunEvents, AWriterBehindGetsTheNewestTextOfEachRun) {
  auto [sender, receiver] = host_event_channel();
  std::vector<std::string> lines;
  // The loop waits on taken until the writer holds "H", and the writer waits on sent until the
  // rest is queued. Without both, the writer could take "He" or "W" before newer text replaced it.
  std::binary_semaphore taken{0}, sent{0};
  const EventWriter writer = [&](const HostEvent& event) -> std::expected<void, std::error_code> {
    if (lines.empty()) {
      taken.release();
      sent.acquire();  // the loop sends the rest meanwhile
    }
    lines.push_back(testing::describe(event));
    return {};
  };
  const auto outcome = run_loop_writing_events(
      [&, s = sender](std::stop_token) -> std::expected<void, harness::Error> {
        s.send(AssistantText{"H"});
        taken.acquire();
        for (const char* text : {"He", "Hel", "Hell"}) s.send(AssistantText{text});
        s.send(step("tool"));
        for (const char* text : {"", "W", "Wo"}) s.send(AssistantText{text});
        sent.release();
        return {};
      },
      receiver, writer, {});
  EXPECT_TRUE(outcome.loop);
  // "Wo" replaces even "Hell", which was sent before the tool event, so no text stands between "H"
  // and the tool.
  EXPECT_EQ(lines, (std::vector<std::string>{"text H", "activity tool||-|0", "text Wo"}));
}

TEST(PromptRunEvents, AFailedWriteStopsTheLoopAtOnce) {
  auto [sender, receiver] = host_event_channel();
  Written out{.fail_at = 1};
  bool stopped = false;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_loop_writing_events(
      [&, s = sender](std::stop_token stop) -> std::expected<void, harness::Error> {
        s.send(step("a"));
        s.send(step("b"));
        // A model turn that only ends when stopped.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true and no caller token is passed, so only the stop that follows
        // the failed write can end this wait.
        cv.wait(lock, stop, [] { return false; });
        stopped = stop.stop_requested();
        return std::unexpected(harness::Error::of(harness::Error::Kind::stopped));
      },
      receiver, out.writer(), [] { ADD_FAILURE() << "no previews are reported after a failed write"; });
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(outcome.write_failure);
  EXPECT_EQ(*outcome.write_failure, std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(out.lines, std::vector<std::string>{"a"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(PromptRunEvents, TheCallersStopReachesTheLoop) {
  auto [sender, receiver] = host_event_channel();
  Written out;
  std::stop_source caller;
  // Stopping before the run starts takes timing out of the test: a loop that did not see the stop
  // would return success.
  caller.request_stop();
  const auto outcome = run_loop_writing_events(
      [](std::stop_token stop) -> std::expected<void, harness::Error> {
        if (stop.stop_requested()) return std::unexpected(harness::Error::of(harness::Error::Kind::stopped));
        return {};
      },
      receiver, out.writer(), {}, caller.get_token());
  ASSERT_FALSE(outcome.loop);
  EXPECT_EQ(outcome.loop.error().kind(), harness::Error::Kind::stopped);
}

TEST(RunCommandValues, LimitsAndThePinnedSessionSentence) {
  const std::pair<std::uint64_t, std::uint64_t> limits[] = {{0, 1}, {1, 1}, {24, 24}, {128, 128}, {129, 128}};
  for (const auto& [given, kept] : limits) EXPECT_EQ(run_turn_limit(given), kept) << given;
  // Each turn allows 64 tool calls, so 24 turns give 24 * 64 = 1536.
  EXPECT_EQ(run_tool_call_limit(1), 64u);
  EXPECT_EQ(run_tool_call_limit(24), 1536u);
  EXPECT_EQ(run_tool_call_limit(128), 8192u);
  // Times 64 this would be about twice the largest 64-bit value, so the result saturates instead
  // of wrapping.
  EXPECT_EQ(run_tool_call_limit(std::numeric_limits<std::uint64_t>::max() / 32),
            std::numeric_limits<std::uint64_t>::max());

  EXPECT_EQ(pinned_session_text(std::nullopt), "");
  const auto sentence = pinned_session_text("{session_id}");
  // The id goes in as given: 239 characters of fixed text plus the 12 of "{session_id}".
  EXPECT_EQ(sentence.size(), 251u);
  EXPECT_EQ(pinned_session_text("abc"),
            "Browser tools, when needed, are pinned to session abc. This is browsing context, not a requirement to "
            "browse. Ordinary writing and questions still use a direct answer. Observation refs must come from this "
            "chat and the exact observation shown.");
}

}  // namespace
}  // namespace ilvo::host
