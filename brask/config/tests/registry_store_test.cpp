// The registry store's transaction rule on a real SQLite file: every failure
// rolls the database back, while key writes and deletes (not transactional)
// stay. COMMIT failures are injected with a commit hook.
#include "brask/config/registry_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

namespace brask::config {
namespace {

// The agent database's four registry tables in a temp file.
class FileStorage final : public ProviderStorage {
 public:
  explicit FileStorage(std::filesystem::path file) : file_(std::move(file)) {}

  // Every call opens a new connection and runs the schema batch again. IF NOT EXISTS and INSERT OR
  // IGNORE make the repeat harmless, so rows committed through one connection are still there for
  // the next.
  ConfigResult<kit::sqlite::Connection> open() const override {
    auto db = kit::sqlite::Connection::open(file_.string());
    if (!db) return std::unexpected(ConfigError{ConfigError::Kind::storage, db.error().to_string(), {}});
    auto schema = db->execute_batch(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE IF NOT EXISTS providers (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, "
        "payload TEXT NOT NULL CHECK(json_valid(payload)));"
        "CREATE TABLE IF NOT EXISTS registry (id INTEGER PRIMARY KEY CHECK(id = 1), "
        "default_connection_id TEXT REFERENCES providers(id) ON DELETE SET NULL);"
        "INSERT OR IGNORE INTO registry VALUES (1, NULL);"
        "CREATE TABLE IF NOT EXISTS provider_migrations (id TEXT PRIMARY KEY NOT NULL, "
        "payload TEXT NOT NULL CHECK(json_valid(payload)));");
    if (!schema) return std::unexpected(ConfigError{ConfigError::Kind::storage, schema.error().to_string(), {}});
    // The hook goes in after the schema batch, so the batch's own commits go through. SQLite turns
    // a COMMIT into a rollback when the hook returns non-zero, and the hook belongs to this one
    // connection.
    if (fail_commit)
      sqlite3_commit_hook(
          db->handle(), [](void*) { return 1; }, nullptr);
    // *db is an lvalue inside the result wrapper, so the connection has to be moved out explicitly
    // to pass ownership to the caller.
    return std::move(*db);
  }

  // Read only inside open(): changing it affects connections opened afterwards, not one that is
  // already open.
  bool fail_commit = false;

 private:
  std::filesystem::path file_;
};

// The parsed id is dereferenced unchecked, so `id` must be a valid UUID literal. With a null
// base_url the field stays unset, which is different from an empty string.
Connection connection(const char* id, const char* name, ProviderKind kind, const char* base_url = nullptr) {
  Connection c{.id = *kit::uuid::Uuid::parse(id), .name = name, .provider = kind};
  if (base_url) c.base_url = base_url;
  return c;
}

const Connection openai = connection("11111111-1111-4111-8111-111111111111", "OpenAI", ProviderKind::openai);
const Connection ollama =
    connection("22222222-2222-4222-8222-222222222222", "Ollama", ProviderKind::ollama, "http://127.0.0.1:11434");

class RegistryStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name gives each test its own file, so test processes running in
    // parallel do not share a database.
    file_ = std::filesystem::temp_directory_path() /
            ("registry-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite");
    // Process ids are reused, so a file left by an aborted run could carry old rows into this
    // test.
    std::filesystem::remove(file_);
    storage_ = std::make_shared<FileStorage>(file_);
    secrets_ = std::make_shared<platform::MemorySecretStore>();
    // The store is built here rather than in a constructor, hence the optional member. It shares
    // secrets_, so a failure injected there reaches the credential calls.
    credentials_.emplace(*CredentialStore::create("svc", secrets_));
  }
  void TearDown() override { std::filesystem::remove(file_); }

  // The outer check covers a failed lookup and the inner one a missing key. Both come back as
  // "(none)", so this helper cannot tell them apart.
  std::string key(const Connection& c) {
    auto k = credentials_->key(c.id);
    return k && *k ? **k : "(none)";
  }

  std::filesystem::path file_;
  std::shared_ptr<FileStorage> storage_;
  std::shared_ptr<platform::MemorySecretStore> secrets_;
  std::optional<CredentialStore> credentials_;
  // A new store for each call, over the shared storage_. What one call sees of an earlier one has
  // to come through the database file, and flipping fail_commit between calls takes effect.
  RegistryStore registry() { return RegistryStore(storage_); }
};

TEST_F(RegistryStoreFiles, FailedCommitRollsBackButKeyChangesStay) {
  // Baseline with commits working: ollama is stored without a key and, as the later load expects,
  // becomes the default.
  ASSERT_TRUE(registry().save(ollama, std::nullopt, *credentials_, true, false));

  storage_->fail_commit = true;
  auto saved = registry().save(openai, "sk-1", *credentials_, true, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ConfigError::Kind::storage);
  auto removed = registry().remove(ollama.id, *credentials_);
  ASSERT_FALSE(removed);
  // The first removal ran with no key stored. Setting one now lets the second failed removal show
  // that the key goes although the row stays.
  ASSERT_TRUE(credentials_->set_key(ollama.id, "ollama-key"));
  ASSERT_FALSE(registry().remove(ollama.id, *credentials_));
  // Cleared before loading, so the check reads through a connection without the hook.
  storage_->fail_commit = false;

  auto now = registry().load();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->connections, std::vector<Connection>{ollama});
  EXPECT_EQ(now->default_connection_id, ollama.id);
  EXPECT_EQ(key(openai), "sk-1");    // written before the failed COMMIT
  EXPECT_EQ(key(ollama), "(none)");  // deleted before the failed COMMIT
}

