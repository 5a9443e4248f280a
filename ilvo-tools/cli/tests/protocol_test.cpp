// JSON-RPC messages, request keys, the two protocol generations and the
// lifecycle answers, as pure functions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ilvo/mcp/lifecycle.h"
#include "ilvo/mcp/metadata.h"
#include "ilvo/mcp/protocol.h"
#include "server_harness.h"

namespace ilvo::mcp::test {
namespace {

using kit::json::to_compact;

// The key's prefix records the kind of id: s: for strings, i: for integers that fit a signed
// 64-bit value, u: for larger ones. So the string "1" and the number 1 can be in flight together
// without one being taken for the other. The split lies between 9223372036854775807 (i:) and
// 9223372036854775808 (u:). A number written with a fraction or exponent gets no key, even where
// its value is whole, as in 1.0 and 1e2.
TEST(ProtocolMessages, RequestKeysTellIdKindsApart) {
  struct Case {
    const char* id;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {R"("1")", "s:1"},
      {"1", "i:1"},
      {R"("")", "s:"},
      {"-5", "i:-5"},
      {"9223372036854775807", "i:9223372036854775807"},
      {"9223372036854775808", "u:9223372036854775808"},
      {"18446744073709551615", "u:18446744073709551615"},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  // The table holds JSON source text, which is why string ids carry their own quotes there.
  for (const auto& c : cases) EXPECT_EQ(request_key(json(c.id)), c.key) << c.id;
}

// Comparing compact text rather than parsed values pins the member order as well as the content.
TEST(ProtocolMessages, ErrorsPutTheIdLastAndSuccessesSecond) {
  // This form has no id member; check_request_metadata reports its faults in the same shape, while
  // handle_initialize returns replies that carry the id.
  EXPECT_EQ(to_compact(jsonrpc_error(-32601, "Method not found", json(R"({"method":"x"})"))),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":{"method":"x"}}})");
  EXPECT_EQ(to_compact(jsonrpc_error_response(json("3"), -32601, "Method not found", json(R"({"method":"x"})"))),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":{"method":"x"}},"id":3})");
  // Data that is null is still data.
  EXPECT_EQ(to_compact(jsonrpc_error_response(json(R"("a")"), -32600, "m", json("null"))),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"m","data":null},"id":"a"})");
  EXPECT_EQ(to_compact(success_response(json("3"), json("{}"))), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

// check_request_metadata has three outcomes: an error, true for a request that describes itself in
// _meta, and false for one that leans on an earlier initialize.
TEST(ProtocolMetadata, GenerationOfARequest) {
  // Spliced as raw JSON into two of the expected errors, so the order of the versions matters
  // here.
  const std::string supported = R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])";
  const std::string missing =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Missing MCP request metadata; modern clients must send protocolVersion and clientCapabilities, while legacy clients must initialize first","data":{"supported":)" +
      supported + "}}}";
  const std::string version_type =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"io.modelcontextprotocol/protocolVersion must be a string"}})";
  const std::string capabilities =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"io.modelcontextprotocol/clientCapabilities must be an object"}})";
  const std::string client_info =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"io.modelcontextprotocol/clientInfo must contain string name and version fields"}})";
  // `requested` is JSON text with its quotes: passing "" in quotes ends the message with
  // "requested":"" and not with a bare gap.
  const auto unsupported = [&](std::string requested) {
    return R"({"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":)" +
           supported + R"(,"requested":)" + requested + "}}}";
  };
  struct Case {
    bool initialized;
    std::string meta;  // the value of params._meta; "" for none
    // The two words cannot be mistaken for an error, because an error's text starts with a brace.
    std::string want;  // "stateless", "legacy" or the error message
  };
  const auto m = [](std::string members) { return "{" + members + "}"; };
  // This and the next two prefixes end in a colon, so a row supplies the value itself: m(v +
  // "null") is an object whose protocolVersion is null.
  const std::string v = R"("io.modelcontextprotocol/protocolVersion":)";
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":)";
  const std::string info = R"("io.modelcontextprotocol/clientInfo":)";
  // Rows with two faults fix the order of the checks. Version 2025-06-18 without capabilities
  // reports the capabilities, and 1999-01-01 with a nameful but versionless clientInfo reports the
  // client info. 2025-06-18 is in the supported list and is still refused as a version given in
  // _meta, even after an initialize. A _meta that is a bare string counts as having no version
  // key.
  const Case cases[] = {
      {false, m(v + R"("2026-07-28",)" + caps + "{}"), "stateless"},
      {true, m(v + R"("2026-07-28",)" + caps + R"({"x":1},"other":1)"), "stateless"},
      {false, m(v + R"("2026-07-28",)" + caps + "{}," + info + R"({"name":"c","version":"1","x":2})"), "stateless"},
      // Checked in order: the version's type, the capabilities, the client
      // info, then the version itself; also after an initialize.
      {true, m(v + R"("2025-06-18",)" + caps + "{}"), unsupported(R"("2025-06-18")")},
      {false, m(v + R"("",)" + caps + "{}"), unsupported(R"("")")},
      {false, m(v + "20260728," + caps + "{}"), version_type},
      {false, m(v + "null"), version_type},
      {false, m(v + R"("2025-06-18")"), capabilities},
      {false, m(v + R"("2026-07-28",)" + caps + "[]"), capabilities},
      {false, m(v + R"("1999-01-01",)" + caps + "{}," + info + R"({"name":"x"})"), client_info},
      {false, m(v + R"("2026-07-28",)" + caps + "{}," + info + R"({"name":"x","version":1})"), client_info},
      {false, m(v + R"("2026-07-28",)" + caps + "{}," + info + "null"), client_info},
      // Without the version key the request relies on an initialize.
      {false, "", missing},
      {true, "", "legacy"},
      {false, m(caps + "{}"), missing},
      {true, m(caps + "{}"), "legacy"},
      {false, R"("2026-07-28")", missing},
      {true, R"("2026-07-28")", "legacy"},
  };
  for (const auto& c : cases) {
    const auto params = json(c.meta.empty() ? "{}" : R"({"_meta":)" + c.meta + "}");
    // The first argument is the version an earlier initialize settled; nullopt stands for a client
    // that has not initialized.
    const auto r = check_request_metadata(c.initialized ? std::optional<std::string>("2025-06-18") : std::nullopt,
                                          params.as_object());
    // Two levels have to be told apart: `r` says whether the check passed, `*r` which generation
    // it found. Testing `r` alone would report legacy requests as stateless.
    const std::string got = r ? (*r ? "stateless" : "legacy") : to_compact(r.error());
    EXPECT_EQ(got, c.want) << (c.initialized ? "initialized, " : "") << "_meta " << c.meta;
  }
}

