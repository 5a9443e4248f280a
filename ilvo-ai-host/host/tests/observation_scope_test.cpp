/*
 * Tests the scope object that remembers what a conversation has seen: observation handles, the
 * action refs shown with them, evidence records, the reading working set and the task fields of a
 * turn. Most tests drive the scope directly and read back its lists. `register_read_observation`
 * feeds a page read into handles, evidence and the reading session at once, so several tests use
 * it to fill all three. `begin_turn` marks the line between state that lasts for one turn and
 * state that outlives it. The last test runs these paths from several threads, together with the
 * functions that render tool output.
 */
#include "ilvo/host/observation_scope.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ilvo/host/scoped_output.h"

namespace ilvo::host {
namespace {

using client::ObservationAction;
using K = client::ObservationActionKind;

// Leaving out `ref` gives an action with no ref at all, which the validation cases need in order
// to reach the "Reference None" message.
ObservationAction act(K kind, std::optional<std::string> ref = std::nullopt) {
  ObservationAction a;
  a.action = kind;
  a.ref = std::move(ref);
  return a;
}

// The page id stays "p1" in each reading, so tests tell readings apart by observation id, session
// and URL only.
client::PageReadData reading(std::string observation, std::string session, std::string url, std::uint64_t selected) {
  client::PageReadData r;
  r.page = {.id = "p1", .session_id = std::move(session), .url = std::move(url)};
  r.observation_id = std::move(observation);
  r.title = "Title";
  r.selected_content_count = selected;
  return r;
}

client::ObservationElement button(std::string ref) {
  client::ObservationElement e;
  e.ref = std::move(ref);
  e.role = "button";
  e.name = "Go";
  e.in_viewport = true;
  return e;
}

// A small but complete page: a viewport, one paragraph and one button "e1", enough for the
// observation renderer in the concurrency test to succeed.
client::ObservationOperationData observation(std::string id) {
  client::ObservationOperationData d;
  d.page = {.id = "p1", .session_id = "s", .url = "https://shop.test/"};
  d.observation.id = std::move(id);
  d.observation.document_sequence = 1;
  d.observation.title = "Shop";
  d.observation.viewport = {.css_width = 100, .css_height = 50};
  d.observation.content = {{.kind = "paragraph", .text = "Open"}};
  d.observation.elements = {button("e1")};
  return d;
}

// Handles are kept in order of last use, oldest first. Adding a known id moves it to the back, and
// the optional first argument names a handle to remove in the same step.
TEST(ObservationScope, ReplaceMovesToBackDropsPreviousAndKeepsNewest32) {
  auto scope = ObservationScope::create();
  scope->replace(std::nullopt, "a");
  scope->replace(std::nullopt, "b");
  scope->replace("b", "b");  // previous equal to id: one entry at the back
  EXPECT_EQ(scope->handle_list(), (std::vector<std::string>{"a", "b"}));
  scope->replace(std::nullopt, "a");
  EXPECT_EQ(scope->handle_list(), (std::vector<std::string>{"b", "a"}));
  scope->replace("a", "c");  // an action on "a" makes it invalid
  EXPECT_EQ(scope->handle_list(), (std::vector<std::string>{"b", "c"}));

  // The list holds b and c at this point. Thirty-two new handles push both out and leave exactly
  // h0 to h31, so one more, h32, evicts h0 as the oldest.
  for (int i = 0; i < 32; ++i) scope->replace(std::nullopt, "h" + std::to_string(i));
  EXPECT_EQ(scope->handle_list().size(), 32u);
  EXPECT_FALSE(scope->contains("b"));
  EXPECT_FALSE(scope->contains("c"));
  EXPECT_TRUE(scope->contains("h0"));
  scope->replace(std::nullopt, "h32");
  EXPECT_FALSE(scope->contains("h0"));
  EXPECT_TRUE(scope->contains("h32"));
}

TEST(ObservationScope, ValidateActionRefs) {
  auto scope = ObservationScope::create();
  // Refs are recorded per observation: "e9" belongs to obs-2, so using it against obs-1 must fail
  // even though the scope knows it.
  scope->record_action_refs("obs-1", {"e1", "e2"});
  scope->record_action_refs("obs-2", {"e9"});
  const std::string tail =
      ". Use ilvo_find on this observation or ilvo_observe for fresh refs; never copy a ref from another observation.";
  struct Case {
    std::string observation;
    std::vector<ObservationAction> actions;
    std::optional<std::string> error;
  };
  // Scroll and wait pass without a lookup, even with an unknown observation and the ref "e77".
  // Click, type, hover and select need a ref recorded for that very observation. The first bad
  // action decides the message: in the fourth case e1 passes, e9 is reported, and the click
  // without a ref after it is not. An observation with no recorded refs, obs-3, gives the same
  // error as an unknown ref.
  const Case cases[] = {
      {"obs-1", {}, std::nullopt},
      {"unknown", {act(K::scroll), act(K::wait, "e77")}, std::nullopt},
      {"obs-1", {act(K::click, "e1"), act(K::type, "e2")}, std::nullopt},
      {"obs-1",
       {act(K::click, "e1"), act(K::click, "e9"), act(K::click)},
       "Reference e9 was not shown for observation obs-1" + tail},
      {"obs-1", {act(K::hover)}, "Reference None was not shown for observation obs-1" + tail},
      {"obs-3", {act(K::select, "e1")}, "Reference e1 was not shown for observation obs-3" + tail},
  };
  for (const auto& c : cases) {
    auto r = scope->validate_action_refs(c.observation, c.actions);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.observation;
      continue;
    }
    // Stops the test here on an unexpected success, since the next lines read an error that would
    // not exist.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IlvoToolError::Kind::action_arguments);
    EXPECT_EQ(r.error().payload(), *c.error);
  }
  // Invalidating obs-1 must make its formerly valid e1 fail, while the refs of obs-2 stay usable.
  scope->invalidate_action_refs("obs-1");
  std::vector<ObservationAction> click{act(K::click, "e1")};
  EXPECT_FALSE(scope->validate_action_refs("obs-1", click).has_value());
  EXPECT_TRUE(scope->validate_action_refs("obs-2", std::vector{act(K::click, "e9")}).has_value());
}

TEST(ObservationScope, ReadingSessionDropsWorkingSetOnlyInInteractMode) {
  auto scope = ObservationScope::create();
  // Puts one snapshot into the working set, so a size of 1 means kept and an empty list means
  // dropped.
  auto fill = [&] { scope->reading().set({ReadingSnapshot{.observation_id = "o1"}}); };
  scope->set_reading_session("Session-A");

  // In read mode, preparing for a different session keeps the snapshots.
  scope->declare_task(TaskMode::read, std::nullopt);
  fill();
  scope->prepare_reading_session("other");
  EXPECT_EQ(scope->reading_snapshots().size(), 1u);

  scope->declare_task(TaskMode::interact, "q");
  // Neither call counts as a change of session: ids are compared without regard to case, and
  // nullopt names no session to compare.
  scope->prepare_reading_session("sESSION-a");
  scope->prepare_reading_session(std::nullopt);
  EXPECT_EQ(scope->reading_snapshots().size(), 1u);
  scope->prepare_reading_session("Session-B");
  EXPECT_TRUE(scope->reading_snapshots().empty());

  fill();
  // Setting a new session id also clears the working set, so snapshots from one session are not
  // carried into another.
  scope->set_reading_session("Session-B");
  EXPECT_TRUE(scope->reading_snapshots().empty());
  EXPECT_EQ(scope->reading_session_id(), "Session-B");
}

TEST(ObservationScope, TaskIntentStoresDiagnosticsAndNotificationsAsAuto) {
  auto scope = ObservationScope::create();
  // The declared mode is kept as given, while the intent derived from it falls back to auto.
  // Visual, checked below, passes through unchanged.
  for (auto mode : {TaskMode::diagnostics, TaskMode::notifications}) {
    scope->declare_task(mode, std::nullopt);
    EXPECT_EQ(scope->task_mode(), mode);
    EXPECT_EQ(scope->task_intent(), TaskMode::auto_);
  }
  scope->declare_task(TaskMode::visual, std::nullopt);
  EXPECT_EQ(scope->task_intent(), TaskMode::visual);
}

TEST(ObservationScope, RegisterReadObservationKeepsOneRecordPerObservation) {
  auto scope = ObservationScope::create();
  register_read_observation(*scope, reading("o1", "s1", "https://a/", 1));
  register_read_observation(*scope, reading("o2", "s1", "https://b/", 2));
  // Reading o1 again replaces its record and moves it behind o2, so the newer URL, query and count
  // are the ones that remain.
  auto again = reading("o1", "s1", "https://a/2", 5);
  again.query = "price";
  again.truncated = true;
  register_read_observation(*scope, again);

  const auto records = scope->evidence_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "o2");
  EXPECT_EQ(records[1], (EvidenceRecord{.id = "o1",
                                        .source = "https://a/2",
                                        .title = "Title",
                                        .query = "price",
                                        .selected_content_count = 5,
                                        .output_truncated = true}));
  EXPECT_TRUE(scope->contains("o1"));
  EXPECT_TRUE(scope->contains_evidence("o2"));
  EXPECT_EQ(scope->reading_session_id(), "s1");

