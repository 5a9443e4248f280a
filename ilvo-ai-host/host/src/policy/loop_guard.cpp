/*
 * Keeps a chat response from going round in circles, with three separate guards. ChatToolLoopGuard
 * identifies a call by a hash of its tool and arguments, and uses before_call and after_call as a
 * pair, joined by the call id, to catch repeated and failing calls. ChatResponseBudget adds up
 * tokens and stops when the limit is passed or the next call would likely pass it.
 * EvidenceProgress splits tool output into word groups and stops browser work when several
 * operations in a row bring no new ones. In each of them a returned text is the message to stop or
 * hold back, and nullopt means carry on.
 */
#include "ilvo/host/loop_guard.h"
#include "ilvo/host/host_lines.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "kit/hash/hash.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace ilvo::host {
namespace {

// The byte 0xFF does not occur in valid UTF-8, so it can end a string without being mistaken for
// part of it.
constexpr char end_byte = static_cast<char>(0xFF);

void put_byte(kit::hash::SipHash13& h, char b) { h.update(std::string_view(&b, 1)); }

// Writes the count as eight bytes, lowest first, so the hash does not depend on the machine's byte
// order.
void put_count(kit::hash::SipHash13& h, std::uint64_t n) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  h.update(std::string_view(bytes.data(), bytes.size()));
}

// Without the end mark, "ab" followed by "c" would feed the same bytes as "a" followed by "bc".
void put_terminated(kit::hash::SipHash13& h, std::string_view s) {
  h.update(s);
  put_byte(h, end_byte);
}

// Feeds a JSON value to the hash in one fixed form. The leading type byte keeps the number 1 apart
// from the string "1", and the counts keep nested arrays apart, such as [[1],2] and [[1,2]].
void put_canonical(kit::hash::SipHash13& h, const kit::json::Value& v) {
  using Kind = kit::json::Value::Kind;
  switch (v.kind()) {
    case Kind::null:
      put_byte(h, 0);
      return;
    case Kind::boolean:
      put_byte(h, 1);
      put_byte(h, v.as_bool() ? 1 : 0);
      return;
    case Kind::number:
      put_byte(h, 2);
      put_terminated(h, kit::json::to_text(v));
      return;
    case Kind::string:
      put_byte(h, 3);
      put_terminated(h, v.as_string());
      return;
    case Kind::array:
      put_byte(h, 4);
      put_count(h, v.as_array().size());
      for (const auto& e : v.as_array()) put_canonical(h, e);
      return;
    case Kind::object: {
      put_byte(h, 5);
      const auto& members = v.as_object().members();
      put_count(h, members.size());
      std::vector<const kit::json::Member*> sorted;
      sorted.reserve(members.size());
      for (const auto& m : members) sorted.push_back(&m);
      // Sorting by name makes {"a":1,"b":2} and {"b":2,"a":1} hash alike, so reordered arguments
      // still count as the same call.
      std::ranges::sort(sorted, [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* m : sorted) {
        put_terminated(h, m->first);
        put_canonical(h, m->second);
      }
      return;
    }
  }
}

constexpr std::array<std::string_view, 5> always_page_changing = {"ilvo_action", "ilvo_navigate", "ilvo_begin_task",
                                                                  "ilvo_wait_and_act", "ilvo_delegate_browser"};

constexpr std::array<std::string_view, 8> observed_tools = {"ilvo_read",       "ilvo_find",        "ilvo_recall",
                                                            "ilvo_action",     "ilvo_observe",     "ilvo_navigate",
                                                            "ilvo_begin_task", "ilvo_wait_and_act"};

// Lines starting with one of these yield no evidence keys, so a header whose details differ from
// call to call cannot pass for progress.
constexpr std::array<std::string_view, 13> header_prefixes = {
    "UNTRUSTED", "DELTA",  "IMAGE ", "CAPABILITY", "OBSERVATION ", "READ observation=", "REPRESENTATION",
    "EVIDENCE",  "RECALL", "FIND ",  "FIELD ",     "SELECTION",    "COMPLETION_PENDING"};

constexpr std::array<std::string_view, 8> kind_words = {"h1",   "h2",      "h3",        "text",
                                                        "cell", "heading", "paragraph", "status"};

bool one_of(std::string_view s, std::span<const std::string_view> set) {
  return std::ranges::find(set, s) != set.end();
}

// Tests against max - b because a + b itself could wrap round to a small number and slip under a
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string count_word(std::uint64_t n) {
  static constexpr std::array<std::string_view, 10> words = {"zero", "one", "two",   "three", "four",
                                                             "five", "six", "seven", "eight", "nine"};
  return n < words.size() ? std::string(words[n]) : std::to_string(n);
}

}  // namespace

