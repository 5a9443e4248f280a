// The provider turn against the fake provider: what is sent, how replies
// are read, the rate-limit rule, and that a failed or stopped turn leaves
// the session as it was.
#include "brask/harness/stream/provider_turn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "peers/fake_browser.h"
#include "test_support/eventually.h"

namespace brask::harness {
namespace {

using config::ProviderKind;
namespace json = kit::json;

// Answers nullopt for every model, so the sessions here are built without any catalog terms.
std::optional<provider::OpenAIModelTerms> no_catalog(std::string_view) { return std::nullopt; }

// What the host saw while the turn streamed.
struct RecordingHost {
  std::string text;
  std::vector<std::string> usage;
  // Counts the calls and ignores the value passed, so it tells how often the turn offered
  // something to track, not how many tool calls there were.
  std::size_t tracked = 0;
  void stream_text(std::string_view t) { text += t; }
  void stream_usage(const json::Value& u) { usage.push_back(json::to_compact(u)); }
  void track_tool_calls(ProviderKind, const json::Value&) { ++tracked; }
};

// Everything a turn may change, to compare before and after.
std::string snapshot(const Session& s) {
  // The request text carries the content; the conversation and the call slots are compared by size
  // only. A change that keeps both sizes is noticed only if it shows in the request text or the
  // boundaries.
  std::string out = s.native()->request_text();
  out += "|" + std::to_string(s.conversation().size()) + "|";
  for (auto b : s.boundaries()) out += std::to_string(b) + ",";
  out += "|" + std::to_string(s.native()->call_slots().size());
  return out;
}

// The turn binds as the loop's model turn for any stream host.
static_assert(ModelTurn<ProviderTurn<RecordingHost>>);
// The quiet host is checked separately because a template can satisfy the concept for one host
// type and fail it for another.
static_assert(ModelTurn<ProviderTurn<QuietHost>>);

// Gives each test a scripted fake provider, a scratch directory for reply bodies and turn settings
// whose retry wait is only recorded. The usual order is to build a session, script the routes,
// then run the turn. Settings are read when a turn runs, so a test may change them between turns.
class ProviderTurnPeer : public ::testing::Test {
 protected:
  peers::FakeBrowser fake{FAKE_PROVIDER_SCRIPT};
  // The process id keeps test processes that run at the same time from sharing, and on teardown
  // deleting, each other's body files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("provider-turn-" + std::to_string(::getpid()));
  std::vector<provider::Delay> slept;
  ProviderTurnSettings settings;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    // Replaces the real wait, so the retry tests take no time and can compare the exact delay
    // asked for. Returning true lets the turn go on and resend the request.
    settings.retry.sleep = [this](provider::Delay d, std::stop_token) {
      slept.push_back(d);
      return true;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // An absent base means the fake provider's address. An empty string is a value of its own and is
  // passed on unchanged, which the test of a missing base URL depends on.
  Session session(ProviderKind kind, std::optional<std::string> base = std::nullopt,
                  std::optional<std::string> key = std::nullopt) {
    // The native session is built first, with the user message already in it, and is then moved
    // into the harness session. The same kind goes to both, so that the request format and the
    // connection agree.
    auto native = native::Session::create(kind, provider::ChatRequest{.model = "m", .conversation = {{"user", "hi"}}},
                                          "Be brief.", no_catalog);
    EXPECT_TRUE(native);
    SessionOrigin origin;
    origin.connection.provider = kind;
    origin.connection.base_url = base ? *base : fake.base_url();
    origin.model_id = "m";
    origin.api_key = std::move(key);
    auto s = Session::with_native(std::move(*native), std::move(origin));
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  std::string file(std::string_view name, std::string_view content) {
    auto p = dir / std::string(name);
    // Binary mode keeps carriage returns and invalid UTF-8 bytes exactly as given. The stream is a
    // temporary, so the file is flushed and closed before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // One route answering POST `path` with `body` cut into `chunk` pieces.
  json::Value route(std::string path, std::string_view body, std::size_t chunk = 0, int status = 200,
                    json::Object headers = {}) {
    // The counter gives every route its own body file; otherwise a second route in the same script
    // would overwrite the body of the first. Each route serves one request, which lets a test
    // script a 429 and then a good reply on the same path.
    json::Object r{{"method", "POST"},
                   {"path", std::move(path)},
                   {"status", status},
                   {"body_file", file("body" + std::to_string(files_++), body)},
                   {"headers", std::move(headers)},
                   {"times", 1}};
    // With a chunk size of 0 the key is left out altogether and not sent as zero.
    if (chunk) r.insert_or_assign("chunk_size", chunk);
    return r;
  }

  std::expected<TurnOutput, Error> turn(Session& s, RecordingHost& host, std::stop_token stop = {}) {
    return run_provider_turn(s, {}, host, settings, stop);
  }

  int files_ = 0;
};

// Packs the framing variations into one reply: event, id and comment lines, extra spaces after the
// data prefix, a carriage return before the line feed, a blank line and the closing [DONE]. The
// text is split over two events, "Hel" and "lo", so it has to be joined.
const std::string chat_reply =
    "event: message\nid: 1\n: keep-alive\n"
    R"(data:    {"choices":[{"delta":{"content":"Hel"}}]})"
    "\r\n\n"
    R"(data: {"choices":[{"delta":{"content":"lo","tool_calls":[{"index":0,"id":"c1","function":{"name":"look","arguments":"{\"q\":1}"}}]}}]})"
    "\n"
    R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3}})"
    "\ndata: [DONE]\n";

