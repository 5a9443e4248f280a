// Reads every case of the reference corpus (data/config_corpus.jsonl,
// answered by the Rust records in oracle/ into data/config_oracle.jsonl)
// into the connection and catalog records and compares outcomes: the decoded
// record written back, or the exact error message with its position, from
// text and from a parsed Value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "brask/config/connection.h"
#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "brask/config/model_store.h"
#include "brask/config/openai_catalog.h"
#include "brask/config/registry_store.h"
#include "test_support/serde_oracle.h"

namespace {

using test_support::oracle::target;
using test_support::oracle::Target;

TEST(ConfigRecordsOracle, MatchesReferenceMessagesAndValues) {
  namespace decision = brask::decision::local;
  namespace local = brask::local::models;
  const std::map<std::string, Target> targets = {
      {"ProviderKind", target<brask::config::ProviderKind>()},
      {"Connection", target<brask::config::Connection>()},
      {"Registry", target<brask::config::Registry>()},
      {"ModelStoreConfiguration", target<brask::config::ModelStoreConfiguration>()},
      {"OpenAIModelStatus", target<brask::provider::OpenAIModelStatus>()},
      {"CredentialSource", target<brask::config::CredentialSource>()},
      {"MigrationItem", target<brask::config::MigrationItem>()},
      {"MigrationRequest", target<brask::config::MigrationRequest>()},
      {"MigrationResult", target<brask::config::MigrationResult>()},
      {"ImportItem", target<brask::config::ImportItem>()},
      {"OpenAIModelMetadata", target<brask::provider::OpenAIModelMetadata>()},
      {"OpenAIModelCatalog", target<brask::provider::OpenAIModelCatalog>()},
      {"local::Manifest", target<local::Manifest>()},
      {"local::Catalog", target<local::Catalog>()},
      {"decision::ModelEngine", target<decision::ModelEngine>()},
      {"decision::ModelFile", target<decision::ModelFile>()},
      {"decision::Manifest", target<decision::Manifest>()},
      {"decision::Catalog", target<decision::Catalog>()},
  };
  EXPECT_GT(test_support::oracle::check_oracle_file(std::string(BRASK_CONFIG_TEST_DATA_DIR) + "/config_oracle.jsonl",
                                                    targets),
            140u);
}

}  // namespace
