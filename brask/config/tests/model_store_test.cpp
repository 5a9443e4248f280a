/*
 * Checks the model store's JSON configuration and the store built from the user's settings. One
 * path reads text into a configuration, validates it in from_configuration and writes it back. The
 * other starts at configured, which joins the models folder from the environment with the folders
 * remembered in the data folder. The two differ in strictness: configured may yield a relative
 * folder, which from_configuration refuses.
 */
#include "brask/config/model_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/uuid/uuid.h"
#include "test_support/scoped_env.h"

namespace {

using brask::config::ModelStore;
using brask::config::ModelStoreConfiguration;

// Takes a text through reading, checking and writing, and returns the message of the first stage
// that fails. The "ok: " prefix keeps a written configuration apart from an error text.
std::string build(std::string_view text) {
  auto config = kit::json::from_text<ModelStoreConfiguration>(text);
  if (!config) return config.error().to_string();
  auto store = ModelStore::from_configuration(std::move(*config));
  if (!store) return store.error().to_string();
  return "ok: " + *store->configuration().to_text();
}

TEST(ModelStoreConfiguration, ReadsChecksAndWrites) {
  const std::string refused = "Local decision models require absolute host-owned model directories.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"directory": "/"})", R"(ok: {"directory":"/","modelDirectories":{}})"},
      {R"({"modelDirectories": {"z": "/z", "a": "/a"}, "directory": "/m"})",
       R"(ok: {"directory":"/m","modelDirectories":{"a":"/a","z":"/z"}})"},
      // Ids are neither trimmed nor looked up in the catalog.
      {R"({"directory": "/m", "modelDirectories": {" x": "/x"}})",
       R"(ok: {"directory":"/m","modelDirectories":{" x":"/x"}})"},
      {R"({"directory": "Models"})", refused},
      {R"({"directory": "/m", "modelDirectories": {"   ": "/x"}})", refused},
      {R"({"directory": "/m", "modelDirectories": {"": "/x"}})", refused},
      {R"({"directory": "/m", "modelDirectories": {"\u3000": "/x"}})", refused},
      {R"({"directory": "/m", "modelDirectories": {"a": "x"}})", refused},
      {R"({"directory": "/m", "extra": 1})",
       "unknown field `extra`, expected `directory` or `modelDirectories` at line 1 column 27"},
      {R"({"directory": "/m", "directory": "/n"})", "duplicate field `directory` at line 1 column 31"},
      {R"({"modelDirectories": {}})", "missing field `directory` at line 1 column 24"},
      {R"({"directory": 1})", "invalid type: integer `1`, expected path string at line 1 column 15"},
      {R"({"directory": "/m", "modelDirectories": null})", "invalid type: null, expected a map at line 1 column 44"},
      {R"(["/m"])", R"(ok: {"directory":"/m","modelDirectories":{}})"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(build(text), expected) << text;
}

TEST(ModelStoreConfiguration, RoundTripsAndRefusesPathsWithoutJsonForm) {
  const ModelStore store("/m");
  auto text = store.configuration().to_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"directory":"/m","modelDirectories":{}})");
  auto back = kit::json::from_text<ModelStoreConfiguration>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, store.configuration());

  // The byte ff cannot occur in UTF-8, and c3 needs a second byte after it. One store has the bad
  // path as its common folder and the other in a model's entry. Both can be constructed; only
  // writing them as JSON fails.
  for (const ModelStore& bad : {ModelStore("/m\xff"), ModelStore("/m", {{"a", "/\xc3"}})}) {
    auto r = bad.configuration().to_text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace

namespace {

// The Brask folders under a fresh temporary folder, named by the environment.
class ModelStoreConfigured : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_); }
  void TearDown() override { std::filesystem::remove_all(root_); }

  test_support::ScopedEnv env_;
  const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("brask-store-" + kit::uuid::new_v4().to_string());
};

TEST_F(ModelStoreConfigured, JoinsTheModelsFolderAndTheRememberedFolders) {
  env_.set("BRASK_DATA_DIR", (root_ / "data").string());
  env_.set("BRASK_MODELS_DIR", (root_ / "models").string());
  // The folder must exist before remember is called, because it resolves the path on disk. The
  // models folder is never created, and configured still returns it.
  std::filesystem::create_directories(root_ / "own");
  using brask::config::model_locations::BraskLocationStorage;
  using brask::config::model_locations::ModelLocationStore;
  ASSERT_TRUE(ModelLocationStore(std::make_shared<BraskLocationStorage>(root_ / "data")).remember("m1", root_ / "own"));

  auto store = ModelStore::configured();
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(store->directory(), root_ / "models");
  // The remembered folder comes back in canonical form, so the expected path is resolved the same
  // way in case the temporary folder is reached through a link.
  EXPECT_EQ(store->directory_for("m1"), std::filesystem::canonical(root_ / "own"));
  EXPECT_EQ(store->directory_for("m2"), root_ / "models");
}

TEST_F(ModelStoreConfigured, WithoutHomeTheRelativeFolderIsRefusedAcrossProcesses) {
  // Keeps the location file inside the temporary root, so that only the models folder is affected
  // by the missing HOME.
  env_.set("BRASK_DATA_DIR", (root_ / "data").string());
  env_.set("BRASK_MODELS_DIR", nullptr);
  env_.set("HOME", nullptr);
  auto store = ModelStore::configured();
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(store->directory(), "Models");
  // A relative path would name another folder in a process with a different working directory, so
  // a configuration that is handed over must be absolute.
  EXPECT_EQ(ModelStore::from_configuration(store->configuration()).error().to_string(),
            "Local decision models require absolute host-owned model directories.");
}

}  // namespace
