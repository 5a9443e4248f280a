// Parse throughput of kit::url over a list of realistic URLs (urls.txt: API
// endpoints, web pages with long queries, IDN hosts, IP literals, file and
// opaque URLs). Each benchmark reports URLs per second as items_per_second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kit/url/url.h"

namespace {

// Times kit::url::parse alone, with the result written back through href(), and against a base
// URL. The first two share the list built here, read from BENCH_URL_LIST on the first call and
// kept for the process; each benchmark fetches it before its timed loop, so file reading stays out
// of the figures.
const std::vector<std::string>& urls() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    std::ifstream in(BENCH_URL_LIST);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    // A file that cannot be opened also ends up here, because getline then fails at once and
    // leaves the list empty.
    if (out.empty()) {
      std::fprintf(stderr, "no URLs read from %s\n", BENCH_URL_LIST);
      std::exit(1);
    }
    return out;
  }();
  return list;
}

void BM_Parse(benchmark::State& state) {
  const auto& list = urls();
  for (auto _ : state)
    for (const auto& text : list) benchmark::DoNotOptimize(kit::url::parse(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_Parse);

void BM_ParseAndHref(benchmark::State& state) {
  const auto& list = urls();
  for (auto _ : state)
    for (const auto& text : list) {
      auto url = kit::url::parse(text);
      if (url) benchmark::DoNotOptimize(url->href());
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ParseAndHref);

void BM_ResolveRelative(benchmark::State& state) {
  const auto base = kit::url::parse("https://user@www.example.com:8443/docs/guide/page.html?x=1#top");
  // The base path has two directories, so the three ".." steps of "../../../up/too/far" try to
  // climb past the root.
  const std::vector<std::string> refs = {
      "other.html",
      "../api/index.html",
      "/root/path",
      "?q=search+terms",
      "#section-2",
      "//cdn.example.net/lib.js",
      "./img/logo.png?v=3",
      "../../../up/too/far",
      "https://elsewhere.example/",
      "",
  };
  for (auto _ : state)
    for (const auto& ref : refs) benchmark::DoNotOptimize(kit::url::parse(ref, &*base));
  // One iteration resolves the whole list, hence the multiplication by its size.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * refs.size()));
}
BENCHMARK(BM_ResolveRelative);

}  // namespace

BENCHMARK_MAIN();
