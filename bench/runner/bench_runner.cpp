// The Melvar and Tovik kinds from encoded rows to result, against a bare
// session on the same graph with the same options and threads whose input
// tensors are built once outside the loop. Prints each pair's times and the
// ratio kind / bare (goal: at most 1.05).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kit/json/json.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/melvar.h"
#include "tarnel/runner/net.h"
#include "tarnel/runner/ort.h"
#include "tarnel/runner/tovik.h"

namespace {

namespace runner = tarnel::runner;
// The directory is fixed at compile time by a macro. Both the engines and the bare sessions open
// their graph from here, so the two sides of a pair read the same file.
const std::filesystem::path graphs = BENCH_RUNNER_GRAPHS;
constexpr std::uint32_t threads = 4;
// Tokens in each row. Both configs below set their row limit to this same 512, so a larger width
// would exceed what they declare.
constexpr std::size_t width = 512;
// Labels per question. It has to agree with the four criteria written in questions() and the four
// positions given to each encoded row, because the bare tensors take their second dimension from
// it.
constexpr std::size_t options = 4;

// The initializer of the static runs once, on the first call, so later calls get the same
// directory. The process id in the name keeps two benches running at once apart.
std::filesystem::path temp_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("bench-runner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Writes the config to a file, since the loader takes paths, and names it after the graph so the
// two engines don't overwrite each other's. A failed load ends the process: there would be nothing
// to measure.
runner::engine::EnginePtr load(const std::string& graph, const std::string& config) {
  const auto path = temp_dir() / (graph + ".json");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the loader opens the file.
  std::ofstream(path) << config;
  runner::ModelFiles files{graphs / graph, BENCH_RUNNER_TOKENIZER, path, std::nullopt};
  auto e = runner::engine::load(files, runner::Device::cpu, threads);
  if (!e) {
    std::fprintf(stderr, "load: %s\n", e.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*e);
}

// The ids lie in 0 to 4095. The caller owns the generator and seeds it with a constant, so the
// rows are the same from run to run.
std::vector<std::uint32_t> random_ids(std::mt19937& rng) {
  std::vector<std::uint32_t> ids(width);
  for (auto& id : ids) id = rng() % 4096;
  return ids;
}

// `n` choice questions of `options` labels.
runner::engine::Questions questions(std::size_t n) {
  // Goes through JSON text and the real parser rather than filling the structure by hand. For n =
  // 2 the text has the keys q0 and q1, with a comma before the second only.
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i)
    text += (i ? ", " : "") + std::string("\"q") + std::to_string(i) +
            R"(": {"type": "choice", "instructions": "pick", "criteria": ["a", "b", "c", "d"]})";
  text += "}";
  return *tarnel::decision::parse_questions(*kit::json::from_text<kit::json::Value>(text));
}

// A bare session call over prebuilt tensors.
void bare(benchmark::State& state, const runner::ort::Session& session, const std::vector<runner::ort::Input>& in,
          const std::vector<std::string>& outputs) {
  // Only the session call is inside the timed loop; the tensors are made by the caller beforehand.
  // DoNotOptimize keeps the compiler from discarding a result nobody reads.
  for (auto _ : state) {
    auto out = session.run(in, outputs);
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out);
  }
}

// The library calls this function several times, while it settles the iteration count and for the
// repetitions. The engine, questions and encoded rows are static so that they are made once and
// shared by the kind and bare runs.
void melvar_pair(benchmark::State& state, bool kind) {
  static const auto engine = load("marker_work.onnx", R"({"engine": "onnx", "layout": "melvar-markers-v1",
    "max_len": 512, "head_max_len": 64, "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "mask": 3, "mask_text": "[MASK]"}})");
  // The cast is to a reference, so a config whose layout gave another engine type would throw
  // std::bad_cast here instead of measuring the wrong model.
  const auto& model = dynamic_cast<const runner::melvar::MelvarModel&>(*engine);
  // One question goes with each row: 64 rows of 512 tokens make 32768 tokens per iteration.
  static const std::size_t rows = 64;
  static const auto qs = questions(rows);
  // The fixed seed gives the kind and bare sides identical token ids. The four marker positions
  // repeat in the bare branch and must be changed in both places.
  static const runner::melvar::EncodedRun encoded = [] {
    std::mt19937 rng(1);
    runner::melvar::EncodedRun e;
    for (std::size_t r = 0; r < rows; ++r) e.rows.push_back({random_ids(rng), {10, 20, 30, 40}, false});
    return e;
  }();
  // The kind side times everything run_encoded does from encoded rows to result, including
  // building its tensors. It returns before the bare session is created.
  if (kind) {
    for (auto _ : state) {
      auto got = model.run_encoded(encoded, qs);
      if (!got) state.SkipWithError(got.error().to_string().c_str());
      benchmark::DoNotOptimize(got);
    }
    return;
  }
  // Same graph, device and thread count as the engine above, so the ratio shows what the kind adds
  // around the session call.
  static const auto session = *runner::onnx::session(graphs / "marker_work.onnx", runner::Device::cpu, threads,
                                                     runner::onnx::SessionExtras::none());
  static std::vector<std::span<const std::uint32_t>> ids;
  for (const auto& r : encoded.rows) ids.emplace_back(r.input_ids);
  static const runner::net::NetInputs t = *runner::net::token_inputs(ids, 0);
  static std::vector<std::int64_t> pos, qtype(rows, 0);
  static std::vector<std::uint8_t> mask;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::int64_t p : {10, 20, 30, 40}) {
      pos.push_back(p);
      mask.push_back(1);
    }
  // The shapes stand for 64 × 512 = 32768 token values, 64 × 4 = 256 marker values and 64 question
  // types, laid out row by row.
  const std::int64_t token_shape[] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)};
  const std::int64_t marker_shape[] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(options)};
  const std::int64_t row_shape[] = {static_cast<std::int64_t>(rows)};
  std::vector<runner::ort::Input> in;
  in.push_back({"input_ids", *runner::ort::Tensor::int64s(t.input_ids, token_shape)});
  in.push_back({"attention_mask", *runner::ort::Tensor::int64s(t.attention_mask, token_shape)});
  in.push_back({"marker_pos", *runner::ort::Tensor::int64s(pos, marker_shape)});
  in.push_back({"marker_mask", *runner::ort::Tensor::booleans(mask, marker_shape)});
  in.push_back({"qtype", *runner::ort::Tensor::int64s(qtype, row_shape)});
  // The tensors are complete by now, so the time to build them stays out of the bare figure.
  bare(state, session, in, {"logits", "act_logits"});
}

