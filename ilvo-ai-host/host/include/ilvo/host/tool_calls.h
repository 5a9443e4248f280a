// The shared steps of a browser tool call: running the blocking operation on
// a worker of its own, the seconds check, and writing an output record as the
// call's output; with the output records that no tool family carries.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/notification.h"
#include "ilvo/client/status.h"
#include "ilvo/host/errors.h"
#include "kit/json/json.h"
#include "kit/sync/worker.h"

namespace ilvo::host {

template <class T>
using ToolOperationResult = std::expected<T, IlvoToolError>;

namespace detail {
std::string exception_text(std::exception_ptr e);
}

// Runs `operation` (which owns its inputs and returns a ToolOperationResult)
// on a new thread and waits for it. Each call has its own thread, so parallel
// calls never queue behind a long one. An exception escaping the operation,
// or a thread that could not be started, gives IlvoToolError::Join. A stop
// abandons the wait: the operation runs on to its end and its result is
// dropped; the abandoned call gets Join("the call was abandoned").
template <class F>
auto run_tool_operation(F operation, std::stop_token stop = {}) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::expected<R, std::string>;
  std::optional<Outcome> outcome;
  try {
    outcome = kit::sync::run_on_worker(stop, [op = std::move(operation)]() mutable -> Outcome {
      try {
        return op();
      } catch (...) {
        return std::unexpected(detail::exception_text(std::current_exception()));
      }
    });
  } catch (const std::system_error& e) {
    outcome = Outcome(std::unexpect, std::string("the task could not start: ") + e.what());
  }
  if (!outcome) return std::unexpected(IlvoToolError::text(IlvoToolError::Kind::join, "the call was abandoned"));
  if (!*outcome) return std::unexpected(IlvoToolError::text(IlvoToolError::Kind::join, std::move(outcome->error())));
  return std::move(**outcome);
}

inline constexpr std::string_view tool_seconds_message =
    "timeout and wait are seconds, at most 60; timeout must be positive.";

// timeout in (0, 60], wait in [0, 60], both finite; absent values pass.
std::expected<void, IlvoToolError> validate_tool_seconds(std::optional<double> timeout, std::optional<double> wait);

struct IlvoStatusOutput {
  std::string request_id;
  std::string overall_status;
  std::uint64_t running_count = 0;
  std::uint64_t total_count = 0;
  std::vector<client::StatusCheck> checks;
};

struct IlvoNotificationsOutput {
  std::string request_id;
  std::vector<client::BrowserNotification> notifications;
  std::string trust;
};

struct IlvoCurrentPageOutput {
  std::string request_id;
  std::string session_id;
  std::string page_id;
  std::string url;
  std::optional<std::uint16_t> target_http_status;  // left out when absent
  std::optional<std::string> html;                  // left out when absent
  bool html_truncated = false;
  std::optional<std::string> html_mode;  // left out when absent
  bool query_matched = false;
};

// A record written as one JSON block (one text block when it writes a JSON
// string). Our writers cannot fail on records whose strings were read as
// UTF-8, so there is no serialization error path.
template <class Record>
brask::harness::toolkit::ToolResult write_tool_output(const Record& record) {
  kit::json::Value value = kit::json::to_value(record);
  if (const auto* s = value.if_string()) return brask::harness::toolkit::ToolOutput::text(*s);
  return brask::harness::toolkit::ToolOutput::json(std::move(value));
}

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoStatusOutput> = [] {
  using namespace kit::json;
  using ilvo::host::IlvoStatusOutput;
  return Record{"IlvoStatusOutput",
                field("request_id", &IlvoStatusOutput::request_id),
                field("overall_status", &IlvoStatusOutput::overall_status),
                field("running_count", &IlvoStatusOutput::running_count),
                field("total_count", &IlvoStatusOutput::total_count),
                field("checks", &IlvoStatusOutput::checks)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoNotificationsOutput> = [] {
  using namespace kit::json;
  using ilvo::host::IlvoNotificationsOutput;
  return Record{"IlvoNotificationsOutput", field("request_id", &IlvoNotificationsOutput::request_id),
                field("notifications", &IlvoNotificationsOutput::notifications),
                field("trust", &IlvoNotificationsOutput::trust)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoCurrentPageOutput> = [] {
  using namespace kit::json;
  using ilvo::host::IlvoCurrentPageOutput;
  return Record{"IlvoCurrentPageOutput",
                field("request_id", &IlvoCurrentPageOutput::request_id),
                field("session_id", &IlvoCurrentPageOutput::session_id),
                field("page_id", &IlvoCurrentPageOutput::page_id),
                field("url", &IlvoCurrentPageOutput::url),
                optional("target_http_status", &IlvoCurrentPageOutput::target_http_status, omit_when_absent),
                optional("html", &IlvoCurrentPageOutput::html, omit_when_absent),
                field("html_truncated", &IlvoCurrentPageOutput::html_truncated),
                optional("html_mode", &IlvoCurrentPageOutput::html_mode, omit_when_absent),
                field("query_matched", &IlvoCurrentPageOutput::query_matched)};
}();
