// Folding streamed provider replies in process, ours against the openai
// SDK's accumulator on the same bytes handed over in 16 KiB pieces:
// - an 8 MB Responses reply (text deltas and a response.completed line
//   holding the whole output again),
// - 50,000 small Chat Completions deltas,
// - one 4 MB Chat Completions line, whose cost per byte must stay close to
//   that of small lines (no rescans of a growing line);
// - Chat Completions reasoning details with distinct indices, 2,000 and
//   32,000 of them, each merged into the round by index and type.
//
// Goals: our throughput at least the SDK's; the long line's cost per byte
// at most twice the small lines'; the cost per reasoning detail at 16 times
// the entries at most twice that of the fewer.
//
// usage: bench_provider_stream [runs]   (node must be on PATH)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/node_peer.h"
#include "brask/harness/stream/reply_reader.h"
#include "kit/json/writer.h"

namespace {

using brask::config::ProviderKind;
using brask::harness::ReplyReader;
using brask::harness::ReplySink;

constexpr std::size_t piece = 16 * 1024;

std::string json_string(const std::string& text) {
  std::string out;
  kit::json::append_escaped(out, text);
  return out;
}

// Text with some escapes and multi-byte characters, like real replies.
std::string filler(std::size_t n) {
  static const std::string unit = "The quick brown fox \"jumps\" over the lazy dog. Größe café ✓\n";
  std::string out;
  while (out.size() + unit.size() <= n) out += unit;
  out.append(n - out.size(), 'x');
  return out;
}

std::string responses_body() {
  std::string body =
      "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":"
      "\"r1\",\"object\":\"response\",\"created_at\":1,\"status\":\"in_progress\",\"model\":\"m\",\"output\":[],"
      "\"usage\":null}}\n\n"
      "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"sequence_number\":1,"
      "\"output_index\":0,\"item\":{\"id\":\"m1\",\"type\":\"message\",\"status\":\"in_progress\",\"role\":"
      "\"assistant\",\"content\":[]}}\n\n"
      "event: response.content_part.added\ndata: {\"type\":\"response.content_part.added\",\"sequence_number\":2,"
      "\"item_id\":\"m1\",\"output_index\":0,\"content_index\":0,\"part\":{\"type\":\"output_text\",\"text\":\"\","
      "\"annotations\":[]}}\n\n";
  std::string text;
  const std::string delta = filler(1000);
  for (int i = 0; i < 3'300; ++i) {
    body += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":" +
            std::to_string(i) +
            ",\"item_id\":\"m1\",\"output_index\":0,\"content_index\":0,\"delta\":" + json_string(delta) + "}\n\n";
    text += delta;
  }
  body +=
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":9999,\"response\":{\"id\":"
      "\"r1\",\"object\":\"response\",\"created_at\":1,\"status\":\"completed\",\"model\":\"m\",\"output\":[{\"id\":"
      "\"m1\",\"type\":\"message\",\"status\":\"completed\",\"role\":\"assistant\",\"content\":[{\"type\":"
      "\"output_text\",\"text\":" +
      json_string(text) +
      ",\"annotations\":[]}]}],\"usage\":{\"input_tokens\":1,\"output_tokens\":2,\"total_tokens\":3}}}\n\n";
  return body;
}

std::string chat_chunk(const std::string& content) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{"
         "\"index\":0,\"delta\":{\"content\":" +
         json_string(content) + "},\"finish_reason\":null}]}\n\n";
}

std::string chat_end() {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{"
         "\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
}

std::string chat_start() {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{"
         "\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\n\n";
}

std::string small_deltas_body() {
  std::string body = chat_start();
  for (int i = 0; i < 50'000; ++i) body += chat_chunk("word" + std::to_string(i % 97) + " ");
  return body + chat_end();
}

std::string one_line_body() { return chat_start() + chat_chunk(filler(3'600'000)) + chat_end(); }

// `n` chunks of one reasoning detail each, all with distinct indices.
std::string reasoning_details_body(std::size_t n) {
  std::string body;
  for (std::size_t i = 0; i < n; ++i)
    body += R"(data: {"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","index":)" +
            std::to_string(i) + R"(,"text":"step"}]}}]})" + "\n\n";
  body +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  return body;
}

// Best time of `runs` folds of `body`, and the text length folded.
std::pair<double, std::size_t> ours_ns(ProviderKind kind, const std::string& body, int runs) {
  double best = 1e300;
  std::size_t length = 0;
  const ReplySink quiet{nullptr, [](void*, std::string_view) {}, [](void*, const kit::json::Value&) {},
                        [](void*, ProviderKind, const kit::json::Value&) {}};
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    ReplyReader reader(kind, quiet);
    const auto fail = [](const brask::harness::StreamError& e) {
      std::fprintf(stderr, "%s\n", e.to_string().c_str());
      std::exit(1);
    };
    for (std::size_t at = 0; at < body.size(); at += piece)
      if (auto pushed = reader.push(std::string_view(body).substr(at, piece)); !pushed) fail(pushed.error());
    if (auto ended = reader.end(); !ended) fail(ended.error());
    if (!reader.finished() || !reader.round().complete())
      fail(brask::harness::StreamError::of(brask::harness::StreamError::Kind::incomplete_turn));
    auto finished = std::move(reader.round()).finish(kind);
    if (!finished) fail(finished.error());
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    length = reader.text().size();
  }
  return {best, length};
}

double sdk_ns(const char* kind, const std::string& body, int runs) {
  return bench::node_peer_ns(body, "provider-stream", [&](const std::string& file) {
    return std::vector<std::string>{"node", "--max-old-space-size=4096", BENCH_PEER, ILVO_NPM_DIR, kind,
                                    file,   std::to_string(runs)};
  });
}

void compare(const char* name, ProviderKind kind, const char* sdk_kind, const std::string& body, int runs) {
  const auto [ours, length] = ours_ns(kind, body, runs);
  const double sdk = sdk_ns(sdk_kind, body, runs);
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("%s: %.2f MB, %zu text bytes\n", name, mb, length);
  std::printf("  ours %8.2f ms  %7.1f MB/s\n", ours / 1e6, mb / (ours / 1e9));
  std::printf("  sdk  %8.2f ms  %7.1f MB/s  (openai accumulator, best of %d)\n", sdk / 1e6, mb / (sdk / 1e9), runs);
  std::printf("  ours throughput / sdk throughput = %.2f (goal >= 1)\n", sdk / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string responses = responses_body();
  const std::string small = small_deltas_body();
  const std::string line = one_line_body();
  compare("Responses reply", ProviderKind::openai, "responses", responses, runs);
  compare("Chat Completions, 50,000 deltas", ProviderKind::openrouter, "chat", small, runs);
  const double small_per_byte =
      ours_ns(ProviderKind::openrouter, small, runs).first / static_cast<double>(small.size());
  const double line_per_byte = ours_ns(ProviderKind::openrouter, line, runs).first / static_cast<double>(line.size());
  std::printf("One %.2f MB line: %.3f ns/byte, small lines %.3f ns/byte, ratio %.2f (goal <= 2)\n",
              static_cast<double>(line.size()) / 1e6, line_per_byte, small_per_byte, line_per_byte / small_per_byte);
  const double few = ours_ns(ProviderKind::openrouter, reasoning_details_body(2000), runs).first / 2000;
  const double many = ours_ns(ProviderKind::openrouter, reasoning_details_body(32000), runs).first / 32000;
  std::printf("Reasoning details: %.0f ns each of 2,000, %.0f ns each of 32,000, ratio %.2f (goal <= 2)\n", few, many,
              many / few);
}
