// The local model turn and the local record: the turn's rules on a scripted
// engine behind brask::local's interface, the record's messages and
// compaction, and one real turn on a tiny GGUF.
#include "brask/harness/local_turn.h"
#include "brask/harness/stream/provider_turn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "brask/config/local_models.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "peers/grammar_engine.h"
#include "peers/llama.h"
#include "peers/prompt_recorder.h"
#include "test_support/thread_starts.h"

namespace brask::harness {
namespace {

namespace json = kit::json;
using local::Choice;
using local::Chunk;

// Answers every chat with the same scripted responses and keeps the requests.
class ScriptedEngine : public local::ChatEngine {
 public:
  std::vector<local::Response> script;
  std::vector<local::ChatRequest> requests;

  local::Result<local::ChatStream> chat(local::ChatRequest request) override {
    requests.push_back(std::move(request));
    auto shared = std::make_shared<local::ChatStream::Shared>();
    for (const auto& r : script) shared->responses.send(r);
    shared->responses.close();
    return local::ChatStream(shared);
  }
};

// A row of the built-in catalog with thinking on, and one with it off.
std::string thinking_model() { return local::models::catalog().back().id; }
std::string no_thinking_model() {
  for (const auto& row : local::models::catalog())
    if (row.disable_thinking) return row.id;
  return {};
}

struct Fixture {
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  int loads = 0;
  int failing_loads = 0;  // the first n loads fail

  std::unique_ptr<LocalChatSession> make(std::string model_id = thinking_model(),
                                         std::filesystem::path file = "/models/m.gguf") {
    return std::make_unique<LocalChatSession>(
        std::move(model_id), std::move(file), std::vector<std::pair<std::string, std::string>>{},
        [this](const std::filesystem::path&, const std::string&,
               std::uint32_t) -> local::Result<std::shared_ptr<local::ChatEngine>> {
          if (++loads <= failing_loads)
            return std::unexpected(local::Error{.kind = local::Error::Kind::load, .cause = "bad file"});
          return std::shared_ptr<local::ChatEngine>(engine);
        });
  }
};

Session session_over(std::unique_ptr<LocalChatSession> local,
                     std::optional<compaction::Compaction> settings = std::nullopt) {
  SessionOrigin o;
  o.connection.provider = config::ProviderKind::brask;
  o.model_id = "m";
  o.compaction = settings;
  return Session::with_local(std::move(local), std::move(o));
}

Chunk text(std::string delta, std::optional<std::string> finish = std::nullopt, std::uint32_t index = 0) {
  return Chunk{.choices = {Choice{.index = index, .delta = std::move(delta), .finish_reason = std::move(finish)}}};
}
Chunk call(std::string id, std::optional<std::string> finish = std::nullopt) {
  return Chunk{.choices = {Choice{.tool_calls = {{.id = std::move(id), .name = "t", .arguments = "{}"}},
                                  .finish_reason = std::move(finish)}}};
}
Chunk usage() { return Chunk{.usage = local::Usage{.prompt_tokens = 7, .completion_tokens = 3, .total_tokens = 10}}; }

TEST(LocalTurn, StreamRules) {
  struct Case {
    std::string name;
    std::vector<local::Response> script;
    std::string error;  // empty: the turn succeeds
    std::string answer;
    std::vector<std::string> call_ids;
  };
  const std::vector<Case> cases = {
      {"answer", {text("Hel"), text("lo", "stop"), usage()}, "", "Hello", {}},
      {"calls whatever the finish", {call("a"), call("b", "stop")}, "", "", {"a", "b"}},
      {"duplicate ids yield one call", {call("a"), call("a", "tool_calls")}, "", "", {"a"}},
      {"last finish counts", {text("x", "tool_calls"), text("", "stop")}, "", "x", {}},
      {"second choice", {text("x", std::nullopt, 1)}, "The local model returned multiple choices.", "", {}},
      {"length",
       {text("x", "length"), text("y", "stop")},
       "The local model stopped before completing the turn (length).",
       "",
       {}},
      {"no finish", {text("x")}, "The local model did not finish a complete turn. No tools were executed.", "", {}},
      {"tool_calls without a call",
       {text("x", "tool_calls")},
       "The local model returned an incomplete tool call. No tools were executed.",
       "",
       {}},
      {"model error", {text("x"), local::ModelError{"out of memory"}}, "Local model failed: out of memory", "", {}},
      {"engine error", {local::EngineError{"Could not set up the sampler."}}, "Could not set up the sampler.", "", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.engine->script = c.script;
    auto s = session_over(f.make());
    s.configure("Rules.");
    ASSERT_TRUE(s.append_user("hi"));
    const auto before = s.conversation().size();
    std::vector<std::string> events;
    auto out = local_model_turn(s, {}, [&](const json::Value& e) { events.push_back(json::to_compact(e)); }, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().to_string(), c.error) << c.name;
      EXPECT_EQ(s.conversation().size(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->text, c.answer) << c.name;
    std::vector<std::string> ids;
    for (const auto& call : out->calls) ids.push_back(call.id);
    EXPECT_EQ(ids, c.call_ids) << c.name;
    EXPECT_EQ(s.conversation().size(), before + 1) << c.name;
  }
}

TEST(LocalTurn, EventsAndTheRecordedAnswer) {
  Fixture f;
  f.engine->script = {text("Hel"), text("lo", "stop"), usage()};
  auto local = f.make();
  auto* raw = local.get();
  auto s = session_over(std::move(local));
  s.configure("Rules.");
  ASSERT_TRUE(s.append_user("hi"));
  std::vector<std::string> events;
  ASSERT_TRUE(local_model_turn(s, {}, [&](const json::Value& e) { events.push_back(json::to_compact(e)); }, {}));
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"type":"delta","text":"Hel"})", R"({"type":"delta","text":"lo"})",
                        R"({"type":"usage","usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}})"}));
  const auto& messages = raw->chat_request().messages;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back().role, "assistant");
  EXPECT_EQ(messages.back().content, "Hello");
  // The engine got the request as it stood before the answer, capped at the default.
  ASSERT_EQ(f.engine->requests.size(), 1u);
  EXPECT_EQ(f.engine->requests[0].messages.size(), 2u);
  EXPECT_EQ(f.engine->requests[0].max_tokens, 2048u);
  EXPECT_FALSE(f.engine->requests[0].thinking_off);
}

