// Prompt tokens/s against llama-bench's pp test and generated tokens/s
// against llama-server's own timings (greedy), on the same
// GGUF with the same threads, printed as ratios (ours / theirs). A run makes
// its GGUFs with tests/peers/make_tiny_gguf.py (kept in ILVO_TINY_GGUF_DIR).
//
// usage: bench_local_engine [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "brask/local/engine.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "peers/llama.h"

namespace {

using brask::local::ChatRequest;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t prompt_tokens = 512;
constexpr std::uint32_t gen_tokens = 128;
constexpr int rounds = 5;
// A prompt on which the greedy random models write past the token cap.
constexpr std::string_view gen_prompt = "Name three colours.";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

kit::json::Value parse(std::string_view text) { return kit::json::from_text<kit::json::Value>(text).value(); }

const kit::json::Value& at(const kit::json::Value& v, std::string_view key) { return *v.as_object().find(key); }

// A user text of about `n` prompt tokens once rendered.
std::string filler(brask::local::Model& model, std::uint32_t n) {
  std::string text;
  while (model.tokenize(text)->size() + 12 < n) text += "word ";
  return text;
}

ChatRequest request(std::string text, std::uint32_t max_tokens) {
  ChatRequest r;
  r.messages = {{.role = "user", .content = std::move(text)}};
  r.max_tokens = max_tokens;
  return r;
}

struct Run {
  std::uint64_t prompt = 0, completion = 0;
  Clock::duration total{}, after_first{};
  Clock::time_point rendered{};
  Clock::duration engine{};  // after rendering and checking, on the engine thread
};

Run run(brask::local::Model& model, ChatRequest r) {
  Run out;
  const auto start = Clock::now();
  auto stream = model.chat(std::move(r));
  if (!stream) throw std::runtime_error(stream.error().to_string());
  out.rendered = Clock::now();
  std::optional<Clock::time_point> first;
  while (auto response = stream->next()) {
    const auto* chunk = std::get_if<brask::local::Chunk>(&*response);
    if (!chunk) throw std::runtime_error("the engine failed");
    if (!first) first = Clock::now();
    if (chunk->usage) {
      out.prompt = chunk->usage->prompt_tokens;
      out.completion = chunk->usage->completion_tokens;
    }
  }
  const auto end = Clock::now();
  out.total = end - start;
  out.engine = end - out.rendered;
  out.after_first = end - first.value_or(end);
  return out;
}

void bench(const std::string& name, const std::filesystem::path& gguf, int threads) {
  auto loaded =
      brask::local::Model::load({.file = gguf, .context_tokens = 4096, .threads = static_cast<std::uint32_t>(threads)});
  if (!loaded) throw std::runtime_error(loaded.error().to_string());
  auto& model = **loaded;
  const std::string text = filler(model, prompt_tokens);

  auto server = peers::LlamaServer::start(gguf, threads, 4096);
  const std::string body = R"({"messages":[{"role":"user","content":)" +
                           kit::json::to_compact(kit::json::Value(gen_prompt)) + R"(}],"max_tokens":)" +
                           std::to_string(gen_tokens) + R"(,"temperature":0,"top_k":1,"cache_prompt":false})";
  run(model, request(text, 1));  // warm-up
  server.post("/v1/chat/completions", body);

  // The machine is shared, so ours and theirs take turns, round by round,
  // and each side keeps its best round.
  double ours_pp = 0, ours_pp_engine = 0, theirs_pp = 0, ours_tg = 0, theirs_tg = 0;
  std::uint64_t n_prompt = 0, ours_n = 0, theirs_n = 0;
  for (int i = 0; i < rounds; ++i) {
    // Prompt: one generated token, so the time is the prompt's (rendering
    // and tokenizing included).
    const auto r = run(model, request(text, 1));
    n_prompt = r.prompt;
    ours_pp = std::max(ours_pp, static_cast<double>(r.prompt) / seconds(r.total));
    ours_pp_engine = std::max(ours_pp_engine, static_cast<double>(r.prompt) / seconds(r.engine));
    const auto b =
        test_support::run_process({peers::llama_bin("llama-bench"), "-m", gguf.string(), "-t", std::to_string(threads),
                                   "-p", std::to_string(n_prompt), "-n", "0", "-r", "1", "-o", "json"});
    if (b.status != 0) throw std::runtime_error("llama-bench failed: " + b.err);
    theirs_pp = std::max(theirs_pp, at(parse(b.out).as_array().at(0), "avg_ts").as_number().as_double());

    // Generation: the tokens after the first.
    const auto g = run(model, request(std::string(gen_prompt), gen_tokens));
    ours_n = g.completion;
    ours_tg = std::max(ours_tg, static_cast<double>(g.completion - 1) / seconds(g.after_first));
    const auto reply = parse(server.post("/v1/chat/completions", body));
    theirs_n = static_cast<std::uint64_t>(at(at(reply, "usage"), "completion_tokens").as_number().as_double());
    theirs_tg = std::max(theirs_tg, at(at(reply, "timings"), "predicted_per_second").as_number().as_double());
  }
  if (ours_n != theirs_n)
    std::printf("%s: generated %llu tokens, llama-server %llu\n", name.c_str(), static_cast<unsigned long long>(ours_n),
                static_cast<unsigned long long>(theirs_n));

  std::printf("%-8s prompt %4llu tok: ours %9.1f tok/s  llama-bench  %9.1f tok/s  ratio %.3f (%.3f with rendering)\n",
              name.c_str(), static_cast<unsigned long long>(n_prompt), ours_pp_engine, theirs_pp,
              ours_pp_engine / theirs_pp, ours_pp / theirs_pp);
  std::printf("%-8s generate %3u tok: ours %9.1f tok/s  llama-server %9.1f tok/s  ratio %.3f\n", name.c_str(),
              gen_tokens, ours_tg, theirs_tg, ours_tg / theirs_tg);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  try {
    std::printf("threads %d, best of %d rounds (the goal is a ratio of at least 0.95)\n", threads, rounds);
    bench("tiny", peers::tiny_gguf("qwen25-tools"), threads);
    bench("larger", peers::larger_tiny_gguf(), threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_local_engine: %s\n", e.what());
    return 1;
  }
  return 0;
}
