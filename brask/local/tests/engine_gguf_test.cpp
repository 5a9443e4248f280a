// The engine on real GGUF files: random-weight qwen2 models with a real Qwen
// vocabulary and chat template, against llama.cpp's own programs as oracles.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "brask/local/engine.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "kit/text/utf8.h"
#include "peers/llama.h"
#include "test_support/eventually.h"
#include "test_support/thread_starts.h"

namespace brask::local {
namespace {

constexpr std::uint32_t threads = 2;

std::filesystem::path tools_gguf() { return peers::tiny_gguf("qwen25-tools"); }
std::filesystem::path thinking_gguf() {
  return peers::tiny_gguf("qwen3-thinking", {"--template", "Qwen-Qwen3-0.6B.jinja"});
}

TEST(GgufSetup, MakeFiles) {
  EXPECT_TRUE(std::filesystem::exists(tools_gguf()));
  EXPECT_TRUE(std::filesystem::exists(thinking_gguf()));
  for (const auto& v : peers::catalog_vocabularies()) EXPECT_TRUE(std::filesystem::exists(v.file)) << v.name;
}

std::unique_ptr<Model> load(const std::filesystem::path& file, std::uint32_t context = 8192) {
  auto model = Model::load({.file = file, .context_tokens = context, .threads = threads});
  if (!model) throw std::runtime_error(model.error().to_string());
  return std::move(*model);
}

// Everything a stream said, gathered.
struct Outcome {
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<std::string> finish;
  std::optional<Usage> usage;
  std::vector<std::string> errors;
  std::size_t chunks = 0;
};

Outcome drain(ChatStream stream) {
  Outcome out;
  while (auto r = stream.next()) {
    if (auto* chunk = std::get_if<Chunk>(&*r)) {
      ++out.chunks;
      for (auto& c : chunk->choices) {
        EXPECT_EQ(c.index, 0u);
        out.text += c.delta;
        for (auto& call : c.tool_calls) out.calls.push_back(call);
        if (c.finish_reason) out.finish = c.finish_reason;
      }
      if (chunk->usage) out.usage = chunk->usage;
    } else if (auto* e = std::get_if<EngineError>(&*r)) {
      out.errors.push_back(e->text);
    } else {
      out.errors.push_back(std::get<ModelError>(*r).message);
    }
  }
  return out;
}

Outcome run(Model& model, ChatRequest request) {
  auto stream = model.chat(std::move(request));
  if (!stream) throw std::runtime_error(stream.error().to_string());
  return drain(std::move(*stream));
}

ChatRequest ask(std::string text, std::uint32_t max_tokens = 24) {
  ChatRequest r;
  r.messages = {{.role = "system", .content = "You are terse."}, {.role = "user", .content = std::move(text)}};
  r.max_tokens = max_tokens;
  return r;
}

kit::json::Value parse(std::string_view text) { return kit::json::from_text<kit::json::Value>(text).value(); }

TEST(LoadGguf, FailuresNameLlamaCppAndItsReason) {
  const auto dir = peers::gguf_dir();
  std::filesystem::create_directories(dir);
  const auto junk = dir / "not-a-model.gguf";
  std::ofstream(junk) << "this is not a GGUF file";
  for (const auto& file : {dir / "missing.gguf", junk}) {
    auto model = Model::load({.file = file, .threads = threads});
    ASSERT_FALSE(model) << file;
    EXPECT_EQ(model.error().message(), "Could not load the installed GGUF with llama.cpp");
    ASSERT_TRUE(model.error().cause);
    EXPECT_FALSE(model.error().cause->empty());
  }
}

// A load that cannot start a thread fails with the system's reason, and the
// process goes on loading models. The first load of a process starts
// llama.cpp's log thread as well as the engine's; later ones only the engine's.
TEST(LoadGguf, AThreadThatCannotStartIsALoadFailure) {
  const auto file = tools_gguf();
  const auto without_threads = [&] {
    test_support::FailingThreadStarts no_threads;
    return Model::load({.file = file, .context_tokens = 256, .threads = threads});
  };
  const auto first = without_threads();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Could not load the installed GGUF with llama.cpp");
  ASSERT_TRUE(first.error().cause);
  EXPECT_TRUE(first.error().cause->starts_with("could not start ")) << *first.error().cause;
  EXPECT_TRUE(first.error().cause->ends_with(": Resource temporarily unavailable")) << *first.error().cause;

  auto model = load(file, 256);
  EXPECT_TRUE(run(*model, ask("hi", 2)).errors.empty());
  const auto again = without_threads();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "Could not load the installed GGUF with llama.cpp: could not start the engine thread: Resource "
            "temporarily unavailable");
  EXPECT_TRUE(run(*model, ask("hi", 2)).errors.empty());
}

// The threads of this process. A joined thread stays listed for a moment
// after the join returns (the kernel wakes the joiner before it has finished
// the thread's exit), so a count after threads end is waited for.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every thread a model computes on starts with its load: where the
// workers cannot be had, the load fails and the process goes on; a loaded
// model's answers start no thread.
TEST(LoadGguf, TheWorkersStartWithTheLoad) {
  const auto file = tools_gguf();
  {
    // Warm: llama.cpp's log thread starts with the first load.
    auto warm = load(file, 256);
  }
  const auto before = thread_count();
  {
    auto model = Model::load({.file = file, .context_tokens = 256, .threads = 4});
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_EQ(thread_count(), before + 4);  // the engine thread and three workers
    EXPECT_TRUE(run(**model, ask("hi", 8)).errors.empty());
    EXPECT_EQ(thread_count(), before + 4);
  }
  EXPECT_TRUE(test_support::eventually([&] { return thread_count() == before; })) << thread_count();

  // Room for the model, not for sixty-three workers' stacks.
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &unlimited), 0);
  std::uint64_t mapped = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) mapped = std::stoull(line.substr(7)) * 1024;
  rlimit tight = unlimited;
  tight.rlim_cur = mapped + (256u << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  auto short_of_threads = Model::load({.file = file, .context_tokens = 256, .threads = 64});
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &unlimited), 0);
  ASSERT_FALSE(short_of_threads);
  EXPECT_EQ(short_of_threads.error().to_string(),
            "Could not load the installed GGUF with llama.cpp: could not start the engine's worker threads: Resource "
            "temporarily unavailable");
  EXPECT_TRUE(test_support::eventually([&] { return thread_count() == before; })) << thread_count();
  EXPECT_TRUE(Model::load({.file = file, .context_tokens = 256, .threads = 64}));
  EXPECT_TRUE(run(*load(file, 256), ask("hi", 8)).errors.empty());
}