// Follows the same plan as melvar_pair: static engine and rows, then either the kind's own call or
// a bare session over the same ids. Here the kind needs no questions, only the encoded rows.
void tovik_pair(benchmark::State& state, bool kind) {
  static const auto engine = load("pointer_work.onnx", R"({"engine": "onnx", "layout": "tovik-pointer-v1",
    "contract": {"seq_multiple": 8}, "max_state_tokens": 256, "max_row_tokens": 512, "min_options": 2, "max_options": 8,
    "special_tokens": {"state": 5, "question": 6, "option_open": 7, "option_close": 8, "decide": 9, "pad": 0}})");
  const auto& model = dynamic_cast<const runner::tovik::TovikModel&>(*engine);
  static const std::size_t rows = 16;  // 16 × 512: one batch of 8192 tokens
  // Each row has its options at 100, 200, 300 and 400 and its decision at 511, the last index of a
  // 512-token row, so all positions fall inside the row.
  static const runner::tovik::Encoded encoded = [] {
    std::mt19937 rng(2);
    runner::tovik::Encoded e;
    for (std::size_t r = 0; r < rows; ++r) e.rows.push_back({random_ids(rng), {100, 200, 300, 400}, width - 1});
    return e;
  }();
  if (kind) {
    for (auto _ : state) {
      auto got = model.scores(encoded);
      if (!got) state.SkipWithError(got.error().to_string().c_str());
      benchmark::DoNotOptimize(got);
    }
    return;
  }
  // Unlike the melvar session, this one is opened with the extras for its kind and fp32 weights.
  static const auto session =
      *runner::onnx::session(graphs / "pointer_work.onnx", runner::Device::cpu, threads,
                             runner::onnx::SessionExtras::tovik(runner::onnx::WeightsInMemory::fp32));
  static std::vector<std::int64_t> ids, decide, opt;
  for (const auto& r : encoded.rows) {
    ids.insert(ids.end(), r.input_ids.begin(), r.input_ids.end());
    decide.push_back(static_cast<std::int64_t>(r.decide_pos));
    opt.insert(opt.end(), r.opt_pos.begin(), r.opt_pos.end());
  }
  // Element counts are 16 × 512 = 8192 ids, 16 decision positions and 16 × 4 = 64 option
  // positions.
  const std::int64_t token_shape[] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)};
  const std::int64_t row_shape[] = {static_cast<std::int64_t>(rows)};
  const std::int64_t option_shape[] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(options)};
  std::vector<runner::ort::Input> in;
  in.push_back({"input_ids", *runner::ort::Tensor::int64s(ids, token_shape)});
  in.push_back({"decide_pos", *runner::ort::Tensor::int64s(decide, row_shape)});
  in.push_back({"opt_pos", *runner::ort::Tensor::int64s(opt, option_shape)});
  bare(state, session, in, {"scores"});
}

// Collects each benchmark's mean real time per iteration over its
// repetitions, by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  // With repetitions the library also reports aggregates such as mean and median. Only the mean is
  // kept, and all runs still go to the base class so the usual table is printed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "mean") times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Keyed by the registered name, such as melvar/kind, without the suffixes the library adds for
  // settings like the minimum time. Values are in the benchmark's own unit, here milliseconds.
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Kind and bare runs interleaved at random, five repetitions each, so a
  // change in the machine's load falls on both sides alike.
  using Pair = void (*)(benchmark::State&, bool);
  // The part before the slash must match the names looped over after the run, and the part after
  // it must stay kind or bare, or the ratio line is not printed.
  const std::tuple<const char*, Pair, bool> runs[] = {{"melvar/kind", melvar_pair, true},
                                                      {"melvar/bare", melvar_pair, false},
                                                      {"tovik/kind", tovik_pair, true},
                                                      {"tovik/bare", tovik_pair, false}};
  // Each repetition runs for at least half a second. Repetitions above one are what make the
  // library produce the mean that Collector waits for.
  for (auto [name, fn, kind] : runs)
    benchmark::RegisterBenchmark(name, fn, kind)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
  // The arguments are copied because argv has no room for one more.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, so flags from the command line come later and can
  // override it. The vector holds a pointer into the string, which therefore has to outlive
  // Initialize.
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (const char* kind : {"melvar", "tovik"}) {
    const auto k = collector.times.find(std::string(kind) + "/kind");
    const auto b = collector.times.find(std::string(kind) + "/bare");
    // A filter on the command line may leave out one side of a pair; then there is no ratio to
    // print.
    if (k != collector.times.end() && b != collector.times.end())
      std::printf("%s: kind %.3f ms, bare %.3f ms, ratio %.3f (goal <= 1.05)\n", kind, k->second, b->second,
                  k->second / b->second);
  }
  // Runs after the last benchmark, since the engines' config files live here. The graphs are
  // elsewhere and stay.
  std::filesystem::remove_all(temp_dir());
  return 0;
}
