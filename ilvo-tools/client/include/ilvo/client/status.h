// The browser's own account of the components it runs (GET /status), with
// the identity of its build. Open vocabularies (status words, kinds) and the
// counts are carried as sent; nothing is compared with anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"

namespace ilvo::client {

struct BuildIdentity {
  std::string id;
  std::string configuration;
  std::string worktree;
  std::string branch;
  std::string commit;
  bool dirty = false;  // the source had uncommitted changes

  friend bool operator==(const BuildIdentity&, const BuildIdentity&) = default;
};

struct StatusCheck {
  std::string id;
  std::string name;
  std::string kind;
  bool running = false;
  std::string status;
  std::string detail;  // may be empty, but must be present
  std::vector<std::uint32_t> pids;

  friend bool operator==(const StatusCheck&, const StatusCheck&) = default;
};

struct StatusReport {
  std::string overall_status;
  std::uint64_t running_count = 0;
  std::uint64_t total_count = 0;
  std::optional<BuildIdentity> build;  // written as null when absent
  std::vector<StatusCheck> checks;

  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::BuildIdentity> = [] {
  using namespace kit::json;
  using ilvo::client::BuildIdentity;
  return Record{"BuildIdentity",
                field("id", &BuildIdentity::id),
                field("configuration", &BuildIdentity::configuration),
                field("worktree", &BuildIdentity::worktree),
                field("branch", &BuildIdentity::branch),
                field("commit", &BuildIdentity::commit),
                field("dirty", &BuildIdentity::dirty)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::StatusCheck> = [] {
  using namespace kit::json;
  using ilvo::client::StatusCheck;
  return Record{"StatusCheck",
                field("id", &StatusCheck::id),
                field("name", &StatusCheck::name),
                field("kind", &StatusCheck::kind),
                field("running", &StatusCheck::running),
                field("status", &StatusCheck::status),
                field("detail", &StatusCheck::detail),
                field("pids", &StatusCheck::pids)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::StatusReport> = [] {
  using namespace kit::json;
  using ilvo::client::StatusReport;
  return Record{"StatusReport",
                field("overall_status", &StatusReport::overall_status),
                field("running_count", &StatusReport::running_count),
                field("total_count", &StatusReport::total_count),
                optional("build", &StatusReport::build),
                field("checks", &StatusReport::checks)};
}();
