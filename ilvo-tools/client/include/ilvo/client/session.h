// Browser sessions: the session record, which passes through whatever the
// browser reports beyond its seven known keys; the two session payloads; and
// `SessionLifetime`, the one record here that the client also sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/json/json.h"

namespace ilvo::client {

struct Session {
  std::string id;
  std::optional<std::string> group_id;  // sessions of one group share browser state; left out when absent
  std::string project_id;
  std::string name;
  std::string profile;
  std::optional<std::string> profile_id;  // written as null when absent
  std::int64_t created_at = 0;            // as the browser reports it; not interpreted
  // Every other key, in order of first appearance; a repeated key keeps its
  // first place and its last value. Written after `created_at`.
  kit::json::Object extra;

  friend bool operator==(const Session&, const Session&) = default;
};

struct SessionData {
  Session session;

  friend bool operator==(const SessionData&, const SessionData&) = default;
};

struct SessionListData {
  std::vector<Session> sessions;

  friend bool operator==(const SessionListData&, const SessionListData&) = default;
};

// The session ends after `timeout_seconds` without client activity.
struct InactivityLifetime {
  std::uint32_t timeout_seconds = 0;

  friend bool operator==(const InactivityLifetime&, const InactivityLifetime&) = default;
};

// No inactivity limit.
struct IndefiniteLifetime {
  friend bool operator==(const IndefiniteLifetime&, const IndefiniteLifetime&) = default;
};

// A JSON object tagged by `type`: {"type":"inactivity","timeout_seconds":120}
// or {"type":"indefinite"}. Inactivity refuses other keys; indefinite ignores
// them.
using SessionLifetime = std::variant<InactivityLifetime, IndefiniteLifetime>;

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::Session> = [] {
  using namespace kit::json;
  using ilvo::client::Session;
  return Record{"Session",
                object_only,
                field("id", &Session::id),
                optional("group_id", &Session::group_id, omit_when_absent),
                field("project_id", &Session::project_id),
                field("name", &Session::name),
                field("profile", &Session::profile),
                optional("profile_id", &Session::profile_id),
                field("created_at", &Session::created_at),
                extra_keys(&Session::extra)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::SessionData> = [] {
  using namespace kit::json;
  return Record{"SessionData", field("session", &ilvo::client::SessionData::session)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::SessionListData> = [] {
  using namespace kit::json;
  return Record{"SessionListData", field("sessions", &ilvo::client::SessionListData::sessions)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::InactivityLifetime> = [] {
  using namespace kit::json;
  return Record{"Inactivity", deny_unknown,
                field("timeout_seconds", &ilvo::client::InactivityLifetime::timeout_seconds)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::IndefiniteLifetime> = kit::json::Record{"Indefinite"};

template <>
inline constexpr auto kit::json::tagged<ilvo::client::SessionLifetime> =
    kit::json::Tagged<2>{"SessionLifetime", "type", {"inactivity", "indefinite"}};