TEST_F(ProviderTurnPeer, ChatCompletionsTurnSendsTheSessionAndAppendsTheReply) {
  auto s = session(ProviderKind::openrouter, std::nullopt, "sk-1");
  // Taken before the turn, because a successful turn appends the reply and so changes the request
  // text.
  const std::string expected_body = s.native()->request_text();
  // Pieces of 7 bytes cut through prefixes, JSON tokens and line ends, so the reader must carry
  // partial lines from one piece to the next.
  fake.script(json::Array{route("/v1/chat/completions", chat_reply, 7)});
  RecordingHost host;
  auto out = turn(s, host);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->text, "Hello");
  ASSERT_EQ(out->calls.size(), 1u);
  EXPECT_EQ(out->calls[0].id, "c1");
  EXPECT_EQ(out->calls[0].arguments, R"({"q":1})");
  EXPECT_EQ(host.text, "Hello");
  EXPECT_EQ(host.usage, std::vector<std::string>{R"({"prompt_tokens":3})"});
  // One call for each of the three JSON events, including the last, whose delta is empty. The
  // [DONE] line adds none.
  EXPECT_EQ(host.tracked, 3u);

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, expected_body);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  ASSERT_EQ(s.conversation().size(), 1u);
  EXPECT_EQ(s.boundaries().size(), 2u);
  // The stored message is rebuilt from the deltas: it gains a type the stream never sent, and the
  // arguments stay a JSON string and not an object, as in the stream.
  const auto& last = s.native()->conversation().back();
  EXPECT_EQ(json::to_compact(last),
            R"({"role":"assistant","content":"Hello","tool_calls":[{"type":"function","id":"c1",)"
            R"("function":{"name":"look","arguments":"{\"q\":1}"}}]})");
}

TEST_F(ProviderTurnPeer, GeminiAndOllamaPathsAndFraming) {
  {
    auto s = session(ProviderKind::gemini, fake.origin() + "/v1beta", "g-key");
    fake.script(json::Array{route(
        "/v1beta/models/m:streamGenerateContent",
        R"(data: {"candidates":[{"content":{"parts":[{"text":"ok"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":2}})"
        "\n")});
    RecordingHost host;
    auto out = turn(s, host);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->text, "ok");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "alt=sse");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), "g-key");
    // Clears the recorded requests, so that index 0 in the next block is the ollama request and
    // not this one.
    fake.reset();
  }
  {
    // The last line has no line feed and is still read.
    auto s = session(ProviderKind::ollama, fake.origin());
    // These lines are bare JSON objects with no data prefix, and done set to true takes the place
    // of a finish reason.
    fake.script(json::Array{route("/api/chat",
                                  "{\"message\":{\"content\":\"a\"},\"done\":false}\n"
                                  "{\"message\":{\"content\":\"b\"},\"done\":true}")});
    RecordingHost host;
    auto out = turn(s, host);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->text, "ab");
    EXPECT_FALSE(fake.requests()[0].header("Authorization"));
  }
}

