// A generation's answer end to end on a scripted engine: the stream head and
// records, the single reply, the output cap, the JSON check, failures told
// in-band, the model start handshake and the ways a relay is cut short.
#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "runtime_fixture.h"
#include "test_support/thread_starts.h"

namespace brask::local::ollama {
namespace {

using testing::error_body;
using testing::eventually;
using testing::RuntimeFixture;
using testing::Script;
using testing::text_chunk;
using testing::usage;

const models::Manifest& row() { return models::catalog().back(); }

std::string chat_body(bool stream, std::string extra = "") {
  return R"({"model":")" + row().id + R"(","stream":)" + (stream ? "true" : "false") + extra +
         R"(,"messages":[{"role":"user","content":"hi"}]})";
}

std::vector<kit::json::Value> records(std::string_view body) {
  std::vector<kit::json::Value> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find('\n', at);
    kit::json::Value v;
    kit::json::Error e;
    EXPECT_TRUE(kit::json::parse(body.substr(at, end - at), v, e)) << body.substr(at, end - at);
    out.push_back(std::move(v));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// A runtime with the model installed and already in the engine table.
struct Loaded : RuntimeFixture {
  Loaded() {
    install(row());
    auto engine = LocalEngine::open(models::ModelStore(models_dir()), row().id);
    (void)engine->model(runtime->loader);
    runtime->engines.entries.emplace(row().id, std::make_unique<LocalEngine>(std::move(*engine)));
    log->loads.clear();
  }
};

// The engine's stream held open, once the generation has asked for it.
std::shared_ptr<local::ChatStream::Shared> held_stream(Loaded& f) {
  if (!eventually([&] {
        std::lock_guard l(f.log->m);
        return !f.log->open_streams.empty();
      }))
    return nullptr;
  std::lock_guard l(f.log->m);
  return f.log->open_streams.front();
}

// The generation slot is free: the next request generates.
void expect_the_slot_free(Loaded& f) {
  EXPECT_FALSE(f.runtime->generating.load());
  EXPECT_FALSE(f.runtime->service.active_generation);
  f.log->scripts.push_back({{text_chunk("c", "stop", usage(1, 1))}});
  EXPECT_NE(f.exchange(RuntimeFixture::post("/api/chat", chat_body(false))).find(R"("content":"c")"),
            std::string::npos);
}

TEST(Relay, StreamedChat) {
  Loaded f;
  f.log->scripts.push_back({{text_chunk("Hel"), text_chunk(""), text_chunk("lo", "stop", usage(9, 3))}});
  const auto got = f.exchange(RuntimeFixture::post("/api/chat", chat_body(true)));
  ASSERT_TRUE(got.starts_with(stream_head)) << got;
  EXPECT_EQ(stream_head.size(), 99u);
  const auto lines = records(std::string_view(got).substr(99));
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> texts = {"Hel", "", "lo"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].find("done")->as_bool(), false);
    EXPECT_EQ(lines[i].find("message")->find("content")->as_string(), texts[i]);
    EXPECT_EQ(lines[i].find("done_reason"), nullptr);
  }
  const auto& last = lines[3];
  EXPECT_TRUE(last.find("done")->as_bool());
  EXPECT_EQ(last.find("message")->find("content")->as_string(), "");
  EXPECT_EQ(last.find("done_reason")->as_string(), "stop");
  EXPECT_EQ(last.find("prompt_eval_count")->as_number().u64(), 9u);
  EXPECT_EQ(last.find("eval_count")->as_number().u64(), 3u);
  EXPECT_TRUE(last.find("total_duration")->is_number());
  EXPECT_TRUE(f.events().empty());  // loaded: no load request
  EXPECT_FALSE(f.runtime->generating.load());
  EXPECT_FALSE(f.runtime->service.active_generation);
}

TEST(Relay, SingleReply) {
  Loaded f;
  f.log->scripts.push_back({{text_chunk("Hel"), text_chunk(""), text_chunk("lo", "length", usage(9, 3))}});
  const auto got = f.exchange(
      RuntimeFixture::post("/api/generate", R"({"model":")" + row().id + R"(","prompt":"p","stream":false})"));
  const auto head_end = got.find("\r\n\r\n");
  const auto body = got.substr(head_end + 4);
  EXPECT_EQ(got.substr(0, head_end + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  auto v = records(body).at(0);
  EXPECT_EQ(v.find("response")->as_string(), "Hello");
  EXPECT_EQ(v.find("done_reason")->as_string(), "length");
}

TEST(Relay, OutputCap) {
  for (const bool over : {false, true}) {
    for (const bool stream : {true, false}) {
      SCOPED_TRACE(std::string(over ? "one byte over" : "exactly 2 MiB") + (stream ? ", streamed" : ""));
      Loaded f;
      Script s;
      for (int i = 0; i < 2; ++i) s.responses.push_back(text_chunk(std::string(1048576, 'a')));
      if (over) s.responses.push_back(text_chunk("b"));
      s.responses.push_back(text_chunk("", "stop", usage(1, 2)));
      f.log->scripts.push_back(std::move(s));
      const auto got = f.exchange(RuntimeFixture::post("/api/chat", chat_body(stream)));
      if (!over) {
        EXPECT_NE(got.find(R"("done":true)"), std::string::npos);
      } else {
        EXPECT_EQ(got.find(R"("done":true)"), std::string::npos);
        EXPECT_EQ(got.find("error"), std::string::npos);
        EXPECT_EQ(got.find("\"b\""), std::string::npos);
        if (!stream) {
          EXPECT_EQ(got, "");
        }
      }
      EXPECT_FALSE(f.runtime->generating.load());
    }
  }
}

TEST(Relay, JsonCheck) {
  struct Case {
    std::string output;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\n", true},
      {"{\"a\":1} x", false},
      {"42", true},
      {"", false},
      {" [1, 2]\r\n\t", true},
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
  };
  for (const auto& c : cases) {
    for (const bool stream : {true, false}) {
      SCOPED_TRACE(c.output.substr(0, 20) + (stream ? " streamed" : ""));
      Loaded f;
      f.log->scripts.push_back({{text_chunk(c.output, "stop", usage(1, 1))}});
      const auto got = f.exchange(RuntimeFixture::post("/api/chat", chat_body(stream, R"(,"format":"json")")));
      if (c.valid)
        EXPECT_NE(got.find(R"("done":true)"), std::string::npos) << got;
      else if (stream)
        EXPECT_TRUE(got.ends_with("{\"error\":\"Local model returned invalid JSON\"}\n")) << got;
      else
        EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n") &&
                    got.ends_with(R"({"error":"Local model returned invalid JSON"})"))
            << got;
    }
  }
}

TEST(Relay, FailuresToldInBand) {
  {  // the model stays loaded: no failed event
    Loaded f;
    f.log->scripts.push_back({{text_chunk("a"), local::ModelError{"broken"}}});
    const auto got = f.exchange(RuntimeFixture::post("/api/chat", chat_body(true)));
    EXPECT_TRUE(got.ends_with("{\"error\":\"Local model failed: broken\"}\n")) << got;
    EXPECT_TRUE(f.events().empty());
    const auto single = (f.log->scripts.push_back({{local::EngineError{"boom"}}}),
                         f.exchange(RuntimeFixture::post("/api/chat", chat_body(false))));
    EXPECT_TRUE(single.starts_with("HTTP/1.1 500 Internal Server Error\r\n") && single.ends_with(R"({"error":"boom"})"))
        << single;
  }
  {  // a reload for another context fails: the model is gone, the event has the whole chain
    Loaded f;
    f.log->load_failure = "bad tensor";
    const auto got = f.exchange(RuntimeFixture::post("/api/chat", chat_body(true, R"(,"options":{"num_ctx":4096})")));
    EXPECT_EQ(got, std::string(stream_head) + "{\"error\":\"Could not load the installed GGUF with llama.cpp\"}\n");
    EXPECT_EQ(f.events(), std::vector<std::string>{R"({"type":"model","modelId":")" + row().id +
                                                   R"(","status":"failed","error":"Could not load the installed )"
                                                   R"(GGUF with llama.cpp: bad tensor"})"});
    EXPECT_FALSE(f.runtime->engines.entries.contains(row().id));
  }
}

TEST(Relay, ContextChangesReloadTheModel) {
  Loaded f;
  for (int i = 0; i < 3; ++i) f.log->scripts.push_back({{text_chunk("x", "stop", usage(1, 1))}});
  f.exchange(RuntimeFixture::post("/api/chat", chat_body(true, R"(,"options":{"num_ctx":4096})")));
  f.exchange(RuntimeFixture::post("/api/chat", chat_body(true, R"(,"options":{"num_ctx":4096})")));
  f.exchange(RuntimeFixture::post("/api/chat", chat_body(true)));
  EXPECT_EQ(f.log->loads, (std::vector<std::uint32_t>{4096, 8192}));
}

TEST(Relay, ModelStartHandshake) {
  RuntimeFixture f;
  f.install(row());
  ControlLoop control(*f.runtime, [](std::uint64_t, std::optional<std::string>) {});
  const std::string load_requested = R"({"type":"loadRequested","modelId":")" + row().id + R"("})";

  // deny: 503 with the cancelled text, nothing loaded
  auto denied = f.start(RuntimeFixture::post("/api/chat", chat_body(true)));
  ASSERT_TRUE(eventually([&] { return f.events().size() == 1; }));
  EXPECT_EQ(f.events()[0], load_requested);
  ASSERT_TRUE(control.handle_line(R"({"action":"deny","modelId":")" + row().id + "\"}\n"));
  EXPECT_EQ(denied->read_all(), error_body(503, "Model start was cancelled"));
  EXPECT_TRUE(f.log->loads.empty());

