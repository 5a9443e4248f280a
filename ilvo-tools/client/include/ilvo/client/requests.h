// The bodies the client sends with its page, observation and session
// operations. Each is written as one compact JSON object with its keys in
// declaration order; an absent optional field is left out, never written as
// null (the one exception is `SessionCreateRequest::proxy_alias`, which can
// also be sent as null). A float that is not finite is written as null.
//
// The client does not judge these values: empty texts, out-of-range numbers
// and contradictory options are sent as given, and the browser answers them.
//
// `timeout` and `wait` are seconds handed to the browser. The client also
// sizes the HTTP time limit of the long page operations from them (an absent
// `timeout` counts as 90 s, an absent `wait` as 1 s): see
// `long_operation_timeout` in client.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/client/action.h"
#include "ilvo/client/observation.h"
#include "ilvo/client/screenshot.h"
#include "ilvo/client/session.h"
#include "kit/json/json.h"

namespace ilvo::client {

struct PageAttachRequest {
  std::string url;  // always written, also when empty
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<std::string> output;  // where the browser saves the rendered HTML
  std::optional<double> timeout;
  std::optional<double> wait;
};

struct PageObserveRequest {
  std::optional<ObservationMode> mode;
  std::optional<double> timeout;
  std::optional<double> wait;
};

struct NavigateObserveRequest {
  std::optional<std::string> url;
  std::optional<ObservationNavigation> navigation;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<ObservationMode> mode;
  std::optional<double> timeout;
  std::optional<double> wait;
};

struct CurrentPageObserveRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<ObservationMode> mode;
  std::optional<double> timeout;
  std::optional<double> wait;
};

// The host's capture of the page currently shown; `output` is the file the
// browser writes the page's rendered HTML to.
struct CurrentPageCaptureRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> output;
  std::optional<double> timeout;
  std::optional<double> wait;
};

struct PageActionRequest {
  Action action;  // written as its own tagged object under the key "action"
  std::optional<std::string> output;
  std::optional<double> timeout;
  std::optional<double> wait;
};

struct PageScreenshotRequest {
  std::optional<std::string> output;
  std::optional<ScreenshotFormat> format;
  std::optional<std::uint8_t> quality;
  bool full_page = false;  // always written
  std::optional<double> timeout;
  std::optional<double> wait;
};

struct CurrentPageScreenshotRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> output;
  std::optional<ScreenshotFormat> format;
  std::optional<std::uint8_t> quality;
  bool full_page = false;  // always written
  std::optional<double> timeout;
  std::optional<double> wait;
};

struct ObservationFindRequest {
  std::optional<std::string> query;
  std::optional<std::string> role;
  std::optional<std::uint64_t> limit;
};

struct ObservationActionRequest {
  std::vector<ObservationAction> actions;  // always written; an empty list as []
  std::optional<ObservationMode> mode;
  std::optional<double> timeout;
  std::optional<double> wait;
};

// Written as "none", "all" or "over_limit".
enum class ImageBlockingMode { none, all, over_limit };

