// The runtime on the tiny GGUF: the start handshake, generation records,
// llama-server as the oracle of greedy answers, and many clients at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "brask/config/local_models.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "kit/text/utf8.h"
#include "peers/llama.h"
#include "runtime_session.h"

namespace {

using namespace runtime_test;

const brask::local::models::Manifest& plain_row() { return brask::local::models::catalog().back(); }
const brask::local::models::Manifest& thinking_row() {
  for (const auto& row : brask::local::models::catalog())
    if (row.disable_thinking && row.architecture == "qwen3") return row;
  throw std::runtime_error("no qwen3 row");
}

std::filesystem::path tiny() { return peers::tiny_gguf("qwen25-tools"); }
std::filesystem::path tiny_thinking() {
  return peers::tiny_gguf("qwen3-thinking", {"--template", "Qwen-Qwen3-0.6B.jinja"});
}

kit::json::Value parse(std::string_view text) {
  kit::json::Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e)) throw std::runtime_error("not JSON: " + std::string(text.substr(0, 200)));
  return v;
}

std::vector<kit::json::Value> lines_of(std::string_view body) {
  std::vector<kit::json::Value> out;
  for (std::size_t at = 0; at < body.size();) {
    const auto end = body.find('\n', at);
    out.push_back(parse(body.substr(at, end - at)));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

std::string chat(const std::string& model, const std::string& content, bool stream, int num_predict,
                 std::string extra = "") {
  return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") + R"(,"options":{"num_predict":)" +
         std::to_string(num_predict) + R"(,"num_ctx":4096})" + extra +
         R"(,"messages":[{"role":"system","content":"You are terse."},{"role":"user","content":)" +
         kit::json::to_compact(kit::json::Value(content)) + "}]}";
}

// llama-server's greedy answer to the same conversation.
kit::json::Value ask_server(const peers::LlamaServer& server, const std::string& content, int max_tokens,
                            std::string extra = "") {
  return parse(server.post("/v1/chat/completions",
                           R"({"messages":[{"role":"system","content":"You are terse."},{"role":"user","content":)" +
                               kit::json::to_compact(kit::json::Value(content)) + R"(}],"max_tokens":)" +
                               std::to_string(max_tokens) + R"(,"temperature":0,"top_k":1,"cache_prompt":false)" +
                               extra + "}"));
}

class RuntimeGguf : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("ilvo-runtime-gguf-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "models");
    std::filesystem::create_symlink(tiny(), root_ / "models" / plain_row().file);
    std::filesystem::create_symlink(tiny_thinking(), root_ / "models" / thinking_row().file);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  Options options() { return {.models = root_ / "models", .data = root_ / "data"}; }
  // A runtime with the model started by a control line.
  std::unique_ptr<Session> started(const brask::local::models::Manifest& row) {
    auto s = std::make_unique<Session>(options());
    EXPECT_TRUE(s->announced());
    s->control(R"({"action":"start","modelId":")" + row.id + "\"}\n");
    EXPECT_EQ(s->next_line(), R"({"type":"model","modelId":")" + row.id + R"(","status":"starting"})");
    EXPECT_EQ(s->next_line(), R"({"type":"model","modelId":")" + row.id + R"(","status":"running"})");
    return s;
  }
  std::filesystem::path root_;
};

TEST_F(RuntimeGguf, StartHandshakeThenGenerations) {
  Session s(options());
  ASSERT_TRUE(s.announced());
  const auto id = plain_row().id;

  // Not loaded: asked for, denied.
  auto denied = std::async(std::launch::async,
                           [&] { return http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Hi", true, 4))); });
  EXPECT_EQ(s.next_line(), R"({"type":"loadRequested","modelId":")" + id + R"("})");
  s.control(R"({"action":"deny","modelId":")" + id + "\"}\n");
  EXPECT_EQ(body_of(denied.get()), R"({"error":"Model start was cancelled"})");

  // Asked for, started: the streamed records.
  auto streamed = std::async(std::launch::async, [&] {
    return http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Name three colours.", true, 6)));
  });
  EXPECT_EQ(s.next_line(), R"({"type":"loadRequested","modelId":")" + id + R"("})");
  s.control(R"(["start",")" + id + "\"]\n");
  EXPECT_EQ(s.next_line(), R"({"type":"model","modelId":")" + id + R"(","status":"starting"})");
  EXPECT_EQ(s.next_line(), R"({"type":"model","modelId":")" + id + R"(","status":"running"})");
  const auto got = streamed.get();
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n")) << got;
  const auto records = lines_of(body_of(got));
  ASSERT_GE(records.size(), 2u);
  std::string text;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_FALSE(records[i].find("done")->as_bool());
    text += records[i].find("message")->find("content")->as_string();
  }
  const auto& last = records.back();
  EXPECT_TRUE(last.find("done")->as_bool());
  EXPECT_EQ(last.find("done_reason")->as_string(), "length");
  EXPECT_EQ(last.find("eval_count")->as_number().u64(), 6u);

  // Loaded now (same context): the single reply carries the same text.
  const auto single = http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Name three colours.", false, 6)));
  auto reply = parse(body_of(single));
  EXPECT_EQ(reply.find("message")->find("content")->as_string(), text);

  s.control(R"({"action":"stop","modelId":")" + id + "\"}\n");
  EXPECT_EQ(s.next_line(), R"({"type":"model","modelId":")" + id + R"(","status":"stopped"})");
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// Same GGUF, messages and context: greedy answers, token counts and stop
// causes equal llama-server's.
TEST_F(RuntimeGguf, GreedyAnswersEqualLlamaServer) {
  auto server = peers::LlamaServer::start(tiny(), 2, 4096);
  auto session = started(plain_row());
  auto& s = *session;
  for (const std::string prompt : {"Name three colours.", "Write a haiku about the sea.", "List two fruits."}) {
    SCOPED_TRACE(prompt);
    auto ours =
        parse(body_of(http(s.port, request(s.port, "POST", "/api/chat", chat(plain_row().id, prompt, false, 32)))));
    auto theirs = ask_server(server, prompt, 32);
    const auto& choice = theirs.find("choices")->as_array()[0];
    const auto* content = choice.find("message")->find("content");
    EXPECT_EQ(ours.find("message")->find("content")->as_string(), content->is_string() ? content->as_string() : "");
    EXPECT_EQ(ours.find("prompt_eval_count")->as_number().as_double(),
              theirs.find("usage")->find("prompt_tokens")->as_number().as_double());
    EXPECT_EQ(ours.find("eval_count")->as_number().as_double(),
              theirs.find("usage")->find("completion_tokens")->as_number().as_double());
    EXPECT_EQ(ours.find("done_reason")->as_string(), choice.find("finish_reason")->as_string());
  }
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// A disable_thinking model answers with thinking off, as the template's own
// switch renders it.
TEST_F(RuntimeGguf, ThinkingOffModelsPromptLikeTheTemplateSwitch) {
  auto server = peers::LlamaServer::start(tiny_thinking(), 2, 4096);
  auto session = started(thinking_row());
  auto& s = *session;
  auto ours =
      parse(body_of(http(s.port, request(s.port, "POST", "/api/chat", chat(thinking_row().id, "Hi", false, 8)))));
  auto theirs = ask_server(server, "Hi", 8, R"(,"chat_template_kwargs":{"enable_thinking":false})");
  EXPECT_EQ(ours.find("prompt_eval_count")->as_number().as_double(),
            theirs.find("usage")->find("prompt_tokens")->as_number().as_double());
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

TEST_F(RuntimeGguf, JsonFormatConstrainsTheOutput) {
  auto session = started(plain_row());
  auto& s = *session;
  const auto got = http(s.port, request(s.port, "POST", "/api/chat",
                                        chat(plain_row().id, "Give me JSON.", true, 12, R"(,"format":"json")")));
  const auto records = lines_of(body_of(got));
  ASSERT_FALSE(records.empty());
  std::string text;
  for (const auto& r : records)
    if (const auto* m = r.find("message")) text += m->find("content")->as_string();
  const auto first = text.find_first_not_of(" \t\r\n");
  ASSERT_NE(first, std::string::npos) << got;
  // A random model runs out of tokens inside its value, but the value it
  // starts is JSON, and a cut-off one is told as invalid.
  EXPECT_NE(std::string_view("{[\"-0123456789tfn").find(text[first]), std::string_view::npos) << text;
  const auto& last = records.back();
  if (!last.find("done")) {
    EXPECT_EQ(kit::json::to_compact(last), R"({"error":"Local model returned invalid JSON"})");
  }
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// Long random answers split characters across tokens and hold bytes that
// are no UTF-8: every piece is whole text and the answer ends at its limit,
// streamed or not.
TEST_F(RuntimeGguf, LongAnswersWithOddBytesEndAtTheirLimit) {
  auto session = started(plain_row());
  auto& s = *session;
  const auto id = plain_row().id;
  const auto streamed = http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Name three colours.", true, 400)));
  const auto records = lines_of(body_of(streamed));
  ASSERT_GE(records.size(), 2u);
  std::string text;
  for (const auto& r : records) {
    ASSERT_NE(r.find("message"), nullptr) << kit::json::to_compact(r);
    const auto& piece = r.find("message")->find("content")->as_string();
    EXPECT_TRUE(kit::text::is_valid_utf8(piece)) << kit::json::to_compact(r);
    text += piece;
  }
  EXPECT_EQ(records.back().find("done_reason")->as_string(), "length");
  EXPECT_EQ(records.back().find("eval_count")->as_number().u64(), 400u);
  // The answer did hold the odd bytes: some became U+FFFD, and characters of
  // more than one byte besides came through whole.
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
  std::string others = text;
  for (std::size_t at; (at = others.find("\xEF\xBF\xBD")) != std::string::npos;) others.erase(at, 3);
  EXPECT_TRUE(std::ranges::any_of(others, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; }))
      << text;

  const auto single = http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Name three colours.", false, 400)));
  ASSERT_TRUE(single.starts_with("HTTP/1.1 200 OK")) << single.substr(0, 300);
  const auto reply = parse(body_of(single));
  EXPECT_EQ(reply.find("message")->find("content")->as_string(), text);
  EXPECT_EQ(reply.find("done_reason")->as_string(), "length");
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

TEST_F(RuntimeGguf, APromptLongerThanTheContextIsOneSentence) {
  auto session = started(plain_row());
  auto& s = *session;
  std::string body = chat(plain_row().id, std::string(4000, 'a') + " " + std::string(4000, 'b'), false, 8);
  body.replace(body.find(R"("num_ctx":4096)"), 14, R"("num_ctx":256)");
  const auto got = http(s.port, request(s.port, "POST", "/api/chat", body));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500 ")) << got;
  const auto error = parse(body_of(got)).find("error")->as_string();
  EXPECT_TRUE(error.starts_with("The prompt is longer than the local model's context (")) << error;
  EXPECT_TRUE(error.ends_with(" tokens, 256 fit).")) << error;
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// A client that hangs up on a single (not streamed) generation gives the
// generation slot back: the next client is served long before the abandoned
// answer would have run to its limit.
TEST_F(RuntimeGguf, AHungUpClientFreesTheGeneration) {
  auto session = started(plain_row());
  auto& s = *session;
  const auto id = plain_row().id;
  const auto whole = request(s.port, "POST", "/api/chat", chat(id, "Count.", false, 2048));
  const auto probe = request(s.port, "POST", "/api/chat", chat(id, "Count.", false, 2));
  // How long the whole answer takes here, from a sixteenth of it (prompt
  // included, so the estimate errs long), on the model already loaded with
  // this context.
  ASSERT_TRUE(http(s.port, probe).starts_with("HTTP/1.1 200 OK"));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Count.", false, 128)))
                  .starts_with("HTTP/1.1 200 OK"));
  const auto full = (std::chrono::steady_clock::now() - began) * 16;

  // Sent until it is the one generating: a probe that got there first
  // makes it busy.
  int abandoned = -1;
  std::string answer;
  do {
    pollfd answered{abandoned, POLLIN, 0};
    if (abandoned < 0 || ::poll(&answered, 1, 0) == 1) {
      if (abandoned >= 0) ::close(abandoned);
      abandoned = connect_to(s.port);
      send_all(abandoned, whole);
    }
    std::this_thread::sleep_for(5ms);
  } while (!(answer = http(s.port, probe)).starts_with("HTTP/1.1 503 "));
  ::close(abandoned);
  began = std::chrono::steady_clock::now();
  while ((answer = http(s.port, probe)).starts_with("HTTP/1.1 503 ")) std::this_thread::sleep_for(5ms);
  const auto freed = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 300);
  EXPECT_LT(freed, full / 2);
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// 32 clients at once on one model: each gets a whole answer, either its
// final record or the busy answer; the model list answers throughout; the
// generations never overlap; clients that retry on 503 all get the solo text.
TEST_F(RuntimeGguf, ThirtyTwoClientsOnOneModel) {
  auto session = started(plain_row());
  auto& s = *session;
  const auto id = plain_row().id;
  const auto solo = parse(body_of(http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Count.", false, 24)))))
                        .find("message")
                        ->find("content")
                        ->as_string();

  struct Run {
    std::string first;       // the first answer
    std::string final_text;  // the text once retried to success
    std::string started_at, ended_at;
  };
  std::atomic<bool> listing{true};
  std::atomic<int> tags_ok{0}, tags_bad{0};
  std::jthread lister([&] {
    while (listing) {
      const auto tags = http(s.port, request(s.port, "GET", "/api/tags"));
      (tags.starts_with("HTTP/1.1 200 OK") ? tags_ok : tags_bad)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::future<Run>> clients;
  for (int i = 0; i < 32; ++i)
    clients.push_back(std::async(std::launch::async, [&] {
      Run run;
      // Retries are bounded by time, not count: a loaded machine makes
      // each generation slow and the busy answers many.
      const auto give_up = std::chrono::steady_clock::now() + 240s;
      for (int attempt = 0; std::chrono::steady_clock::now() < give_up; ++attempt) {
        const auto got = http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Count.", true, 24)));
        if (attempt == 0) run.first = got;
        if (got.starts_with("HTTP/1.1 503 ")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        const auto records = lines_of(body_of(got));
        for (const auto& r : records) run.final_text += r.find("message")->find("content")->as_string();
        run.started_at = records.front().find("created_at")->as_string();
        run.ended_at = records.back().find("created_at")->as_string();
        break;
      }
      return run;
    }));
  std::vector<Run> runs;
  for (auto& c : clients) runs.push_back(c.get());
  listing = false;
  lister.join();

  for (const auto& r : runs) {
    const bool ok = r.first.starts_with("HTTP/1.1 200 OK") && r.first.find("\"done\":true") != std::string::npos;
    const bool busy = r.first.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
                      body_of(r.first) == R"({"error":"A Brask local model is already generating"})";
    EXPECT_TRUE(ok || busy) << r.first.substr(0, 300);
    EXPECT_EQ(r.final_text, solo);
  }
  EXPECT_GT(tags_ok.load(), 0);
  EXPECT_EQ(tags_bad.load(), 0);
  // RFC 3339 times of one zone and width-padded fields sort as text.
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.started_at < b.started_at; });
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_LE(runs[i - 1].ended_at, runs[i].started_at);
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// One client that sends its next request as soon as it has read an answer
// is never told that a generation is running, chat or generate, streamed or
// not, while every core is kept busy beside it.
TEST_F(RuntimeGguf, BackToBackRequestsOfOneClientAreNeverBusy) {
  auto session = started(plain_row());
  auto& s = *session;
  const auto id = plain_row().id;
  const auto generate = [&](bool stream) {
    return R"({"model":")" + id + R"(","prompt":"Hi","stream":)" + (stream ? "true" : "false") +
           R"(,"options":{"num_predict":2,"num_ctx":4096}})";
  };
  const std::pair<std::string, std::string> requests[] = {{"/api/chat", chat(id, "Hi", false, 2)},
                                                          {"/api/chat", chat(id, "Hi", true, 2)},
                                                          {"/api/generate", generate(false)},
                                                          {"/api/generate", generate(true)}};
  std::optional<BusyCores> busy(std::in_place);
  int answered = 0;
  std::vector<std::string> refused;
  for (int i = 0; i < 400; ++i) {
    const auto& [path, body] = requests[i % 4];
    const auto got = answer_of(s.port, request(s.port, "POST", path, body));
    if (got.starts_with("HTTP/1.1 200 OK") && got.find("\"done\":true") != std::string::npos)
      ++answered;
    else
      refused.push_back(path + " " + body.substr(body.find("\"stream\"")) + ": " + got);
  }
  busy.reset();
  EXPECT_EQ(answered, 400);
  for (std::size_t i = 0; i < std::min<std::size_t>(refused.size(), 4); ++i) ADD_FAILURE() << refused[i];
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// A new connection with `bytes` sent on it.
int send_new(int port, const std::string& bytes, int receive_buffer = 0) {
  const int fd = connect_to(port, receive_buffer);
  send_all(fd, bytes);
  return fd;
}

// A streamed answer's head and first record, or all there is when the
// answer ends before one.
std::string first_record(int fd) {
  std::string got;
  char buffer[4096];
  while (true) {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos && got.find('\n', head_end + 4) != std::string::npos) return got;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// A client that stops a generation (hangs up while its model is asked for,
// on a single reply, or mid-stream) and asks again at once is served, never
// told that a generation is running; while the client that holds the slot
// is there, anyone else is told so at once. Every core is kept busy beside
// them. Each stop is a close that has completed before the next request is
// sent, and every step waits on what the runtime writes, so no outcome
// depends on timing.
TEST_F(RuntimeGguf, AClientThatStopsAndAsksAgainIsServed) {
  Session s(options());
  ASSERT_TRUE(s.announced());
  BusyCores busy;
  constexpr int rounds = 12;
  using Row = brask::local::models::Manifest;
  const auto asked = [](const Row& row) { return R"({"type":"loadRequested","modelId":")" + row.id + R"("})"; };
  const auto model_line = [](const Row& row, std::string_view status) {
    return R"({"type":"model","modelId":")" + row.id + R"(","status":")" + std::string(status) + "\"}";
  };
  const auto control = [&](std::string_view action, const Row& row) {
    s.control(R"({"action":")" + std::string(action) + R"(","modelId":")" + row.id + "\"}\n");
  };
  // Answers to requests sent just after a stop that were refused, by the
  // kind of stop.
  std::vector<std::string> refused;
  std::string kind;
  // The client in the slot is still connected: a second one is refused.
  const auto second_client_is_busy = [&](std::string_view holder) {
    const auto got = http(s.port, request(s.port, "POST", "/api/chat", chat(plain_row().id, "Hi", true, 1)));
    EXPECT_EQ(body_of(got), R"({"error":"A Brask local model is already generating"})") << holder;
  };
  // Whether the request on `fd` was taken into the slot and asked its
  // model's start, as `row`; else what it was answered.
  const auto asks_for = [&](int fd, const Row& row) {
    if (auto line = s.next_line_or_readable(fd)) {
      EXPECT_EQ(*line, asked(row));
      return true;
    }
    refused.push_back(kind + ": " + read_to_end(fd));
    return false;
  };

  // Hang-ups while the application is asked for the model; the last wait
  // is denied.
  kind = "load wait";
  {
    const auto ask = request(s.port, "POST", "/api/chat", chat(thinking_row().id, "Hi", true, 8));
    int waiting = send_new(s.port, ask);
    for (int i = 0; i < rounds; ++i) {
      if (asks_for(waiting, thinking_row())) {
        second_client_is_busy("waiting for its model");
        ::close(waiting);
      }
      waiting = send_new(s.port, ask);
    }
    if (asks_for(waiting, thinking_row())) {
      control("deny", thinking_row());
      EXPECT_EQ(body_of(read_to_end(waiting)), R"({"error":"Model start was cancelled"})");
    }
  }

  // Hang-ups on single replies being generated. The two models take turns,
  // each started for its request, so each request is seen taking the slot.
  kind = "single reply";
  {
    const Row* rows[] = {&plain_row(), &thinking_row()};
    const auto single = [&](const Row& row) {
      return request(s.port, "POST", "/api/chat", chat(row.id, "Count.", false, 2048));
    };
    int holder = send_new(s.port, single(*rows[0]));
    for (int i = 0; i < rounds; ++i) {
      const auto& row = *rows[i % 2];
      const auto& other = *rows[(i + 1) % 2];
      if (!asks_for(holder, row)) {
        holder = send_new(s.port, single(row));
        continue;
      }
      second_client_is_busy("waiting for its model");
      // The other model goes, so that its next request asks for it.
      control("stop", other);
      EXPECT_EQ(s.next_line(), model_line(other, "stopped"));
      control("start", row);
      EXPECT_EQ(s.next_line(), model_line(row, "starting"));
      EXPECT_EQ(s.next_line(), model_line(row, "running"));
      ::close(holder);
      holder = send_new(s.port, single(other));
    }
    if (asks_for(holder, *rows[rounds % 2])) {
      control("deny", *rows[rounds % 2]);
      EXPECT_EQ(body_of(read_to_end(holder)), R"({"error":"Model start was cancelled"})");
    }
  }

  // Hang-ups mid-stream. The client's small receive buffer soon stalls the
  // stream it does not read, so its generation is still running when a
  // second client comes.
  kind = "mid-stream";
  {
    control("start", plain_row());
    EXPECT_EQ(s.next_line(), model_line(plain_row(), "starting"));
    EXPECT_EQ(s.next_line(), model_line(plain_row(), "running"));
    const auto stream = request(s.port, "POST", "/api/chat", chat(plain_row().id, "Count.", true, 2048));
    constexpr int small_buffer = 4096;
    int holder = send_new(s.port, stream, small_buffer);
    for (int i = 0; i <= 2 * rounds; ++i) {
      const auto got = first_record(holder);
      if (got.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n")) {
        second_client_is_busy("streaming");
      } else {
        refused.push_back(kind + ": " + got);
      }
      ::close(holder);
      if (i < 2 * rounds) holder = send_new(s.port, stream, small_buffer);
    }
  }

  for (const auto& r : refused) ADD_FAILURE() << r;
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// The soft thread limit of a process, as /proc shows it.
std::string soft_thread_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max processes")) {
      std::istringstream words(line.substr(13));
      std::string soft;
      words >> soft;
      return soft;
    }
  return "";
}

// Sets a process's soft thread limit as its own user may (the sandbox lets
// no other user change it).
void set_thread_limit(uid_t user, pid_t pid, const std::string& soft) {
  const auto id = std::to_string(user);
  const auto set =
      test_support::run_process({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                 "/usr/bin/prlimit", "--pid", std::to_string(pid), "--nproc=" + soft + ":"});
  ASSERT_EQ(set.status, 0) << set.err;
}

// The engine's workers start with its model: where they cannot be had, the
// load fails (its "failed" event and an error answer) and the runtime goes
// on serving. The runtime runs as a user of its own, so its thread limit
// counts its own threads only: one per test process, since the limit is the
// user's across the machine and another run of this test may be under way.
TEST_F(RuntimeGguf, AThreadShortageFailsTheLoadAndServingGoesOn) {
  const uid_t user = 100000 + static_cast<uid_t>(::getpid());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  auto o = options();
  o.user = user;
  o.env["ILVO_MODELS_RUNTIME_THREADS"] = "16";  // fifteen workers beside the engine thread
  Session s(o);
  ASSERT_TRUE(s.announced());
  const auto id = plain_row().id;
  ASSERT_TRUE(http(s.port, request(s.port, "GET", "/api/tags")).starts_with("HTTP/1.1 200 OK"));
  const auto unlimited = soft_thread_limit(s.pid());
  ASSERT_FALSE(unlimited.empty());
  // Room for a few more threads (connections, model tasks, the engine
  // thread), not for the workers.
  ASSERT_NO_FATAL_FAILURE(set_thread_limit(user, s.pid(), std::to_string(thread_count(s.pid()) + 6)));
  const auto model_line = [&](std::string_view status) {
    return R"({"type":"model","modelId":")" + id + R"(","status":")" + std::string(status) + "\"";
  };
  const std::string failure =
      "Could not load the installed GGUF with llama.cpp: could not start the engine's worker threads: Resource "
      "temporarily unavailable";
  const auto start = [&](std::string_view outcome) {
    s.control(R"({"action":"start","modelId":")" + id + "\"}\n");
    EXPECT_EQ(s.next_line(), model_line("starting") + "}");
    EXPECT_EQ(s.next_line(), model_line(outcome) + (outcome == "failed" ? R"(,"error":")" + failure + "\"}" : "}"));
  };

  // A chat whose load the application is asked for and grants; its answer.
  const auto granted_chat = [&](bool stream, std::string_view outcome) {
    auto answer = std::async(std::launch::async, [&] {
      return http(s.port, request(s.port, "POST", "/api/chat", chat(id, "Hi", stream, 2)));
    });
    EXPECT_EQ(s.next_line(), R"({"type":"loadRequested","modelId":")" + id + R"("})");
    start(outcome);
    return answer.get();
  };

  // A start command, then a request whose start the application grants:
  // the load's failure is its answer.
  start("failed");
  EXPECT_TRUE(http(s.port, request(s.port, "GET", "/api/tags")).starts_with("HTTP/1.1 200 OK"));
  const auto answer = granted_chat(true, "failed");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_EQ(body_of(answer), R"({"error":")" + failure + "\"}");

  // With room again, the next request is served.
  ASSERT_NO_FATAL_FAILURE(set_thread_limit(user, s.pid(), unlimited));
  const auto reply = granted_chat(false, "running");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_NE(reply.find("\"done\":true"), std::string::npos) << reply;
  s.close_input();
  const auto end = s.wait();
  EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace

namespace {

// The npm ollama client, unchanged, against the runtime that the
// application driver (tests/peers/runtime_app.py) steers: it answers the
// load request with "start".
TEST_F(RuntimeGguf, OllamaClientSuite) {
  kit::sys::SpawnOptions spawn{.in = kit::sys::Stdio::pipe, .out = kit::sys::Stdio::pipe};
  spawn.env_set = {{"XDG_DATA_HOME", (root_ / "data").string()}, {"ILVO_MODELS_RUNTIME_THREADS", "2"}};
  auto driver = kit::sys::Child::spawn({"/usr/bin/python3", RUNTIME_APP, "--", ILVO_MODELS_PROGRAM, "--models-runtime",
                                        "--models-directory", (root_ / "models").string()},
                                       spawn);
  ASSERT_TRUE(driver);
  std::string buffer;
  auto line = kit::sys::read_line(driver->stdout_fd(), buffer, test_support::hang_deadline());
  ASSERT_TRUE(line && *line);
  const auto address = parse(**line).find("address")->as_string();
  const auto client = test_support::run_process(
      {"node", std::string(ILVO_MODELS_TESTS_DIR) + "/ollama_client.mjs", address, plain_row().id});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, "list ok\nchat ok\nchat stream ok\ngenerate ok\nformat json ok\nerrors ok\n");
  driver->close_stdin();
  auto end = driver->wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->success());
}

}  // namespace