  // start: the waiting request generates once the model runs
  f.log->scripts.push_back({{text_chunk("ok", "stop", usage(1, 1))}});
  auto started = f.start(RuntimeFixture::post("/api/chat", chat_body(false)));
  ASSERT_TRUE(eventually([&] { return f.events().size() == 2; }));
  ASSERT_TRUE(control.handle_line(R"(["start",")" + row().id + "\"]"));
  const auto got = started->read_all();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_NE(got.find(R"("content":"ok")"), std::string::npos);
  EXPECT_EQ(f.events().at(2), R"({"type":"model","modelId":")" + row().id + R"(","status":"starting"})");
  EXPECT_EQ(f.events().at(3), R"({"type":"model","modelId":")" + row().id + R"(","status":"running"})");
  EXPECT_EQ(f.log->loads.size(), 1u);
}

TEST(Relay, BusyAndStoppedGenerations) {
  Loaded f;
  ControlLoop control(*f.runtime, [](std::uint64_t, std::optional<std::string>) {});
  f.log->scripts.push_back({{text_chunk("first")}, /*hold_open=*/true});
  auto running = f.start(RuntimeFixture::post("/api/chat", chat_body(true)));
  ASSERT_TRUE(eventually([&] { return f.runtime->service.active_generation.has_value(); }));
  // another generation is refused at once; the model list is still served
  EXPECT_EQ(f.exchange(RuntimeFixture::post("/api/chat", chat_body(true))),
            error_body(503, "A Brask local model is already generating"));
  EXPECT_NE(f.exchange("GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n\r\n").find(row().id), std::string::npos);

  // stop from the control side: the records so far, then the close
  ASSERT_TRUE(control.handle_line(R"({"action":"stop","modelId":")" + row().id + "\"}"));
  const auto got = running->read_all();
  EXPECT_TRUE(got.starts_with(stream_head));
  EXPECT_NE(got.find(R"("content":"first")"), std::string::npos);
  EXPECT_EQ(got.find(R"("done":true)"), std::string::npos);
  EXPECT_EQ(got.find("error"), std::string::npos);
  EXPECT_FALSE(f.runtime->service.active_generation);
  EXPECT_FALSE(f.runtime->generating.load());
  ASSERT_TRUE(eventually([&] { return f.events().size() == 1; }));
  EXPECT_EQ(f.events()[0], R"({"type":"model","modelId":")" + row().id + R"(","status":"stopped"})");
}

