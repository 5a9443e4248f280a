// Whether one stored row of a workspace table may stand. The answer is none
// or a short reason text; the row is judged as stored, column by column, and
// then by the whole-workspace rules on a small document built around it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ilvo::models::workspace {

// Bytes stored as a BLOB, or text that is not valid UTF-8.
struct StoredBlob {
  std::string bytes;
  friend bool operator==(const StoredBlob&, const StoredBlob&) = default;
};
using StoredValue = std::variant<std::monostate, std::int64_t, double, std::string, StoredBlob>;
// Column name to value; a column the stored table lacks is absent.
using StoredRow = std::map<std::string, StoredValue, std::less<>>;

// The column's text or integer, or the reason "Invalid <column>".
std::expected<std::string_view, std::string> require_text_column(const StoredRow& row, std::string_view column);
std::expected<std::int64_t, std::string> require_integer_column(const StoredRow& row, std::string_view column);

std::optional<std::string> check_workspace_row(const StoredRow& row, std::string_view table);

}  // namespace ilvo::models::workspace
