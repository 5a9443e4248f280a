// Page observations: the browser's account of what a page shows at one
// moment (ordered content items, interactive elements with the reference
// handles that later actions name, viewport geometry, completeness counters,
// optionally a screenshot). Every observing operation replies with an
// `ObservationOperationData`.
//
// Absent optional fields are left out when written, never written as null.
// Values are carried as sent: refs are opaque, lists have no length limit,
// and no field is checked against another.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/client/page.h"
#include "ilvo/client/screenshot.h"
#include "kit/json/json.h"

namespace ilvo::client {

// Written as "semantic", "hybrid" or "visual"; read from those exact names
// (letter case counts) or from the one-key object form {"visual": null}.
enum class ObservationMode { semantic, hybrid, visual };

// Geometry at capture time, in CSS pixels.
struct ObservationViewport {
  std::uint32_t css_width = 0;
  std::uint32_t css_height = 0;
  std::uint32_t scroll_x = 0;
  std::uint32_t scroll_y = 0;
  std::uint32_t document_width = 0;
  std::uint32_t document_height = 0;

  friend bool operator==(const ObservationViewport&, const ObservationViewport&) = default;
};

struct ObservationContent {
  std::string kind;  // the browser's open vocabulary ("heading", ...)
  std::optional<std::uint8_t> level;
  std::optional<std::string> context;  // a path of segments separated by " > "
  std::string text;

  friend bool operator==(const ObservationContent&, const ObservationContent&) = default;
};

// An element's box in CSS pixels; integers read as floating point and are
// written back with a fraction (10 -> 10.0).
struct ObservationBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const ObservationBounds&, const ObservationBounds&) = default;
};

struct ObservationElement {
  std::string ref;  // the handle observation actions name; any form accepted
  std::string role;
  std::string name;
  std::vector<std::string> states;
  std::optional<std::string> value;  // an empty string is a present value
  std::optional<std::string> destination;
  std::optional<std::string> context;
  bool in_viewport = false;
  ObservationBounds bounds;

  friend bool operator==(const ObservationElement&, const ObservationElement&) = default;
};

struct PageObservation {
  std::string id;  // named in the find and observation-action paths
  ObservationMode mode = ObservationMode::semantic;
  std::uint64_t document_sequence = 0;
  std::string captured_at;  // as the browser wrote it; not interpreted
  std::string title;
  bool truncated = false;
  // Counters of the extraction; u64 range, "usize" in messages.
  std::uint64_t omitted_node_count = 0;
  std::uint64_t clipped_text_count = 0;
  std::uint64_t visited_node_count = 0;
  std::uint64_t semantic_bytes = 0;
  ObservationViewport viewport;
  std::vector<ObservationContent> content;
  std::vector<ObservationElement> elements;
  std::optional<ObservationScreenshot> screenshot;

  friend bool operator==(const PageObservation&, const PageObservation&) = default;
};

struct PageReadData;
class ClientError;

struct ObservationOperationData {
  Page page;
  PageObservation observation;

  // Readings of an observation already held, made locally without a request
  // (to call them, include client.h). Each checks its arguments, then
  // renders a copy: the held data is never changed. Argument errors are
  // Protocol errors; the rendering itself cannot fail.
  //
  // The query-directed reading of `IlvoClient::read_page`: `max_chars` from
  // 512 to 32768, `max_sections` from 1 to 100, the query passed on as given
  // (absent or blank: an overview).
  std::expected<PageReadData, ClientError> read(std::optional<std::string_view> query, std::uint64_t max_chars,
                                                std::uint64_t max_sections) const;
  // The reading focused on one literal field label: `field`, trimmed, must
  // hold 1 to 128 characters, checked before the budgets.
  std::expected<PageReadData, ClientError> read_field(std::string_view field, std::uint64_t max_chars,
                                                      std::uint64_t max_sections) const;

  friend bool operator==(const ObservationOperationData&, const ObservationOperationData&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::enumeration<ilvo::client::ObservationMode> =
    kit::json::Enum<ilvo::client::ObservationMode, 3>{"ObservationMode",
                                                      {{{"semantic", ilvo::client::ObservationMode::semantic},
                                                        {"hybrid", ilvo::client::ObservationMode::hybrid},
                                                        {"visual", ilvo::client::ObservationMode::visual}}}};

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationViewport> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationViewport;
  return Record{"ObservationViewport",
                field("css_width", &ObservationViewport::css_width),
                field("css_height", &ObservationViewport::css_height),
                field("scroll_x", &ObservationViewport::scroll_x),
                field("scroll_y", &ObservationViewport::scroll_y),
                field("document_width", &ObservationViewport::document_width),
                field("document_height", &ObservationViewport::document_height)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationContent> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationContent;
  return Record{"ObservationContent", field("kind", &ObservationContent::kind),
                optional("level", &ObservationContent::level, omit_when_absent),
                optional("context", &ObservationContent::context, omit_when_absent),
                field("text", &ObservationContent::text)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationBounds> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationBounds;
  return Record{"ObservationBounds", field("x", &ObservationBounds::x), field("y", &ObservationBounds::y),
                field("width", &ObservationBounds::width), field("height", &ObservationBounds::height)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationElement> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationElement;
  return Record{"ObservationElement",
                field("ref", &ObservationElement::ref),
                field("role", &ObservationElement::role),
                field("name", &ObservationElement::name),
                field("states", &ObservationElement::states),
                optional("value", &ObservationElement::value, omit_when_absent),
                optional("destination", &ObservationElement::destination, omit_when_absent),
                optional("context", &ObservationElement::context, omit_when_absent),
                field("in_viewport", &ObservationElement::in_viewport),
                field("bounds", &ObservationElement::bounds)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::PageObservation> = [] {
  using namespace kit::json;
  using ilvo::client::PageObservation;
  return Record{"PageObservation",
                field("id", &PageObservation::id),
                field("mode", &PageObservation::mode),
                field("document_sequence", &PageObservation::document_sequence),
                field("captured_at", &PageObservation::captured_at),
                field("title", &PageObservation::title),
                field("truncated", &PageObservation::truncated),
                field("omitted_node_count", &PageObservation::omitted_node_count, usize),
                field("clipped_text_count", &PageObservation::clipped_text_count, usize),
                field("visited_node_count", &PageObservation::visited_node_count, usize),
                field("semantic_bytes", &PageObservation::semantic_bytes, usize),
                field("viewport", &PageObservation::viewport),
                field("content", &PageObservation::content),
                field("elements", &PageObservation::elements),
                optional("screenshot", &PageObservation::screenshot, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationOperationData> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationOperationData;
  return Record{"ObservationOperationData", field("page", &ObservationOperationData::page),
                field("observation", &ObservationOperationData::observation)};
}();
