// What prepares each prompt request of a chat: the context text built from
// the instructions, current page and search provider the browser sends
// (reporting only what changed), a restored history checked and turned into
// messages, and earlier page evidence replaced by tombstone receipts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brask/harness/message.h"
#include "ilvo/host/errors.h"
#include "kit/json/record.h"

namespace ilvo::host {

enum class ChatSearchProvider : std::uint8_t { duckduckgo, google, bing, brave, kagi };

struct SearchProviderInfo {
  std::string_view host;  // the wire word
  std::string_view display_name;
  std::string_view url_template;  // "{query}" stands for the encoded terms
};
inline constexpr std::array<SearchProviderInfo, 5> search_providers = {{
    {"duckduckgo.com", "DuckDuckGo", "https://duckduckgo.com/?q={query}"},
    {"google.com", "Google", "https://www.google.com/search?q={query}"},
    {"bing.com", "Bing", "https://www.bing.com/search?q={query}"},
    {"search.brave.com", "Brave Search", "https://search.brave.com/search?q={query}"},
    {"kagi.com", "Kagi", "https://kagi.com/search?q={query}"},
}};
constexpr const SearchProviderInfo& info(ChatSearchProvider p) { return search_providers[static_cast<std::size_t>(p)]; }

enum class ChatHistoryRole : std::uint8_t { user, assistant };
struct ChatHistoryMessage {
  ChatHistoryRole role = ChatHistoryRole::user;
  std::string content;
};

// The page the user looks at, as a prompt request gives it.
struct ChatCurrentPage {
  std::optional<std::string> url;
  std::uint64_t revision = 0;
};

inline constexpr std::size_t chat_instructions_limit = 12000;
inline constexpr std::size_t chat_page_url_limit = 8192;

struct ChatTurnProposal;

// The context last given to the model; starts empty.
struct ChatTurnContextState {
  struct NoUrl {
    friend bool operator==(NoUrl, NoUrl) = default;
  };
  // Never given, given without a URL, or a URL.
  using PageUrl = std::variant<std::monostate, NoUrl, std::string>;

  bool page_context_given = false;
  std::uint64_t revision = 0;
  std::optional<std::string> system_prompt;
  PageUrl page_url;
  std::optional<ChatSearchProvider> search_provider;

  // Leaves this state alone; the caller keeps the proposal's state once the
  // turn succeeds. Fails with the refusal text.
  std::expected<ChatTurnProposal, std::string> proposed_update(const std::optional<std::string>& system_prompt,
                                                               const std::optional<ChatCurrentPage>& current_page,
                                                               std::optional<ChatSearchProvider> search_provider) const;

  // The context text of this state (blocks joined by blank lines).
  std::string context_text() const;

  friend bool operator==(const ChatTurnContextState&, const ChatTurnContextState&) = default;

 private:
  std::string_view system_prompt_or_empty() const;
};

struct ChatTurnProposal {
  ChatTurnContextState state;
  std::optional<std::string> context;  // only when something changed
};

// User and assistant text messages; a chat-protocol run error when the
// history does not alternate from a user message to an assistant message.
std::expected<brask::harness::Conversation, RunError> restored_chat_history(
    const std::vector<ChatHistoryMessage>& messages);

inline constexpr std::string_view tombstone_recovery =
    "This evidence belongs to a previous page revision. Read the currently rendered page again for current-state "
    "claims; use ilvo_recall only when the user explicitly asks about historical evidence.";

// Replaces every page-evidence tool result of the copy by its receipt;
// messages left unchanged keep their pointers.
void tombstone_stale_page_results(brask::harness::Conversation& conversation);

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::ChatSearchProvider> = [] {
  using P = ilvo::host::ChatSearchProvider;
  return kit::json::Enum<P, 5>{"ChatSearchProvider",
                               {{{"duckduckgo.com", P::duckduckgo},
                                 {"google.com", P::google},
                                 {"bing.com", P::bing},
                                 {"search.brave.com", P::brave},
                                 {"kagi.com", P::kagi}}}};
}();

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::ChatHistoryRole> = [] {
  using R = ilvo::host::ChatHistoryRole;
  return kit::json::Enum<R, 2>{"ChatHistoryRole", {{{"user", R::user}, {"assistant", R::assistant}}}};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::ChatHistoryMessage> = [] {
  using namespace kit::json;
  using M = ilvo::host::ChatHistoryMessage;
  return Record{"ChatHistoryMessage", deny_unknown, field("role", &M::role), field("content", &M::content)};
}();
