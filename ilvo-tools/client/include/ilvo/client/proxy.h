// The proxies configured in the browser, as `list_proxies` reports them: an
// alias and the non-secret connection settings. A password never reaches the
// client; `password_set` only says that one is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/json/json.h"

namespace ilvo::client {

struct SystemTls {
  friend bool operator==(const SystemTls&, const SystemTls&) = default;
};
// The mode for the Bright Data proxy service.
struct BrightDataTls {
  friend bool operator==(const BrightDataTls&, const BrightDataTls&) = default;
};
struct CustomTls {
  std::string certificate_pem;

  friend bool operator==(const CustomTls&, const CustomTls&) = default;
};

// A JSON object tagged by `mode`: "system" (the default), "bright_data", or
// "custom" with `certificate_pem`. The first two ignore other keys; custom
// refuses them.
using ProxyTls = std::variant<SystemTls, BrightDataTls, CustomTls>;

struct OxylabsProxy {
  bool enabled = false;
  bool masque_enabled = false;  // false when the key is missing
  std::optional<std::string> session_id;
  std::optional<std::string> location_parameter;
  std::optional<std::string> location_value;

  friend bool operator==(const OxylabsProxy&, const OxylabsProxy&) = default;
};

struct Proxy {
  ProxyTls tls;  // system when the key is missing; null is refused
  std::string alias;
  std::optional<std::string> locale;  // left out when absent
  std::string upstream_host;
  std::uint16_t upstream_port = 0;
  std::optional<std::string> username;  // written as null when absent
  bool password_set = false;
  std::optional<OxylabsProxy> oxylabs;  // left out when absent

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

struct ProxyListData {
  std::vector<Proxy> proxies;

  friend bool operator==(const ProxyListData&, const ProxyListData&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::SystemTls> = kit::json::Record{"System"};
template <>
inline constexpr auto kit::json::record<ilvo::client::BrightDataTls> = kit::json::Record{"BrightData"};
template <>
inline constexpr auto kit::json::record<ilvo::client::CustomTls> = [] {
  using namespace kit::json;
  return Record{"Custom", deny_unknown, field("certificate_pem", &ilvo::client::CustomTls::certificate_pem)};
}();
template <>
inline constexpr auto kit::json::tagged<ilvo::client::ProxyTls> =
    kit::json::Tagged<3>{"ProxyTls", "mode", {"system", "bright_data", "custom"}};

template <>
inline constexpr auto kit::json::record<ilvo::client::OxylabsProxy> = [] {
  using namespace kit::json;
  using ilvo::client::OxylabsProxy;
  return Record{"OxylabsProxy",
                field("enabled", &OxylabsProxy::enabled),
                defaulted("masque_enabled", &OxylabsProxy::masque_enabled),
                optional("session_id", &OxylabsProxy::session_id, omit_when_absent),
                optional("location_parameter", &OxylabsProxy::location_parameter, omit_when_absent),
                optional("location_value", &OxylabsProxy::location_value, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::Proxy> = [] {
  using namespace kit::json;
  using ilvo::client::Proxy;
  return Record{"Proxy",
                defaulted("tls", &Proxy::tls),
                field("alias", &Proxy::alias),
                optional("locale", &Proxy::locale, omit_when_absent),
                field("upstream_host", &Proxy::upstream_host),
                field("upstream_port", &Proxy::upstream_port),
                optional("username", &Proxy::username),
                field("password_set", &Proxy::password_set),
                optional("oxylabs", &Proxy::oxylabs, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ProxyListData> = [] {
  using namespace kit::json;
  return Record{"ProxyListData", field("proxies", &ilvo::client::ProxyListData::proxies)};
}();
