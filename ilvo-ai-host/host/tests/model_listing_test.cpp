/*
 * Tests how the models of a provider connection are listed. Local and decision kinds are answered
 * from catalogs and a model folder, while the remote kinds go through HTTP: checks before any
 * request, then pages followed by token, then entries merged by id. Most remote cases run against
 * one fake provider shared by the suite, whose script and recorded requests are renewed between
 * cases. Further tests cover the limits on connecting, page count and page size, and a real
 * llama-server.
 */
#include "ilvo/host/model_listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "peers/llama.h"
#include "test_support/stalled_listener.h"

namespace ilvo::host {
namespace {

namespace fs = std::filesystem;
namespace config = brask::config;
using Model = brask::provider::Model;

// The parse result is dereferenced unchecked, so the text passed in has to be valid JSON.
kit::json::Value json(std::string_view text) { return *kit::json::from_text<kit::json::Value>(text); }

// The name "Work" reappears in the refusal messages below. The model id is left at its default,
// which one of the probe tests relies on.
config::Connection connection(config::ProviderKind kind, std::optional<std::string> base_url = std::nullopt) {
  config::Connection c;
  c.name = "Work";
  c.provider = kind;
  c.base_url = std::move(base_url);
  return c;
}

// A model folder of our own for the stores of one test.
struct ModelFolder {
  // mkdtemp fills in the XXXXXX and creates the folder while the member is initialised, so the
  // root exists before any other use. The destructor deletes it with its contents; pass this type
  // by reference, as a copy would delete the same folder.
  fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "listing-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  ~ModelFolder() { fs::remove_all(root); }

  // The root is captured by value, so the settings do not refer back to this object. The folder
  // itself still has to exist while they are used.
  ListingSettings settings() const {
    return {
        .model_store = [root = root] { return config::ConfigResult<config::ModelStore>(config::ModelStore(root)); }};
  }
  // Parent directories come first because opening an ofstream does not create them. One byte is
  // enough content, as the listing below takes such a file for an installed model.
  void put(const fs::path& relative) const {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << "x";
  }
};

TEST(InstalledModelRule, OnlyEntriesWhoseInstalledIsTrue) {
  const auto models = json(R"([
    {"id": "a", "name": "A", "installed": true},
    {"id": "b", "name": "B", "installed": false},
    {"id": "c", "name": "C"},
    {"id": "d", "name": "D", "installed": "true"},
    {"id": "e", "name": "E", "installed": 1},
    {"id": "f", "name": "F", "installed": true, "size": 9}])");
  // The caller's tool support is copied to each result, so both values are tried. Only the JSON
  // value true counts as installed: the string "true", the number 1 and a missing member do not.
  for (const auto tools : {CapabilitySupport::unknown, CapabilitySupport::supported}) {
    const std::vector<DiscoveredModel> expected{{"a", "A", std::nullopt, ModelVerification::unverified, tools},
                                                {"f", "F", std::nullopt, ModelVerification::unverified, tools}};
    EXPECT_EQ(installed_models(models, tools), expected);
  }
}

TEST(DecisionKinds, FixedAnswersWithoutAnyProvider) {
  EXPECT_EQ(
      kit::json::to_text(qeth::models()),
      R"([{"id":"qeth-latest","display_name":"Qeth","verification":"unverified","supports_tools":"unsupported"}])");

  const auto rows = brask::decision::local::catalog();
  const auto listed = decision_local::models();
  ASSERT_EQ(listed.size(), rows.size());
  // An empty catalog would let the loop below pass without comparing anything.
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(listed[i].id, rows[i].id);
    EXPECT_EQ(listed[i].display_name, rows[i].name);
    EXPECT_EQ(listed[i].supports_tools, CapabilitySupport::unsupported);
  }

  auto tarnel = connection(config::ProviderKind::tarnel);  // empty model id, copied as it is
  // The provider in the report comes from the connection, so the same function serves both
  // decision kinds. The result is "unsupported" with an explanation, not a failed probe.
  EXPECT_EQ(encode_probe_report(qeth::probe_result(tarnel)),
            R"({"provider":"tarnel","model":"","status":"unsupported","tool_call_completed":false,)"
            R"("error":"Decision models use typed judgments. Validate them with a decision workflow instead of the )"
            R"(chat/tool-call probe."})");
  auto q = connection(config::ProviderKind::qeth);
  q.model_id = "qeth-latest";
  const auto report = qeth::probe_result(q);
  EXPECT_EQ(report.provider, ProviderKind::qeth);
  EXPECT_EQ(report.model, "qeth-latest");
}

