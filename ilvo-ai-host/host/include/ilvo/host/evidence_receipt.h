// Page text in a tool result is shown to the model for one inference; after
// that its body is replaced by a short receipt that keeps the result's
// handles and says how to get the data back. A failed call keeps its error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "brask/harness/message.h"
#include "ilvo/host/host_lines.h"

namespace ilvo::host {

inline constexpr std::string_view receipt_opening = host_line::receipt;

// Replaces the result's content by one text item: its bounded error text
// (a JSON one through kit::json::make_line_safe), or the receipt. Text items are read, and JSON items as their compact
// text (our toolkit keeps a tool's JSON output, error objects included, as JSON).
void page_evidence_receipt(brask::harness::ToolResultPart& result, std::string_view tool_name,
                           std::string_view recovery);

// The browser tools whose results carry page evidence.
bool is_page_evidence_tool(std::string_view name);

// The tool name of each tool result of a conversation read in order: the
// result's own, else that of the call with its ID in the nearest assistant
// message before it (call IDs are unique only within one turn).
class ResultToolNames {
 public:
  // Notes the calls of one message; call it before reading its results.
  void see(const brask::harness::Message& message);
  std::string name_of(const brask::harness::ToolResultPart& result) const;

 private:
  std::map<std::string, std::string, std::less<>> calls_;
};

}  // namespace ilvo::host