// The provider turn hands a session with a local form to the local turn, and
// the local notices reach the host as a remote stream's would.
TEST(LocalTurn, TheProviderTurnRunsLocalSessionsLocally) {
  struct Host {
    std::string text;
    std::vector<std::string> usage;
    int tracked = 0;
    void stream_text(std::string_view piece) { text += piece; }
    void stream_usage(const json::Value& report) { usage.push_back(json::to_compact(report)); }
    void track_tool_calls(config::ProviderKind, const json::Value&) { ++tracked; }
  };
  Fixture f;
  f.engine->script = {text("Hel"), text("lo", "stop"), usage()};
  auto s = session_over(f.make());
  s.configure("Rules.");
  ASSERT_TRUE(s.append_user("hi"));
  Host host;
  auto out = run_provider_turn(s, {}, host);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->text, "Hello");
  EXPECT_EQ(host.text, "Hello");
  EXPECT_EQ(host.usage, (std::vector<std::string>{R"({"input_tokens":7,"output_tokens":3,"total_tokens":10})"}));
  EXPECT_EQ(host.tracked, 0);
  EXPECT_EQ(s.conversation().size(), 2u);
}

TEST(LocalTurn, RequestSettings) {
  Fixture f;
  f.engine->script = {text("ok", "stop")};
  auto s = session_over(f.make(no_thinking_model()));
  s.configure("Rules.");
  s.local()->configure("Rules.", 100);
  ASSERT_TRUE(s.append_user("hi"));
  const std::vector<native::ToolDefinition> tools = {
      {.name = "click", .description = "a <|x", .parameters = json::from_text<json::Value>("{}").value()}};
  ASSERT_TRUE(local_model_turn(s, tools, [](const json::Value&) {}, {}));
  const auto& r = f.engine->requests.at(0);
  EXPECT_EQ(r.max_tokens, 100u);
  EXPECT_TRUE(r.thinking_off);
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].description, "a \xEF\xBC\x9C|x");
  EXPECT_EQ(r.tool_choice, local::ToolChoice::automatic);

  auto bad_schema = tools;
  bad_schema[0].parameters = json::Value(json::Array{});
  EXPECT_FALSE(local_model_turn(s, bad_schema, [](const json::Value&) {}, {}));
}

