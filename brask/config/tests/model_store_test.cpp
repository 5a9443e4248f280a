#include "brask/config/model_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/json/json.h"

namespace {

using brask::config::ModelStore;
using brask::config::ModelStoreConfiguration;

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

  for (const ModelStore& bad : {ModelStore("/m\xff"), ModelStore("/m", {{"a", "/\xc3"}})}) {
    auto r = bad.configuration().to_text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
