/*
 * Checks that the in-memory secret store and the system one agree on storing, replacing, looking
 * up and removing, and on telling a missing item from a failure. The system store is compared with
 * secret-tool in the session's real Secret Service, and those tests are skipped without a D-Bus
 * session. The unreachable and locked cases need a bus of their own, so each test starts this same
 * binary again with ILVO_SECRET_STORE_CHILD set: the parent judges the child's output, the child
 * makes the store calls.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/uuid/uuid.h"
#include "test_support/run_process.h"

namespace platform {
namespace {

// A lookup as one comparable text: "none", "secret: <bytes>" or "error: <message>".
std::string found(const SecretResult<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().message;
  // The prefix keeps a stored empty secret, or one that reads "none", distinct from no item at
  // all.
  return *r ? "secret: " + **r : "none";
}

TEST(MemorySecretStore, KeepsReplacesRemovesAndFailsOnRequest) {
  MemorySecretStore store;
  EXPECT_EQ(found(store.lookup("s", "a")), "none");
  ASSERT_TRUE(store.store("s", "a", "one"));
  // Replaces "one", so the four store calls leave three items: s/a, s/b and t/a.
  ASSERT_TRUE(store.store("s", "a", "two"));
  ASSERT_TRUE(store.store("s", "b", "other account"));
  ASSERT_TRUE(store.store("t", "a", "other service"));
  EXPECT_EQ(found(store.lookup("s", "a")), "secret: two");
  EXPECT_EQ(store.size(), 3u);

  // The failure stays in force for every call until it is cleared with nullopt, so both the lookup
  // and the remove below hit it.
  store.fail_with(SecretError{SecretError::Kind::locked, "locked"});
  auto failed = store.lookup("s", "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SecretError::Kind::locked);
  // Tests for an error, not for a false answer: a result holding false would itself count as true
  // here. Comparing with false, as done further down, means the call worked and found no item.
  EXPECT_FALSE(store.remove("s", "a"));
  store.fail_with(std::nullopt);

  // True also shows that the failed remove above left the item in place.
  EXPECT_EQ(store.remove("s", "a"), true);
  EXPECT_EQ(store.remove("s", "a"), false);
  EXPECT_EQ(found(store.lookup("s", "a")), "none");
}

// The real Secret Service of the test session (scripts/test starts one), with
// `secret-tool` as an independent client.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped the test, so the check is repeated. The
    // results are dropped because a test may have stored neither account.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    (void)system_secret_store()->remove(service_, "account-1");
    (void)system_secret_store()->remove(service_, "account-2");
  }

  // Runs secret-tool with the given arguments; `store` reads the secret from standard input, which
  // is what `input` is for.
  static test_support::ProcessOutcome secret_tool(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "secret-tool");
    return test_support::run_process(args, {.input = std::move(input)});
  }

  // One service name per test, so tests running side by side never meet.
  const std::string service_ = "ilvo-test-" + kit::uuid::new_v4().to_string();
};

TEST_F(SecretService, ReadsWhatSecretToolStoredAndNothingElse) {
  // The attribute names "service" and "account" are the ones the store itself must search by, or
  // the lookup below finds nothing.
  auto stored = secret_tool({"store", "--label=test", "service", service_, "account", "account-1"}, "sk-test key");
  ASSERT_EQ(stored.status, 0) << stored.err;

  auto store = system_secret_store();
  EXPECT_EQ(found(store->lookup(service_, "account-1")), "secret: sk-test key");
  EXPECT_EQ(found(store->lookup(service_, "account-2")), "none");
  // A longer and a shortened service name must both miss: the match is on the whole value, not on
  // a part of it.
  EXPECT_EQ(found(store->lookup(service_ + "-other", "account-1")), "none");
  EXPECT_EQ(found(store->lookup(service_.substr(1), "account-1")), "none");
}

TEST_F(SecretService, StoresOneItemThatSecretToolReadsAndReplacesItInPlace) {
  auto store = system_secret_store();
  ASSERT_TRUE(store->store(service_, "account-1", "first"));
  ASSERT_TRUE(store->store(service_, "account-1", "second"));

  auto read = secret_tool({"lookup", "service", service_, "account", "account-1"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "second");
  // secret-tool heads each item it finds with a bracketed line, so counting '[' over both streams
  // counts items; a second one would mean that the replacement added an item. The search covers
  // the whole service, so it has to come before account-2 is stored.
  auto all = secret_tool({"search", "--all", "service", service_});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '[') + std::count(all.err.begin(), all.err.end(), '['), 1)
      << all.out << all.err;

  // Whatever bytes were stored come back unchanged.
  const std::string raw("\xff\xfe\x00key", 6);
  // The explicit length of 6 keeps the zero byte and the "key" after it, where a plain literal
  // would end after two bytes. The first two bytes are not valid UTF-8 either.
  ASSERT_TRUE(store->store(service_, "account-2", raw));
  EXPECT_EQ(found(store->lookup(service_, "account-2")), "secret: " + raw);
}

TEST_F(SecretService, RemoveDeletesAndReportsWhetherThereWasAnItem) {
  auto store = system_secret_store();
  ASSERT_TRUE(store->store(service_, "account-1", "key"));
  EXPECT_EQ(store->remove(service_, "account-1"), true);
  EXPECT_EQ(store->remove(service_, "account-1"), false);
  EXPECT_EQ(found(store->lookup(service_, "account-1")), "none");
  // Asks the independent client too, so the store's own view is not the only evidence that the
  // item is gone.
  EXPECT_NE(secret_tool({"lookup", "service", service_, "account", "account-1"}).status, 0);
}

// Without a reachable Secret Service every call fails; it runs in a child
// process of its own because the library keeps its bus connection.
TEST(SecretServiceUnreachable, EveryCallFails) {
  // Without the variable this is the parent: it starts the child with a bus address that leads
  // nowhere, checks its result and returns. The filter limits the child to this one test.
  if (!std::getenv("ILVO_SECRET_STORE_CHILD")) {
    const auto r = test_support::run_process(
        {"/proc/self/exe", "--gtest_filter=SecretServiceUnreachable.EveryCallFails"},
        {.env = {{"ILVO_SECRET_STORE_CHILD", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The exit status alone is not enough, since GoogleTest also exits with 0 when the filter
    // matches no test.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  auto store = system_secret_store();
  auto key = store->lookup("service", "account");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, SecretError::Kind::unavailable);
  EXPECT_FALSE(key.error().message.empty());
  EXPECT_FALSE(store->store("service", "account", "key"));
  EXPECT_FALSE(store->remove("service", "account"));
}

// A locked collection is a failure of every call, never a prompt. The test
// runs a child of its own in a private session whose keyring holds one item
// and is then locked.
TEST(SecretServiceLocked, EveryCallFailsWithoutAsking) {
  const char* child = std::getenv("ILVO_SECRET_STORE_CHILD");
  if (!child) {
    // A directory of its own, passed as XDG_DATA_HOME, keeps the test keyring apart from the
    // user's keyring files.
    const auto keyring_home =
        std::filesystem::temp_directory_path() / ("ilvo-keyring-" + kit::uuid::new_v4().to_string());
    std::filesystem::create_directories(keyring_home);
    // The order matters: the keyring is unlocked to take the item, then locked, and only then does
    // the test binary run. exec lets the binary's exit status become the script's. The binary's
    // path is resolved here and passed as $0, because inside bash /proc/self/exe would name bash.
    const auto r = test_support::run_process(
        {"dbus-run-session", "--", "bash", "-c",
         R"sh(set -e
eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
printf key | secret-tool store --label=t service locked-test account a
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
exec "$0" --gtest_filter=SecretServiceLocked.EveryCallFailsWithoutAsking)sh",
         std::filesystem::read_symlink("/proc/self/exe").string()},
        {.env = {{"ILVO_SECRET_STORE_CHILD", "locked"}, {"XDG_DATA_HOME", keyring_home.string()}}});
    std::filesystem::remove_all(keyring_home);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return;
  }
  auto store = system_secret_store();
  auto key = store->lookup("locked-test", "a");
  ASSERT_FALSE(key) << found(key);
  EXPECT_EQ(key.error().kind, SecretError::Kind::locked) << key.error().message;
  // "a" exists and "b" does not, so both replacing and creating have to fail.
  for (const char* account : {"a", "b"}) {
    auto stored = store->store("locked-test", account, "new");
    ASSERT_FALSE(stored) << account;
    EXPECT_EQ(stored.error().kind, SecretError::Kind::locked) << stored.error().message;
  }
  auto removed = store->remove("locked-test", "a");
  // Must be an error, not the plain false that would claim there was no item.
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, SecretError::Kind::locked);
}

}  // namespace
}  // namespace platform