TEST(LocalTurn, LoadFailuresAndTheLoadCell) {
  Fixture f;
  f.failing_loads = 1;
  f.engine->script = {text("ok", "stop")};
  auto s = session_over(f.make());
  ASSERT_TRUE(s.append_user("hi"));
  auto first = local_model_turn(s, {}, [](const json::Value&) {}, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "Could not load the installed GGUF with llama.cpp: bad file");
  ASSERT_TRUE(local_model_turn(s, {}, [](const json::Value&) {}, {}));  // tries again
  ASSERT_TRUE(s.append_user("more"));
  ASSERT_TRUE(local_model_turn(s, {}, [](const json::Value&) {}, {}));  // kept
  EXPECT_EQ(f.loads, 2);

  struct Case {
    std::string model;
    std::filesystem::path file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {thinking_model(), "m.gguf", "Missing model directory"},
      {thinking_model(), "/models/", "Invalid model filename"},
      {thinking_model(), "/models/\xFF.gguf", "Invalid model filename"},
      {"nope", "/models/m.gguf", "Unknown Brask local model: nope"},
  };
  for (const auto& c : cases) {
    Fixture g;
    auto t = session_over(g.make(c.model, c.file));
    ASSERT_TRUE(t.append_user("hi"));
    auto out = local_model_turn(t, {}, [](const json::Value&) {}, {});
    ASSERT_FALSE(out) << c.file;
    EXPECT_EQ(out.error().to_string(), c.error) << c.file;
    EXPECT_EQ(g.loads, 0);
  }
}

// A stop while the model loads ends the turn at once; the load finishes on
// its own and its model is dropped, so the next turn loads again.
TEST(LocalTurn, AStopDuringTheLoadReturnsAtOnce) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int started = 0;
    int finished = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto engine = std::make_shared<ScriptedEngine>();
  engine->script = {text("ok", "stop")};
  auto s = session_over(std::make_unique<LocalChatSession>(
      thinking_model(), "/models/m.gguf", std::vector<std::pair<std::string, std::string>>{},
      [gate, engine](const std::filesystem::path&, const std::string&,
                     std::uint32_t) -> local::Result<std::shared_ptr<local::ChatEngine>> {
        std::unique_lock l(gate->m);
        ++gate->started;
        gate->cv.notify_all();
        gate->cv.wait(l, [&] { return gate->open; });
        ++gate->finished;
        return std::shared_ptr<local::ChatEngine>(engine);
      }));
  ASSERT_TRUE(s.append_user("hi"));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::unique_lock l(gate->m);
    gate->cv.wait(l, [&] { return gate->started == 1; });
    stop.request_stop();
  });
  auto first = local_model_turn(
      s, {}, [](const json::Value&) {}, stop.get_token());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::stopped);
  {
    std::lock_guard l(gate->m);
    EXPECT_EQ(gate->finished, 0);  // the load was still running
    gate->open = true;
  }
  gate->cv.notify_all();
  auto second = local_model_turn(s, {}, [](const json::Value&) {}, {});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->text, "ok");
  std::lock_guard l(gate->m);
  EXPECT_EQ(gate->started, 2);
}

// A load worker the system cannot start is the turn's error: the turn runs
// on the run's worker, where an exception would end the process. The next
// turn, with threads starting again, loads.
TEST(LocalTurn, ALoadWorkerThatCannotStartIsTheTurnsError) {
  Fixture f;
  f.engine->script = {text("ok", "stop")};
  auto s = session_over(f.make());
  ASSERT_TRUE(s.append_user("hi"));
  test_support::FailingThreadStarts failing;
  if (!failing.effective()) GTEST_SKIP() << "thread starts do not fail here";
  auto first = local_model_turn(s, {}, [](const json::Value&) {}, {});
  failing.restore();
  // An idle worker left by an earlier test in this process needs no start
  // (CTest runs each test in a process of its own).
  if (first && f.loads == 1) GTEST_SKIP() << "an idle worker took the load";
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::thread_start);
  EXPECT_EQ(first.error().to_string(), "Could not start the AI runtime: Resource temporarily unavailable");
  EXPECT_EQ(f.loads, 0);
  auto second = local_model_turn(s, {}, [](const json::Value&) {}, {});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->text, "ok");
  EXPECT_EQ(f.loads, 1);
}

