// Connections, the model store, the decision-provider refusal, the stop
// reason, and the app's readiness against the fake browser with a recorded
// clock.
#include <gtest/gtest.h>

#include "host_events_text.h"

#include <chrono>
#include <string>
#include <vector>

#include "ilvo/host/readiness.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "test_support/eventually.h"

namespace ilvo::host {
namespace {

using namespace std::chrono;
namespace json = kit::json;
using CK = brask::config::ProviderKind;

// A base URL that is given is kept as written, trailing slash included. Of the kinds tested
// without one, only openrouter gets a default filled in; the others leave it absent. The host's
// ilvo kind becomes brask in the config's enum.
TEST(Readiness, AdHocConnectionPerProviderWord) {
  // The default is read from the config library, so the two asserts check its shape first;
  // otherwise an empty value could match itself in the table below.
  const std::string openrouter_default(brask::config::default_base_url(CK::openrouter));
  ASSERT_TRUE(openrouter_default.starts_with("https://")) << openrouter_default;
  ASSERT_TRUE(openrouter_default.ends_with("/api/v1")) << openrouter_default;
  const struct {
    ProviderKind kind;
    std::optional<std::string> base;
    CK expected_kind;
    std::optional<std::string> expected_base;
  } cases[] = {
      {ProviderKind::openai, std::nullopt, CK::openai, std::nullopt},
      {ProviderKind::openai_compatible, "http://h/v1/", CK::openai_compatible, "http://h/v1/"},
      {ProviderKind::openrouter, std::nullopt, CK::openrouter, openrouter_default},
      {ProviderKind::openrouter, "http://mine", CK::openrouter, "http://mine"},
      {ProviderKind::qeth, std::nullopt, CK::qeth, std::nullopt},
      {ProviderKind::tarnel, std::nullopt, CK::tarnel, std::nullopt},
      {ProviderKind::anthropic, std::nullopt, CK::anthropic, std::nullopt},
      {ProviderKind::gemini, std::nullopt, CK::gemini, std::nullopt},
      {ProviderKind::ollama, std::nullopt, CK::ollama, std::nullopt},
      {ProviderKind::ilvo, std::nullopt, CK::brask, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto conn = connection(c.kind, c.base, "model-x");
    EXPECT_TRUE(conn.id.is_nil());
    EXPECT_EQ(conn.name, "Ilvo");
    EXPECT_EQ(conn.provider, c.expected_kind) << word(c.kind);
    EXPECT_EQ(conn.base_url, c.expected_base) << word(c.kind);
    EXPECT_EQ(conn.model_id, "model-x");
  }
  // Ollama leaves the base absent; its default comes from the connection.
  EXPECT_FALSE(connection(ProviderKind::ollama, std::nullopt, "m").effective_base_url().empty());
}

TEST(Readiness, ModelStoreNeedsAnAbsoluteDirectoryBeforeAskingTheApp) {
  // Counts loader calls. It must still be 0 after the loop below, because an unset, relative or
  // empty directory is refused before the loader runs.
  int loads = 0;
  const RegistryLoader failing = [&]() -> RegistryResult {
    ++loads;
    return std::unexpected(std::string("Could not load Models from Ilvo: down"));
  };
  for (const auto& env : {Environment::fixed({}), Environment::fixed({{"ILVO_MODELS_DIRECTORY", "models"}}),
                          Environment::fixed({{"ILVO_MODELS_DIRECTORY", ""}})}) {
    const auto store = model_store(env, failing);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "Ilvo requires an explicit Models directory");
  }
  EXPECT_EQ(loads, 0);

  const auto absolute = Environment::fixed({{"ILVO_MODELS_DIRECTORY", "/srv/models"}});
  // With an absolute directory the loader does run, and its error text comes back unchanged.
  const auto refused = model_store(absolute, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not load Models from Ilvo: down");

  const RegistryLoader loaded = [] {
    brask::config::Registry r;
    // Only m1 has a directory of its own. An id without an entry, such as m2, falls back to the
    // directory from the environment.
    r.model_directories = {{"m1", "/data/m1"}};
    r.connections.push_back(connection(ProviderKind::openai, std::nullopt, "unused"));
    return RegistryResult(r);
  };
  const auto store = model_store(absolute, loaded);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->directory(), "/srv/models");
  EXPECT_EQ(store->directory_for("m1"), "/data/m1");
  EXPECT_EQ(store->directory_for("m2"), "/srv/models");
}

TEST(Readiness, DecisionProvidersAreRefusedBeforeAnyRequest) {
  // A client whose requests could not succeed: the refusal comes first.
  const client::IlvoClient nowhere("http://127.0.0.1:1/v1", milliseconds(50));
  for (auto kind : {ProviderKind::qeth, ProviderKind::tarnel}) {
    // If ensure_ready tried the app first, the error would be about Ilvo not being ready instead
    // of this configuration text.
    const auto refused = ensure_ready(kind, nowhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Could not configure the model provider: Select an LLM for chat; configured decision models are "
              "available through ilvo_delegate_browser.");
    EXPECT_FALSE(validate_chat_provider(kind));
  }
  EXPECT_TRUE(validate_chat_provider(ProviderKind::openai));
  EXPECT_TRUE(validate_chat_provider(ProviderKind::ilvo));
}

// Any reason that is present adds the heading, even an empty one; only nullopt leaves the answer
// as it is. An empty answer still gets the two newlines in front.
TEST(Readiness, StopReasonIsAppendedAfterABlankLine) {
  EXPECT_EQ(with_stop_reason("answer", std::nullopt), "answer");
  EXPECT_EQ(with_stop_reason("answer", "limit hit"), "answer\n\n**Ilvo stop reason:** limit hit");
  EXPECT_EQ(with_stop_reason("", ""), "\n\n**Ilvo stop reason:** ");
}

// A clock that moves only when the wait sleeps, recording sleeps and the
// time limit of every attempt.
struct RecordedClock {
  // A fixed start, independent of the real time, makes the recorded durations exact.
  steady_clock::time_point now = steady_clock::time_point() + hours(1);
  std::vector<nanoseconds> sleeps;
  std::vector<nanoseconds> attempts;

