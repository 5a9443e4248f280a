// The reading working set: what the reader selected from pages during a read
// or interact task, kept per observation under fixed character budgets so
// later inferences of the turn can reuse the passages without the browser;
// and the two prompt blocks built from the scope (reading evidence, evidence
// catalog). Budgets degrade in order: literal fields are emptied whole,
// excerpts are clipped, selections are evicted and counted.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/client/page_read.h"
#include "ilvo/host/observation_scope.h"

namespace ilvo::host {

inline constexpr std::size_t snapshot_budget = 8000;
inline constexpr std::size_t reading_block_budget = 16000;
inline constexpr std::size_t catalog_budget = 4000;

// White space collapsed; over 180 characters cut to 180 and "…".
std::string single_line_excerpt(std::string_view text);

// The FIELD line (literal field) or READ line of a reading; the READ line
// ends without a line feed, the FIELD line with one.
std::string reader_line(const client::PageReadData& r, bool literal_field, bool output_flag, bool wrapper_flag);

// Adds one reading to the working set (read and interact tasks only).
void retain_reading_selection(ObservationScope& scope, const client::PageReadData& read, std::string_view body,
                              std::string_view fingerprint_text, bool wrapper_truncated, bool literal_field);

// One snapshot within `budget` characters, leaving out the selections whose
// fingerprints are present; nothing when none is left.
std::optional<std::string> render_working_set(const ReadingSnapshot& snapshot, const std::set<std::uint64_t>& present,
                                              std::size_t budget);

// The fingerprints of the tool result texts a request carries.
std::set<std::uint64_t> present_fingerprints(const std::vector<std::string_view>& tool_result_texts);

std::optional<std::string> reading_evidence_block(const ObservationScope& scope,
                                                  const std::set<std::uint64_t>& present);
std::optional<std::string> evidence_catalog(const ObservationScope& scope);

// Fair share: each item grows from `current` towards `wanted`, smallest
// shortfall first, within `total` for all items.
std::vector<std::size_t> fair_share(const std::vector<std::size_t>& wanted, const std::vector<std::size_t>& current,
                                    std::size_t total);

}  // namespace ilvo::host
