/*
 * Checks the rules for a whole workspace held in memory, by turning each validation result into
 * text: "ok" or the error message. Most tests start from small_workspace, a valid document with
 * links between its project, group, tab and chat, and break one thing in it. Further tests fix
 * which rule is reported first when several are broken, how web addresses are sorted into
 * accepted, unparsed and refused, and which spellings of a UUID count. A single message judged
 * alone must also get the same answer as one inside a workspace.
 */
#include "ilvo/models/workspace/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace ilvo::models::workspace {
namespace {

// Already taken by the chat in Group1, so the cases below can reuse it in other spellings to test
// whether ids are unique across chats.
constexpr const char* kConversation = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kMessage = "9b2d1c3e-4f5a-4b6c-8d7e-0f1a2b3c4d5e";

// Success and failure become one string, so a table can hold both kinds of expectation in a single
// field. For a plain message error the rendered text is the message itself.
std::string outcome(const WorkspaceState& state) {
  auto r = validate_workspace_state(state);
  return r ? "ok" : r.error().render_for_stderr();
}

// One project, one open session with one tab, one chat message: every rule
// has something to look at.
WorkspaceState small_workspace() {
  WorkspaceState s;
  WorkspaceProjectState p;
  p.project.id = "P1";
  p.project.name = "Research";
  // "max" and "priority" are accepted values. Both fields take fixed words only: "Medium" as
  // effort or "fast" as speed is refused.
  p.project.model = WorkspaceProjectModel{"m", "max", "priority"};
  // Projects refer to a group by its Group id and, in the next line, to tabs by their Session id.
  // The two forms are checked separately.
  p.project.groupIDs = {"Group1"};
  p.project.sessionOrder = {"Session1"};
  s.projects.push_back(p);
  // Must name a project in the list. A case that renames the project and expects "ok" has to
  // change this as well.
  s.selectedProjectID = "P1";
  WorkspaceSessionState session;
  WorkspacePage tab;
  tab.id = "Session1";
  tab.url = "https://example.com/";
  // The index counts from 0 and must be below the number of addresses. With one address 0 is the
  // only valid value, and 1 is refused.
  tab.navigationHistory = WorkspaceNavigationHistory{{"https://example.com/"}, 0};
  session.pages.pageTabs.push_back(tab);
  // Has to be the id of a tab in this same group; "Session2" is refused because no such tab is
  // here.
  session.pages.selectedPageTabID = "Session1";
  // The confidence sits on the upper limit: 1.0 passes and 1.0000001 does not. Having a decision
  // here also lets the confidence cases dereference it without creating one first.
  session.chat.conversations.push_back(
      {kConversation, std::nullopt, {{kMessage, "user", WorkspaceDecision{.confidence = 1.0}, std::nullopt}}});
  session.chat.selectedConversationID = kConversation;
  // The map key is the group's id, and the order and the selection below must refer to it.
  s.sessions.emplace("Group1", session);
  // Entries must match a session key exactly, including case: "group1" is refused here, although
  // elsewhere ids that differ only in case count as the same.
  s.tab_order = {"Group1"};
  // Depends on the line above: a selected session must also be listed in tab_order.
  s.selected_session_id = "Group1";
  return s;
}

// Uses at, so a missing Group1 throws instead of silently adding an empty session. The reference
// lets the cases change the state in place.
WorkspaceSessionState& group1(WorkspaceState& s) { return s.sessions.at("Group1"); }
// Indexing is unchecked, so this needs the one tab that small_workspace puts there.
WorkspacePage& tab1(WorkspaceState& s) { return group1(s).pages.pageTabs[0]; }
WorkspaceProject& project1(WorkspaceState& s) { return s.projects[0].project; }

TEST(WorkspaceValidate, EmptyAndSmallDocumentsPass) {
  // Nothing is mandatory in a document: the default values, with no project, session or selection,
  // already satisfy the rules.
  EXPECT_EQ(outcome(WorkspaceState{}), "ok");
  // The tables below rely on this. If the starting document failed by itself, the cases would
  // report its fault instead of their own.
  EXPECT_EQ(outcome(small_workspace()), "ok");
}

// Each case breaks the valid document in one respect, or moves a value to a limit where it must
// still pass.
TEST(WorkspaceValidate, EachRuleHasItsMessage) {
  struct Case {
    const char* what;
    std::function<void(WorkspaceState&)> mutate;
    std::string expected;
  };
  // One message covers several faults: an empty or repeated id, an id over 128 bytes, a name that
  // is blank, longer than 512 bytes or contains a control character. Blank includes Unicode spaces
  // such as U+3000.
  const std::string project_ids = "Project IDs and names must be nonempty and project IDs unique";
  const std::string model = "Invalid project model, reasoning effort, or speed";
  // Spaces are printable, yet a value made only of spaces is refused too. The length limit is
  // tested at 1024, which passes, and 1025.
  const std::string ua = "Workspace User-Agent must contain 1 to 1024 printable ASCII characters";
  // Session ids are compared without regard to case but as text, not as numbers: "SESSION1"
  // repeats "Session1", while "Session01" is a different id. The long tab id has 7 letters, 121
  // zeros and a final 1, 129 bytes in all, so its form is right and only its length is refused.
  const std::vector<Case> cases{
      {"format 2", [](auto& s) { s.format = 2; },
       "Unsupported workspace format. Update Ilvo before saving workspace state."},
      {"128-byte project id",
       [](auto& s) {
         project1(s).id = std::string(128, 'a');
         // The selection has to follow the new id, or the result would be "Selected project must
         // exist" instead of "ok". The 129-byte case can skip this because the id rule is reported
         // first.
         s.selectedProjectID = project1(s).id;
       },
       "ok"},
      {"129-byte project id", [](auto& s) { project1(s).id = std::string(129, 'a'); }, project_ids},
      {"empty project id", [](auto& s) { project1(s).id.clear(); }, project_ids},
      {"blank name", [](auto& s) { project1(s).name = "  \u3000"; }, project_ids},
      {"513-byte name", [](auto& s) { project1(s).name = std::string(513, 'n'); }, project_ids},
      {"name with NEL", [](auto& s) { project1(s).name = "a\u0085b"; }, project_ids},
      {"duplicate project", [](auto& s) { s.projects.push_back(s.projects[0]); }, project_ids},
      {"effort Medium", [](auto& s) { project1(s).model->effort = "Medium"; }, model},
      {"speed fast", [](auto& s) { project1(s).model->speed = "fast"; }, model},
      {"no model", [](auto& s) { project1(s).model.reset(); }, "ok"},
      {"order twice", [](auto& s) { project1(s).sessionOrder.push_back("SESSION1"); },
       "Project session order must not contain duplicates"},
      {"order leading zero", [](auto& s) { project1(s).sessionOrder.push_back("Session01"); }, "ok"},
      {"order zero", [](auto& s) { project1(s).sessionOrder.push_back("Session0"); },
       "session_id must use the Session<number> format"},
      {"group in two projects",
       [](auto& s) {
         auto p = s.projects[0];
         // A new id keeps the copied project from being refused as a duplicate before the group
         // rule is reached.
         p.project.id = "P2";
         // Differs from "Group1" only in case and still counts as the same group.
         p.project.groupIDs = {"group1"};
         // Removes the copied Session1, leaving the shared group as the only conflict between the
         // two projects.
         p.project.sessionOrder.clear();
         s.projects.push_back(p);
       },
       "A group can belong to only one project"},
      {"selected project missing", [](auto& s) { s.projects.clear(); }, "Selected project must exist"},
      {"sessions differing in case", [](auto& s) { s.sessions.emplace("group1", WorkspaceSessionState{}); },
       "Workspace session IDs must be unique"},
      {"session Tabs", [](auto& s) { s.sessions.emplace("Tabs", WorkspaceSessionState{}); },
       "group_id must use the Group<number> format"},
      {"tab order twice", [](auto& s) { s.tab_order.push_back("Group1"); },
       "Workspace tab order must contain unique known sessions"},
      {"tab order other case", [](auto& s) { s.tab_order = {"group1"}; },
       "Workspace tab order must contain unique known sessions"},
      {"selected not in order",
       [](auto& s) {
         // The session itself stays in the map, so this shows that an existing session cannot be
         // selected unless it is also an open tab.
         s.tab_order.clear();
         s.selected_session_id = "Group1";
       },
       "Selected workspace session must be an open tab"},
      {"tab id not a session", [](auto& s) { tab1(s).id = "Tab1"; }, "session_id must use the Session<number> format"},
      {"tab ids differ in case",
       [](auto& s) {
         WorkspaceSessionState other;
         // Clashes with "Session1" in Group1, so tab ids are unique over all groups and regardless
         // of case.
         other.pages.pageTabs.push_back({.id = "session1"});
         s.sessions.emplace("Group2", other);
       },
       "Session IDs must be globally unique"},
      {"129-byte tab id", [](auto& s) { tab1(s).id = "Session" + std::string(121, '0') + "1"; },
       "Tab IDs must be nonempty and unique within their group"},
      {"history empty", [](auto& s) { tab1(s).navigationHistory->urls.clear(); }, "Invalid tab navigation history"},
      {"history index at count", [](auto& s) { tab1(s).navigationHistory->currentIndex = 1; },
       "Invalid tab navigation history"},
      {"history 1001", [](auto& s) { tab1(s).navigationHistory->urls.resize(1001, "https://a.example/"); },
       "Invalid tab navigation history"},
      {"history 1000 at 999",
       [](auto& s) {
         // Keeps the existing address and adds 999 more, reaching the largest length allowed; 1001
         // is refused.
         tab1(s).navigationHistory->urls.resize(1000, "https://a.example/");
         // The last valid position for 1000 addresses, so both limits are tested together.
         tab1(s).navigationHistory->currentIndex = 999;
       },
       "ok"},
      {"history host only", [](auto& s) { tab1(s).navigationHistory->urls[0] = "example.com"; },
       "Invalid tab history URL"},
      {"history ftp", [](auto& s) { tab1(s).navigationHistory->urls[0] = "ftp://example.com/"; },
       "Tab history URLs must be HTTP(S) without credentials"},
      {"tab last opened inf", [](auto& s) { tab1(s).lastOpenedAt = std::numeric_limits<double>::infinity(); },
       "Invalid tab last opened time"},
      {"tab url capital scheme", [](auto& s) { tab1(s).url = "HTTPS://example.com/"; }, "ok"},
      {"tab url user", [](auto& s) { tab1(s).url = "https://u@example.com/"; },
       "Tab URLs must be HTTP(S) without credentials"},
      {"tab url user and password", [](auto& s) { tab1(s).url = "https://u:p@example.com/"; },
       "Tab URLs must be HTTP(S) without credentials"},
      {"tab url unparsed", [](auto& s) { tab1(s).url = "example.com"; }, "Invalid tab URL"},
      {"selected tab elsewhere", [](auto& s) { group1(s).pages.selectedPageTabID = "Session2"; },
       "Selected tab must belong to its group"},
      {"tool Logs", [](auto& s) { group1(s).selected_tool = "Logs"; }, "Unknown workspace bottom tool"},
      {"viewport phone", [](auto& s) { group1(s).viewport_preset = "phone"; }, "Unknown session viewport preset"},
      {"viewport fitWindow", [](auto& s) { group1(s).viewport_preset = "fitWindow"; }, "ok"},
      {"UA 1024", [](auto& s) { group1(s).user_agent_override = std::string(1024, 'x'); }, "ok"},
      {"UA 1025", [](auto& s) { group1(s).user_agent_override = std::string(1025, 'x'); }, ua},
      {"UA spaces", [](auto& s) { group1(s).user_agent_override = "   "; }, ua},
      {"UA tab", [](auto& s) { group1(s).user_agent_override = "a\tb"; }, ua},
      {"UA non-ASCII", [](auto& s) { group1(s).user_agent_override = "Agent\u00e9"; }, ua},
      {"last opened inf", [](auto& s) { group1(s).last_opened_at = std::numeric_limits<double>::infinity(); },
       "Invalid workspace last opened time"},
      {"last opened negative", [](auto& s) { group1(s).last_opened_at = -5; }, "ok"},
      {"last url ftp", [](auto& s) { group1(s).last_url = "ftp://x.example/"; },
       "Workspace URLs must be HTTP(S) without credentials"},
      {"global next sequence 1", [](auto& s) { s.global_chat.nextSequence = 1; }, "Invalid next chat sequence"},
      {"selected conversation elsewhere", [](auto& s) { s.global_chat.selectedConversationID = kConversation; },
       "Selected conversation must belong to its session"},
      {"usage reported only", [](auto& s) { s.global_chat.usage["m"].reportedModelCalls = 0; }, "ok"},
      {"usage calls below reported",
       [](auto& s) {
         // Indexing the map creates the entry with its defaults, which the two assignments below
         // then fill.
         auto& u = s.global_chat.usage["m"];
         u.modelCalls = 3;
         // Five reported calls out of three in total is impossible, so the entry is refused.
         u.reportedModelCalls = 5;
       },
       "Invalid chat token usage"},
      {"usage calls above i64", [](auto& s) { s.global_chat.usage["m"].modelCalls = 1ULL << 63; },
       "Invalid chat token usage"},
      {"usage cost -0.01", [](auto& s) { s.global_chat.usage["m"].providerReportedCostUSD = -0.01; },
       "Invalid chat token usage"},
      {"usage cost -0.0", [](auto& s) { s.global_chat.usage["m"].providerReportedCostUSD = -0.0; }, "ok"},
      {"pricing NaN",
       [](auto& s) {
         // NaN is neither below zero nor above it, so a plain comparison with zero would let it
         // through. This case requires that it is refused all the same.
         s.global_chat.usage["m"].contextPricingUsage =
             WorkspaceContextPricingUsage{0, std::numeric_limits<double>::quiet_NaN(), 0};
       },
       "Invalid chat token usage"},
      {"conversation not UUID",
       [](auto& s) {
         s.global_chat.conversations.push_back({"c1", {}, {}});
       },
       "Conversation IDs must be unique UUIDs"},
      {"conversation again upper case",
       [](auto& s) {
         // The id from Group1's chat in upper case. It is refused, so conversation ids are unique
         // over the global and session chats together, and case is ignored.
         s.global_chat.conversations.push_back({"67E55044-10B1-426F-9247-BB680E5FE0C8", {}, {}});
       },
       "Conversation IDs must be unique UUIDs"},
      {"conversation braced is another text",
       [](auto& s) {
         // The same UUID once more, but in braces, and this time accepted. Uniqueness therefore
         // compares the text apart from case, not the value it stands for.
         s.global_chat.conversations.push_back({"{67e55044-10b1-426f-9247-bb680e5fe0c8}", {}, {}});
       },
       "ok"},
      {"scroll id not UUID", [](auto& s) { group1(s).chat.conversations[0].scrollMessageID = "last"; },
       "Chat scroll message IDs must be UUIDs"},
      {"message in another chat",
       [](auto& s) {
         // The conversation gets an unused id, in the urn form, so that only its message can be at
         // fault. That message repeats kMessage in upper case from a different chat.
         s.global_chat.conversations.push_back(
             {"urn:uuid:11111111-2222-4333-8444-555555555555", {}, {{"9B2D1C3E-4F5A-4B6C-8D7E-0F1A2B3C4D5E", "user"}}});
       },
       "Message IDs must be unique UUIDs"},
      {"confidence 0", [](auto& s) { group1(s).chat.conversations[0].messages[0].decision->confidence = 0.0; }, "ok"},
      {"confidence above 1",
       [](auto& s) { group1(s).chat.conversations[0].messages[0].decision->confidence = 1.0000001; },
       "Invalid decision confidence"},
      {"confidence -0.1", [](auto& s) { group1(s).chat.conversations[0].messages[0].decision->confidence = -0.1; },
       "Invalid decision confidence"},
      {"activity pending",
       [](auto& s) {
         // The elapsed time of 0 is acceptable, so the status "pending" is what causes the
         // refusal.
         group1(s).chat.conversations[0].messages[0].completedWork = WorkspaceCompletedWorkState{0, {{"pending"}}};
       },
       "Invalid completed chat work"},
      {"empty completed work",
       [](auto& s) { group1(s).chat.conversations[0].messages[0].completedWork = WorkspaceCompletedWorkState{}; },
       "ok"},
      {"role system", [](auto& s) { group1(s).chat.conversations[0].messages[0].role = "system"; },
       "Unknown chat message role"},
      {"project chat checked last", [](auto& s) { s.projects[0].chat.nextSequence = 0; }, "Invalid next chat sequence"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the mutations change it in place and are never undone.
    auto state = small_workspace();
    c.mutate(state);
    EXPECT_EQ(outcome(state), c.expected) << c.what;
  }
}

// Faults are added one after another and none is repaired, so each new expected message must come
// from a rule that runs before the previous one.
TEST(WorkspaceValidate, EarliestRuleWinsWhenSeveralBreak) {
  auto s = small_workspace();
  tab1(s).url = "ftp://x.example/";
  s.global_chat.nextSequence = 0;
  group1(s).selected_tool = "Logs";
  // Three rules are broken here: tab address, chat sequence and bottom tool. The tab address is
  // reported, although the tool belongs to the same session.
  EXPECT_EQ(outcome(s), "Tab URLs must be HTTP(S) without credentials");
  project1(s).name = "";
  // Project rules come before anything about sessions and tabs.
  EXPECT_EQ(outcome(s), "Project IDs and names must be nonempty and project IDs unique");
  s.format = 0;
  // The format is judged before everything else, so a document in another format is not measured
  // by the remaining rules.
  EXPECT_EQ(outcome(s), "Unsupported workspace format. Update Ilvo before saving workspace state.");
}

// Which of a rule's two messages each address gets (the parse outcomes
// agree with Node's URL): unparsed first, parsed but refused second.
TEST(WorkspaceValidate, WebAddressCheckPicksItsMessage) {
  const std::string first = "Invalid tab URL", second = "Tab URLs must be HTTP(S) without credentials";
  // Parsing tidies an address before it is judged: outer spaces and an inner tab are dropped,
  // missing slashes after "https:" are tolerated, and "%41" in the host is decoded to "A". An "@"
  // with nothing before it carries no credentials and passes, but a password without a user does
  // not. Port 99999 exceeds 65535, so that address does not parse at all.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"HTTPS://Example.COM/", "ok"},
      {"http://example.com", "ok"},
      {" https://example.com/ ", "ok"},
      {"http://exa\tmple.com/", "ok"},
      {"https://@example.com/", "ok"},
      {"http://[::1]:8080/", "ok"},
      {"https:example.com", "ok"},
      {"http://ex%41mple.com/", "ok"},
      {"https://user@example.com/", second},
      {"https://user:pw@example.com/", second},
      {"https://:pw@example.com/", second},
      {"ftp://example.com/", second},
      {"wss://example.com/", second},
      {"file:///etc/passwd", second},
      {"javascript:alert(1)", second},
      {"data:text/plain,x", second},
      {"example.com", first},
      {"", first},
      {"https://", first},
      {"//example.com/", first},
      {"http://exa mple.com/", first},
      {"https://example.com:99999/", first},
  };
  for (const auto& [url, expected] : cases) {
    auto s = small_workspace();
    // Only the tab's address changes; its history keeps the valid one, so the history messages
    // cannot get in the way.
    tab1(s).url = url;
    EXPECT_EQ(outcome(s), expected) << url;
  }
}

// A message judged alone gets the answer of a workspace holding only it.
TEST(WorkspaceValidate, MessageAloneAsInAWorkspaceOfItsOwn) {
  // Takes the statuses by value because it moves them into the activities.
  auto work = [](double elapsed, std::vector<std::string> statuses) {
    WorkspaceCompletedWorkState w{elapsed, {}};
    for (auto& s : statuses) w.activities.push_back({std::move(s)});
    return w;
  };
  // Acceptable and unacceptable messages are mixed without a stated answer, as the test compares
  // two ways of judging them. They vary the id form, role, confidence, elapsed time and activity
  // status.
  const WorkspaceMessageState messages[] = {
      {kMessage, "user", std::nullopt, std::nullopt},
      {"{9B2D1C3E-4F5A-4B6C-8D7E-0F1A2B3C4D5E}", "status", std::nullopt, std::nullopt},
      {"m1", "user", std::nullopt, std::nullopt},
      {kMessage, "system", std::nullopt, std::nullopt},
      {kMessage, "assistant", WorkspaceDecision{.confidence = 1.5}, std::nullopt},
      {kMessage, "assistant", WorkspaceDecision{.confidence = std::numeric_limits<double>::quiet_NaN()}, std::nullopt},
      {kMessage, "error", WorkspaceDecision{.confidence = 0.0}, work(0, {"completed", "interrupted"})},
      {kMessage, "assistant", std::nullopt, work(-1, {})},
      {kMessage, "assistant", std::nullopt, work(1, {"running", "pending"})},
  };
  for (const auto& m : messages) {
    // Several entries share an id or a role, so the trace shows both when a comparison fails.
    SCOPED_TRACE(m.id + " " + m.role);
    WorkspaceState alone;
    // The message is the only thing that can be wrong: the conversation has a valid id, and a
    // session need not belong to a project or appear in tab_order.
    alone.sessions["Group1"].chat.conversations.push_back({kConversation, std::nullopt, {m}});
    auto r = validate_workspace_message(m);
    // The expected text is computed rather than written out, so the two paths must agree on the
    // message as well as on acceptance.
    EXPECT_EQ(r ? "ok" : r.error().render_for_stderr(), outcome(alone));
  }
}

TEST(WorkspaceValidate, UuidTextForms) {
  // Four forms are accepted: 32 bare hexadecimal digits, the hyphenated form, that form in braces,
  // and that form after "urn:uuid:". Case matters neither in the digits nor in the prefix.
  for (const char* good : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_TRUE(is_uuid_text(good)) << good;
  // Near misses: empty text, one digit too few, braces around the form without hyphens, a leading
  // space, and underscores for hyphens. Nothing is trimmed, so callers must pass the exact text.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "{67e5504410b1426f9247bb680e5fe0c8}",
                          " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044_10b1_426f_9247_bb680e5fe0c8"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

}  // namespace
}  // namespace ilvo::models::workspace
