// The client's pure parts: building it, time limits, path
// segments, the request-id check and how errors render.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "ilvo/client/client.h"

namespace ilvo::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Changes the environment of the whole process, so it must not run beside other threads that read
// it.
TEST(LocalClient, UsesTheLoopbackPortFromTheEnvironmentAndTenSeconds) {
  const char* saved = std::getenv("ILVO_AGENT_PORT");
  // The value is copied into a string because the pointer from getenv may no longer be valid after
  // setenv or unsetenv.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("ILVO_AGENT_PORT", "+08080", 1);
  // A plus sign and a leading zero are accepted in the port, and the URL carries the plain number:
  // "+08080" becomes 8080.
  const auto set = IlvoClient::local();
  EXPECT_EQ(set.base_url(), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(set.timeout(), seconds(10));
  ::unsetenv("ILVO_AGENT_PORT");
  // With the variable unset, the port is 17319.
  EXPECT_EQ(IlvoClient::local().base_url(), "http://127.0.0.1:17319/v1");

  // The checks above are EXPECTs, which do not leave the test on failure, so this restore is
  // reached. A variable that was unset at the start stays unset.
  if (restore) ::setenv("ILVO_AGENT_PORT", restore->c_str(), 1);
}

// Both with_ functions return a new client that differs in one setting and keeps the other.
// Trailing slashes are all stripped, however many there are, so that a path can be appended
// directly.
TEST(LocalClient, ChangedCopiesLeaveTheOriginalAlone) {
  const IlvoClient original("http://127.0.0.1:9/v1//", seconds(3));
  EXPECT_EQ(original.base_url(), "http://127.0.0.1:9/v1");
  const auto faster = original.with_timeout(milliseconds(250));
  const auto moved = original.with_base_url("http://127.0.0.1:10/v1/");
  EXPECT_EQ(faster.timeout(), milliseconds(250));
  EXPECT_EQ(faster.base_url(), original.base_url());
  EXPECT_EQ(moved.base_url(), "http://127.0.0.1:10/v1");
  EXPECT_EQ(moved.timeout(), seconds(3));
  EXPECT_EQ(original.timeout(), seconds(3));
  EXPECT_EQ(original.base_url(), "http://127.0.0.1:9/v1");
  // Only slashes strip down to the empty string. Building such a client succeeds; its operations
  // are what report the empty base URL.
  EXPECT_EQ(IlvoClient("///").base_url(), "");
}

// Zero, negative, infinite and NaN values all give the 120-second fallback, so infinity does not
// mean the cap. Finite values above 604800 seconds are cut to it, while 604799.5 keeps its half
// second. The result is in whole nanoseconds: the extra 0.4 ns of 1.0000000004 is dropped.
TEST(HttpTimeout, TakesPositiveFiniteValuesCappedAtSevenDaysElseTheFallback) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double wanted;
    nanoseconds want;
  } cases[] = {
      {2.5, milliseconds(2500)},
      {0, seconds(120)},
      {-1, seconds(120)},
      {inf, seconds(120)},
      {-inf, seconds(120)},
      {nan, seconds(120)},
      {1e9, seconds(604800)},
      {604800.5, seconds(604800)},
      {604799.5, milliseconds(604799500)},
      {1e-9, nanoseconds(1)},
      {1.0000000004, nanoseconds(1000000000)},
  };
  for (const auto& c : cases) EXPECT_EQ(http_timeout(c.wanted, 120), c.want) << c.wanted;
}

// An unset timeout counts as 90 seconds and an unset wait as 1. The sum is judged after the 30 is
// added, so a negative timeout is fine while the total stays positive: -29.5 + 0 + 30 gives half a
// second, but -200 + 1 + 30 is -169 and falls back to 120.
TEST(HttpTimeout, LongOperationsAddThirtySecondsToTimeoutAndWait) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::optional<double> timeout, wait;
    nanoseconds want;
  } cases[] = {
      {std::nullopt, std::nullopt, seconds(121)},  // 90 + 1 + 30
      {600, 5, seconds(635)},
      {1000000, std::nullopt, seconds(604800)},
      {-200, std::nullopt, seconds(120)},  // negative sum: the fallback
      {nan, std::nullopt, seconds(120)},
      {std::nullopt, 0, seconds(120)},
      {-29.5, 0, milliseconds(500)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(long_operation_timeout(c.timeout, c.wait), c.want)
        << c.timeout.value_or(-1) << " " << c.wait.value_or(-1);
}

// The limit is one attempt's time multiplied by retry + 1, plus retry_delay multiplied by retry.
// With 4 retries and a delay of 0.25 that is 121 * 5 + 1 = 606. An attempt never counts for less
// than 30 seconds, but the delay may be negative: 242 - 241.5 leaves 0.5. A total that is NaN or
// negative falls back to 180 here, not 120.
TEST(HttpTimeout, CaptureLimitCoversEveryAttemptAndPause) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto with = [](auto&& set) {
    CaptureRequest r{.url = "https://example.com"};
    set(r);
    return capture_time_limit(r);
  };
  EXPECT_EQ(with([](auto&) {}), seconds(245));  // (90 + 1 + 30) * 2 + 3
  EXPECT_EQ(with([](auto& r) { r.retry = 0, r.timeout = 10, r.wait = 0; }), seconds(40));
  EXPECT_EQ(with([](auto& r) { r.retry = 0, r.timeout = -100; }), seconds(30));  // at least 30 per attempt
  EXPECT_EQ(with([&](auto& r) { r.timeout = nan; }), seconds(63));               // NaN attempt counts 30
  EXPECT_EQ(with([&](auto& r) { r.retry_delay = nan; }), seconds(180));
  EXPECT_EQ(with([](auto& r) { r.retry = 4, r.retry_delay = 0.25; }), seconds(606));
  EXPECT_EQ(with([](auto& r) { r.retry = 4000000000u; }), seconds(604800));
  EXPECT_EQ(with([](auto& r) { r.retry_delay = -241.5; }), milliseconds(500));
  EXPECT_EQ(with([](auto& r) { r.retry_delay = -300; }), seconds(180));
}

