/*
 * Checks provider connections and the registry that holds them: which base URL a connection uses,
 * which rule rejects a bad entry first, and how both types are read from and written to JSON. Most
 * tests are tables of an input and the exact expected text, looped over with EXPECT so that one
 * failing row does not hide the rest. For the rules, make() builds a connection directly and
 * verdict() reduces the outcome of validate() to one string. The JSON tests go through
 * test_support instead, which gives the written form after "ok: " or the error text.
 */
#include "brask/config/connection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "test_support/json_outcome.h"

namespace {

using brask::config::Connection;
using brask::config::ProviderKind;
using brask::config::Registry;

// The defaults are a usable name, no base URL and no model, so a case needs to state only what it
// is about. A missing base URL (nullopt) and a blank one ("") are different inputs, and the tables
// use both.
Connection make(ProviderKind kind, std::optional<std::string> base_url = std::nullopt, std::string model = "",
                std::string name = "My provider") {
  return Connection{
      .name = std::move(name), .provider = kind, .base_url = std::move(base_url), .model_id = std::move(model)};
}

// Success and failure become the same type, so one table can list both. Only the message is taken;
// the parser's reason, which to_string() adds, is left out.
std::string verdict(const Connection& c) {
  auto r = c.validate();
  return r ? "ok" : r.error().message;
}

TEST(Connection, EffectiveBaseUrl) {
  struct Case {
    ProviderKind kind;
    std::optional<std::string> base;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ProviderKind::openai, std::nullopt, "https://" BRASK_TEST_OPENAI_HOST "/v1"},
      {ProviderKind::openai_decisions, std::nullopt, "https://" BRASK_TEST_OPENAI_HOST "/v1"},
      {ProviderKind::openai, "   ", "https://" BRASK_TEST_OPENAI_HOST "/v1"},
      {ProviderKind::openai, "\u3000\n", "https://" BRASK_TEST_OPENAI_HOST "/v1"},
      {ProviderKind::openai, "https://10.0.0.8/v1/", "https://10.0.0.8/v1"},
      {ProviderKind::openai, "https://h/v1///", "https://h/v1"},
      // Stored text is used untrimmed; only trailing "/" goes.
      {ProviderKind::openai, " https://h/v1/ ", " https://h/v1/ "},
      {ProviderKind::openai_compatible, std::nullopt, ""},
      {ProviderKind::ollama, std::nullopt, "http://localhost:11434"},
      {ProviderKind::openrouter, std::nullopt, "https://" BRASK_TEST_OPENROUTER_HOST "/api/v1"},
      {ProviderKind::anthropic, std::nullopt, "https://" BRASK_TEST_ANTHROPIC_HOST "/v1"},
      {ProviderKind::gemini, std::nullopt, "https://" BRASK_TEST_GEMINI_HOST "/v1beta"},
      {ProviderKind::qeth, std::nullopt, "https://" BRASK_TEST_MARDLE_HOST "/v1/pellow"},
      {ProviderKind::brask, std::nullopt, ""},
      {ProviderKind::brask, "/", ""},
      {ProviderKind::tarnel, "///", ""},
  };
  // Prints "-" for a missing base URL, so that it can be told from an empty one in the failure
  // text.
  for (const auto& c : cases) EXPECT_EQ(make(c.kind, c.base).effective_base_url(), c.expected) << c.base.value_or("-");
}

