// The chats of the workspace as JSON: the chat document (the global chat and
// every project's chat), its conversations and messages, a conversation's
// model choice, and the work, decision and token usage records a message and
// a chat carry. Every record here may be an object or an array of its values,
// skips keys it does not know, and has no required key. Reading checks form
// only; the workspace validation judges the values.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/json/error.h"
#include "kit/json/json.h"
#include "kit/json/value.h"
#include "kit/uuid/uuid.h"

namespace ilvo::models::workspace {

template <class T>
using ReadResult = std::expected<T, kit::json::Error>;

// The defaults of a project model and of a chat configuration.
std::string workspace_reasoning_effort();
std::string workspace_chat_speed();
// The verification word of a chat model object that lacks one.
std::string workspace_model_verification();
// The status of an activity entry that lacks one.
std::string workspace_activity_status();

// A fresh id for a conversation or message stored without one: a random
// version-4 UUID, lower-case hyphenated, drawn anew at every read.
std::string new_chat_id();
// Hands the random bytes behind new_chat_id() to `source` (tests); an empty
// source restores the system generator. Returns the previous source.
kit::uuid::RandomSource set_chat_id_random_source(kit::uuid::RandomSource source);

// ------------------------------------------------------------ chat model

struct WorkspaceChatModelCapabilities {
  bool supportsReasoningEffort = false;
  std::vector<std::string> supportedSpeeds;
  bool isRecommendedInChatPicker = false;
  friend bool operator==(const WorkspaceChatModelCapabilities&, const WorkspaceChatModelCapabilities&) = default;
};

// Where a chat model comes from: {"builtIn": {}} or {"configured": {}}.
struct WorkspaceSourceBuiltIn {
  friend bool operator==(const WorkspaceSourceBuiltIn&, const WorkspaceSourceBuiltIn&) = default;
};
struct WorkspaceSourceConfigured {
  friend bool operator==(const WorkspaceSourceConfigured&, const WorkspaceSourceConfigured&) = default;
};
using WorkspaceChatModelSource = std::variant<WorkspaceSourceBuiltIn, WorkspaceSourceConfigured>;

// How a chat model's provider is shown: {"adapter": {"_0": word}}, {"fireworks": {}}, ...
struct WorkspaceDisplayAdapter {
  std::string word = "openai-compatible";
  friend bool operator==(const WorkspaceDisplayAdapter&, const WorkspaceDisplayAdapter&) = default;
};
struct WorkspaceDisplayFireworks {
  friend bool operator==(const WorkspaceDisplayFireworks&, const WorkspaceDisplayFireworks&) = default;
};
struct WorkspaceDisplayAmazonBedrock {
  friend bool operator==(const WorkspaceDisplayAmazonBedrock&, const WorkspaceDisplayAmazonBedrock&) = default;
};
struct WorkspaceDisplayBaseten {
  friend bool operator==(const WorkspaceDisplayBaseten&, const WorkspaceDisplayBaseten&) = default;
};
using WorkspaceChatDisplayProvider = std::variant<WorkspaceDisplayAdapter, WorkspaceDisplayFireworks,
                                                  WorkspaceDisplayAmazonBedrock, WorkspaceDisplayBaseten>;

// Member defaults are those of the default chat model; a chat model object
// read without `verification` gets workspace_model_verification() instead.
struct WorkspaceChatModel {
  using Source = WorkspaceChatModelSource;
  using Provider = WorkspaceChatDisplayProvider;
  std::string id;
  std::string displayName;
  std::string provider;
  std::string modelID;
  std::optional<std::string> profileName;
  std::optional<std::string> profileID;
  WorkspaceChatModelSource source = WorkspaceSourceConfigured{};
  std::optional<std::uint64_t> createdAt;
  std::string verification;
  WorkspaceChatModelCapabilities capabilities;
  WorkspaceChatDisplayProvider displayProvider = WorkspaceDisplayAdapter{};
  friend bool operator==(const WorkspaceChatModel&, const WorkspaceChatModel&) = default;
};

// Where a whole chat model is absent.
WorkspaceChatModel default_chat_model();

// The model paired with the Qeth decision provider: {"localQwen": {}} or {"configured": {"_0": model}}.
struct WorkspacePairedLocalQwen {
  friend bool operator==(const WorkspacePairedLocalQwen&, const WorkspacePairedLocalQwen&) = default;
};
struct WorkspacePairedConfigured {
  WorkspaceChatModel model;
  friend bool operator==(const WorkspacePairedConfigured&, const WorkspacePairedConfigured&) = default;
};
using WorkspaceQethPairedModel = std::variant<WorkspacePairedLocalQwen, WorkspacePairedConfigured>;

struct WorkspaceChatConfiguration {
  WorkspaceChatModel model;
  std::string effort = workspace_reasoning_effort();
  std::string speed = workspace_chat_speed();
  std::optional<WorkspaceQethPairedModel> qethPairedModel;
  friend bool operator==(const WorkspaceChatConfiguration&, const WorkspaceChatConfiguration&) = default;
};

// A configuration a conversation can use: its model names an entry, a provider and a model.
bool is_usable(const WorkspaceChatConfiguration& configuration);

// ------------------------------------------- work, decision and usage

struct WorkspaceActivity {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  std::string status = workspace_activity_status();
  friend bool operator==(const WorkspaceActivity&, const WorkspaceActivity&) = default;
};

struct WorkspaceToolImage {
  std::string mime_type;
  std::string data;
  friend bool operator==(const WorkspaceToolImage&, const WorkspaceToolImage&) = default;
};

struct WorkspaceToolAction {
  std::string id;
  std::string tool_name;
  std::string status;
  std::string arguments;
  std::optional<std::string> output;
  bool output_truncated = false;
  std::vector<WorkspaceToolImage> images;
  friend bool operator==(const WorkspaceToolAction&, const WorkspaceToolAction&) = default;
};

struct WorkspaceCompletedWork {
  std::vector<WorkspaceActivity> activities;
  double elapsedTime = 0;
  std::optional<bool> wasInterrupted;  // absent is a third state
  // Keys in byte order; a key given twice keeps the later value. Absent differs from empty.
  std::optional<std::map<std::string, WorkspaceToolAction>> actions;
  friend bool operator==(const WorkspaceCompletedWork&, const WorkspaceCompletedWork&) = default;
};

enum class WorkspaceDecisionStatus : std::uint8_t { done, uncertain, blocked, stalled, limit };

struct WorkspaceDecision {
  WorkspaceDecisionStatus status = WorkspaceDecisionStatus::uncertain;
  std::uint64_t actions = 0;
  std::optional<double> confidence;
  friend bool operator==(const WorkspaceDecision&, const WorkspaceDecision&) = default;
};

struct WorkspaceContextPricingUsage {
  double uncachedInput = 0;
  double cachedInput = 0;
  double output = 0;
  friend bool operator==(const WorkspaceContextPricingUsage&, const WorkspaceContextPricingUsage&) = default;
};

// What a stored usage value and the usage the system sees have in common.
struct WorkspaceTokenCounts {
  std::uint64_t reportedModelCalls = 0;
  std::uint64_t knownTokens = 0;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t providerReportedTotalTokens = 0;
  std::uint64_t cachedInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
  std::uint64_t toolUsePromptTokens = 0;
  std::uint64_t reasoningTokens = 0;
  std::optional<double> providerReportedCostUSD;
  std::optional<WorkspaceContextPricingUsage> contextPricingUsage;
  friend bool operator==(const WorkspaceTokenCounts&, const WorkspaceTokenCounts&) = default;
};

// One value of a token usage map as stored.
struct WorkspaceTokenUsageFields : WorkspaceTokenCounts {
  std::optional<std::uint64_t> modelCalls;
  friend bool operator==(const WorkspaceTokenUsageFields&, const WorkspaceTokenUsageFields&) = default;
};

// The usage the rest of the system sees: the model call count is always set.
struct WorkspaceTokenUsage : WorkspaceTokenCounts {
  std::uint64_t modelCalls = 0;
  friend bool operator==(const WorkspaceTokenUsage&, const WorkspaceTokenUsage&) = default;
};

// Keys in byte order; a key given twice keeps the later value.
using WorkspaceTokenUsageMap = std::map<std::string, WorkspaceTokenUsage>;

WorkspaceTokenUsage to_token_usage(WorkspaceTokenUsageFields fields);

// ------------------------------------------------------------------ chats

struct WorkspaceMessage {
  std::string id;  // a fresh new_chat_id() when stored without one
  std::string role = "status";
  std::string content;
  std::optional<std::string> referenceContext;
  std::optional<WorkspaceCompletedWork> completedWork;
  std::optional<WorkspaceDecision> decision;
  friend bool operator==(const WorkspaceMessage&, const WorkspaceMessage&) = default;
};

struct WorkspaceConversation {
  std::string id;  // a fresh new_chat_id() when stored without one
  std::string title = "Chat";
  std::string draft;
  std::optional<kit::json::Value> mentionDraft;
  std::optional<std::string> scrollMessageID;
  // Read from a chat document, an unusable configuration is dropped.
  std::optional<WorkspaceChatConfiguration> chatConfiguration;
  std::vector<WorkspaceMessage> messages;
  friend bool operator==(const WorkspaceConversation&, const WorkspaceConversation&) = default;
};

// The conversation list as stored.
struct WorkspaceChatsFields {
  std::optional<std::vector<WorkspaceConversation>> conversations;
  std::optional<std::string> selectedConversationID;
  std::optional<std::uint32_t> nextSequence;
};

// The conversation list as the system sees it: the selection names one of
// the conversations or is absent; the next sequence is always set.
struct WorkspaceChats {
  std::vector<WorkspaceConversation> conversations;
  std::optional<std::string> selectedConversationID;
  std::uint32_t nextSequence = 2;
  friend bool operator==(const WorkspaceChats&, const WorkspaceChats&) = default;
};

WorkspaceChats to_chats(WorkspaceChatsFields fields);

// The chat document: the workspace's global chat and every project's chat.
struct WorkspaceGlobalChat {
  WorkspaceChats chats;
  WorkspaceTokenUsageMap usage;
  bool isGlobal = false;
  bool isPresented = true;
  friend bool operator==(const WorkspaceGlobalChat&, const WorkspaceGlobalChat&) = default;
};

// ------------------------------------------------------------ readers
// Each reads one column text (exactly one JSON value, white space around it)
// or fails with the reader's message and position.

ReadResult<WorkspaceGlobalChat> parse_workspace_global_chat(std::string_view text);
// Returned as read: the usability rule belongs to chat documents only.
ReadResult<WorkspaceChatConfiguration> parse_workspace_chat_configuration(std::string_view text);
ReadResult<kit::json::Value> parse_workspace_mention_draft(std::string_view text);
ReadResult<WorkspaceCompletedWork> parse_workspace_completed_work(std::string_view text);
ReadResult<WorkspaceDecision> parse_workspace_decision(std::string_view text);
ReadResult<WorkspaceTokenUsageMap> parse_workspace_usage(std::string_view text);

// ----------------------------------------------------- stored forms

namespace detail {
// A conversation as stored, before an unusable configuration is dropped.
struct StoredConversation : WorkspaceConversation {};

struct ConversationForm {
  static WorkspaceConversation from(StoredConversation&& c);
  static StoredConversation to(const WorkspaceConversation& c) { return {c}; }
};
struct ChatsForm {
  static WorkspaceChats from(WorkspaceChatsFields&& f) { return to_chats(std::move(f)); }
  static WorkspaceChatsFields to(const WorkspaceChats& c) {
    return {c.conversations, c.selectedConversationID, c.nextSequence};
  }
};
struct TokenUsageForm {
  static WorkspaceTokenUsage from(WorkspaceTokenUsageFields&& f) { return to_token_usage(std::move(f)); }
  static WorkspaceTokenUsageFields to(const WorkspaceTokenUsage& u) {
    WorkspaceTokenUsageFields f;
    static_cast<WorkspaceTokenCounts&>(f) = u;
    f.modelCalls = u.modelCalls;
    return f;
  }
};
}  // namespace detail

}  // namespace ilvo::models::workspace

