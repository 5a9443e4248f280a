// The built-in catalogs: the one-time cost of the first lookup (reading and
// checking the ~680 kB provider catalog, which skips everything but the
// reviewed OpenAI rows), with a generic Value parse of the same text in the
// same run for scale; then the lookups every later call makes.
#include <benchmark/benchmark.h>

#include "brask/config/catalog_texts.h"
#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "brask/config/openai_catalog.h"
#include "kit/json/json.h"

namespace {

void BM_OpenAICatalogLoad(benchmark::State& state) {
  const auto text = brask::catalogs::provider_catalog_text();
  for (auto _ : state) {
    auto catalog = brask::provider::load_openai_catalog(text);
    benchmark::DoNotOptimize(catalog);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OpenAICatalogLoad)->Unit(benchmark::kMillisecond);

void BM_ProviderCatalogAsValue(benchmark::State& state) {
  const auto text = brask::catalogs::provider_catalog_text();
  for (auto _ : state) {
    kit::json::Value v;
    kit::json::Error e;
    benchmark::DoNotOptimize(kit::json::parse(text, v, e));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ProviderCatalogAsValue)->Unit(benchmark::kMillisecond);

void BM_LocalAndDecisionCatalogLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto local = brask::local::models::load_catalog(brask::catalogs::local_model_catalog_text());
    auto decision = brask::decision::local::load_catalog(brask::catalogs::decision_model_catalog_text());
    benchmark::DoNotOptimize(local);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_LocalAndDecisionCatalogLoad)->Unit(benchmark::kMicrosecond);

void BM_Lookups(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(brask::provider::openai_metadata("gpt-5-chat-latest"));
    benchmark::DoNotOptimize(brask::local::models::manifest("qwen2.5-1.5b-instruct-q4_k_m"));
    benchmark::DoNotOptimize(brask::decision::local::manifest("skerrow-v3.1-0.6b-f16"));
  }
}
BENCHMARK(BM_Lookups);

}  // namespace

BENCHMARK_MAIN();
