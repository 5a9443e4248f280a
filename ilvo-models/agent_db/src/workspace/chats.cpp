/*
 * Supplies default texts and fresh ids for workspace chats, and turns the field structs read from
 * chat documents into the model types, filling in or dropping what does not fit. New ids come from
 * one process-wide random source behind a mutex. The parse functions pass their text to the shared
 * JSON reader, which picks the conversion by the result type.
 */
#include "ilvo/models/workspace/chats.h"

#include <mutex>
#include <utility>

namespace ilvo::models::workspace {
namespace {

struct ChatIdRandom {
  std::mutex lock;
  kit::uuid::RandomSource source;  // empty: the system generator
};

// Built on first use, which C++ makes safe across threads, so no static initialization order
// matters.
ChatIdRandom& chat_id_random() {
  static ChatIdRandom random;
  return random;
}

}  // namespace

std::string workspace_reasoning_effort() { return "medium"; }
std::string workspace_chat_speed() { return "standard"; }
std::string workspace_model_verification() { return "unverified"; }
std::string workspace_activity_status() { return "completed"; }

// The lock is held while the source runs, so a source must not call back into this function or
// into the setter.
std::string new_chat_id() {
  auto& random = chat_id_random();
  std::lock_guard guard(random.lock);
  return (random.source ? kit::uuid::new_v4(random.source) : kit::uuid::new_v4()).to_string();
}

// Returns the previous source so that a caller can put it back later; an empty source selects the
// system generator again.
kit::uuid::RandomSource set_chat_id_random_source(kit::uuid::RandomSource source) {
  auto& random = chat_id_random();
  std::lock_guard guard(random.lock);
  return std::exchange(random.source, std::move(source));
}

WorkspaceChatModel default_chat_model() { return {}; }

bool is_usable(const WorkspaceChatConfiguration& configuration) {
  const auto& m = configuration.model;
  return !m.id.empty() && !m.provider.empty() && !m.modelID.empty();
}

WorkspaceTokenUsage to_token_usage(WorkspaceTokenUsageFields f) {
  WorkspaceTokenUsage out{std::move(static_cast<WorkspaceTokenCounts&>(f))};
  // Without a stored total, the reported calls stand in: no modelCalls and 3 reported calls give
  // 3.
  out.modelCalls = f.modelCalls.value_or(f.reportedModelCalls);
  return out;
}

WorkspaceChats to_chats(WorkspaceChatsFields f) {
  WorkspaceChats out;
  if (f.conversations) out.conversations = std::move(*f.conversations);
  // 2 is also the lowest sequence check_chat accepts.
  out.nextSequence = f.nextSequence.value_or(2);
  // A selection that names no conversation of the list is dropped, silently.
  const auto& selected = f.selectedConversationID;
  for (const auto& c : out.conversations)
    if (selected && c.id == *selected) {
      // This moves from the string that `selected` refers to, so the loop must not compare again.
      out.selectedConversationID = std::move(f.selectedConversationID);
      break;
    }
  return out;
}

WorkspaceConversation detail::ConversationForm::from(StoredConversation&& c) {
  WorkspaceConversation out(std::move(static_cast<WorkspaceConversation&>(c)));
  // A configuration lacking a model id, provider or modelID is dropped; the conversation itself is
  // kept.
  if (out.chatConfiguration && !is_usable(*out.chatConfiguration)) out.chatConfiguration.reset();
  return out;
}

ReadResult<WorkspaceGlobalChat> parse_workspace_global_chat(std::string_view text) {
  return kit::json::from_text<WorkspaceGlobalChat>(text);
}

ReadResult<WorkspaceChatConfiguration> parse_workspace_chat_configuration(std::string_view text) {
  return kit::json::from_text<WorkspaceChatConfiguration>(text);
}

ReadResult<kit::json::Value> parse_workspace_mention_draft(std::string_view text) {
  return kit::json::from_text<kit::json::Value>(text);
}

ReadResult<WorkspaceCompletedWork> parse_workspace_completed_work(std::string_view text) {
  return kit::json::from_text<WorkspaceCompletedWork>(text);
}

ReadResult<WorkspaceDecision> parse_workspace_decision(std::string_view text) {
  return kit::json::from_text<WorkspaceDecision>(text);
}

ReadResult<WorkspaceTokenUsageMap> parse_workspace_usage(std::string_view text) {
  return kit::json::from_text<WorkspaceTokenUsageMap>(text);
}

}  // namespace ilvo::models::workspace
