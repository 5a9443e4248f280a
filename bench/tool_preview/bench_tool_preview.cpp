// A streamed tool call through the tracker, the previews and the event
// channel, against one kit::json parse of the call's final arguments, in one
// run. The arguments (64 KiB, and 16 KiB to show the cost is linear) arrive
// in 8-byte fragments, one Chat Completions chunk each; the decoded chunks
// are built before timing, as the provider turn hands them over. The events
// are received as they come, as the flow drains them while the call streams:
// everything queued is taken after each chunk.
//
// usage: bench_tool_preview [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/synthetic.h"
#include "ilvo/host/stream_report.h"
#include "kit/json/json.h"

namespace {

namespace json = kit::json;

// A 'type' action whose text is page-like prose, `bytes` long in all.
std::string arguments_text(std::size_t bytes) {
  std::mt19937_64 rng(3);
  std::string text = bench::page_text(rng, bytes);
  for (;;) {
    json::Object o{{"observation_id", "obs-1"},
                   {"actions", json::Array{json::Object{{"ref", "e12"}, {"action", "type"}, {"text", text}}}}};
    std::string out = json::to_compact(json::Value(std::move(o)));
    if (out.size() <= bytes) return out;
    text.resize(text.size() - (out.size() - bytes));
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  }
}

std::vector<json::Value> chunks(const std::string& arguments) {
  std::vector<json::Value> out;
  for (std::size_t at = 0; at < arguments.size(); at += 8) {
    json::Object call{{"index", 0}};
    if (at == 0) {
      call.insert_or_assign("id", json::Value("call_1"));
      call.insert_or_assign("type", json::Value("function"));
    }
    json::Object function;
    if (at == 0) function.insert_or_assign("name", json::Value("ilvo_action"));
    function.insert_or_assign("arguments", json::Value(arguments.substr(at, 8)));
    call.insert_or_assign("function", json::Value(std::move(function)));
    json::Object delta{{"tool_calls", json::Array{json::Value(std::move(call))}}};
    out.push_back(json::Object{{"choices", json::Array{json::Object{{"index", 0}, {"delta", std::move(delta)}}}}});
  }
  return out;
}

struct Figures {
  double tracker_ns;
  double parse_ns;
  std::size_t bytes;
};

Figures measure(std::size_t bytes, int runs) {
  const std::string arguments = arguments_text(bytes);
  const auto events = chunks(arguments);
  std::size_t sink = 0;
  const double tracker = bench::median_ns(runs, [&] {
    auto [sender, receiver] = ilvo::host::host_event_channel();
    ilvo::host::ToolPreviews previews(sender);
    ilvo::host::StreamReport report(previews);
    std::vector<ilvo::host::HostEvent> received;
    for (const auto& e : events) {
      report.track_tool_calls(brask::config::ProviderKind::openai_compatible, e);
      receiver.drain_into(received);
      for (const auto& event : received) sink += event.index();
      received.clear();
    }
  });
  const double parse = bench::median_ns(runs, [&] {
    json::Value v;
    json::Error e;
    if (!json::parse(arguments, v, e)) std::exit(1);
    sink += v.as_object().size();
  });
  if (sink == 0) std::exit(1);  // keeps the work from being optimised away
  return {tracker, parse, arguments.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 31;
  const Figures small = measure(16 * 1024, runs);
  const Figures large = measure(64 * 1024, runs);
  for (const Figures& f : {small, large}) {
    std::printf(
        "%6zu bytes in %zu fragments: tracker+previews+events %9.1f us (%5.1f ns/byte), one parse %7.1f us,"
        " ratio %.2f\n",
        f.bytes, (f.bytes + 7) / 8, f.tracker_ns / 1000, f.tracker_ns / f.bytes, f.parse_ns / 1000,
        f.tracker_ns / f.parse_ns);
  }
  std::printf("64 KiB / 16 KiB time per byte: %.2f (1.0 = linear)\n",
              (large.tracker_ns / large.bytes) / (small.tracker_ns / small.bytes));
  std::printf("goal: ratio at 64 KiB <= 10: %s\n", large.tracker_ns / large.parse_ns <= 10 ? "met" : "NOT met");
}
