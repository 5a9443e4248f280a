/*
 * Tests how provider keys are stored, read and deleted under a service name and a connection's id.
 * The first tests work on an in-memory secret store, which they can fill directly or make fail.
 * The CredentialKeychain tests use the Secret Service of the D-Bus session and check that
 * secret-tool finds the same items. Both groups compare keys through read().
 */
#include "brask/config/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support/run_process.h"

namespace brask::config {
namespace {

// Parsed from upper-case text, while account is the same id in lower-case: items match only if the
// store looks them up by the lower-case form.
const kit::uuid::Uuid connection = *kit::uuid::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
constexpr const char* account = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A key read as one comparable text: "none", "key: <text>" or the error.
std::string read(const CredentialStore& store, const kit::uuid::Uuid& id = connection) {
  // Two layers: the outer one fails when the lookup or decoding fails, the inner one is empty when
  // there is no item. An empty key is therefore "key: ", not "none".
  auto key = store.key(id);
  if (!key) return key.error().to_string();
  return *key ? "key: " + **key : "none";
}

TEST(CredentialStore, ServiceNameMustHoldMoreThanWhiteSpace) {
  for (const char* blank : {"", " ", "\t\n", "\u3000\u00a0"}) {
    auto store = CredentialStore::create(blank, std::make_shared<platform::MemorySecretStore>());
    ASSERT_FALSE(store) << blank;
    EXPECT_EQ(store.error().to_string(), "A Keychain service name is required.");
  }
  auto kept = CredentialStore::create(" svc ", std::make_shared<platform::MemorySecretStore>());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->service(), " svc ");
}

TEST(CredentialStore, ReadsTheItemOfItsServiceAndTheLowerCaseId) {
  // Shared with the credential store, so the test can change the items beneath it.
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  auto store = *CredentialStore::create("svc", secrets);
  EXPECT_EQ(read(store), "none");

  const struct {
    std::string stored;
    std::string read;
  } cases[] = {
      {"  sk-key \n", "key:   sk-key \n"},  // not trimmed
      {"", "key: "},                        // an empty key is a key
      {"clé", "key: clé"},
      {std::string("\xff\xfe", 2), "The provider key in Keychain is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    // Written past set_key(), which would not store the empty text.
    ASSERT_TRUE(secrets->store("svc", account, c.stored));
    EXPECT_EQ(read(store), c.read);
  }
  // Same secrets and same account, but another service: nothing may be found.
  auto other = *CredentialStore::create("other", secrets);
  EXPECT_EQ(read(other), "none");

  // Comes last, because the failure stays in force for later calls.
  secrets->fail_with(platform::SecretError{platform::SecretError::Kind::locked, "the keyring is locked"});
  EXPECT_EQ(read(store), "Could not read the provider key from Keychain: the keyring is locked.");
}

TEST(CredentialStore, WritesAndDeletesKeys) {
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  auto store = *CredentialStore::create("svc", secrets);
  ASSERT_TRUE(store.set_key(connection, ""));  // nothing to store
  EXPECT_EQ(secrets->size(), 0u);
  ASSERT_TRUE(store.set_key(connection, "first"));
  ASSERT_TRUE(store.set_key(connection, "second"));
  EXPECT_EQ(read(store), "key: second");
  ASSERT_TRUE(store.delete_key(connection));
  ASSERT_TRUE(store.delete_key(connection));  // already gone: fine
  EXPECT_EQ(read(store), "none");

  secrets->fail_with(platform::SecretError{platform::SecretError::Kind::unavailable, "no Secret Service"});
  EXPECT_EQ(store.set_key(connection, "k").error().to_string(),
            "Could not save the provider key in Keychain: no Secret Service.");
  EXPECT_EQ(store.delete_key(connection).error().to_string(),
            "Could not delete the provider key from Keychain: no Secret Service.");
}

// The real Secret Service of the test session, with secret-tool as the
// other client.
class CredentialKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
  }
  void TearDown() override {
    // Also runs after a skipped SetUp, hence the second look at the variable. The result is
    // dropped, as the test may have deleted the key already.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) (void)store_.delete_key(connection);
  }
  static test_support::ProcessOutcome secret_tool(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "secret-tool");
    return test_support::run_process(args, {.input = std::move(input)});
  }
  // A random name keeps runs apart from each other and from real keys. It must stay above store_,
  // which is built from it: members are initialised in the order of declaration.
  const std::string service_ = "brask-test-" + kit::uuid::new_v4().to_string();
  const CredentialStore store_ = *CredentialStore::create(service_);
};

TEST_F(CredentialKeychain, ReadsKeysThatSecretToolStored) {
  EXPECT_EQ(read(store_), "none");
  ASSERT_EQ(secret_tool({"store", "--label=k", "service", service_, "account", account}, " sk-abc ").status, 0);
  EXPECT_EQ(read(store_), "key:  sk-abc ");
  EXPECT_EQ(read(*CredentialStore::create(service_ + "x")), "none");

  // The same attributes as before, so this replaces the first secret.
  ASSERT_EQ(secret_tool({"store", "--label=k", "service", service_, "account", account}, "\xff\xfe").status, 0);
  EXPECT_EQ(read(store_), "The provider key in Keychain is not valid UTF-8.");
}

TEST_F(CredentialKeychain, WritesKeysThatSecretToolReads) {
  ASSERT_TRUE(store_.set_key(connection, "sk-written"));
  auto r = secret_tool({"lookup", "service", service_, "account", account});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sk-written");
  ASSERT_TRUE(store_.delete_key(connection));
  // A non-zero status means that secret-tool found no item.
  EXPECT_NE(secret_tool({"lookup", "service", service_, "account", account}).status, 0);
}

}  // namespace
}  // namespace brask::config
