// The models a provider connection offers: its catalog endpoint read page by
// page (fixed lists for the two decision services that have one model).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brask/config/connection.h"
#include "brask/provider/error.h"
#include "kit/json/record.h"

namespace brask::provider {

struct Model {
  std::string id;
  std::string display_name;
  std::optional<std::uint64_t> created_at;  // omitted when unknown
  std::optional<bool> supports_tools;       // omitted when unknown

  friend bool operator==(const Model&, const Model&) = default;
};

struct CatalogSettings {
  std::chrono::milliseconds page_timeout{30'000};
  std::chrono::milliseconds connect_timeout{15'000};  // within the page's limit
  std::optional<std::string> ca_bundle;               // tests' own trust
  // The command line's listing differs from the models agent's in three
  // answers: an empty Gemini page token ends the listing (asking again would
  // fetch the first page until the page limit), "Could not connect to the
  // provider." carries its cause, and a page past the byte cap reads
  // "Provider response exceeded the size limit.".
  bool empty_page_token_ends = false;
  bool connect_cause = false;
  bool size_limit_message = false;
};

inline constexpr int catalog_page_limit = 50;

// One entry per id in ascending byte order of the ids; a later page's entry
// replaces an earlier one with the same id. Any failure discards what was
// collected. Cancelled by `stop` at any wait.
std::expected<std::vector<Model>, Error> list_provider_models(const config::Connection& connection,
                                                              const std::optional<std::string>& api_key,
                                                              std::stop_token stop = {},
                                                              const CatalogSettings& settings = {});

}  // namespace brask::provider

template <>
inline constexpr auto kit::json::record<brask::provider::Model> = [] {
  using namespace kit::json;
  using M = brask::provider::Model;
  return Record{"Model", field("id", &M::id), field("displayName", &M::display_name),
                optional("createdAt", &M::created_at, omit_when_absent),
                optional("supportsTools", &M::supports_tools, omit_when_absent)};
}();