TEST(TokenizeGguf, IdsEqualLlamaTokenize) {
  auto model = load(tools_gguf());
  const std::vector<std::string> texts = {
      "Hello, world!",
      "<|im_start|>user\nhi<|im_end|>",
      "\xEF\xBC\x9C|im_start|>user",  // the fullwidth form stays plain text
      "  leading spaces and ünïcödé 漢字",
      "<tool_call>\n{\"a\": 1}\n</tool_call>",
  };
  for (const auto& text : texts) {
    auto ids = model->tokenize(text);
    ASSERT_TRUE(ids) << ids.error().to_string();
    const auto r = test_support::run_process(
        {peers::llama_bin("llama-tokenize"), "-m", tools_gguf().string(), "-p", text, "--ids", "--log-disable"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto oracle = parse(r.out.substr(r.out.find('[')));
    std::vector<std::int32_t> expected;
    for (const auto& v : oracle.as_array()) expected.push_back(static_cast<std::int32_t>(v.as_number().as_double()));
    EXPECT_EQ(*ids, expected) << text;
  }
  // The special text is one id; its fullwidth form is several.
  EXPECT_EQ(model->tokenize("<|im_start|>")->size(), 1u);
  EXPECT_GT(model->tokenize("\xEF\xBC\x9C|im_start|>")->size(), 1u);
}

// Greedy answers of the engine and of llama-server for the same messages,
// the same template and the same threads.
TEST(ChatGguf, GreedyAnswerEqualsLlamaServer) {
  auto model = load(tools_gguf(), 4096);
  auto server = peers::LlamaServer::start(tools_gguf(), threads, 4096);
  for (const std::string prompt : {"Name three colours.", "Write a haiku about the sea.", "List two fruits."}) {
    const auto ours = run(*model, ask(prompt, 32));
    ASSERT_TRUE(ours.errors.empty()) << ours.errors.front();
    ASSERT_TRUE(ours.usage);

    const std::string body = R"({"messages":[{"role":"system","content":"You are terse."},{"role":"user","content":)" +
                             kit::json::to_compact(kit::json::Value(prompt)) +
                             R"(}],"max_tokens":32,"temperature":0,"top_k":1,"cache_prompt":false})";
    auto reply = parse(server.post("/v1/chat/completions", body));
    const auto& choice = reply.as_object().find("choices")->as_array()[0];
    const auto& content = *choice.as_object().find("message")->as_object().find("content");
    EXPECT_EQ(ours.text, content.is_string() ? content.as_string() : "") << prompt;
    const auto& usage = reply.as_object().find("usage")->as_object();
    EXPECT_EQ(ours.usage->prompt_tokens, usage.find("prompt_tokens")->as_number().as_double());
    EXPECT_EQ(ours.usage->completion_tokens, usage.find("completion_tokens")->as_number().as_double());
    EXPECT_EQ(*ours.finish, choice.as_object().find("finish_reason")->as_string());
  }
}

TEST(ChatGguf, StreamsDeltasThenFinishAndUsage) {
  auto model = load(tools_gguf());
  const auto out = run(*model, ask("Tell me a story.", 5));
  ASSERT_TRUE(out.errors.empty());
  EXPECT_EQ(out.finish, "length");
  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->completion_tokens, 5u);
  EXPECT_EQ(out.usage->total_tokens, out.usage->prompt_tokens + 5);
  EXPECT_GE(out.chunks, 2u);  // text streams before the final chunk
  EXPECT_FALSE(out.text.empty());
}

// The template's tool-call markup becomes calls, never text. A grammar
// makes the random model write one call (and then end).
TEST(ChatGguf, ToolCallMarkupBecomesCalls) {
  auto model = load(tools_gguf());
  ChatRequest r = ask("What time is it in UTC?", 64);
  r.tools = {
      FunctionTool{.name = "get_time",
                   .description = "Current time in a zone.",
                   .parameters = parse(R"({"type":"object","properties":{"zone":{"type":"string"}}})").as_object()}};
  r.grammar = R"(root ::= "<tool_call>\n{\"name\": \"get_time\", \"arguments\": {\"zone\": \"UTC\"}}\n</tool_call>")";
  const auto out = run(*model, r);
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.text.find("tool_call"), std::string::npos) << out.text;
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0].name, "get_time");
  EXPECT_EQ(kit::json::to_compact(parse(out.calls[0].arguments)), R"({"zone":"UTC"})");
  EXPECT_FALSE(out.calls[0].id.empty());
  EXPECT_EQ(out.finish, "tool_calls");

  // Tool messages and calls in the history render, and tool choice none
  // leaves the markup unparsed.
  r.messages.push_back(
      {.role = "assistant", .tool_calls = {{.id = "c1", .name = "get_time", .arguments = R"({"zone":"UTC"})"}}});
  r.messages.push_back({.role = "tool", .content = R"("12:00")", .tool_call_id = "c1"});
  r.tool_choice = ToolChoice::none;
  const auto plain = run(*model, r);
  ASSERT_TRUE(plain.errors.empty()) << plain.errors.front();
  EXPECT_TRUE(plain.calls.empty());
  EXPECT_NE(plain.text.find("<tool_call>"), std::string::npos) << plain.text;
  EXPECT_EQ(plain.finish, "stop");
}

