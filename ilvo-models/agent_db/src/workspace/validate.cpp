/*
 * Holds the rules a workspace state must meet, and the conversions into the reduced types those
 * rules read. validate_workspace_state goes through projects, session ids and tabs, session
 * contents and finally the chats, returning the first broken rule. Ids seen so far travel down
 * through the checks in shared sets, which is how conversation and message ids are compared across
 * sessions, the global chat and projects. ProjectAdmission applies the same project and chat rules
 * to one project at a time, against those it accepted earlier.
 */
#include "ilvo/models/workspace/validate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_set>

#include "../agent/text_rules.h"
#include "ilvo/models/agent/settings.h"
#include "ilvo/models/identifiers.h"
#include "kit/text/unicode.h"
#include "kit/url/url.h"
#include "kit/uuid/uuid.h"

namespace ilvo::models::workspace {
namespace {

using agent::has_control_character;
using agent::is_blank;

constexpr std::array<std::string_view, 7> kEfforts{"none", "minimal", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 3> kSpeeds{"flex", "standard", "priority"};
constexpr std::array<std::string_view, 8> kTools{"info",    "proxy",    "logs",     "schedules",
                                                 "filters", "siteData", "terminal", "browserIdentity"};
constexpr std::array<std::string_view, 4> kRoles{"user", "assistant", "status", "error"};
constexpr std::array<std::string_view, 4> kActivityStatuses{"running", "completed", "failed", "interrupted"};

// Compares exactly, letter case included: "High" does not match "high".
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view s) {
  return std::ranges::find(words, s) != words.end();
}

Error fail(std::string_view message) { return Error::message(std::string(message)); }

// Refuses NaN and the infinities as well as negative numbers; -0.0 is not less than zero and
// passes.
bool finite_not_negative(double v) { return std::isfinite(v) && !(v < 0); }

// Nothing when the address passes, else which of the rule's two messages applies.
std::optional<int> web_address_fault(std::string_view text) {
  // 0 stands for text that does not parse, 1 for an address that parses but has another scheme or
  // carries a user name or password.
  auto url = kit::url::parse(text);
  if (!url) return 0;
  if ((url->scheme() != "http" && url->scheme() != "https") || url->includes_credentials()) return 1;
  return std::nullopt;
}

Result<void> check_address(std::string_view text, std::string_view unparsed, std::string_view refused) {
  if (auto fault = web_address_fault(text)) return std::unexpected(fail(*fault == 0 ? unparsed : refused));
  return {};
}

// An id set in two layers: the ids of what was accepted earlier, only
// read, and those added since. Judging one more piece against everything
// before it then costs that piece alone, and a refused piece leaves the
// earlier layer as it was.
template <class Set>
struct Layered {
  // Left null when a whole state is validated in one go; then `added` alone holds the ids.
  const Set* earlier = nullptr;
  Set added;
  // False means the id is already in one of the two layers. The earlier layer is not touched.
  bool insert(std::string id) {
    if (earlier && earlier->contains(id)) return false;
    return added.insert(std::move(id)).second;
  }
};

template <class Set>
void merge_into(Set& into, Set& from) {
  // std::set and std::unordered_set hand over their nodes here, so the strings are not copied. An
  // id already in `into` would stay behind in `from`, hence the clear.
  into.merge(from);
  from.clear();
}

// The uniqueness sets that span more than one chat (one entry per message
// of the workspace: hashed, not ordered).
struct ChatSeen {
  Layered<std::unordered_set<std::string>> conversations;
  Layered<std::unordered_set<std::string>> messages;
};

// The sets that span the project list.
struct ProjectSeen {
  Layered<std::set<std::string>> ids;
  Layered<std::set<std::string>> groups;
};

// Records the project's ids in `seen` as it goes, even when a later rule then refuses the project.
// Callers must therefore stop at an error or throw the added ids away.
Result<void> check_project(const WorkspaceProject& p, ProjectSeen& seen) {
  // Sizes are in bytes, not characters. The length is tested before the insert, so an empty or
  // overlong id is not recorded. Project ids are compared as written, unlike the session and group
  // ids below.
  if (p.id.empty() || p.id.size() > 128 || !seen.ids.insert(p.id) || is_blank(p.name) || p.name.size() > 512 ||
      has_control_character(p.name))
    return std::unexpected(fail("Project IDs and names must be nonempty and project IDs unique"));
  if (p.model) {
    const auto& m = *p.model;
    if (is_blank(m.model_id) || m.model_id.size() > 512 || has_control_character(m.model_id) ||
        !one_of(kEfforts, m.effort) || !one_of(kSpeeds, m.speed))
      return std::unexpected(fail("Invalid project model, reasoning effort, or speed"));
  }
  // Local to one project: it finds repeats inside this order and does not compare it with the
  // orders of other projects. Lowercasing makes spellings that differ only in case count as the
  // same.
  std::set<std::string> order;
  for (const auto& s : p.sessionOrder) {
    if (!parse_session_number(s)) return std::unexpected(fail("session_id must use the Session<number> format"));
    if (!order.insert(kit::text::to_lower(s)).second)
      return std::unexpected(fail("Project session order must not contain duplicates"));
  }
  // This set spans the projects, so a group is refused when it is listed by two of them or twice
  // by one.
  for (const auto& g : p.groupIDs) {
    if (!parse_group_number(g)) return std::unexpected(fail("group_id must use the Group<number> format"));
    if (!seen.groups.insert(kit::text::to_lower(g)))
      return std::unexpected(fail("A group can belong to only one project"));
  }
  return {};
}

Result<void> check_projects(const WorkspaceState& state) {
  ProjectSeen seen;
  for (const auto& entry : state.projects)
    if (auto r = check_project(entry.project, seen); !r) return r;
  // No selection is acceptable; a selection has to match a listed id exactly.
  if (state.selectedProjectID &&
      std::ranges::none_of(state.projects, [&](const auto& e) { return e.project.id == *state.selectedProjectID; }))
    return std::unexpected(fail("Selected project must exist"));
  return {};
}

Result<void> check_session_ids_and_tabs(const WorkspaceState& state) {
  // The map already keeps equal keys apart; this set finds ids that differ only in letter case.
  std::set<std::string> lowered;
  for (const auto& [id, session] : state.sessions) {
    if (!parse_group_number(id)) return std::unexpected(fail("group_id must use the Group<number> format"));
    if (!lowered.insert(kit::text::to_lower(id)).second)
      return std::unexpected(fail("Workspace session IDs must be unique"));
  }
  // Each tab must be a known session, but a known session need not be a tab. With sessions 1 and 2
  // and the tab order 1, selecting 1 passes and selecting 2 fails.
  std::set<std::string_view> ordered;
  for (const auto& id : state.tab_order)
    if (!state.sessions.contains(id) || !ordered.insert(id).second)
      return std::unexpected(fail("Workspace tab order must contain unique known sessions"));
  if (state.selected_session_id && !ordered.contains(*state.selected_session_id))
    return std::unexpected(fail("Selected workspace session must be an open tab"));
  return {};
}

// Uses two sets: `global` spans the groups and ignores ASCII case, while `local` holds this
// group's ids as written, for the caller's test of the selected tab. The latter stores views, so
// the tabs must outlive it.
Result<void> check_tab(const WorkspacePage& tab, std::set<std::string>& global, std::set<std::string_view>& local) {
  // The normalized id is not kept; the call serves to test the format.
  if (auto n = normalize_session_id(tab.id); !n) return std::unexpected(n.error());
  if (!global.insert(kit::text::to_ascii_lower(tab.id)).second)
    return std::unexpected(fail("Session IDs must be globally unique"));
  if (tab.navigationHistory) {
    const auto& h = *tab.navigationHistory;
    // The index has to point at an entry: with 3 addresses, 0 to 2 are allowed. An empty history
    // is refused, so a tab without one must leave the field out.
    if (h.urls.empty() || h.urls.size() > 1000 || h.currentIndex >= h.urls.size())
      return std::unexpected(fail("Invalid tab navigation history"));
    for (const auto& u : h.urls)
      if (auto r = check_address(u, "Invalid tab history URL", "Tab history URLs must be HTTP(S) without credentials");
          !r)
        return r;
  }
  // A successful insert also makes the id available to the selection test in check_session.
  if (tab.id.empty() || tab.id.size() > 128 || !local.insert(tab.id).second)
    return std::unexpected(fail("Tab IDs must be nonempty and unique within their group"));
  // Times need to be finite, but a negative one is allowed.
  if (tab.lastOpenedAt && !std::isfinite(*tab.lastOpenedAt))
    return std::unexpected(fail("Invalid tab last opened time"));
  if (tab.url) return check_address(*tab.url, "Invalid tab URL", "Tab URLs must be HTTP(S) without credentials");
  return {};
}

// Space to tilde; tabs and line breaks fail. Bytes of 0x80 and up fail whether char is signed,
// being then negative, or unsigned, being then above 0x7e.
bool printable_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

Result<void> check_session(const WorkspaceSessionState& s, std::set<std::string>& tab_ids) {
  std::set<std::string_view> local;
  for (const auto& tab : s.pages.pageTabs)
    if (auto r = check_tab(tab, tab_ids, local); !r) return r;
  // Comes after the loop because `local` is complete only then.
  if (s.pages.selectedPageTabID && !local.contains(*s.pages.selectedPageTabID))
    return std::unexpected(fail("Selected tab must belong to its group"));
  if (!one_of(kTools, s.selected_tool)) return std::unexpected(fail("Unknown workspace bottom tool"));
  if (s.viewport_preset) {
    // The settings parser takes a JSON value, so the stored text is wrapped in one; its error is
    // passed on unchanged.
    kit::json::Value preset(*s.viewport_preset);
    if (auto r = agent::parse_viewport_preset(&preset); !r) return std::unexpected(r.error());
  }
  // The character test lets spaces through, so the blank test is needed to refuse an override made
  // of spaces alone.
  if (s.user_agent_override && (is_blank(*s.user_agent_override) || s.user_agent_override->size() > 1024 ||
                                !printable_ascii(*s.user_agent_override)))
    return std::unexpected(fail("Workspace User-Agent must contain 1 to 1024 printable ASCII characters"));
  if (s.last_opened_at && !std::isfinite(*s.last_opened_at))
    return std::unexpected(fail("Invalid workspace last opened time"));
  if (s.last_url)
    return check_address(*s.last_url, "Invalid workspace URL", "Workspace URLs must be HTTP(S) without credentials");
  return {};
}

// The total may not exceed the 64-bit signed maximum, and reported calls are part of the total: 4
// reported of 5 passes, 5 of 4 does not. Costs and pricing amounts are optional, but where present
// must be finite and not negative.
bool usage_sound(const WorkspaceTokenUsage& u) {
  constexpr std::uint64_t kMaxCalls = 9223372036854775807ULL;
  if (u.modelCalls > kMaxCalls || u.reportedModelCalls > u.modelCalls) return false;
  if (u.providerReportedCostUSD && !finite_not_negative(*u.providerReportedCostUSD)) return false;
  if (const auto& c = u.contextPricingUsage)
    return finite_not_negative(c->uncachedInput) && finite_not_negative(c->cachedInput) &&
           finite_not_negative(c->output);
  return true;
}

constexpr std::string_view kMessageIdRule = "Message IDs must be unique UUIDs";

// Everything judged of a message but its id.
Result<void> check_message_content(const WorkspaceMessageState& m) {
  // Both ends, 0 and 1, are allowed. NaN needs the finiteness test, since its comparisons with 0
  // and 1 are both false.
  if (m.decision && m.decision->confidence) {
    const double c = *m.decision->confidence;
    if (!std::isfinite(c) || c < 0 || c > 1) return std::unexpected(fail("Invalid decision confidence"));
  }
  if (const auto& w = m.completedWork) {
    if (!finite_not_negative(w->elapsedTime) ||
        std::ranges::any_of(w->activities, [](const auto& a) { return !one_of(kActivityStatuses, a.status); }))
      return std::unexpected(fail("Invalid completed chat work"));
  }
  if (!one_of(kRoles, m.role)) return std::unexpected(fail("Unknown chat message role"));
  return {};
}

// Ids are compared in lower case across everything `seen` covers, so a message id may not recur
// even in another conversation or project.
Result<void> check_message(const WorkspaceMessageState& m, ChatSeen& seen) {
  if (!is_uuid_text(m.id) || !seen.messages.insert(kit::text::to_lower(m.id)))
    return std::unexpected(fail(kMessageIdRule));
  return check_message_content(m);
}

// Adds the chat's ids to `seen`, so successive calls with one set also compare the chats with each
// other.
Result<void> check_chat(const WorkspaceChatState& chat, ChatSeen& seen) {
  if (chat.nextSequence < 2) return std::unexpected(fail("Invalid next chat sequence"));
  // Compares as written, so a selection that differs from the conversation's id in letter case is
  // refused.
  if (chat.selectedConversationID &&
      std::ranges::none_of(chat.conversations, [&](const auto& c) { return c.id == *chat.selectedConversationID; }))
    return std::unexpected(fail("Selected conversation must belong to its session"));
  for (const auto& [key, usage] : chat.usage)
    if (!usage_sound(usage)) return std::unexpected(fail("Invalid chat token usage"));
  for (const auto& c : chat.conversations) {
    if (!is_uuid_text(c.id) || !seen.conversations.insert(kit::text::to_lower(c.id)))
      return std::unexpected(fail("Conversation IDs must be unique UUIDs"));
    // The format is all that is asked: the message may be absent from the conversation.
    if (c.scrollMessageID && !is_uuid_text(*c.scrollMessageID))
      return std::unexpected(fail("Chat scroll message IDs must be UUIDs"));
    for (const auto& m : c.messages)
      if (auto r = check_message(m, seen); !r) return r;
  }
  return {};
}

}  // namespace

// Keeps the elapsed time and the activities' statuses, which are all that check_message_content
// reads of completed work.
WorkspaceCompletedWorkState completed_work_state(const WorkspaceCompletedWork& work) {
  WorkspaceCompletedWorkState out{work.elapsedTime, {}};
  out.activities.reserve(work.activities.size());
  for (const auto& a : work.activities) out.activities.push_back({a.status});
  return out;
}

// Leaves the content and the reference context behind, so judging a message does not copy its
// text.
WorkspaceMessageState message_state(const WorkspaceMessage& m) {
  WorkspaceMessageState out{m.id, m.role, m.decision, std::nullopt};
  if (m.completedWork) out.completedWork = completed_work_state(*m.completedWork);
  return out;
}

// Copies rather than moves, so the document stays whole for the caller.
WorkspaceChatState chat_state(const WorkspaceChats& chats, const WorkspaceTokenUsageMap& usage) {
  WorkspaceChatState out{{}, chats.selectedConversationID, chats.nextSequence, usage};
  out.conversations.reserve(chats.conversations.size());
  for (const auto& c : chats.conversations) {
    auto& conversation = out.conversations.emplace_back(WorkspaceConversationState{c.id, c.scrollMessageID, {}});
    conversation.messages.reserve(c.messages.size());
    for (const auto& m : c.messages) conversation.messages.push_back(message_state(m));
  }
  return out;
}

WorkspaceChatState chat_state(const WorkspaceGlobalChat& chat) { return chat_state(chat.chats, chat.usage); }

// The reduced chat is taken before the project is moved into the result; in the other order it
// would be built from an emptied project.
WorkspaceProjectState project_state(WorkspaceProject project) {
  WorkspaceChatState chat = chat_state(project.chat);
  return {std::move(project), std::move(chat)};
}

bool is_uuid_text(std::string_view text) {
  // The URN prefix may be written in any letter case; the shared parser takes it in lower case only.
  constexpr std::string_view urn = "urn:uuid:";
  // The prefix has 9 characters, so a text of 45 that starts with it, in any case, is cut to the
  // 36 of a hyphenated UUID. Texts of other lengths go to the parser unchanged.
  if (text.size() == urn.size() + 36 && kit::text::to_ascii_lower(text.substr(0, urn.size())) == urn)
    text.remove_prefix(urn.size());
  return kit::uuid::Uuid::parse(text).has_value();
}

// The ids of the accepted projects, kept lowercased except for the project ids, which stay as
// written.
struct ProjectAdmission::Accepted {
  std::set<std::string> ids;
  std::set<std::string> groups;
  std::unordered_set<std::string> conversations;
  std::unordered_set<std::string> messages;
};

ProjectAdmission::ProjectAdmission() : accepted_(std::make_unique<Accepted>()) {}
// Defined here because destroying the unique_ptr needs the complete type Accepted.
ProjectAdmission::~ProjectAdmission() = default;

// All or nothing: new ids gather in the added layers and join the accepted ones after both checks
// pass. A refused project leaves no trace, so it can be corrected and offered again under the same
// ids.
Result<void> ProjectAdmission::admit(const WorkspaceProjectState& project) {
  Accepted& a = *accepted_;
  // The sets in Accepted serve as the earlier layer, read through pointers, so no accepted id is
  // copied for the comparison.
  ProjectSeen projects{{&a.ids, {}}, {&a.groups, {}}};
  if (auto r = check_project(project.project, projects); !r) return r;
  ChatSeen chats{{&a.conversations, {}}, {&a.messages, {}}};
  if (auto r = check_chat(project.chat, chats); !r) return r;
  merge_into(a.ids, projects.ids.added);
  merge_into(a.groups, projects.groups.added);
  merge_into(a.conversations, chats.conversations.added);
  merge_into(a.messages, chats.messages.added);
  return {};
}

// Applies the rules that need no other message: the id must be a UUID, but whether it is unique is
// not judged.
Result<void> validate_workspace_message(const WorkspaceMessageState& message) {
  if (!is_uuid_text(message.id)) return std::unexpected(fail(kMessageIdRule));
  return check_message_content(message);
}

// Changes nothing in the state. Projects are judged twice, their own fields first and their chats
// at the end, when the shared id sets are in use.
Result<void> validate_workspace_state(const WorkspaceState& state) {
  if (state.format != 1)
    return std::unexpected(fail("Unsupported workspace format. Update Ilvo before saving workspace state."));
  if (auto r = check_projects(state); !r) return r;
  if (auto r = check_session_ids_and_tabs(state); !r) return r;
  // Shared by the sessions, since a tab's id must be unique across groups and not just within its
  // own.
  std::set<std::string> tab_ids;
  for (const auto& [id, session] : state.sessions)
    if (auto r = check_session(session, tab_ids); !r) return r;
  // One set for the chats of sessions, the global chat and projects: a conversation id used in a
  // session and again in a project is refused at the project.
  ChatSeen seen;
  for (const auto& [id, session] : state.sessions)
    if (auto r = check_chat(session.chat, seen); !r) return r;
  if (auto r = check_chat(state.global_chat, seen); !r) return r;
  for (const auto& p : state.projects)
    if (auto r = check_chat(p.chat, seen); !r) return r;
  return {};
}

}  // namespace ilvo::models::workspace
