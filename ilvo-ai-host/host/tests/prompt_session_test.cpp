// The `run` command end to end in process: readiness, the browser host, the
// policy model and real provider turns against the fake provider, with the
// real browser tools against the fake browser.
#include "ilvo/host/prompt_session.h"

#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "provider_replies.h"

namespace ilvo::host {
namespace {

namespace json = kit::json;

using test::provider_route;
using test::text_reply;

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
