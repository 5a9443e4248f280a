// What the client's tests against the fake browser share: scripted routes
// built from plain fields, reply envelopes, and outcomes as one comparable
// string ("ok: <data as compact JSON>" or "<Kind>: <rendered error>").
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ilvo/client/client.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "test_support/eventually.h"

namespace ilvo::client::test {

inline kit::json::Value parse_json(std::string_view text) {
  kit::json::Value v;
  kit::json::Error e;
  EXPECT_TRUE(kit::json::parse(text, v, e)) << e.to_string() << " in " << text;
  return v;
}

// One scripted reply of the fake browser. `path` is relative to /v1.
struct Route {
  std::string method = "GET";
  std::string path = "/check";
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"X-Request-Id", "r1"}};
  std::optional<std::string> body;                 // sent as is
  std::optional<std::vector<std::string>> lines;   // each followed by a line feed
  std::optional<std::vector<std::string>> chunks;  // streamed as is
  std::optional<std::string> body_b64;             // raw bytes
  std::optional<std::string> content_type;         // the fake's default when unset
  bool no_content_type = false;
  int delay_ms = 0;       // before the head
  int line_delay_ms = 0;  // between lines or chunks

  kit::json::Value to_value() const {
    kit::json::Object o;
    o.insert_or_assign("method", method);
    o.insert_or_assign("path", "/v1" + path);
    o.insert_or_assign("status", status);
    kit::json::Object h;
    for (const auto& [k, v] : headers) h.insert_or_assign(k, v);
    o.insert_or_assign("headers", std::move(h));
    if (body) o.insert_or_assign("body", *body);
    if (body_b64) o.insert_or_assign("body_b64", *body_b64);
    if (lines) {
      kit::json::Array a;
      for (const auto& l : *lines) a.emplace_back(l);
      o.insert_or_assign("lines", std::move(a));
    }
    if (chunks) {
      kit::json::Array a;
      for (const auto& c : *chunks) a.emplace_back(c);
      o.insert_or_assign("chunks", std::move(a));
    }
    if (no_content_type)
      o.insert_or_assign("content_type", nullptr);
    else if (content_type)
      o.insert_or_assign("content_type", *content_type);
    if (delay_ms) o.insert_or_assign("delay_ms", delay_ms);
    if (line_delay_ms) o.insert_or_assign("line_delay_ms", line_delay_ms);
    return o;
  }
};

// Raw bytes for the fake's body_b64.
inline std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

inline void script(peers::FakeBrowser& fake, const std::vector<Route>& routes) {
  kit::json::Array a;
  for (const auto& r : routes) a.push_back(r.to_value());
  fake.script(kit::json::Value(std::move(a)));
}

inline std::string ok_envelope(std::string_view data_json, std::string_view request_id = "r1") {
  return R"({"status":"ok","request_id":")" + std::string(request_id) + R"(","data":)" + std::string(data_json) + "}";
}

inline std::string kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::transport:
      return "Transport";
    case ClientError::Kind::protocol:
      return "Protocol";
    case ClientError::Kind::rpc:
      return "Rpc";
    case ClientError::Kind::io:
      return "Io";
    case ClientError::Kind::json:
      return "Json";
    case ClientError::Kind::argument:
      return "Argument";
  }
  return "?";
}

inline std::string describe(const ClientError& e) { return kind_name(e.kind()) + ": " + e.to_string(); }

template <class T>
std::string describe(const Result<RpcResponse<T>>& r) {
  if (!r) return describe(r.error());
  return "ok: " + kit::json::to_text(r->data);
}

// The kind alone, for errors whose wording comes from libcurl.
template <class T>
std::string kind_of(const Result<T>& r) {
  return r ? "ok" : kind_name(r.error().kind());
}

// A fake browser and a client bound to it, with a generous default limit so
// that only the tests that mean to hit a limit do.
class FakeBrowserTest : public ::testing::Test {
 protected:
  peers::FakeBrowser fake;
  IlvoClient client{fake.base_url(), std::chrono::seconds(60)};

  void script(const std::vector<Route>& routes) { test::script(fake, routes); }
};

// One operation as the fake browser sees it: the call, the request it must
// make, and the reply data it must decode and give back.
struct OperationCase {
  std::string name;
  std::function<std::string(const IlvoClient&)> call;
  std::string method;
  std::string path;  // as sent, after /v1
  std::string query;
  std::optional<std::string> body;
  std::string data;
};

inline void check_operations(peers::FakeBrowser& fake, const IlvoClient& client,
                             const std::vector<OperationCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    script(fake, {{.method = c.method, .path = c.path, .body = ok_envelope(c.data)}});
    EXPECT_EQ(c.call(client), "ok: " + c.data);
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, "/v1" + c.path);
    EXPECT_EQ(seen[0].query, c.query);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Accept"), "application/json, application/x-ndjson");
    EXPECT_EQ(seen[0].header("Content-Type"), c.body ? std::optional<std::string>("application/json") : std::nullopt);
  }
}

}  // namespace ilvo::client::test
