/*
 * Checks proxy credentials kept as JSON items in a secret store, with an in-memory cache in front
 * of them and a registry that opens the store. Most cases share one in-memory secret store between
 * the store under test and direct reads, so a result can be traced to the cache or to the item.
 * Failures, a broken cache lock and blocked lookups are injected to see which state survives them.
 * Results are compared as text made by `outcome`, errors included. The last fixture talks to the
 * session's real Secret Service and is skipped without a D-Bus session.
 */
#include "ilvo/models/proxy/credential_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "kit/uuid/uuid.h"
#include "outcome.h"
#include "test_support/run_process.h"
#include "test_support/scoped_env.h"

namespace ilvo::models::proxy {

// Reaches the cache lock to break it the only way it can break: a callback
// unwound while holding it.
struct CredentialStoreTestAccess {
  // The exception passes out of `cache_.with` and is swallowed here, so the caller keeps a live
  // store whose cache refuses every later use, as BrokenCacheLock expects.
  static void poison_cache(SystemProxyCredentialStore& store) {
    try {
      (void)store.cache_.with([](auto&) -> int { throw std::runtime_error("cut short"); });
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

using testing::outcome;

// Has the shape `proxy_credential_service` builds, with "Test" in the directory name's place.
const std::string service = "example.ilvo.browser.Test.proxy-credentials";

std::string show(const ProxyCredentials& c) {
  return c.username.value_or("<none>") + "/" + c.password.value_or("<none>");
}

class CredentialStore : public ::testing::Test {
 protected:
  // Must stay above `store_`: members are initialized in declaration order, and `store_` is built
  // from this pointer.
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
  SystemProxyCredentialStore store_{service, secrets_};

  // Reads the item itself, past the cache. The lookup's error is not checked, so a test that
  // injected a failure clears it before calling this.
  std::string stored(std::string_view key) { return secrets_->lookup(service, key)->value_or("<no item>"); }
  // A fresh process's store over the same items.
  std::string load_after_restart(std::string_view key) {
    // The new store's cache is empty, so the load has to read and parse the item.
    SystemProxyCredentialStore fresh(service, secrets_);
    return outcome(fresh.load(key), show);
  }
  // Given to `fail_with`. The error texts expected below show its kind as -25291 and leave out "no
  // service".
  static platform::SecretError broken() { return {platform::SecretError::Kind::unavailable, "no service"}; }
};

TEST_F(CredentialStore, SaveLoadAndDelete) {
  EXPECT_EQ(outcome(store_.load("proxy-1"), show), "Capture: Proxy credentials for proxy-1 are missing from Keychain");
  // Deleting what was never saved succeeds, though loading it is an error.
  EXPECT_EQ(outcome(store_.remove("proxy-1")), "ok");

  ASSERT_EQ(outcome(store_.save("proxy-1", {std::nullopt, "pw"})), "ok");
  // An absent half is written as null; its key is not left out.
  EXPECT_EQ(stored("proxy-1"), R"({"username":null,"password":"pw"})");
  EXPECT_EQ(outcome(store_.load("proxy-1"), show), "ok: <none>/pw");
  EXPECT_EQ(load_after_restart("proxy-1"), "ok: <none>/pw");

  ASSERT_EQ(outcome(store_.remove("proxy-1")), "ok");
  EXPECT_EQ(stored("proxy-1"), "<no item>");
  // Fails if `remove` deletes the item but leaves the cached value behind.
  EXPECT_EQ(outcome(store_.load("proxy-1"), show), "Capture: Proxy credentials for proxy-1 are missing from Keychain");
}

// Empty strings read as absent, in the cache as after a restart.
TEST_F(CredentialStore, EmptyStringsReadTheSameBeforeAndAfterARestart) {
  // The item keeps the empty string as given, so reading it as absent has to happen on the way
  // out, for cached values too.
  ASSERT_EQ(outcome(store_.save("p", {"", "pw"})), "ok");
  EXPECT_EQ(stored("p"), R"({"username":"","password":"pw"})");
  EXPECT_EQ(outcome(store_.load("p"), show), "ok: <none>/pw");
  EXPECT_EQ(load_after_restart("p"), "ok: <none>/pw");
}

TEST_F(CredentialStore, ItemsAreChecked) {
  const std::string invalid = "Capture: Saved proxy credentials in Keychain are invalid";
  struct Case {
    std::string item;
    std::string expected;
  };
  // A missing key, null and "" all read as absent. Unknown fields are refused and listed in sorted
  // order: "note" comes before "host" in the item but after it in the message. Wrong types, a
  // non-object, trailing text and an empty item share one error.
  const Case cases[] = {
      {R"({"username":"","password":""})", "ok: <none>/<none>"},
      {R"({"password":"pw"})", "ok: <none>/pw"},
      {R"({"username":"u","password":null})", "ok: u/<none>"},
      {"{}", "ok: <none>/<none>"},
      {R"({"username":"u","password":"p","note":"x","host":"y"})",
       "Capture: Saved proxy credentials request contains unsupported field(s): host, note"},
      {R"({"username":5})", invalid},
      {R"({"username":"u","password":["p"]})", invalid},
      {R"(["u","p"])", invalid},
      {"not json", invalid},
      {R"({"username":"u"} x)", invalid},
      {"", invalid},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a key of its own, since a value loaded once could be answered from the cache
    // for the next case. Items go straight into the secret store because `save` would not write
    // malformed ones.
    const std::string key = "k" + std::to_string(n++);
    ASSERT_TRUE(secrets_->store(service, key, c.item));
    EXPECT_EQ(outcome(store_.load(key), show), c.expected) << c.item;
  }
}

TEST_F(CredentialStore, CacheServesLoadsAndSurvivesFailedCalls) {
  ASSERT_EQ(outcome(store_.save("p", {"user", "old"})), "ok");
  secrets_->fail_with(broken());
  // Saved values come from the cache, without a secret-store call.
  EXPECT_EQ(outcome(store_.load("p"), show), "ok: user/old");
  // Failed writes and deletes leave the cache as it was.
  EXPECT_EQ(outcome(store_.save("p", {"user", "new"})),
            "Capture: Could not save proxy credentials in Keychain (-25291)");
  // Like the failed save, this must not drop the cached value: the next load still finds "old".
  EXPECT_EQ(outcome(store_.remove("p")), "Capture: Could not delete proxy credentials from Keychain (-25291)");
  EXPECT_EQ(outcome(store_.load("p"), show), "ok: user/old");
  // This key was never saved, so the load has to reach the failing secret store.
  EXPECT_EQ(outcome(store_.load("other"), show), "Capture: Could not read proxy credentials from Keychain (-25291)");
  // Lets `stored` read again, to show that the item also kept its old value.
  secrets_->fail_with(std::nullopt);
  EXPECT_EQ(stored("p"), R"({"username":"user","password":"old"})");
}

TEST_F(CredentialStore, NoErrorTextCarriesAUserNameOrPassword) {
  const ProxyCredentials secret{"user-SECRET-1", "pass-SECRET-2"};
  std::vector<std::string> texts;
  // Only failures are collected, so the count of five below also catches a call that unexpectedly
  // succeeded.
  auto note = [&](const auto& r) {
    if (!r) texts.push_back(r.error().render_for_stderr());
  };
  ASSERT_EQ(outcome(store_.save("a", secret)), "ok");
  // The wrong type sits next to a real user name: an error that quoted the item would show it.
  ASSERT_TRUE(secrets_->store(service, "b", R"({"username":"user-SECRET-1","password":7})"));
  ASSERT_TRUE(secrets_->store(service, "c", R"({"username":"user-SECRET-1","pass-SECRET-2":"x"})"));
  note(store_.load("b"));
  note(store_.load("c"));
  secrets_->fail_with(broken());
  note(store_.save("a", secret));
  note(store_.remove("a"));
  note(store_.load("d"));
  EXPECT_EQ(texts.size(), 5u);
  for (const auto& t : texts) EXPECT_EQ(t.find("SECRET-1"), std::string::npos) << t;
  // An unsupported key is named; it is the record's key, not a value.
  EXPECT_EQ(texts[1], "Saved proxy credentials request contains unsupported field(s): pass-SECRET-2");
}

TEST_F(CredentialStore, BrokenCacheLock) {
  ASSERT_EQ(outcome(store_.save("p", {"u", "p"})), "ok");
  CredentialStoreTestAccess::poison_cache(store_);
  const std::string unavailable = "Capture: Proxy credential cache is unavailable";
  // The item is still in the secret store, but a load does not fall back to it when the cache
  // fails.
  EXPECT_EQ(outcome(store_.load("p"), show), unavailable);
  // The item is written before the cache is touched.
  EXPECT_EQ(outcome(store_.save("q", {"u2", std::nullopt})), unavailable);
  EXPECT_EQ(stored("q"), R"({"username":"u2","password":null})");
  EXPECT_EQ(outcome(store_.remove("p")), unavailable);
}

// A secret store whose lookups of one account wait until released.
class BlockingSecrets final : public platform::SecretStore {
 public:
  explicit BlockingSecrets(std::string slow) : slow_(std::move(slow)) {}
  platform::SecretResult<std::optional<std::string>> lookup(std::string_view s, std::string_view a) override {
    // The flag is set under the mutex, and the wait then gives the mutex up, so
    // `wait_until_blocked` and `release` can get in. The inner lookup runs after the lock's scope
    // has ended.
    if (a == slow_) {
      std::unique_lock lock(mutex_);
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return inner_.lookup(s, a);
  }
  platform::SecretResult<void> store(std::string_view s, std::string_view a, std::string_view secret) override {
    return inner_.store(s, a, secret);
  }
  platform::SecretResult<bool> remove(std::string_view s, std::string_view a) override { return inner_.remove(s, a); }

  // Returns only when a lookup of the slow account has arrived; without one it waits forever.
  void wait_until_blocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Never reset, so later lookups of the slow account pass straight through.
    released_ = true;
    changed_.notify_all();
  }

 private:
  platform::MemorySecretStore inner_;
  std::string slow_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false, released_ = false;
};

TEST(CredentialStoreLocks, NoLockIsHeldDuringASecretStoreCall) {
  auto secrets = std::make_shared<BlockingSecrets>("slow");
  SystemProxyCredentialStore store(service, secrets);
  // Stored past the cache, so that loading "slow" needs a lookup; "fast" is saved through the
  // store and is cached.
  ASSERT_TRUE(secrets->store(service, "slow", R"({"username":"s","password":null})"));
  ASSERT_EQ(outcome(store.save("fast", {"f", std::nullopt})), "ok");

  // Needs its own thread: a deferred task would not start until `get`, and `wait_until_blocked`
  // would hang.
  auto slow = std::async(std::launch::async, [&] { return outcome(store.load("slow"), show); });
  secrets->wait_until_blocked();
  // While one load waits on the secret store, the cache and the store serve others.
  EXPECT_EQ(outcome(store.load("fast"), show), "ok: f/<none>");
  // These checks are EXPECT, not ASSERT: returning before `release` would leave the future's
  // destructor waiting for the blocked load.
  EXPECT_EQ(outcome(store.save("other", {"o", "p"})), "ok");
  EXPECT_EQ(outcome(store.remove("other")), "ok");
  secrets->release();
  EXPECT_EQ(slow.get(), "ok: s/<none>");
}

TEST(CredentialStoreLocks, ConcurrentFirstOpeningsMakeOneStore) {
  std::atomic<int> made{0};
  ProxyCredentialRegistry registry([&]() -> Result<std::shared_ptr<ProxyCredentialStore>> {
    ++made;
    // Keeps the first opening busy long enough for the others to arrive during it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<SystemProxyCredentialStore>(service, std::make_shared<platform::MemorySecretStore>());
  });
  std::vector<std::future<std::shared_ptr<ProxyCredentialStore>>> opens;
  for (int i = 0; i < 8; ++i) opens.push_back(std::async(std::launch::async, [&] { return *registry.open(); }));
  std::set<ProxyCredentialStore*> stores;
  for (auto& f : opens) stores.insert(f.get().get());
  EXPECT_EQ(stores.size(), 1u);
  // Counting factory calls also rules out a second store that was made and thrown away.
  EXPECT_EQ(made.load(), 1);
}

TEST(CredentialStoreLocks, FailedAndBrokenOpenings) {
  int calls = 0;
  ProxyCredentialRegistry failing([&]() -> Result<std::shared_ptr<ProxyCredentialStore>> {
    ++calls;
    return std::unexpected(Error::message("Ilvo application-support directory name must be UTF-8"));
  });
  EXPECT_EQ(outcome(failing.open(), [](const auto&) { return std::string(); }),
            "Capture: Ilvo application-support directory name must be UTF-8");
  // A failed opening keeps nothing: the next one tries again.
  (void)failing.open();
  EXPECT_EQ(calls, 2);

  // Unlike a returned error, an exception escapes `open` and leaves its lock broken, so the next
  // opening reports the lock and does not run the factory again.
  ProxyCredentialRegistry throwing(
      []() -> Result<std::shared_ptr<ProxyCredentialStore>> { throw std::runtime_error("factory failed"); });
  EXPECT_THROW((void)throwing.open(), std::runtime_error);
  EXPECT_EQ(outcome(throwing.open(), [](const auto&) { return std::string(); }),
            "Capture: Proxy credential store lock is unavailable");
}

TEST(CredentialStoreService, NamedAfterTheDirectory) {
  EXPECT_EQ(proxy_credential_service("Ilvo"), "example.ilvo.browser.Ilvo.proxy-credentials");
  test_support::ScopedEnv env;
  env.set("ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME", "Team_2");
  // Has to be the first opening in this process, since the name is fixed then.
  auto first = open_proxy_credential_store();
  ASSERT_TRUE(first) << first.error().render_for_stderr();
  auto* system = dynamic_cast<SystemProxyCredentialStore*>(first->get());
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->service(), "example.ilvo.browser.Team_2.proxy-credentials");
  // Fixed for the rest of the process.
  env.set("ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME", "Other");
  EXPECT_EQ(open_proxy_credential_store()->get(), first->get());
}

// The real Secret Service, with `secret-tool` as the independent client.
class CredentialKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped the test, so the check is repeated here.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    for (const char* key : {"ours", "theirs", "cleared"}) (void)platform::system_secret_store()->remove(service_, key);
  }
  static test_support::ProcessOutcome secret_tool(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "secret-tool");
    return test_support::run_process(args, {.input = std::move(input)});
  }
  std::shared_ptr<SystemProxyCredentialStore> open() {
    return std::make_shared<SystemProxyCredentialStore>(service_, platform::system_secret_store());
  }