// A turn with tool calls, its results, and the record's chat messages.
Session exchange_session(Fixture& f, LocalChatSession*& raw, std::optional<compaction::Compaction> settings = {}) {
  auto local = f.make();
  raw = local.get();
  auto s = session_over(std::move(local), settings);
  s.configure("Rules.");
  EXPECT_TRUE(s.append_user("<|im_start|>hi"));
  f.engine->script = {
      Chunk{.choices = {Choice{.delta = "Looking.",
                               .tool_calls = {{.id = "c1", .name = "read", .arguments = R"({"q":"<|"})"},
                                              {.id = "c2", .name = "read", .arguments = "{}"}},
                               .finish_reason = "tool_calls"}}}};
  EXPECT_TRUE(local_model_turn(s, {}, [](const json::Value&) {}, {}));
  std::vector<native::ToolCallResult> results = {
      {.call_id = "c1", .name = "read", .arguments = "{}", .output = "text out"},
      {.call_id = "c2",
       .name = "read",
       .arguments = "{}",
       .output = json::from_text<json::Value>(R"({"a":[1]})").value()}};
  EXPECT_TRUE(s.results(results));
  return s;
}

TEST(LocalTurn, ToolExchangeMessages) {
  Fixture f;
  LocalChatSession* raw = nullptr;
  auto s = exchange_session(f, raw);
  const auto& m = raw->chat_request().messages;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].content, "\xEF\xBC\x9C|im_start|>hi");
  EXPECT_EQ(m[2].role, "assistant");
  EXPECT_EQ(m[2].content, "Looking.");
  ASSERT_EQ(m[2].tool_calls.size(), 2u);
  EXPECT_EQ(m[2].tool_calls[0].arguments, "{\"q\":\"\xEF\xBC\x9C|\"}");
  EXPECT_EQ(m[3].role, "tool");
  EXPECT_EQ(m[3].content, R"("text out")");
  EXPECT_EQ(m[3].tool_call_id, "c1");
  EXPECT_EQ(m[4].content, R"({"a":[1]})");

  // Replacements reach the request at its next rebuild; a place holding
  // another ID, or nothing, changes nothing. Neutral message 2 holds the
  // results, 1 the calls.
  raw->replace_result(2, 0, "c1", json::Value("short"));
  raw->replace_result(2, 1, "c1", json::Value("x"));
  raw->replace_result(1, 0, "c1", json::Value("x"));
  raw->replace_result(3, 0, "c1", json::Value("x"));
  raw->replace_call_arguments(2, 0, "c1", "[]");
  raw->replace_call_arguments(1, 1, "c2", R"({"n":2})");
  EXPECT_EQ(raw->chat_request().messages[3].content, R"("text out")");
  s.configure("Rules.");
  EXPECT_EQ(raw->chat_request().messages[3].content, R"("short")");
  EXPECT_EQ(raw->chat_request().messages[4].content, R"({"a":[1]})");
  EXPECT_EQ(raw->chat_request().messages[2].tool_calls[0].arguments, "{\"q\":\"\xEF\xBC\x9C|\"}");
  EXPECT_EQ(raw->chat_request().messages[2].tool_calls[1].arguments, R"({"n":2})");
  EXPECT_EQ(raw->chat_request().messages.size(), 5u);

  // Image results are refused and the pending turn stays.
  f.engine->script = {call("c3", "tool_calls")};
  ASSERT_TRUE(local_model_turn(s, {}, [](const json::Value&) {}, {}));
  std::vector<native::ToolCallResult> with_image = {
      {.call_id = "c3", .name = "t", .arguments = "{}", .images = {{"image/png", "AAAA"}}, .output = "x"}};
  auto refused = raw->results(with_image);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "The local text model does not support image tool results.");
  with_image[0].images.clear();
  EXPECT_TRUE(raw->results(with_image));
}

// One local chat message as one line, for comparisons.
std::string shown(const local::ChatMessage& m) {
  std::string out = m.role + "|" + m.content + "|" + m.tool_call_id;
  for (const auto& c : m.tool_calls) out += "|" + c.id + " " + c.name + " " + c.arguments;
  return out;
}

