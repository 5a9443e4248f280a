// Keeps one response of the chat agent from running away: the loop guard
// refuses repeated browser calls and stops browser work on repeats, repeated
// failures and recurring error codes; the response budget counts model calls
// and tokens; evidence progress stops browser work after operations that add
// no new evidence. Each record is built per response and is not thread-safe
// itself: the harness loop holds the mutex that guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ilvo::host {

// The limits of one response. Tests pass small values; the stop texts print
// the configured ones.
struct PolicyLimits {
  std::uint64_t retry = 2;              // failures per error code
  std::uint64_t attempts = 2;           // started attempts per call key not yet completed
  std::uint64_t no_progress = 3;        // operations in a row without new evidence
  std::uint64_t model_calls = 64;       // model calls per response
  std::uint64_t answer_reserve = 4096;  // tokens kept for the final answer

  friend bool operator==(const PolicyLimits&, const PolicyLimits&) = default;
};

// SipHash-1-3 (zero keys) of the tool name and the canonical form of the
// arguments, so member order and white space do not matter.
std::uint64_t call_key(std::string_view tool, std::string_view arguments);

// Whether a call may change the page, so earlier results no longer stand.
bool is_page_changing(std::string_view tool, std::string_view arguments);

// What the model reads when browser work stops.
std::string browser_stop_feedback(std::string_view reason);

inline constexpr std::string_view repeated_call_stop =
    "Ilvo stopped browser work because it repeated the same browser tool call without making progress.";
inline constexpr std::string_view already_completed_notice =
    "Ilvo already completed this exact browser tool call in this response. Reuse its result, change the query or "
    "source, or answer with the evidence already collected.";
inline constexpr std::string_view failed_repeatedly_stop =
    "Ilvo stopped browser work because the same browser tool call failed repeatedly without making progress.";

class ChatToolLoopGuard {
 public:
  explicit ChatToolLoopGuard(PolicyLimits limits = {}) : limits_(limits) {}

  // Nothing: run the call. A text: give it to the model instead of running.
  std::optional<std::string> before_call(std::string_view call_id, std::string_view tool, std::string_view arguments);
  // A stop text when this outcome stops browser work. `error_code` is the
  // tool error's code ("TOOL_ERROR" when it has none), absent otherwise.
  std::optional<std::string> after_call(std::string_view call_id, bool succeeded,
                                        std::optional<std::string_view> error_code);
  // Counts one failure with `code`; at the retry limit sets and returns the
  // stop reason.
  std::optional<std::string> record_failure(std::string_view code);

  const std::optional<std::string>& stop_reason() const { return stop_reason_; }
  void set_stop_reason(std::string reason) { stop_reason_ = std::move(reason); }

 private:
  std::optional<std::string> stop(std::string_view reason);

  PolicyLimits limits_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, std::uint64_t> attempts_;
  std::set<std::uint64_t> completed_;
  std::set<std::uint64_t> repeated_;
  std::map<std::string, std::pair<std::uint64_t, bool>, std::less<>> pending_;
  std::map<std::string, std::uint64_t, std::less<>> failures_;
};

struct ChatResponseBudget {
  bool token_limit_enabled = false;
  std::uint64_t token_limit = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t model_call_limit = 64;
  std::uint64_t tokens_used = 0;
  std::uint64_t last_call_tokens = 0;

  // Enabled only with the flag and a nonzero limit.
  static ChatResponseBudget configured(bool enabled, std::uint64_t token_limit, const PolicyLimits& limits = {});
  // Records one model call's usage; a stop text once the tokens exceed the
  // limit.
  std::optional<std::string> record(std::optional<std::uint64_t> input_tokens,
                                    std::optional<std::uint64_t> output_tokens,
                                    std::optional<std::uint64_t> total_tokens);
  // A stop text when another call could pass the token limit: the limit is
  // reached, or the last call's size again would pass it.
  std::optional<std::string> next_call_token_stop() const;
};

namespace completion {

class EvidenceProgress {
 public:
  explicit EvidenceProgress(PolicyLimits limits = {}) : limits_(limits) {}

  // Looks at a page tool's text output; a stop text after too many
  // operations in a row without a new evidence key.
  std::optional<std::string> observe(std::string_view tool, std::string_view output);
  // An output with an image counts as progress.
  void reset() { no_progress_ = 0; }
  std::uint64_t no_progress() const { return no_progress_; }

 private:
  PolicyLimits limits_;
  std::set<std::string, std::less<>> seen_;
  std::uint64_t no_progress_ = 0;
};

// The evidence keys of one output line (none for a header line).
std::set<std::string> evidence_keys(std::string_view line);

}  // namespace completion
}  // namespace ilvo::host
