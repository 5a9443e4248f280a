// Reads a 10 MiB observation-like reply in one run: into a Value and into
// typed records, against nlohmann::json and simdjson (DOM with its parser
// reused, and on-demand decoding into the same structs). Prints each
// throughput (best of several runs), the peak heap above the input while a
// tree is built, and our ratios to the peers.
//
//   bench_json [runs]
//   bench_json runs value|records   (only that reader, for a profiler)

#include <simdjson.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "test_support/counted_heap.h"

namespace {

// These structs are filled by two decoders, the kit::json records and the sj_ functions below. A
// new field needs an entry in both, or the comparison in main fails once the document carries it.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};
// value and href are optional so that an absent key stays distinct from an empty string; the
// generator leaves both out for many elements.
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

// The unnamed namespace is closed before this point because a specialization must be declared in a
// namespace that encloses kit::json. It must also come before the first use that would instantiate
// the primary template for the same type.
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

// The peer decoder: simdjson on-demand into the same structs, keys in any
// order, unknown keys skipped (as our records read them).
using simdjson::ondemand::object;
using simdjson::ondemand::value;

// Copies the text, because the view points into the parser's own buffer and lasts only until that
// parser starts its next document. A value that is not a string makes the conversion throw.
std::string sj_string(value v) { return std::string(std::string_view(v.get_string())); }

std::vector<std::string> sj_strings(value v) {
  std::vector<std::string> out;
  for (auto e : v.get_array()) out.emplace_back(std::string_view(e.get_string()));
  return out;
}

// Every member of this object is a number, so the value is read as a double before the key is
// compared. Whole numbers are accepted too.
Bounds sj_bounds(value v) {
  Bounds b;
  for (auto f : object(v.get_object())) {
    const auto k = f.unescaped_key().value();
    const double d = f.value().get_double();
    if (k == "x") b.x = d;
    else if (k == "y") b.y = d;
    else if (k == "width") b.width = d;
    else if (k == "height") b.height = d;
  }
  return b;
}

// On-demand values are parsed as the loop moves forward, so each x is read at most once and inside
// its own iteration. A value that no branch reads is passed over when the loop advances. Keys that
// don't occur leave the member's default: nullopt for value and href, 0 for depth.
Element sj_element(value v) {
  Element e;
  for (auto f : object(v.get_object())) {
    const auto k = f.unescaped_key().value();
    value x = f.value();
    if (k == "ref") e.ref = sj_string(x);
    else if (k == "role") e.role = sj_string(x);
    else if (k == "name") e.name = sj_string(x);
    else if (k == "value") e.value = sj_string(x);
    else if (k == "bounds") e.bounds = sj_bounds(x);
    else if (k == "visible") e.visible = x.get_bool();
    else if (k == "states") e.states = sj_strings(x);
    else if (k == "depth") e.depth = static_cast<std::uint32_t>(x.get_uint64().value());
    else if (k == "href") e.href = sj_string(x);
  }
  return e;
}

// Takes the document by mutable reference because reading advances it; a second decode needs a
// fresh iterate call. The nested loops must finish with an inner object before the outer loop
// moves to its next field, which is why data and content are decoded in place.
Reply sj_reply(simdjson::ondemand::document& doc) {
  Reply r;
  for (auto f : doc.get_object()) {
    const auto k = f.unescaped_key().value();
    value x = f.value();
    if (k == "status") r.status = sj_string(x);
    else if (k == "request_id") r.request_id = sj_string(x);
    else if (k == "data") {
      Observation& o = r.data;
      for (auto g : object(x.get_object())) {
        const auto gk = g.unescaped_key().value();
        value y = g.value();
        if (gk == "id") o.id = sj_string(y);
        else if (gk == "mode") o.mode = sj_string(y);
        else if (gk == "document_sequence") o.document_sequence = y.get_uint64();
        else if (gk == "title") o.title = sj_string(y);
        else if (gk == "url") o.url = sj_string(y);
        else if (gk == "truncated_elements") o.truncated_elements = y.get_uint64();
        else if (gk == "elements")
          for (auto e : y.get_array()) o.elements.push_back(sj_element(e.value()));
        else if (gk == "content") {
          for (auto c : object(y.get_object())) {
            const auto ck = c.unescaped_key().value();
            if (ck == "text") o.content.text = sj_string(c.value());
            else if (ck == "headings") o.content.headings = sj_strings(c.value());
          }
        }
      }
    }
  }
  return r;
}

}  // namespace

