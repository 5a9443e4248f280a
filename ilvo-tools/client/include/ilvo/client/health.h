// The browser's health record (GET /health): its version, process, browser
// proxy port, build, worker state and, after a repair of its agent database,
// a summary of the recovery. Read only; the version is carried as text and
// compared by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ilvo/client/status.h"
#include "kit/json/json.h"

namespace ilvo::client {

// The worker's state word and every other member the browser sends, kept by
// name in byte order; a repeated name keeps its last value. Read from an
// object only.
struct Worker {
  std::string state;
  std::map<std::string, kit::json::Value> extra;

  friend bool operator==(const Worker&, const Worker&) = default;
};

struct DatabaseRecoverySummary {
  std::uint32_t schema_version = 0;
  std::string backup_path;
  std::string report_path;
  std::uint64_t issue_count = 0;
  std::uint64_t retained_sessions = 0;

  friend bool operator==(const DatabaseRecoverySummary&, const DatabaseRecoverySummary&) = default;
};

struct Health {
  std::string version;
  std::uint32_t pid = 0;
  std::uint16_t browser_proxy_port = 0;
  std::optional<BuildIdentity> build;
  Worker worker;
  std::optional<DatabaseRecoverySummary> database_recovery;

  friend bool operator==(const Health&, const Health&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::Worker> = [] {
  using namespace kit::json;
  using ilvo::client::Worker;
  return Record{"Worker", object_only, field("state", &Worker::state), extra_keys(&Worker::extra)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::DatabaseRecoverySummary> = [] {
  using namespace kit::json;
  using ilvo::client::DatabaseRecoverySummary;
  return Record{"DatabaseRecoverySummary",
                field("schema_version", &DatabaseRecoverySummary::schema_version),
                field("backup_path", &DatabaseRecoverySummary::backup_path),
                field("report_path", &DatabaseRecoverySummary::report_path),
                field("issue_count", &DatabaseRecoverySummary::issue_count),
                field("retained_sessions", &DatabaseRecoverySummary::retained_sessions)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::Health> = [] {
  using namespace kit::json;
  using ilvo::client::Health;
  return Record{"Health",
                field("version", &Health::version),
                field("pid", &Health::pid),
                field("browser_proxy_port", &Health::browser_proxy_port),
                optional("build", &Health::build),
                field("worker", &Health::worker),
                optional("database_recovery", &Health::database_recovery)};
}();