TEST(Relay, ConnectionLimitEndsEverything) {
  RuntimeFixture f(RuntimeSettings{.connection_limit = std::chrono::milliseconds(300)});
  f.install(row());
  // waiting for a start that never comes
  auto waiting = f.start(RuntimeFixture::post("/api/chat", chat_body(true)));
  EXPECT_EQ(waiting->read_all(), "");
  EXPECT_FALSE(f.runtime->generating.load());

  // a generation that never ends: its head and first chunk must come
  // inside the limit, so here it is one no live runtime misses
  f.runtime->settings.connection_limit = test_support::kLiveReplyLimit;
  auto engine = LocalEngine::open(models::ModelStore(f.models_dir()), row().id);
  (void)engine->model(f.runtime->loader);
  f.runtime->engines.entries.emplace(row().id, std::make_unique<LocalEngine>(std::move(*engine)));
  f.log->scripts.push_back({{text_chunk("a")}, /*hold_open=*/true});
  const auto got = f.exchange(RuntimeFixture::post("/api/chat", chat_body(true)));
  EXPECT_TRUE(got.starts_with(stream_head));
  EXPECT_EQ(got.find(R"("done":true)"), std::string::npos);
  EXPECT_FALSE(f.runtime->generating.load());
  // the engine lock is free again
  EXPECT_EQ(is_engine_loaded(f.runtime->engines, row().id, {}), std::optional<bool>(true));
}

TEST(Relay, ClientGoneMidStream) {
  Loaded f;
  f.log->scripts.push_back({{text_chunk("a")}, /*hold_open=*/true});
  auto ex = f.start(RuntimeFixture::post("/api/chat", chat_body(true)));
  char buffer[256];
  ASSERT_GT(::recv(ex->client, buffer, sizeof buffer, 0), 0);
  ::close(ex->client);
  ex->client = -1;
  // the engine goes on producing; the next write fails and the job stops
  const auto engine_stream = held_stream(f);
  ASSERT_TRUE(engine_stream);
  engine_stream->responses.send(text_chunk("b"));
  ex->server.join();
  expect_the_slot_free(f);
}