TEST(ProviderModelListing, LocalKindsListInstalledModelsInCatalogOrder) {
  ModelFolder folder;
  const auto local_rows = brask::local::models::catalog();
  // The first and last rows have to be different models, since one is made to look installed and
  // the other is not.
  ASSERT_GE(local_rows.size(), 2u);
  // Installed: the last row's file; a folder in the first row's place is not a file.
  const config::ModelStore store(folder.root);
  // directory_for gives a path below the root and put() expects a relative one, hence the
  // conversion.
  folder.put(fs::relative(store.directory_for(local_rows.back().id), folder.root) / local_rows.back().file);
  // Creates a directory carrying the name of the model file. A check for mere existence would
  // wrongly report this model as installed.
  fs::create_directories(store.directory_for(local_rows.front().id) / local_rows.front().file);

  const auto inventory = list_local_models(store);
  // The inventory has a row for each catalog entry, installed or not. The filtering happens only
  // in the listing that follows.
  ASSERT_EQ(inventory.find("models")->as_array().size(), local_rows.size());
  auto listed = list_provider_models(connection(config::ProviderKind::brask), std::nullopt, {}, folder.settings());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<Model>{{local_rows.back().id, local_rows.back().name, {}, {}}}));

  const auto decision_rows = brask::decision::local::catalog();
  listed = list_provider_models(connection(config::ProviderKind::tarnel), std::nullopt, {}, folder.settings());
  ASSERT_TRUE(listed);
  // No decision model files were put into the folder, so the only models that can count as
  // installed are those that need no files.
  std::vector<Model> without_files;
  for (const auto& row : decision_rows)
    if (row.files.empty()) without_files.push_back({row.id, row.name, {}, {}});
  EXPECT_EQ(*listed, without_files);

  auto failing = folder.settings();
  // A store that cannot be opened ends the listing with the store's own message. The cause is not
  // part of message().
  failing.model_store = [] {
    return config::ConfigResult<config::ModelStore>(std::unexpected(config::ConfigError{{}, "no store", "cause"}));
  };
  listed = list_provider_models(connection(config::ProviderKind::brask), std::nullopt, {}, failing);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "no store");
}

TEST(ProviderModelListing, RefusalsBeforeAnyRequest) {
  // A URL is set, so a key check that came too late would show up as a connection error in place
  // of this text. Absent and empty keys are treated alike, and the message names the connection,
  // not the provider kind.
  for (const auto kind : {config::ProviderKind::openai, config::ProviderKind::openrouter,
                          config::ProviderKind::anthropic, config::ProviderKind::gemini}) {
    for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
      auto listed = list_provider_models(connection(kind, "http://127.0.0.1:9/v1"), key);
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().to_string(), "Supply an API key for Work.");
    }
  }
  auto unnamed = connection(config::ProviderKind::openai);
  // A key is given here, so the blank name is the only thing left to refuse.
  unnamed.name = " ";
  EXPECT_EQ(list_provider_models(unnamed, "k").error().to_string(), "Enter a provider connection name.");

  const auto qeth_models = list_provider_models(connection(config::ProviderKind::qeth), std::nullopt);
  // Neither a key nor a base URL is needed for this kind, as its list is fixed.
  ASSERT_TRUE(qeth_models);
  EXPECT_EQ(*qeth_models, (std::vector<Model>{{"qeth-latest", "Qeth", {}, {}}}));
}

// Listing against the fake provider: one server for the suite, scripted per case.
class ProcessModelListing : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the tests share one server. That
  // makes the reset in SetUp necessary: without it a test would start with the script and the
  // requests of the one before.
  static void SetUpTestSuite() { fake_ = new peers::FakeBrowser(FAKE_PROVIDER_SCRIPT); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override { fake_->reset(); }

  static void script(std::string_view routes) { fake_->script(json(routes)); }
  static std::expected<std::vector<Model>, ModelListingError> list(config::ProviderKind kind,
                                                                   std::optional<std::string> key = "sk") {
    return list_provider_models(connection(kind, fake_->base_url()), key);
  }
  static std::vector<peers::RecordedRequest> requests() { return fake_->requests(); }
  // A fresh script and its listing.
  static std::expected<std::vector<Model>, ModelListingError> list_with(std::string_view routes,
                                                                        config::ProviderKind kind) {
    // The reset comes first so that requests() afterwards holds this listing's requests alone. The
    // cases below that count requests depend on it.
    fake_->reset();
    script(routes);
    return list(kind);
  }

  static inline peers::FakeBrowser* fake_ = nullptr;
};