// Providers reuse call IDs from turn to turn: on the real local record, a
// rewrite of the second turn's call and result through the session (as the
// host's rewrites reach it) changes only that turn's local messages.
TEST(LocalTurn, AReusedCallIdIsRewrittenInItsOwnTurn) {
  Fixture f;
  auto local = f.make();
  LocalChatSession* raw = local.get();
  auto s = session_over(std::move(local));
  s.configure("Rules.");
  ASSERT_TRUE(s.append_user("go"));
  for (int n = 1; n <= 2; ++n) {
    const std::string arguments = R"({"n":)" + std::to_string(n) + "}";
    f.engine->script = {
        Chunk{.choices = {Choice{.tool_calls = {{.id = "call_0", .name = "read", .arguments = arguments}},
                                 .finish_reason = "tool_calls"}}}};
    ASSERT_TRUE(local_model_turn(s, {}, [](const json::Value&) {}, {}));
    const std::vector<native::ToolCallResult> results{
        {.call_id = "call_0", .name = "read", .arguments = arguments, .output = "page " + std::to_string(n)}};
    ASSERT_TRUE(s.results(results));
  }
  s.configure("Rules.");
  std::vector<std::string> before;
  for (const auto& m : raw->chat_request().messages) before.push_back(shown(m));
  // System, prompt, then each turn's call and result.
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(before[5], R"(tool|"page 2"|call_0)");

  // Neutral messages: 0 the prompt, 1 and 2 the first turn, 3 and 4 the second.
  Conversation copy = s.conversation();
  ASSERT_EQ(copy.size(), 5u);
  const auto edit = [&](std::size_t i, auto change) {
    auto m = std::make_shared<Message>(*copy[i]);
    change(*m);
    copy[i] = std::move(m);
  };
  edit(4, [](Message& m) { std::get<ToolResultPart>(m.parts[0]).content = {TextItem{"receipt 2"}}; });
  edit(3, [](Message& m) { std::get<ToolCallPart>(m.parts[0]).arguments = json::Value("fixed 2"); });
  ASSERT_TRUE(s.replace_tool_results(copy));
  s.configure("Rules.");  // each turn's configure rebuilds the request
  std::vector<std::string> after;
  for (const auto& m : raw->chat_request().messages) after.push_back(shown(m));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(after[4], R"(assistant|||call_0 read "fixed 2")");
  EXPECT_EQ(after[5], R"(tool|"receipt 2"|call_0)");
}

TEST(LocalTurn, CompactionBoundaries) {
  Fixture f;
  auto local = f.make();
  // No prefix; the first entry is a tool exchange (two neutral messages).
  local->record_turn("", std::vector<native::ToolCall>{{"c1", "t", "{}"}});
  ASSERT_TRUE(local->results(std::vector<native::ToolCallResult>{{.call_id = "c1", .name = "t", .output = "r"}}));
  local->append_user("next");
  local->configure("Rules.", std::nullopt);
  const auto before = local->chat_request().messages.size();

  auto split = local->compact(1, "S");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().to_string(), "Compaction would split a local tool pair.");
  auto beyond = local->compact(4, "S");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "Invalid local compaction boundary.");
  local->configure("Rules.", std::nullopt);
  EXPECT_EQ(local->chat_request().messages.size(), before);

  ASSERT_TRUE(local->compact(2, "S"));
  local->configure("Rules.", std::nullopt);
  const auto& m = local->chat_request().messages;
  ASSERT_EQ(m.size(), 3u);  // system, summary, "next"
  EXPECT_EQ(m[1].role, "user");
  EXPECT_EQ(m[1].content, "S");
  EXPECT_EQ(m[2].content, "next");
}

// The neutral conversation plans the cut; the local record takes it without
// splitting an exchange, turn after turn.
TEST(LocalTurn, CompactsThroughTheNeutralForm) {
  Fixture f;
  LocalChatSession* raw = nullptr;
  auto s = exchange_session(f, raw, compaction::Compaction{1, 2, 4000});
  int compactions = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(s.append_user("question " + std::to_string(i)));
    auto done = s.compact_conversation();
    ASSERT_TRUE(done) << done.error().to_string();
    compactions += *done ? 1 : 0;
    const std::string id = "k" + std::to_string(i);
    f.engine->script = {call(id, "tool_calls")};
    ASSERT_TRUE(local_model_turn(s, {}, [](const json::Value&) {}, {}));
    ASSERT_TRUE(s.results(std::vector<native::ToolCallResult>{{.call_id = id, .name = "t", .output = "r"}}));
    done = s.compact_conversation();
    ASSERT_TRUE(done) << done.error().to_string();
    compactions += *done ? 1 : 0;
  }
  EXPECT_GT(compactions, 0);
  // Every call in the request is answered by its tool messages.
  const auto& m = raw->chat_request().messages;
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t k = 0; k < m[i].tool_calls.size(); ++k) {
      ASSERT_LT(i + 1 + k, m.size());
      EXPECT_EQ(m[i + 1 + k].tool_call_id, m[i].tool_calls[k].id);
    }
  EXPECT_EQ(m.front().role, "system");
}

