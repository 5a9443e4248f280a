/*
 * Checks the steps that come before a delegate run: the limits on its arguments, the choice of a
 * profile and its key, the resolving of that profile into a remote or local backend, and the lock
 * that lets one run proceed at a time. The configuration tests follow the path a call takes, from
 * select_config, which reads the key from the store, to resolve_profile, which checks the endpoint
 * or the local model. Most checks compare the whole error text, so a reworded message fails here.
 * The last test runs real threads against RunLock and depends on its ticket count to fix their
 * order.
 */
#include "ilvo/host/delegate/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kit/json/json.h"

namespace ilvo::host::delegate {
namespace {

using namespace std::chrono_literals;
namespace json = kit::json;

TEST(DelegateArgs, GoalAndValueLimitsCountCharacters) {
  const auto args = [](std::string goal, std::vector<TextValue> values = {}) {
    return Args{std::move(goal), std::nullopt, std::move(values), std::nullopt};
  };
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Sixteen copies of one entry are accepted, so a repeated field name is no fault; only the
  // number of values is limited.
  const std::vector<TextValue> sixteen(16, TextValue{"city", "Oslo"});
  auto seventeen = sixteen;
  seventeen.push_back({"city", "Oslo"});
  // The limits are tried on both sides: 4000 and 4001 characters for the goal, 240 and 241 for a
  // field, 2048 and 2049 for a text. The goal of 4000 two-byte characters is 8000 bytes long and
  // still passes, which a limit on bytes would refuse. A non-breaking space counts as blank.
  struct Case {
    const char* name;
    Args args;
    bool ok;
  } cases[] = {
      {"4000 characters", args(repeat("g", 4000)), true},
      {"4001 characters", args(repeat("g", 4001)), false},
      {"4000 two-byte characters", args(repeat("é", 4000)), true},
      {"blanks only (NBSP included)", args(" \t\u00a0 "), false},
      {"sixteen values", args("goal", sixteen), true},
      {"seventeen values", args("goal", seventeen), false},
      {"field of 240, text of 2048", args("goal", {{repeat("f", 240), repeat("t", 2048)}}), true},
      {"field of 241", args("goal", {{repeat("f", 241), "t"}}), false},
      {"text of 2049", args("goal", {{"f", repeat("t", 2049)}}), false},
      {"blank field", args("goal", {{" ", "t"}}), false},
      {"blank text", args("goal", {{"f", "\n"}}), false},
  };
  for (const auto& c : cases) {
    const auto result = validate_args(c.args);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      // Every refusal gives the same message, which does not say which limit was broken.
      EXPECT_EQ(result.error().to_string(), "ACTION_ARGUMENTS_INVALID: Invalid browser delegation goal or values")
          << c.name;
    }
  }
}

// With references set to false both credential names stay empty, which is the case where a Qeth
// profile has to be refused.
json::Value qeth_profile(std::string model, std::optional<std::string> base = std::nullopt, bool references = true) {
  DecisionProfile p{ProviderKind::qeth, std::move(model), std::move(base), std::nullopt, std::nullopt};
  if (references) {
    p.credential_service = "svc";
    p.credential_account = "acct";
  }
  return json::to_value(p);
}
json::Value tarnel_profile(std::string model, std::optional<std::string> base = std::nullopt) {
  return json::to_value(DecisionProfile{ProviderKind::tarnel, std::move(model), std::move(base), {}, {}});
}

TEST(DelegateConfig, SelectsProfileAndReadsItsKey) {
  // Shared by the locked and the unavailable case: both kinds of store failure give the user the
  // same advice, and the store's own text is not shown.
  constexpr std::string_view prompt_text =
      "Could not read the provider API key without a Keychain prompt. Unlock Keychain and authorize this app’s "
      "bundled ilvo-ai-host for the key in Keychain Access, then retry.";
  // Each row leads either to a model id or to an error text, and both are kept in the one expected
  // field. An empty Qeth model becomes "qeth-latest", while a blank local model is refused; the
  // blanks around " melvar-en " are trimmed.
  struct Case {
    const char* name;
    DecisionProfiles profiles;
    std::optional<std::string> selected;
    std::optional<std::string> stored_key;  // under svc/acct
    std::optional<platform::SecretError> store_failure;
    std::string expected;  // the model id, or the error text
  } cases[] = {
      {"only profile, no name", {{"q", qeth_profile("m1")}}, std::nullopt, "key", {}, "m1"},
      {"empty model runs as qeth-latest", {{"q", qeth_profile("")}}, "q", "key", {}, "qeth-latest"},
      {"two profiles, no name",
       {{"a", qeth_profile("m")}, {"b", tarnel_profile("melvar-en")}},
       std::nullopt,
       "key",
       {},
       "ACTION_ARGUMENTS_INVALID: Choose one configured decision-model profile by name"},
      {"no profiles, no name",
       {},
       std::nullopt,
       "key",
       {},
       "ACTION_ARGUMENTS_INVALID: Choose one configured decision-model profile by name"},
      {"name differs in case",
       {{"Fast", qeth_profile("m")}},
       "fast",
       "key",
       {},
       "ACTION_ARGUMENTS_INVALID: Unknown decision-model profile"},
      {"tarnel by name",
       {{"a", qeth_profile("m")}, {"b", tarnel_profile(" melvar-en ")}},
       "b",
       std::nullopt,
       {},
       "melvar-en"},
      {"tarnel without model",
       {{"b", tarnel_profile(" ")}},
       "b",
       std::nullopt,
       {},
       "ACTION_ARGUMENTS_INVALID: Invalid local decision-model profile configuration"},
      {"qeth without references",
       {{"q", qeth_profile("m", std::nullopt, false)}},
       "q",
       "key",
       {},
       "ACTION_ARGUMENTS_INVALID: Qeth needs credential_service and credential_account in the provider registry. "
       "Ilvo Settings writes these nonsecret Keychain references."},
      {"no saved key",
       {{"q", qeth_profile("m")}},
       "q",
       std::nullopt,
       {},
       "ACTION_ARGUMENTS_INVALID: No saved API key for this provider."},
      {"locked store",
       {{"q", qeth_profile("m")}},
       "q",
       "key",
       platform::SecretError{platform::SecretError::Kind::locked, "locked"},
       "ACTION_ARGUMENTS_INVALID: " + std::string(prompt_text)},
      {"no secret service",
       {{"q", qeth_profile("m")}},
       "q",
       "key",
       platform::SecretError{platform::SecretError::Kind::unavailable, "no bus"},
       "ACTION_ARGUMENTS_INVALID: " + std::string(prompt_text)},
      {"key not UTF-8",
       {{"q", qeth_profile("m")}},
       "q",
       std::string("k\xff"),
       {},
       "ACTION_ARGUMENTS_INVALID: Invalid provider credential encoding"},
      {"blank key is refused by the configuration",
       {{"q", qeth_profile("m")}},
       "q",
       " \t",
       {},
       "ACTION_ARGUMENTS_INVALID: Invalid Qeth profile configuration"},
      {"blank base URL is refused by the configuration",
       {{"q", qeth_profile("m", " ")}},
       "q",
       "key",
       {},
       "ACTION_ARGUMENTS_INVALID: Invalid Qeth profile configuration"},
  };
  for (const auto& c : cases) {
    // A new store for every row, so that neither a key nor a failure carries over to the next.
    platform::MemorySecretStore secrets;
    if (c.stored_key) {
      ASSERT_TRUE(secrets.store("svc", "acct", *c.stored_key));
    }
    // Set after the key has been saved, so that it is the read inside select_config that fails. An
    // empty value means no failure.
    secrets.fail_with(c.store_failure);
    const auto config = select_config(c.profiles, c.selected, secrets);
    EXPECT_EQ(config ? config->model : config.error().to_string(), c.expected) << c.name;
    if (config && config->kind == ProviderKind::qeth) {
      // The key must come through unchanged; a local profile is skipped here because it has none.
      EXPECT_EQ(config->api_key, c.stored_key) << c.name;
    }
  }
}

TEST(DelegateConfig, ResolvesQethEndpointBeforeAnyKeyIsSent) {
  const DelegateSettings settings;
  // Fills the configuration by hand instead of going through select_config, so that values which
  // that step would refuse, such as a blank key, still reach resolve_profile.
  const auto resolve = [&](std::optional<std::string> base, std::optional<std::string> key = "key") {
    DelegateModelConfig config;
    config.kind = ProviderKind::qeth;
    config.model = "m";
    config.api_key = std::move(key);
    config.base_url = std::move(base);
    auto resolved = resolve_profile(config, settings);
    return resolved ? std::get<QethBackend>(resolved->backend).endpoint : resolved.error().to_string();
  };
  EXPECT_EQ(resolve("https://q.example/v1"), "https://q.example/v1/pellow");
  // All the trailing slashes are removed before the path is added: "/v1///" becomes "/v1" and then
  // "/v1/pellow".
  EXPECT_EQ(resolve("https://q.example/v1///"), "https://q.example/v1/pellow");
  EXPECT_EQ(resolve("http://127.0.0.1:9/v1/"), "http://127.0.0.1:9/v1/pellow");
  // Without a base URL a built-in endpoint is used. Only its scheme and its ending are checked, so
  // the host can change without breaking the test.
  EXPECT_TRUE(resolve(std::nullopt).starts_with("https://"));
  EXPECT_TRUE(resolve(std::nullopt).ends_with("/v1/pellow"));
  const std::string insecure =
      "Could not configure the model provider: Qeth requires HTTPS, or HTTP on loopback for tests.";
  EXPECT_EQ(resolve("http://127.0.0.2:9/v1"), insecure);
  EXPECT_EQ(resolve("http://q.example/v1"), insecure);
  // A user name and password in the URL are refused even over HTTPS, with the same message.
  EXPECT_EQ(resolve("https://user:pw@q.example/v1"), insecure);
  // Text that cannot be read as a URL has a message of its own.
  EXPECT_EQ(resolve("not a url"), "Could not configure the model provider: Invalid Qeth endpoint.");
  // A blank key counts as no key, and this message comes without the usual prefix.
  EXPECT_EQ(resolve("https://q.example", "  "), "The qeth provider requires an API key");
}

TEST(DelegateConfig, ResolvesLocalProfileOverTheRegistry) {
  int registry_loads = 0;
  const auto settings = [&](std::map<std::string, std::string, std::less<>> env, RegistryResult registry) {
    DelegateSettings s;
    s.env = Environment::fixed(std::move(env));
    s.executable = [] { return std::filesystem::path("/opt/ilvo/ilvo-ai-host"); };
    // The registry is captured by value because the function is called after this lambda's
    // parameter is gone; the counter is captured by reference so that the test sees every load.
    s.load_registry = [&registry_loads, registry] {
      ++registry_loads;
      return registry;
    };
    return s;
  };
  DelegateModelConfig config;
  config.kind = ProviderKind::tarnel;
  config.model = "melvar-en";
  brask::config::Registry registry;
  // Gives the model a directory of its own. The lookup below must return this path, while the
  // store's general directory still comes from the environment.
  registry.model_directories = {{"melvar-en", "/models/melvar"}};
  const std::map<std::string, std::string, std::less<>> env = {{"ILVO_MODELS_DIRECTORY", "/models"}};

  auto resolved = resolve_profile(config, settings(env, registry));
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_TRUE(resolved->local());
  const auto& local = std::get<LocalBackend>(resolved->backend);
  EXPECT_EQ(local.executable, "/opt/ilvo/ilvo-ai-host");
  EXPECT_EQ(local.store.directory(), "/models");
  EXPECT_EQ(local.store.directory_for("melvar-en"), "/models/melvar");

  const std::string prefix = "Could not configure the model provider: ";
  // Returns the error text, or "resolved" if the call unexpectedly succeeds, so that a wrong
  // success shows clearly in the comparison.
  const auto failure = [&](DelegateModelConfig c, std::map<std::string, std::string, std::less<>> e,
                           RegistryResult r = brask::config::Registry{}) {
    auto result = resolve_profile(c, settings(std::move(e), std::move(r)));
    return result ? std::string("resolved") : result.error().to_string();
  };
  // Each copy differs from the valid configuration in a single field, so each failure has one
  // cause.
  auto with_base = config;
  with_base.base_url = "http://127.0.0.1:1";
  auto with_key = config;
  with_key.api_key = "k";
  auto unknown = config;
  unknown.model = "no-such-model";
  // The successful call above has already loaded the registry, so the count starts again from
  // here.
  registry_loads = 0;
  EXPECT_EQ(failure(with_base, env), prefix + "Local decision models do not accept a credential or remote endpoint.");
  EXPECT_EQ(failure(with_key, env), prefix + "Local decision models do not accept a credential or remote endpoint.");
  EXPECT_EQ(failure(unknown, env), prefix + "Unknown local decision model: no-such-model");
  EXPECT_EQ(failure(config, {}), prefix + "Ilvo requires an explicit Models directory");
  // The relative path "models" is treated like a missing one.
  EXPECT_EQ(failure(config, {{"ILVO_MODELS_DIRECTORY", "models"}}),
            prefix + "Ilvo requires an explicit Models directory");
  // All the faults above are found before the registry is asked for, so a bad profile costs no
  // load.
  EXPECT_EQ(registry_loads, 0);
  // Here the profile and the environment are valid, so the load does happen, and its error text is
  // passed on behind the prefix.
  EXPECT_EQ(failure(config, env, std::unexpected(std::string("Could not load Models from Ilvo: refused"))),
            prefix + "Could not load Models from Ilvo: refused");
}

TEST(DelegateProfiles, OnePerDecisionConnection) {
  auto registry = kit::json::from_text<brask::config::Registry>(R"({"version":1,"connections":[
    {"id":"6a2b7e0c-0d0f-4c39-9f43-2d4f0a8f2c11","name":"Fast","provider":"qeth","baseUrl":"  ","modelId":null},
    {"id":"7b2b7e0c-0d0f-4c39-9f43-2d4f0a8f2c11","name":"Chat","provider":"openai","modelId":"gpt"},
    {"id":"8c2b7e0c-0d0f-4c39-9f43-2d4f0a8f2c11","name":"Local","provider":"tarnel","modelId":"melvar-en"}]})");
  ASSERT_TRUE(registry) << registry.error().to_string();
  // The chat connection is left out, since only the Qeth and Tarnel connections become profiles.
  // They are keyed by the connection's name.
  const auto profiles = decision_providers(*registry, "svc");
  ASSERT_EQ(profiles.size(), 2u);
  // A blank base URL becomes no URL and a null model becomes an empty string. The key is looked up
  // under the given service, with the connection's id as the account.
  EXPECT_EQ(read_profile(profiles.at("Fast")),
            (DecisionProfile{ProviderKind::qeth, "", std::nullopt, "svc", "6a2b7e0c-0d0f-4c39-9f43-2d4f0a8f2c11"}));
  // The local profile gets no credential names, although a service was passed in.
  EXPECT_EQ(read_profile(profiles.at("Local")),
            (DecisionProfile{ProviderKind::tarnel, "melvar-en", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(DelegateRunLock, ServesInArrivalOrderAndSkipsDroppedWaiters) {
  RunLock lock;
  // The test itself holds the lock, so the threads below have to queue.
  auto first = lock.acquire();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex order_mutex;
  std::stop_source dropped;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // Only waiter 1 can be dropped; the others get a token that never stops.
      auto permit = lock.acquire(i == 1 ? dropped.get_token() : std::stop_token{});
      std::lock_guard guard(order_mutex);
      // Written while the permit is still held: the guard is destroyed first and the permit after
      // it. The next waiter therefore cannot be served before this entry is in place, and the
      // vector shows the true order. A dropped waiter has no permit and writes -1.
      order.push_back(permit ? i : -1);
    });
    // Each waiter takes its ticket before the next one starts.
    while (lock.queued() < static_cast<std::uint64_t>(i + 2)) std::this_thread::sleep_for(1ms);
  }
  dropped.request_stop();
  // Waits until the dropped waiter has written its -1. If the lock were released first, waiter 0
  // could write before it and the expected order would not hold.
  while (true) {
    std::lock_guard guard(order_mutex);
    if (!order.empty()) break;
  }
  first.reset();
  for (auto& w : waiters) w.join();
  // Once the threads are joined the vector can be read without the mutex. Waiter 2 follows waiter
  // 0 directly, so the abandoned ticket of waiter 1 did not stall the queue.
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 2, 3}));
  EXPECT_EQ(lock.queued(), 0u);
}

}  // namespace
}  // namespace ilvo::host::delegate
