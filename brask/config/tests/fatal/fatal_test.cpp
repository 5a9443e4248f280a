// Built-in catalogs that fail their checks end the process with status 1 and
// the reason on standard error. This program links catalog texts that fail.
#include <gtest/gtest.h>

#include "brask/config/connection.h"
#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "brask/config/openai_catalog.h"

namespace {

using ::testing::ExitedWithCode;

TEST(BuiltInCatalogFailure, OpenAIModelCatalog) {
  EXPECT_EXIT(brask::provider::openai_metadata("m"), ExitedWithCode(1),
              "^Invalid bundled OpenAI model catalog: Unsupported or empty OpenAI model catalog\n$");
}

TEST(BuiltInCatalogFailure, LocalModelCatalog) {
  EXPECT_EXIT(brask::local::models::catalog(), ExitedWithCode(1),
              "^checked-in local model catalog: missing field `disable_thinking` at line 5 column 45\n$");
}

TEST(BuiltInCatalogFailure, DecisionModelCatalogReachedThroughAConnectionCheck) {
  const brask::config::Connection c{.name = "Local", .provider = brask::config::ProviderKind::tarnel, .model_id = "d"};
  EXPECT_EXIT((void)c.validate(), ExitedWithCode(1),
              "^checked-in decision model catalog: unknown variant `onnx`, expected `tarnel` or `skerrow` at line 1 "
              "column 81\n$");
}

}  // namespace