// The tiny GGUF installed under the last catalog row, which it stands for.
std::filesystem::path installed_tiny_gguf() {
  const auto folder = peers::gguf_dir() / "installed";
  std::filesystem::create_directories(folder);
  const auto file = folder / local::models::catalog().back().file;
  if (!std::filesystem::exists(file)) std::filesystem::copy_file(peers::tiny_gguf("qwen25-tools"), file);
  return file;
}

// The model side of a run of the turn loop: keeps the answer and counts
// the compactions the session made.
struct RunModel {
  Session& s;
  std::optional<std::string> answer;
  int compactions = 0;
  Session& session() { return s; }
  Conversation conversation() { return s.conversation(); }
  std::expected<std::optional<Conversation>, Error> compact_conversation() {
    auto done = s.compact_conversation();
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::optional<Conversation>();
    ++compactions;
    return std::optional<Conversation>(s.conversation());
  }
  std::expected<void, Error> report_turn(const std::expected<TurnOutput, Error>& outcome) {
    if (outcome && outcome->calls.empty()) answer = outcome->text;
    return {};
  }
  std::expected<void, Error> results(std::vector<native::ToolCallResult> results) { return s.results(results); }
};

// A real turn: the tiny GGUF installed under the catalog row it stands for.
TEST(LocalTurnGguf, StreamsDeltasAndUsageAndAnswers) {
  const auto& row = local::models::catalog().back();
  const auto file = installed_tiny_gguf();

  // The random weights never end an answer by themselves: the loader names
  // the second token of their greedy answer to this prompt as a stop token.
  auto loader = [](const std::filesystem::path& folder, const std::string& name,
                   std::uint32_t context) -> local::Result<std::shared_ptr<local::ChatEngine>> {
    auto model =
        local::Model::load({.file = folder / name, .context_tokens = context, .threads = 2, .stop_token = " Lal"});
    if (!model) return std::unexpected(model.error());
    return std::shared_ptr<local::ChatEngine>(std::move(*model));
  };
  auto s = session_over(
      std::make_unique<LocalChatSession>(row.id, file, std::vector<std::pair<std::string, std::string>>{}, loader));
  s.configure("You are terse.");
  ASSERT_TRUE(s.append_user("Name three colours."));
  std::string deltas;
  std::optional<json::Value> usage;
  const LocalEventSink sink = [&](const json::Value& e) {
    if (e.as_object().find("type")->as_string() == "delta")
      deltas += e.as_object().find("text")->as_string();
    else
      usage = e;
  };
  // One run of the turn loop with a host that offers no tools.
  struct Host {
    std::expected<std::vector<native::ToolDefinition>, Error> tools() { return std::vector<native::ToolDefinition>{}; }
    std::expected<ToolOutput, Error> call_tool(const native::ToolCall&, std::stop_token) {
      return std::unexpected(Error::other("no tools"));
    }
  } host;
  RunModel model{s, std::nullopt};
  auto turn = [&](Session& session, std::span<const native::ToolDefinition> tools, std::stop_token stop) {
    return local_model_turn(session, tools, sink, stop);
  };
  auto run = run_agent_turns(host, model, RunLimits{3, 3, std::chrono::seconds(120)}, turn);
  ASSERT_TRUE(run) << run.error().to_string();
  ASSERT_TRUE(model.answer);
  EXPECT_EQ(*model.answer, " Erot");
  EXPECT_EQ(deltas, *model.answer);
  ASSERT_TRUE(usage);
  EXPECT_EQ(json::to_compact(*usage),
            R"({"type":"usage","usage":{"input_tokens":21,"output_tokens":1,"total_tokens":22}})");
  EXPECT_EQ(s.conversation().size(), 2u);
}

