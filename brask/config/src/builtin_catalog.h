// What the local and decision model catalogs share: reading a text into its
// rows, the once-only built-in copy, and the lookup by exact id.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/catalog_texts.h"
#include "brask/config/error.h"
#include "kit/json/json.h"

namespace brask::config::detail {

// A text that does not read fails with `what` as message and the reader's
// error as cause.
template <class Catalog>
std::expected<Catalog, ConfigError> read_catalog(std::string_view text, std::string_view what) {
  auto read = kit::json::from_text<Catalog>(text);
  if (!read)
    return std::unexpected(ConfigError{
        .kind = ConfigError::Kind::invalid, .message = std::string(what), .cause = read.error().to_string()});
  return std::move(*read);
}

// The rows of one built-in catalog (one per Catalog type), read on first use
// from any thread, never freed: callers keep references to rows. A text that
// does not read ends the process.
template <class Catalog>
auto builtin_rows(std::string_view (*text)(), std::string_view what) {
  using Rows = decltype(Catalog::models);
  static const Rows* const rows = [&] {
    auto loaded = read_catalog<Catalog>(text(), what);
    if (!loaded) catalogs::fail_builtin_catalog(loaded.error().to_string());
    return new Rows(std::move(loaded->models));
  }();
  return std::span(*rows);
}

// The first row whose id equals `id` byte for byte, else `unknown` followed
// by the id.
template <class Row>
std::expected<const Row*, ConfigError> find_row(std::span<const Row> rows, std::string_view id,
                                                std::string_view unknown) {
  for (const Row& row : rows)
    if (row.id == id) return &row;
  return std::unexpected(ConfigError{.kind = ConfigError::Kind::invalid, .message = std::string(unknown).append(id)});
}

}  // namespace brask::config::detail
