// The answer of searching one stored observation: its content items and
// elements that match a text query and a role filter. Counts and flags are
// carried as sent (`total_matches` is never compared with `matches`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ilvo/client/observation.h"
#include "kit/json/json.h"

namespace ilvo::client {

struct ContentMatch {
  std::uint64_t index = 0;  // the browser's position number of the content item
  ObservationContent content;

  friend bool operator==(const ContentMatch&, const ContentMatch&) = default;
};

struct ElementMatch {
  ObservationElement element;

  friend bool operator==(const ElementMatch&, const ElementMatch&) = default;
};

// A JSON object tagged by `type` ("content" or "element") beside the
// variant's own fields; keys the variant does not know are ignored.
using ObservationFindMatch = std::variant<ContentMatch, ElementMatch>;

struct ObservationFindData {
  std::string observation_id;
  std::optional<std::string> query;  // left out when absent
  std::optional<std::string> role;   // left out when absent
  std::vector<ObservationFindMatch> matches;
  std::uint64_t total_matches = 0;
  bool truncated = false;

  friend bool operator==(const ObservationFindData&, const ObservationFindData&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::ContentMatch> = [] {
  using namespace kit::json;
  using ilvo::client::ContentMatch;
  return Record{"Content", field("index", &ContentMatch::index), field("content", &ContentMatch::content)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ElementMatch> = [] {
  using namespace kit::json;
  return Record{"Element", field("element", &ilvo::client::ElementMatch::element)};
}();

template <>
inline constexpr auto kit::json::tagged<ilvo::client::ObservationFindMatch> =
    kit::json::Tagged<2>{"ObservationFindMatch", "type", {"content", "element"}};

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationFindData> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationFindData;
  return Record{"ObservationFindData",
                field("observation_id", &ObservationFindData::observation_id),
                optional("query", &ObservationFindData::query, omit_when_absent),
                optional("role", &ObservationFindData::role, omit_when_absent),
                field("matches", &ObservationFindData::matches),
                field("total_matches", &ObservationFindData::total_matches),
                field("truncated", &ObservationFindData::truncated)};
}();