TEST_F(RegistryStoreFiles, KeyringFailureSavesNothing) {
  secrets_->fail_with(platform::SecretError{platform::SecretError::Kind::locked, "the keyring is locked"});
  auto saved = registry().save(openai, "sk-1", *credentials_, true, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "Could not save the provider key in Keychain: the keyring is locked.");
  secrets_->fail_with(std::nullopt);
  // An empty list shows that the failed key write left no connection row behind.
  EXPECT_TRUE(registry().load()->connections.empty());
}

TEST_F(RegistryStoreFiles, FailedMigrationKeepsCopiedKeysOnly) {
  auto old_service = credentials_->with_service("old.service");
  ASSERT_TRUE(old_service);
  const auto account = *kit::uuid::Uuid::parse("33333333-3333-4333-8333-333333333333");
  // Puts the key where the request's CredentialSource points: under another service and an account
  // id that differs from openai.id.
  ASSERT_TRUE(old_service->set_key(account, "legacy"));
  MigrationRequest request{.migration_id = "m1",
                           .providers = {{openai, CredentialSource{"old.service", account}}},
                           .default_connection_id = std::nullopt};

  storage_->fail_commit = true;
  ASSERT_FALSE(registry().migrate(request, *credentials_));
  storage_->fail_commit = false;
  EXPECT_TRUE(registry().load()->connections.empty());
  // The outer * unwraps the call's result; the empty optional inside means that no record of "m1"
  // was kept.
  EXPECT_EQ(*registry().migration_result("m1"), std::optional<MigrationResult>());
  EXPECT_EQ(key(openai), "legacy");

  // The same request is sent again unchanged. It succeeds because the rolled-back attempt left no
  // "m1" record, and the connection keeps its id.
  auto done = registry().migrate(request, *credentials_);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->connection_ids.at(openai.id.to_string()), openai.id.to_string());
  EXPECT_EQ(*registry().migration_result("m1"), std::optional(*done));
}

TEST_F(RegistryStoreFiles, WriteRefusesADefaultThatIsNoLlmConnection) {
  auto db = storage_->open();
  ASSERT_TRUE(db);
  const Connection tarnel = connection("44444444-4444-4444-8444-444444444444", "Decide", ProviderKind::tarnel);
  // Two ways to break the rule: the default is in the list but is a tarnel connection, or its id
  // (openai) is not in a list holding only ollama. Both must give the same message.
  for (const auto& registry : {Registry{1, {tarnel}, tarnel.id, {}}, Registry{1, {ollama}, openai.id, {}}}) {
    auto written = write_registry(*db, registry);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "The default chat provider must be an LLM connection.");
  }
}

TEST(RegistryRules, SameTargetAndNames) {
  Connection a = openai;
  Connection b = openai;
  b.base_url = "https://api.openai.com/v1/";  // the default endpoint with a trailing "/"
  EXPECT_TRUE(has_same_target(a, b));
  b.base_url = "   ";  // blank: the default endpoint
  EXPECT_TRUE(has_same_target(a, b));
  // Only the scheme's case differs from the default endpoint, and that already counts as another
  // target.
  b.base_url = "HTTPS://api.openai.com/v1";
  EXPECT_FALSE(has_same_target(a, b));
  b.provider = ProviderKind::openrouter;
  b.base_url.reset();
  EXPECT_FALSE(has_same_target(a, b));
  Connection l1 = connection("55555555-5555-4555-8555-555555555555", "L1", ProviderKind::brask);
  Connection l2 = l1;
  // For this provider the model id is part of the target: set on one side only it separates the
  // two, and equal on both sides it joins them again.
  l2.model_id = "qwen3-0.6b-q4_k_m";
  EXPECT_FALSE(has_same_target(l1, l2));
  l1.model_id = l2.model_id;
  EXPECT_TRUE(has_same_target(l1, l2));

  EXPECT_TRUE(same_name_ignoring_ascii_case("Work AI", "wORK ai"));
  // The first letters are C3 89 and C3 A9, whose last bytes differ by 0x20, the same gap as
  // between "A" and "a". Folding that bit on every byte would wrongly match them.
  EXPECT_FALSE(same_name_ignoring_ascii_case("\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"));  // only ASCII folds
  EXPECT_FALSE(same_name_ignoring_ascii_case("ab", "abc"));
}

}  // namespace
}  // namespace brask::config
