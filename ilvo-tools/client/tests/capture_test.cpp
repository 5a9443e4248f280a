/*
 * Checks how capture, screenshot, stream event and notification records are read from JSON and
 * written back. Each table pairs an input with one expected string: the record written back after
 * "ok: ", or the exact error wording. The inputs go through read_text or read_value, and comparing
 * whole strings pins key order, number form, dropped keys and error position together. The tables
 * share no state, so a case can be added or moved without touching the others, but any edit to an
 * input that fails shifts the column its error must name.
 */
#include <gtest/gtest.h>

#include "ilvo/client/capture.h"
#include "ilvo/client/notification.h"
#include "ilvo/client/screenshot.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using test::Case;
using test::read_text;
using test::read_value;

// A complete observation screenshot, 158 characters long. The x scale is written as 2 and the y
// scale as 2.0, so that both number forms are read as floats.
constexpr std::string_view kShot =
    R"({"output_path":"/tmp/a.png","bytesize":10,"format":"png","mime_type":"image/png","width":800,"height":600,"css_to_image_scale_x":2,"css_to_image_scale_y":2.0})";

// Makes a variant of kShot by replacing the first occurrence of `from`; an empty `to` cuts that
// piece out. `from` must occur in kShot exactly as spelled, because a failed find gives npos and
// replace then throws. The caller includes the neighbouring comma when removing a key, so that the
// text stays valid JSON.
std::string shot_with(std::string_view from, std::string_view to) {
  std::string s(kShot);
  s.replace(s.find(from), from.size(), to);
  return s;
}

