// The pace of a model call's streamed text: the whole text so far, the
// first piece at once, then at most once per interval and only once the
// text has grown by a quarter, and the rest when the call ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_events_text.h"
#include "ilvo/host/stream_report.h"
#include "ilvo/host/tool_previews.h"

namespace ilvo::host {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds at;
  const char* piece;  // null: the call ends (flush_text)
  std::vector<std::string> sent;
};

TEST(StreamReport, TextGoesOutWholeAtASteadyPace) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"pieces within an interval wait for its end, the last ones for the flush",
       {{0ms, "Hel", {"text Hel"}},
        {10ms, "", {}},
        {39ms, "lo", {}},
        {40ms, " wo", {"text Hello wo"}},
        {41ms, "rld", {}},
        {41ms, nullptr, {"text Hello world"}},
        {500ms, nullptr, {}}}},
      {"empty pieces repeat the empty text the call began with: only the first text is sent at once",
       {{0ms, "", {}}, {5ms, nullptr, {}}, {6ms, "a", {"text a"}}, {7ms, nullptr, {}}}},
      {"empty pieces past an interval send no text again, before or after the first",
       {{0ms, "", {}},
        {100ms, "", {}},
        {200ms, "a", {"text a"}},
        {300ms, "", {}},
        {400ms, "", {}},
        {400ms, nullptr, {}},
        {500ms, "b", {"text ab"}},
        {600ms, "", {}},
        {600ms, nullptr, {}}}},
      {"a slow stream reports every piece",
       {{0ms, "a", {"text a"}}, {100ms, "b", {"text ab"}}, {300ms, "c", {"text abc"}}, {300ms, nullptr, {}}}},
      {"a call without text reports nothing", {{0ms, nullptr, {}}}},
      {"a long text waits until it has grown by a quarter of what was sent",
       {{0ms, "aaaaaaaa", {"text aaaaaaaa"}},
        {100ms, "b", {}},
        {200ms, "c", {"text aaaaaaaabc"}},
        {201ms, "dddd", {}},
        {240ms, "", {"text aaaaaaaabcdddd"}},
        {240ms, nullptr, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = host_event_channel();
    ToolPreviews previews(sender);
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    auto now = start;
    StreamReport report(previews, {40ms, [&] { return now; }});
    for (const auto& step : c.steps) {
      now = start + step.at;
      if (step.piece)
        report.stream_text(step.piece);
      else
        report.flush_text();
      std::vector<std::string> sent;
      for (const auto& e : receiver.drain()) sent.push_back(testing::describe(e));
      EXPECT_EQ(sent, step.sent) << "at " << step.at.count() << " ms";
    }
  }
}

// Whatever the pace and the size of the pieces, the texts sent add up to a
// few times the final text, and a short answer still updates at every
// interval as the pieces come.
TEST(StreamReport, TextSentStaysASmallMultipleOfTheTextAtEveryPace) {
  const std::chrono::milliseconds gaps[] = {0ms, 1ms, 4ms, 40ms, 1000ms};
  const std::size_t piece_sizes[] = {1, 20, 200, 4096};
  for (const auto gap : gaps)
    for (const std::size_t piece_size : piece_sizes)
      for (const std::size_t total : {std::size_t{600}, std::size_t{200'000}}) {
        SCOPED_TRACE(::testing::Message() << gap.count() << " ms apart, " << piece_size << "-byte pieces, " << total);
        auto [sender, receiver] = host_event_channel();
        ToolPreviews previews(sender);
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        StreamReport report(previews, {40ms, [&] { return now; }});
        const std::string piece(piece_size, 'x');
        std::size_t sent = 0, events = 0;
        const auto take = [&] {
          for (const auto& e : receiver.drain()) {
            sent += std::get<AssistantText>(e).text.size();
            ++events;
          }
        };
        for (std::size_t streamed = 0; streamed < total; streamed += piece_size, now += gap) {
          report.stream_text(piece);
          take();
        }
        report.flush_text();
        take();
        const std::size_t text = report.text().size();
        EXPECT_LE(sent, 6 * text + piece_size);
        // A piece per interval, each a good part of a short answer: every
        // one is sent, as it would be at the interval alone.
        if (gap >= 40ms && 4 * piece_size >= total) {
          EXPECT_EQ(events, (total + piece_size - 1) / piece_size);
        }
      }
}

}  // namespace
}  // namespace ilvo::host