  // A random name per test object keeps runs apart and away from a user's own items.
  const std::string service_ = "ilvo-test-" + kit::uuid::new_v4().to_string() + ".proxy-credentials";
};

TEST_F(CredentialKeyring, InteroperatesWithSecretTool) {
  auto store = open();
  ASSERT_EQ(outcome(store->save("ours", {"alice", std::nullopt})), "ok");
  EXPECT_EQ(secret_tool({"lookup", "service", service_, "account", "ours"}).out,
            R"({"username":"alice","password":null})");

  ASSERT_EQ(secret_tool({"store", "--label=proxy", "service", service_, "account", "theirs"},
                        R"({"username":"bob","password":"pw"})")
                .status,
            0);
  EXPECT_EQ(outcome(store->load("theirs"), show), "ok: bob/pw");

  ASSERT_EQ(outcome(store->save("cleared", {"carol", "pw"})), "ok");
  ASSERT_EQ(secret_tool({"clear", "service", service_, "account", "cleared"}).status, 0);
  // Opens a new store because `store` still has "cleared" in its cache and would not notice the
  // outside deletion.
  EXPECT_EQ(outcome(open()->load("cleared"), show), "Capture: Proxy credentials for cleared are missing from Keychain");
  EXPECT_EQ(outcome(store->remove("cleared")), "ok");
}

}  // namespace
}  // namespace ilvo::models::proxy