  // Builds the callbacks that wait_for_chat_ready uses to read the time, to sleep and to report
  // each attempt's limit. They capture this, so the RecordedClock must outlive the wait. Requests
  // take no time on this clock, however long they really last.
  ReadyClock clock() {
    return {[this] { return now; },
            [this](nanoseconds d) {
              sleeps.push_back(d);
              now += d;
            },
            [this](nanoseconds d) { attempts.push_back(d); }};
  }
};

class ProcessReadiness : public ::testing::Test {
 protected:
  peers::FakeBrowser fake;

  client::IlvoClient app() const { return client::IlvoClient(fake.base_url(), test_support::kEventualDeadline); }

  // Returns one scripted route as JSON text. The reply body is JSON held inside a JSON string, so
  // it is encoded twice: overall is encoded on its way into the body, and the whole body again on
  // its way into the route. Without the first step a newline or escape byte in overall would break
  // the body.
  static std::string status_reply(const std::string& overall, int times) {
    const std::string body = R"({"status":"ok","request_id":"r1","data":{"overall_status":)" +
                             json::to_compact(json::Value(overall)) +
                             R"(,"running_count":1,"total_count":2,"build":null,"checks":[]}})";
    return R"({"method":"GET","path":"/v1/status","headers":{"X-Request-Id":"r1"},"times":)" + std::to_string(times) +
           R"(,"body":)" + json::to_compact(json::Value(body)) + "}";
  }
  // The retryable flag also picks the error id and code, so the three agree; the HTTP status is
  // the caller's choice.
  static std::string error_reply(int status, bool retryable, int times) {
    const std::string id = retryable ? "BROWSER_BUSY" : "VALIDATION_FAILED";
    const std::string code = retryable ? "10201" : "10005";
    const std::string body = R"({"status":"error","request_id":"r1","error":{"id":")" + id + R"(","code":)" + code +
                             R"(,"message":"no","retryable":)" + (retryable ? "true" : "false") + "}}";
    return R"({"method":"GET","path":"/v1/status","status":)" + std::to_string(status) +
           R"(,"headers":{"X-Request-Id":"r1"},"times":)" + std::to_string(times) + R"(,"body":)" +
           json::to_compact(json::Value(body)) + "}";
  }
  // Routes for the same path are used in list order, each for its times count, so a list reads as
  // the sequence of replies a test will get.
  void serve(const std::vector<std::string>& routes) {
    json::Array a;
    for (const auto& r : routes) a.push_back(testing::parse_json(r));
    fake.script(json::Value(std::move(a)));
  }
  // Counts all requests the fake received, whatever their path.
  std::size_t status_requests() { return fake.requests().size(); }
};

TEST_F(ProcessReadiness, OneCheckComparesTheStatusExactly) {
  const struct {
    std::string overall;
    std::optional<std::string> error;
  } cases[] = {
      {"ok", std::nullopt},
      {"degraded", "Ilvo is unavailable: Ilvo status is degraded; start the app and wait for Chromium"},
      {"OK", "Ilvo is unavailable: Ilvo status is OK; start the app and wait for Chromium"},
      {"ok\n\x1b]0;owned\x07\x1b[2J",
       R"(Ilvo is unavailable: Ilvo status is "ok \u001b]0;owned\u0007\u001b[2J"; start the app and wait for Chromium)"},
  };
  for (const auto& c : cases) {
    // Two replies are needed because check_app_ready and ensure_ready each ask for the status
    // once.
    serve({status_reply(c.overall, 2)});
    const auto result = check_app_ready(app());
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().to_string()), c.error) << c.overall;
    const auto ready = ensure_ready(ProviderKind::anthropic, app());
    EXPECT_EQ(bool(ready), !c.error) << c.overall;
  }
  // A request that gets no reply has a different prefix from a wrong status: "Ilvo is not ready"
  // rather than "Ilvo is unavailable".
  const auto down = check_app_ready(client::IlvoClient("http://127.0.0.1:1/v1", seconds(2)));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), RunError::Kind::ilvo);
  EXPECT_TRUE(down.error().to_string().starts_with("Ilvo is not ready: ")) << down.error().to_string();
}