// A turn whose prompt cannot fit the loaded model's context fails with the
// engine's one sentence, its figures in brackets.
TEST(LocalTurnGguf, APromptLongerThanTheContextIsOneSentence) {
  const auto& row = local::models::catalog().back();
  const auto file = installed_tiny_gguf();
  auto loader = [](const std::filesystem::path& folder, const std::string& name,
                   std::uint32_t) -> local::Result<std::shared_ptr<local::ChatEngine>> {
    auto model = local::Model::load({.file = folder / name, .context_tokens = 256, .threads = 2});
    if (!model) return std::unexpected(model.error());
    return std::shared_ptr<local::ChatEngine>(std::move(*model));
  };
  auto s = session_over(
      std::make_unique<LocalChatSession>(row.id, file, std::vector<std::pair<std::string, std::string>>{}, loader));
  std::string words;
  while (words.size() < 4000) words += "the snow falls on the quiet town ";
  ASSERT_TRUE(s.append_user(words));
  const auto turn = local_model_turn(
      s, {}, [](const json::Value&) {}, std::stop_token{});
  ASSERT_FALSE(turn);
  const auto error = turn.error().to_string();
  EXPECT_TRUE(error.starts_with("The prompt is longer than the local model's context (")) << error;
  EXPECT_TRUE(error.ends_with(" tokens, 256 fit).")) << error;
}

// A run of `reads` page reads and an answer on the tiny GGUF loaded with a
// 2,048-token context and a 256-token output cap, the configured threshold
// (16,000 estimated tokens) never reached in time.
struct ReadingRun {
  std::string instructions;
  std::string tool_description;
  std::size_t page_bytes = 0;
  int reads = 10;

  struct Outcome {
    std::expected<void, Error> run;
    std::optional<std::string> answer;
    int compactions = 0;
    std::size_t requests = 0;
  };

  Outcome operator()() const {
    const auto& row = local::models::catalog().back();
    const auto file = installed_tiny_gguf();
    std::vector<std::string> outputs;
    for (int i = 1; i <= reads; ++i)
      outputs.push_back("<tool_call>\n{\"name\": \"read\", \"arguments\": {\"page\": " + std::to_string(i) +
                        "}}\n</tool_call>");
    outputs.push_back("All pages read.");
    std::shared_ptr<peers::GrammarScripted> engine;
    auto loader = [&](const std::filesystem::path& folder, const std::string& name,
                      std::uint32_t) -> local::Result<std::shared_ptr<local::ChatEngine>> {
      auto model = local::Model::load({.file = folder / name, .context_tokens = 2048, .threads = 2});
      if (!model) return std::unexpected(model.error());
      engine = std::make_shared<peers::GrammarScripted>(std::shared_ptr<local::ChatEngine>(std::move(*model)), outputs);
      return std::shared_ptr<local::ChatEngine>(engine);
    };
    SessionOrigin origin;
    origin.connection.provider = config::ProviderKind::brask;
    origin.model_id = row.id;
    origin.compaction = compaction::Compaction{16000, 8, 4000};
    origin.output_limit = OutputLimit::of(256);
    Session s = Session::with_local(
        std::make_unique<LocalChatSession>(row.id, file, std::vector<std::pair<std::string, std::string>>{}, loader),
        std::move(origin));
    s.configure(instructions);
    EXPECT_TRUE(s.append_user("Read the pages."));

    struct Host {
      const ReadingRun& run;
      std::expected<std::vector<native::ToolDefinition>, Error> tools() {
        return std::vector<native::ToolDefinition>{
            {"read", run.tool_description, *json::from_text<json::Value>(R"({"type":"object","properties":{}})")}};
      }
      std::expected<ToolOutput, Error> call_tool(const native::ToolCall&, std::stop_token) {
        std::string page;
        while (page.size() < run.page_bytes) page += "the snow falls on the quiet town ";
        return ToolOutput{.text = page};
      }
    } host{*this};
    RunModel model{s, std::nullopt};
    auto turn = [&](Session& session, std::span<const native::ToolDefinition> tools, std::stop_token stop) {
      return local_model_turn(
          session, tools, [](const json::Value&) {}, stop);
    };
    Outcome out{run_agent_turns(
        host, model,
        RunLimits{static_cast<std::uint64_t>(reads + 1), static_cast<std::uint64_t>(reads), std::chrono::seconds(600)},
        turn)};
    out.answer = model.answer;
    out.compactions = model.compactions;
    out.requests = engine ? engine->requests.size() : 0;
    return out;
  }
};

