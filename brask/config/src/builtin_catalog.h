// What the local and decision model catalogs share: reading a text into its
// rows, the once-only built-in copy, and the lookup by exact id.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/catalog_texts.h"
#include "brask/config/config_error.h"
#include "kit/json/json.h"

namespace brask::config::detail {

template <class Catalog>
std::expected<Catalog, ConfigError> read_catalog(std::string_view text, ConfigError::Kind invalid) {
  auto read = kit::json::from_text<Catalog>(text);
  if (!read) return std::unexpected(ConfigError{.kind = invalid, .cause = read.error().to_string()});
  return std::move(*read);
}

// The rows of one built-in catalog (one per Catalog type), read on first use
// from any thread, never freed: callers keep references to rows. A text that
// does not read ends the process.
template <class Catalog>
auto builtin_rows(std::string_view (*text)(), ConfigError::Kind invalid) {
  using Rows = decltype(Catalog::models);
  static const Rows* const rows = [&] {
    auto loaded = read_catalog<Catalog>(text(), invalid);
    if (!loaded) catalogs::fail_builtin_catalog(loaded.error().to_string());
    return new Rows(std::move(loaded->models));
  }();
  return std::span(*rows);
}

// The first row whose id equals `id` byte for byte.
template <class Row>
std::expected<const Row*, ConfigError> find_row(std::span<const Row> rows, std::string_view id,
                                                ConfigError::Kind unknown) {
  for (const Row& row : rows)
    if (row.id == id) return &row;
  return std::unexpected(ConfigError{.kind = unknown, .id = std::string(id)});
}

}  // namespace brask::config::detail