// The order of the rules decides which single message the user sees, so many cases break two rules
// at once and expect the message of the earlier one. An openai-decisions connection with both a
// wrong model and a plain HTTP endpoint reports the model; a brask connection with both an
// endpoint and an unknown model reports the endpoint.
TEST(Connection, ValidateRulesInOrder) {
  const std::string local_endpoint = "Brask runs models on this Mac and does not use an endpoint.";
  const std::string invalid = "Enter a valid endpoint URL.";
  const std::string form = "Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment.";
  const std::string remote = "Remote endpoints require HTTPS. HTTP is available for local services.";
  struct Case {
    Connection connection;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The name decides first, even when everything else is wrong.
      {make(ProviderKind::openai_compatible, "ftp://x?q", "", "   "), "Enter a provider connection name."},
      {make(ProviderKind::qeth, "https://x", "nope", "\t\u00a0"), "Enter a provider connection name."},
      {make(ProviderKind::openai), "ok"},
      {make(ProviderKind::openai, "   "), "ok"},
      {make(ProviderKind::openai, "https://10.0.0.8/v1/"), "ok"},
      {make(ProviderKind::openai_compatible), invalid},
      {make(ProviderKind::openai_compatible, "  "), invalid},
      {make(ProviderKind::ollama), "ok"},
      {make(ProviderKind::openai_compatible, "http://192.168.1.20:8080/v1"), remote},
      {make(ProviderKind::openai_compatible, "http://[::1]:8080/v1"), "ok"},
      {make(ProviderKind::openai_compatible, "HTTP://LOCALHOST:8080/v1"), "ok"},
      {make(ProviderKind::anthropic, "https://user:pw@api.example.com/v1"), form},
      {make(ProviderKind::gemini, "https://api.example.com/v1?"), form},
      {make(ProviderKind::openrouter, "https://api.example.com/v1#"), form},
      {make(ProviderKind::openai, "ftp://files.example.com/v1"), form},
      // openai-decisions: the model, then the URL checks.
      {make(ProviderKind::openai_decisions, std::nullopt, "gpt-6-luna"), "ok"},
      {make(ProviderKind::openai_decisions, std::nullopt, "gpt-6"), "OpenAI Decisions currently supports gpt-6-luna."},
      {make(ProviderKind::openai_decisions, "http://example.com", "gpt-6"),
       "OpenAI Decisions currently supports gpt-6-luna."},
      {make(ProviderKind::openai_decisions), "ok"},
      {make(ProviderKind::openai_decisions, "http://example.com"), remote},
      // qeth: never an endpoint, even its own default.
      {make(ProviderKind::qeth, "https://" BRASK_TEST_MARDLE_HOST "/v1/pellow"),
       "Qeth uses Mardle's fixed HTTPS endpoint."},
      {make(ProviderKind::qeth, "/", "nope"), "Qeth uses Mardle's fixed HTTPS endpoint."},
      {make(ProviderKind::qeth, " ", "qeth-latest"), "ok"},
      {make(ProviderKind::qeth), "ok"},
      {make(ProviderKind::qeth, std::nullopt, "qeth"), "Qeth currently supports the qeth-latest model."},
      // Local kinds: no endpoint, a catalog model or none, no URL check.
      {make(ProviderKind::brask, "/"), "ok"},
      {make(ProviderKind::brask, "http://localhost:11434"), local_endpoint},
      {make(ProviderKind::brask, "http://localhost", "nope"), local_endpoint},
      {make(ProviderKind::brask, std::nullopt, "qwen3-4b-q4_k_m"), "ok"},
      {make(ProviderKind::brask, std::nullopt, "Qwen3-4B-Q4_K_M"), "Unknown Brask local model: Qwen3-4B-Q4_K_M"},
      {make(ProviderKind::brask, std::nullopt, "melvar-en"), "Unknown Brask local model: melvar-en"},
      {make(ProviderKind::tarnel, std::nullopt, "melvar-en"), "ok"},
      {make(ProviderKind::tarnel, "", "skerrow-v3.1-0.6b-f16"), "ok"},
      {make(ProviderKind::tarnel, std::nullopt, "qwen3-4b-q4_k_m"), "Unknown local decision model: qwen3-4b-q4_k_m"},
      {make(ProviderKind::tarnel, "https://x"), local_endpoint},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict(c.connection), c.expected)
        << kit::json::to_text(c.connection.base_url) << " " << c.connection.model_id;
}

// The message ends in a period; to_string() puts a colon and the parser's reason in place of it.
// The tables above compare only the message, so this test alone covers the reason.
TEST(Connection, InvalidEndpointCarriesTheParserError) {
  auto r = make(ProviderKind::openai_compatible, "not a url").validate();
  // ASSERT, since error() may be read only when validation has failed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Enter a valid endpoint URL: relative URL without a base.");
}

