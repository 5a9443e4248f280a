// The argument records of the 22 tools: what each tool reads from the
// `arguments` object of its `tools/call` before anything else happens.
//
// Reading is strict and is the adapter's only check of a call's shape:
//   - keys are taken in the object's order; a key that names no member fails
//     "unknown field `k`, expected ..." with the record's member names in
//     declared order ("..., there are no fields" for EmptyArguments);
//   - each value must be of its member's kind, else "invalid type: FOUND,
//     expected WANTED"; an integer outside its width fails "invalid value";
//     a word outside its list "unknown variant"; nested actions and
//     lifetimes report through their own readers, without a path;
//   - after the last key, the first required member still missing, in
//     declared order, fails "missing field `m`".
// Optional members are absent when missing or null; required and defaulted
// members refuse null. The only defaulted members are CaptureArguments'
// `actions` (empty) and ScreenshotArguments' `full_page` (false): no other
// default a schema announces is filled in here.
//
// Records are wider than the published schemas (no string lengths, patterns
// or numeric bounds beyond the integer widths): values travel to the browser
// as given and the browser judges them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ilvo/client/action.h"
#include "ilvo/client/observation.h"
#include "ilvo/client/screenshot.h"
#include "ilvo/client/session.h"
#include "ilvo/mcp/tool_error.h"
#include "kit/json/json.h"

