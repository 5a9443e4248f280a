// The readers of the argument records, compiled once here for all 16 records.
#include "ilvo/mcp/arguments.h"

namespace ilvo::mcp {

ToolError invalid_tool_arguments(std::string_view reading_message) {
  return ToolError{std::string(invalid_arguments_code), "Invalid tool arguments: " + std::string(reading_message)};
}

template <ToolArgumentRecord T>
std::expected<T, ToolError> parse_tool_arguments(const kit::json::Value& arguments) {
  auto record = kit::json::from_value<T>(arguments);
  if (!record) return std::unexpected(invalid_tool_arguments(record.error().message));
  return std::move(*record);
}

template std::expected<CaptureArguments, ToolError> parse_tool_arguments<CaptureArguments>(const kit::json::Value&);
template std::expected<PageReadArguments, ToolError> parse_tool_arguments<PageReadArguments>(const kit::json::Value&);
template std::expected<PageActionArguments, ToolError> parse_tool_arguments<PageActionArguments>(
    const kit::json::Value&);
template std::expected<PageAttachArguments, ToolError> parse_tool_arguments<PageAttachArguments>(
    const kit::json::Value&);
template std::expected<ScreenshotArguments, ToolError> parse_tool_arguments<ScreenshotArguments>(
    const kit::json::Value&);
template std::expected<DebugBundleArguments, ToolError> parse_tool_arguments<DebugBundleArguments>(
    const kit::json::Value&);
template std::expected<ObservationArguments, ToolError> parse_tool_arguments<ObservationArguments>(
    const kit::json::Value&);
template std::expected<PingSessionArguments, ToolError> parse_tool_arguments<PingSessionArguments>(
    const kit::json::Value&);
template std::expected<ListSessionsArguments, ToolError> parse_tool_arguments<ListSessionsArguments>(
    const kit::json::Value&);
template std::expected<SessionTraceArguments, ToolError> parse_tool_arguments<SessionTraceArguments>(
    const kit::json::Value&);
template std::expected<CreateSessionArguments, ToolError> parse_tool_arguments<CreateSessionArguments>(
    const kit::json::Value&);
template std::expected<NetworkCaptureArguments, ToolError> parse_tool_arguments<NetworkCaptureArguments>(
    const kit::json::Value&);
template std::expected<NetworkRequestArguments, ToolError> parse_tool_arguments<NetworkRequestArguments>(
    const kit::json::Value&);
template std::expected<ObservationFindArguments, ToolError> parse_tool_arguments<ObservationFindArguments>(
    const kit::json::Value&);
template std::expected<ObservationActionArguments, ToolError> parse_tool_arguments<ObservationActionArguments>(
    const kit::json::Value&);
template std::expected<NavigateObservationArguments, ToolError> parse_tool_arguments<NavigateObservationArguments>(
    const kit::json::Value&);

}  // namespace ilvo::mcp
