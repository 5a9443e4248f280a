/*
 * Gives the loader and the row checks typed entries to the JSON reader for page tabs, project
 * lists and, from an already parsed value, project models.
 */
#include "ilvo/models/workspace/records.h"

namespace ilvo::models::workspace {

ReadResult<WorkspacePages> parse_workspace_pages(std::string_view text) {
  return kit::json::from_text<WorkspacePages>(text);
}

ReadResult<WorkspaceProjects> parse_workspace_projects(std::string_view text) {
  return kit::json::from_text<WorkspaceProjects>(text);
}

ReadResult<WorkspaceProjectModel> parse_workspace_project_model(const kit::json::Value& value) {
  return kit::json::from_value<WorkspaceProjectModel>(value);
}

}  // namespace ilvo::models::workspace
