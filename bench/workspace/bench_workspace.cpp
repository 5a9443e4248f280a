// Reading a stored chat history: 10k chat message rows, each with about
// 2 KB of completed work and a decision, plus the token usage maps of 100
// workspace sessions, read from their column texts into the workspace
// records. For scale, the same texts parsed into a generic Value in the same
// run (bench/run prints the ratio).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ilvo/models/workspace/chats.h"

namespace {

namespace ws = ilvo::models::workspace;

// Builds synthetic column texts once, then times two readers over the same strings: the workspace
// record parsers and the generic kit::json parser. The generators fill workspace records and
// serialise them, except for the decisions, which are written directly as JSON. history() keeps
// the texts for the process and is called before each timed loop, so building them is not
// measured. Both benchmarks report throughput over the same byte total, which makes their figures
// comparable.
constexpr std::size_t kMessages = 10000;
constexpr std::size_t kSessions = 100;
constexpr std::size_t kWorkBytes = 2048;

ws::WorkspaceToolAction action(std::size_t m, std::size_t i) {
  ws::WorkspaceToolAction a;
  a.id = "call_" + std::to_string(m) + "_" + std::to_string(i);
  a.tool_name = i % 2 ? "navigate" : "read_page";
  a.status = "completed";
  a.arguments = R"({"url":"https://shop.example/items/)" + std::to_string(i) + R"(?page=2","wait":true})";
  // Curly quotes, a dash and an accented letter give the readers multi-byte UTF-8, while the
  // newline and the backslash must be escaped in JSON.
  a.output = "Loaded “Item " + std::to_string(i) + "” – 3 tables, 14 links\nfirst row: café \\ 12.50";
  a.output_truncated = i % 5 == 0;
  if (i % 4 == 0) a.images.push_back({"image/png", std::string(96, 'A')});
  return a;
}

// One message's completed work, grown by activities and actions to about kWorkBytes.
std::string completed_work_text(std::size_t m) {
  ws::WorkspaceCompletedWork w;
  w.elapsedTime = 1.25 + static_cast<double>(m % 97);
  w.wasInterrupted = m % 11 == 0;
  // Creates the empty map first, since the loop below inserts through actions->.
  w.actions.emplace();
  // The size is taken by serialising the whole record before each step, so the text ends at or
  // just above kWorkBytes, over by less than one activity and action.
  for (std::size_t i = 0; kit::json::to_text(w).size() < kWorkBytes; ++i) {
    w.activities.push_back({"act-" + std::to_string(i), "Step " + std::to_string(i) + " of the task",
                            i % 3 ? std::optional<std::string>("detail text for the step") : std::nullopt,
                            i % 7 ? "completed" : "failed"});
    w.actions->emplace("call_" + std::to_string(i), action(m, i));
  }
  return kit::json::to_text(w);
}

std::string usage_text(std::size_t s) {
  ws::WorkspaceTokenUsageMap usage;
  for (std::size_t i = 0; i < 20; ++i) {
    ws::WorkspaceTokenUsage u;
    u.modelCalls = 3 + i;
    u.reportedModelCalls = 3 + i;
    u.inputTokens = 1000 * (s + i);
    u.outputTokens = 200 * i;
    // For s = 2 and i = 3 this is 5000 input plus 600 output, 5600 in all.
    u.knownTokens = u.inputTokens + u.outputTokens;
    u.cachedInputTokens = 400;
    u.providerReportedCostUSD = 0.0125 * static_cast<double>(i);
    if (i % 2) u.contextPricingUsage = ws::WorkspaceContextPricingUsage{0.5, 0.25, 1.0};
    // The provider number keeps the 20 keys of a map distinct; the model number is the same
    // throughout one map, so s = 9 and i = 3 give "provider-3/model-2".
    usage.emplace("provider-" + std::to_string(i) + "/model-" + std::to_string(s % 7), u);
  }
  return kit::json::to_text(usage);
}

struct History {
  std::vector<std::string> work, decisions, usage;
  std::size_t bytes = 0;
};

const History& history() {
  static const History h = [] {
    History h;
    for (std::size_t m = 0; m < kMessages; ++m) {
      h.work.push_back(completed_work_text(m));
      h.decisions.push_back(R"({"status":"done","actions":)" + std::to_string(m % 9) + R"(,"confidence":0.875})");
      // Counts exactly the texts that one pass of either benchmark reads.
      h.bytes += h.work.back().size() + h.decisions.back().size();
    }
    for (std::size_t s = 0; s < kSessions; ++s) {
      h.usage.push_back(usage_text(s));
      h.bytes += h.usage.back().size();
    }
    return h;
  }();
  return h;
}

void BM_ReadChatHistoryRecords(benchmark::State& state) {
  const History& h = history();
  for (auto _ : state) {
    for (std::size_t m = 0; m < kMessages; ++m) {
      auto work = ws::parse_workspace_completed_work(h.work[m]);
      auto decision = ws::parse_workspace_decision(h.decisions[m]);
      if (!work || !decision) {
        // SkipWithError only marks the run as failed, so the return is needed to leave the loop.
        state.SkipWithError("a message column did not read");
        return;
      }
      benchmark::DoNotOptimize(work);
      benchmark::DoNotOptimize(decision);
    }
    for (const auto& text : h.usage) {
      auto usage = ws::parse_workspace_usage(text);
      if (!usage) {
        state.SkipWithError(usage.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(usage);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.bytes));
  // The size of one pass over the history, not multiplied by the iterations.
  state.counters["MiB"] = static_cast<double>(h.bytes) / (1 << 20);
}
BENCHMARK(BM_ReadChatHistoryRecords)->Unit(benchmark::kMillisecond);

void BM_ParseChatHistoryAsValue(benchmark::State& state) {
  const History& h = history();
  auto parse = [&](const std::string& text) {
    // A fresh Value for each text puts building and freeing its tree inside the timing, as with
    // the records above.
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(text, v, e)) state.SkipWithError(e.to_string().c_str());
    benchmark::DoNotOptimize(v);
  };
  for (auto _ : state) {
    for (std::size_t m = 0; m < kMessages; ++m) {
      parse(h.work[m]);
      parse(h.decisions[m]);
    }
    for (const auto& text : h.usage) parse(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.bytes));
}
BENCHMARK(BM_ParseChatHistoryAsValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
