// Random operation sequences over every model form: prompts, assistant
// turns with good and bad calls, results with images, rewrites and
// compactions. After every step the two forms must still be in step, and a
// failed step must have changed neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "brask/harness/session.h"
#include "fixtures.h"

namespace brask::harness::testing {
namespace {

// A snapshot of what a failed step must leave alone. Native sessions fill the request text and
// slot counts, local ones the record.
struct State {
  Conversation neutral;
  std::vector<std::size_t> boundaries;
  std::string native_request;
  std::size_t result_slots = 0, call_slots = 0;
  std::optional<FakeLocal::Record> local;
  bool operator==(const State&) const = default;
};

State state_of(const Session& s, const FakeLocal* local) {
  State st{s.conversation(), {s.boundaries().begin(), s.boundaries().end()}, {}, 0, 0, std::nullopt};
  if (const auto* n = s.native()) {
    st.native_request = n->request_text();
    st.result_slots = n->result_slots().size();
    st.call_slots = n->call_slots().size();
  }
  // The record is copied, so later steps cannot alter the snapshot.
  if (local) st.local = local->record;
  return st;
}

// The assertions return from this helper alone, so a caller has to test for a fatal failure before
// going on.
void expect_in_step(const Session& s, const FakeLocal* local, const std::string& where) {
  const Conversation c = s.conversation();
  if (local) {
    ASSERT_EQ(local->count(), c.size()) << where;
    return;
  }
  const auto* n = s.native();
  // There is one boundary before the first message and one after each, so three messages need
  // four. The last must equal the number of native items, and equal neighbours still count as
  // sorted.
  ASSERT_EQ(s.boundaries().size(), c.size() + 1) << where;
  ASSERT_EQ(s.boundaries().back(), n->conversation().size()) << where;
  ASSERT_TRUE(std::ranges::is_sorted(s.boundaries())) << where;
  std::multiset<std::string> calls, results;
  for (const auto& slot : n->call_slots()) calls.insert(slot.call_id);
  for (const auto& slot : n->result_slots()) results.insert(slot.call_id);
  for (const auto& m : c)
    for (const auto& part : m->parts) {
      if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        // Tests presence, not number: each call ID in the neutral form must have a slot in the
        // native one.
        ASSERT_TRUE(calls.contains(call->call_id)) << where << " call " << call->call_id;
      } else if (const auto* result = std::get_if<ToolResultPart>(&part)) {
        ASSERT_TRUE(results.contains(result->call_id)) << where << " result " << result->call_id;
      }
    }
}

// Drives one session with random operations and checks it after each. The same seed repeats the
// same draws, so the seed and step in a failure message are enough to replay it.
class Sequence {
 public:
  Sequence(std::uint64_t seed, Session& s, FakeLocal* local) : rng_(seed), s_(s), local_(local) {}

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      // Taken before every step, since which steps will fail is not known in advance.
      const State before = state_of(s_, local_);
      // Five operations, each with two chances in ten.
      const int op = pick(10);
      std::string what;
      bool ok = true;
      if (op < 2) {
        what = "user";
        ok = s_.append_user(chance(5) ? " \n" : "prompt " + std::to_string(step)).has_value();
      } else if (op < 4) {
        what = "turn";
        ok = assistant_turn();
      } else if (op < 6) {
        what = "results";
        ok = results();
      } else if (op < 8) {
        what = "rewrite";
        ok = rewrite();
      } else {
        what = "compact";
        auto r = s_.compact_conversation();
        ok = r.has_value();
        // A compaction can succeed without folding anything, and such a step is not counted.
        if (r && *r) ++compactions;
      }
      const std::string where = "step " + std::to_string(step) + " " + what;
      if (!ok) {
        ++failures;
        ASSERT_TRUE(state_of(s_, local_) == before) << where << " changed the session and failed";
      }
      expect_in_step(s_, local_, where);
      // Stops at the first broken step, as later ones would only report its consequences.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  int compactions = 0;
  int failures = 0;

 private:
  // Gives 0 to n - 1, so n must be positive. A plain remainder is used because the results of the
  // standard distributions differ between library implementations.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int one_in) { return pick(one_in) == 0; }