// Every base URL that Node's URL judged (tests/data/endpoint_urls.mjs): the
// same verdict from our checks, on an openai-compatible connection.
TEST(Connection, EndpointChecksAgreeWithNode) {
  // One JSON object per line, with the URL under "input" and a one-word judgement under "verdict".
  std::ifstream in(std::string(BRASK_CONFIG_TEST_DATA_DIR) + "/endpoint_urls.jsonl");
  // Translates each verdict word into the text that verdict() gives for it. A change to one of
  // these messages has to be made here and in the rules test.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"invalid", "Enter a valid endpoint URL."},
      {"form", "Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment."},
      {"remote", "Remote endpoints require HTTPS. HTTP is available for local services."},
      {"ok", "ok"}};
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    kit::json::Value v;
    kit::json::Error e;
    // A line that isn't JSON, an empty one included, ends the test at once, because nothing can be
    // looked up in it.
    ASSERT_TRUE(kit::json::parse(line, v, e)) << line;
    const std::string input = v.find("input")->as_string();
    // Stays empty when the word is not in the list, so an unknown verdict shows as a mismatch
    // instead of passing unseen.
    std::string expected;
    for (const auto& [word, message] : messages)
      if (word == v.find("verdict")->as_string()) expected = message;
    // openai-compatible is used because it has no default URL: a blank input is judged as it
    // stands and not replaced by a valid address.
    EXPECT_EQ(verdict(make(ProviderKind::openai_compatible, input)), expected) << input;
    ++count;
  }
  // Guards against a silent pass. If the data file could not be opened, the loop would not run and
  // no check would fail; at least 41 lines must have been read.
  EXPECT_GT(count, 40);
}

TEST(Connection, ReadingAndWriting) {
  // A bare member without braces, so that each case can build its own object around it. Its 44
  // characters are part of the expected columns: the brace, this member and the 14 characters of
  // the rest put the closing brace of the case without a provider at column 59.
  const std::string id = R"("id": "67e55044-10b1-426f-9247-bb680e5fe0c8")";
  // The common start of the written form, cut off after "provider": so that each case adds the
  // remaining three values.
  const std::string ok_head = R"(ok: {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"N","provider":)";
  // baseUrl and modelId may be missing or null and are written as null and "". The unknown member
  // "extra" is skipped, but a known member given twice is an error. The columns follow the
  // reader's position: a missing field is noticed at the closing brace, a duplicate at the end of
  // the second key (66 for "name"), and an unknown provider word at the end of its string (80).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + id + R"(, "name": "N", "provider": "openai"})", ok_head + R"("openai","baseUrl":null,"modelId":""})"},
      {"{" + id + R"(, "name": "N", "provider": "openai-compatible", "baseUrl": "http://localhost:1/v1",
         "modelId": "m", "extra": {"x": [1]}})",
       ok_head + R"("openai-compatible","baseUrl":"http://localhost:1/v1","modelId":"m"})"},
      {"{" + id + R"(, "name": "N", "provider": "tarnel", "baseUrl": null, "modelId": null})",
       ok_head + R"("tarnel","baseUrl":null,"modelId":""})"},
      // Upper-case UUID text is read and written lower-case.
      {R"({"id": "67E55044-10B1-426F-9247-BB680E5FE0C8", "name": "N", "provider": "qeth"})",
       ok_head + R"("qeth","baseUrl":null,"modelId":""})"},
      {R"({"name": "N", "provider": "openai"})", "missing field `id` at line 1 column 35"},
      {"{" + id + R"(, "provider": "openai"})", "missing field `name` at line 1 column 68"},
      {"{" + id + R"(, "name": "N"})", "missing field `provider` at line 1 column 59"},
      {"{" + id + R"(, "name": "N", "name": "M", "provider": "openai"})", "duplicate field `name` at line 1 column 66"},
      {"{" + id + R"(, "name": "N", "provider": "openai", "modelId": "a", "modelId": "b"})",
       "duplicate field `modelId` at line 1 column 107"},
      {"{" + id + R"(, "name": "N", "provider": "OpenAI"})",
       "unknown variant `OpenAI`, expected one of `openai`, `openai-decisions`, `openai-compatible`, `openrouter`, "
       "`anthropic`, `gemini`, `ollama`, `brask`, `qeth`, `tarnel` at line 1 column 80"},
      {"{" + id + R"(, "name": "N", "provider": 7})", "expected value at line 1 column 73"},
      {"{" + id + R"(, "name": 7, "provider": "openai"})",
       "invalid type: integer `7`, expected a string at line 1 column 56"},
      {"{" + id + R"(, "name": "N", "provider": "openai", "modelId": 7})",
       "invalid type: integer `7`, expected a string at line 1 column 94"},
      {"{" + id + R"(, "name": "N", "provider": "openai", "baseUrl": []})",
       "invalid type: sequence, expected a string at line 1 column 93"},
      {"[]", "invalid length 0, expected struct Connection with 5 elements at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct Connection at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(test_support::read_text<Connection>(text), expected) << text;

  // From a parsed value (request parameters): no positions.
  EXPECT_EQ(test_support::read_value<Connection>("{" + id + R"(, "name": "N", "provider": 7})"),
            "invalid type: integer `7`, expected string or map");
  // Both id and provider are missing here, and only the first one, id, is reported.
  EXPECT_EQ(test_support::read_value<Connection>(R"({"name": "N"})"), "missing field `id`");
}

