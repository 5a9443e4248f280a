// Reading a browser tool's argument text into its argument record, and the
// value types that several argument records share.
//
// Every argument record is a kit::json record that refuses unknown keys; its
// reader gives the error texts the model reads ("struct NAME", "struct NAME
// with N elements", "field identifier", "variant identifier").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/host/run_options.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace ilvo::host {

// What the model of a run can take; the image-settings record under the name
// the browser tools use for it.
using ModelCapabilityProfile = ImageSettings;

enum class IlvoObservationMode : std::uint8_t { auto_, semantic, hybrid, visual };
enum class IlvoHTMLMode : std::uint8_t { compact, raw };

namespace detail {
brask::harness::toolkit::ToolExecutionError argument_error(kit::json::Error error);
}

// The record read from `text`; a text that fails to read but is `null` once
// Unicode white space is trimmed is read as `{}` instead. The error is built
// from the first failure, so `null` for a record with required fields reports
// the reader's error for null.
template <class Args>
std::expected<Args, brask::harness::toolkit::ToolExecutionError> parse_tool_arguments(std::string_view text) {
  auto first = kit::json::from_text<Args>(text);
  if (first) return std::move(*first);
  if (kit::text::trim(text) == "null")
    if (auto empty = kit::json::from_text<Args>("{}")) return std::move(*empty);
  return std::unexpected(detail::argument_error(std::move(first.error())));
}

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::IlvoObservationMode> =
    kit::json::Enum<ilvo::host::IlvoObservationMode, 4>{"IlvoObservationMode",
                                                        {{{"auto", ilvo::host::IlvoObservationMode::auto_},
                                                          {"semantic", ilvo::host::IlvoObservationMode::semantic},
                                                          {"hybrid", ilvo::host::IlvoObservationMode::hybrid},
                                                          {"visual", ilvo::host::IlvoObservationMode::visual}}}};

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::IlvoHTMLMode> = kit::json::Enum<ilvo::host::IlvoHTMLMode, 2>{
    "IlvoHTMLMode", {{{"compact", ilvo::host::IlvoHTMLMode::compact}, {"raw", ilvo::host::IlvoHTMLMode::raw}}}};
