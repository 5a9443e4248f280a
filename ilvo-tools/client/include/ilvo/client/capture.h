// What page operations and the capture stream hand back: the rendered HTML
// the browser saved for a page operation, the reply of attaching a page and
// of a page action, and one line of the capture event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ilvo/client/envelope.h"
#include "ilvo/client/page.h"
#include "kit/json/json.h"

namespace ilvo::client {

struct PageCapture {
  std::string output_path;
  std::uint64_t bytesize = 0;
  std::optional<std::uint16_t> target_http_status;  // when the browser knows it; left out when absent

  friend bool operator==(const PageCapture&, const PageCapture&) = default;
};

struct PageOperationData {
  Page page;
  PageCapture capture;

  friend bool operator==(const PageOperationData&, const PageOperationData&) = default;
};

// One line of the capture stream. Which combinations are valid, and what the
// closing "capture.finished" event carries, the stream reader decides.
struct CaptureEvent {
  std::string status;  // "ok" or "error" in a valid event
  std::string request_id;
  std::string event;
  std::optional<kit::json::Value> data;  // left out when absent
  std::optional<RpcError> error;         // left out when absent

  friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::PageCapture> = [] {
  using namespace kit::json;
  using ilvo::client::PageCapture;
  return Record{"PageCapture", field("output_path", &PageCapture::output_path),
                field("bytesize", &PageCapture::bytesize),
                optional("target_http_status", &PageCapture::target_http_status, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::PageOperationData> = [] {
  using namespace kit::json;
  using ilvo::client::PageOperationData;
  return Record{"PageOperationData", field("page", &PageOperationData::page),
                field("capture", &PageOperationData::capture)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::CaptureEvent> = [] {
  using namespace kit::json;
  using ilvo::client::CaptureEvent;
  return Record{"CaptureEvent",
                field("status", &CaptureEvent::status),
                field("request_id", &CaptureEvent::request_id),
                field("event", &CaptureEvent::event),
                optional("data", &CaptureEvent::data, omit_when_absent),
                optional("error", &CaptureEvent::error, omit_when_absent)};
}();
