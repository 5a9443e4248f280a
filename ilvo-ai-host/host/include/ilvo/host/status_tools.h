// The two browser tools that take no arguments: `ilvo_status` (readiness of
// the browser and its local agent) and `ilvo_notifications` (the shared
// notification queue). Each holds its own copy of the host's RPC client.
#pragma once

#include <stop_token>
#include <string_view>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/client.h"
#include "ilvo/host/tool_arguments.h"
#include "ilvo/host/tool_calls.h"
#include "kit/json/json.h"

namespace ilvo::host {

struct IlvoStatusArgs {};
struct IlvoNotificationsArgs {};

// {"type":"object","properties":{},"additionalProperties":false}, shared by
// both tools.
kit::json::Value no_arguments_schema();

class IlvoStatusTool {
 public:
  explicit IlvoStatusTool(client::IlvoClient client) : client_(std::move(client)) {}
  std::string_view name() const { return "ilvo_status"; }
  std::string_view description() const;
  kit::json::Value parameters() const { return no_arguments_schema(); }
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  client::IlvoClient client_;
};

class IlvoNotificationsTool {
 public:
  explicit IlvoNotificationsTool(client::IlvoClient client) : client_(std::move(client)) {}
  std::string_view name() const { return "ilvo_notifications"; }
  std::string_view description() const;
  kit::json::Value parameters() const { return no_arguments_schema(); }
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  client::IlvoClient client_;
};

// The blocking work of each tool, also run by the begin-task tool.
ToolOperationResult<IlvoStatusOutput> status_operation(const client::IlvoClient& client);
ToolOperationResult<IlvoNotificationsOutput> notifications_operation(const client::IlvoClient& client);

brask::harness::toolkit::ToolEntry register_status_tool(IlvoStatusTool tool);
brask::harness::toolkit::ToolEntry register_notifications_tool(IlvoNotificationsTool tool);

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoStatusArgs> =
    kit::json::Record{"IlvoStatusArgs", kit::json::deny_unknown};
template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoNotificationsArgs> =
    kit::json::Record{"IlvoNotificationsArgs", kit::json::deny_unknown};