struct SessionCreateRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> group_id;
  std::optional<SessionLifetime> lifetime;
  std::optional<std::string> name;
  std::optional<std::string> profile;
  // Three states: no choice (left out), no proxy (written as null: assign
  // `std::optional<std::string>()`), or the alias of a configured proxy.
  std::optional<std::optional<std::string>> proxy_alias;
  std::optional<bool> adblock_enabled;
  std::optional<ImageBlockingMode> image_blocking_mode;
  std::optional<std::int64_t> image_size_limit_kb;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::PageAttachRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::PageAttachRequest;
  return Record{"PageAttachRequest",
                field("url", &R::url),
                optional("session_id", &R::session_id, omit_when_absent),
                optional("project_id", &R::project_id, omit_when_absent),
                optional("profile", &R::profile, omit_when_absent),
                optional("proxy", &R::proxy, omit_when_absent),
                optional("output", &R::output, omit_when_absent),
                optional("timeout", &R::timeout, omit_when_absent),
                optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::PageObserveRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::PageObserveRequest;
  return Record{"PageObserveRequest", optional("mode", &R::mode, omit_when_absent),
                optional("timeout", &R::timeout, omit_when_absent), optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::NavigateObserveRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::NavigateObserveRequest;
  return Record{"NavigateObserveRequest",
                optional("url", &R::url, omit_when_absent),
                optional("navigation", &R::navigation, omit_when_absent),
                optional("session_id", &R::session_id, omit_when_absent),
                optional("project_id", &R::project_id, omit_when_absent),
                optional("profile", &R::profile, omit_when_absent),
                optional("proxy", &R::proxy, omit_when_absent),
                optional("mode", &R::mode, omit_when_absent),
                optional("timeout", &R::timeout, omit_when_absent),
                optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::CurrentPageObserveRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::CurrentPageObserveRequest;
  return Record{"CurrentPageObserveRequest",
                optional("session_id", &R::session_id, omit_when_absent),
                optional("project_id", &R::project_id, omit_when_absent),
                optional("mode", &R::mode, omit_when_absent),
                optional("timeout", &R::timeout, omit_when_absent),
                optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::CurrentPageCaptureRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::CurrentPageCaptureRequest;
  return Record{"CurrentPageCaptureRequest",
                optional("project_id", &R::project_id, omit_when_absent),
                optional("session_id", &R::session_id, omit_when_absent),
                optional("output", &R::output, omit_when_absent),
                optional("timeout", &R::timeout, omit_when_absent),
                optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::PageActionRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::PageActionRequest;
  return Record{"PageActionRequest", field("action", &R::action), optional("output", &R::output, omit_when_absent),
                optional("timeout", &R::timeout, omit_when_absent), optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::PageScreenshotRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::PageScreenshotRequest;
  return Record{"PageScreenshotRequest",
                optional("output", &R::output, omit_when_absent),
                optional("format", &R::format, omit_when_absent),
                optional("quality", &R::quality, omit_when_absent),
                field("full_page", &R::full_page),
                optional("timeout", &R::timeout, omit_when_absent),
                optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::CurrentPageScreenshotRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::CurrentPageScreenshotRequest;
  return Record{"CurrentPageScreenshotRequest",
                optional("session_id", &R::session_id, omit_when_absent),
                optional("project_id", &R::project_id, omit_when_absent),
                optional("output", &R::output, omit_when_absent),
                optional("format", &R::format, omit_when_absent),
                optional("quality", &R::quality, omit_when_absent),
                field("full_page", &R::full_page),
                optional("timeout", &R::timeout, omit_when_absent),
                optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationFindRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::ObservationFindRequest;
  return Record{"ObservationFindRequest", optional("query", &R::query, omit_when_absent),
                optional("role", &R::role, omit_when_absent), optional("limit", &R::limit, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationActionRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::ObservationActionRequest;
  return Record{"ObservationActionRequest", field("actions", &R::actions), optional("mode", &R::mode, omit_when_absent),
                optional("timeout", &R::timeout, omit_when_absent), optional("wait", &R::wait, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::enumeration<ilvo::client::ImageBlockingMode> = [] {
  using M = ilvo::client::ImageBlockingMode;
  return kit::json::Enum<M, 3>{"ImageBlockingMode",
                               {{{"none", M::none}, {"all", M::all}, {"over_limit", M::over_limit}}}};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::SessionCreateRequest> = [] {
  using namespace kit::json;
  using R = ilvo::client::SessionCreateRequest;
  return Record{"SessionCreateRequest",
                optional("project_id", &R::project_id, omit_when_absent),
                optional("group_id", &R::group_id, omit_when_absent),
                optional("lifetime", &R::lifetime, omit_when_absent),
                optional("name", &R::name, omit_when_absent),
                optional("profile", &R::profile, omit_when_absent),
                optional("proxy_alias", &R::proxy_alias, omit_when_absent),
                optional("adblock_enabled", &R::adblock_enabled, omit_when_absent),
                optional("image_blocking_mode", &R::image_blocking_mode, omit_when_absent),
                optional("image_size_limit_kb", &R::image_size_limit_kb, omit_when_absent)};
}();