  // With the two records above, 42 distinct ids have been registered. The cap of 32 keeps r8 to
  // r39, which makes r7 the newest one dropped.
  for (int i = 0; i < 40; ++i) register_read_observation(*scope, reading("r" + std::to_string(i), "s1", "u", 0));
  EXPECT_EQ(scope->evidence_records().size(), 32u);
  EXPECT_FALSE(scope->contains_evidence("r7"));
  EXPECT_TRUE(scope->contains_evidence("r8"));
}

TEST(ObservationScope, BeginTurnResetsTurnFieldsAndKeepsHandles) {
  auto scope = ObservationScope::create();
  scope->replace(std::nullopt, "o1");
  scope->visual_handles.set({"o1"});
  scope->record_action_refs("o1", {"e1"});
  scope->declare_task(TaskMode::interact, "q");
  scope->verified_completion.set("done");
  scope->recent_evidence.set("note");
  scope->reading().set({ReadingSnapshot{}});
  // Besides adding evidence for the reset to remove, this sets the reading session to "s", which
  // must survive the new turn.
  register_read_observation(*scope, reading("o2", "s", "u", 0));

  // A turn without a request stores an empty string, not an absent value.
  scope->begin_turn(std::nullopt);
  EXPECT_EQ(scope->turn_request.get(), "");
  EXPECT_TRUE(scope->evidence_records().empty());
  EXPECT_TRUE(scope->reading_snapshots().empty());
  EXPECT_EQ(scope->task_mode(), TaskMode::auto_);
  EXPECT_FALSE(scope->task_query.get());
  EXPECT_FALSE(scope->verified_completion.get());
  EXPECT_FALSE(scope->recent_evidence.get());
  // Handles, visual handles, action refs and the reading session outlive the turn, so a ref shown
  // in an earlier turn can still be clicked.
  EXPECT_TRUE(scope->contains("o1"));
  EXPECT_TRUE(scope->contains_visual("o1"));
  EXPECT_TRUE(scope->validate_action_refs("o1", std::vector{act(K::click, "e1")}).has_value());
  EXPECT_EQ(scope->reading_session_id(), "s");
  scope->begin_turn("find the price");
  EXPECT_EQ(scope->turn_request.get(), "find the price");
}