namespace ilvo::mcp {

// ilvo_status, ilvo_notifications, ilvo_list_projects, ilvo_list_proxies.
struct EmptyArguments {};

// ilvo_capture.
struct CaptureArguments {
  std::string url;
  std::optional<std::string> output_uri;  // a file:/// URI, see output_uri_path
  std::optional<double> timeout;          // seconds
  std::optional<double> wait;             // seconds
  std::vector<client::Action> actions;    // defaulted: empty
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<std::uint32_t> retry;
  std::optional<double> retry_delay;  // seconds
};

// ilvo_read. Every member optional.
struct PageReadArguments {
  std::optional<std::string> url;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<std::string> query;
  std::optional<std::uint64_t> max_chars;     // "usize" in messages
  std::optional<std::uint64_t> max_sections;  // "usize" in messages
  std::optional<double> timeout;
  std::optional<double> wait;
};

// ilvo_page_action.
struct PageActionArguments {
  std::string page_id;
  client::Action action;
  std::optional<std::string> output_uri;
  std::optional<double> timeout;
  std::optional<double> wait;
};

// ilvo_page_attach.
struct PageAttachArguments {
  std::string url;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<std::string> output_uri;
  std::optional<double> timeout;
  std::optional<double> wait;
};

// ilvo_take_screenshot.
struct ScreenshotArguments {
  std::optional<std::string> page_id;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> output_uri;
  std::optional<client::ScreenshotFormat> format;
  std::optional<std::uint8_t> quality;  // 0..255 read; the schema says 0..100
  bool full_page = false;               // defaulted
  std::optional<double> timeout;
  std::optional<double> wait;
};

// ilvo_debug_bundle. An absent flag is sent as false by the handler.
struct DebugBundleArguments {
  std::string session_id;
  std::optional<std::string> since_request_id;
  std::optional<bool> include_html;
  std::optional<bool> include_screenshot;
};

// ilvo_observe. Every member optional.
struct ObservationArguments {
  std::optional<std::string> page_id;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<client::ObservationMode> mode;
  std::optional<double> timeout;
  std::optional<double> wait;
};

// ilvo_close_session, ilvo_ping_session, ilvo_debug_state.
struct PingSessionArguments {
  std::string session_id;
};

// ilvo_list_sessions.
struct ListSessionsArguments {
  std::optional<std::string> project_id;
};

// ilvo_session_trace. An absent limit is sent as 200 by the handler.
struct SessionTraceArguments {
  std::string session_id;
  std::optional<std::string> after;
  std::optional<std::uint64_t> limit;  // "usize" in messages
};

// ilvo_create_session. A zero inactivity timeout is read here and refused by
// the handler.
struct CreateSessionArguments {
  std::string project_id;
  std::optional<std::string> name;
  std::optional<std::string> group_id;
  std::optional<std::string> profile;
  std::optional<client::SessionLifetime> lifetime;
};

// ilvo_network_capture_configure. Absent members are written as null by
// the record writer; network_capture_body drops them.
struct NetworkCaptureArguments {
  std::string session_id;
  bool enabled = false;
  std::optional<std::vector<std::string>> resource_types;
  std::optional<std::vector<std::string>> url_prefixes;
  std::optional<std::vector<std::uint16_t>> status_codes;
  std::optional<std::uint64_t> max_bytes_per_response;
  std::optional<std::uint64_t> max_total_bytes;
};

// ilvo_network_request.
struct NetworkRequestArguments {
  std::string session_id;
  std::string network_request_id;
};

// ilvo_find. Neither query nor role is required here.
struct ObservationFindArguments {
  std::string observation_id;
  std::optional<std::string> query;
  std::optional<std::string> role;
  std::optional<std::uint64_t> limit;  // "usize" in messages
};

// ilvo_action. Any number of actions, none included.
struct ObservationActionArguments {
  std::string observation_id;
  std::vector<client::ObservationAction> actions;  // required; null refused
  std::optional<client::ObservationMode> mode;
  std::optional<double> timeout;
  std::optional<double> wait;
};

// ilvo_navigate. Whether url or navigation must be given is the handler's
// decision.
struct NavigateObservationArguments {
  std::optional<std::string> url;
  std::optional<client::ObservationNavigation> navigation;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<client::ObservationMode> mode;
  std::optional<double> timeout;
  std::optional<double> wait;
};

template <class T>
concept ToolArgumentRecord = std::is_same_v<T, CaptureArguments> || std::is_same_v<T, PageReadArguments> ||
    std::is_same_v<T, PageActionArguments> || std::is_same_v<T, PageAttachArguments> ||
    std::is_same_v<T, ScreenshotArguments> || std::is_same_v<T, DebugBundleArguments> ||
    std::is_same_v<T, ObservationArguments> || std::is_same_v<T, PingSessionArguments> ||
    std::is_same_v<T, ListSessionsArguments> || std::is_same_v<T, SessionTraceArguments> ||
    std::is_same_v<T, CreateSessionArguments> || std::is_same_v<T, NetworkCaptureArguments> ||
    std::is_same_v<T, NetworkRequestArguments> || std::is_same_v<T, ObservationFindArguments> ||
    std::is_same_v<T, ObservationActionArguments> || std::is_same_v<T, NavigateObservationArguments>;

// Reads a call's arguments object into the tool's record. A failed read is
// INVALID_ARGUMENTS with "Invalid tool arguments: " and the first fault's
// message. EmptyArguments is read by check_empty_arguments
// (argument_checks.h).
template <ToolArgumentRecord T>
std::expected<T, ToolError> parse_tool_arguments(const kit::json::Value& arguments);

// INVALID_ARGUMENTS with "Invalid tool arguments: " and the reader's message.
ToolError invalid_tool_arguments(std::string_view reading_message);

}  // namespace ilvo::mcp

// ------------------------------------------------------------- declarations

template <>
inline constexpr auto kit::json::record<ilvo::mcp::EmptyArguments> =
    kit::json::Record{"EmptyArguments", kit::json::deny_unknown, kit::json::object_only};

