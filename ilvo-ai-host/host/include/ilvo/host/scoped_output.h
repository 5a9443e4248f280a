// The three shapers every browser tool result passes through before a model
// reads it. The observation shaper also keeps the chat's observation scope
// in step: the previous observation of the document, the evidence records,
// retained screenshots, what changed since the last look (only the change and
// its context is shown again), the pending focus query, the reading working
// set of interact tasks, the recent-evidence block and the element
// references each output showed. Find and read replies get bounded, framed
// texts. None of them calls the browser.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/find.h"
#include "ilvo/client/observation.h"
#include "ilvo/client/page_read.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/run_options.h"

namespace ilvo::host {

inline constexpr std::size_t find_output_bound = 3900;
inline constexpr std::size_t recent_evidence_bound = 1600;

// Kind, context and the collapsed text: two entries with this key are the
// same content across two observations of one document.
std::string content_identity_key(const client::ObservationContent& entry);

// Elements by identity key, sorted; of equal keys the later element wins.
std::map<std::string, const client::ObservationElement*> collect_sorted_entries(
    std::span<const client::ObservationElement> elements);

// Forgets the references kept for observations the scope no longer holds.
// Takes `action_refs` and then, nested, `handles`.
void drain_unscoped_action_refs(ObservationScope& scope);

// The id on the first observation handle line of a rendered output.
std::optional<std::string> observation_id_in_output(const brask::harness::toolkit::ToolOutput& output);

// Whether a rendered line is text evidence (a TEXT, PARAGRAPH, STATUS,
// H1-H3, LIST_ITEM or CELL line).
bool is_text_snapshot_line(std::string_view line);

// The model's output for an observe, navigate, action or wait-and-act
// reply; updates the scope on the way.
std::expected<brask::harness::toolkit::ToolOutput, IlvoToolError> scoped_observation_tool_output(
    ObservationScope& scope, client::ObservationOperationData reply, const ImageSettings& image_settings,
    std::string_view capability);

// The model's output for a find reply; records the element references shown.
brask::harness::toolkit::ToolOutput find_tool_output(ObservationScope& scope, const client::ObservationFindData& find);

// The model's output for a read reply; repeated long lines are shown once.
// The reading's Markdown without a long line that repeats the one before it,
// each line written by append_page_text_line.
std::string read_markdown_without_repeats(const client::PageReadData& read);
// The form of a page-text block: a reading's Markdown (whose own link lines
// start with "["), or plain text.
enum class PageText { markdown, plain };
// Appends one line of page text: a line that would start like a host line
// (host_line::starts_like_host_line), or in plain text with "[",
// gets a backslash before it, so no page text reads as a handle line or an
// element line the host wrote; a line boundary other than a line feed
// inside the line becomes a space.
void append_page_text_line(std::string& out, std::string_view line, PageText form);
// Every line of a page-text block written so.
std::string page_text_lines(std::string_view text, PageText form);
brask::harness::toolkit::ToolOutput page_read_tool_output(const client::PageReadData& read);

}  // namespace ilvo::host
