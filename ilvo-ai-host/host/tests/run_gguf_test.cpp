// The host's commands on real model servers with the tiny random-weight
// GGUF: llama-server as an openai-compatible provider, and the local engine
// behind `--provider ilvo`. Random weights never write a sensible answer,
// so a grammar fixes what the model says; everything else (prompt rendering,
// streaming, parsing, the run) is the real thing.
#include <gtest/gtest.h>

#include <filesystem>

#include "brask/config/local_models.h"
#include "brask/local/engine.h"
#include "host_process.h"
#include "ilvo/host/prompt_session.h"
#include "kit/json/json.h"
#include "kit/text/utf8.h"
#include "peers/fake_browser.h"
#include "peers/grammar_engine.h"
#include "peers/llama.h"
#include "peers/temp_dir.h"
#include "provider_replies.h"

namespace ilvo::host {
namespace {

namespace json = kit::json;
namespace local = brask::local;

// llama-server's own tool grammar would replace a grammar given on its
// command line; reading the output as plain content keeps the server's one.
peers::LlamaServer answering_server(const std::string& answer) {
  return peers::LlamaServer::start(
      peers::tiny_gguf("qwen25-tools"), 2, 8192,
      {"--alias", "tiny-model", "--skip-chat-parsing", "--grammar", "root ::= " + json::to_text(json::Value(answer))});
}

TEST(ProcessHostGguf, RunProbeAndModelsAgainstLlamaServer) {
  const auto server = answering_server("The answer is 4.");
  peers::FakeBrowser browser;
  browser.script(json::Array{test::ready_status_route()});
  const std::map<std::string, std::string> env = {{"ILVO_AGENT_PORT", std::to_string(browser.port())}};
  const std::vector<std::string> provider = {"--provider", "openai-compatible", "--base-url", server.url + "/v1"};
  const auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), provider.begin(), provider.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return test::host_program(head, {.env = env});
  };

  const auto run = with({"run"}, {"--model", "tiny-model", "What", "is", "2+2?"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "The answer is 4.\n");

  // The right answer without the probe's tool call is not tool support.
  const auto probe = with({"probe-model"}, {"--model", "tiny-model"});
  EXPECT_EQ(probe.status, 1) << probe.err;
  EXPECT_EQ(probe.out, R"({"provider":"openai-compatible","model":"tiny-model","status":"unsupported",)"
                       R"("tool_call_completed":false,"response":"The answer is 4."})"
                       "\n");

  const auto models = with({"models"}, {});
  EXPECT_EQ(models.status, 0) << models.err;
  const auto listed = json::from_text<json::Value>(models.out);
  ASSERT_TRUE(listed) << models.out;
  EXPECT_EQ(json::to_compact(*listed->find("credential")), R"({"required":false,"available":false})");
  const auto& items = listed->find("models")->as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].find("id")->as_string(), "tiny-model");
  EXPECT_EQ(items[0].find("verification")->as_string(), "unverified");
  EXPECT_EQ(items[0].find("supports_tools")->as_string(), "unknown");
  EXPECT_TRUE(items[0].find("created_at")->is_number());
  EXPECT_EQ(listed->find("error"), nullptr);
}

// The tiny GGUF loaded by the local engine, its output fixed call by call:
// first Qwen tool-call markup, then the answer.
using peers::GrammarScripted;

// Installed as the models app does: the catalog row's file (the tiny GGUF)
// in a fresh models directory.
std::filesystem::path tiny_models_directory(const local::models::Manifest& row) {
  const auto models = peers::temp_dir("ilvo-run-gguf-models");
  std::filesystem::remove(models / row.file);
  std::filesystem::create_symlink(peers::tiny_gguf("qwen25-tools"), models / row.file);
  return models;
}

// `run` settings whose local model is loaded from `models` and handed to
// `wrap`.
RunCommandSettings local_run_settings(
    const std::filesystem::path& models,
    std::function<std::shared_ptr<local::ChatEngine>(std::shared_ptr<local::ChatEngine>)> wrap) {
  RunCommandSettings settings;
  settings.env = Environment::fixed({});
  settings.prompt.stores = {Environment::fixed({{"ILVO_MODELS_DIRECTORY", models.string()}}),
                            [] { return RegistryResult(brask::config::Registry{}); }};
  settings.prompt.estimate_lines = [](std::string_view) {};
  settings.prompt.loader = [wrap = std::move(wrap)](
                               const std::filesystem::path& folder, const std::string& file,
                               std::uint32_t context) -> local::Result<std::shared_ptr<local::ChatEngine>> {
    auto model = local::Model::load({.file = folder / file, .context_tokens = context, .threads = 2});
    if (!model) return std::unexpected(model.error());
    return wrap(std::shared_ptr<local::ChatEngine>(std::move(*model)));
  };
  return settings;
}

