// One input-token estimate over a 200-message conversation holding 40
// base64 screenshots, against kit::json's compact writing of the same
// conversation, in one run. The conversation is built before timing, both
// as neutral messages (for the estimate) and as one JSON value with the
// same texts, arguments and image data (for the writer).
//
// usage: bench_input_budget [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/synthetic.h"
#include "ilvo/host/input_budget.h"
#include "kit/json/json.h"
#include "kit/text/base64.h"

namespace {

namespace h = brask::harness;
namespace json = kit::json;

constexpr int messages = 200;
constexpr int screenshots = 40;
constexpr std::size_t screenshot_bytes = 300'000;

// A PNG signature and header chunk for 1280x800, then noise: the estimate
// reads only the header, the writer copies every byte.
std::string screenshot(std::mt19937_64& rng) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x05\x00\0\0\x03\x20\x08\x02\0\0\0\0\0\0\0", 33);
  while (bytes.size() < screenshot_bytes) bytes.push_back(static_cast<char>(rng()));
  return kit::text::base64_encode(bytes);
}

struct Conversation {
  std::vector<h::MessagePtr> history;
  h::Message prompt;
  json::Value as_json;
};

Conversation build() {
  std::mt19937_64 rng(11);
  Conversation c;
  json::Array out;
  int shots = 0;
  for (int i = 0; i < messages; ++i) {
    const std::string call_id = "call_" + std::to_string(i / 2);
    if (i % 2 == 0) {
      json::Value arguments = json::Object{{"observation_id", "obs-" + std::to_string(i)}, {"query", "price"}};
      c.history.push_back(std::make_shared<const h::Message>(h::Message{
          h::Role::assistant,
          std::nullopt,
          {h::TextPart{"Looking at the next page."}, h::ToolCallPart{call_id, call_id, "ilvo_read", arguments}}}));
      out.push_back(json::Object{{"role", "assistant"},
                                 {"text", "Looking at the next page."},
                                 {"call_id", call_id},
                                 {"arguments", arguments}});
    } else {
      std::vector<h::ContentItem> items{h::TextItem{bench::page_text(rng, 3000)}};
      json::Array content{json::Value(std::get<h::TextItem>(items[0]).text)};
      if (shots < screenshots && (i % 10 == 1 || i % 10 == 5)) {
        items.push_back(h::ImageItem{h::ImageItem::Form::base64, screenshot(rng), "image/png"});
        content.push_back(json::Object{{"media_type", "image/png"}, {"data", std::get<h::ImageItem>(items[1]).data}});
        ++shots;
      }
      c.history.push_back(std::make_shared<const h::Message>(h::Message{
          h::Role::user, std::nullopt, {h::ToolResultPart{call_id, call_id, "ilvo_read", std::move(items)}}}));
      out.push_back(json::Object{{"role", "user"}, {"call_id", call_id}, {"content", std::move(content)}});
    }
  }
  if (shots != screenshots) std::exit(1);
  c.prompt = h::Message{h::Role::user, std::nullopt, {h::TextPart{"And the cheapest one?"}}};
  out.push_back(json::Object{{"role", "user"}, {"text", "And the cheapest one?"}});
  c.as_json = json::Value(std::move(out));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  const Conversation c = build();
  const auto config = ilvo::host::input_budget::Configuration::create("preamble", {}, true, "gpt-5.4", std::nullopt);
  const ilvo::host::input_budget::Estimator estimator(config, [](std::string_view) {});
  std::uint64_t sink = 0;
  std::size_t written = 0;
  const double estimate =
      bench::median_ns(runs, [&] { sink += estimator.estimate(c.history, c.prompt, 8, {}).estimated_input_tokens; });
  const double write = bench::median_ns(runs, [&] { written = json::to_compact(c.as_json).size(); });
  if (sink == 0) return 1;
  std::printf("%d messages, %d screenshots, %.1f MB as compact JSON\n", messages, screenshots, written / 1e6);
  std::printf("estimate %.2f ms, compact write %.2f ms, ratio %.3f (goal <= 1: %s)\n", estimate / 1e6, write / 1e6,
              estimate / write, estimate <= write ? "met" : "NOT met");
}
