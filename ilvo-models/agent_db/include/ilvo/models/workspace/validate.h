// The whole-workspace check: one walk over a workspace document in a fixed
// order, stopping at the first rule that fails. It never changes the document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/models/error.h"
#include "ilvo/models/workspace/records.h"

namespace ilvo::models::workspace {

// The display layout of one workspace session.
struct WorkspaceLayout {
  std::string selected_tool = "logs";
  std::optional<std::string> viewport_preset;
  bool bottom_panel = false;
  bool chat_presented = true;
  static WorkspaceLayout default_layout() { return {}; }
  friend bool operator==(const WorkspaceLayout&, const WorkspaceLayout&) = default;
};

// What the check reads of the chat records; the rest of a chat is not judged.
struct WorkspaceActivityState {
  std::string status;
};
struct WorkspaceCompletedWorkState {
  double elapsedTime = 0;
  std::vector<WorkspaceActivityState> activities;
};
struct WorkspaceMessageState {
  std::string id;
  std::string role;
  std::optional<WorkspaceDecision> decision;
  std::optional<WorkspaceCompletedWorkState> completedWork;
};
struct WorkspaceConversationState {
  std::string id;
  std::optional<std::string> scrollMessageID;
  std::vector<WorkspaceMessageState> messages;
};
struct WorkspaceChatState {
  std::vector<WorkspaceConversationState> conversations;
  std::optional<std::string> selectedConversationID;
  std::uint64_t nextSequence = 2;
  WorkspaceTokenUsageMap usage;
};

struct WorkspaceSessionState {
  WorkspacePages pages;
  std::string selected_tool = "logs";
  std::optional<std::string> viewport_preset;
  std::optional<std::string> user_agent_override;
  std::optional<double> last_opened_at;
  std::optional<std::string> last_url;
  WorkspaceChatState chat;
  // The rest of the row; the check does not judge them.
  std::optional<std::int64_t> position;
  bool is_closed = false;
  bool network_paused = false;
  bool bottom_panel = false;
  bool chat_presented = true;
};

struct WorkspaceProjectState {
  WorkspaceProject project;
  WorkspaceChatState chat;
};

struct WorkspaceState {
  std::uint32_t format = 1;
  std::vector<WorkspaceProjectState> projects;
  std::optional<std::string> selectedProjectID;
  std::map<std::string, WorkspaceSessionState> sessions;  // ascending byte order
  std::vector<std::string> tab_order;
  std::optional<std::string> selected_session_id;
  WorkspaceChatState global_chat;
  std::vector<std::string> closed_sessions;  // in reading order
};

// What the check reads of a chat's records.
WorkspaceCompletedWorkState completed_work_state(const WorkspaceCompletedWork& work);
WorkspaceMessageState message_state(const WorkspaceMessage& message);
WorkspaceChatState chat_state(const WorkspaceChats& chats, const WorkspaceTokenUsageMap& usage);
WorkspaceChatState chat_state(const WorkspaceGlobalChat& chat);
// A project of the document with the check's view of its chat.
WorkspaceProjectState project_state(WorkspaceProject project);

// True for the four UUID text forms (simple, hyphenated, braced, URN).
bool is_uuid_text(std::string_view text);

Result<void> validate_workspace_state(const WorkspaceState& state);

// Projects judged one at a time, each as validate_workspace_state judges a
// document that holds the projects admitted before it and this one and
// nothing else (the project rules, then the project chats); an admitted
// project is remembered, a refused one is not. Each call costs the project
// alone, whatever was admitted before.
class ProjectAdmission {
 public:
  ProjectAdmission();
  ~ProjectAdmission();
  ProjectAdmission(const ProjectAdmission&) = delete;
  ProjectAdmission& operator=(const ProjectAdmission&) = delete;
  Result<void> admit(const WorkspaceProjectState& project);

 private:
  struct Accepted;
  std::unique_ptr<Accepted> accepted_;
};
// One message as validate_workspace_state judges it inside a workspace that
// holds nothing else: every rule but uniqueness across the workspace.
Result<void> validate_workspace_message(const WorkspaceMessageState& message);

}  // namespace ilvo::models::workspace