// The tiny GGUF answering freely up to `max_tokens`: random tokens split
// characters and hold bytes that are no UTF-8. Each answer is read to its
// end first and its deltas kept, then handed on as it came.
class FreeAnswer final : public local::ChatEngine {
 public:
  std::vector<std::string> deltas;

  FreeAnswer(std::shared_ptr<local::ChatEngine> model, std::uint32_t max_tokens)
      : model_(std::move(model)), max_tokens_(max_tokens) {}
  local::Result<local::ChatStream> chat(local::ChatRequest request) override {
    request.max_tokens = max_tokens_;
    request.tools.clear();
    auto stream = model_->chat(std::move(request));
    if (!stream) return stream;
    auto shared = std::make_shared<local::ChatStream::Shared>();
    while (auto r = stream->next()) {
      if (const auto* chunk = std::get_if<local::Chunk>(&*r))
        for (const auto& c : chunk->choices) deltas.push_back(c.delta);
      shared->responses.send(std::move(*r));
    }
    shared->responses.close();
    return local::ChatStream(shared);
  }

 private:
  std::shared_ptr<local::ChatEngine> model_;
  std::uint32_t max_tokens_;
};

TEST(ProcessRunGguf, ALocalTurnWithOddBytesEndsAtItsLimit) {
  const auto& row = local::models::catalog().back();
  const auto models = tiny_models_directory(row);
  peers::FakeBrowser browser;
  browser.script(json::Array{test::ready_status_route()});
  std::shared_ptr<FreeAnswer> engine;
  const auto settings = local_run_settings(models, [&](std::shared_ptr<local::ChatEngine> model) {
    engine = std::make_shared<FreeAnswer>(std::move(model), 400);
    return std::shared_ptr<local::ChatEngine>(engine);
  });
  RunOptions options;
  options.provider = ProviderKind::ilvo;
  options.model = row.id;
  options.prompt_words = {"Say", "something."};
  const auto answer = run_command(options, client::IlvoClient(browser.base_url()), settings);
  // Read to its end whatever the bytes: the turn is told as cut by its
  // limit, not as an answer that could not be read.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "The agent run failed: The local model stopped before completing the turn (length).");
  // The answer did hold the odd bytes, and each delta was whole text.
  ASSERT_TRUE(engine);
  std::string text;
  for (const auto& d : engine->deltas) {
    EXPECT_TRUE(kit::text::is_valid_utf8(d)) << d;
    text += d;
  }
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
  std::filesystem::remove_all(models);
}

TEST(ProcessRunGguf, IlvoRunsOnTheLocalEngineWithTheInstalledModel) {
  const auto& row = local::models::catalog().back();
  const auto models = tiny_models_directory(row);

  client::ObservationOperationData page;
  page.page = {.id = "p1", .session_id = "s1", .url = "https://weather.test/oslo"};
  page.observation.id = "o1";
  page.observation.title = "Weather in Oslo";
  page.observation.viewport = {.css_width = 1280, .css_height = 800};
  page.observation.content = {{.kind = "paragraph", .text = "Today: light snow, -3 °C."}};
  peers::FakeBrowser browser;
  browser.script(json::Array{test::ready_status_route(),
                             test::browser_route("POST", "/v1/navigate/observe", json::to_text(page))});

  std::shared_ptr<GrammarScripted> engine;
  const auto settings = local_run_settings(models, [&](std::shared_ptr<local::ChatEngine> model) {
    engine = std::make_shared<GrammarScripted>(
        std::move(model),
        std::vector<std::string>{"<tool_call>\n{\"name\": \"ilvo_begin_task\", \"arguments\": {\"task\": \"read\", "
                                 "\"url\": \"https://weather.test/oslo\"}}\n</tool_call>",
                                 "Light snow in Oslo today, -3 °C."});
    return std::shared_ptr<local::ChatEngine>(engine);
  });

  RunOptions options;
  options.provider = ProviderKind::ilvo;
  options.model = row.id;
  options.max_turns = 24;
  options.prompt_words = {"Weather", "in", "Oslo?"};
  const auto answer = run_command(options, client::IlvoClient(browser.base_url()), settings);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, "Light snow in Oslo today, -3 °C.");

  // The call reached the browser, and its reading reached the model.
  const auto sent = browser.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/v1/navigate/observe");
  EXPECT_NE(sent[1].body.value_or("").find("https://weather.test/oslo"), std::string::npos);
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->requests.size(), 2u);
  EXPECT_EQ(engine->requests[0].tools.size(), 1u);
  const auto& messages = engine->requests[1].messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().role, "tool");
  EXPECT_NE(messages.back().content.find("light snow"), std::string::npos);
  std::filesystem::remove_all(models);
}

}  // namespace
}  // namespace ilvo::host