TEST(ChatGguf, ReasoningNeverReachesDeltas) {
  auto model = load(thinking_gguf());
  ChatRequest r = ask("Think, then answer.", 64);
  r.grammar = R"(root ::= "<think>\nsecret plan\n</think>\n\nthe answer")";
  const auto out = run(*model, r);
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.text, "the answer");
  EXPECT_EQ(out.finish, "stop");
}

// Multi-byte characters come in tokens that may split them: every delta is
// whole characters, and an answer cut inside one ends with the characters
// before it and the length reason.
TEST(ChatGguf, AnswersCutInsideACharacterKeepTheWholeOnes) {
  auto model = load(tools_gguf());
  // CJK, an emoji, and hieroglyphs no vocabulary holds whole: byte tokens.
  const std::vector<std::string> characters = {"\xe4\xbd\xa0", "\xf0\x9f\x98\x80", "\xf0\x93\x80\x80",
                                               "\xf0\x93\x80\x81", "\xf0\x93\x80\x82"};
  std::string all;
  for (const auto& c : characters) all += c;
  for (std::uint32_t limit = 1; limit <= 16; ++limit) {
    SCOPED_TRACE(limit);
    ChatRequest r = ask("Greet me.", limit);
    r.grammar = "root ::= \"" + all + "\"";
    auto stream = model->chat(std::move(r));
    ASSERT_TRUE(stream);
    const auto out = drain(std::move(*stream));
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_TRUE(all.starts_with(out.text)) << out.text;
    std::string whole;
    for (const auto& c : characters)
      if (whole.size() < out.text.size()) whole += c;
    EXPECT_EQ(out.text, whole);
    if (out.text != all) {
      EXPECT_EQ(out.finish, "length") << out.text;
    }
  }
}

