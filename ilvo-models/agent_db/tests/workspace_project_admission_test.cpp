// Projects admitted one at a time are judged exactly as the whole-document
// check judges the projects admitted so far with the new one: seeded lists
// drawn from small pools, so that ids, groups, conversations and messages
// repeat across projects, and a refused project often carries ids that
// must not count against the projects after it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ilvo/models/workspace/validate.h"

namespace ilvo::models::workspace {
namespace {

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "c0ffee05-0000-4000-8000-%012d", n);
  return text;
}

struct Draw {
  std::mt19937 random;
  int below(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  bool one_in(int n) { return below(n) == 0; }
  // The same text in other letter case, now and then.
  std::string recased(std::string s) {
    if (one_in(2))
      for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  }

  WorkspaceProject project() {
    WorkspaceProject p;
    p.id = one_in(12) ? "" : "p" + std::to_string(below(12));
    p.name = one_in(10) ? "  " : one_in(12) ? "line\nbreak" : "Project";
    if (one_in(3)) p.model = WorkspaceProjectModel{"m", one_in(6) ? "Medium" : "high", "flex"};
    for (int i = below(3); i > 0; --i) p.sessionOrder.push_back(recased("session" + std::to_string(1 + below(4))));
    if (one_in(15)) p.sessionOrder.push_back("Session0");
    for (int i = below(3); i > 0; --i) p.groupIDs.push_back(recased("group" + std::to_string(1 + below(12))));
    if (one_in(15)) p.groupIDs.push_back("Tabs");
    auto& chats = p.chat.chats;
    chats.nextSequence = one_in(12) ? 1 : 2;
    for (int i = below(3); i > 0; --i) {
      WorkspaceConversation c;
      c.id = one_in(15) ? "not a uuid" : recased(uuid(below(16)));
      for (int j = below(3); j > 0; --j) {
        WorkspaceMessage m;
        m.id = recased(uuid(100 + below(24)));
        m.role = one_in(15) ? "system" : "user";
        c.messages.push_back(std::move(m));
      }
      chats.conversations.push_back(std::move(c));
    }
    if (one_in(10)) chats.selectedConversationID = uuid(99);
    return p;
  }
};

TEST(WorkspaceProjectAdmission, JudgesEachProjectAsTheWholeDocumentCheck) {
  int refused = 0, admitted = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    Draw draw{std::mt19937(seed)};
    ProjectAdmission admission;
    WorkspaceState kept;
    for (int n = 0; n < 12; ++n) {
      const auto project = project_state(draw.project());
      WorkspaceState trial = kept;
      trial.projects.push_back(project);
      const auto whole = validate_workspace_state(trial);
      const auto alone = admission.admit(project);
      ASSERT_EQ(alone.has_value(), whole.has_value()) << "seed " << seed << " project " << n;
      if (!whole) {
        EXPECT_EQ(alone.error().render_for_stderr(), whole.error().render_for_stderr())
            << "seed " << seed << " project " << n;
        ++refused;
      } else {
        kept = std::move(trial);
        ++admitted;
      }
    }
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(refused, 300);
  EXPECT_GT(admitted, 300);
}

}  // namespace
}  // namespace ilvo::models::workspace