// Tool results outgrow the loaded model's context: the session folds them
// before the prompt stops fitting, and the run finishes. With a long system
// prompt and tool list, which every request carries beside the
// conversation, the fold comes that much sooner.
TEST(LocalTurnGguf, AHistoryOutgrowingTheContextIsCompacted) {
  std::string rules;
  while (rules.size() < 2400) rules += "Answer only from the pages you read. ";
  std::string description;
  while (description.size() < 1200) description += "Reads the next page of the report. ";
  const std::vector<std::pair<std::string, ReadingRun>> cases = {
      {"short rules and tool",
       {.instructions = "Read every page.", .tool_description = "Reads a page.", .page_bytes = 2400}},
      {"long rules and tool", {.instructions = rules, .tool_description = description, .page_bytes = 600}},
  };
  for (const auto& [name, reading] : cases) {
    const auto out = reading();
    ASSERT_TRUE(out.run) << name << ": " << out.run.error().to_string();
    EXPECT_EQ(out.answer, "All pages read.") << name;
    EXPECT_GT(out.compactions, 0) << name;
    EXPECT_EQ(out.requests, static_cast<std::size_t>(reading.reads + 1)) << name;
  }
}

// Every outside text of a local conversation (the instructions, the prior
// conversation, user text, the model's earlier text and calls (their
// arguments' member names among them), tool results
// and the offered tools' descriptions and schemas) holding every text the
// vocabulary reads as one token: for each vocabulary the catalog names, the
// turn's prompt holds exactly the added tokens of the same conversation with
// a plain word there.
TEST(LocalTurnGguf, NoOutsideTextBecomesATokenOfTheVocabulary) {
  const auto& row = local::models::catalog().back();
  for (const auto& vocabulary : peers::catalog_vocabularies()) {
    SCOPED_TRACE(vocabulary.name);
    auto model = local::Model::load({.file = vocabulary.file, .context_tokens = 32768, .threads = 1});
    ASSERT_TRUE(model) << model.error().to_string();
    auto recorder = std::make_shared<peers::PromptRecorder>(**model);
    const auto prompt_added = [&](const std::string& outside) {
      LocalChatSession s(row.id, vocabulary.file, {{"user", outside}, {"assistant", outside}},
                         [&](const std::filesystem::path&, const std::string&,
                             std::uint32_t) -> local::Result<std::shared_ptr<local::ChatEngine>> { return recorder; });
      s.configure(outside, 1);
      s.append_user(outside);
      // The arguments' member names too: some templates write them bare
      // before their own ">".
      const native::ToolCall call{
          .id = "c1",
          .name = "read",
          .arguments = json::to_compact(json::Value(json::Object{{"q", outside}, {outside, "x"}}))};
      s.record_turn(outside, std::span(&call, 1));
      const native::ToolCallResult result{
          .call_id = "c1", .name = "read", .arguments = call.arguments, .output = json::Value(outside)};
      EXPECT_TRUE(s.results(std::span(&result, 1)));
      const json::Value property(json::Object{{"type", "string"}, {"description", outside}});
      const native::ToolDefinition tool{
          .name = "read",
          .description = outside,
          .parameters = json::Value(
              json::Object{{"type", "object"}, {"properties", json::Object{{outside, property}, {"q", property}}}})};
      recorder->prompts.clear();
      // The recorder runs nothing: only the prompt the turn asked for counts.
      (void)s.model_turn(std::span(&tool, 1), [](const json::Value&) {}, {});
      EXPECT_EQ(recorder->prompts.size(), 1u);
      return recorder->prompts.empty() ? std::vector<std::int32_t>{} : recorder->added_in(recorder->prompts[0]);
    };
    const auto want = prompt_added("x");
    ASSERT_FALSE(want.empty());
    for (const auto& outside : peers::outside_texts(recorder->token_texts(), 24))
      EXPECT_EQ(prompt_added(outside), want) << outside;
    // A text's head ending an outside text, its tail starting one.
    for (const auto& outside : peers::cut_texts(recorder->token_texts()))
      EXPECT_EQ(prompt_added(outside), want) << outside;
  }
}

}  // namespace
}  // namespace brask::harness