TEST(ProviderTurnUrl, GeminiModelPathAndErrors) {
  using K = ProviderKind;
  struct Case {
    K kind;
    std::string base, model, expected;
  };
  // Expected holds either the URL or the error text. In a model name the slash becomes %2F and the
  // space %20, so neither can split the path. When the base already has a query, alt=sse is joined
  // to it with an ampersand.
  const Case cases[] = {
      {K::gemini, "https://g.example/v1beta", "gemini-x",
       "https://g.example/v1beta/models/gemini-x:streamGenerateContent?alt=sse"},
      {K::gemini, "https://g.example/v1beta?k=1", "a/b c",
       "https://g.example/v1beta/a%2Fb%20c:streamGenerateContent?k=1/models/&alt=sse"},
      {K::gemini, "mailto:x", "m", "Invalid endpoint"},
      {K::openrouter, "https://o.example/api/v1", "m", "https://o.example/api/v1/chat/completions"},
      {K::openai_compatible, "", "m", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    // The gemini rows show that this path doesn't appear in the result; there the URL is formed
    // from the base and the model.
    const std::string path = c.kind == K::gemini ? "gemini" : "chat/completions";
    auto url = provider_request_url(c.kind, c.base, path, c.model);
    EXPECT_EQ(url ? *url : url.error().to_string(), c.expected) << c.base;
  }
}

TEST_F(ProviderTurnPeer, RateLimitRetry) {
  const std::string ok = R"(data: {"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})"
                         "\n";
  struct Case {
    json::Object headers;
    std::string body;
    // A value means the turn waits that long and sends again, giving two requests. Without one the
    // turn fails after the first request with the error below.
    std::optional<provider::Delay> slept;  // and resent
    std::string error;
  };
  const std::string too_long = "The provider requested a rate-limit wait longer than 15 seconds (HTTP 429).";
  // A delay is seconds plus nanoseconds, so 1500 ms becomes {1, 500'000'000}. The limit is
  // inclusive: 15 is waited for, while 15.5 and 20 are refused. With no usable hint in header or
  // body the wait is 1 second, even when the body isn't valid UTF-8. A date in the header gives no
  // delay, so the 3s in the body is used. A body of 65,536 bytes is still read and one byte more
  // is an error.
  const Case cases[] = {
      {{{"retry-after", "2"}}, "", provider::Delay{2, 0}, ""},
      {{{"retry-after", "15"}}, "", provider::Delay{15, 0}, ""},
      {{{"retry-after", "500ms"}}, "", provider::Delay{0, 500'000'000}, ""},
      {{{"retry-after", "20"}}, "", std::nullopt, too_long},
      {{{"retry-after", "15.5"}}, "", std::nullopt, too_long},
      {{}, R"({"retry_after_ms": 1500})", provider::Delay{1, 500'000'000}, ""},
      {{}, "\xff\xfe", provider::Delay{1, 0}, ""},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "try again in 3s", provider::Delay{3, 0}, ""},
      {{}, std::string(65'536, ' '), provider::Delay{1, 0}, ""},
      {{},
       std::string(65'537, ' '),
       std::nullopt,
       "The provider rate limit response exceeded its size limit (HTTP 429)."},
  };
  for (const auto& c : cases) {
    slept.clear();
    fake.reset();
    auto s = session(ProviderKind::openrouter);
    fake.script(
        json::Array{route("/v1/chat/completions", c.body, 0, 429, c.headers), route("/v1/chat/completions", ok)});
    RecordingHost host;
    auto out = turn(s, host);
    // Only the first 40 bytes are printed on a failure, since some bodies are over 65,000 bytes
    // long.
    EXPECT_EQ(out ? "" : out.error().to_string(), c.error) << c.body.substr(0, 40);
    EXPECT_EQ(slept.size(), c.slept ? 1u : 0u);
    if (c.slept && !slept.empty()) {
      EXPECT_EQ(slept[0], *c.slept);
    }
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), c.slept ? 2u : 1u);
    if (c.slept) {
      // The retry must repeat the request byte for byte, so nothing from the failed attempt may
      // leak into the session in between.
      EXPECT_EQ(requests[1].body, requests[0].body);
    }
  }
  // A second 429 is not retried.
  fake.reset();
  slept.clear();
  auto s = session(ProviderKind::openrouter);
  // A wait of 0 is still a valid hint: the sleep hook is called once with a zero delay and the
  // request is resent. The second 429 then ends the turn with the general limit message.
  fake.script(json::Array{route("/v1/chat/completions", "", 0, 429, {{"retry-after", "0"}}),
                          route("/v1/chat/completions", "", 0, 429, {{"retry-after", "0"}})});
  RecordingHost host;
  auto out = turn(s, host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "The provider rate or usage limit was reached. Try again later. (HTTP 429 Too Many Requests)");
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0], (provider::Delay{0, 0}));
}