// A generation whose job gets no thread is refused with the system's reason;
// the slot is free and the next request generates.
TEST(Relay, AGenerationWithoutAThreadIsRefused) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "single");
    Loaded f;
    f.runtime->limits.start();
    // The connection's thread is running, waiting for its request's last byte.
    const auto bytes = RuntimeFixture::post("/api/chat", chat_body(stream));
    auto ex = f.start(bytes.substr(0, bytes.size() - 1));
    std::string got;
    {
      test_support::FailingThreadStarts no_threads;
      ASSERT_EQ(::send(ex->client, &bytes.back(), 1, MSG_NOSIGNAL), 1);
      got = ex->read_all();
    }
    EXPECT_EQ(got, error_body(503, "Could not serve this request: Resource temporarily unavailable"));
    EXPECT_TRUE(f.log->requests.empty());
    expect_the_slot_free(f);
  }
}

// A single reply's client that hangs up, or ends its input, while the engine
// is still working: the generation is stopped and the slot is free for the
// next request, which generates.
TEST(Relay, ClientGoneBeforeASingleReply) {
  for (const bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "end of input" : "hang-up");
    Loaded f;
    f.log->scripts.push_back({{text_chunk("a")}, /*hold_open=*/true});
    auto ex = f.start(RuntimeFixture::post("/api/chat", chat_body(false)));
    const auto engine_stream = held_stream(f);
    ASSERT_TRUE(engine_stream);
    if (half_close) {
      ::shutdown(ex->client, SHUT_WR);
    } else {
      ::close(ex->client);
      ex->client = -1;
    }
    // Nothing else ends the held stream: without the watch this waits in vain.
    ASSERT_TRUE(eventually([&] { return !f.runtime->generating.load(); }));
    if (half_close)
      EXPECT_EQ(ex->read_all(), "");
    else
      ex->server.join();
    EXPECT_TRUE(engine_stream->stop.load());
    expect_the_slot_free(f);
  }
}

// A client that stops (hangs up mid-stream, on a single reply, or while its
// model is asked for) and asks again at once is served, not told that a
// generation is running; while it is still connected, a second client is.
TEST(Relay, AStoppedClientAskingAgainIsServed) {
  enum class Stop { mid_stream, single_reply, load_wait };
  for (const auto stop : {Stop::mid_stream, Stop::single_reply, Stop::load_wait}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Loaded f;
    if (stop == Stop::load_wait) f.runtime->engines.entries.clear();
    ControlLoop control(*f.runtime, [](std::uint64_t, std::optional<std::string>) {});
    f.log->scripts.push_back({{text_chunk("a")}, /*hold_open=*/true});
    auto holder = f.start(RuntimeFixture::post("/api/chat", chat_body(stop == Stop::mid_stream)));
    if (stop == Stop::load_wait) {
      ASSERT_TRUE(eventually([&] { return f.events().size() == 1; }));
    } else {
      ASSERT_TRUE(held_stream(f));
    }
    if (stop == Stop::mid_stream) {
      char buffer[256];
      ASSERT_GT(::recv(holder->client, buffer, sizeof buffer, 0), 0);
    }
    EXPECT_EQ(f.exchange(RuntimeFixture::post("/api/chat", chat_body(true))),
              error_body(503, "A Brask local model is already generating"));

    ::close(holder->client);
    holder->client = -1;
    if (stop == Stop::load_wait) {
      auto next = f.start(RuntimeFixture::post("/api/chat", chat_body(false)));
      ASSERT_TRUE(eventually([&] { return f.events().size() == 2; }));
      EXPECT_EQ(f.events()[1], f.events()[0]);
      ASSERT_TRUE(control.handle_line(R"({"action":"deny","modelId":")" + row().id + "\"}"));
      EXPECT_EQ(next->read_all(), error_body(503, "Model start was cancelled"));
    } else {
      {
        std::lock_guard l(f.log->m);
        f.log->scripts.push_back({{text_chunk("c", "stop", usage(1, 1))}});
      }
      const auto got = f.exchange(RuntimeFixture::post("/api/chat", chat_body(false)));
      EXPECT_NE(got.find(R"("content":"c")"), std::string::npos) << got;
    }
    holder->server.join();
    EXPECT_FALSE(f.runtime->generating.load());
    EXPECT_FALSE(f.runtime->service.active_generation);
  }
}

}  // namespace
}  // namespace brask::local::ollama
