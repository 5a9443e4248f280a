// The fixed label vocabulary of browser tool activity: running and done
// labels of page actions and waits, the element-named form of an action
// label, completed-call labels, the bounded form of an element name, and the
// flattening of a tool output into receipt text and images. All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/host/tool_catalog.h"
#include "kit/json/value.h"

namespace ilvo::host {

struct ActivityLabel {
  std::string title;
  std::optional<std::string> detail;
  friend bool operator==(const ActivityLabel&, const ActivityLabel&) = default;
};

// `ilvo_action`: the first item of a non-empty "actions" array (else the
// arguments themselves) picks the label; detail "Element REF".
ActivityLabel native_action_label(const kit::json::Value& arguments, bool done);
// `ilvo_wait_and_act`: the verb and the bounded target of "action", detail
// the "wait_for" query.
ActivityLabel action_activity_label(const kit::json::Value& arguments, bool done);
// The words of `name` joined by single blanks, at most 80 characters then
// "…"; nothing when there is no word.
std::optional<std::string> bounded_target_label(std::string_view name);
// Names the acted-on element in an `ilvo_action` title when its label gives
// a bounded target; anything else is left unchanged.
void personalize_action_activity(ToolActivity& activity, std::string_view tool, std::string_view arguments, bool done,
                                 const std::optional<std::string>& label);
std::string completed_tool_activity(std::string_view tool, std::string_view arguments);

inline constexpr std::size_t receipt_text_limit = 262144;

struct ReceiptFields {
  std::string text;
  std::vector<std::pair<std::string, std::string>> images;  // (media type, base64)
  bool incomplete = false;
  friend bool operator==(const ReceiptFields&, const ReceiptFields&) = default;
};
ReceiptFields receipt_fields(const brask::harness::toolkit::ToolOutput& output);

// The first `n` characters of a text.
std::string first_chars(std::string_view text, std::size_t n);
// The ASCII letters and digits of a text, in order.
std::string collect_redacted_chars(std::string_view text);

// The arguments text as one JSON value; null when it is not one.
kit::json::Value arguments_value(std::string_view arguments);

}  // namespace ilvo::host