TEST_F(ProcessReadiness, DegradedAndRetryableFailuresAreRetriedEvery250ms) {
  // Four replies in a row: degraded twice, a retryable 503, then ok. A sleep follows each of the
  // first three, which gives three sleeps and four requests.
  serve({status_reply("degraded", 2), error_reply(503, true, 1), status_reply("ok", 1)});
  RecordedClock rec;
  const auto ready = wait_for_chat_ready(app(), seconds(60), rec.clock());
  ASSERT_TRUE(ready) << ready.error().to_string();
  EXPECT_EQ(rec.sleeps, (std::vector<nanoseconds>(3, milliseconds(250))));
  // At least 59.25 s remain at each attempt, so the 2 s cap applies to all four.
  EXPECT_EQ(rec.attempts, (std::vector<nanoseconds>(4, seconds(2))));
  EXPECT_EQ(status_requests(), 4u);
}

TEST_F(ProcessReadiness, ANonRetryableFailureEndsTheWaitAtOnce) {
  // The ok reply is there to expose a wrong retry: a second request would succeed and fail the
  // assertion below.
  serve({error_reply(400, false, 1), status_reply("ok", 1)});
  RecordedClock rec;
  const auto result = wait_for_chat_ready(app(), seconds(60), rec.clock());
  ASSERT_FALSE(result);
  EXPECT_TRUE(rec.sleeps.empty());
  EXPECT_EQ(status_requests(), 1u);
  EXPECT_EQ(result.error().to_string(), "Ilvo is not ready: Ilvo RPC v1 request failed: VALIDATION_FAILED: no");
}

TEST(ProcessReadinessClosed, AttemptsShrinkWithTheTimeLeftAndTheTextNamesTheLastError) {
  const client::IlvoClient closed("http://127.0.0.1:1/v1", seconds(10));
  {
    RecordedClock rec;
    const auto result = wait_for_chat_ready(closed, seconds(60), rec.clock());
    ASSERT_FALSE(result);
    // 60 s in steps of 250 ms makes 240 sleeps. The last one uses up the time, and no further
    // attempt follows it.
    EXPECT_EQ(rec.sleeps, (std::vector<nanoseconds>(240, milliseconds(250))));
    ASSERT_EQ(rec.attempts.size(), 240u);
    EXPECT_EQ(rec.attempts.front(), seconds(2));
    EXPECT_EQ(rec.attempts[232], seconds(2));  // 2 s left
    // Attempt 233 starts after 233 * 250 ms = 58.25 s, so its limit is the remaining 1.75 s
    // instead of the 2 s cap.
    EXPECT_EQ(rec.attempts[233], milliseconds(1750));
    EXPECT_EQ(rec.attempts.back(), milliseconds(250));
    const std::string text = result.error().to_string();
    // The timeout text wraps the error of the last attempt, so the cause is not lost.
    EXPECT_TRUE(text.starts_with("Ilvo is unavailable: Timed out waiting for Ilvo to start: Ilvo is not ready: "))
        << text;
  }
  {  // The last pause is what is left; an attempt never gets less than 1 ms.
    RecordedClock rec;
    EXPECT_FALSE(wait_for_chat_ready(closed, milliseconds(300), rec.clock()));
    // Traced: an attempt with 300 ms left, a sleep of 250, an attempt with 50 left, a sleep of 50,
    // then the end.
    EXPECT_EQ(rec.sleeps, (std::vector<nanoseconds>{milliseconds(250), milliseconds(50)}));
    EXPECT_EQ(rec.attempts, (std::vector<nanoseconds>{milliseconds(300), milliseconds(50)}));
  }
  {
    RecordedClock rec;
    // Even with no time at all one attempt is made, and the wait ends without a sleep.
    EXPECT_FALSE(wait_for_chat_ready(closed, nanoseconds(0), rec.clock()));
    EXPECT_TRUE(rec.sleeps.empty());
    EXPECT_EQ(rec.attempts, (std::vector<nanoseconds>{milliseconds(1)}));
  }
}

}  // namespace
}  // namespace ilvo::host
