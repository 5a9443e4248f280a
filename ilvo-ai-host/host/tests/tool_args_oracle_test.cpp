// Reads every case of the reference corpus (data/tool_args_corpus.jsonl,
// answered by the Rust records in oracle/ into data/tool_args_oracle.jsonl)
// into the browser tools' argument records and compares outcomes: the
// decoded record written back, or the exact error message with its
// position, from text and from a parsed Value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ilvo/host/browser_tool_args.h"
#include "test_support/serde_oracle.h"

namespace ilvo::host {
namespace {

using test_support::oracle::target;
using test_support::oracle::Target;

TEST(ToolArgsOracle, MatchesReferenceMessagesAndValues) {
  const std::map<std::string, Target> targets = {
      {"IlvoCurrentPageArgs", target<IlvoCurrentPageArgs>()},
      {"IlvoCaptureArgs", target<IlvoCaptureArgs>()},
      {"IlvoNavigateArgs", target<IlvoNavigateArgs>()},
      {"IlvoReadArgs", target<IlvoReadArgs>()},
      {"IlvoRecallArgs", target<IlvoRecallArgs>()},
      {"IlvoRecallVisualArgs", target<IlvoRecallVisualArgs>()},
      {"IlvoObserveArgs", target<IlvoObserveArgs>()},
      {"IlvoFindArgs", target<IlvoFindArgs>()},
      {"IlvoActionArgs", target<IlvoActionArgs>()},
      {"IlvoWaitAndActCondition", target<IlvoWaitAndActCondition>()},
      {"IlvoWaitAndActAction", target<IlvoWaitAndActAction>()},
      {"IlvoWaitAndActArgs", target<IlvoWaitAndActArgs>()},
      {"BeginTaskArgs", target<BeginTaskArgs>()},
      {"TextValue", target<delegate::TextValue>()},
      {"Args", target<delegate::Args>()},
      {"FinishCondition", target<FinishCondition>()},
      {"TaskMode", target<TaskMode>()},
      {"IlvoObservationMode", target<IlvoObservationMode>()},
      {"IlvoHTMLMode", target<IlvoHTMLMode>()},
  };
  EXPECT_GE(test_support::oracle::check_oracle_file(std::string(ILVO_HOST_TEST_DATA_DIR) + "/tool_args_oracle.jsonl",
                                                    targets),
            178u);
}

}  // namespace
}  // namespace ilvo::host