// The numbers sit on the edges of their types: 18446744073709551615 is the largest u64 and passes,
// 65536 is one past the largest u16 and fails. 1.0 is refused as an integer although it is whole.
// A record may also come as an array in field order, but then each position must be filled, so an
// absent status has to be written as null.
TEST(Capture, PageCaptures) {
  const Case cases[] = {
      {R"({"output_path":"o","bytesize":1,"target_http_status":null})", R"(ok: {"output_path":"o","bytesize":1})"},
      {R"({"output_path":"o","bytesize":18446744073709551615,"target_http_status":200,"x":{"y":[]}})",
       R"(ok: {"output_path":"o","bytesize":18446744073709551615,"target_http_status":200})"},
      {R"({"output_path":"o","bytesize":1,"target_http_status":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 58"},
      {R"({"output_path":"o","bytesize":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"output_path":"o","bytesize":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 33"},
      {R"(["o",1,null])", R"(ok: {"output_path":"o","bytesize":1})"},
      {R"(["o",1])", "invalid length 2, expected struct PageCapture with 3 elements at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<PageCapture>(c.text), c.want) << c.text;
  // The error inside the nested capture is placed by its column in the whole text: the 1 is the
  // twelfth character.
  EXPECT_EQ(read_text<PageOperationData>(R"({"capture":1,"page":{"id":"p1","session_id":"s1","url":"u"}})"),
            "invalid type: integer `1`, expected struct PageCapture at line 1 column 12");
}

// A format is accepted as a plain string or as a map with one key whose value is null, and is
// written back as the string in both cases. Names match by exact case, so "PNG" and "Jpeg" are
// unknown.
TEST(Capture, Screenshots) {
  const Case format_cases[] = {
      {R"("webp")", R"(ok: "webp")"},
      {R"({"png":null})", R"(ok: "png")"},
      {R"("PNG")", "unknown variant `PNG`, expected one of `png`, `jpeg`, `webp`"},
      {R"("Jpeg")", "unknown variant `Jpeg`, expected one of `png`, `jpeg`, `webp`"},
      {R"({"png":1})", "invalid type: integer `1`, expected unit"},
      {R"({"png":null,"jpeg":null})", "invalid value: map, expected map with a single key"},
      {"true", "invalid type: boolean `true`, expected string or map"},
  };
  // Errors read through read_value carry no line and column, unlike the same `PNG` error in the
  // next table, which goes through read_text.
  for (const auto& c : format_cases) EXPECT_EQ(read_value<ScreenshotFormat>(c.text), c.want) << c.text;

  const Case capture_cases[] = {
      // Width and height are left out when absent.
      {R"({"output_path":"o","bytesize":1,"format":{"jpeg":null},"mime_type":"m","width":null})",
       R"(ok: {"output_path":"o","bytesize":1,"format":"jpeg","mime_type":"m"})"},
      {R"({"output_path":"o","bytesize":1,"format":"webp","mime_type":"m","width":4294967295,"height":1})",
       R"(ok: {"output_path":"o","bytesize":1,"format":"webp","mime_type":"m","width":4294967295,"height":1})"},
      {R"({"output_path":"o","bytesize":1,"format":"webp","mime_type":"m","width":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 82"},
      {R"({"output_path":"o","bytesize":1,"format":"PNG","mime_type":"m"})",
       "unknown variant `PNG`, expected one of `png`, `jpeg`, `webp` at line 1 column 46"},
      {R"(["o",1,"png","m"])",
       "invalid length 4, expected struct ScreenshotCapture with 6 elements at line 1 column 17"},
  };
  // 4294967295 is the largest u32, so 4294967296 is refused at its last digit. The array form
  // needs all six positions even though width and height may be missing from an object.
  for (const auto& c : capture_cases) EXPECT_EQ(read_text<ScreenshotCapture>(c.text), c.want) << c.text;

  // The observation's screenshot requires all eight keys; scales come back as floats.
  const Case observed_cases[] = {
      {std::string(kShot),
       R"(ok: {"output_path":"/tmp/a.png","bytesize":10,"format":"png","mime_type":"image/png","width":800,"height":600,"css_to_image_scale_x":2.0,"css_to_image_scale_y":2.0})"},
      {shot_with(R"("width":800,)", ""), "missing field `width` at line 1 column 146"},
      {shot_with(R"(,"css_to_image_scale_y":2.0)", ""), "missing field `css_to_image_scale_y` at line 1 column 131"},
      {shot_with(R"("css_to_image_scale_y":2.0)", R"("css_to_image_scale_y":null)"),
       "invalid type: null, expected f64 at line 1 column 158"},
      {R"(["o",1,"png","m",1,2,1.5])",
       "invalid length 7, expected struct ObservationScreenshot with 8 elements at line 1 column 25"},
  };
  // A missing key is reported at the closing brace. Cutting the 12 characters of the width entry
  // from 158 gives column 146, and cutting the 27 of the y scale gives 131. A null scale is a type
  // error, not a missing key.
  for (const auto& c : observed_cases) EXPECT_EQ(read_text<ObservationScreenshot>(c.text), c.want) << c.text;
}

// The envelope ignores unknown keys such as `x`, and null data or error is dropped when written
// back. In the unknown-field case the error text loses its last brace so that `,"x":1}` lands
// inside it, and the second brace closes the envelope.
TEST(Capture, StreamEvents) {
  constexpr std::string_view error = R"({"id":"PAGE_NOT_FOUND","code":10101,"message":"m","retryable":false})";
  const Case cases[] = {
      {R"({"status":"ok","request_id":"r","event":"capture.started","data":null,"error":null,"x":1})",
       R"(ok: {"status":"ok","request_id":"r","event":"capture.started"})"},
      // Carried data keeps its kind and number forms.
      {R"({"status":"ok","request_id":"r","event":"e","data":"s"})",
       R"(ok: {"status":"ok","request_id":"r","event":"e","data":"s"})"},
      {R"({"status":"ok","request_id":"r","event":"e","data":[1,-2,3.0,{"b":1,"a":2}]})",
       R"(ok: {"status":"ok","request_id":"r","event":"e","data":[1,-2,3.0,{"b":1,"a":2}]})"},
      {R"({"status":"error","request_id":"r","event":"e","error":)" + std::string(error) + "}",
       R"(ok: {"status":"error","request_id":"r","event":"e","error":)" + std::string(error) + "}"},
      // Inside `error` the error object's own rules apply: unknown keys refused.
      {R"({"status":"error","request_id":"r","event":"e","error":)" + std::string(error.substr(0, error.size() - 1)) +
           R"(,"x":1}})",
       "unknown field `x`, expected one of `id`, `code`, `message`, `retryable`, `details` at line 1 column 126"},
      {R"({"status":"error","request_id":"r","event":"e","error":{"id":"A"}})",
       "missing field `code` at line 1 column 65"},
      {R"({"status":"ok","request_id":"r"})", "missing field `event` at line 1 column 32"},
      {R"(["ok","r","e",null,null])", R"(ok: {"status":"ok","request_id":"r","event":"e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<CaptureEvent>(c.text), c.want) << c.text;
}

// The list ignores the unknown key `y` and keeps an empty array in its output. An empty
// notification fails on `sequence`, at the brace that closes it in column 20.
TEST(Capture, Notifications) {
  constexpr std::string_view notification =
      R"({"sequence":1,"session_id":"s","origin":"o","title":"t","body":"b","notification_id":"n","persistent":false,"displayed_at":"d","trust":"untrusted"})";
  const Case cases[] = {
      {R"({"notifications":[],"trust":"x","y":1})", R"(ok: {"notifications":[],"trust":"x"})"},
      {R"({"notifications":[)" + std::string(notification) + R"(],"trust":"x"})",
       R"(ok: {"notifications":[)" + std::string(notification) + R"(],"trust":"x"})"},
      {R"({"notifications":[{}],"trust":"x"})", "missing field `sequence` at line 1 column 20"},
      {R"({"trust":"x"})", "missing field `notifications` at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<BrowserNotificationListData>(c.text), c.want) << c.text;
  // The leading comma is erased with the trust entry, leaving valid JSON of 127 characters, so the
  // error is about the missing key and not about syntax.
  std::string no_trust(notification);
  no_trust.erase(no_trust.find(R"(,"trust")"), std::string_view(R"(,"trust":"untrusted")").size());
  EXPECT_EQ(read_text<BrowserNotification>(no_trust), "missing field `trust` at line 1 column 127");
}

}  // namespace
}  // namespace ilvo::client
