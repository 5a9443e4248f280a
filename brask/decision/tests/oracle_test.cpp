// Reads every case of the reference corpus (data/decision_corpus.jsonl,
// answered by the Rust records in oracle/ into data/decision_oracle.jsonl)
// into the answer and OpenAI reply records and compares outcomes: the decoded
// record written back, or the exact error message with its position, from
// text and from a parsed Value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "brask/decision/openai.h"
#include "brask/decision/response.h"
#include "test_support/serde_oracle.h"

namespace {

using test_support::oracle::target;
using test_support::oracle::Target;

TEST(DecisionRecordsOracle, MatchesReferenceMessagesAndValues) {
  namespace d = brask::decision;
  const std::map<std::string, Target> targets = {
      {"DecisionResponse", target<d::DecisionResponse>()},
      {"Answer", target<d::Answer>()},
      {"Usage", target<d::Usage>()},
      {"openai::Response", target<d::openai::Response>()},
      {"openai::WireAnswer", target<d::openai::NamedAnswer>()},
      {"openai::ScoreProbability", target<d::openai::ScoreProbability>()},
  };
  // Above zero: the golden file was found and read.
  EXPECT_GT(test_support::oracle::check_oracle_file(
                std::string(BRASK_DECISION_TEST_DATA_DIR) + "/decision_oracle.jsonl", targets),
            0u);
}

}  // namespace
