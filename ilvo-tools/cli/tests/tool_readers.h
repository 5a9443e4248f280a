// Test helper: reads a call's arguments into the record of the named tool,
// as the tools/call dispatcher does, keeping only whether it passed.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string_view>

#include "ilvo/mcp/argument_checks.h"
#include "ilvo/mcp/arguments.h"
#include "kit/json/json.h"

namespace ilvo::mcp::testing_support {

using ReadResult = std::expected<void, ToolError>;

// Parses the arguments as T and drops the record, so that readers for different record types share
// the one signature `ToolReader::read` can point to. A parse error is passed on unchanged.
template <class T>
ReadResult read_as(const kit::json::Value& arguments) {
  auto record = parse_tool_arguments<T>(arguments);
  if (!record) return std::unexpected(record.error());
  return {};
}

struct ToolReader {
  std::string_view tool;
  ReadResult (*read)(const kit::json::Value&);
};

// Tools that take the same arguments share a reader: "ilvo_close_session", "ilvo_ping_session" and
// "ilvo_debug_state" are all read as PingSessionArguments, so a change to that record affects all
// three.
inline constexpr ToolReader tool_readers[] = {
    {"ilvo_status", check_empty_arguments},
    {"ilvo_notifications", check_empty_arguments},
    {"ilvo_capture", read_as<CaptureArguments>},
    {"ilvo_page_attach", read_as<PageAttachArguments>},
    {"ilvo_navigate", read_as<NavigateObservationArguments>},
    {"ilvo_read", read_as<PageReadArguments>},
    {"ilvo_page_action", read_as<PageActionArguments>},
    {"ilvo_take_screenshot", read_as<ScreenshotArguments>},
    {"ilvo_observe", read_as<ObservationArguments>},
    {"ilvo_find", read_as<ObservationFindArguments>},
    {"ilvo_action", read_as<ObservationActionArguments>},
    {"ilvo_list_projects", check_empty_arguments},
    {"ilvo_list_sessions", read_as<ListSessionsArguments>},
    {"ilvo_close_session", read_as<PingSessionArguments>},
    {"ilvo_create_session", read_as<CreateSessionArguments>},
    {"ilvo_ping_session", read_as<PingSessionArguments>},
    {"ilvo_list_proxies", check_empty_arguments},
    {"ilvo_session_trace", read_as<SessionTraceArguments>},
    {"ilvo_debug_state", read_as<PingSessionArguments>},
    {"ilvo_debug_bundle", read_as<DebugBundleArguments>},
    {"ilvo_network_request", read_as<NetworkRequestArguments>},
    {"ilvo_network_capture_configure", read_as<NetworkCaptureArguments>},
};

// Null when no reader has that name.
inline const ToolReader* reader_for(std::string_view tool) {
  // Names must match exactly, case included, and the first match wins. `r` has to be a reference:
  // the returned pointer then points into the static table and stays valid, where one to a loop
  // copy would dangle.
  for (const auto& r : tool_readers)
    if (r.tool == tool) return &r;
  return nullptr;
}

inline kit::json::Value json(std::string_view text) {
  auto value = kit::json::from_text<kit::json::Value>(text);
  // ADD_FAILURE marks the test failed but does not return, so it can be used in a function with a
  // return value; the caller carries on with a default-constructed Value.
  if (!value) ADD_FAILURE() << "test JSON does not parse: " << text;
  return value ? std::move(*value) : kit::json::Value();
}

}  // namespace ilvo::mcp::testing_support
