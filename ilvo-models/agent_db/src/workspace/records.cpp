#include "ilvo/models/workspace/records.h"

#include <utility>

namespace ilvo::models::workspace {

std::string workspace_reasoning_effort() { return "medium"; }
std::string workspace_chat_speed() { return "standard"; }

WorkspaceTokenUsage to_token_usage(WorkspaceTokenUsageFields f) {
  WorkspaceTokenUsage out{std::move(static_cast<WorkspaceTokenCounts&>(f))};
  out.modelCalls = f.modelCalls.value_or(f.reportedModelCalls);
  return out;
}

ReadResult<WorkspacePages> parse_workspace_pages(std::string_view text) {
  return kit::json::from_text<WorkspacePages>(text);
}

ReadResult<WorkspaceProjects> parse_workspace_projects(std::string_view text) {
  return kit::json::from_text<WorkspaceProjects>(text);
}

ReadResult<WorkspaceProjectModel> parse_workspace_project_model(const kit::json::Value& value) {
  return kit::json::from_value<WorkspaceProjectModel>(value);
}

ReadResult<WorkspaceDecision> parse_workspace_decision(std::string_view text) {
  return kit::json::from_text<WorkspaceDecision>(text);
}

ReadResult<WorkspaceTokenUsageMap> parse_workspace_usage(std::string_view text) {
  auto fields = kit::json::from_text<std::map<std::string, WorkspaceTokenUsageFields>>(text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  WorkspaceTokenUsageMap out;
  for (auto& [key, value] : *fields) out.emplace_hint(out.end(), key, to_token_usage(std::move(value)));
  return out;
}

}  // namespace ilvo::models::workspace
