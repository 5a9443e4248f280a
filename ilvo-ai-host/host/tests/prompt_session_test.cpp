// The `run` command end to end in process: readiness, the browser host, the
// policy model and real provider turns against the fake provider, with the
// real browser tools against the fake browser.
#include "ilvo/host/prompt_session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "provider_replies.h"

namespace ilvo::host {
namespace {

namespace json = kit::json;

using test::provider_route;
using test::text_reply;

// The newest whole exchanges that fit one request beside the prompt: at
// most 1,000 messages and 2,000,000 content bytes, never half an exchange.
TEST(NewestExchanges, KeepTheNewestWholeExchangesWithinTheRequestLimits) {
  using brask::provider::Message;
  const auto chat = [](std::size_t exchanges, std::size_t bytes) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < exchanges; ++i) {
      out.push_back({"user", std::to_string(i) + std::string(bytes, 'q')});
      out.push_back({"assistant", "a" + std::to_string(i)});
    }
    out.push_back({"user", "next"});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Message> conversation;
    std::size_t kept;   // messages
    std::string first;  // the first kept message's content
  } cases[] = {
      {"short chat", chat(2, 0), 5, "0"},
      {"499 exchanges fit", chat(499, 0), 999, "0"},
      {"500 do not", chat(500, 0), 999, "1"},
      {"501", chat(501, 0), 999, "2"},
      {"bytes: two of three fit", chat(3, 900'000), 5, "1" + std::string(900'000, 'q')},
      {"bytes: none fits", chat(1, 2'000'000), 1, "next"},
      {"the prompt alone", chat(0, 0), 1, "next"},
  };
  for (auto& c : cases) {
    const auto kept = newest_exchanges(c.conversation);
    ASSERT_EQ(kept.size(), c.kept) << c.what;
    EXPECT_EQ(kept.front().content, c.first) << c.what;
    EXPECT_EQ(kept.back().content, "next") << c.what;
    EXPECT_TRUE(
        std::equal(kept.begin(), kept.end(), c.conversation.end() - static_cast<std::ptrdiff_t>(kept.size()),
                   [](const Message& a, const Message& b) { return a.role == b.role && a.content == b.content; }))
        << c.what;
  }
  // A history that does not alternate keeps what alternates at its end.
  std::vector<Message> odd{{"assistant", "x"}, {"user", "q"}, {"assistant", "a"}, {"user", "next"}};
  EXPECT_EQ(newest_exchanges(odd).size(), 3u);
}

class ProcessRunCommand : public ::testing::Test {
 protected:
  RunOptions options(std::uint64_t max_turns = 24) {
    RunOptions o;
    o.provider = ProviderKind::openai_compatible;
    o.model = "m";
    o.base_url = provider.base_url();
    o.max_turns = max_turns;
    o.prompt_words = {"What", "is", "2+2?"};
    return o;
  }
  std::expected<std::string, RunError> run(const RunOptions& o) {
    RunCommandSettings settings;
    settings.prompt.stores.load_registry = [] { return RegistryResult(brask::config::Registry{}); };
    settings.prompt.estimate_lines = [](std::string_view) {};
    settings.env = Environment::fixed({});
    return run_command(o, client::IlvoClient(browser.base_url()), settings);
  }

  peers::FakeBrowser browser;
  peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
};

TEST_F(ProcessRunCommand, AnswersThePromptWithTheSessionPinned) {
  browser.script(json::Array{test::ready_status_route()});
  provider.script(json::Array{provider_route(text_reply("4"))});
  auto o = options();
  o.session_id = "abc";
  const auto answer = run(o);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, "4");
  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& body = *sent[0].body;
  EXPECT_NE(body.find("What is 2+2?"), std::string::npos);
  EXPECT_NE(body.find("pinned to session abc."), std::string::npos);
}

TEST_F(ProcessRunCommand, FailuresNameTheirCause) {
  // The model keeps asking for tools: one turn allowed, so the limit's
  // advice names it.
  browser.script(json::Array{test::ready_status_route()});
  provider.script(json::Array{provider_route(test::tool_call_reply("c1", "ilvo_begin_task", R"({"task":"answer"})"))});
  auto failed = run(options(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "The agent run failed: This task used all 1 allowed turns before it finished. Increase Maximum Turns in "
            "Settings > Providers (up to 128), then try again.");

  // A decision provider is refused before the browser is asked anything.
  browser.reset();
  provider.reset();
  auto decision = options();
  decision.provider = ProviderKind::qeth;
  failed = run(decision);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Could not configure the model provider: Select an LLM"))
      << failed.error().to_string();
  EXPECT_TRUE(browser.requests().empty());

  // A provider that cannot be reached fails the run with the loop's error.
  browser.script(json::Array{test::ready_status_route()});
  auto unreachable = options();
  unreachable.base_url = "http://127.0.0.1:9/v1";
  failed = run(unreachable);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("The agent run failed: ")) << failed.error().to_string();
}

}  // namespace
}  // namespace ilvo::host