// Encoding works byte by byte, so the two UTF-8 bytes of é become two escapes. A percent sign is
// encoded as well, which means text that is already encoded gets encoded twice: "%2F" becomes
// "%252F". The NUL case passes its length, since a view built from the literal alone would end at
// "a".
TEST(PathSegment, KeepsUnreservedBytesAndEncodesTheRest) {
  const struct {
    std::string_view text, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a /?", "a%20%2F%3F"},
      {"é", "%C3%A9"},
      {"%2F", "%252F"},
      {std::string_view("a\0b", 3), "a%00b"},
      {"p#1&x=y+z", "p%231%26x%3Dy%2Bz"},
  };
  for (const auto& c : cases) EXPECT_EQ(push_path_segment(c.text), c.want) << c.text;
}

// A blank body id is reported first, even when the header is missing too, and blank includes the
// wide space U+3000. Trimming serves only that test: " r1" and "r1" still differ, as do "R1" and
// "r1". The mismatch text escapes quotes, backslashes and control characters.
TEST(RequestIdCheck, BlankBodyIdThenMissingHeaderThenExactBytes) {
  const struct {
    std::optional<std::string_view> header;
    std::string_view body;
    std::string_view want;  // empty: passes
  } cases[] = {
      {"r1", "r1", ""},
      {"r1", "   ", "Ilvo RPC response is missing request_id"},
      {std::nullopt, "\u3000\t", "Ilvo RPC response is missing request_id"},
      {std::nullopt, "r1", "Ilvo RPC response is missing X-Request-Id"},
      {"R1", "r1", R"(Ilvo RPC request ID mismatch: header "R1", body "r1")"},
      {"r1", " r1", R"(Ilvo RPC request ID mismatch: header "r1", body " r1")"},
      {"", "r\"1\\", R"(Ilvo RPC request ID mismatch: header "", body "r\"1\\")"},
      {"r1", "r1\n\x01", R"(Ilvo RPC request ID mismatch: header "r1", body "r1\n\u{1}")"},
  };
  for (const auto& c : cases) {
    const auto r = check_request_id(c.header, c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.body;
    } else {
      // A fatal check, because reading error() below needs a failed result.
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind(), ClientError::Kind::protocol);
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
}

// An RPC error renders as its id and message only; the code and details are left to the failure
// record. A JSON error appends its line and column when it has them.
TEST(ErrorText, EachKindRendersItsOwnWay) {
  RpcFailure failure{"error", "r1", RpcError{"PAGE_NOT_FOUND", 10101, "no page p1", false, std::nullopt}};
  failure.error.details = kit::json::Value("page p1");
  std::optional<ClientError> rpc = ClientError::rpc(failure);
  const ClientError copy = *rpc;  // owns a copy of the failure, not a share
  // Destroying the source before the checks shows that the copy does not depend on it.
  rpc.reset();
  EXPECT_EQ(copy.to_string(), "PAGE_NOT_FOUND: no page p1");
  ASSERT_NE(copy.get_if<ClientError::Rpc>(), nullptr);
  EXPECT_EQ(copy.get_if<ClientError::Rpc>()->failure(), failure);
  EXPECT_EQ(copy.get_if<ClientError::Protocol>(), nullptr);

  EXPECT_EQ(ClientError::protocol("Ilvo RPC base URL cannot be empty").to_string(),
            "Ilvo RPC base URL cannot be empty");
  EXPECT_EQ(ClientError::transport("Failed to connect").to_string(), "Failed to connect");
  EXPECT_EQ(ClientError::io("Operation timed out").to_string(), "Operation timed out");
  EXPECT_EQ(ClientError::json(kit::json::Error{"missing field `data`", 1, 30}).to_string(),
            "missing field `data` at line 1 column 30");
  EXPECT_EQ(ClientError::json(kit::json::Error{"missing field `data`"}).kind(), ClientError::Kind::json);
}

}  // namespace
}  // namespace ilvo::client
