/*
 * Keeps the state an observation scope answers questions from: known handles, the refs shown per
 * observation, page evidence, the declared task and retained reading selections. begin_turn resets
 * the part that belongs to a turn, declare_task then sets the mode, and register_read_observation
 * feeds a page read into the session, handle and evidence state. The handle and evidence lists run
 * from oldest to newest and lose their oldest entries first. Action refs are recorded, checked and
 * dropped by observation id, apart from those lists.
 */
#include "ilvo/host/observation_scope.h"

#include <fmt/format.h>
#include <algorithm>

#include "kit/hash/hash.h"
#include "kit/text/unicode.h"

namespace ilvo::host {
namespace {

// Drops from the front, so callers must append at the back for this to remove the oldest entries.
template <class T>
void keep_newest(std::deque<T>& d, std::size_t bound) {
  while (d.size() > bound) d.pop_front();
}

bool holds(const std::deque<std::string>& d, std::string_view id) { return std::ranges::find(d, id) != d.end(); }

}  // namespace

std::uint64_t text_fingerprint(std::string_view text) {
  static constexpr char end_marker = static_cast<char>(0xFF);
  // The 0xFF byte cannot occur in valid UTF-8, so it marks the end of the text unambiguously.
  // Retained selections and visible tool results both have to be hashed here, or their
  // fingerprints could not be compared.
  return kit::hash::SipHash13(0, 0).update(text).update(std::string_view(&end_marker, 1)).finish();
}

std::string unshown_reference_message(std::optional<std::string_view> ref, std::string_view observation_id) {
  return fmt::format(
      "Reference {} was not shown for observation {}. Use ilvo_find on this observation or ilvo_observe for fresh "
      "refs; never copy a ref from another observation.",
      ref.value_or("None"), observation_id);
}

// Handles, action refs and the reading session id are left alone, so they carry over into the new
// turn. A missing request is stored as an empty string.
void ObservationScope::begin_turn(std::optional<std::string_view> request) {
  clear_reading_evidence();
  delegate_records.with([](auto& v) { v.clear(); });
  recent_evidence.set(std::nullopt);
  turn_request.set(std::string(request.value_or("")));
  evidence_.with([](auto& v) { v.clear(); });
  task_intent_.set(TaskMode::auto_);
  task_mode_.set(TaskMode::auto_);
  task_query.set(std::nullopt);
  verified_completion.set(std::nullopt);
}

void ObservationScope::declare_task(TaskMode mode, std::optional<std::string> query) {
  // Diagnostics and notifications show up in task_mode_ but leave the intent at auto_; for read,
  // both fields hold read.
  task_intent_.set(mode == TaskMode::diagnostics || mode == TaskMode::notifications ? TaskMode::auto_ : mode);
  task_mode_.set(mode);
  task_query.set(std::move(query));
}

bool ObservationScope::contains(std::string_view id) const {
  return handles_.with([&](const auto& d) { return holds(d, id); });
}

void ObservationScope::replace(std::optional<std::string_view> previous, std::string_view id) {
  // Erasing id before appending it makes a known handle the newest instead of a duplicate: with a,
  // b, c stored, previous a and id b leave c, b.
  handles_.with([&](auto& d) {
    if (previous) std::erase(d, *previous);
    std::erase(d, id);
    d.emplace_back(id);
    keep_newest(d, scope_handle_bound);
  });
}

std::vector<std::string> ObservationScope::handle_list() const {
  return handles_.with([](const auto& d) { return std::vector<std::string>(d.begin(), d.end()); });
}

bool ObservationScope::contains_visual(std::string_view id) const {
  return visual_handles.with([&](const auto& d) { return holds(d, id); });
}

std::vector<EvidenceRecord> ObservationScope::evidence_records() const {
  return evidence_.with([](const auto& d) { return std::vector<EvidenceRecord>(d.begin(), d.end()); });
}

bool ObservationScope::contains_evidence(std::string_view id) const {
  return evidence_.with(
      [&](const auto& d) { return std::ranges::any_of(d, [&](const EvidenceRecord& r) { return r.id == id; }); });
}

std::expected<void, IlvoToolError> ObservationScope::validate_action_refs(
    std::string_view observation_id, std::span<const client::ObservationAction> actions) const {
  using K = client::ObservationActionKind;
  return action_refs_.with([&](const auto& map) -> std::expected<void, IlvoToolError> {
    const auto entry = map.find(observation_id);
    for (const auto& action : actions) {
      // Scroll and wait need no ref. Other actions fail if they carry no ref, if the ref was not
      // recorded, or if the observation has no entry; the first failure ends the check.
      if (action.action == K::scroll || action.action == K::wait) continue;
      const bool shown = action.ref && entry != map.end() && entry->second.contains(*action.ref);
      if (!shown)
        return std::unexpected(IlvoToolError::text(
            IlvoToolError::Kind::action_arguments,
            unshown_reference_message(action.ref ? std::optional<std::string_view>(*action.ref) : std::nullopt,
                                      observation_id)));
    }
    return {};
  });
}

void ObservationScope::record_action_refs(std::string_view observation_id, std::set<std::string> refs) {
  // Replaces the whole set instead of merging, so refs from an earlier recording of this
  // observation stop validating.
  action_refs_.with([&](auto& map) { map.insert_or_assign(std::string(observation_id), std::move(refs)); });
}

void ObservationScope::invalidate_action_refs(std::string_view observation_id) {
  action_refs_.with([&](auto& map) {
    if (auto it = map.find(observation_id); it != map.end()) map.erase(it);
  });
}

void ObservationScope::clear_reading_evidence() {
  reading_.with([](auto& d) { d.clear(); });
}

void ObservationScope::prepare_reading_session(std::optional<std::string_view> session_id) {
  // Evidence is dropped only in interact mode, and only when a stored session id differs from the
  // new one, ignoring ASCII case. The stored id is not updated here.
  if (task_mode() != TaskMode::interact || !session_id) return;
  const auto current = reading_session_id_.get();
  if (!current || kit::text::ascii_iequal(*current, *session_id)) return;
  clear_reading_evidence();
}

void ObservationScope::set_reading_session(std::string_view session_id) {
  // Has to run before the id is stored, because it compares the new session with the old one.
  prepare_reading_session(session_id);
  reading_session_id_.set(std::string(session_id));
}

void ObservationScope::rebind_reading_result_fingerprint(std::string_view old_text, std::string_view new_text) {
  const auto from = text_fingerprint(old_text);
  const auto to = text_fingerprint(new_text);
  // Selections follow their tool result when its text is rewritten; otherwise the new text would
  // not match them and their passages would be rendered a second time.
  reading_.with([&](auto& snapshots) {
    for (auto& snapshot : snapshots)
      for (auto& selection : snapshot.selections)
        if (selection.fingerprint == from) selection.fingerprint = to;
  });
}

void register_read_observation(ObservationScope& scope, const client::PageReadData& read) {
  scope.set_reading_session(read.page.session_id);
  scope.replace(std::nullopt, read.observation_id);
  scope.evidence_.with([&](auto& d) {
    // A repeated read replaces its earlier record and becomes the newest, so the id is not listed
    // twice.
    std::erase_if(d, [&](const EvidenceRecord& r) { return r.id == read.observation_id; });
    d.push_back(EvidenceRecord{.id = read.observation_id,
                               .source = read.page.url,
                               .title = read.title,
                               .query = read.query,
                               .selected_content_count = read.selected_content_count,
                               .selected_link_count = read.selected_link_count,
                               .available_content_count = read.available_content_count,
                               .available_link_count = read.available_link_count,
                               .source_truncated = read.source_truncated,
                               .output_truncated = read.truncated});
    keep_newest(d, scope_evidence_bound);
  });
}

}  // namespace ilvo::host
