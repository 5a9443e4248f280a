// The shared memory of one chat session or one run: which observations the
// model has been shown (handles, the element references each output showed,
// which came with a screenshot), what the current turn has read (evidence
// records, the reading working set), what the model declared with the
// begin-task tool, and the few texts the chat policy needs for the next
// inference.
//
// The scope is passive: it never calls the browser or a model. Each field has
// its own mutex and no operation here holds two at once; callers that must
// nest take `previous_observation` before `evidence` (and `reading`), and
// `action_refs` before `handles`. A throw under a lock simply releases it:
// there is no poisoned state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ilvo/client/action.h"
#include "ilvo/client/observation.h"
#include "ilvo/client/page_read.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/host_events.h"
#include "ilvo/host/loop_guard.h"
#include "kit/json/json.h"

namespace ilvo::host {

// The begin-task tool's task enumeration, in its order.
enum class TaskMode : std::uint8_t { auto_, read, interact, visual, source, diagnostics, notifications };

// One page reading of the current turn; `id` is the evidence ID the catalog
// shows and recall accepts.
struct EvidenceRecord {
  std::string id;
  std::string source;
  std::string title;
  std::optional<std::string> query;
  std::uint64_t selected_content_count = 0;
  std::uint64_t selected_link_count = 0;
  std::uint64_t available_content_count = 0;
  std::uint64_t available_link_count = 0;
  bool source_truncated = false;
  bool output_truncated = false;

  friend bool operator==(const EvidenceRecord&, const EvidenceRecord&) = default;
};

// One retained selection of the reading working set.
struct ReadingSelection {
  std::string heading;
  std::string body;
  std::string trailer;
  std::string clipped_trailer;
  std::optional<std::string> query;
  std::uint64_t fingerprint = 0;
  bool literal_field = false;
  bool label_found = false;
  bool clipped = false;

  friend bool operator==(const ReadingSelection&, const ReadingSelection&) = default;
};

// The retained readings of one observation.
struct ReadingSnapshot {
  std::string observation_id;
  std::string source;
  std::deque<ReadingSelection> selections;
  std::uint64_t omitted = 0;

  friend bool operator==(const ReadingSnapshot&, const ReadingSnapshot&) = default;
};

inline constexpr std::size_t scope_handle_bound = 32;
inline constexpr std::size_t scope_evidence_bound = 32;
inline constexpr std::size_t scope_reading_bound = 8;

// A value behind its own mutex. `with` runs `f` on the value under the lock.
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The prompt a chat is running: where its events go and the budget of its
// response, for tools that report or spend beside the turn loop.
struct ActivePrompt {
  HostEventSender events;
  std::shared_ptr<Guarded<ChatResponseBudget>> budget;
};

class ObservationScope {
 public:
  // An empty scope; the caller then starts its first turn with `begin_turn`.
  static std::shared_ptr<ObservationScope> create() { return std::make_shared<ObservationScope>(); }

  // Resets the per-turn fields; handles, references, the previous
  // observation, sessions and delegate settings survive.
  void begin_turn(std::optional<std::string_view> request);

  TaskMode task_intent() const { return task_intent_.get(); }
  TaskMode task_mode() const { return task_mode_.get(); }
  // What the begin-task tool declares: the mode as given, the intent with
  // diagnostics and notifications stored as auto.
  void declare_task(TaskMode mode, std::optional<std::string> query);

  bool contains(std::string_view id) const;
  // Drops `previous` (the observation an action referred to) and `id`, then
  // appends `id`; keeps the newest 32.
  void replace(std::optional<std::string_view> previous, std::string_view id);
  std::vector<std::string> handle_list() const;

  bool contains_visual(std::string_view id) const;
  std::vector<EvidenceRecord> evidence_records() const;
  bool contains_evidence(std::string_view id) const;