namespace {

// Builds the same bytes on every run, since all variety comes from a fixed seed. The words include
// quotes, a line feed and non-ASCII letters, so readers must handle escapes and multi-byte text
// and can't just copy plain ASCII.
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
  // A linear congruential step that relies on unsigned wraparound. From seed 1 the first result is
  // 1103527590, which is 4 modulo 7, so element e0 gets the role "img". Adding or reordering a
  // call changes all that follows.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::string out;
  // Ends only through the break at the bottom. For a 10 MiB target the estimate first suffices at
  // i = 48128: 47104 * 220 is 10,362,880, short of 10,485,760. Only then is the whole reply
  // written out to learn its size, and if it is still too small the next try comes 1024 elements
  // later. The result is never below the target.
  for (std::size_t i = 0;; ++i) {
    Element e;
    e.ref = "e" + std::to_string(i);
    e.role = roles[next() % 7];
    for (int w = 0; w < 4; ++w) e.name += std::string(w ? " " : "") + words[next() % 15];
    if (next() % 3 == 0) e.value = "value " + std::to_string(next() % 1000);
    // A braced list evaluates its items left to right, so the order of the next() calls is fixed.
    // The fractions are halves and quarters, which a double holds exactly.
    e.bounds = {static_cast<double>(next() % 1280) + 0.5, static_cast<double>(next() % 20000) / 4.0,
                static_cast<double>(next() % 600), 18.75};
    e.visible = next() % 5 != 0;
    if (next() % 4 == 0) e.states = {"focusable", "enabled"};
    e.depth = next() % 30;
    if (e.role == "link") e.href = "https://example.test/item/" + std::to_string(next());
    r.data.elements.push_back(std::move(e));
    // Elements 0, 64, 128 and so on add one heading and 40 words to the page text, so one string
    // grows very long beside the many short ones.
    if (i % 64 == 0) {
      r.data.content.headings.push_back(words[next() % 15]);
      for (int w = 0; w < 40; ++w) r.data.content.text += std::string(words[next() % 15]) + " ";
    }
    // About 220 bytes per element: check the real size only near the target.
    if (i % 1024 == 0 && i * 220 >= target_bytes && kit::json::to_text(r).size() >= target_bytes) break;
  }
  return kit::json::to_text(r);
}

// Wall time of the fastest run. Whatever f creates locally is also destroyed inside the timed
// span, so a reader that builds a tree pays for freeing it. runs must be at least 1, or 1e300
// comes back.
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

