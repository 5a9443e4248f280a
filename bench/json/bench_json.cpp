// Reads a 10 MiB observation-like reply three ways in one run: into a Value,
// into typed records, and with nlohmann::json as the peer. Prints each
// throughput (best of several runs) and our ratios to the peer.
//
//   bench_json [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"

namespace {

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Element {
  std::string ref;
  std::string role;
  std::string name;
  std::optional<std::string> value;
  Bounds bounds;
  bool visible = false;
  std::vector<std::string> states;
  std::uint32_t depth = 0;
  std::optional<std::string> href;
};
struct Content {
  std::string text;
  std::vector<std::string> headings;
};
struct Observation {
  std::string id;
  std::string mode;
  std::uint64_t document_sequence = 0;
  std::string title;
  std::string url;
  std::uint64_t truncated_elements = 0;
  std::vector<Element> elements;
  Content content;
};
struct Reply {
  std::string status;
  std::string request_id;
  Observation data;
};

}  // namespace

template <>
inline constexpr auto kit::json::record<Bounds> = [] {
  using namespace kit::json;
  return Record{"Bounds", field("x", &Bounds::x), field("y", &Bounds::y), field("width", &Bounds::width),
                field("height", &Bounds::height)};
}();
template <>
inline constexpr auto kit::json::record<Element> = [] {
  using namespace kit::json;
  return Record{"Element",
                field("ref", &Element::ref),
                field("role", &Element::role),
                field("name", &Element::name),
                optional("value", &Element::value, omit_when_absent),
                field("bounds", &Element::bounds),
                field("visible", &Element::visible),
                defaulted("states", &Element::states),
                field("depth", &Element::depth),
                optional("href", &Element::href, omit_when_absent)};
}();
template <>
inline constexpr auto kit::json::record<Content> = [] {
  using namespace kit::json;
  return Record{"Content", field("text", &Content::text), field("headings", &Content::headings)};
}();
template <>
inline constexpr auto kit::json::record<Observation> = [] {
  using namespace kit::json;
  return Record{"Observation",
                field("id", &Observation::id),
                field("mode", &Observation::mode),
                field("document_sequence", &Observation::document_sequence),
                field("title", &Observation::title),
                field("url", &Observation::url),
                field("truncated_elements", &Observation::truncated_elements, usize),
                field("elements", &Observation::elements),
                field("content", &Observation::content)};
}();
template <>
inline constexpr auto kit::json::record<Reply> = [] {
  using namespace kit::json;
  return Record{"Reply", field("status", &Reply::status), field("request_id", &Reply::request_id),
                field("data", &Reply::data)};
}();

namespace {

std::string make_document(std::size_t target_bytes) {
  static const char* roles[] = {"link", "button", "textbox", "heading", "img", "listitem", "checkbox"};
  static const char* words[] = {"Search", "results", "für",      "the",  "quick", "brown",      "fox",        "naïve",
                                "café",   "Weather", "forecast", "下载", "news",  "\"quoted\"", "line\nbreak"};
  Reply r{"ok", "req-0123456789abcdef", {}};
  r.data.id = "obs-42";
  r.data.mode = "semantic";
  r.data.document_sequence = 17;
  r.data.title = "A page with many elements";
  r.data.url = "https://example.test/search?q=fox&page=2";
  std::string text;
  unsigned seed = 1;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::string out;
  for (std::size_t i = 0;; ++i) {
    Element e;
    e.ref = "e" + std::to_string(i);
    e.role = roles[next() % 7];
    for (int w = 0; w < 4; ++w) e.name += std::string(w ? " " : "") + words[next() % 15];
    if (next() % 3 == 0) e.value = "value " + std::to_string(next() % 1000);
    e.bounds = {static_cast<double>(next() % 1280) + 0.5, static_cast<double>(next() % 20000) / 4.0,
                static_cast<double>(next() % 600), 18.75};
    e.visible = next() % 5 != 0;
    if (next() % 4 == 0) e.states = {"focusable", "enabled"};
    e.depth = next() % 30;
    if (e.role == "link") e.href = "https://example.test/item/" + std::to_string(next());
    r.data.elements.push_back(std::move(e));
    if (i % 64 == 0) {
      r.data.content.headings.push_back(words[next() % 15]);
      for (int w = 0; w < 40; ++w) r.data.content.text += std::string(words[next() % 15]) + " ";
    }
    // About 220 bytes per element: check the real size only near the target.
    if (i % 1024 == 0 && i * 220 >= target_bytes && kit::json::to_text(r).size() >= target_bytes) break;
  }
  return kit::json::to_text(r);
}

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string doc = make_document(10u << 20);
  const double mib = static_cast<double>(doc.size()) / (1024.0 * 1024.0);

  std::size_t sink = 0;
  const double t_value = best_seconds(runs, [&] {
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(doc, v, e)) std::abort();
    sink += v.as_object().size();
  });
  const double t_records = best_seconds(runs, [&] {
    auto r = kit::json::from_text<Reply>(doc);
    if (!r) std::abort();
    sink += r->data.elements.size();
  });
  const double t_peer = best_seconds(runs, [&] {
    auto j = nlohmann::json::parse(doc);
    sink += j.size();
  });

  std::printf("document: %.2f MiB, best of %d runs\n", mib, runs);
  std::printf("kit::json Value:      %8.1f MiB/s\n", mib / t_value);
  std::printf("kit::json records:    %8.1f MiB/s\n", mib / t_records);
  std::printf("nlohmann::json:       %8.1f MiB/s\n", mib / t_peer);
  std::printf("ratio Value/peer:     %8.2fx\n", t_peer / t_value);
  std::printf("ratio records/peer:   %8.2fx\n", t_peer / t_records);
  return sink == 0 ? 1 : 0;
}