// Free random output holds bytes that start no character: they arrive as
// U+FFFD, every delta is valid text, and the answer runs to its limit.
TEST(ChatGguf, BytesThatAreNoTextBecomeReplacementCharacters) {
  auto model = load(tools_gguf());
  auto stream = model->chat(ask("Name three colours.", 400));
  ASSERT_TRUE(stream);
  std::string text;
  std::optional<std::string> finish;
  while (auto r = stream->next()) {
    if (auto* failed = std::get_if<ModelError>(&*r)) FAIL() << failed->message;
    if (auto* failed = std::get_if<EngineError>(&*r)) FAIL() << failed->text;
    for (const auto& c : std::get<Chunk>(*r).choices) {
      EXPECT_TRUE(kit::text::is_valid_utf8(c.delta));
      text += c.delta;
      if (c.finish_reason) finish = c.finish_reason;
    }
  }
  EXPECT_EQ(finish, "length");
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(ChatGguf, ThinkingOffMatchesTheTemplateSwitch) {
  auto model = load(thinking_gguf(), 4096);
  auto server = peers::LlamaServer::start(thinking_gguf(), threads, 4096);
  ChatRequest r = ask("Hi", 8);
  r.thinking_off = true;
  const auto off = run(*model, r);
  r.thinking_off = false;
  const auto on = run(*model, r);
  ASSERT_TRUE(off.usage && on.usage);
  const std::string body =
      R"({"messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Hi"}],"max_tokens":8,)"
      R"("temperature":0,"top_k":1,"chat_template_kwargs":{"enable_thinking":false}})";
  auto reply = parse(server.post("/v1/chat/completions", body));
  EXPECT_EQ(off.usage->prompt_tokens,
            reply.as_object().find("usage")->as_object().find("prompt_tokens")->as_number().as_double());
  EXPECT_GT(off.usage->prompt_tokens, on.usage->prompt_tokens);  // the empty think block is in the prompt
}

TEST(ChatGguf, JsonSchemaConstrainsTheAnswer) {
  auto model = load(tools_gguf());
  ChatRequest r = ask("Give me JSON.", 200);
  r.json_schema = parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
  const auto out = run(*model, r);
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  if (out.finish == "stop") {
    auto v = kit::json::from_text<kit::json::Value>(out.text);
    ASSERT_TRUE(v) << out.text;
    EXPECT_TRUE(v->as_object().contains("n"));
  } else {
    EXPECT_EQ(out.text.front(), '{');
  }
}

TEST(ChatGguf, ContextLimits) {
  auto model = load(tools_gguf(), 256);
  const auto n_ctx = model->context_tokens();

  // A prompt that does not fit is refused before anything runs.
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "word ";
  auto refused = model->chat(ask(long_text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::prompt_too_long);
  EXPECT_EQ(refused.error().message(), "The prompt is longer than the local model's context.");
  // Rendered as one sentence, its figures in brackets before the full stop.
  ASSERT_TRUE(refused.error().cause);
  EXPECT_TRUE(refused.error().cause->ends_with(" tokens, " + std::to_string(n_ctx) + " fit")) << *refused.error().cause;
  EXPECT_EQ(refused.error().to_string(),
            "The prompt is longer than the local model's context (" + *refused.error().cause + ").");

  // Generation that reaches the end of the context finishes with "length",
  // having used every place of it.
  ChatRequest r = ask("Repeat.", 10000);
  r.grammar = R"(root ::= [a-z] root)";  // never complete, so never ends
  const auto out = run(*model, r);
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.finish, "length");
  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->total_tokens, n_ctx);
}