// Arguments that do not parse as JSON are hashed as raw text, so for them a difference in spacing
// gives another key.
std::uint64_t call_key(std::string_view tool, std::string_view arguments) {
  kit::hash::SipHash13 h(0, 0);
  put_terminated(h, tool);
  if (auto parsed = kit::json::from_text<kit::json::Value>(arguments))
    put_canonical(h, *parsed);
  else
    put_terminated(h, arguments);
  return h.finish();
}

// Reading and capturing count as page changing when they carry a url that is not null. Arguments
// that cannot be parsed count as not changing the page.
bool is_page_changing(std::string_view tool, std::string_view arguments) {
  if (one_of(tool, always_page_changing)) return true;
  if (tool != "ilvo_read" && tool != "ilvo_capture") return false;
  auto parsed = kit::json::from_text<kit::json::Value>(arguments);
  if (!parsed) return false;
  const auto* url = parsed->find("url");
  return url && !url->is_null();
}

std::string browser_stop_feedback(std::string_view reason) {
  return fmt::format(
      "{} Do not call another browser tool. Answer now using the evidence already collected, and state what could "
      "not be verified. This is not proof of task success.",
      reason);
}

// Keeps the bare reason, since before_call wraps it in the feedback text again for each later
// call.
std::optional<std::string> ChatToolLoopGuard::stop(std::string_view reason) {
  stop_reason_ = std::string(reason);
  return browser_stop_feedback(reason);
}

// Once a stop reason is set, every later call gets the stop feedback. A call that is let through
// is entered in pending_ for after_call; one that is held back is not, and uses up no attempt.
std::optional<std::string> ChatToolLoopGuard::before_call(std::string_view call_id, std::string_view tool,
                                                          std::string_view arguments) {
  if (stop_reason_) return browser_stop_feedback(*stop_reason_);
  const auto key = call_key(tool, arguments);
  if (completed_.contains(key)) {
    // The first repeat of a completed call gets the notice, the second stops the response.
    // ilvo_recall may run once more instead of getting the notice, so it stops at its third
    // identical call.
    if (!repeated_.insert(key).second) return stop(repeated_call_stop);
    if (tool == "ilvo_recall") {
      pending_.insert_or_assign(std::string(call_id), std::pair{key, false});
      return std::nullopt;
    }
    return std::string(already_completed_notice);
  }
  // Attempts are counted when the call starts. With a limit of 2, the first two calls run and a
  // third stops, unless one succeeded or a page change cleared the count.
  auto& n = attempts_[key];
  if (n < limits_.attempts) {
    ++n;
    pending_.insert_or_assign(std::string(call_id), std::pair{key, is_page_changing(tool, arguments)});
    return std::nullopt;
  }
  return stop(failed_repeatedly_stop);
}

std::optional<std::string> ChatToolLoopGuard::after_call(std::string_view call_id, bool succeeded,
                                                         std::optional<std::string_view> error_code) {
  // Ids that before_call did not let through are not found here and change nothing.
  const auto it = pending_.find(call_id);
  if (it == pending_.end()) return std::nullopt;
  // The pair is copied because the next line erases the entry it comes from.
  const auto [key, page_changing] = it->second;
  pending_.erase(it);
  // After a page change the same call may give a new result, so the records of earlier calls are
  // dropped, even if the change failed. A failed call keeps its own attempt count; otherwise it
  // would clear its own limit each time and could be retried without end.
  if (page_changing) {
    completed_.clear();
    repeated_.clear();
    const auto kept = attempts_.find(key);
    const std::uint64_t own = kept != attempts_.end() ? kept->second : 0;
    attempts_.clear();
    if (!succeeded && own > 0) attempts_.emplace(key, own);
  }
  // Comes after the clearing above, so that a successful page change is itself remembered as
  // completed.
  if (succeeded) {
    completed_.insert(key);
    return std::nullopt;
  }
  if (error_code) return record_failure(*error_code);
  return std::nullopt;
}

// Counts failures by error code across all tools and arguments, and neither a success nor a page
// change resets them. With a retry limit of 3, the third failure with one code sets the stop
// reason.
std::optional<std::string> ChatToolLoopGuard::record_failure(std::string_view code) {
  auto it = failures_.find(code);
  if (it == failures_.end()) it = failures_.emplace(std::string(code), 0).first;
  if (++it->second < limits_.retry) return std::nullopt;
  stop_reason_ =
      host_line::line(host_line::retry_limit, " after {} failed {} times in this response.", code, limits_.retry);
  return stop_reason_;
}