// ---------------------------------------------------------- declarations

namespace kit::json {

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceChatModelCapabilities> = [] {
  using R = ilvo::models::workspace::WorkspaceChatModelCapabilities;
  return Record{"WorkspaceChatModelCapabilities", defaulted("supportsReasoningEffort", &R::supportsReasoningEffort),
                defaulted("supportedSpeeds", &R::supportedSpeeds),
                defaulted("isRecommendedInChatPicker", &R::isRecommendedInChatPicker)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceSourceBuiltIn> = Record{"BuiltIn"};
template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceSourceConfigured> = Record{"Configured"};
template <>
inline constexpr auto external<ilvo::models::workspace::WorkspaceChatModelSource> =
    External<2>{"WorkspaceChatModelSource", {"builtIn", "configured"}};

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceDisplayAdapter> = [] {
  using R = ilvo::models::workspace::WorkspaceDisplayAdapter;
  return Record{"Adapter", defaulted("_0", &R::word, [] { return std::string("openai-compatible"); })};
}();
template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceDisplayFireworks> = Record{"Fireworks"};
template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceDisplayAmazonBedrock> = Record{"AmazonBedrock"};
template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceDisplayBaseten> = Record{"Baseten"};
template <>
inline constexpr auto external<ilvo::models::workspace::WorkspaceChatDisplayProvider> =
    External<4>{"WorkspaceChatDisplayProvider", {"adapter", "fireworks", "amazonBedrock", "baseten"}};

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceChatModel> = [] {
  using R = ilvo::models::workspace::WorkspaceChatModel;
  return Record{
      "WorkspaceChatModel",
      defaulted("id", &R::id),
      defaulted("displayName", &R::displayName),
      defaulted("provider", &R::provider),
      defaulted("modelID", &R::modelID),
      optional("profileName", &R::profileName, trailing),
      optional("profileID", &R::profileID, trailing),
      defaulted("source", &R::source, [] { return R::Source{ilvo::models::workspace::WorkspaceSourceConfigured{}}; }),
      optional("createdAt", &R::createdAt, trailing),
      defaulted("verification", &R::verification, ilvo::models::workspace::workspace_model_verification),
      defaulted("capabilities", &R::capabilities),
      defaulted("displayProvider", &R::displayProvider,
                [] { return R::Provider{ilvo::models::workspace::WorkspaceDisplayAdapter{}}; })};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspacePairedLocalQwen> = Record{"LocalQwen"};
template <>
inline constexpr auto record<ilvo::models::workspace::WorkspacePairedConfigured> = [] {
  using R = ilvo::models::workspace::WorkspacePairedConfigured;
  return Record{"Configured", defaulted("_0", &R::model, ilvo::models::workspace::default_chat_model)};
}();
template <>
inline constexpr auto external<ilvo::models::workspace::WorkspaceQethPairedModel> =
    External<2>{"WorkspaceQethPairedModel", {"localQwen", "configured"}};

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceChatConfiguration> = [] {
  using R = ilvo::models::workspace::WorkspaceChatConfiguration;
  return Record{"WorkspaceChatConfiguration",
                defaulted("model", &R::model, ilvo::models::workspace::default_chat_model),
                defaulted("effort", &R::effort, ilvo::models::workspace::workspace_reasoning_effort),
                defaulted("speed", &R::speed, ilvo::models::workspace::workspace_chat_speed),
                optional("qethPairedModel", &R::qethPairedModel, trailing)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceActivity> = [] {
  using R = ilvo::models::workspace::WorkspaceActivity;
  return Record{"WorkspaceActivity", defaulted("id", &R::id), defaulted("title", &R::title),
                optional("detail", &R::detail, trailing),
                defaulted("status", &R::status, ilvo::models::workspace::workspace_activity_status)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceToolImage> = [] {
  using R = ilvo::models::workspace::WorkspaceToolImage;
  return Record{"WorkspaceToolImage", defaulted("mime_type", &R::mime_type), defaulted("data", &R::data)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceToolAction> = [] {
  using R = ilvo::models::workspace::WorkspaceToolAction;
  return Record{"WorkspaceToolAction",
                defaulted("id", &R::id),
                defaulted("tool_name", &R::tool_name),
                defaulted("status", &R::status),
                defaulted("arguments", &R::arguments),
                optional("output", &R::output, trailing),
                defaulted("output_truncated", &R::output_truncated),
                defaulted("images", &R::images)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceCompletedWork> = [] {
  using R = ilvo::models::workspace::WorkspaceCompletedWork;
  return Record{"WorkspaceCompletedWork", defaulted("activities", &R::activities),
                defaulted("elapsedTime", &R::elapsedTime), optional("wasInterrupted", &R::wasInterrupted, trailing),
                optional("actions", &R::actions, trailing)};
}();

template <>
inline constexpr auto enumeration<ilvo::models::workspace::WorkspaceDecisionStatus> = [] {
  using S = ilvo::models::workspace::WorkspaceDecisionStatus;
  return Enum<S, 5>{"WorkspaceDecisionStatus",
                    {{{"done", S::done},
                      {"uncertain", S::uncertain},
                      {"blocked", S::blocked},
                      {"stalled", S::stalled},
                      {"limit", S::limit}}}};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceDecision> = [] {
  using R = ilvo::models::workspace::WorkspaceDecision;
  using S = ilvo::models::workspace::WorkspaceDecisionStatus;
  return Record{"WorkspaceDecision", defaulted("status", &R::status, [] { return S::uncertain; }),
                defaulted("actions", &R::actions), optional("confidence", &R::confidence, trailing)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceContextPricingUsage> = [] {
  using R = ilvo::models::workspace::WorkspaceContextPricingUsage;
  return Record{"WorkspaceContextPricingUsage", defaulted("uncachedInput", &R::uncachedInput),
                defaulted("cachedInput", &R::cachedInput), defaulted("output", &R::output)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceTokenUsageFields> = [] {
  using R = ilvo::models::workspace::WorkspaceTokenUsageFields;
  using C = ilvo::models::workspace::WorkspaceTokenCounts;
  return Record{"WorkspaceTokenUsageFields",
                optional("modelCalls", &R::modelCalls, trailing),
                defaulted("reportedModelCalls", &C::reportedModelCalls),
                defaulted("knownTokens", &C::knownTokens),
                defaulted("inputTokens", &C::inputTokens),
                defaulted("outputTokens", &C::outputTokens),
                defaulted("providerReportedTotalTokens", &C::providerReportedTotalTokens),
                defaulted("cachedInputTokens", &C::cachedInputTokens),
                defaulted("cacheCreationInputTokens", &C::cacheCreationInputTokens),
                defaulted("toolUsePromptTokens", &C::toolUsePromptTokens),
                defaulted("reasoningTokens", &C::reasoningTokens),
                optional("providerReportedCostUSD", &C::providerReportedCostUSD, trailing),
                optional("contextPricingUsage", &C::contextPricingUsage, trailing)};
}();

// A usage value is read as stored, then given its model call count.
template <>
struct Codec<ilvo::models::workspace::WorkspaceTokenUsage>
    : ConvertedCodec<ilvo::models::workspace::WorkspaceTokenUsage, ilvo::models::workspace::WorkspaceTokenUsageFields,
                     ilvo::models::workspace::detail::TokenUsageForm> {};

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceMessage> = [] {
  using R = ilvo::models::workspace::WorkspaceMessage;
  return Record{"WorkspaceMessage",
                defaulted("id", &R::id, ilvo::models::workspace::new_chat_id),
                defaulted("role", &R::role, [] { return std::string("status"); }),
                defaulted("content", &R::content),
                optional("referenceContext", &R::referenceContext, trailing),
                optional("completedWork", &R::completedWork, trailing),
                optional("decision", &R::decision, trailing)};
}();

template <>
inline constexpr auto record<ilvo::models::workspace::detail::StoredConversation> = [] {
  using R = ilvo::models::workspace::WorkspaceConversation;
  return Record{"WorkspaceConversation",
                defaulted("id", &R::id, ilvo::models::workspace::new_chat_id),
                defaulted("title", &R::title, [] { return std::string("Chat"); }),
                defaulted("draft", &R::draft),
                optional("mentionDraft", &R::mentionDraft, trailing),
                optional("scrollMessageID", &R::scrollMessageID, trailing),
                optional("chatConfiguration", &R::chatConfiguration, trailing),
                defaulted("messages", &R::messages)};
}();

template <>
struct Codec<ilvo::models::workspace::WorkspaceConversation>
    : ConvertedCodec<ilvo::models::workspace::WorkspaceConversation,
                     ilvo::models::workspace::detail::StoredConversation,
                     ilvo::models::workspace::detail::ConversationForm> {};

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceChatsFields> = [] {
  using R = ilvo::models::workspace::WorkspaceChatsFields;
  return Record{"WorkspaceChatsFields", optional("conversations", &R::conversations, trailing),
                optional("selectedConversationID", &R::selectedConversationID, trailing),
                optional("nextSequence", &R::nextSequence, trailing)};
}();

template <>
struct Codec<ilvo::models::workspace::WorkspaceChats>
    : ConvertedCodec<ilvo::models::workspace::WorkspaceChats, ilvo::models::workspace::WorkspaceChatsFields,
                     ilvo::models::workspace::detail::ChatsForm> {};

template <>
inline constexpr auto record<ilvo::models::workspace::WorkspaceGlobalChat> = [] {
  using R = ilvo::models::workspace::WorkspaceGlobalChat;
  return Record{"WorkspaceGlobalChat", defaulted("chats", &R::chats), defaulted("usage", &R::usage),
                defaulted("isGlobal", &R::isGlobal), defaulted("isPresented", &R::isPresented, [] { return true; })};
}();

}  // namespace kit::json
