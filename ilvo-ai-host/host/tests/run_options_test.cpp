// Options, environment, the key line and stored connections, with a fixed
// environment, a registry double and the in-memory secret store.
#include "ilvo/host/run_options.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

#include <thread>

namespace ilvo::host {
namespace {

using brask::config::Connection;
using brask::config::Registry;
using Kind = brask::config::ProviderKind;

// Unwraps the result unchecked, so it is only for literals known to be well formed.
kit::uuid::Uuid uuid(std::string_view text) { return *kit::uuid::Uuid::parse(text); }

// Contains hex letters, so its upper-case spelling really differs and the case-insensitive lookup
// below is put to the test. It is also the account name under which the provider key is stored.
const auto work_id = uuid("6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
const auto local_id = uuid("00000000-0000-4000-8000-00000000000b");
const auto qeth_id = uuid("00000000-0000-4000-8000-00000000000c");

// One connection for each path through the selection: a keyed provider with a base URL, a local
// model, a decision provider that chat refuses, and one whose name imitates another's ID. Returned
// by value, so a test may change its copy.
Registry sample_registry() {
  Registry r;
  r.version = 1;
  r.connections = {
      {work_id, "Work", Kind::anthropic, "https://llm.example/v1", "claude-x"},
      {local_id, "Local", Kind::brask, std::nullopt, "qwen-small"},
      {qeth_id, "Judge", Kind::qeth, std::nullopt, "qeth-latest"},
      // Named like the first connection's id: a reference by that text
      // finds the first of the two in registry order.
      {uuid("00000000-0000-4000-8000-00000000000d"), "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b", Kind::openai, std::nullopt,
       "gpt-x"},
  };
  // Used when no connection is named; a case that needs a missing default resets it.
  r.default_connection_id = work_id;
  return r;
}

// Everything parse() depends on, held as plain fields. A test changes them first and then calls
// parse(), which builds its sources anew each time.
struct Fixture {
  std::map<std::string, std::string, std::less<>> env;
  std::optional<Registry> registry = sample_registry();  // none: the load fails
  // Shared with the sources that parse() builds, so a test can store keys or inject a failure
  // before parsing.
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  // Shows whether the registry was consulted at all: 0 after an ad-hoc run, 1 after a stored
  // connection, even when the default is looked up.
  int loads = 0;

  // `key` is the API key as already read from stdin; leaving it out is the same as running without
  // the flag. The environment is the fixture's map, so variables of the machine running the tests
  // have no influence.
  std::expected<RunOptions, std::string> parse(std::vector<std::string> args, ParseMode mode = ParseMode::chat,
                                               std::optional<std::string> key = std::nullopt) {
    // Counts before it can fail, so a failed load is counted too. It captures `this` and must not
    // be called after the fixture is gone.
    StoredSources sources{[this]() -> RegistryResult {
                            ++loads;
                            if (!registry) return std::unexpected("Could not load Models from Ilvo: down");
                            return *registry;
                          },
                          secrets};
    return parse_run_options(args, mode, std::move(key), Environment::fixed(env), sources);
  }
};

// Flattens a result to one line so that success and error fit the same column of a table. Key and
// URL are printed only when set, so "ollama llama" also states that there is neither.
std::string outcome(const std::expected<RunOptions, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string s = std::string(word(r->provider)) + " " + r->model;
  if (r->api_key) s += " key=" + *r->api_key;
  if (r->base_url) s += " url=" + *r->base_url;
  return s;
}

// A single leading plus and leading zeros are accepted, so "+7" and "007" both give 7. Spaces, a
// second sign, hex notation and digits outside ASCII are refused, and a number too large for any
// integer type gives the ordinary range error instead of wrapping.
TEST(HostTurnLimit, AcceptsOnlyPlainNumbersFromOneTo128) {
  const std::string bad = "max turns must be an integer from 1 through 128";
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"+7", "7"},  {"007", "7"}, {"1", "1"},   {"128", "128"}, {"0", bad},
      {"129", bad}, {"-3", bad},  {"+", bad},   {"", bad},      {" 5", bad},
      {"5 ", bad},  {"1 2", bad}, {"++1", bad}, {"0x10", bad},  {"99999999999999999999999", bad},
      {"٣", bad},
  };
  for (const auto& c : cases) {
    const auto r = parse_max_turns(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << "'" << c.text << "'";
  }
}

// The flag is removed from wherever it stands before "--", and the other arguments keep their
// order. After "--" it is an ordinary prompt word, so the last case has it once as a flag and once
// as text and is no duplicate.
TEST(HostApiKeyFlag, TakenOnceAndNotAfterTheSeparator) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--model", "m", "--api-key-stdin"}, "yes: --model m"},
      {{"--api-key-stdin", "x", "--api-key-stdin"}, "error: --api-key-stdin may be supplied only once"},
      {{"--", "--api-key-stdin"}, "no: -- --api-key-stdin"},
      {{"--api-key-stdin", "--", "--api-key-stdin"}, "yes: -- --api-key-stdin"},
  };
  for (const auto& c : cases) {
    const auto r = take_api_key_stdin_flag(c.args);
    // Each argument is added with a space before it, so the expected text also fixes which
    // arguments remain and in what order.
    std::string got;
    if (!r) {
      got = "error: " + r.error();
    } else {
      got = r->present ? "yes:" : "no:";
      for (const auto& a : r->arguments) got += " " + a;
    }
    EXPECT_EQ(got, c.want);
  }
}

