// The words the host starts its own lines with in what the model reads
// (handle lines, counters, evidence sections, the untrusted-content markers,
// completion notices), in one list: every writer of such a line starts it
// with one of these, and the guard that keeps page text from starting a line
// the same way reads this list, so a new host line cannot be left out of it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ilvo::host::host_line {

// Above and inside page-derived texts.
inline constexpr std::string_view untrusted = "UNTRUSTED WEBSITE CONTENT";
inline constexpr std::string_view current_turn = "CURRENT-TURN";
inline constexpr std::string_view evidence_section = "## Evidence";
// Observation outputs.
inline constexpr std::string_view capability = "CAPABILITY";
inline constexpr std::string_view page = "PAGE";
inline constexpr std::string_view observation = "OBSERVATION";
inline constexpr std::string_view viewport = "VIEWPORT";
inline constexpr std::string_view representation = "REPRESENTATION";
inline constexpr std::string_view delta = "DELTA";
inline constexpr std::string_view selection = "SELECTION";
inline constexpr std::string_view image = "IMAGE";
inline constexpr std::string_view recent = "RECENT";
// Find, read and field recall outputs.
inline constexpr std::string_view find = "FIND";
inline constexpr std::string_view read = "READ";
inline constexpr std::string_view field = "FIELD";
// Completion notices of an action.
inline constexpr std::string_view verified_completion = "VERIFIED_COMPLETION";
inline constexpr std::string_view completion_pending = "COMPLETION_PENDING:";
// What stands in for a result's body after one inference.
inline constexpr std::string_view receipt = "Ilvo PAGE EVIDENCE RECEIPT";
// Sections of the system prompt, which also carries page evidence.
inline constexpr std::string_view agent_instructions = "USER-CONFIGURED AGENT INSTRUCTIONS";
inline constexpr std::string_view page_context = "CURRENT PAGE CONTEXT";
inline constexpr std::string_view search_context = "SEARCH PROVIDER CONTEXT";
inline constexpr std::string_view budget_finalization = "RESPONSE BUDGET FINALIZATION";
// The policy's notices: a refused call, and why browser work stopped.
inline constexpr std::string_view tool_unavailable = "TOOL_UNAVAILABLE:";
inline constexpr std::string_view stopped = "Ilvo stopped";
inline constexpr std::string_view retry_limit = "Ilvo reached the browser retry limit";

inline constexpr std::array words = {untrusted,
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
                                     find,
                                     read,
                                     field,
                                     verified_completion,
                                     completion_pending,
                                     receipt,
                                     agent_instructions,
                                     page_context,
                                     search_context,
                                     budget_finalization,
                                     tool_unavailable,
                                     stopped,
                                     retry_limit};

// Whether a line, as a model reads it, starts with one of the words above:
// leading White_Space, line separators and invisible characters (Cf,
// Default_Ignorable) do not count, any White_Space ends a word, and full-
// and half-width letters are the letters they stand for. Letter case counts,
// so ordinary prose that starts "Read" or "Page" is not such a line.
bool starts_like_host_line(std::string_view line);

// The start of a line as that reading sees it: what it ignores left out,
// each run of separators one space, widths folded; at least the first
// `chars` characters that count.
std::string start_as_read(std::string_view line, std::size_t chars);

}  // namespace ilvo::host::host_line