  bool assistant_turn() {
    std::vector<native::ToolCall> calls;
    const int n = pick(3);
    for (int i = 0; i < n; ++i) {
      // Initializers in braces run left to right, so the first call with an ID gets "c0" and
      // arguments {"k":1}. An empty ID does not advance the counter.
      native::ToolCall c{chance(8) ? "" : "c" + std::to_string(next_id_++), chance(2) ? "a" : "b",
                         R"({"k":)" + std::to_string(next_id_) + "}"};
      if (chance(10)) c.name.clear();
      if (chance(10)) c.arguments = "{\"k\":";
      calls.push_back(std::move(c));
    }
    const std::string text = chance(2) ? "text " + std::to_string(next_id_) : "";
    std::vector<kit::json::Value> items;
    if (s_.native()) {
      // The items carry the IDs the session will record; an empty one is
      // the session's to fill, so these items carry a placeholder.
      items = reply_items(s_.connection().provider, text, calls);
    }
    auto r = s_.append_assistant_turn(text, calls, std::move(items));
    if (!r) return false;
    pending_.clear();
    // The IDs are read back from the session, not from calls, because the session fills in empty
    // ones and results must name those. A prompt leaves pending_ alone, so later results may
    // answer a turn that is no longer the last.
    for (const auto& part : s_.conversation().back()->parts)
      if (const auto* call = std::get_if<ToolCallPart>(&part)) pending_.push_back({call->call_id, call->name});
    return true;
  }

  bool results() {
    if (pending_.empty()) return true;  // nothing to answer; not an operation
    std::vector<native::ToolCallResult> results;
    for (const auto& [id, name] : pending_) {
      native::ToolCallResult r{
          .call_id = id,
          .name = chance(15) ? "" : name,
          .arguments = "{}",
          .output = chance(2) ? kit::json::Value("out " + id) : kit::json::Value(kit::json::Object{{"id", id}})};
      const int images = chance(3) ? pick(3) : 0;
      for (int i = 0; i < images; ++i) r.images.push_back({chance(10) ? "image/heic" : "image/png", "AAAA"});
      results.push_back(std::move(r));
    }
    // On failure pending_ stays, so a later step can try the same calls again.
    if (!s_.results(results)) return false;
    pending_.clear();
    return true;
  }

  bool rewrite() {
    Conversation copy = s_.conversation();
    if (copy.empty()) return true;
    // Sometimes offers just the first messages, at least one and at most all of them.
    if (chance(3)) copy.resize(static_cast<std::size_t>(pick(static_cast<int>(copy.size())) + 1));
    for (int edits = pick(3) + 1; edits > 0; --edits) {
      const auto i = static_cast<std::size_t>(pick(static_cast<int>(copy.size())));
      // The conversation holds pointers, so the message is cloned before editing. A change in
      // place would reach the session's own message without going through replace_tool_results.
      auto m = std::make_shared<Message>(*copy[i]);
      for (auto& part : m->parts) {
        if (auto* result = std::get_if<ToolResultPart>(&part)) {
          result->content = {TextItem{"receipt " + std::to_string(pick(1000))}};
          if (chance(3)) {
            ImageItem image{.form = ImageItem::Form::base64, .data = "BBBB", .media_type = "image/webp"};
            if (chance(4)) image.form = ImageItem::Form::url;
            if (chance(4)) image.media_type.reset();
            // Runs after the reset above, so when both are drawn the image has this type.
            if (chance(4)) image.media_type = "image/heif";
            result->content.push_back(std::move(image));
          }
        } else if (auto* call = std::get_if<ToolCallPart>(&part)) {
          if (chance(2)) call->arguments = kit::json::Object{{"invalid_original_arguments", "x"}};
        } else if (auto* text = std::get_if<TextPart>(&part)) {
          if (chance(20)) text->text += " changed";  // a mismatch
        }
      }
      copy[i] = std::move(m);
    }
    return s_.replace_tool_results(copy).has_value();
  }

  std::mt19937_64 rng_;
  Session& s_;
  // Null for a native session.
  FakeLocal* local_;
  int next_id_ = 0;
  std::vector<std::pair<std::string, std::string>> pending_;  // call ID, tool name
};

TEST(SessionSequences, BothFormsStayInStep) {
  // A threshold of 60 estimated tokens, about 240 bytes, keeps compactions frequent within 300
  // steps.
  const compaction::Compaction settings{60, 4, 400};
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    for (auto kind : dialect_kinds) {
      auto s = native_session(kind, settings);
      Sequence seq(seed, s, nullptr);
      seq.run(300);
      if (HasFatalFailure()) return;
      EXPECT_GT(seq.compactions, 0) << "seed " << seed;
      // Without a failure in the run, the check that failed steps change nothing would never have
      // been exercised.
      EXPECT_GT(seq.failures, 0) << "seed " << seed;
    }
    auto [s, local] = local_session(settings);
    Sequence seq(seed, s, local);
    seq.run(300);
    if (HasFatalFailure()) return;
    EXPECT_GT(seq.compactions, 0) << "seed " << seed;
  }
}

}  // namespace
}  // namespace brask::harness::testing
