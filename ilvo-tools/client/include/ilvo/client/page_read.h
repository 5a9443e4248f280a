// Page reading: a bounded, query-directed Markdown text made from one page
// observation.
//
// `IlvoClient::read_page` takes a `PageReadRequest`, asks the browser for one
// semantic observation and hands the reply to `render_page_read_markdown`,
// which does all the selecting, ordering, cutting and formatting on this
// side. The renderer is a pure function of its arguments (no I/O, no clock,
// no randomness, never fails), so the host reuses it on observations it
// already holds, including the literal-field form (`field_mode`).
//
// Budgets count characters (Unicode scalar values), never bytes; a shortened
// text ends in "…".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ilvo/client/observation.h"
#include "ilvo/client/page.h"
#include "kit/json/json.h"

namespace ilvo::client {

// The bounds `IlvoClient::read_page` accepts, and its defaults.
inline constexpr std::uint64_t page_read_default_max_chars = 12000;
inline constexpr std::uint64_t page_read_min_max_chars = 512;
inline constexpr std::uint64_t page_read_max_max_chars = 32768;
inline constexpr std::uint64_t page_read_default_max_sections = 24;
inline constexpr std::uint64_t page_read_max_max_sections = 100;

// What to read and how much of it. Every field is optional; an absent field
// takes the default named here or is not sent.
struct PageReadRequest {
  std::optional<std::string> url;             // absent: the page current in the browser
  std::optional<std::string> query;           // absent or blank: an overview reading
  std::optional<std::uint64_t> max_chars;     // default 12000, allowed 512..32768
  std::optional<std::uint64_t> max_sections;  // default 24, allowed 1..100
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;  // only together with `url`
  std::optional<std::string> proxy;    // only together with `url`
  std::optional<double> timeout;       // seconds, passed to the observation
  std::optional<double> wait;          // seconds, passed to the observation

  friend bool operator==(const PageReadRequest&, const PageReadRequest&) = default;
};

// The reading and what it holds. Written, never read, by the programs.
struct PageReadData {
  Page page;
  std::string observation_id;
  std::string title;                 // the observation's title, trimmed
  std::optional<std::string> query;  // trimmed; absent without a query (left out, never null)
  std::string markdown;
  std::uint64_t selected_outline_count = 0;  // lines under "## Other page headings"
  std::uint64_t selected_content_count = 0;  // content items written in sections
  std::uint64_t selected_link_count = 0;     // links written, in sections and in the list
  std::uint64_t available_content_count = 0;
  std::uint64_t available_link_count = 0;
  bool source_truncated = false;  // the observation's own `truncated`
  bool truncated = false;         // the reading left something out
  bool matched_query = false;     // some content item or link scored above zero

  friend bool operator==(const PageReadData&, const PageReadData&) = default;
};

// Renders `data` as Markdown within `max_chars` characters and `max_sections`
// content items (and as many links). `query` is trimmed here; absent or blank
// gives an overview. In `field_mode` the query is a literal field looked up as
// an exact token: no header, no links, no outline. Never fails; the same
// arguments always give the same bytes.
PageReadData render_page_read_markdown(ObservationOperationData data, std::optional<std::string_view> query,
                                       std::uint64_t max_chars, std::uint64_t max_sections, bool field_mode);

// A URL as the Markdown writes it inside "<...>" (the page's "Source: <...>"
// line, link targets): trimmed, the angle brackets and every byte of a line
// boundary percent-encoded, so it stays on its line and names the same
// address.
std::string autolink(std::string_view url);

// The reading's "Query: " header line for `query` (the reading's trimmed
// query), as the Markdown writes it.
std::string query_line(std::string_view query);

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::PageReadRequest> = [] {
  using namespace kit::json;
  using ilvo::client::PageReadRequest;
  return Record{"PageReadRequest",
                optional("url", &PageReadRequest::url, omit_when_absent),
                optional("query", &PageReadRequest::query, omit_when_absent),
                optional("max_chars", &PageReadRequest::max_chars, omit_when_absent),
                optional("max_sections", &PageReadRequest::max_sections, omit_when_absent),
                optional("session_id", &PageReadRequest::session_id, omit_when_absent),
                optional("project_id", &PageReadRequest::project_id, omit_when_absent),
                optional("profile", &PageReadRequest::profile, omit_when_absent),
                optional("proxy", &PageReadRequest::proxy, omit_when_absent),
                optional("timeout", &PageReadRequest::timeout, omit_when_absent),
                optional("wait", &PageReadRequest::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::PageReadData> = [] {
  using namespace kit::json;
  using ilvo::client::PageReadData;
  return Record{"PageReadData",
                field("page", &PageReadData::page),
                field("observation_id", &PageReadData::observation_id),
                field("title", &PageReadData::title),
                optional("query", &PageReadData::query, omit_when_absent),
                field("markdown", &PageReadData::markdown),
                field("selected_outline_count", &PageReadData::selected_outline_count),
                field("selected_content_count", &PageReadData::selected_content_count),
                field("selected_link_count", &PageReadData::selected_link_count),
                field("available_content_count", &PageReadData::available_content_count),
                field("available_link_count", &PageReadData::available_link_count),
                field("source_truncated", &PageReadData::source_truncated),
                field("truncated", &PageReadData::truncated),
                field("matched_query", &PageReadData::matched_query)};
}();
