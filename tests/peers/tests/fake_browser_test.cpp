/*
 * Checks a scripted HTTP peer from the client's side: a script is loaded, requests are sent with
 * the kit client, and both the replies and the peer's own record are compared with what was
 * scripted and sent. The one test runs in order on a single peer, since its requests build up the
 * record that later checks read. Its last step resets the peer and expects an empty record.
 */
#include "peers/fake_browser.h"

#include <gtest/gtest.h>

using namespace kit::json;

namespace {
Value json(std::string_view text) {
  Value v;
  Error e;
  EXPECT_TRUE(parse(text, v, e)) << e.to_string();
  return v;
}
}  // namespace

TEST(FakeBrowser, AnswersFromTheScriptAndRecordsRequests) {
  peers::FakeBrowser fake;
  // The first two rules match the same method and path; `times` 1 lets the first answer once,
  // after which the second takes over.
  fake.script(json(R"([
    {"method":"POST","path":"/v1/pages","headers":{"X-Request-Id":"r1"},"json":{"status":"ok","request_id":"r1","data":null},"times":1},
    {"method":"POST","path":"/v1/pages","status":500,"body":"second"},
    {"method":"POST","path":"/v1/capture","lines":[{"event":"capture.started"},"raw line"]}
  ])"));
  auto first =
      kit::http::Client::send({.method = "POST", .url = fake.base_url() + "/pages?x=%2F", .body = "{\"a\":1}"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->head.status, 200);
  EXPECT_EQ(first->head.header("X-Request-Id"), "r1");
  EXPECT_EQ(first->body, R"({"status":"ok","request_id":"r1","data":null})");
  auto second = kit::http::Client::send({.method = "POST", .url = fake.base_url() + "/pages"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->head.status, 500);
  EXPECT_EQ(second->body, "second");

  auto stream = kit::http::Client::open({.method = "POST", .url = fake.base_url() + "/capture"});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->head().header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(stream->next_line().value(), R"({"event":"capture.started"})");
  EXPECT_EQ(stream->next_line().value(), "raw line");
  // The end of the stream is a value holding nullopt, not an error.
  EXPECT_EQ(stream->next_line().value(), std::nullopt);

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/pages");
  EXPECT_EQ(seen[0].query, "x=%2F");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_FALSE(seen[1].body);
  EXPECT_EQ(kit::http::Client::send({.url = fake.base_url() + "/unknown"})->head.status, 501);
  fake.reset();
  EXPECT_TRUE(fake.requests().empty());
}
