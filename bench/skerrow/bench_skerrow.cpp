// Skerrow against its peers, one run, best of several rounds each (the
// machine is shared, so only ratios measured in one run are fair):
//   - a decision on the tiny GGUF: prompt tokens/s of the readout, and of the
//     whole job (contract check, load, tokenizing, readout), against
//     llama-bench's pp test on the same file, prompt length and threads,
//     fastest repetition against fastest repetition (goal: at least 0.9);
//   - `compile` of 64 questions over a state near 2,000,000 bytes against the
//     Python reference (goal: at most its time);
//   - `verify_contract` against sha256sum over the same files (goal: at
//     least 0.9 of its throughput).
// The model directory is made by tests/peers/make_tiny_gguf.py and kept in
// ILVO_TINY_GGUF_DIR.
//
// usage: bench_skerrow [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brask/decision/skerrow.h"
#include "brask/local/engine.h"
#include "kit/json/json.h"
#include "peers/llama.h"
#include "tarnel/runner/tokenizer.h"

namespace {

using namespace brask::decision;
using namespace brask::decision::local::skerrow;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

DecisionRequest request(std::size_t state_bytes, int questions, int options) {
  DecisionRequest r;
  r.model = "skerrow-v3.1-0.6b-f16";
  r.state = kit::json::Object{{"page", std::string(state_bytes, 'x')}};
  for (int i = 0; i < questions; ++i) {
    ChoiceQuestion q{Value("Pick one."), {}};
    for (int j = 0; j < options; ++j) q.criteria["o" + std::to_string(j)] = Value("option " + std::to_string(j));
    r.questions[(i < 10 ? "q0" : "q") + std::to_string(i)] = std::move(q);
  }
  return r;
}

void decision(const std::filesystem::path& dir, int threads) {
  const auto row = kit::json::from_text<brask::decision::local::Manifest>(read_file(dir / "row.json")).value();
  // A state of varied words, so the prompt is about 512 tokens.
  DecisionRequest r = request(0, 1, 4);
  std::string page;
  for (int i = 0; page.size() < 1700; ++i) page += "word" + std::to_string(i * 7919 % 1000) + " ";
  r.state = kit::json::Object{{"page", page}};
  const auto compiled = compile(r).value();
  auto tokenizer = tarnel::runner::tokenizer::Tokenizer::from_file(dir / tokenizer_file).value();
  const auto ids = tokenizer.encode(compiled[0].prompt).value().ids;
  const std::vector<std::int32_t> signed_ids(ids.begin(), ids.end());

  auto model = brask::local::Model::load({.file = dir / *row.entry_file,
                                          .context_tokens = static_cast<std::uint32_t>(context_limit),
                                          .threads = static_cast<std::uint32_t>(threads)})
                   .value();
  const auto loader = llama_loader(static_cast<std::uint32_t>(threads));
  double readout = 0;
  double job = 0;
  double theirs = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int rep = 0; rep < 10; ++rep) {
      const auto start = Clock::now();
      (void)model->logits(signed_ids, {}, brask::local::LogitRows::last).value();
      readout = std::max(readout, static_cast<double>(ids.size()) / seconds_since(start));
    }

    const auto start = Clock::now();
    const auto response = run(Job{dir, compiled, &row}, loader);
    if (!response) throw std::runtime_error(response.error().to_string());
    job = std::max(job, static_cast<double>(ids.size()) / seconds_since(start));

    const auto b = test_support::run_process({peers::llama_bin("llama-bench"), "-m", (dir / *row.entry_file).string(),
                                              "-t", std::to_string(threads), "-p", std::to_string(ids.size()), "-n",
                                              "0", "-r", "10", "-o", "json"});
    if (b.status != 0) throw std::runtime_error("llama-bench failed: " + b.err);
    // Its fastest repetition, as ours is our fastest.
    const auto parsed = kit::json::from_text<Value>(b.out).value();
    for (const auto& ns : parsed.as_array().at(0).find("samples_ns")->as_array())
      theirs = std::max(theirs, static_cast<double>(ids.size()) * 1e9 / ns.as_number().as_double());
  }
  std::printf(
      "decision  prompt %zu tok: readout %9.1f tok/s  whole job %8.1f tok/s  llama-bench %9.1f tok/s  "
      "ratio %.3f (whole job %.3f)\n",
      ids.size(), readout, job, theirs, readout / theirs, job / theirs);
}

void compiling() {
  constexpr std::size_t state_bytes = 1'990'000;
  const auto r = request(state_bytes, 64, 4);
  const auto text = r.to_json_text();
  double ours = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const auto compiled = compile(r);
    if (!compiled) throw std::runtime_error(compiled.error().to_string());
    ours = std::min(ours, seconds_since(start));
  }
  double theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto p = test_support::run_process(
        {"/usr/bin/python3", SKERROW_REFERENCE_PY, "--bench", std::to_string(state_bytes), "64"});
    if (p.status != 0) throw std::runtime_error("the reference failed: " + p.err);
    theirs = std::min(theirs, std::stod(p.out));
  }
  std::printf("compile   64 questions, request %zu bytes: ours %.1f ms  Python %.1f ms  ratio %.3f (time)\n",
              text.size(), ours * 1e3, theirs * 1e3, ours / theirs);
}

void verifying(const std::filesystem::path& dir) {
  const auto row = kit::json::from_text<brask::decision::local::Manifest>(read_file(dir / "row.json")).value();
  std::uint64_t hashed = 0;
  std::vector<std::string> argv = {"sha256sum"};
  for (const auto& file : row.files)
    if (!file.file.ends_with(".gguf")) {
      hashed += file.size;
      argv.push_back((dir / file.file).string());
    }
  double ours = 0;
  double theirs = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (auto ok = verify_contract(row, dir); !ok) throw std::runtime_error(ok.error().to_string());
    ours = std::max(ours, static_cast<double>(hashed) / seconds_since(start));
    start = Clock::now();
    const auto p = test_support::run_process(argv);
    if (p.status != 0) throw std::runtime_error("sha256sum failed: " + p.err);
    theirs = std::max(theirs, static_cast<double>(hashed) / seconds_since(start));
  }
  std::printf("verify    %llu bytes hashed: ours %.1f MB/s  sha256sum %.1f MB/s  ratio %.3f\n",
              static_cast<unsigned long long>(hashed), ours / 1e6, theirs / 1e6, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  try {
    const auto dir = peers::tiny_skerrow_dir();
    std::printf("threads %d\n", threads);
    decision(dir, threads);
    compiling();
    verifying(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_skerrow: %s\n", e.what());
    return 1;
  }
  return 0;
}