// The registry has rules of its own for absent and null members, and errors inside a connection
// pass through it with their position in the whole text.
TEST(Registry, Reading) {
  // The null modelId is there to show that it comes back as "" when the connection is read as part
  // of a registry.
  const std::string conn =
      R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "name": "N", "provider": "ollama", "modelId": null})";
  // version and connections are required. defaultConnectionId may be missing or null, whereas
  // modelDirectories may be missing but not null. Directories are written sorted by key, "m1"
  // before "m2", whatever their order in the input. version is an unsigned 32-bit number, so -1 is
  // refused. The connection without an id is reported at column 44, its own closing brace and not
  // the registry's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version": 1, "connections": []})",
       R"(ok: {"version":1,"connections":[],"defaultConnectionId":null,"modelDirectories":{}})"},
      {R"({"version": 1, "connections": [)" + conn +
           R"(], "defaultConnectionId": "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "modelDirectories": {"m2": "/b", "m1": "/a"}, "other": true})",
       R"(ok: {"version":1,"connections":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"N","provider":"ollama",)"
       R"("baseUrl":null,"modelId":""}],"defaultConnectionId":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("modelDirectories":{"m1":"/a","m2":"/b"}})"},
      {R"({"version": 1, "connections": [], "defaultConnectionId": null})",
       R"(ok: {"version":1,"connections":[],"defaultConnectionId":null,"modelDirectories":{}})"},
      {R"({"connections": []})", "missing field `version` at line 1 column 19"},
      {R"({"version": 1})", "missing field `connections` at line 1 column 14"},
      {R"({"version": 1, "version": 2, "connections": []})", "duplicate field `version` at line 1 column 24"},
      {R"({"version": -1, "connections": []})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version": 1, "connections": {}})", "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"version": 1, "connections": [], "modelDirectories": {"m": 1}})",
       "invalid type: integer `1`, expected path string at line 1 column 61"},
      {R"({"version": 1, "connections": [], "modelDirectories": null})",
       "invalid type: null, expected a map at line 1 column 58"},
      {R"({"version": 1, "connections": [], "defaultConnectionId": "x"})",
       "invalid UUID length 1: expected 32 hexadecimal digits, optionally in groups of 8-4-4-4-12 with braces or a "
       "`urn:uuid:` prefix at line 1 column 60"},
      {R"({"version": 1, "connections": [{"name": "N"}]})", "missing field `id` at line 1 column 44"},
      {"1", "invalid type: integer `1`, expected struct Registry at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(test_support::read_text<Registry>(text), expected) << text;
}

}  // namespace