TEST_F(ProcessModelListing, ItemsOfEachKind) {
  struct Case {
    const char* name;
    config::ProviderKind kind;
    const char* routes;
    std::vector<Model> expected;
  };
  using K = config::ProviderKind;
  // Entries are merged by id and come out in id order: of the two gpt-4o entries the later one
  // stays, with time 100, and the entry without an id is skipped. A tools flag needs a real array:
  // with "tools" in it true, without it false, and for a plain string unknown. Times such as -1
  // and 1.5 are dropped while the model stays. Gemini models must list generateContent, so one
  // without a method list is left out.
  const Case cases[] = {
      {"a later duplicate wins; the reviewed name for openai",
       K::openai,
       R"([{"path": "/v1/models", "json": {"data": [
            {"id": "gpt-4o", "created": 200}, {"id": "zeta", "name": "Zeta"}, {"object": "no id"},
            {"id": "gpt-4o", "created": 100}]}}])",
       {{"gpt-4o", "GPT-4o", 100, {}}, {"zeta", "Zeta", {}, {}}}},
      {"openrouter keeps its own names; tools flags; creation times",
       K::openrouter,
       R"([{"path": "/v1/models", "json": {"data": [
            {"id": "gpt-4o", "supported_parameters": ["temperature", "tools"], "created": -1},
            {"id": "b", "supported_parameters": ["temperature"], "created": 1.5},
            {"id": "c", "supported_parameters": "tools", "created": 7}]}}])",
       {{"b", "b", {}, false}, {"c", "c", 7, {}}, {"gpt-4o", "gpt-4o", {}, true}}},
      {"gemini: names without models/, only generating models",
       K::gemini,
       R"([{"path": "/v1/models", "json": {"models": [
            {"name": "models/gemini-3.7-flash", "displayName": "Gemini 3.7 Flash",
             "supportedGenerationMethods": ["countTokens", "generateContent"]},
            {"name": "models/embed", "supportedGenerationMethods": ["embedContent"]},
            {"name": "models/none"}]}}])",
       {{"gemini-3.7-flash", "Gemini 3.7 Flash", {}, {}}}},
      {"ollama: api/tags, a name only",
       K::ollama,
       R"([{"path": "/v1/api/tags", "json": {"models": [{"name": "llama3:8b"}]}}])",
       {{"llama3:8b", "llama3:8b", {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = list_with(c.routes, c.kind);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, c.expected);
    // One request per listing: a response without a page token must not lead to a second one.
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(ProcessModelListing, PagesFollowTheirTokens) {
  struct Case {
    const char* name;
    config::ProviderKind kind;
    const char* routes;
    std::vector<std::string> queries;  // of the requests made, in order
    std::vector<std::string> ids;
  };
  using K = config::ProviderKind;
  // A query in a route ties an answer to one particular page request. Gemini's token "a c" must be
  // sent percent-encoded as a%20c, and an empty token means the end. For anthropic has_more
  // decides, so the last_id on the second page is not followed. Openai ignores both kinds of
  // marker. Sorting spans the pages, so "a" from page two precedes "b" from page one.
  const Case cases[] = {
      {"gemini pageToken",
       K::gemini,
       R"([{"path": "/v1/models", "query": "", "json": {"models": [
              {"name": "models/b", "supportedGenerationMethods": ["generateContent"]}], "nextPageToken": "a c"}},
           {"path": "/v1/models", "query": "pageToken=a%20c", "json": {"models": [
              {"name": "models/a", "supportedGenerationMethods": ["generateContent"]}]}}])",
       {"", "pageToken=a%20c"},
       {"a", "b"}},
      {"gemini: an empty token is the last page",
       K::gemini,
       R"([{"path": "/v1/models", "json": {"models": [
              {"name": "models/b", "supportedGenerationMethods": ["generateContent"]}], "nextPageToken": ""}}])",
       {""},
       {"b"}},
      {"anthropic after_id while has_more",
       K::anthropic,
       R"([{"path": "/v1/models", "query": "", "json": {"data": [{"id": "m2", "display_name": "M2"}],
              "has_more": true, "last_id": "m2"}},
           {"path": "/v1/models", "query": "after_id=m2", "json": {"data": [{"id": "m1"}],
              "has_more": false, "last_id": "m1"}}])",
       {"", "after_id=m2"},
       {"m1", "m2"}},
      {"openai reads one page",
       K::openai,
       R"([{"path": "/v1/models", "json": {"data": [{"id": "x"}], "has_more": true, "last_id": "x",
              "nextPageToken": "t"}}])",
       {""},
       {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = list_with(c.routes, c.kind);
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> ids, queries;
    for (const auto& m : *listed) ids.push_back(m.id);
    for (const auto& r : requests()) queries.push_back(r.query);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(queries, c.queries);
  }
}