TEST_F(ProviderTurnPeer, SendWithoutRetryNeverWaits) {
  fake.script(json::Array{route("/v1/x", "", 0, 429, {{"retry-after", "1"}})});
  // Called without retry settings, so even a short retry-after is ignored and the 429 comes
  // straight back as an error after one request.
  auto stream = provider::send_provider_request(provider::json_post(fake.base_url() + "/x", "{}"));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().to_string(),
            "The provider rate or usage limit was reached. Try again later. (HTTP 429 Too Many Requests)");
  EXPECT_EQ(fake.requests().size(), 1u);
  // Nothing is expected to listen on port 1 of the local host, so the connection itself fails.
  // Only the start of the message is compared, because the rest describes the cause in words that
  // may differ between systems.
  auto refused = provider::send_provider_request(provider::json_post("http://127.0.0.1:1/x", "{}"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Could not connect to the provider: "))
      << refused.error().to_string();
}

TEST_F(ProviderTurnPeer, FailuresLeaveTheSessionUnchanged) {
  const std::string done = "data: [DONE]\n";
  const std::string text = R"(data: {"choices":[{"delta":{"content":"x"}}]})"
                           "\n";
  const std::string bad_args =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{oops"}}]},"finish_reason":"tool_calls"}]})"
      "\n";
  // A well-formed reply padded with comment lines to exactly `size` bytes.
  const auto padded = [](std::size_t size) {
    const std::string tail = R"(data: {"choices":[{"delta":{"content":"y"},"finish_reason":"stop"}]})"
                             "\n";
    std::string body;
    // Every filler line takes exactly the bytes subtracted below: a colon, line - 2 letters and a
    // line feed. The tail is 69 bytes, so 8,000,000 leaves 7,999,931, filled by lines of
    // 3,000,000, 3,000,000 and 1,999,931. The size must be larger than the tail, and the last
    // filler line needs at least 2 bytes or the subtraction wraps round.
    std::size_t left = size - tail.size();
    while (left > 0) {
      // Filler lines stay at 3,000,000 bytes so that the limit on a single line isn't reached
      // before the limit on the whole response.
      const std::size_t line = std::min<std::size_t>(left, 3'000'000);
      body += ':';
      body.append(line - 2, 'p');
      body += '\n';
      left -= line;
    }
    return body + tail;
  };
  struct Case {
    std::string name;
    json::Value route;
    std::string error;
  };
  // The first two rows differ in how the stream ends: a closed connection with no end marker, and
  // a [DONE] that arrives before any finish reason. Each gets its own message. The size row is one
  // byte over the limit, and the block after the loop shows that 8,000,000 bytes still pass.
  const Case cases[] = {
      {"no end", route("/v1/chat/completions", text), "The provider connection ended before the response finished."},
      {"done, incomplete", route("/v1/chat/completions", text + done),
       "The provider did not finish a complete tool turn. No tools were executed."},
      {"bad event", route("/v1/chat/completions", "data: {nope\n"), "Invalid provider stream event: "},
      {"bad last line", route("/v1/chat/completions", text + "{nope"), "key must be a string at line 1 column 2"},
      {"bad arguments", route("/v1/chat/completions", bad_args), "Invalid tool arguments; no tools executed: "},
      {"8,000,001 bytes", route("/v1/chat/completions", padded(8'000'001), 16384),
       "Provider response exceeded the size limit."},
      {"401", route("/v1/chat/completions", "", 0, 401),
       "The provider rejected access. Check your API key and model permissions. (HTTP 401 Unauthorized)"},
      {"302", route("/v1/chat/completions", "", 0, 302, {{"Location", "/elsewhere"}}),
       "The provider could not complete this request. (HTTP 302 Found)"},
      {"503", route("/v1/chat/completions", "", 0, 503),
       "The provider could not complete this request. (HTTP 503 Service Unavailable)"},
      // A complete head is the answer even when the connection ends with it.
      {"401 then a break", route("/v1/chat/completions", "", 0, 401, {{"Content-Length", "50"}}),
       "The provider rejected access. Check your API key and model permissions. (HTTP 401 Unauthorized)"},
      // ... and what breaks after it is a failed read (libcurl's words), not a
      // failure to connect.
      {"200 head then a break", route("/v1/chat/completions", "", 0, 200, {{"Content-Length", "50"}}),
       "transfer closed with 50 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    auto s = session(ProviderKind::openrouter);
    // Each case has a new session, and the snapshot is taken before the turn, so text that already
    // streamed to the host must not show up in the session after the failure.
    const std::string before = snapshot(s);
    fake.script(json::Array{c.route});
    RecordingHost host;
    auto out = turn(s, host);
    ASSERT_FALSE(out) << c.name;
    const auto message = out.error().to_string();
    // An expected error that ends in a colon and a space is only a prefix whose remainder comes
    // from the parser, so it is searched for; all others must match in full.
    if (c.error.ends_with(": "))
      EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.error) << c.name;
    EXPECT_EQ(snapshot(s), before) << c.name;
  }
  {
    auto s = session(ProviderKind::openrouter);
    fake.script(json::Array{route("/v1/chat/completions", padded(8'000'000), 16384)});
    RecordingHost host;
    auto out = turn(s, host);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->text, "y");
  }
}

TEST_F(ProviderTurnPeer, RefusedBeforeAnyConnection) {
  auto s = session(ProviderKind::openrouter);
  const auto size = s.native()->request_text().size();
  RecordingHost host;
  // One byte below the size of the request, so the turn must be refused on size before it
  // connects.
  s.native()->set_request_byte_limit(size - 1);
  auto out = turn(s, host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "The conversation context reached its size limit. Start a new thread.");

  // The line break in the key would end the header and start a new one. The turn refuses it, and
  // the expected message doesn't repeat the key.
  auto keyed = session(ProviderKind::openai, std::nullopt, "sk-secret\r\nX: 1");
  out = turn(keyed, host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Could not connect to the provider: the API key holds a character a header cannot carry.");

  auto no_base = session(ProviderKind::openai_compatible, "");
  out = turn(no_base, host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "relative URL without a base");
  // Checked after all three refusals, since a request from any of them to the fake provider would
  // be recorded here.
  EXPECT_TRUE(fake.requests().empty());

  // Exactly at the limit it is sent.
  s.native()->set_request_byte_limit(size);
  fake.script(json::Array{route("/v1/chat/completions",
                                R"(data: {"choices":[{"delta":{"content":"k"},"finish_reason":"stop"}]})"
                                "\n")});
  // Uses the same session that was refused above, which shows that the refusal left it fit to
  // send.
  out = turn(s, host);
  EXPECT_TRUE(out) << out.error().to_string();
}

TEST_F(ProviderTurnPeer, TotalTimeoutCoversADrippingBodyAndStopEndsTheTurn) {
  std::string drip;
  for (int i = 0; i < 40; ++i)
    drip += R"(data: {"choices":[{"delta":{"content":"."}}]})"
            "\n";
  {
    auto s = session(ProviderKind::openrouter);
    const std::string before = snapshot(s);
    // A line every 50 ms for a minute: only the total limit ends it, and the
    // first lines arrive well inside that limit on any machine.
    auto r = route("/v1/chat/completions", drip, 48);
    r.as_object().insert_or_assign("line_delay_ms", 50);
    // 40 lines sent 30 times with 50 ms between them take 1200 x 50 ms = 60 seconds.
    r.as_object().insert_or_assign("repeat", 30);
    fake.script(json::Array{r});
    settings.client.total_timeout = test_support::kLiveReplyLimit;
    RecordingHost host;
    auto out = turn(s, host);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().to_string().find("timed out"), std::string::npos) << out.error().to_string();
    EXPECT_FALSE(host.text.empty());  // data kept arriving
    EXPECT_EQ(snapshot(s), before);
  }
  {
    // The settings belong to the fixture, so the short limit from the block above would still
    // apply here. A minute is longer than both the stall and the time allowed below, so a timeout
    // can't be mistaken for the stop.
    settings.client.total_timeout = std::chrono::milliseconds(60'000);
    auto s = session(ProviderKind::openrouter);
    const std::string before = snapshot(s);
    // Each event line is 46 bytes, so 100 bytes are two whole lines and 8 bytes of a third: the
    // stall begins in the middle of a line.
    auto r = route("/v1/chat/completions", drip.substr(0, 100));
    r.as_object().insert_or_assign("stall_ms", 20'000);
    fake.script(json::Array{r});
    std::stop_source stop;
    // Declared after the stop source, so it is destroyed first and joins while the source still
    // exists.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    RecordingHost host;
    const auto started = std::chrono::steady_clock::now();
    auto out = turn(s, host, stop.get_token());
    EXPECT_FALSE(out);
    // The stall lasts 20 seconds, so finishing in under 10 shows that the stop request ended the
    // turn and not the arrival of more data. The wide margin allows for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(snapshot(s), before);
  }
}

}  // namespace
}  // namespace brask::harness