// Peak heap above what was live before `f` ran.
template <class F>
std::size_t peak_above(F&& f) {
  // The baseline has to be taken first: the input, its padded copy and the parsers are already
  // live and must not count towards f.
  const std::size_t base = test_support::counted_heap::start_peak();
  f();
  return test_support::counted_heap::peak() - base;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string doc = make_document(10u << 20);
  const double mib = static_cast<double>(doc.size()) / (1024.0 * 1024.0);

  // Each reader adds a size taken from its result, so the parsed data counts as used. The tree
  // readers of kit::json and nlohmann add 3 per run, for the reply's three keys; the others add
  // the element count.
  std::size_t sink = 0;
  auto kit_value = [&] {
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(doc, v, e)) std::abort();
    sink += v.as_object().size();
  };
  auto kit_records = [&] {
    auto r = kit::json::from_text<Reply>(doc);
    if (!r) std::abort();
    sink += r->data.elements.size();
  };
  auto nlohmann_value = [&] {
    auto j = nlohmann::json::parse(doc);
    sink += j.size();
  };
  // simdjson reads a little past the end of its input and needs spare bytes there. This copy is
  // made once, outside the timings.
  const simdjson::padded_string padded(doc);
  // Lives outside the lambda so its buffers survive from run to run; the best run then shows
  // parsing without their first allocation.
  simdjson::dom::parser dom_parser;
  auto simdjson_dom = [&] {
    simdjson::dom::element root = dom_parser.parse(padded);
    sink += root["data"]["elements"].get_array().size();
  };
  simdjson::ondemand::parser od_parser;
  auto simdjson_records = [&] {
    // Each run needs a new document, as the previous one has been read through. d owns it and must
    // outlive the reference below; the Reply holds copies and depends on neither.
    auto d = od_parser.iterate(padded);
    simdjson::ondemand::document& document = d.value();
    const Reply r = sj_reply(document);
    sink += r.data.elements.size();
  };
  // Each side decodes the same text to the same structs.
  {
    // Both results go through the same writer, so equal text means equal fields, for every field
    // the records list. It runs before any timing, because a ratio between decoders that disagree
    // would mean nothing, and it also leaves od_parser with its buffers already grown.
    auto ours = kit::json::from_text<Reply>(doc);
    auto d = od_parser.iterate(padded);
    const Reply peer = sj_reply(d.value());
    if (!ours || kit::json::to_text(*ours) != kit::json::to_text(peer)) {
      std::fprintf(stderr, "the decoders disagree\n");
      return 1;
    }
  }

  // The run count must come first for the reader's name to be seen here. An unknown name exits
  // with 2, and this mode prints no figures.
  if (argc > 2) {
    const std::string only = argv[2];
    if (only != "value" && only != "records") return 2;
    best_seconds(runs, [&] { only == "value" ? kit_value() : kit_records(); });
    return sink == 0 ? 1 : 0;
  }

  const double t_value = best_seconds(runs, kit_value);
  const double t_records = best_seconds(runs, kit_records);
  const double t_nlohmann = best_seconds(runs, nlohmann_value);
  const double t_dom = best_seconds(runs, simdjson_dom);
  const double t_ondemand = best_seconds(runs, simdjson_records);
  // The peaks come from one extra run each, after all timings.
  const double m_value = static_cast<double>(peak_above(kit_value)) / (1024.0 * 1024.0);
  const double m_records = static_cast<double>(peak_above(kit_records)) / (1024.0 * 1024.0);
  const double m_nlohmann = static_cast<double>(peak_above(nlohmann_value)) / (1024.0 * 1024.0);

  std::printf("document: %.2f MiB, best of %d runs\n", mib, runs);
  std::printf("kit::json Value:            %8.1f MiB/s  peak +%.1f MiB (%.2fx the input)\n", mib / t_value, m_value,
              m_value / mib);
  std::printf("kit::json records:          %8.1f MiB/s  peak +%.1f MiB\n", mib / t_records, m_records);
  std::printf("nlohmann::json:             %8.1f MiB/s  peak +%.1f MiB\n", mib / t_nlohmann, m_nlohmann);
  std::printf("simdjson DOM (reused):      %8.1f MiB/s\n", mib / t_dom);
  std::printf("simdjson on-demand records: %8.1f MiB/s\n", mib / t_ondemand);
  // All readers handle the same text, so a ratio of throughputs is the inverse ratio of times: 40
  // ms for the peer against 10 ms for ours prints 4.00x, which just meets this goal.
  std::printf("ratio Value/nlohmann:       %8.2fx  (goal >= 4)\n", t_nlohmann / t_value);
  std::printf("ratio Value/simdjson DOM:   %8.2fx\n", t_dom / t_value);
  std::printf("ratio records/nlohmann:     %8.2fx\n", t_nlohmann / t_records);
  // Below 1 means ours is slower: 10 ms on-demand against 12.5 ms for the records is 0.80x, the
  // limit.
  std::printf("ratio records/on-demand:    %8.2fx  (goal >= 0.8)\n", t_ondemand / t_records);
  std::printf("Value peak / input:         %8.2fx  (goal <= 3)\n", m_value / mib);
  // Missed goals don't change the exit code; only a sink left at 0 does.
  return sink == 0 ? 1 : 0;
}