// A known older version is echoed back. Anything else that is a string, including 2026-07-28,
// which is used through _meta instead, an unknown date and the empty string, is answered with
// 2025-11-25.
TEST(ProtocolLifecycle, InitializeChecksItsParamsAndNegotiates) {
  const std::string no_version =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"protocolVersion is required"},"id":1})";
  const std::string bad_client =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"capabilities must be an object and clientInfo must contain string name and version fields"},"id":1})";
  // The extra members show that unknown capabilities and additional clientInfo fields are
  // accepted.
  const std::string rest = R"("capabilities":{"x":1},"clientInfo":{"name":"c","version":"1","extra":true})";
  struct Case {
    std::string params;
    std::string want;  // the negotiated version, or the whole error reply
  };
  // The row with the number 20250618 also lacks capabilities and clientInfo, yet reports the
  // version, so the version is checked first.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-06-18",)" + rest + "}", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05",)" + rest + "}", "2024-11-05"},
      {R"({"protocolVersion":"2026-07-28",)" + rest + "}", "2025-11-25"},
      {R"({"protocolVersion":"2025-01-01",)" + rest + "}", "2025-11-25"},
      {R"({"protocolVersion":"",)" + rest + "}", "2025-11-25"},
      {R"({"protocolVersion":20250618})", no_version},
      {R"({"capabilities":{},"clientInfo":{"name":"c","version":"1"}})", no_version},
      {R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"c","version":"1"}})", bad_client},
      {R"({"protocolVersion":"2025-06-18","capabilities":[],"clientInfo":{"name":"c","version":"1"}})", bad_client},
      {R"({"protocolVersion":"2025-06-18","capabilities":{}})", bad_client},
      {R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":1}})", bad_client},
      {R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"version":"1"}})", bad_client},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, preset to a version that no row asks for or expects, so both a
    // change and an unwanted change are visible.
    ServerState state{"1.2.3", "2025-03-26"};
    const auto reply = handle_initialize(state, json("1"), json(c.params).as_object());
    // A row that lands in the wrong branch still fails, since `want` then holds a version where a
    // whole reply is compared, or the reverse.
    if (const auto* result = reply.find("result")) {
      EXPECT_EQ(result->find("protocolVersion")->as_string(), c.want) << c.params;
      EXPECT_EQ(state.negotiated_version, c.want) << c.params;
    } else {
      EXPECT_EQ(to_compact(reply), c.want) << c.params;
      EXPECT_EQ(state.negotiated_version, "2025-03-26") << "a failed initialize keeps the earlier version";
    }
  }
}

// The argument shows up as the version inside serverInfo; the version list has the same order as
// in the metadata errors.
TEST(ProtocolLifecycle, DiscoveryAnswer) {
  EXPECT_EQ(
      to_compact(discover_result("1.2.3")),
      R"({"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"capabilities":{"tools":{"listChanged":false}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Ilvo","title":"Ilvo","version":"1.2.3","description":"Browser capture and automation through Ilvo's embedded Chromium runtime","websiteUrl":"https://ilvo.example"}},"instructions":"Use ilvo_read for bounded semantic reading and research. Use observations and refs for interaction, and request screenshots only when visual state matters. Reuse returned page and session IDs explicitly; all browser work runs through the installed Ilvo app.","ttlMs":3600000,"cacheScope":"public"})");
}

// Flags are found by request key, so the number 7 and the string "7" are separate entries, i:7 and
// s:7.
TEST(ProtocolLifecycle, CancellationSetsOnlyTheFlagOfThatId) {
  ActiveRequests registry;
  const CancelFlag number, string;
  // Without both entries the later checks would prove nothing, so a failed insert ends the test.
  ASSERT_TRUE(registry.insert("i:7", number));
  ASSERT_TRUE(registry.insert("s:7", string));
  // Three notifications that must leave the flags alone: another method that happens to carry a
  // matching requestId, an id that is not registered, and 7.0, which has no request key.
  handle_notification("notifications/initialized", json(R"({"requestId":7})").as_object(), registry);
  handle_notification("notifications/cancelled", json(R"({"requestId":8})").as_object(), registry);
  handle_notification("notifications/cancelled", json(R"({"requestId":7.0})").as_object(), registry);
  // Checked before the matching cancellation arrives, because afterwards the flag is set and an
  // earlier mistake could no longer be seen.
  EXPECT_FALSE(number.is_set());
  handle_notification("notifications/cancelled", json(R"({"requestId":7})").as_object(), registry);
  // Reading the flag through `number` shows that the registry works on the same flag state as its
  // owner, not on a detached copy.
  EXPECT_TRUE(number.is_set());
  EXPECT_FALSE(string.is_set());
}

}  // namespace
}  // namespace ilvo::mcp::test
