// What the eight prompt layouts share. A local decision model names its
// layout in the `layout` key of its JSON configuration; the layout's own
// settings stand beside it at the top level of the same object (unknown keys
// ignored, a missing required key fails loading). A layout turns the
// decision state (a JSON value) and the parsed questions into token-id rows
// and positions; it never loads a file and never runs a graph.
//
// Rules every layout follows:
//   - each piece of text a layout builds is encoded by its own encode() call
//     (unless the layout encodes a whole row text at once), so token
//     boundaries never cross from one piece into the next;
//   - control tokens enter a row only as configured ids, or as configured
//     texts the layout places itself; text that comes from the caller
//     (state, instructions, labels, option and level texts) is cleaned first
//     so that it cannot spell a control token;
//   - work that depends only on the state is done once per request;
//   - an error about one question names it (`question "<id>": ...`) or is
//     the option-budget error that the runner completes with for_question.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace tarnel::decision::layout {

enum class LayoutKind : std::uint8_t { melvar, tovik, endpoint, decider, guard, nli, von, gliclass };

// The layout of a configuration's `layout` text, compared byte for byte.
std::optional<LayoutKind> layout_kind(std::string_view name);
std::string_view layout_name(LayoutKind kind);

// The state text of the layouts that do not define their own: a string state
// as it stands (no quotes); any other value as Python's json.dumps writes it
// with ensure_ascii off (", " and ": " separators, members in stored order).
std::string serialize_state(const kit::json::Value& state);

// `text` with every occurrence of `what` replaced by `with`, scanning left to
// right without overlaps. An empty `what` changes nothing.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with);

// Caller text cleaned of control-token texts: every occurrence of each text,
// taken in list order, replaced by one blank; later texts see the result of
// earlier ones. Empty texts are skipped (nothing can spell them).
std::string blank_out(std::string_view text, std::span<const std::string> texts);

}  // namespace tarnel::decision::layout
