// Recall of the current turn's page evidence: the browser keeps every
// observation, so recall fetches the stored ones by id and renders them
// again locally, as query-directed passages or as literal field records.
// Every recalled passage is also retained in the reading working set, but
// only once the whole output was built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/client.h"
#include "ilvo/host/browser_tool_args.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/tool_calls.h"

namespace ilvo::host {

inline constexpr std::size_t passage_recall_budget = 12000;
inline constexpr std::size_t field_recall_budget = 32768;
inline constexpr std::size_t recall_max_ids = 32;

extern const std::string recall_passage_header;
extern const std::string recall_field_header;

struct RecalledSource {
  std::string text;
  bool clipped = false;
};

// One source of a passage recall within `budget` characters.
ToolOperationResult<RecalledSource> recalled_source_output(std::size_t index, const client::PageReadData& read,
                                                           std::size_t budget);

// The recall tool's body.
ToolOperationResult<brask::harness::toolkit::ToolOutput> recall_evidence(ObservationScope& scope,
                                                                         const client::IlvoClient& client,
                                                                         const std::optional<std::string>& pinned,
                                                                         const IlvoRecallArgs& args);

namespace field_recall {

// The fields collapsed, checked and without repeats (ignoring letter case),
// or none when none were given.
ToolOperationResult<std::optional<std::vector<std::string>>> normalize_fields(
    const std::optional<std::vector<std::string>>& fields, bool query_present);

ToolOperationResult<brask::harness::toolkit::ToolOutput> recall_fields(ObservationScope& scope,
                                                                       const client::IlvoClient& client,
                                                                       const std::optional<std::string>& pinned,
                                                                       const std::vector<std::string>& ids,
                                                                       const std::vector<std::string>& fields);

}  // namespace field_recall
}  // namespace ilvo::host
