// What one page observation becomes for the model: a bounded text block that
// frames the page as untrusted data (handle, counters, viewport, content and
// interactive elements), and for observations with a screenshot an inline
// PNG scaled to the model's image limits, optionally cropped around one
// element. Also the small text functions the evidence outputs share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/observation.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/run_options.h"

namespace ilvo::host {

inline constexpr std::uint64_t screenshot_max_bytes = 67108864;
inline constexpr std::size_t observation_text_bound = 6000;
inline constexpr std::size_t content_lines_bound = 2400;

// The text when it has at most `n` characters; else its first n-1 and "…".
// The flag says whether it was cut.
std::pair<std::string, bool> bound_text_chars(std::string_view text, std::size_t n);
// Runs of Unicode white space and line boundaries become single spaces; none
// at the ends (kit::text::one_line). Every browser-supplied field a line
// shows passes through here, through the JSON form below or, for a word
// (role, state, kind), through kit::text::word_field, so page text never
// starts a line of its own.
std::string collapse_whitespace(std::string_view text);
// Collapsed, bounded to `n` characters, written as a JSON string literal.
std::string write_bounded_json_text(std::string_view text, std::size_t n);

// A content kind's label as it starts a line, given upper-cased: bare when
// it is words (letters, digits, spaces, "_" and "-") that do not start like
// a host line (host_line::starts_like_host_line), else as a JSON string, so that the browser's
// kind can never read as an element line or a handle line.
std::string content_label(std::string upper_cased);

// Whether an element's line carries its reference: only when both the
// reference and the role are plain tokens. Only such references are handed
// out to the model.
bool element_has_reference(const client::ObservationElement& element);

// One element line: the semantic form, or with `with_image` the form that
// carries states, viewport and bounds. Role and states are written as words
// (kit::text::word_field); the reference is "[]" when the element has none.
std::string element_line(const client::ObservationElement& element, bool with_image);

// False only when the element's line and its line feed cannot fit in
// `room` characters; cheap for any field length.
bool element_line_may_fit(const client::ObservationElement& element, bool with_image, std::size_t room);

// How many of the element's name, value, destination and context the
// element line clips.
std::uint64_t element_clipped_fields(const client::ObservationElement& element);

// The line of one content entry and its clipped-field count; nothing for an
// empty text, a repeat of `previous` (same kind, level, context and collapsed
// text; `previous` then moves to this entry), or a line whose shortest form
// cannot fit in `room` characters with its line feed (the caller checks the
// exact length of the lines it gets).
std::optional<std::pair<std::string, std::uint64_t>> content_line(const client::ObservationContent*& previous,
                                                                  const client::ObservationContent& entry,
                                                                  std::size_t room);

struct CropRequest {
  std::string ref;
  double padding_css = 0;
};

struct CropRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string ref;

  friend bool operator==(const CropRect&, const CropRect&) = default;
};

// The screenshot pixels around one element, or a visual-recall error.
std::expected<CropRect, IlvoToolError> visual_crop_geometry(const client::PageObservation& observation,
                                                            std::string_view ref, double padding_css);

// The text block, and the image block when the observation has a
// screenshot. Screenshot and crop problems fail before any text is built.
// `written_refs`, when given, receives the references of the element lines
// written and kept whole by the text bound: the only references a caller may
// let the model act on.
std::expected<brask::harness::toolkit::ToolOutput, IlvoToolError> observation_tool_output(
    const client::ObservationOperationData& observation, const ImageSettings& image_settings,
    std::string_view capability, std::optional<std::string_view> extra, const std::optional<CropRequest>& crop,
    std::set<std::string>* written_refs = nullptr);

}  // namespace ilvo::host