  // Every action other than scroll and wait must name a reference that the
  // output of `observation_id` displayed.
  std::expected<void, IlvoToolError> validate_action_refs(std::string_view observation_id,
                                                          std::span<const client::ObservationAction> actions) const;
  void record_action_refs(std::string_view observation_id, std::set<std::string> refs);
  void invalidate_action_refs(std::string_view observation_id);

  void clear_reading_evidence();
  // In interact mode, a reading on another browser session (ASCII case
  // ignored) drops the working set.
  void prepare_reading_session(std::optional<std::string_view> session_id);
  void set_reading_session(std::string_view session_id);
  std::optional<std::string> reading_session_id() const { return reading_session_id_.get(); }
  // Rewrites selection fingerprints of `old_text` to those of `new_text`.
  void rebind_reading_result_fingerprint(std::string_view old_text, std::string_view new_text);
  std::deque<ReadingSnapshot> reading_snapshots() const { return reading_.get(); }

  // Plain guarded fields, written and read by the browser tools, the chat
  // policy, the turn loop and the decision delegate.
  Guarded<std::deque<std::string>> visual_handles;
  // The last observation reply shaped for the model, whole and shared: it
  // can hold tens of thousands of elements, so it is kept, never copied.
  Guarded<std::shared_ptr<const client::ObservationOperationData>> previous_observation;
  Guarded<std::map<std::string, kit::json::Value>> delegate_configs;  // typed by the delegate
  Guarded<std::optional<std::string>> last_session_id;
  Guarded<std::vector<kit::json::Value>> delegate_records;
  Guarded<std::optional<std::string>> verified_completion;
  Guarded<std::optional<std::string>> task_query;
  Guarded<std::string> turn_request;
  Guarded<std::optional<std::string>> recent_evidence;
  // Per observation, the label of each reference its own output wrote (the
  // element's name on one line, cut to 80 characters and "…"): receipts name
  // the elements that actions target from these, never from text a page
  // could spell. Kept for the observations the scope holds.
  Guarded<std::map<std::string, std::map<std::string, std::string>, std::less<>>> written_labels;
  std::atomic<bool> delegate_enabled{false};
  // Written by the chat loop between turns: the pinned-session sentence and
  // context text handed to the decision delegate, and the running prompt.
  Guarded<std::string> host_instructions;
  Guarded<std::optional<ActivePrompt>> active_prompt;

  // Field access for callers that must keep the documented nesting order.
  Guarded<std::deque<EvidenceRecord>>& evidence() { return evidence_; }
  Guarded<std::deque<ReadingSnapshot>>& reading() { return reading_; }
  Guarded<std::map<std::string, std::set<std::string>, std::less<>>>& action_refs() { return action_refs_; }
  const Guarded<std::map<std::string, std::set<std::string>, std::less<>>>& action_refs() const { return action_refs_; }
  Guarded<std::deque<std::string>>& handles() { return handles_; }

 private:
  friend void register_read_observation(ObservationScope& scope, const client::PageReadData& read);

  Guarded<std::deque<std::string>> handles_;
  Guarded<std::deque<EvidenceRecord>> evidence_;
  Guarded<std::deque<ReadingSnapshot>> reading_;
  Guarded<TaskMode> task_intent_;
  Guarded<TaskMode> task_mode_;
  Guarded<std::optional<std::string>> reading_session_id_;
  Guarded<std::map<std::string, std::set<std::string>, std::less<>>> action_refs_;
};

// Records a page reading of the read tool: its session, its handle and one
// evidence record (an earlier record of the same observation is replaced).
void register_read_observation(ObservationScope& scope, const client::PageReadData& read);

// SipHash-1-3 with zero keys over the text's bytes and one 0xFF byte.
std::uint64_t text_fingerprint(std::string_view text);

// The message `validate_action_refs` fails with.
std::string unshown_reference_message(std::optional<std::string_view> ref, std::string_view observation_id);

}  // namespace ilvo::host