TEST(TextFingerprint, SipHash13OfTextAndEndByte) {
  // Golden values: CPython 3.11 hash() of the bytes plus 0xFF under
  // PYTHONHASHSEED=0, read as unsigned.
  EXPECT_EQ(text_fingerprint(""), 3476900567878811119ull);
  // Fixed numbers catch a change to the hash itself. The rebind checks below compare fingerprints
  // made by the same function and would pass with a different hash too.
  EXPECT_EQ(text_fingerprint("abc"), 17224545590736200989ull);
  EXPECT_EQ(text_fingerprint("abcd"), 13543138095457285553ull);

  auto scope = ObservationScope::create();
  ReadingSnapshot snapshot{.observation_id = "o"};
  snapshot.selections.push_back(ReadingSelection{.fingerprint = text_fingerprint("old")});
  snapshot.selections.push_back(ReadingSelection{.fingerprint = text_fingerprint("other")});
  scope->reading().set({snapshot});
  // Takes the two texts, not their hashes: the selection whose fingerprint matches "old" gets that
  // of "new", and the other selection keeps its own.
  scope->rebind_reading_result_fingerprint("old", "new");
  const auto after = scope->reading_snapshots();
  EXPECT_EQ(after[0].selections[0].fingerprint, text_fingerprint("new"));
  EXPECT_EQ(after[0].selections[1].fingerprint, text_fingerprint("other"));
}

TEST(ObservationScope, ConcurrentUseStaysConsistent) {
  auto scope = ObservationScope::create();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([scope, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread cycles through 40 ids of its own, 160 across the four threads, so the
        // 32-entry caps keep evicting while the other threads work.
        const auto id = "t" + std::to_string(t) + "-" + std::to_string(i % 40);
        scope->replace(std::nullopt, id);
        scope->record_action_refs(id, {"e1"});
        // The session name alternates only in letter case, which the scope treats as the same
        // session.
        register_read_observation(*scope, reading(id, i % 2 ? "S" : "s", "u", 0));
        (void)scope->validate_action_refs(id, std::vector{act(K::click, "e1")});
        scope->prepare_reading_session("x");
        // Resets the turn state ten times per thread, while other threads may be adding evidence.
        if (i % 50 == 0) scope->begin_turn("r");
        (void)scope->evidence_records();
        // The two paths that take `handles` while holding `action_refs`:
        // run beside the ones above, a lock taken the other way round
        // anywhere deadlocks here.
        auto observed = scoped_observation_tool_output(*scope, observation(id), {}, "semantic requested");
        EXPECT_TRUE(observed) << (observed ? "" : observed.error().to_string());
        client::ObservationFindData found{.observation_id = id, .total_matches = 1};
        // The matches hold variants, so the element alternative is built in place. It carries
        // "e2", a ref that the recorded "e1" does not cover.
        found.matches.emplace_back(std::in_place_type<client::ElementMatch>, button("e2"));
        (void)find_tool_output(*scope, found);
        drain_unscoped_action_refs(*scope);
      }
    });
  // Destroying a `std::jthread` joins it, so the checks below run after the last worker has ended.
  // The final contents depend on how the threads interleave, which leaves only the caps to assert.
  threads.clear();
  EXPECT_LE(scope->handle_list().size(), 32u);
  EXPECT_LE(scope->evidence_records().size(), 32u);
}

}  // namespace
}  // namespace ilvo::host
