/*
 * Shrinks a page tool's result to a short receipt that keeps its handle lines, or to the error if
 * the tool reported one. page_evidence_receipt turns the result's text and JSON items into
 * strings, looks for an error first, and otherwise gathers handle lines by rank into a bounded
 * text. is_page_evidence_tool tells whether a tool name is on the page evidence list, and
 * ResultToolNames finds a tool's name in earlier assistant messages when the result carries none.
 */
#include "ilvo/host/evidence_receipt.h"

#include <algorithm>
#include <array>
#include <vector>

#include "ilvo/host/host_lines.h"
#include "ilvo/host/observation_render.h"
#include "kit/json/json.h"
#include "kit/text/one_line.h"
#include "kit/text/unicode.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;

// In rank order; each is followed by a space on its line.
constexpr std::array<std::string_view, 5> handle_prefixes = {host_line::observation, host_line::read, host_line::page,
                                                             host_line::representation, host_line::evidence_section};

constexpr std::array<std::string_view, 11> page_evidence_tools = {
    "ilvo_read",     "ilvo_find",       "ilvo_recall",       "ilvo_action",       "ilvo_capture",      "ilvo_observe",
    "ilvo_navigate", "ilvo_begin_task", "ilvo_current_page", "ilvo_wait_and_act", "ilvo_recall_visual"};

constexpr std::string_view parse_failure = "failed to parse tool arguments:";

// Items of other types yield no text, so they leave no trace once the receipt replaces the
// content. JSON items become compact text, which lets is_error_text treat both sorts alike.
std::vector<std::string> readable_texts(const h::ToolResultPart& result) {
  std::vector<std::string> texts;
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<h::TextItem>(&item)) texts.push_back(text->text);
    if (const auto* json = std::get_if<h::JsonItem>(&item)) texts.push_back(kit::json::to_compact(json->value));
  }
  return texts;
}

// Text that merely mentions an error does not count: it must start with the parse failure message
// or be a JSON object whose status is exactly "error".
bool is_error_text(std::string_view text) {
  if (text.size() >= parse_failure.size() && text.starts_with(parse_failure)) return true;
  kit::json::Value value;
  kit::json::Error error;
  if (!kit::json::parse(text, value, error) || !value.is_object()) return false;
  const auto* status = value.find("status");
  return status && status->is_string() && status->as_string() == "error";
}

std::string_view prefix(std::string_view text, std::size_t n) { return kit::text::prefix_chars(text, n); }

}  // namespace

void page_evidence_receipt(h::ToolResultPart& result, std::string_view tool_name, std::string_view recovery) {
  const auto texts = readable_texts(result);
  // The first error text decides the whole result, and the other texts are dropped.
  for (const auto& text : texts) {
    if (!is_error_text(text)) continue;
    // The browser's error, kept across turns: the JSON text keeps its value
    // with no character a line reader ends a line at. (The argument
    // reader's message is ours and kept as it is.)
    std::string kept = text;
    if (!text.starts_with(parse_failure)) kit::json::make_line_safe(kept);
    result.content = {h::TextItem{bound_text_chars(kept, 640).first}};
    return;
  }

  std::array<std::vector<std::string>, handle_prefixes.size()> ranked;
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    std::size_t start = 0;
    // The <= lets an empty remainder be read as one empty line; start then becomes size + 1, which
    // ends the loop.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
      line = kit::text::trim(line);
      // The space is required so that a longer word beginning with a handle prefix is not taken
      // for a handle.
      const auto rank = std::ranges::find_if(handle_prefixes, [&](auto p) {
        return line.starts_with(p) && line.size() > p.size() && line[p.size()] == ' ';
      });
      if (rank == handle_prefixes.end()) continue;
      std::string cut(prefix(line, 512));
      // Duplicates are judged on the cut line and across all texts, so lines alike in their first
      // 512 characters count once.
      if (std::ranges::find(kept, cut) != kept.end()) continue;
      kept.push_back(cut);
      ranked[static_cast<std::size_t>(rank - handle_prefixes.begin())].push_back(std::move(cut));
    }
  }
  std::string handles;
  // Joining by rank puts the higher-ranked handles where the 256-character cut below reaches them
  // last. Lines of equal rank keep their order of appearance.
  for (const auto& lines : ranked)
    for (const auto& line : lines) {
      if (!handles.empty()) handles += '\n';
      handles += line;
    }

  std::string receipt = host_line::line(host_line::receipt) + "\n" +
                        host_line::line(host_line::receipt_tool, "{} call={}", tool_name,
                                        kit::text::value_word(prefix(result.call_id, 180))) +
                        "\n" + host_line::line(host_line::body_omitted);
  if (const auto metadata = prefix(handles, 256); !metadata.empty()) {
    receipt += "\n" + host_line::line(host_line::handle_metadata) + "\n";
    receipt += metadata;
  }
  // Recovery comes last, so it is what the 640-character cut shortens first.
  receipt += "\n" + host_line::line(host_line::recovery, " {}", recovery);
  result.content = {h::TextItem{std::string(prefix(receipt, 640))}};
}

bool is_page_evidence_tool(std::string_view name) {
  return std::ranges::find(page_evidence_tools, name) != page_evidence_tools.end();
}

// Must see the assistant's calls before name_of is asked about their results. A call id used again
// takes the later name.
void ResultToolNames::see(const h::Message& message) {
  if (message.role != h::Role::assistant) return;
  for (const auto& part : message.parts)
    if (const auto* call = std::get_if<h::ToolCallPart>(&part)) calls_.insert_or_assign(call->call_id, call->name);
}

// The result's own name wins; an empty string means that neither source has one.
std::string ResultToolNames::name_of(const h::ToolResultPart& result) const {
  if (!result.name.empty()) return result.name;
  const auto it = calls_.find(result.call_id);
  return it == calls_.end() ? std::string() : it->second;
}

}  // namespace ilvo::host
