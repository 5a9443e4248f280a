// The browser's workspace as JSON inside the agent database: page tabs of a
// workspace session, the project list and a project's model (the chat
// records are in chats.h). Reading checks form only; the rules on values
// belong to the workspace validation and project checks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/workspace/chats.h"
#include "kit/json/error.h"
#include "kit/json/json.h"
#include "kit/json/value.h"

namespace ilvo::models::workspace {

// Reading does not compare the two members: one url with a currentIndex of 7 still reads, so check
// the index before using it on urls.
struct WorkspaceNavigationHistory {
  std::vector<std::string> urls;
  std::uint64_t currentIndex = 0;
  friend bool operator==(const WorkspaceNavigationHistory&, const WorkspaceNavigationHistory&) = default;
};

// The optional members keep an absent key apart from a stored value:
// restoresLegacyNavigationHistory can be absent, false or true, and code that tests it must handle
// all three.
struct WorkspacePage {
  std::string id;
  std::optional<bool> restoresLegacyNavigationHistory;
  std::optional<WorkspaceNavigationHistory> navigationHistory;
  std::optional<std::string> url;
  std::optional<double> lastOpenedAt;
  bool isNetworkPaused = false;
  friend bool operator==(const WorkspacePage&, const WorkspacePage&) = default;
};

// The selection is held as read and may name a tab that is not in pageTabs.
struct WorkspacePages {
  std::vector<WorkspacePage> pageTabs;
  std::optional<std::string> selectedPageTabID;
  friend bool operator==(const WorkspacePages&, const WorkspacePages&) = default;
};

// The initializers serve models built in code, while the record declaration below names the same
// two functions for keys absent from JSON. Change both places together or the two paths will give
// different defaults.
struct WorkspaceProjectModel {
  std::string model_id;
  std::string effort = workspace_reasoning_effort();
  std::string speed = workspace_chat_speed();
  friend bool operator==(const WorkspaceProjectModel&, const WorkspaceProjectModel&) = default;
};

// Equality includes the whole chat. Conversations and messages stored without an id get a new
// random one at each read, so two reads of the same text can compare unequal.
struct WorkspaceProject {
  std::string id;
  std::string name;
  std::optional<WorkspaceProjectModel> model;
  std::vector<std::string> groupIDs;
  WorkspaceGlobalChat chat;
  std::vector<std::string> sessionOrder;
  friend bool operator==(const WorkspaceProject&, const WorkspaceProject&) = default;
};

struct WorkspaceProjects {
  std::vector<WorkspaceProject> projects;
  std::optional<std::string> selectedProjectID;
  friend bool operator==(const WorkspaceProjects&, const WorkspaceProjects&) = default;
};

// ------------------------------------------------------------ readers
// Each reads one column text (exactly one JSON value, white space around it)
// or fails with the reader's message and position.

ReadResult<WorkspacePages> parse_workspace_pages(std::string_view text);
// The result is the whole list or an error, so one malformed project costs the caller all the
// others too.
ReadResult<WorkspaceProjects> parse_workspace_projects(std::string_view text);
// The parsed `model_json` of a project; no position in messages.
ReadResult<WorkspaceProjectModel> parse_workspace_project_model(const kit::json::Value& value);

}  // namespace ilvo::models::workspace

// This and the specializations below must be declared before any code that would instantiate the
// primary template for these types.
template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceNavigationHistory> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceNavigationHistory;
  // Both keys use field, not defaulted, so a history object without currentIndex is an error and
  // does not start at 0.
  return Record{"WorkspaceNavigationHistory", field("urls", &R::urls), field("currentIndex", &R::currentIndex)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspacePage> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspacePage;
  // A page given as {} reads with an empty id, no history and an unpaused network.
  return Record{"WorkspacePage",
                defaulted("id", &R::id),
                optional("restoresLegacyNavigationHistory", &R::restoresLegacyNavigationHistory, trailing),
                optional("navigationHistory", &R::navigationHistory, trailing),
                optional("url", &R::url, trailing),
                optional("lastOpenedAt", &R::lastOpenedAt, trailing),
                defaulted("isNetworkPaused", &R::isNetworkPaused)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspacePages> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspacePages;
  return Record{"WorkspacePages", defaulted("pageTabs", &R::pageTabs),
                optional("selectedPageTabID", &R::selectedPageTabID, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceProjectModel> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceProjectModel;
  // An unknown key is an error here, unlike in the chat records. {"model_id": "m"} reads with the
  // default effort and speed, but adding a key "x" makes it fail.
  return Record{"WorkspaceProjectModel", deny_unknown, field("model_id", &R::model_id),
                defaulted("effort", &R::effort, ilvo::models::workspace::workspace_reasoning_effort),
                defaulted("speed", &R::speed, ilvo::models::workspace::workspace_chat_speed)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceProject> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceProject;
  // Only sessionOrder may be left out. A new key must be declared here before any text carries it,
  // because deny_unknown rejects the rest.
  return Record{"WorkspaceProject",        deny_unknown,
                field("id", &R::id),       field("name", &R::name),
                field("model", &R::model), field("groupIDs", &R::groupIDs),
                field("chat", &R::chat),   defaulted("sessionOrder", &R::sessionOrder)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceProjects> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceProjects;
  // Here {} is a valid document with no projects and no selection, although each project inside
  // the list is read strictly.
  return Record{"WorkspaceProjects", defaulted("projects", &R::projects),
                optional("selectedProjectID", &R::selectedProjectID, trailing)};
}();
