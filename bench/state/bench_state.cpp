// Costs of the per-user state a run touches at start: UUID parsing and
// generation, opening the model locations file through the state opener (WAL
// switch, pragmas, schema and integrity checks inside BEGIN IMMEDIATE), and a
// whole model_directories-style load of 100 remembered folders.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "brask/config/model_locations.h"
#include "kit/uuid/uuid.h"

namespace {

void BM_UuidParse(benchmark::State& state) {
  const std::string text = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  for (auto _ : state) benchmark::DoNotOptimize(kit::uuid::Uuid::parse(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UuidParse);

void BM_UuidNewV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kit::uuid::new_v4());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UuidNewV4);

// A data folder with the locations file holding `rows` entries.
class DataFolder {
 public:
  explicit DataFolder(int rows)
      : dir_(std::filesystem::temp_directory_path() / ("bench-state-" + kit::uuid::new_v4().to_string())),
        storage_(std::make_shared<brask::config::model_locations::BraskLocationStorage>(dir_)) {
    auto db = storage_->open();
    if (!db) std::abort();
    for (int i = 0; i < rows; ++i)
      (void)db->execute("INSERT INTO model_locations VALUES (?1, ?2)", fmt::format("model-{}", i),
                        (dir_ / fmt::format("m{}", i)).string());
  }
  ~DataFolder() { std::filesystem::remove_all(dir_); }
  const std::shared_ptr<brask::config::model_locations::BraskLocationStorage>& storage() const { return storage_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<brask::config::model_locations::BraskLocationStorage> storage_;
};

void BM_OpenLocationsFile(benchmark::State& state) {
  DataFolder folder(0);
  for (auto _ : state) benchmark::DoNotOptimize(folder.storage()->open());
}
BENCHMARK(BM_OpenLocationsFile)->Unit(benchmark::kMicrosecond);

void BM_LoadLocations(benchmark::State& state) {
  DataFolder folder(static_cast<int>(state.range(0)));
  const brask::config::model_locations::ModelLocationStore store(folder.storage());
  for (auto _ : state) benchmark::DoNotOptimize(store.load());
}
BENCHMARK(BM_LoadLocations)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