// Only the line ending is cut from the key: "sk-3\r\r\n" loses both carriage returns, while the
// blanks around "sk-1" stay. A line of nothing but blanks counts as empty. A key of exactly
// 1048576 bytes (1 << 20) passes and one byte more is an error.
TEST(HostApiKeyLine, FirstLineRulesAndTheRestStaysForLaterReaders) {
  const std::string blank = "error: --api-key-stdin requires a non-empty first line on stdin";
  const struct {
    std::string input;
    std::string want;
    std::string rest;
  } cases[] = {
      {"  sk-1 \t\r\n{\"next\":1}\n", "key=[  sk-1 \t]", "{\"next\":1}\n"},
      {"sk-2", "key=[sk-2]", ""},
      {"sk-3\r\r\n", "key=[sk-3]", ""},
      {"\r\n", blank, ""},
      {"\r", blank, ""},
      {" \t\n", blank, ""},
      {"", blank, ""},
      {"\xff\xfe\n", "error: could not read API key from stdin: stream did not contain valid UTF-8", ""},
      {std::string(1u << 20, 'k') + "\nrest\n", "key=[" + std::string(1u << 20, 'k') + "]", "rest\n"},
      {std::string((1u << 20) + 1, 'k') + "\n",
       "error: could not read API key from stdin: the line is longer than 1048576 bytes", ""},
  };
  for (const auto& c : cases) {
    // A file, not a pipe: a megabyte would not fit a pipe's buffer.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), file), c.input.size());
    // The reader works on the file descriptor, not on the FILE and its buffer. The bytes must be
    // flushed before it can see them, and the rewind puts the shared offset back at the start;
    // without it the read would begin at the end.
    ASSERT_EQ(std::fflush(file), 0);
    std::rewind(file);
    InputLines input(::fileno(file));
    // The same `input` is used again for the rest below, so whatever was read ahead past the first
    // line is not lost.
    const auto key = read_api_key_stdin(true, input);
    // A success that holds no key would print as "?", which matches no row.
    EXPECT_EQ(key ? "key=[" + key->value_or("?") + "]" : "error: " + key.error(), c.want) << c.input;
    std::string rest;
    // There are two ways to stop: a failed read ends the loop condition, and an empty optional
    // inside a good result marks the end of input. Lines keep their line break, so joining them
    // restores the remaining bytes.
    while (auto line = input.read_line(1u << 20)) {
      if (!*line) break;
      rest += **line;
    }
    EXPECT_EQ(rest, c.rest) << c.input;
    // The descriptor belongs to `file`, so it is closed only after both the key and the rest have
    // been read.
    std::fclose(file);
  }
  InputLines untouched(-1);  // without the flag nothing is read (a read of -1 would fail)
  const auto none = read_api_key_stdin(false, untouched);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// Many rows hold more than one mistake, and the expected text names the one that must be reported
// first. A bad ILVO_AI_MAX_TURNS fails although `--max-turns 5` is given, and a bad effort wins
// over the unknown `--bogus`. Moving a check in the parser can therefore fail a row without any
// message having changed.
TEST(HostRunOptions, ErrorsComeInTheirOrder) {
  const struct {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> args;
    ParseMode mode;
    std::string want;
  } cases[] = {
      {"bad environment turn limit beats a good option",
       {{"ILVO_AI_MAX_TURNS", "0"}},
       {"--max-turns", "5"},
       ParseMode::chat,
       "error: max turns must be an integer from 1 through 128"},
      {"environment effort checked before any option",
       {{"ILVO_AI_EFFORT", "HIGH"}},
       {"--bogus"},
       ParseMode::chat,
       "error: effort must be one of none, minimal, low, medium, high, xhigh, or max"},
      {"environment speed",
       {{"ILVO_AI_SPEED", "fast"}},
       {},
       ParseMode::chat,
       "error: speed must be one of standard, priority, or flex"},
      {"value missing at the end", {}, {"--model"}, ParseMode::chat, "error: --model requires a value"},
      {"empty value", {}, {"--max-turns", ""}, ParseMode::chat, "error: --max-turns requires a value"},
      {"removed option",
       {},
       {"--config", "x"},
       ParseMode::chat,
       "error: --config has been removed; use Brask Models storage with --connection"},
      {"prompt word in chat mode", {}, {"hello"}, ParseMode::chat, "error: chat does not accept a prompt argument"},
      {"separator in chat mode", {}, {"--"}, ParseMode::chat, "error: chat does not accept a prompt argument"},
      {"--global is unknown to run", {}, {"--global", "hi"}, ParseMode::run, "error: unknown option: --global"},
      {"blank prompt", {}, {"--", " ", "\t"}, ParseMode::run, "error: run requires a prompt"},
      {"only the separator", {}, {"--"}, ParseMode::run, "error: run requires a prompt"},
      {"connection with an environment base URL",
       {{"ILVO_AI_BASE_URL", "http://x"}},
       {"--connection", "Work"},
       ParseMode::chat,
       "error: --connection uses Brask provider storage and cannot be combined with legacy provider configuration"},
      {"profile with a provider",
       {},
       {"--provider", "openai", "--profile", "Work"},
       ParseMode::chat,
       "error: --connection uses Brask provider storage and cannot be combined with legacy provider configuration"},
      {"unknown ad-hoc provider",
       {},
       {"--provider", "OpenAI", "--model", "m"},
       ParseMode::chat,
       "error: unsupported provider \"OpenAI\"; expected openai, openai-compatible, openrouter, qeth, tarnel, "
       "anthropic, gemini, ollama, or ilvo"},
      {"ad-hoc without a model",
       {},
       {"--provider", "ollama"},
       ParseMode::chat,
       "error: --model or ILVO_AI_MODEL is required"},
      {"ad-hoc compatible without a base URL",
       {},
       {"--provider", "openai-compatible", "--model", "m"},
       ParseMode::chat,
       "error: openai-compatible requires --base-url or ILVO_AI_BASE_URL"},
      {"ad-hoc openai without a key",
       {{"ILVO_AI_PROVIDER", "openai"}},
       {"--model", "m"},
       ParseMode::chat,
       "error: an API key is required for openai"},
      {"ad-hoc ollama needs no key", {}, {"--provider", "ollama", "--model", "llama"}, ParseMode::chat, "ollama llama"},
      {"ad-hoc base URL alone picks openai",
       {{"ILVO_AI_MODEL", "m"}},
       {"--base-url", "http://h/v1"},
       ParseMode::chat,
       "error: an API key is required for openai"},
  };
  // A fresh fixture per row keeps one row's environment out of the next. No key is passed, so the
  // rows that reach the key check fail there; that error naming openai is also how the last row
  // shows which provider a lone base URL selects.
  for (const auto& c : cases) {
    Fixture f;
    f.env = c.env;
    EXPECT_EQ(outcome(f.parse(c.args, c.mode)), c.want) << c.name;
  }
}

// Shows how sources combine: the option's 12 turns replace the environment's 9, while the session,
// given only in the environment, is kept.
TEST(HostRunOptions, FieldsOfAnAdHocRun) {
  Fixture f;
  f.env = {{"ILVO_AI_SPEED", "standard"}, {"ILVO_SESSION_ID", "env-session"}, {"ILVO_AI_MAX_TURNS", "9"}};
  // After "--" nothing is read as an option or dropped: the word with leading dashes and the empty
  // word both stay in the prompt.
  const auto r = f.parse({"--provider", "openai", "--model", "gpt", "--effort", "xhigh", "--max-turns", "+12", "--",
                          "--looks-like-an-option", "", "word"},
                         ParseMode::run, "sk");
  ASSERT_TRUE(r) << r.error();
  // The setting is accepted as "standard" but stored under another word, so later code has to
  // compare with "default".
  EXPECT_EQ(r->speed, "default");
  EXPECT_EQ(r->effort, "xhigh");
  EXPECT_EQ(r->max_turns, 12u);
  EXPECT_EQ(r->session_id, "env-session");
  EXPECT_EQ(r->prompt_words, (std::vector<std::string>{"--looks-like-an-option", "", "word"}));
  EXPECT_EQ(r->images, (ImageSettings{1'500'000, 1'536, CapabilitySupport::supported}));
  // Provider and model came from the arguments, so the registry must not be loaded; a run like
  // this works even when stored models are unavailable.
  EXPECT_EQ(f.loads, 0);
}

// A reference is matched against IDs in any spelling, with or without hyphens and in either case,
// and against names exactly. "Local" needs no Keychain service because that provider runs without
// a key, while "Work" fails without one.
TEST(HostRunOptions, StoredConnections) {
  const std::string choose = "error: Choose a provider in Models";
  const struct {
    std::string name;
    std::vector<std::string> args;
    // No value leaves the environment variable unset, which is a different error from setting it
    // to blanks. The expected text comes last, so each row has to spell out this field and the
    // next.
    std::optional<std::string> service = "ilvo-test";
    bool no_default = false;
    std::string want;
  } cases[] = {
      {"default connection", {}, "ilvo-test", false, "anthropic claude-x key=sk-work url=https://llm.example/v1"},
      {"id in upper case",
       {"--connection", "6F1C2A34-5B6D-4E7F-8A9B-0C1D2E3F4A5B"},
       "ilvo-test",
       false,
       "anthropic claude-x key=sk-work url=https://llm.example/v1"},
      {"id without hyphens",
       {"--connection", "6f1c2a345b6d4e7f8a9b0c1d2e3f4a5b"},
       "ilvo-test",
       false,
       "anthropic claude-x key=sk-work url=https://llm.example/v1"},
      {"the id text matches the earlier connection, not the one named by it",
       {"--connection", "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},
       "ilvo-test",
       false,
       "anthropic claude-x key=sk-work url=https://llm.example/v1"},
      {"by name, the model replaced", {"--profile", "Local", "--model", "other"}, std::nullopt, false, "ilvo other"},
      {"names are case-sensitive", {"--connection", "local"}, "ilvo-test", false, choose},
      {"missing default", {}, "ilvo-test", true, choose},
      {"decision provider",
       {"--connection", "Judge"},
       "ilvo-test",
       false,
       "error: Choose an LLM; decision providers cannot run chat"},
      {"no Keychain reference",
       {"--connection", "Work"},
       std::nullopt,
       false,
       "error: Ilvo requires an explicit Models Keychain reference"},
      {"blank Keychain reference",
       {"--connection", "Work"},
       " \t",
       false,
       "error: A Keychain service name is required."},
      {"blank model override",
       {"--connection", "Work", "--model", " "},
       "ilvo-test",
       false,
       "error: model must not be empty"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.service) f.env["ILVO_MODELS_KEYCHAIN_SERVICE"] = *c.service;
    if (c.no_default) f.registry->default_connection_id.reset();
    // The key is filed under the service name and the connection's ID, so only a lookup with both
    // right finds it.
    ASSERT_TRUE(f.secrets->store("ilvo-test", work_id.to_string(), "sk-work"));
    EXPECT_EQ(outcome(f.parse(c.args)), c.want) << c.name;
    EXPECT_EQ(f.loads, 1) << c.name;  // one registry load, the default included
  }

  // The loader's message must come through as it is, with nothing added.
  Fixture failing;
  failing.registry.reset();
  EXPECT_EQ(outcome(failing.parse({})), "error: Could not load Models from Ilvo: down");

  // A locked store is reported as a failure to read, not as a missing key. The store's own message
  // is embedded and a full stop added.
  Fixture broken_keyring;
  broken_keyring.env["ILVO_MODELS_KEYCHAIN_SERVICE"] = "ilvo-test";
  broken_keyring.secrets->fail_with(
      platform::SecretError{platform::SecretError::Kind::locked, "the keyring is locked"});
  EXPECT_EQ(outcome(broken_keyring.parse({"--connection", "Work"})),
            "error: Could not read the provider key from Keychain: the keyring is locked.");
}

// The result points into the vector that was passed in, or is null, so the vector must outlive it.
// Comparing addresses proves which of two connections with the same name was chosen.
TEST(HostStoredConnection, EmptyRegistryAndDuplicateNames) {
  std::vector<Connection> none;
  EXPECT_EQ(select_stored_connection(none, "Work", work_id), nullptr);
  EXPECT_EQ(select_stored_connection(none, std::nullopt, work_id), nullptr);
  std::vector<Connection> twins = {{work_id, "Twin", Kind::openai, std::nullopt, "a"},
                                   {local_id, "Twin", Kind::openai, std::nullopt, "b"}};
  // Names need not be unique; the first in registry order wins.
  EXPECT_EQ(select_stored_connection(twins, "Twin", std::nullopt), &twins[0]);
  EXPECT_EQ(select_stored_connection(twins, std::nullopt, local_id), &twins[1]);
  // A default that matches no connection gives null and does not fall back to the first entry.
  EXPECT_EQ(select_stored_connection(twins, std::nullopt, qeth_id), nullptr);
}

// The filter drops each exact "--global", even the one standing where the value of `--model` would
// be, because it does not know which options take values. "--global=1" and "--GLOBAL" are other
// words and stay.
TEST(HostChatArguments, GlobalFilterAndKeychainName) {
  const std::vector<std::string> args = {"--global", "--model", "--global", "--global=1", "--GLOBAL"};
  EXPECT_EQ(args_without_global_flag(args), (std::vector<std::string>{"--model", "--global=1", "--GLOBAL"}));
  // Blanks are looked at only to refuse a name that has nothing else; an accepted name is returned
  // with its spaces, since trimming would look up a different service.
  EXPECT_EQ(require_keychain_service("  svc "), "  svc ");
  EXPECT_EQ(require_keychain_service(" \t").error(), "A Keychain service name is required.");
}

}  // namespace
}  // namespace ilvo::host
