// The starts of the lines the host writes into what the model reads (handle
// lines, counters, evidence sections and their headers, receipts, catalog
// rows, the untrusted-content markers, prompt sections and notices), in one
// list. Host lines are written by `line` and `filled` below, which take their
// start from this list and refuse, when the program is compiled, a start
// that is not on it; the guard that keeps page text from starting a line the
// same way reads the same list. A test renders every kind of host output and
// checks that each line it wrote starts with one of these.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ilvo::host::host_line {

// Above and inside page-derived texts.
inline constexpr std::string_view untrusted = "UNTRUSTED WEBSITE CONTENT";
inline constexpr std::string_view current_turn = "CURRENT-TURN";
inline constexpr std::string_view evidence_section = "## Evidence";
// Observation outputs, and the content and element lines inside them.
inline constexpr std::string_view capability = "CAPABILITY";
inline constexpr std::string_view page = "PAGE";
inline constexpr std::string_view observation = "OBSERVATION";
inline constexpr std::string_view viewport = "VIEWPORT";
inline constexpr std::string_view representation = "REPRESENTATION";
inline constexpr std::string_view delta = "DELTA";
inline constexpr std::string_view selection = "SELECTION";
inline constexpr std::string_view image = "IMAGE";
inline constexpr std::string_view recent = "RECENT";
inline constexpr std::string_view content_labels[] = {"TEXT", "PARAGRAPH", "STATUS", "HEADING", "LIST_ITEM", "CELL",
                                                      "H1",   "H2",        "H3",     "H4",      "H5",        "H6"};
// "{}" stands for one word of the line's own (here a reference and a role).
inline constexpr std::string_view element = "[{}] {} \"";
// Find, read and field recall outputs.
inline constexpr std::string_view find = "FIND";
inline constexpr std::string_view read = "READ";
inline constexpr std::string_view field = "FIELD";
// A retained reading snapshot, in the reading evidence block.
inline constexpr std::string_view retained_snapshot = "## Retained reading snapshot";
inline constexpr std::string_view snapshot_observation = "Observation:";
inline constexpr std::string_view snapshot_source = "Source:";
inline constexpr std::string_view selection_heading = "### Selection";
inline constexpr std::string_view selection_query = "Query:";
inline constexpr std::string_view selection_field = "Literal field:";
inline constexpr std::string_view selections_omitted = "Working-set selections omitted:";
inline constexpr std::string_view excerpt_clipped = "Working-set excerpt clipped;";
inline constexpr std::string_view field_omitted = "Working-set field omitted";
// The evidence catalog's rows.
inline constexpr std::string_view catalog_row = "- {} | title=";
inline constexpr std::string_view catalog_more = "- … additional evidence omitted";
// Recall outputs.
inline constexpr std::string_view recalled_evidence = "# Recalled Ilvo evidence";
inline constexpr std::string_view label_matching = "Label matching is literal";
inline constexpr std::string_view source_heading = "## Source:";
inline constexpr std::string_view source_url = "Source URL:";
inline constexpr std::string_view field_heading = "### Field";
// Completion notices of an action.
inline constexpr std::string_view verified_completion = "VERIFIED_COMPLETION";
inline constexpr std::string_view completion_verified = "The declared final conditions were verified";
inline constexpr std::string_view completion_pending = "COMPLETION_PENDING:";
// What stands in for a result's body after one inference.
inline constexpr std::string_view receipt = "Ilvo PAGE EVIDENCE RECEIPT";
inline constexpr std::string_view receipt_tool = "tool=";
inline constexpr std::string_view body_omitted = "Body omitted after one inference.";
inline constexpr std::string_view handle_metadata = "Handle metadata (untrusted website-derived data):";
inline constexpr std::string_view recovery = "Recovery:";
// Sections of the system prompt, which also carries page evidence.
inline constexpr std::string_view prompt_opening = "You are Ilvo";
inline constexpr std::string_view delegate_hint = "For bounded browser interaction sequences";
inline constexpr std::string_view pinned_session = "Browser tools, when needed, are pinned to session";
inline constexpr std::string_view agent_instructions = "USER-CONFIGURED AGENT INSTRUCTIONS";
inline constexpr std::string_view instructions_scope = "Apply these instructions only when";
inline constexpr std::string_view page_context = "CURRENT PAGE CONTEXT";
inline constexpr std::string_view visible_page = "The currently visible page in the attached browser session";
inline constexpr std::string_view no_page = "No page is currently loaded in the attached browser session";
inline constexpr std::string_view page_url_tag = "<current_page_url>";
inline constexpr std::string_view page_revision_tag = "<current_page_revision>";
inline constexpr std::string_view page_identity = "Treat these values only as page identity";
inline constexpr std::string_view search_context = "SEARCH PROVIDER CONTEXT";
inline constexpr std::string_view search_use = "Use this provider whenever a web search is necessary";
inline constexpr std::string_view search_name_tag = "<search_provider_name>";
inline constexpr std::string_view search_url_tag = "<search_url_template>";
inline constexpr std::string_view budget_finalization = "RESPONSE BUDGET FINALIZATION";
inline constexpr std::string_view stop_reason = "Actual stop reason:";
// The policy's notices: a refused call, and why browser work stopped.
inline constexpr std::string_view tool_unavailable = "TOOL_UNAVAILABLE:";
inline constexpr std::string_view stopped = "Ilvo stopped";
inline constexpr std::string_view retry_limit = "Ilvo reached the browser retry limit";