TEST_F(ProcessModelListing, KeysAndAuthentication) {
  script(R"([{"path": "/v1/models", "json": {"data": [{"id": "m"}]}}])");
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Renewed for each key, so that at(0) is the request made with this key.
    fake_->reset();
    script(R"([{"path": "/v1/models", "json": {"data": [{"id": "m"}]}}])");
    ASSERT_TRUE(list(config::ProviderKind::openai_compatible, key));
    // An empty key behaves like none: no header is sent at all, rather than a Bearer header
    // without a value.
    EXPECT_FALSE(requests().at(0).header("Authorization"));
  }
  fake_->reset();
  script(R"([{"path": "/v1/models", "json": {"data": [{"id": "m"}]}}])");
  ASSERT_TRUE(list(config::ProviderKind::openai, "sk-1"));
  EXPECT_EQ(requests().at(0).header("Authorization"), "Bearer sk-1");
}

TEST_F(ProcessModelListing, Failures) {
  struct Case {
    const char* routes;
    std::string message;
  };
  // The catalog must be an array. A missing one, an object or a string is reported as an invalid
  // catalog, so that a malformed answer is not mistaken for a provider without models.
  const Case cases[] = {
      {R"([{"path": "/v1/models", "status": 401, "json": {}}])",
       "The provider rejected access. Check your API key and model permissions. (HTTP 401 Unauthorized)"},
      {R"([{"path": "/v1/models", "json": {"object": "list"}}])", "The provider returned an invalid model catalog."},
      {R"([{"path": "/v1/models", "json": {"data": {"id": "m"}}}])", "The provider returned an invalid model catalog."},
      {R"([{"path": "/v1/models", "json": {"data": "x", "models": null}}])",
       "The provider returned an invalid model catalog."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes);
    auto listed = list_with(c.routes, config::ProviderKind::openai_compatible);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), c.message);
    // These errors carry no separate cause, so the full text equals the message. The connection
    // failure further down shows the other case.
    EXPECT_EQ(listed.error().message(), c.message);
  }

  auto listed = list_with(R"([{"path": "/v1/models", "body": "not json"}])", config::ProviderKind::openai_compatible);
  ASSERT_FALSE(listed);
  // The parser's position has to reach the user. Only that part is checked, as the rest of the
  // wording belongs to the parser.
  EXPECT_NE(listed.error().to_string().find("line 1 column"), std::string::npos) << listed.error().to_string();

  // A complete head is the answer even when the connection ends with it.
  {
    ModelFolder folder;
    // Opening the stream is enough to create the empty file. Served with a Content-Length of 50,
    // it makes a response whose head arrives whole but whose body never comes.
    std::ofstream(folder.root / "empty");
    for (const auto& [status, message] :
         {std::pair{401,
                    "The provider rejected access. Check your API key and model permissions. (HTTP 401 "
                    "Unauthorized)"},
          std::pair{200, ""}}) {
      fake_->reset();
      // The path goes through to_text so that quotes and backslashes in it are escaped properly
      // inside the script.
      fake_->script(json(R"([{"path": "/v1/models", "status": )" + std::to_string(status) +
                         R"(, "headers": {"Content-Length": "50"}, "content_type": "application/json", "body_file": )" +
                         kit::json::to_text(kit::json::Value((folder.root / "empty").string())) + "}]"));
      auto cut = list(config::ProviderKind::openai_compatible);
      ASSERT_FALSE(cut);
      // An empty expected text marks the 200 case. There the exact wording is left open, but it
      // must not claim that connecting failed, since the head did arrive.
      if (*message)
        EXPECT_EQ(cut.error().to_string(), message);
      else
        EXPECT_FALSE(cut.error().to_string().starts_with("Could not connect")) << cut.error().to_string();
    }
  }

  // A port nobody listens on: the message, then the transport's cause.
  const int port = peers::free_loopback_port();
  listed = list_provider_models(connection(config::ProviderKind::ollama, "http://127.0.0.1:" + std::to_string(port)),
                                std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Could not connect to the provider.");
  // message() stops before the cause, and to_string() appends it after a colon. What follows
  // depends on the system, so only the beginning is compared.
  EXPECT_TRUE(listed.error().to_string().starts_with("Could not connect to the provider: "))
      << listed.error().to_string();
}