template <>
inline constexpr auto kit::json::record<ilvo::mcp::CaptureArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::CaptureArguments;
  return Record{"CaptureArguments",
                deny_unknown,
                object_only,
                field("url", &R::url),
                field("output_uri", &R::output_uri),
                field("timeout", &R::timeout),
                field("wait", &R::wait),
                defaulted("actions", &R::actions),
                field("session_id", &R::session_id),
                field("project_id", &R::project_id),
                field("profile", &R::profile),
                field("proxy", &R::proxy),
                field("retry", &R::retry),
                field("retry_delay", &R::retry_delay)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::PageReadArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::PageReadArguments;
  return Record{"PageReadArguments",
                deny_unknown,
                object_only,
                field("url", &R::url),
                field("session_id", &R::session_id),
                field("project_id", &R::project_id),
                field("profile", &R::profile),
                field("proxy", &R::proxy),
                field("query", &R::query),
                field("max_chars", &R::max_chars, usize),
                field("max_sections", &R::max_sections, usize),
                field("timeout", &R::timeout),
                field("wait", &R::wait)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::PageActionArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::PageActionArguments;
  return Record{"PageActionArguments",
                deny_unknown,
                object_only,
                field("page_id", &R::page_id),
                field("action", &R::action),
                field("output_uri", &R::output_uri),
                field("timeout", &R::timeout),
                field("wait", &R::wait)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::PageAttachArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::PageAttachArguments;
  return Record{"PageAttachArguments",
                deny_unknown,
                object_only,
                field("url", &R::url),
                field("session_id", &R::session_id),
                field("project_id", &R::project_id),
                field("profile", &R::profile),
                field("proxy", &R::proxy),
                field("output_uri", &R::output_uri),
                field("timeout", &R::timeout),
                field("wait", &R::wait)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::ScreenshotArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::ScreenshotArguments;
  return Record{"ScreenshotArguments",
                deny_unknown,
                object_only,
                field("page_id", &R::page_id),
                field("session_id", &R::session_id),
                field("project_id", &R::project_id),
                field("output_uri", &R::output_uri),
                field("format", &R::format),
                field("quality", &R::quality),
                defaulted("full_page", &R::full_page),
                field("timeout", &R::timeout),
                field("wait", &R::wait)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::DebugBundleArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::DebugBundleArguments;
  return Record{"DebugBundleArguments",
                deny_unknown,
                object_only,
                field("session_id", &R::session_id),
                field("since_request_id", &R::since_request_id),
                field("include_html", &R::include_html),
                field("include_screenshot", &R::include_screenshot)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::ObservationArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::ObservationArguments;
  return Record{"ObservationArguments",
                deny_unknown,
                object_only,
                field("page_id", &R::page_id),
                field("session_id", &R::session_id),
                field("project_id", &R::project_id),
                field("mode", &R::mode),
                field("timeout", &R::timeout),
                field("wait", &R::wait)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::PingSessionArguments> =
    kit::json::Record{"PingSessionArguments", kit::json::deny_unknown, kit::json::object_only,
                      kit::json::field("session_id", &ilvo::mcp::PingSessionArguments::session_id)};

template <>
inline constexpr auto kit::json::record<ilvo::mcp::ListSessionsArguments> =
    kit::json::Record{"ListSessionsArguments", kit::json::deny_unknown, kit::json::object_only,
                      kit::json::field("project_id", &ilvo::mcp::ListSessionsArguments::project_id)};

template <>
inline constexpr auto kit::json::record<ilvo::mcp::SessionTraceArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::SessionTraceArguments;
  return Record{"SessionTraceArguments",
                deny_unknown,
                object_only,
                field("session_id", &R::session_id),
                field("after", &R::after),
                field("limit", &R::limit, usize)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::CreateSessionArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::CreateSessionArguments;
  return Record{"CreateSessionArguments",
                deny_unknown,
                object_only,
                field("project_id", &R::project_id),
                field("name", &R::name),
                field("group_id", &R::group_id),
                field("profile", &R::profile),
                field("lifetime", &R::lifetime)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::NetworkCaptureArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::NetworkCaptureArguments;
  return Record{"NetworkCaptureArguments",
                deny_unknown,
                object_only,
                field("session_id", &R::session_id),
                field("enabled", &R::enabled),
                field("resource_types", &R::resource_types),
                field("url_prefixes", &R::url_prefixes),
                field("status_codes", &R::status_codes),
                field("max_bytes_per_response", &R::max_bytes_per_response),
                field("max_total_bytes", &R::max_total_bytes)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::NetworkRequestArguments> =
    kit::json::Record{"NetworkRequestArguments", kit::json::deny_unknown, kit::json::object_only,
                      kit::json::field("session_id", &ilvo::mcp::NetworkRequestArguments::session_id),
                      kit::json::field("network_request_id", &ilvo::mcp::NetworkRequestArguments::network_request_id)};

template <>
inline constexpr auto kit::json::record<ilvo::mcp::ObservationFindArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::ObservationFindArguments;
  return Record{"ObservationFindArguments",
                deny_unknown,
                object_only,
                field("observation_id", &R::observation_id),
                field("query", &R::query),
                field("role", &R::role),
                field("limit", &R::limit, usize)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::ObservationActionArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::ObservationActionArguments;
  return Record{"ObservationActionArguments",
                deny_unknown,
                object_only,
                field("observation_id", &R::observation_id),
                field("actions", &R::actions),
                field("mode", &R::mode),
                field("timeout", &R::timeout),
                field("wait", &R::wait)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::mcp::NavigateObservationArguments> = [] {
  using namespace kit::json;
  using R = ilvo::mcp::NavigateObservationArguments;
  return Record{"NavigateObservationArguments",
                deny_unknown,
                object_only,
                field("url", &R::url),
                field("navigation", &R::navigation),
                field("session_id", &R::session_id),
                field("project_id", &R::project_id),
                field("profile", &R::profile),
                field("proxy", &R::proxy),
                field("mode", &R::mode),
                field("timeout", &R::timeout),
                field("wait", &R::wait)};
}();

namespace ilvo::mcp {

extern template std::expected<CaptureArguments, ToolError> parse_tool_arguments<CaptureArguments>(
    const kit::json::Value&);
extern template std::expected<PageReadArguments, ToolError> parse_tool_arguments<PageReadArguments>(
    const kit::json::Value&);
extern template std::expected<PageActionArguments, ToolError> parse_tool_arguments<PageActionArguments>(
    const kit::json::Value&);
extern template std::expected<PageAttachArguments, ToolError> parse_tool_arguments<PageAttachArguments>(
    const kit::json::Value&);
extern template std::expected<ScreenshotArguments, ToolError> parse_tool_arguments<ScreenshotArguments>(
    const kit::json::Value&);
extern template std::expected<DebugBundleArguments, ToolError> parse_tool_arguments<DebugBundleArguments>(
    const kit::json::Value&);
extern template std::expected<ObservationArguments, ToolError> parse_tool_arguments<ObservationArguments>(
    const kit::json::Value&);
extern template std::expected<PingSessionArguments, ToolError> parse_tool_arguments<PingSessionArguments>(
    const kit::json::Value&);
extern template std::expected<ListSessionsArguments, ToolError> parse_tool_arguments<ListSessionsArguments>(
    const kit::json::Value&);
extern template std::expected<SessionTraceArguments, ToolError> parse_tool_arguments<SessionTraceArguments>(
    const kit::json::Value&);
extern template std::expected<CreateSessionArguments, ToolError> parse_tool_arguments<CreateSessionArguments>(
    const kit::json::Value&);
extern template std::expected<NetworkCaptureArguments, ToolError> parse_tool_arguments<NetworkCaptureArguments>(
    const kit::json::Value&);
extern template std::expected<NetworkRequestArguments, ToolError> parse_tool_arguments<NetworkRequestArguments>(
    const kit::json::Value&);
extern template std::expected<ObservationFindArguments, ToolError> parse_tool_arguments<ObservationFindArguments>(
    const kit::json::Value&);
extern template std::expected<ObservationActionArguments, ToolError> parse_tool_arguments<ObservationActionArguments>(
    const kit::json::Value&);
extern template std::expected<NavigateObservationArguments, ToolError>
parse_tool_arguments<NavigateObservationArguments>(const kit::json::Value&);

}  // namespace ilvo::mcp
