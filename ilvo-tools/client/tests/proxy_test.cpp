/*
 * Checks how proxy settings are read from JSON and written back, including TLS modes, Oxylabs
 * settings and lists of proxies. Each case passes a text through read_text, which yields either
 * "ok: " with the JSON written again or the error message. One string comparison thus covers
 * defaults, key order, number ranges, wording and error position. Changing the order of fields or
 * an error text breaks these tests even if the parsed values stay the same.
 */
#include <gtest/gtest.h>

#include "ilvo/client/proxy.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using test::Case;
using test::read_text;

// The port is pasted in as raw text, so values outside the range can be tried. Anything in more
// must start with a comma. The port begins at column 50, which is why 70000 is reported at column
// 54 and -1 at 51.
std::string proxy_with(std::string_view port, std::string_view more = "") {
  return R"({"alias":"a","upstream_host":"h","upstream_port":)" + std::string(port) + R"(,"password_set":true)" +
         std::string(more) + "}";
}

TEST(Proxy, DefaultsAbsentFieldsAndWidths) {
  // Ports 0 and 65535 are the ends of u16 and are accepted. An error in the fields of tls is
  // reported one character after that object: {"mode":"custom"} ends at column 97 and the message
  // says 98.
  const std::pair<std::string, std::string> cases[] = {
      // No tls: system, written back; no locale and oxylabs keys; username null.
      {proxy_with("8080"),
       R"(ok: {"tls":{"mode":"system"},"alias":"a","upstream_host":"h","upstream_port":8080,"username":null,"password_set":true})"},
      {proxy_with("0", R"(,"oxylabs":{"enabled":true},"username":"u","locale":"de","tls":{"mode":"bright_data"})"),
       R"(ok: {"tls":{"mode":"bright_data"},"alias":"a","locale":"de","upstream_host":"h","upstream_port":0,"username":"u","password_set":true,"oxylabs":{"enabled":true,"masque_enabled":false}})"},
      {proxy_with("65535", R"(,"tls":{"certificate_pem":"PEM","mode":"custom"})"),
       R"(ok: {"tls":{"mode":"custom","certificate_pem":"PEM"},"alias":"a","upstream_host":"h","upstream_port":65535,"username":null,"password_set":true})"},
      // A default is for a missing key; null is refused.
      {proxy_with("8080", R"(,"tls":null)"),
       "invalid type: null, expected internally tagged enum ProxyTls at line 1 column 84"},
      {proxy_with("70000"), "invalid value: integer `70000`, expected u16 at line 1 column 54"},
      {proxy_with("-1"), "invalid value: integer `-1`, expected u16 at line 1 column 51"},
      {proxy_with("8080", R"(,"tls":{"mode":"custom"})"), "missing field `certificate_pem` at line 1 column 98"},
      {proxy_with("8080", R"(,"tls":{"mode":"custom","certificate_pem":"P","x":1})"),
       "unknown field `x`, expected `certificate_pem` at line 1 column 126"},
      {R"({"alias":"a"})", "missing field `upstream_host` at line 1 column 13"},
      {R"([{"mode":"system"},"a",null,"h",1,null,true,null])",
       R"(ok: {"tls":{"mode":"system"},"alias":"a","upstream_host":"h","upstream_port":1,"username":null,"password_set":true})"},
      {R"([{"mode":"system"},"a",null,"h",1,null,true])",
       "invalid length 7, expected struct Proxy with 8 elements at line 1 column 44"},
      // The leading tls may be left off an empty array; alias is then field 1.
      {"[]", "invalid length 1, expected struct Proxy with 8 elements at line 1 column 2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_text<Proxy>(text), want) << text;
}

// Read on its own, an error about the tag carries a position, while one about the fields of the
// chosen mode does not. In the array form the tag is not counted, so ["custom","P","Q"] has length
// 2.
TEST(Proxy, TlsModes) {
  const Case cases[] = {
      // Modes without fields ignore other keys and are written with the mode alone.
      {R"({"mode":"bright_data","certificate_pem":"x"})", R"(ok: {"mode":"bright_data"})"},
      {R"({"mode":"custom"})", "missing field `certificate_pem`"},
      {R"({"mode":"Custom"})",
       "unknown variant `Custom`, expected one of `system`, `bright_data`, `custom` at line 1 column 16"},
      {R"({"mode":"brightdata"})",
       "unknown variant `brightdata`, expected one of `system`, `bright_data`, `custom` at line 1 column 20"},
      {"{}", "missing field `mode` at line 1 column 2"},
      {R"(["custom","P"])", R"(ok: {"mode":"custom","certificate_pem":"P"})"},
      {R"(["custom","P","Q"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<ProxyTls>(c.text), c.want) << c.text;
}

// A missing masque_enabled becomes false but null is refused, whereas a null session_id counts as
// absent. The default also fills its slot in an array: [true] is reported as length 2, since
// session_id is the first slot that cannot be filled.
TEST(Proxy, OxylabsSettings) {
  const Case cases[] = {
      {R"({"enabled":true,"session_id":null})", R"(ok: {"enabled":true,"masque_enabled":false})"},
      {R"({"location_value":"v","masque_enabled":true,"enabled":false,"session_id":"s","location_parameter":"p"})",
       R"(ok: {"enabled":false,"masque_enabled":true,"session_id":"s","location_parameter":"p","location_value":"v"})"},
      {"{}", "missing field `enabled` at line 1 column 2"},
      {R"({"enabled":true,"masque_enabled":null})", "invalid type: null, expected a boolean at line 1 column 37"},
      {"[true,false,null,null,null]", R"(ok: {"enabled":true,"masque_enabled":false})"},
      {"[true]", "invalid length 2, expected struct OxylabsProxy with 5 elements at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<OxylabsProxy>(c.text), c.want) << c.text;
  EXPECT_EQ(read_text<ProxyListData>(R"({"proxies":[]})"), R"(ok: {"proxies":[]})");
  // The column counts from the start of the whole text: 12 for the list opening, 71 for the first
  // proxy, 1 for the comma and 54 within the second give 138.
  EXPECT_EQ(read_text<ProxyListData>(R"({"proxies":[)" + proxy_with("1") + "," + proxy_with("70000") + "]}"),
            "invalid value: integer `70000`, expected u16 at line 1 column 138");
}

}  // namespace
}  // namespace ilvo::client
