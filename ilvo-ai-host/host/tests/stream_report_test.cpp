// The pace of a model call's streamed text: the whole text so far, the
// first piece at once, then at most once per interval, and the rest when
// the call ends.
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
      {"an empty first piece is still reported at once",
       {{0ms, "", {"text "}}, {5ms, nullptr, {}}, {6ms, "a", {}}, {7ms, nullptr, {"text a"}}}},
      {"a slow stream reports every piece",
       {{0ms, "a", {"text a"}}, {100ms, "b", {"text ab"}}, {300ms, "c", {"text abc"}}, {300ms, nullptr, {}}}},
      {"a call without text reports nothing", {{0ms, nullptr, {}}}},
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

}  // namespace
}  // namespace ilvo::host
