// The session work of one turn on a long conversation, against one memcpy
// of the conversation's bytes in the same run.
//
// The conversation is that of bench_native_request (about 50 MB: 1,000 tool
// exchanges with page text, 30 of them with a 1.5 MB screenshot), built
// through the harness session. One turn's work is what the loop and the
// chat policy ask of the session before each model turn:
// - `conversation()`;
// - `replace_tool_results` with a copy rewritten the way the chat policy
//   does it: every page-evidence result a receipt (all already receipts in
//   the session but the newest, which changes every turn), screenshots
//   left alone;
// - `plan_compaction` over the conversation.
// Building the copy is the policy's work and is not timed.
//
// usage: bench_harness_session [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/synthetic.h"
#include "brask/harness/session.h"

namespace {

using brask::config::ProviderKind;
using namespace brask::harness;
namespace json = kit::json;

constexpr int screenshots = 30;
constexpr std::size_t screenshot_bytes = 1'500'000;
constexpr int turns = 1000;

using bench::base64_noise;
using bench::page_text;

// Appends rather than `"literal" + std::string`, which trips a false
// -Wrestrict of GCC 12 at -O3.
std::string numbered(std::string_view prefix, int n, std::string_view suffix = {}) {
  std::string out(prefix);
  out += std::to_string(n);
  out += suffix;
  return out;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::vector<json::Value> reply_items(ProviderKind kind, const native::ToolCall& call, int t) {
  if (kind == ProviderKind::openai)
    return {json::Object{
        {"type", "function_call"}, {"call_id", call.id}, {"name", call.name}, {"arguments", call.arguments}}};
  return {json::Object{
      {"role", "assistant"},
      {"content", numbered("Looking at item ", t, ".")},
      {"tool_calls",
       json::Array{json::Object{{"type", "function"},
                                {"id", call.id},
                                {"function", json::Object{{"name", call.name}, {"arguments", call.arguments}}}}}}}};
}

Session conversation(ProviderKind kind) {
  std::mt19937_64 rng(7);
  auto n = native::Session::create(
      kind, brask::provider::ChatRequest{.model = "m", .conversation = {{"user", "Compare the prices."}}},
      "You are a browsing agent.", [](std::string_view) { return std::optional<brask::provider::OpenAIModelTerms>{}; });
  if (!n) fail(n.error().to_string());
  SessionOrigin origin;
  origin.connection.provider = kind;
  origin.compaction = compaction::Compaction{16000, 8, 4000};
  auto s = Session::with_native(std::move(*n), std::move(origin));
  if (!s) fail(s.error().to_string());
  for (int t = 0; t < turns; ++t) {
    const bool screenshot = t % (turns / screenshots) == 0;
    native::ToolCall call{numbered("call_", t), screenshot ? "ilvo_take_screenshot" : "ilvo_find",
                          numbered(R"({"url":"https://shop.example/item/)", t, R"(","mode":"semantic"})")};
    if (!s->append_assistant_turn(t % 2 ? "" : numbered("Looking at item ", t, "."), std::span(&call, 1),
                                  reply_items(kind, call, t)))
      fail("turn");
    native::ToolCallResult r{.call_id = call.id, .name = call.name, .arguments = call.arguments};
    r.output = json::Object{{"page_id", numbered("p", t)},
                            {"title", numbered("Item ", t)},
                            {"text", page_text(rng, 2'000)},
                            {"links", json::Array{"https://shop.example/a", "https://shop.example/b"}},
                            {"score", 0.5 + t}};
    if (screenshot) r.images.push_back({"image/png", base64_noise(rng, screenshot_bytes)});
    if (!s->results(std::span(&r, 1))) fail("results");
  }
  return std::move(*s);
}

std::string receipt(const ToolResultPart& part, int generation) {
  std::string out = "Ilvo PAGE EVIDENCE RECEIPT\ntool=";
  out += part.name;
  out += " call=";
  out += part.call_id;
  out += "\nBody omitted after one inference.\nRecovery: Use ilvo_recall for retained text.";
  if (generation) {
    out += " (";
    out += std::to_string(generation);
    out += ')';
  }
  return out;
}

// The policy's rewrite: a new message for every message with a page-evidence
// result; the newest result's receipt differs from the stored one.
Conversation rewritten(const Conversation& c, int generation) {
  Conversation copy = c;
  std::size_t newest = 0;
  for (std::size_t i = 0; i < copy.size(); ++i)
    for (const auto& part : copy[i]->parts)
      if (const auto* r = std::get_if<ToolResultPart>(&part); r && r->name == "ilvo_find") newest = i;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    bool evidence = false;
    for (const auto& part : copy[i]->parts)
      if (const auto* r = std::get_if<ToolResultPart>(&part); r && r->name == "ilvo_find") evidence = true;
    if (!evidence) continue;
    auto m = std::make_shared<Message>(*copy[i]);
    for (auto& part : m->parts)
      if (auto* r = std::get_if<ToolResultPart>(&part); r && r->name == "ilvo_find")
        r->content = {TextItem{receipt(*r, i == newest ? generation : 0)}};
    copy[i] = std::move(m);
  }
  return copy;
}

template <class F>
double best_ns(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f(i);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  for (auto [kind, name] :
       {std::pair{ProviderKind::openrouter, "Chat Completions"}, std::pair{ProviderKind::openai, "Responses"}}) {
    Session s = conversation(kind);
    // The session as it stands from the second turn on: older evidence
    // already receipted.
    if (auto r = s.replace_tool_results(rewritten(s.conversation(), 0)); !r) fail(r.error().to_string());
    const std::string bytes = s.native()->request_text();

    std::vector<Conversation> copies;
    for (int i = 0; i < runs; ++i) copies.push_back(rewritten(s.conversation(), i + 1));
    std::size_t folded = 0;
    double conversation_ns = 0, replace_ns = 0, plan_ns = 0;
    const double turn = best_ns(runs, [&](int i) {
      const auto t0 = std::chrono::steady_clock::now();
      const Conversation c = s.conversation();
      const auto t1 = std::chrono::steady_clock::now();
      if (auto r = s.replace_tool_results(copies[static_cast<std::size_t>(i)]); !r) fail(r.error().to_string());
      const auto t2 = std::chrono::steady_clock::now();
      auto plan = compaction::plan_compaction(*s.compaction(), s.conversation());
      const auto t3 = std::chrono::steady_clock::now();
      folded = plan ? plan->cut : 0;
      if (c.empty()) fail("empty");
      conversation_ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
      replace_ns = std::chrono::duration<double, std::nano>(t2 - t1).count();
      plan_ns = std::chrono::duration<double, std::nano>(t3 - t2).count();
    });
    std::string copy(bytes.size(), '\0');
    const double copy_ns = best_ns(runs, [&](int) {
      std::memcpy(copy.data(), bytes.data(), bytes.size());
      asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf("%s: %zu messages, %zu native items, %.1f MB of conversation\n", name, s.conversation().size(),
                s.native()->conversation().size(), static_cast<double>(bytes.size()) / 1e6);
    std::printf("  one turn's session work %8.3f ms  (last run: conversation %.3f, rewrite %.3f, plan %.3f; cut %zu)\n",
                turn / 1e6, conversation_ns / 1e6, replace_ns / 1e6, plan_ns / 1e6, folded);
    std::printf("  memcpy of the bytes     %8.3f ms\n", copy_ns / 1e6);
    std::printf("  session work / memcpy = %.2f\n", turn / copy_ns);
  }
}
