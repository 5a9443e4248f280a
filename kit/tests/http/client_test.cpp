/*
 * Runs the HTTP client against servers inside the test process. A loopback server gets a function
 * that answers a request with a list of steps, sends and pauses, so a test can script slow, broken
 * or oversized replies. Client::send returns the whole reply and Client::open a stream to read
 * piece by piece; a failure carries a kind and whether a reply head had arrived. The servers also
 * record what they received, which lets tests check the request as sent, or that none was.
 */
#include "kit/http/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/json/json.h"
#include "test_support/eventually.h"
#include "test_support/loopback_server.h"
#include "test_support/stalled_listener.h"

using namespace kit::http;
using namespace testing_http;
using namespace std::chrono_literals;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  LoopbackServer server([](const Received&) {
    return std::vector<Step>{
        Send{reply(201, "{\"ok\":true}", "X-Request-Id: r1\r\nContent-Type: application/json\r\n")}};
  });
  Request req{.method = "POST", .url = server.url("/v1/pages?x=1"), .headers = {{"Content-Type", "application/json"}}};
  req.body = R"({"url":"https://example.test"})";
  auto r = Client::send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 201);
  // The reason is what the server wrote, not the standard phrase for 201.
  EXPECT_EQ(r->head.reason, "Status");
  // The lookup ignores case: the server sent "X-Request-Id".
  EXPECT_EQ(r->head.header("x-request-id"), "r1");
  EXPECT_EQ(r->body, "{\"ok\":true}");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/pages?x=1 HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("Content-Type: application/json"), std::string::npos);
  // With an Expect header the client would hold the body back until an interim reply came, which
  // this server does not send.
  EXPECT_EQ(seen[0].head.find("Expect:"), std::string::npos);
  EXPECT_EQ(seen[0].body, R"({"url":"https://example.test"})");
}

TEST(HttpClient, DeleteWithoutBodyAndHeaderLookup) {
  LoopbackServer server([](const Received&) { return std::vector<Step>{Send{reply(404, "")}}; });
  auto r = Client::send({.method = "DELETE", .url = server.url("/v1/sessions/a%2Fb")});
  // A 404 is still a successful exchange: the error branch is for requests that got no usable
  // reply.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 404);
  EXPECT_FALSE(r->head.header("X-Request-Id"));
  // The escape must travel as written; decoded, "a%2Fb" would become two path segments.
  EXPECT_TRUE(server.requests()[0].head.starts_with("DELETE /v1/sessions/a%2Fb HTTP/1.1"));
}

// No max_redirects is set, so this checks the default. A 307 asks for the same method and body
// again, so following it would hand the text to another address.
TEST(HttpClient, NeverFollowsRedirects) {
  LoopbackServer server([](const Received&) {
    return std::vector<Step>{Send{reply(307, "", "Location: http://127.0.0.1:1/elsewhere\r\n")}};
  });
  auto r = Client::send({.method = "POST", .url = server.url("/v1/type"), .body = "secret text"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 307);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The pauses outlast any limit (the server's end cuts them short), so only
// the limit can end these exchanges; the head must beat the second limit.
TEST(HttpClient, DeadlineBeforeAndAfterTheHead) {
  LoopbackServer before([](const Received&) { return std::vector<Step>{Pause{60s}, Send{reply(200, "x")}}; });
  auto r1 = Client::send({.url = before.url(), .timeout = 200ms});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, ErrorKind::timeout);
  EXPECT_FALSE(r1.error().head_received);

  LoopbackServer after([](const Received&) {
    // The head announces 10 bytes and only 3 come before the pause, so the client has a head and
    // an unfinished body when the limit strikes.
    return std::vector<Step>{Send{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, Pause{60s}, Send{"defghij"}};
  });
  auto r2 = Client::send({.url = after.url(), .timeout = test_support::kLiveReplyLimit});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, ErrorKind::timeout);
  EXPECT_TRUE(r2.error().head_received);
}

TEST(HttpClient, BodyCapIsExact) {
  // 10 MiB, or 10485760 bytes: a body of just this size must pass, and one byte more must fail
  // rather than come back cut to the limit.
  const std::size_t cap = 10u << 20;
  LoopbackServer exact([&](const Received&) { return std::vector<Step>{Send{reply(200, std::string(cap, 'a'))}}; });
  auto ok = Client::send({.url = exact.url(), .body_limit = cap});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body.size(), cap);

  LoopbackServer over([&](const Received&) { return std::vector<Step>{Send{reply(200, std::string(cap + 1, 'a'))}}; });
  auto big = Client::send({.url = over.url(), .body_limit = cap});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::too_large);
  // The head came through before the body broke the cap, and the error still says so.
  EXPECT_TRUE(big.error().head_received);
}