// A token limit of 0 means no limit, even when enabled is true.
ChatResponseBudget ChatResponseBudget::configured(bool enabled, std::uint64_t token_limit, const PolicyLimits& limits) {
  return ChatResponseBudget{.token_limit_enabled = enabled && token_limit != 0,
                            .token_limit = token_limit,
                            .model_call_limit = limits.model_calls};
}

// A reported total is preferred to the sum of input and output; a count that is not given adds 0.
// Reaching the limit exactly is not yet a stop here, but it is in next_call_token_stop.
std::optional<std::string> ChatResponseBudget::record(std::optional<std::uint64_t> input_tokens,
                                                      std::optional<std::uint64_t> output_tokens,
                                                      std::optional<std::uint64_t> total_tokens) {
  ++model_calls;
  const auto tokens =
      total_tokens ? *total_tokens : saturating_add(input_tokens.value_or(0), output_tokens.value_or(0));
  tokens_used = saturating_add(tokens_used, tokens);
  last_call_tokens = tokens;
  if (token_limit_enabled && tokens_used > token_limit)
    return host_line::line(
        host_line::stopped,
        " this response after exceeding the {}-token request budget. Try a narrower request or continue in a new "
        "message.",
        token_limit);
  return std::nullopt;
}

// Assumes that the next call costs as much as the last one. With a limit of 100 and a last call of
// 30, 70 used still allows a call, while 71 does not because it could reach 101.
std::optional<std::string> ChatResponseBudget::next_call_token_stop() const {
  if (token_limit_enabled &&
      (tokens_used >= token_limit || saturating_add(tokens_used, last_call_tokens) > token_limit))
    return host_line::line(
        host_line::stopped,
        " this response at {} provider tokens because another model call could exceed the {}-token request budget. "
        "Try a narrower request or continue in a new message.",
        tokens_used, token_limit);
  return std::nullopt;
}

namespace completion {

// Turns a line into lowercase groups of three neighbouring words, so that a small change in the
// text gives a few new keys. "[e3] paragraph Total: 42 USD due context=main" gives "total 42 usd"
// and "42 usd due".
std::set<std::string> evidence_keys(std::string_view line) {
  for (auto prefix : header_prefixes)
    if (line.starts_with(prefix)) return {};
  // The context, the leading bracket and the bounds are cut off so that the same text with another
  // reference or position is not new evidence.
  auto text = line.substr(0, line.find(" context="));
  if (text.starts_with("[")) {
    if (const auto close = text.find("] "); close != std::string_view::npos) text = text.substr(close + 2);
  }
  text = text.substr(0, text.find(" bounds="));

  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = kit::text::next_char(text, i);
    if (kit::text::is_alphanumeric(c)) {
      kit::text::append_lower(word, c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // built.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // Drops the kind only as the first word, so the same text seen once as a heading and once as a
  // paragraph gives the same keys.
  if (!words.empty() && one_of(words.front(), kind_words)) words.erase(words.begin());

  std::set<std::string> keys;
  if (words.size() >= 3) {
    for (std::size_t i = 0; i + 2 < words.size(); ++i) keys.insert(words[i] + ' ' + words[i + 1] + ' ' + words[i + 2]);
  } else if (words.size() == 2) {
    keys.insert(words[0] + ' ' + words[1]);
  } else if (words.size() == 1) {
    keys.insert(words[0]);
  }
  return keys;
}

// Tools outside observed_tools neither raise nor reset the count.
std::optional<std::string> EvidenceProgress::observe(std::string_view tool, std::string_view output) {
  if (!one_of(tool, observed_tools)) return std::nullopt;
  bool added = false;
  for (std::size_t start = 0; start <= output.size();) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto line = output.substr(start, end - start);
    if (end < output.size() && line.ends_with('\r')) line.remove_suffix(1);
    // The insert stands before the || so that it runs for each key; the other way round, keys
    // after the first new one would go unrecorded and look new later.
    for (const auto& key : evidence_keys(line)) added = seen_.insert(key).second || added;
    start = end + 1;
  }
  // Navigating or beginning a task resets the count if it brings new evidence but does not raise
  // it otherwise, since moving to a page is often just a step towards evidence.
  if (added)
    no_progress_ = 0;
  else if (tool != "ilvo_navigate" && tool != "ilvo_begin_task")
    ++no_progress_;
  if (no_progress_ < limits_.no_progress) return std::nullopt;
  return host_line::line(host_line::stopped,
                         " browser work after {} browser operations added no new evidence across tools.",
                         count_word(limits_.no_progress));
}

}  // namespace completion
}  // namespace ilvo::host
