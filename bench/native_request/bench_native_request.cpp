// The cost of building one provider request from a long native conversation:
// a synthetic Chat Completions and a Responses conversation of about 50 MB
// (30 screenshots of about 1.5 MB base64, some 2,000 text and JSON items).
// In one run, per dialect: the best time of `request_text()`, the best time
// of Node's JSON.stringify over the same request (parsed once), and of a
// memcpy of the output bytes; then both ratios and the memory a turn adds.
// For reference it also times the same text written into a reused buffer.
//
// usage: bench_native_request [runs]   (node must be on PATH)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/node_peer.h"
#include "bench/synthetic.h"
#include "brask/harness/native/session.h"
#include "kit/json/writer.h"

namespace {

using brask::config::ProviderKind;
using namespace brask::harness::native;
namespace json = kit::json;

constexpr int screenshots = 30;
constexpr std::size_t screenshot_bytes = 1'500'000;
constexpr int turns = 1000;  // an assistant item and a tool result each

using bench::base64_noise;
using bench::page_text;

Session conversation(ProviderKind kind) {
  std::mt19937_64 rng(7);
  auto s = Session::create(
      kind, brask::provider::ChatRequest{.model = "m", .conversation = {{"user", "Compare the prices."}}},
      "You are a browsing agent.", [](std::string_view) { return std::optional<brask::provider::OpenAIModelTerms>{}; });
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
    std::exit(1);
  }
  for (int t = 0; t < turns; ++t) {
    const std::string id = "call_" + std::to_string(t);
    const std::string arguments =
        R"({"url":"https://shop.example/item/)" + std::to_string(t) + R"(","mode":"semantic"})";
    std::vector<json::Value> items;
    if (kind == ProviderKind::openai) {
      items.push_back(
          json::Object{{"type", "function_call"}, {"call_id", id}, {"name", "ilvo_find"}, {"arguments", arguments}});
    } else {
      items.push_back(json::Object{
          {"role", "assistant"},
          {"content", "Looking at item " + std::to_string(t) + "."},
          {"tool_calls",
           json::Array{json::Object{{"type", "function"},
                                    {"id", id},
                                    {"function", json::Object{{"name", "ilvo_find"}, {"arguments", arguments}}}}}}});
    }
    s->append_assistant(std::move(items), std::vector<ToolCall>{{id, "ilvo_find", arguments}});
    ToolCallResult r{.call_id = id, .name = "ilvo_find", .arguments = arguments};
    r.output = json::Object{{"page_id", "p" + std::to_string(t)},
                            {"title", "Item " + std::to_string(t)},
                            {"text", page_text(rng, 2'000)},
                            {"links", json::Array{"https://shop.example/a", "https://shop.example/b"}},
                            {"score", 0.5 + t}};
    if (t % (turns / screenshots) == 0) r.images.push_back({"image/png", base64_noise(rng, screenshot_bytes)});
    if (!s->results(std::span(&r, 1))) std::exit(1);
  }
  return std::move(*s);
}

template <class F>
double best_ns(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

double node_stringify_ns(const std::string& text, int runs) {
  return bench::node_peer_ns(text, "native-request", [&](const std::string& file) {
    return std::vector<std::string>{"node", "--max-old-space-size=4096", BENCH_PEER, file, std::to_string(runs)};
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  for (auto [kind, name] :
       {std::pair{ProviderKind::openrouter, "Chat Completions"}, std::pair{ProviderKind::openai, "Responses"}}) {
    const Session s = conversation(kind);
    std::string text = s.request_text();  // the first turn sizes the buffer
    const double ours = best_ns(runs, [&] {
      std::string t = s.request_text();
      if (t.size() != text.size()) std::exit(1);
    });
    // The same into a buffer kept from the last turn: what is left without
    // the page faults of a fresh 50 MB allocation.
    std::string reused;
    reused.reserve(text.size());
    const double ours_reused = best_ns(runs, [&] {
      reused.clear();
      s.append_request_text(reused);
    });
    std::string copy(text.size(), '\0');
    const double copy_ns = best_ns(runs, [&] {
      std::memcpy(copy.data(), text.data(), text.size());
      asm volatile("" : : "r"(copy.data()) : "memory");
    });
    const double node = node_stringify_ns(text, runs);
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("%s: %zu items, request %.1f MB\n", name, s.conversation().size(), mb);
    std::printf("  request_text   %8.2f ms  (%.2f GB/s)\n", ours / 1e6, static_cast<double>(text.size()) / ours);
    std::printf("  reused buffer  %8.2f ms  (append_request_text)\n", ours_reused / 1e6);
    std::printf("  JSON.stringify %8.2f ms  (node, best of %d)\n", node / 1e6, runs);
    std::printf("  memcpy         %8.2f ms\n", copy_ns / 1e6);
    std::printf("  ours / node = %.2f   ours / memcpy = %.2f\n", ours / node, ours / copy_ns);
    std::printf("  extra memory per turn: %.1f MB (the request text; no copy of the body or the conversation)\n", mb);
  }
}