TEST(HttpClient, StreamsLinesAndSkipsOverlongOnes) {
  LoopbackServer server([](const Received&) {
    // With no Content-Length, the close of the connection ends the body. That is why "last", which
    // has no newline, still counts as a line. The pause makes the first line arrive apart from the
    // rest.
    return std::vector<Step>{Send{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\none\n"}, Pause{50ms},
                             Send{std::string(40, 'x') + "\ntwo\nlast"}};
  });
  auto s = Client::open({.url = server.url()});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->head().status, 200);
  EXPECT_EQ(s->next_line(16).value(), "one");
  // The 40 characters exceed the limit of 16. The error costs only that line: the next call starts
  // at "two", so a reader may go on after it.
  auto too_long = s->next_line(16);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ErrorKind::too_large);
  EXPECT_EQ(s->next_line(16).value(), "two");
  EXPECT_EQ(s->next_line(16).value(), "last");
  // The end is a value holding nothing, not an error, and asking again gives the same answer.
  EXPECT_EQ(s->next_line(16).value(), std::nullopt);
  EXPECT_EQ(s->next_line(16).value(), std::nullopt);
}

TEST(HttpClient, BrokenConnectionIsReportedOnceThenTheStreamEnds) {
  // The head promises 100 bytes but only the 6 of "first\n" follow before the connection ends.
  LoopbackServer server(
      [](const Received&) { return std::vector<Step>{Send{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst\n"}}; });
  auto s = Client::open({.url = server.url()});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->next_line().value(), "first");
  auto broken = s->next_line();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().head_received);
  // After the error the stream reads as ended, so a loop that goes on past errors still stops.
  EXPECT_EQ(s->next_line().value(), std::nullopt);
}

TEST(HttpClient, AHeadFollowedByABreakIsStillAReply) {
  // The head and the end of the connection arrive together: the head is the
  // answer, and only reading the body fails.
  for (const int status : {401, 200}) {
    LoopbackServer server([&](const Received&) {
      return std::vector<Step>{Send{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 20\r\n\r\n"}};
    });
    auto s = Client::open({.url = server.url()});
    ASSERT_TRUE(s) << status << ": " << s.error().message;
    EXPECT_EQ(s->head().status, status);
    auto body = s->read_all();
    ASSERT_FALSE(body) << status;
    EXPECT_TRUE(body.error().head_received);
    // The failure was already given by read_all, so a different read call sees the plain end and
    // not a second error.
    EXPECT_EQ(s->next_chunk().value(), std::nullopt);
  }
}

TEST(HttpClient, ConnectFailureAndCancellation) {
  // Nothing is expected to listen on port 1. The kind must be connect, not timeout, so the refusal
  // has to be noticed well inside the 2 seconds.
  auto refused = Client::send({.url = "http://127.0.0.1:1/", .timeout = 2000ms});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::connect);
  EXPECT_FALSE(refused.error().head_received);

  LoopbackServer slow([](const Received&) { return std::vector<Step>{Pause{60s}, Send{reply(200, "")}}; });
  // Declared before the thread that uses it: locals are destroyed in reverse order, and the
  // jthread joins in its destructor, so the stop source outlives it.
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The stop comes after about 100 ms, long before the 10 second limit and the server's 60 second
  // pause, so cancellation alone can explain the result.
  auto r = Client::send({.url = slow.url(), .timeout = 10000ms}, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
}

TEST(HttpClient, LoopbackIgnoresProxyEnvironment) {
  EXPECT_TRUE(is_loopback_url("http://127.0.0.1:17319/v1/status"));
  EXPECT_TRUE(is_loopback_url("http://localhost/"));
  EXPECT_TRUE(is_loopback_url("http://[::1]:8/"));
  EXPECT_FALSE(is_loopback_url("https://example.test/"));
  // The proxy set below points at port 1, so a request that honoured it would not get "direct"
  // back.
  LoopbackServer server([](const Received&) { return std::vector<Step>{Send{reply(200, "direct")}}; });
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // The environment is shared by the whole process, so the variable is removed before the first
  // assertion that could leave the test early.
  auto r = Client::send({.url = server.url()});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpReasonPhrase, StandardPhrasesAndUnknownCodes) {
  // Where the table differs from Python's http.HTTPStatus (3.11), it follows
  // the current registry names: 413, 414, 416 and 418's capitalisation.
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {302, "Found"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {0, "<unknown status code>"},
      {299, "<unknown status code>"},
      {419, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  // 299 and 419 lie inside ordinary status classes but have no entry, so the fallback text must
  // not depend on the range of the code.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

// The two limits differ widely so that the elapsed time tells which one fired: 300 ms for
// connecting against 20 s in total. Both give the kind timeout, so the bound of 10 s is what
// proves it was the first.
TEST(HttpClient, ConnectLimitIsApartFromTheTotal) {
  test_support::StalledListener stalled;
  ASSERT_TRUE(stalled.ok());
  Request req{.url = stalled.url()};
  req.timeout = 20s;
  req.connect_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = Client::send(req);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message;
  EXPECT_LT(took, 10s);
}

TEST(HttpClient, FollowedRedirectsAnswerWithTheLastHead) {
  LoopbackServer server([](const Received& r) {
    // The space after the path ends the match, so only the exact target "/final" gets the last
    // reply. "/a" leads to "/b", and "/b" to "/final".
    if (r.head.starts_with("GET /final ")) return std::vector<Step>{Send{reply(200, "here", "X-Hop: last\r\n")}};
    const char* next = r.head.starts_with("GET /a ") ? "/b" : "/final";
    return std::vector<Step>{Send{reply(302, "moved body", std::string("Location: ") + next + "\r\nX-Hop: 1\r\n")}};
  });
  // The chain has two redirects, exactly the number allowed.
  auto s = Client::open({.url = server.url("/a"), .max_redirects = 2});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->head().status, 200);
  // Headers of earlier hops must not linger: they carried X-Hop "1", and the length 4 belongs to
  // "here", not to "moved body".
  EXPECT_EQ(s->head().header("X-Hop"), "last");
  EXPECT_EQ(s->head().header("Content-Length"), "4");
  EXPECT_EQ(s->read_all().value(), "here");

  // One redirect is allowed, so the step from "/b" to "/final" is refused. head_received is false
  // although 302 heads did arrive: a redirect's head does not count as the answer.
  auto past = Client::send({.url = server.url("/a"), .max_redirects = 1});
  ASSERT_FALSE(past);
  EXPECT_FALSE(past.error().head_received);
}

TEST(HttpClient, HttpsOnlyRefusesPlainUrls) {
  LoopbackServer server([](const Received&) { return std::vector<Step>{Send{reply(200, "x")}}; });
  auto r = Client::send({.url = server.url(), .https_only = true});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().head_received);
  // The refusal comes before a request is sent, so nothing of it crosses the wire in plain text.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, IdleLimitWithoutATotalLimit) {
  // A slow but steady body outlasts an idle limit when no total is set. Its
  // gaps are a thirtieth of the limit, so a loaded machine cannot stretch
  // one past it; the whole body takes longer than the limit.
  const auto idle = test_support::kLiveReplyLimit;
  // 40 pieces with a gap of 1/30 of the limit before each take about 4/3 of the limit. An idle
  // timer that was not restarted by new data would therefore end the transfer early.
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(idle) / 30;
  const std::size_t pieces = 40;
  LoopbackServer steady([&](const Received&) {
    std::vector<Step> steps{Send{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces) + "\r\n\r\n"}};
    for (std::size_t i = 0; i < pieces; ++i) {
      // Made in place: GCC 12 at -O3 warns falsely on copying a Send from an initializer list.
      steps.emplace_back(std::in_place_type<Pause>, gap);
      steps.emplace_back(std::in_place_type<Send>, "x");
    }
    return steps;
  });
  // A timeout of 0 means no total limit, not an immediate one.
  auto ok = Client::send({.url = steady.url(), .timeout = 0ms, .idle_timeout = idle});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, std::string(pieces, 'x'));

  LoopbackServer silent([](const Received&) {
    // 2 of 8 bytes arrive and then silence follows, so with no total limit only the idle limit of
    // 300 ms can end the exchange.
    return std::vector<Step>{Send{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nab"}, Pause{60s}};
  });
  auto stalled = Client::send({.url = silent.url(), .timeout = 0ms, .idle_timeout = 300ms});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::timeout);
  EXPECT_TRUE(stalled.error().head_received);
}

TEST(HttpClient, ConnectToSendsANamedHostElsewhere) {
  LoopbackServer server([](const Received&) { return std::vector<Step>{Send{reply(200, "mapped")}}; });
  const std::string port = std::to_string(server.port());
  // An entry reads host:port:new host:new port, and its first half matches the host and port of
  // the URL. Names under .invalid never resolve in DNS, so a reply proves that the mapping was
  // used.
  auto r = Client::send({.url = "http://hub.invalid:80/x", .connect_to = {"hub.invalid:80:127.0.0.1:" + port}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "mapped");
  // Only the connection is redirected; the server still sees the name from the URL.
  EXPECT_NE(server.requests()[0].head.find("Host: hub.invalid"), std::string::npos);
}

// libcurl reads some texts as another host than our URL parser does (a
// backslash before "@" is a path to one and userinfo to the other): the
// request must go where our parser says, since every check reads it so.
TEST(HttpClient, ConnectsToTheHostOurUrlParserReads) {
  const auto answer = [](std::string who) {
    return [who](const Received&) { return std::vector<Step>{Send{reply(200, who)}}; };
  };
  LoopbackServer first(answer("first"));
  LoopbackServer second(answer("second"), 0x7f000002);
  const std::string p = std::to_string(first.port());
  const std::string q = "127.0.0.2:" + std::to_string(second.port());
  // In the first case the backslash counts as "/", so the host ends there and the rest is path. In
  // the third the tab is dropped, which turns the first address into userinfo before "@" and makes
  // the second the host. In the fourth "#" starts a fragment, leaving the path "/". Escaped ":" or
  // "@" inside a host makes the URL invalid.
  const struct {
    std::string url;
    std::string reached;  // empty: refused before any connection
    std::string path;
  } cases[] = {
      {"http://127.0.0.1:" + p + "\\@" + q + "/v1", "first", "/@" + q + "/v1"},
      {"http://" + q + "\\@127.0.0.1:" + p + "/v1", "second", "/@127.0.0.1:" + p + "/v1"},
      {"http://127.0.0.1:" + p + "\t@" + q + "/v1", "second", "/v1"},
      {"http://127.0.0.1:" + p + "#@" + q + "/v1", "first", "/"},
      {"HTTP://127.0.0.1:" + p + "/v1?x=@" + q, "first", "/v1?x=@" + q},
      {"http://127.0.0.1%3A" + p + "%40" + q + "/v1", "", ""},
      {"http://127.0.0.1:" + p + "%40" + q + "/v1", "", ""},
  };
  // Requests each server should have seen so far. The servers live through all cases, so the
  // counts add up.
  std::size_t firsts = 0, seconds = 0;
  for (const auto& c : cases) {
    // The credential shows what is at stake: a wrong reading of the host would send it to the
    // other server.
    auto r = Client::send(
        {.url = c.url, .headers = {{"Authorization", "Bearer k"}}, .timeout = test_support::kEventualDeadline});
    if (c.reached.empty()) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_url) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      EXPECT_EQ(r->body, c.reached) << c.url;
      auto& server = c.reached == "first" ? first : second;
      auto& seen = c.reached == "first" ? firsts : seconds;
      const auto requests = server.requests();
      // Raises the expected count of the server that should answer; the checks after the branch
      // then compare both, so a stray request to the other one, or one for a refused URL, is
      // caught.
      ASSERT_EQ(requests.size(), ++seen) << c.url;
      EXPECT_TRUE(requests.back().head.starts_with("GET " + c.path + " HTTP/1.1\r\n")) << requests.back().head;
    }
    EXPECT_EQ(first.requests().size(), firsts) << c.url;
    EXPECT_EQ(second.requests().size(), seconds) << c.url;
  }
}

// A header value with a control byte (it would end or split the head, or
// reach the peer as something else) is refused before any connection,
// whichever caller set it.
TEST(HttpClient, RefusesHeaderValuesAHeaderCannotCarry) {
  LoopbackServer server([](const Received&) { return std::vector<Step>{Send{reply(200, "")}}; });
  // The value with a NUL gives its length, 9, because a plain literal would end at that byte and
  // test only "Bearer k".
  for (const std::string& value :
       {std::string("Bearer k\x01"), std::string("Bearer k\x1f"), std::string("Bearer k\x7f"),
        std::string("Bearer k\r\nX: y"), std::string("Bearer k\0", 9), std::string("Bearer k\x1b")}) {
    auto r = Client::send({.url = server.url(), .headers = {{"Authorization", value}}});
    // Printed as JSON text, so that control bytes show up as escapes in the failure message.
    ASSERT_FALSE(r) << kit::json::to_text(kit::json::Value(value));
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_header);
    EXPECT_FALSE(r.error().head_received);
  }
  // Names are held to a stricter rule than values: a blank, a colon, a line break or no characters
  // at all is refused.
  for (const std::string name : {"X Key", "X:Key", "", "X\nKey"}) {
    auto r = Client::send({.url = server.url(), .headers = {{name, "v"}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_header);
  }
  // Must stand before the accepted request below, which would fill the list; that one is then
  // found at index 0.
  EXPECT_TRUE(server.requests().empty());
  // A tab is field content; a key's outer blanks are sent as they are.
  auto ok = Client::send({.url = server.url(), .headers = {{"X-Key", "a\tb"}, {"X-Pad", "k "}}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_NE(server.requests().at(0).head.find("X-Key: a\tb"), std::string::npos) << server.requests().at(0).head;
}
