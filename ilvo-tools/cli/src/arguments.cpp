// The readers of the argument records, compiled once here for all 16 records.
#include "ilvo/mcp/arguments.h"

#include <algorithm>
#include <cmath>

namespace ilvo::mcp {

// Puts the same code and prefix before each reading fault, giving for instance "Invalid tool
// arguments: number out of range".
ToolError invalid_tool_arguments(std::string_view reading_message) {
  return ToolError{std::string(invalid_arguments_code), "Invalid tool arguments: " + std::string(reading_message)};
}

namespace {

// Whether `v` holds a number past the double range anywhere. The request
// reader keeps such a number as an infinity, which no browser request can
// carry (JSON has none): it is refused as the records' own reader refuses
// it in text.
bool holds_infinity(const kit::json::Value& v) {
  // Integers cannot be infinite, so only doubles are tested; `isfinite` would turn down a NaN as
  // well.
  if (const auto* n = v.if_number()) return n->is_double() && !std::isfinite(n->f64());
  // Arrays and objects are searched to any depth, one call level per level of nesting, and the
  // search stops at the first hit. Object keys are not looked at.
  if (const auto* a = v.if_array()) return std::ranges::any_of(*a, holds_infinity);
  if (const auto* o = v.if_object())
    return std::ranges::any_of(*o, [](const kit::json::Member& m) { return holds_infinity(m.second); });
  return false;
}

}  // namespace

// The infinity search runs over the whole value before any field is read. So {"timeout":1e999},
// past the double limit of about 1.8e308, is reported as out of range even when another field is
// also wrong, and whichever field holds the number.
template <ToolArgumentRecord T>
std::expected<T, ToolError> parse_tool_arguments(const kit::json::Value& arguments) {
  if (holds_infinity(arguments)) return std::unexpected(invalid_tool_arguments("number out of range"));
  auto record = kit::json::from_value<T>(arguments);
  if (!record) return std::unexpected(invalid_tool_arguments(record.error().message));
  // `record` is an `expected`, so the explicit move takes the value out of it; returning `*record`
  // would copy the strings and lists.
  return std::move(*record);
}

// The template's body is in this source file, so other files can only link to the instantiations
// listed here. A new argument record needs its own line, or its callers fail at link time.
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
// EmptyArguments is absent from the list because `check_empty_arguments` calls `from_value` for it
// directly.
template std::expected<NavigateObservationArguments, ToolError> parse_tool_arguments<NavigateObservationArguments>(
    const kit::json::Value&);

}  // namespace ilvo::mcp
