// Renders generated page observations of 1k to 200k content items
// (plus a fifth as many interactive elements) as page readings: an
// overview, a narrow query, a broad query that matches nearly every item,
// and a literal-field reading. Prints the best time of several runs, as
// wall time and as the thread's CPU time (steadier on a busy machine), and
// the CPU cost per item, so linear growth shows as a flat per-item column;
// then, per reading, the per-item cost at 100k and 200k items over that at
// 10k (the goal: at most 1.3 at 100k).
//
//   bench_page_read [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ilvo/client/page_read.h"

namespace {

using ilvo::client::ObservationContent;
using ilvo::client::ObservationElement;
using ilvo::client::ObservationOperationData;

const char* const vocabulary[] = {"market",  "report",   "quarterly", "growth", "price",   "customer",
                                  "review",  "shipping", "delivery",  "return", "product", "warranty",
                                  "support", "account",  "Déjà",      "naïve",  "résumé",  "table"};

std::string sentence(std::size_t seed, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += vocabulary[(seed * 7 + i * 13) % std::size(vocabulary)];
  }
  return out;
}

// A page shaped like real ones: navigation lists, sections with headings,
// paragraphs, nested lists and tables, and links that repeat item texts.
ObservationOperationData make_page(std::size_t items) {
  ObservationOperationData d;
  d.page = {"page-1", "session-1", "https://example.test/catalog"};
  auto& o = d.observation;
  o.id = "obs-1";
  o.title = "Catalog";
  o.captured_at = "2024-05-01T10:00:00Z";
  o.viewport = {1280, 720, 0, 0, 1280, 90000};
  auto add = [&](std::string kind, std::string text, std::string context) {
    o.content.push_back(ObservationContent{std::move(kind), std::nullopt, std::move(context), std::move(text)});
  };
  for (std::size_t i = 0; o.content.size() < items; ++i) {
    const std::string section = "main > section: Part " + std::to_string(i);
    switch (i % 6) {
      case 0:
        add("item", "Menu " + std::to_string(i), "navigation > list");
        break;
      case 1:
        o.content.push_back(ObservationContent{"heading", static_cast<std::uint8_t>(2 + i % 3), section,
                                               "Part " + std::to_string(i) + " " + sentence(i, 3)});
        add("paragraph", sentence(i, 25), section);
        add("text", "Price", section);
        add("text", std::to_string(i % 100) + ".5/100", section);
        break;
      case 2:
        add("item", sentence(i, 4), section + " > list");
        add("text", sentence(i + 1, 8), section + " > list > li");
        add("item", sentence(i + 2, 4), section + " > list");
        break;
      case 3:
        add("table", "Prices " + std::to_string(i), section);
        add("table_caption", "Monthly prices", section + " > table: Prices " + std::to_string(i));
        for (int r = 0; r < 3; ++r) {
          const std::string row = section + " > table: Prices " + std::to_string(i) + " > row: " + std::to_string(r);
          add("table_row", sentence(i + r, 3), row);
          add("table_cell", sentence(i + r, 1), row + " > cell");
        }
        break;
      default:
        add("paragraph", sentence(i, 40), section);
        add("blockquote", sentence(i + 3, 12), section);
        break;
    }
  }
  o.content.resize(items);
  for (std::size_t i = 0; i < items / 5; ++i) {
    ObservationElement e;
    e.ref = "e" + std::to_string(i);
    e.role = "link";
    e.name = o.content[(i * 5) % items].text;
    e.destination = "https://example.test/item/" + std::to_string(i);
    e.context = o.content[(i * 5) % items].context;
    e.in_viewport = i < 20;
    o.elements.push_back(std::move(e));
  }
  return d;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Reading {
  const char* name;
  const char* query;
  bool field_mode;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const Reading readings[] = {
      {"overview", nullptr, false},
      {"narrow query", "quarterly warranty price", false},
      {"broad query", "market", false},
      {"field", "price", true},
  };
  constexpr std::size_t sizes[] = {1000u, 10000u, 50000u, 100000u, 200000u};
  constexpr std::size_t kReadings = std::size(readings);
  std::vector<ObservationOperationData> pages;
  for (const std::size_t size : sizes) pages.push_back(make_page(size));
  // The runs go round every size and reading in turn, so that a busy spell
  // on a shared machine touches them all alike and the ratios stay fair.
  double best_wall[std::size(sizes)][kReadings], best_cpu[std::size(sizes)][kReadings];
  std::size_t chars[std::size(sizes)][kReadings] = {};
  for (auto& row : best_wall) std::fill(std::begin(row), std::end(row), 1e300);
  for (auto& row : best_cpu) std::fill(std::begin(row), std::end(row), 1e300);
  for (int k = 0; k < runs; ++k)
    for (std::size_t s = 0; s < std::size(sizes); ++s)
      for (std::size_t ri = 0; ri < kReadings; ++ri) {
        const Reading& r = readings[ri];
        auto copy = pages[s];  // the renderer takes its observation by value
        const double cpu_start = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        const auto out = ilvo::client::render_page_read_markdown(
            std::move(copy), r.query ? std::optional<std::string_view>(r.query) : std::nullopt, 12000, 24,
            r.field_mode);
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best_wall[s][ri] = std::min(best_wall[s][ri], wall);
        best_cpu[s][ri] = std::min(best_cpu[s][ri], thread_cpu_ms() - cpu_start);
        chars[s][ri] = out.markdown.size();
      }

  std::printf("%-14s %8s %9s %9s %14s %8s\n", "reading", "items", "wall ms", "cpu ms", "cpu ns/item", "chars");
  double per_item[std::size(sizes)][kReadings] = {};
  for (std::size_t s = 0; s < std::size(sizes); ++s)
    for (std::size_t ri = 0; ri < kReadings; ++ri) {
      per_item[s][ri] = best_cpu[s][ri] * 1e6 / static_cast<double>(sizes[s]);
      std::printf("%-14s %8zu %9.2f %9.2f %14.1f %8zu\n", readings[ri].name, sizes[s], best_wall[s][ri],
                  best_cpu[s][ri], per_item[s][ri], chars[s][ri]);
    }
  for (std::size_t ri = 0; ri < std::size(readings); ++ri)
    std::printf("%-14s per item: 100k/10k %.2fx (goal <= 1.3), 200k/10k %.2fx\n", readings[ri].name,
                per_item[3][ri] / per_item[1][ri], per_item[4][ri] / per_item[1][ri]);
  return 0;
}
