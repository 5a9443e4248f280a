// The budget checks of every page reading, in their order: the reading of
// `IlvoClient::read_page` and those of a held observation fail alike.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>

#include "ilvo/client/client_error.h"
#include "ilvo/client/page_read.h"

namespace ilvo::client::page_read {

inline std::expected<void, ClientError> check_budgets(std::uint64_t max_chars, std::uint64_t max_sections) {
  if (max_chars < page_read_min_max_chars || max_chars > page_read_max_max_chars)
    return std::unexpected(ClientError::protocol(
        fmt::format("max_chars must be between {} and {}", page_read_min_max_chars, page_read_max_max_chars)));
  if (max_sections == 0 || max_sections > page_read_max_max_sections)
    return std::unexpected(
        ClientError::protocol(fmt::format("max_sections must be between 1 and {}", page_read_max_max_sections)));
  return {};
}

}  // namespace ilvo::client::page_read