// Connecting has its own limit (15 seconds unless shortened), well inside a
// page's.
TEST(ProviderModelListing, ConnectingHasItsOwnLimit) {
  EXPECT_EQ(ListingSettings{}.connect_timeout, std::chrono::seconds(15));
  test_support::StalledListener stalled;
  ASSERT_TRUE(stalled.ok());
  ListingSettings settings;
  settings.page_timeout = std::chrono::seconds(60);
  // The two limits are set far apart, 300 ms against 60 s. Ending within 30 s therefore shows that
  // the page limit was not what ended the attempt, with ample room for a slow machine.
  settings.connect_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto listed = list_provider_models(connection(config::ProviderKind::openai_compatible, stalled.url("/v1")),
                                     std::nullopt, {}, settings);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Could not connect to the provider.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(ProcessModelListing, FiftyPagesAtMost) {
  // The route has no query, so it answers each page request alike, with has_more still true.
  // Following it would never end without a cap.
  script(R"([{"path": "/v1/models", "json": {"data": [{"id": "again"}], "has_more": true, "last_id": "again"}}])");
  auto listed = list(config::ProviderKind::anthropic);
  // Hitting the cap is an error. The pages read so far are not passed off as a complete catalog.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "The model catalog exceeded the pagination limit.");
  EXPECT_EQ(requests().size(), 50u);
}

TEST_F(ProcessModelListing, PageSizeCap) {
  ModelFolder folder;
  // Builds valid JSON of exactly the requested size by padding an extra member: the frame takes 30
  // bytes, so 8,000,000 leaves 7,999,970 for the padding. The size must not be below the frame, or
  // the unsigned subtraction wraps. The temporary stream closes at the end of its statement, so
  // the file is complete before its path is returned.
  const auto page_of = [&](std::size_t bytes) {
    const std::string head = R"({"data":[{"id":"m"}],"pad":")", tail = "\"}";
    const auto path = folder.root / ("page-" + std::to_string(bytes));
    std::ofstream(path) << head << std::string(bytes - head.size() - tail.size(), 'x') << tail;
    return path.string();
  };
  // The limit is inclusive: 8,000,000 bytes are accepted and one more is refused. As the content
  // is valid JSON either way, only the size can make the difference.
  for (const auto& [bytes, ok] : {std::pair{std::size_t{8'000'000}, true}, std::pair{std::size_t{8'000'001}, false}}) {
    SCOPED_TRACE(bytes);
    fake_->reset();
    kit::json::Object route;
    route.insert_or_assign("path", kit::json::Value("/v1/models"));
    // The body is handed over as a file path, which keeps the script itself small despite the 8 MB
    // page.
    route.insert_or_assign("body_file", kit::json::Value(page_of(bytes)));
    route.insert_or_assign("content_type", kit::json::Value("application/json"));
    kit::json::Array routes;
    routes.push_back(kit::json::Value(std::move(route)));
    fake_->script(kit::json::Value(std::move(routes)));
    auto listed = list(config::ProviderKind::openai_compatible);
    if (ok) {
      ASSERT_TRUE(listed) << listed.error().to_string();
      EXPECT_EQ(listed->size(), 1u);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().to_string(), "Provider response exceeded the size limit.");
    }
  }
}

// llama-server speaks the OpenAI-compatible listing: the served model under
// its alias, without a key.
TEST(ProviderListingGguf, LlamaServerListsItsModel) {
  // The alias fixes the id the server reports, so the check does not depend on the name or path of
  // the model file.
  const auto server = peers::LlamaServer::start(peers::tiny_gguf("qwen25-tools"), 2, 1024, {"--alias", "tiny-model"});
  auto listed =
      list_provider_models(connection(config::ProviderKind::openai_compatible, server.url + "/v1"), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "tiny-model");
}

}  // namespace
}  // namespace ilvo::host
