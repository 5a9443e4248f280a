// Screenshots the browser saved: the reply of the screenshot operations and
// the image that may accompany an observation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ilvo/client/page.h"
#include "kit/json/json.h"

namespace ilvo::client {

// Written as "png", "jpeg" or "webp"; read from those exact names (letter
// case counts) or from the one-key object form {"png": null}.
enum class ScreenshotFormat { png, jpeg, webp };

// The image itself is not carried here, only the path it was saved to and what is known about it.
// `width` and `height` may each be missing on their own, so a reader must test both before
// computing with them.
struct ScreenshotCapture {
  std::string output_path;
  std::uint64_t bytesize = 0;
  // The png default only fills a freshly constructed value; a reply must name its format, since
  // the record below lists that key with `field`.
  ScreenshotFormat format = ScreenshotFormat::png;
  std::string mime_type;
  std::optional<std::uint32_t> width;  // left out when absent
  std::optional<std::uint32_t> height;

  friend bool operator==(const ScreenshotCapture&, const ScreenshotCapture&) = default;
};

// Pairs the saved image with the page it belongs to. Both keys are required, so a reply without
// either one does not parse.
struct ScreenshotOperationData {
  Page page;
  ScreenshotCapture screenshot;

  friend bool operator==(const ScreenshotOperationData&, const ScreenshotOperationData&) = default;
};

// The picture taken with an observation; every key required.
struct ObservationScreenshot {
  std::string output_path;
  std::uint64_t bytesize = 0;
  ScreenshotFormat format = ScreenshotFormat::png;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // With a scale of 2, a point 100 CSS pixels from the left edge lies at image pixel 200. The two
  // axes are kept apart, so use the x scale for horizontal and the y scale for vertical positions.
  double css_to_image_scale_x = 0;  // CSS pixels to image pixels
  double css_to_image_scale_y = 0;

  friend bool operator==(const ObservationScreenshot&, const ObservationScreenshot&) = default;
};

}  // namespace ilvo::client

// One table serves both directions: requests write their `format` through it, replies are read
// through it, and `wire_name` looks names up in it. Changing a string here changes all of them,
// and a new format needs both an entry and a higher count.
template <>
inline constexpr auto kit::json::enumeration<ilvo::client::ScreenshotFormat> =
    kit::json::Enum<ilvo::client::ScreenshotFormat, 3>{"ScreenshotFormat",
                                                       {{{"png", ilvo::client::ScreenshotFormat::png},
                                                         {"jpeg", ilvo::client::ScreenshotFormat::jpeg},
                                                         {"webp", ilvo::client::ScreenshotFormat::webp}}}};

// A member added to the struct must be listed here too, or it stays out of the JSON while the
// defaulted comparison still takes it into account.
template <>
inline constexpr auto kit::json::record<ilvo::client::ScreenshotCapture> = [] {
  using namespace kit::json;
  using ilvo::client::ScreenshotCapture;
  return Record{"ScreenshotCapture",
                field("output_path", &ScreenshotCapture::output_path),
                field("bytesize", &ScreenshotCapture::bytesize),
                field("format", &ScreenshotCapture::format),
                field("mime_type", &ScreenshotCapture::mime_type),
                optional("width", &ScreenshotCapture::width, omit_when_absent),
                optional("height", &ScreenshotCapture::height, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ScreenshotOperationData> = [] {
  using namespace kit::json;
  using ilvo::client::ScreenshotOperationData;
  return Record{"ScreenshotOperationData", field("page", &ScreenshotOperationData::page),
                field("screenshot", &ScreenshotOperationData::screenshot)};
}();

// Width and height use `field` here, not `optional` as in `ScreenshotCapture`, so an observation
// picture without its dimensions is refused.
template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationScreenshot> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationScreenshot;
  return Record{"ObservationScreenshot",
                field("output_path", &ObservationScreenshot::output_path),
                field("bytesize", &ObservationScreenshot::bytesize),
                field("format", &ObservationScreenshot::format),
                field("mime_type", &ObservationScreenshot::mime_type),
                field("width", &ObservationScreenshot::width),
                field("height", &ObservationScreenshot::height),
                field("css_to_image_scale_x", &ObservationScreenshot::css_to_image_scale_x),
                field("css_to_image_scale_y", &ObservationScreenshot::css_to_image_scale_y)};
}();
