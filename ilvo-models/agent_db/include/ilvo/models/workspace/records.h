// The browser's workspace as JSON inside the agent database: page tabs of a
// workspace session, the project list, a project's model, and the work,
// decision and token usage records of the chats. Reading checks form only;
// the rules on values belong to the workspace validation and project checks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/error.h"
#include "kit/json/json.h"
#include "kit/json/value.h"

namespace ilvo::models::workspace {

// The defaults of a project model (and of a chat configuration's speed).
std::string workspace_reasoning_effort();
std::string workspace_chat_speed();

struct WorkspaceNavigationHistory {
  std::vector<std::string> urls;
  std::uint64_t currentIndex = 0;
  friend bool operator==(const WorkspaceNavigationHistory&, const WorkspaceNavigationHistory&) = default;
};

struct WorkspacePage {
  std::string id;
  std::optional<bool> restoresLegacyNavigationHistory;
  std::optional<WorkspaceNavigationHistory> navigationHistory;
  std::optional<std::string> url;
  std::optional<double> lastOpenedAt;
  bool isNetworkPaused = false;
  friend bool operator==(const WorkspacePage&, const WorkspacePage&) = default;
};

struct WorkspacePages {
  std::vector<WorkspacePage> pageTabs;
  std::optional<std::string> selectedPageTabID;
  friend bool operator==(const WorkspacePages&, const WorkspacePages&) = default;
};

struct WorkspaceProjectModel {
  std::string model_id;
  std::string effort = workspace_reasoning_effort();
  std::string speed = workspace_chat_speed();
  friend bool operator==(const WorkspaceProjectModel&, const WorkspaceProjectModel&) = default;
};

struct WorkspaceProject {
  std::string id;
  std::string name;
  std::optional<WorkspaceProjectModel> model;
  std::vector<std::string> groupIDs;
  // The project's chat document, kept as read until the chat records exist.
  kit::json::Value chat;
  std::vector<std::string> sessionOrder;
  friend bool operator==(const WorkspaceProject&, const WorkspaceProject&) = default;
};

struct WorkspaceProjects {
  std::vector<WorkspaceProject> projects;
  std::optional<std::string> selectedProjectID;
  friend bool operator==(const WorkspaceProjects&, const WorkspaceProjects&) = default;
};

// ------------------------------------------- work, decision and usage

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

// ------------------------------------------------------------ readers
// Each reads one column text (exactly one JSON value, white space around it)
// or fails with the reader's message and position.

template <class T>
using ReadResult = std::expected<T, kit::json::Error>;

ReadResult<WorkspacePages> parse_workspace_pages(std::string_view text);
ReadResult<WorkspaceProjects> parse_workspace_projects(std::string_view text);
// The parsed `model_json` of a project; no position in messages.
ReadResult<WorkspaceProjectModel> parse_workspace_project_model(const kit::json::Value& value);
ReadResult<WorkspaceDecision> parse_workspace_decision(std::string_view text);
ReadResult<WorkspaceTokenUsageMap> parse_workspace_usage(std::string_view text);

}  // namespace ilvo::models::workspace

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceNavigationHistory> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceNavigationHistory;
  return Record{"WorkspaceNavigationHistory", field("urls", &R::urls), field("currentIndex", &R::currentIndex)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspacePage> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspacePage;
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
  return Record{"WorkspaceProjectModel", deny_unknown, field("model_id", &R::model_id),
                defaulted("effort", &R::effort, ilvo::models::workspace::workspace_reasoning_effort),
                defaulted("speed", &R::speed, ilvo::models::workspace::workspace_chat_speed)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceProject> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceProject;
  return Record{"WorkspaceProject",        deny_unknown,
                field("id", &R::id),       field("name", &R::name),
                field("model", &R::model), field("groupIDs", &R::groupIDs),
                field("chat", &R::chat),   defaulted("sessionOrder", &R::sessionOrder)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceProjects> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceProjects;
  return Record{"WorkspaceProjects", defaulted("projects", &R::projects),
                optional("selectedProjectID", &R::selectedProjectID, trailing)};
}();

template <>
inline constexpr auto kit::json::enumeration<ilvo::models::workspace::WorkspaceDecisionStatus> = [] {
  using S = ilvo::models::workspace::WorkspaceDecisionStatus;
  return kit::json::Enum<S, 5>{"WorkspaceDecisionStatus",
                               {{{"done", S::done},
                                 {"uncertain", S::uncertain},
                                 {"blocked", S::blocked},
                                 {"stalled", S::stalled},
                                 {"limit", S::limit}}}};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceDecision> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceDecision;
  using S = ilvo::models::workspace::WorkspaceDecisionStatus;
  return Record{"WorkspaceDecision", defaulted("status", &R::status, [] { return S::uncertain; }),
                defaulted("actions", &R::actions), optional("confidence", &R::confidence, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceContextPricingUsage> = [] {
  using namespace kit::json;
  using R = ilvo::models::workspace::WorkspaceContextPricingUsage;
  return Record{"WorkspaceContextPricingUsage", defaulted("uncachedInput", &R::uncachedInput),
                defaulted("cachedInput", &R::cachedInput), defaulted("output", &R::output)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::workspace::WorkspaceTokenUsageFields> = [] {
  using namespace kit::json;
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
