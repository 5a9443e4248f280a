/*
 * Exposes two argument-free queries, status and notifications, as model tools. A tool's call()
 * wraps its operation in a lambda and passes it to one shared template, which parses the
 * arguments, runs the operation and writes the record. The operations are free functions that need
 * just a client, so other code can run them without the tool classes.
 */
#include "ilvo/host/status_tools.h"

#include "ilvo/host/tool_calls.h"
#include "ilvo/host/tool_error.h"
#include "tool_texts.h"

namespace ilvo::host {

namespace tk = brask::harness::toolkit;

namespace {

// Parse, run the blocking client operation on its own worker, write the
// output record; every failure goes through tool_error_json.
template <class Args, class Operation>
tk::ToolResult call_without_arguments(std::string_view arguments, Operation operation, std::stop_token stop) {
  // Parsing comes first, so bad arguments are refused before a request goes to the client. Its
  // error is returned as it stands, while an operation's error still has to be converted by
  // tool_error_json.
  if (auto args = parse_tool_arguments<Args>(arguments); !args) return std::unexpected(std::move(args.error()));
  auto out = run_tool_operation(std::move(operation), std::move(stop));
  if (!out) return std::unexpected(tool_error_json(std::move(out.error())));
  return write_tool_output(*out);
}

}  // namespace

// Describes an object with no permitted members: `{}` fits the schema, `{"a": 1}` does not.
kit::json::Value no_arguments_schema() {
  kit::json::Object schema;
  schema.push_back_unchecked("type", "object");
  schema.push_back_unchecked("properties", kit::json::Object{});
  schema.push_back_unchecked("additionalProperties", false);
  return schema;
}

std::string_view IlvoStatusTool::description() const { return texts::status_description; }

std::string_view IlvoNotificationsTool::description() const { return texts::notifications_description; }

ToolOperationResult<IlvoStatusOutput> status_operation(const client::IlvoClient& client) {
  auto reply = client.status();
  if (!reply) return std::unexpected(IlvoToolError::rpc(std::move(reply.error())));
  // d refers into the local reply, so its fields can be moved out; reply must not be read for them
  // afterwards.
  auto& d = reply->data;
  return IlvoStatusOutput{std::move(reply->request_id), std::move(d.overall_status), d.running_count, d.total_count,
                          std::move(d.checks)};
}

ToolOperationResult<IlvoNotificationsOutput> notifications_operation(const client::IlvoClient& client) {
  auto reply = client.list_notifications();
  if (!reply) return std::unexpected(IlvoToolError::rpc(std::move(reply.error())));
  auto& d = reply->data;
  return IlvoNotificationsOutput{std::move(reply->request_id), std::move(d.notifications), std::move(d.trust)};
}

tk::ToolResult IlvoStatusTool::call(std::string_view arguments, std::stop_token stop) const {
  // The lambda holds its own copy of the client instead of this, so it does not depend on the tool
  // object while it runs on the worker.
  auto operation = [client = client_] { return status_operation(client); };
  return call_without_arguments<IlvoStatusArgs>(arguments, std::move(operation), std::move(stop));
}

tk::ToolResult IlvoNotificationsTool::call(std::string_view arguments, std::stop_token stop) const {
  auto operation = [client = client_] { return notifications_operation(client); };
  return call_without_arguments<IlvoNotificationsArgs>(arguments, std::move(operation), std::move(stop));
}

tk::ToolEntry register_status_tool(IlvoStatusTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_notifications_tool(IlvoNotificationsTool tool) { return tk::ToolEntry::make(std::move(tool)); }

}  // namespace ilvo::host