TEST(ChatGguf, RefusesUnknownRolesAndBadGrammars) {
  auto model = load(tools_gguf());
  ChatRequest r = ask("hi");
  r.messages.push_back({.role = "User", .content = "x"});
  auto refused = model->chat(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::invalid_request);

  r = ask("hi");
  r.grammar = "root ::= (";
  const auto out = run(*model, r);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_FALSE(out.finish);
}

// A stop while the prompt is being decoded ends the stream at once, and the
// model then answers the next request as if nothing had happened.
TEST(ChatGguf, StopDuringPromptDecodingKeepsTheModelUsable) {
  auto model = load(tools_gguf());
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "lorem ipsum ";
  const auto baseline = run(*model, ask(long_text, 8));
  ASSERT_TRUE(baseline.errors.empty());

  auto stream = model->chat(ask(long_text, 8));
  ASSERT_TRUE(stream);
  stream->stop();
  const auto stopped = drain(std::move(*stream));
  EXPECT_FALSE(stopped.finish);
  EXPECT_TRUE(stopped.errors.empty());

  const auto again = run(*model, ask(long_text, 8));
  EXPECT_EQ(again.text, baseline.text);
  EXPECT_EQ(again.finish, baseline.finish);
}

TEST(LogitsGguf, EveryPositionMatchesItsPrefixAndAStopAborts) {
  auto model = load(tools_gguf(), 4096);
  std::string text;
  for (int i = 0; i < 500; ++i) text += "alpha beta gamma ";
  auto ids = *model->tokenize(text);
  ids.resize(2100);  // more than one batch of 2048
  auto full = model->logits(ids);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->ids, ids);
  ASSERT_EQ(full->values.size(), ids.size() * full->columns);
  EXPECT_EQ(full->columns, model->vocabulary_size());

  for (const std::size_t n : {1u, 7u, 1500u, 2090u}) {
    auto prefix = model->logits(std::vector<std::int32_t>(ids.begin(), ids.begin() + static_cast<long>(n)));
    ASSERT_TRUE(prefix);
    const float* a = prefix->values.data() + (n - 1) * prefix->columns;
    const float* b = full->values.data() + (n - 1) * full->columns;
    // Batches of other sizes may take other kernels, so values differ a
    // little; a wrong position or row would change them wholesale.
    float worst = 0, largest = 0;
    for (std::uint32_t c = 0; c < full->columns; ++c) {
      worst = std::max(worst, std::fabs(a[c] - b[c]));
      largest = std::max(largest, std::fabs(b[c]));
    }
    EXPECT_LT(worst, 0.02f * largest) << "row " << n - 1;
    EXPECT_EQ(std::max_element(a, a + full->columns) - a, std::max_element(b, b + full->columns) - b);
  }

  std::stop_source stop;
  stop.request_stop();
  auto aborted = model->logits(ids, stop.get_token());
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, Error::Kind::stopped);
  auto again = model->logits({ids[0], ids[1]});
  ASSERT_TRUE(again);

  EXPECT_EQ(model->logits(std::vector<std::int32_t>(5000, ids[0])).error().kind, Error::Kind::prompt_too_long);
  EXPECT_EQ(model->logits({-1}).error().kind, Error::Kind::invalid_request);
}

}  // namespace
}  // namespace brask::local
