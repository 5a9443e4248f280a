/*
 * Tests the HTTP side of the provider library: authentication headers, status messages, the
 * cutting of a stream into lines, retry hints and the interruptible sleep. Most tests are tables
 * of inputs with the exact text expected, so a changed message or rounding shows up as a string
 * difference. Only the test of refused keys talks to a server, a loopback one that records what
 * arrives. The delay tests turn results into text through `show`, where "absent" stands for no
 * delay.
 */
#include "brask/provider/http.h"

#include <gtest/gtest.h>

#include "brask/provider/retry_delay.h"
#include "brask/provider/send.h"
#include "test_support/loopback_server.h"

namespace brask::provider {
namespace {

using config::ProviderKind;

// Joins the headers in their stored order, so the comparison also pins the order in which they
// were added. Content-Type is left out because it does not belong to authentication.
std::string headers_of(const kit::http::Request& r) {
  std::string out;
  for (const auto& h : r.headers)
    if (h.name != "Content-Type") out += h.name + "=" + h.value + ";";
  return out;
}

TEST(ProviderHttp, AuthenticationHeadersPerKind) {
  struct Case {
    ProviderKind kind;
    std::optional<std::string> key;
    std::string headers;
  };
  // Without a key, Anthropic still gets its version header, while Gemini, Ollama and the
  // compatible kind get no header at all.
  const Case cases[] = {
      {ProviderKind::anthropic, std::nullopt, "anthropic-version=2023-06-01;"},
      {ProviderKind::anthropic, "k1", "anthropic-version=2023-06-01;x-api-key=k1;"},
      {ProviderKind::gemini, "k2", "x-goog-api-key=k2;"},
      {ProviderKind::gemini, std::nullopt, ""},
      {ProviderKind::ollama, "k3", "Authorization=Bearer k3;"},
      {ProviderKind::ollama, std::nullopt, ""},
      {ProviderKind::openai_compatible, std::nullopt, ""},
      {ProviderKind::openai, "k4", "Authorization=Bearer k4;"},
      {ProviderKind::openrouter, "k5", "Authorization=Bearer k5;"},
  };
  for (const auto& c : cases) {
    auto request = json_post("http://127.0.0.1:1/x", "{}");
    ASSERT_TRUE(authenticate(request, c.kind, c.key));
    EXPECT_EQ(headers_of(request), c.headers) << static_cast<int>(c.kind);
  }
}

// A key a header cannot carry is refused by the HTTP client before anything
// is sent, and the cause says so without showing the key.
TEST(ProviderHttp, KeysAHeaderCannotCarryAreRefusedWithoutTheKey) {
  testing_http::LoopbackServer server([](const testing_http::Received&) {
    return std::vector<testing_http::Step>{testing_http::Send{testing_http::reply(200, "{}")}};
  });
  // The key with a NUL is built with an explicit length, because a plain literal would end at the
  // NUL and become the valid key "a".
  const std::vector<std::string> keys{"abc\r\nX-Evil: 1", "abc\n", std::string("a\0b", 3), "a\x7f", "a\x01b"};
  for (const auto& key : keys) {
    auto request = json_post(server.url("/x"), "{}");
    // `authenticate` accepts these keys; the refusal comes only when the request is sent, which is
    // why both ways of sending are tried below.
    ASSERT_TRUE(authenticate(request, ProviderKind::openai, key));
    auto sent = send_provider_request(request, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(),
              "Could not connect to the provider: the API key holds a character a header cannot carry.");
    // `fetch_json` is asked to include the connection cause, so its text must match that of
    // `send_provider_request` exactly.
    auto listed = fetch_json(request, {}, {.connect_cause = true});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(),
              "Could not connect to the provider: the API key holds a character a header cannot carry.");
  }
  // Checked before the tab case, which does reach the server and would add a request to the list.
  EXPECT_TRUE(server.requests().empty());
  // A tab is header content.
  auto request = json_post(server.url("/x"), "{}");
  ASSERT_TRUE(authenticate(request, ProviderKind::openai, "a\tb"));
  ASSERT_TRUE(send_provider_request(request, {}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].head.find("Authorization: Bearer a\tb"), std::string::npos);
}

TEST(ProviderHttp, StatusMessagesAndSuffixes) {
  // The advice depends on the status, while the suffix carries the code and its standard phrase.
  // 302 and 101 count as failures too, and 599 shows the text used when a code has no phrase.
  const std::pair<int, std::string> cases[] = {
      {400, "The provider rejected the request. Check the model and its supported settings. (HTTP 400 Bad Request)"},
      {422,
       "The provider rejected the request. Check the model and its supported settings. (HTTP 422 Unprocessable "
       "Entity)"},
      {401, "The provider rejected access. Check your API key and model permissions. (HTTP 401 Unauthorized)"},
      {403, "The provider rejected access. Check your API key and model permissions. (HTTP 403 Forbidden)"},
      {404, "The endpoint or model was not found. Check the endpoint and model ID. (HTTP 404 Not Found)"},
      {429, "The provider rate or usage limit was reached. Try again later. (HTTP 429 Too Many Requests)"},
      {302, "The provider could not complete this request. (HTTP 302 Found)"},
      {503, "The provider could not complete this request. (HTTP 503 Service Unavailable)"},
      {402, "The provider could not complete this request. (HTTP 402 Payment Required)"},
      {101, "The provider could not complete this request. (HTTP 101 Switching Protocols)"},
      {599, "The provider could not complete this request. (HTTP 599 <unknown status code>)"},
  };
  for (const auto& [status, message] : cases) {
    auto checked = check_status(status);
    ASSERT_FALSE(checked) << status;
    EXPECT_EQ(checked.error().to_string(), message);
  }
  // Values from both ends of the 2xx range, since success is not limited to 200.
  for (int ok : {200, 201, 204, 299}) EXPECT_TRUE(check_status(ok)) << ok;
}

using Lines = std::vector<std::string>;

TEST(StreamDecoder, CutsTrimmedLinesAndKeepsTheRest) {
  StreamDecoder d;
  // The carriage return is trimmed with the line end, and "b" stays buffered until the next push
  // completes it.
  EXPECT_EQ(*d.push("a\r\nb"), Lines{"a"});
  EXPECT_EQ(*d.push("\n"), Lines{"b"});
  EXPECT_EQ(*d.push("\n"), Lines{""});
  // Trimming covers the no-break space as well as ordinary blanks. The empty line is returned and
  // not skipped.
  EXPECT_EQ(*d.push("  x \u00a0\n\ny"), (Lines{"x", ""}));
  // Taking the rest also empties the buffer: otherwise the "y" would appear in front of "caf" in
  // the next lines.
  EXPECT_EQ(d.take_rest(), "y");
  // A character split across pushes decodes once its line is complete.
  EXPECT_EQ(*d.push("caf\xc3"), Lines{});
  EXPECT_EQ(*d.push("\xa9\n"), Lines{"caf\xc3\xa9"});
  // The position counts from zero within the line: "ok" fills 0 and 1, so the bad byte is at 2.
  auto bad = d.push("ok\xff\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Provider stream event is not valid UTF-8: invalid byte at position 2.");
}

TEST(StreamDecoder, BufferLimitIsExactAndCountsOnlyUnreturnedBytes) {
  const std::string limit(stream_line_byte_limit, 'x');
  {
    StreamDecoder d;
    // A buffer filled exactly to the limit is accepted even without a line end; one byte more is
    // refused.
    EXPECT_TRUE(d.push(limit));
    auto over = d.push("x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "Provider stream event exceeded the size limit.");
  }
  {
    StreamDecoder d;  // the same bytes, returned as lines in time
    const std::string piece(1'000'000, 'y');
    // Five rounds push 5,000,005 bytes in total, but each push ends its own line, so no more than
    // 1,000,001 bytes are waiting at a time.
    for (int i = 0; i < 5; ++i) {
      auto lines = d.push(piece + "\n");
      ASSERT_TRUE(lines);
      EXPECT_EQ(lines->size(), 1u);
    }
  }
  {
    StreamDecoder d;  // a 4 MB line in 16 KiB pieces
    std::size_t pushed = 0;
    const std::string piece(16 * 1024, 'z');
    // Stops before a piece would pass the limit, so each push must succeed and the final newline
    // returns the whole line at once.
    while (pushed + piece.size() <= stream_line_byte_limit) {
      ASSERT_TRUE(d.push(piece));
      pushed += piece.size();
    }
    auto lines = d.push("\n");
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front().size(), pushed);
  }
}

std::string show(std::optional<Delay> d) {
  if (!d) return "absent";
  return std::to_string(d->seconds) + "s+" + std::to_string(d->nanoseconds) + "ns";
}

TEST(RetryDelay, DurationAtStart) {
  // A 1 with 400 zeros is beyond the range of double, so parsing fails and no delay results.
  const std::string huge = "1" + std::string(400, '0');
  // The leading run of digits and dots is parsed as a whole, so "1.2.3" is refused and not cut to
  // 1.2. In "1e400" the run ends at the "e", leaving 1 with an unknown unit, hence 1 s. Leading
  // blanks are not skipped here, so " 2" has no number at its start.
  const std::pair<std::string_view, std::string> cases[] = {
      {"2", "2s+0ns"},
      {"1.5s", "1s+500000000ns"},
      {"500ms", "0s+500000000ns"},
      {"500 MS", "0s+500000000ns"},
      {"2m", "120s+0ns"},
      {"2 minutes", "120s+0ns"},
      {"2h", "2s+0ns"},
      {"1m30s", "60s+0ns"},
      {".5", "0s+500000000ns"},
      {"3msec", "0s+3000000ns"},
      {"", "absent"},
      {"abc", "absent"},
      {"-1", "absent"},
      {".", "absent"},
      {"1.2.3", "absent"},
      {" 2", "absent"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "absent"},
      {"1e400", "1s+0ns"},
      {std::string_view(huge), "absent"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(duration_at_start(text)), expected) << text;
}

TEST(RetryDelay, FromProviderBody) {
  // The value 0.0000001 ms is 0.1 ns and rounds to zero, which is still a delay and not an
  // absence. In the "Try again in a moment" case the first phrase has no number after it, so the
  // second phrase decides. Booleans, nulls and arrays are passed over.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"error": {"retry_after_ms": 1500}})", "1s+500000000ns"},
      {R"({"retry_after_ms": "1500"})", "1s+500000000ns"},
      {R"({"retry_after_ms": "2s"})", "2s+0ns"},
      {R"({"retry_after_ms": "1.5e3"})", "1s+500000000ns"},
      {R"({"retry_after": -1, "error": {"retry_after": 3}})", "3s+0ns"},
      {R"({"retry_after_ms": 0})", "0s+0ns"},
      {R"({"retry_after_ms": 0.0000001})", "0s+0ns"},
      {R"({"retry-after-ms": 250, "retry_after": 9})", "0s+250000000ns"},
      {R"({"retry_after_seconds": "4"})", "4s+0ns"},
      {R"({"error": {"retry-after": 6.25}})", "6s+250000000ns"},
      {R"({"error": {"message": "Please try again in 7.2s."}})", "7s+200000000ns"},
      {R"({"message": "Rate limited. Retry after 5 seconds"})", "5s+0ns"},
      {"slow down, retry after 4 seconds", "4s+0ns"},
      {"Try again in a moment, or retry after 3s", "3s+0ns"},
      {R"({"retry_after": true})", "absent"},
      {R"({"retry_after": null, "retry_after_ms": [1]})", "absent"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(retry_delay_from_provider_body(text)), expected) << text;
  EXPECT_FALSE(retry_delay_from_provider_body(R"({"retry_after": 1e30})"));  // too large for the delay type
  // 1e19 lies just under 2^64, about 1.8447e19, so it still fits the unsigned second count.
  EXPECT_EQ(show(retry_delay_from_provider_body(R"({"retry_after": 1e19})")), "10000000000000000000s+0ns");
}

}  // namespace
}  // namespace brask::provider

namespace brask::provider {
namespace {

TEST(RetrySleep, WaitsOrEndsAtOnceWhenStopped) {
  // An empty stop token can never be stopped, so both sleeps end by time and report true.
  EXPECT_TRUE(sleep_for(Delay{0, 0}, {}));
  EXPECT_TRUE(sleep_for(Delay{0, 1'000'000}, {}));
  std::stop_source stop;
  stop.request_stop();
  const auto started = std::chrono::steady_clock::now();
  // The stop precedes the call, so the sleep must return false at once. The 5 second bound leaves
  // room for a slow machine yet stays well below the 15 seconds asked for.
  EXPECT_FALSE(sleep_for(Delay{15, 0}, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brask::provider