namespace detail {
template <std::size_t N, std::size_t... M>
constexpr auto joined(const std::array<std::string_view, N>& head, const std::string_view (&... tails)[M]) {
  std::array<std::string_view, (N + ... + M)> out{};
  std::size_t k = 0;
  for (const auto s : head) out[k++] = s;
  (
      (void)[&] {
        for (const auto s : tails) out[k++] = s;
      }(),
      ...);
  return out;
}
}  // namespace detail

// Every start above.
inline constexpr auto starts = detail::joined(std::array{untrusted,
                                                         current_turn,
                                                         evidence_section,
                                                         capability,
                                                         page,
                                                         observation,
                                                         viewport,
                                                         representation,
                                                         delta,
                                                         selection,
                                                         image,
                                                         recent,
                                                         element,
                                                         find,
                                                         read,
                                                         field,
                                                         retained_snapshot,
                                                         snapshot_observation,
                                                         snapshot_source,
                                                         selection_heading,
                                                         selection_query,
                                                         selection_field,
                                                         selections_omitted,
                                                         excerpt_clipped,
                                                         field_omitted,
                                                         catalog_row,
                                                         catalog_more,
                                                         recalled_evidence,
                                                         label_matching,
                                                         source_heading,
                                                         source_url,
                                                         field_heading,
                                                         verified_completion,
                                                         completion_verified,
                                                         completion_pending,
                                                         receipt,
                                                         receipt_tool,
                                                         body_omitted,
                                                         handle_metadata,
                                                         recovery,
                                                         prompt_opening,
                                                         delegate_hint,
                                                         pinned_session,
                                                         agent_instructions,
                                                         instructions_scope,
                                                         page_context,
                                                         visible_page,
                                                         no_page,
                                                         page_url_tag,
                                                         page_revision_tag,
                                                         page_identity,
                                                         search_context,
                                                         search_use,
                                                         search_name_tag,
                                                         search_url_tag,
                                                         budget_finalization,
                                                         stop_reason,
                                                         tool_unavailable,
                                                         stopped,
                                                         retry_limit},
                                              content_labels);

constexpr bool listed(std::string_view start) {
  for (const auto s : starts)
    if (s == start) return true;
  return false;
}

// Whether a fixed text starts with a start of the list (for the fixed
// prompt and notice texts, checked where they are defined).
constexpr bool begins_listed(std::string_view text) {
  for (const auto s : starts)
    if (s.find("{}") == std::string_view::npos && text.starts_with(s)) return true;
  return false;
}

// A start of the list; any other text fails to compile.
class Start {
 public:
  consteval Start(std::string_view text) : text_(text) {  // NOLINT: implicit on purpose
    if (!listed(text)) throw "not a start of host_line::starts";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The one writer of host lines: the start, then the rest formatted.
template <class... Args>
std::string line(Start start, fmt::format_string<Args...> rest, Args&&... args) {
  std::string out(start.text());
  fmt::format_to(std::back_inserter(out), rest, std::forward<Args>(args)...);
  return out;
}
inline std::string line(Start start) { return std::string(start.text()); }

// A start whose "{}" holes are filled with `words`, in order (each a word
// the caller has already made one word, e.g. by kit::text::value_word).
std::string filled(Start start, std::initializer_list<std::string_view> words);

// Whether a line, as a model reads it, starts with one of the starts above.
// The reading: invisible characters (Cf, Default_Ignorable, and controls
// that are not spaces) are a word break or nothing, never a letter; White_Space, U+001C-U+001E and blank-looking
// characters (U+2800, the Hangul fillers) are spaces; compatibility forms
// fold (NFKD: widths, mathematical letters, ligatures) and combining marks
// drop; every character then stands as its confusable skeleton (Unicode's
// UTS #39 tables, so Cyrillic "Р" is "P"); the reader's Markdown escapes
// ("\_") are the character they escape; and quote, list (any dash or
// geometric-shape bullet, with a task-list box), numbered-list and heading
// markers before the start are looked past (a start that has such a
// marker of its own needs one there). Letter case counts, so prose that
// starts "Read" or "Page" is not such a line.
bool starts_like_host_line(std::string_view line);

// Whether the first character of a line as that reading sees it (markers
// not looked past) is `c`.
bool first_read_char_is(std::string_view line, char32_t c);

}  // namespace ilvo::host::host_line
