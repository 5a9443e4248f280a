// The request reader and router over raw bytes: every answer byte for byte.
#include <gtest/gtest.h>

#include "runtime_fixture.h"

namespace brask::local::ollama {
namespace {

using testing::RuntimeFixture;

// Builds the whole response, with Content-Length worked out from the body. The tests compare it as
// one string, so a change in header order or spelling fails them.
std::string answer(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}
// The message is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string error(int status, std::string_view reason, std::string_view message) {
  return answer(status, reason, R"({"error":")" + std::string(message) + R"("})");
}
std::string bad(std::string_view message) { return error(400, "Bad Request", message); }

// Ends with its own line break, so a request adds one more break after it to close the head.
const std::string host = "Host: 127.0.0.1:4242\r\n";

// A head whose blank line starts at `offset`, padded with an ignored header.
std::string head_with_blank_at(std::size_t offset) {
  // The fixed part comes first because its length decides how much padding is needed.
  std::string head = "GET /api/tags HTTP/1.1\r\n" + host + "X-Pad: ";
  // The subtraction is unsigned, so offset must be at least the length of the fixed part; a
  // smaller one would wrap to a huge count.
  head += std::string(offset - head.size(), 'p');
  return head + "\r\n\r\n";
}

// The rows cover the reader's limits, the request line, the length header and the routing. For the
// head limit, a blank line at 8188 ends at 8188 + 4 = 8192 bytes and passes, while one at 8189
// ends a byte later and is refused. The 139,265 filler bytes are one more than 8192 + 131072, the
// head and body limits together.
TEST(HttpReader, RequestTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
    // Ends the client's sending side after the bytes. The two rows for a cut-off request need it,
    // because a reader that still expects data can call a request incomplete only once the peer
    // has finished.
    bool close_write = false;
  };
  // No model file is installed in this test, so a served tag request gives an empty list.
  const std::string tags = answer(200, "OK", R"({"models":[]})");
  // The value +0012 reads as 12 and matches the twelve body bytes. With a space before the colon
  // the header is not recognised, the length counts as 0 and the same twelve bytes are unexpected.
  // The offset 10 is the length of "GET /api/t", and 18446744073709551616 is 2 to the 64th, one
  // too many for 64 bits. A body of 131072 spaces is read in full and then fails as JSON. An
  // unknown model and a catalog model without its file get the same 404.
  const std::vector<Case> cases = {
      {"blank line at 8188", head_with_blank_at(8188), tags},
      {"blank line at 8189", head_with_blank_at(8189), bad("HTTP headers too large")},
      {"no blank line in 139,265 bytes", "GET /api/tags HTTP/1.1\r\n" + std::string(139265, 'x'),
       bad("Request too large")},
      {"peer closed in the head", "GET /api/tags HTTP/1.1\r\n", bad("Incomplete HTTP request"), true},
      {"head not UTF-8", "GET /api/t\xff HTTP/1.1\r\n" + host + "\r\n",
       bad("invalid UTF-8 sequence of 1 byte at byte offset 10")},
      {"empty request line", "\r\n" + host + "\r\n", bad("Missing method")},
      {"one token", "GET\r\n" + host + "\r\n", bad("Missing path")},
      {"HTTP/1.0", "GET /api/tags HTTP/1.0\r\n" + host + "\r\n", bad("HTTP/1.1 is required")},
      {"no version", "GET /api/tags\r\n" + host + "\r\n", bad("HTTP/1.1 is required")},
      {"spaces, a tab and a fourth token", "GET  /api/tags\tHTTP/1.1 extra\r\n" + host + "\r\n", tags},
      {"mixed-case length +0012", "GET /api/tags HTTP/1.1\r\n" + host + "cOnTeNt-LeNgTh: +0012\r\n\r\n0123456789ab",
       tags},
      {"space before the colon is another header",
       "GET /api/tags HTTP/1.1\r\n" + host + "Content-Length : 12\r\n\r\n0123456789ab", bad("Unexpected request data")},
      {"duplicate length", "GET /api/tags HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       bad("Duplicate content length")},
      {"empty length", "GET /api/tags HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n",
       bad("cannot parse integer from empty string")},
      {"length with a letter", "GET /api/tags HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n",
       bad("invalid digit found in string")},
      {"length beyond 64 bits", "GET /api/tags HTTP/1.1\r\n" + host + "Content-Length: 18446744073709551616\r\n\r\n",
       bad("number too large to fit in target type")},
      {"transfer encoding identity", "GET /api/tags HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n",
       bad("Chunked requests are not supported")},
      {"length 131073", "POST /api/chat HTTP/1.1\r\n" + host + "Content-Length: 131073\r\n\r\n",
       bad("Request exceeds 128 KiB")},
      {"length 131072 is read",
       "POST /api/chat HTTP/1.1\r\n" + host + "Content-Length: 131072\r\n\r\n" + std::string(131072, ' '),
       bad("Invalid JSON request")},
      {"pipelined second request",
       "GET /api/tags HTTP/1.1\r\n" + host + "\r\nGET /api/tags HTTP/1.1\r\n" + host + "\r\n",
       bad("Unexpected request data")},
      {"body cut short", "POST /api/chat HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc",
       bad("Incomplete request body"), true},
      {"POST without a length", "POST /api/chat HTTP/1.1\r\n" + host + "\r\n", bad("Invalid JSON request")},
      {"lower-case method", "get /api/tags HTTP/1.1\r\n" + host + "\r\n",
       error(405, "Method Not Allowed", "Method not allowed")},
      {"GET on chat", "GET /api/chat HTTP/1.1\r\n" + host + "\r\n", error(404, "Not Found", "Unknown endpoint")},
      {"POST on tags", "POST /api/tags HTTP/1.1\r\n" + host + "\r\n", error(404, "Not Found", "Unknown endpoint")},
      {"query string", "GET /api/tags?x=1 HTTP/1.1\r\n" + host + "\r\n", error(404, "Not Found", "Unknown endpoint")},
      {"trailing slash", "GET /api/tags/ HTTP/1.1\r\n" + host + "\r\n", error(404, "Not Found", "Unknown endpoint")},
      {"OpenAI path", "GET /v1/models HTTP/1.1\r\n" + host + "\r\n", error(404, "Not Found", "Unknown endpoint")},
      {"unknown model",
       RuntimeFixture::post("/api/chat", R"({"model":"nope","messages":[{"role":"user","content":"x"}]})"),
       error(404, "Not Found", "Model is not installed")},
      {"catalog model without its file",
       RuntimeFixture::post("/api/generate", R"({"model":")" + models::catalog().front().id + R"(","prompt":"x"})"),
       error(404, "Not Found", "Model is not installed")},
  };
  // One fixture serves all rows, so a refused or broken request must not disturb the ones after
  // it.
  RuntimeFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.exchange(c.bytes, c.close_write), c.expected);
  }
}

TEST(HttpReader, HostAndOriginTable) {
  struct Case {
    std::string name;
    // Complete header lines with their line breaks; empty for the row that sends no Host.
    std::string headers;
    std::string expected_error;  // empty: served
  };
  // A web page whose own name resolves to the loopback address still sends that name as Host, so
  // the name has to be checked even though the connection is local. Browsers send the origin null
  // for pages without a proper origin, and that is refused like a foreign one.
  const std::vector<Case> cases = {
      {"loopback address", "Host: 127.0.0.1:4242\r\n", ""},
      {"localhost", "Host: localhost:4242\r\n", ""},
      {"own origin", "Host: 127.0.0.1:4242\r\nOrigin: http://localhost:4242\r\n", ""},
      {"upper-case host", "Host: LOCALHOST:4242\r\n", ""},
      {"mixed-case host and origin", "Host: LocalHost:4242\r\nOrigin: http://localHOST:4242\r\n", ""},
      {"upper-case foreign host", "Host: ATTACKER.EXAMPLE:4242\r\n", "Host not allowed"},
      {"missing host", "", "Host not allowed"},
      {"empty host", "Host: \r\n", "Host not allowed"},
      {"two hosts", "Host: 127.0.0.1:4242\r\nHost: 127.0.0.1:4242\r\n", "Host not allowed"},
      {"foreign host (rebinding)", "Host: attacker.example:4242\r\n", "Host not allowed"},
      {"another port", "Host: 127.0.0.1:4243\r\n", "Host not allowed"},
      {"host without port", "Host: localhost\r\n", "Host not allowed"},
      {"foreign origin", "Host: 127.0.0.1:4242\r\nOrigin: http://attacker.example\r\n", "Origin not allowed"},
      {"https origin", "Host: 127.0.0.1:4242\r\nOrigin: https://127.0.0.1:4242\r\n", "Origin not allowed"},
      {"null origin", "Host: 127.0.0.1:4242\r\nOrigin: null\r\n", "Origin not allowed"},
      {"upper-case origin scheme", "Host: 127.0.0.1:4242\r\nOrigin: HTTP://127.0.0.1:4242\r\n", ""},
      {"mixed-case origin scheme and host", "Host: localhost:4242\r\nOrigin: hTtP://LocalHost:4242\r\n", ""},
      {"upper-case https origin", "Host: 127.0.0.1:4242\r\nOrigin: HTTPS://127.0.0.1:4242\r\n", "Origin not allowed"},
      {"upper-case foreign origin", "Host: 127.0.0.1:4242\r\nOrigin: HTTP://ATTACKER.EXAMPLE:4242\r\n",
       "Origin not allowed"},
  };
  RuntimeFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = f.exchange("GET /api/tags HTTP/1.1\r\n" + c.headers + "\r\n");
    // Refusals for host and origin share status 403 and differ in their message; a served row must
    // give the normal tag list.
    EXPECT_EQ(got, c.expected_error.empty() ? answer(200, "OK", R"({"models":[]})")
                                            : error(403, "Forbidden", c.expected_error));
  }
  // A bad request is still told as such before its origin is looked at.
  EXPECT_EQ(f.exchange("GET /api/tags HTTP/1.0\r\nHost: attacker.example\r\n\r\n"), bad("HTTP/1.1 is required"));
}

TEST(HttpReader, TagsListInstalledModelsInCatalogOrder) {
  RuntimeFixture f;
  const auto rows = models::catalog();
  // The last row is installed before the first, so a listing in order of installation would come
  // out reversed and fail the comparison below.
  f.install(rows.back());
  f.install(rows.front());
  const auto got = f.exchange("GET /api/tags HTTP/1.1\r\n" + host + "\r\n");
  // The four bytes skipped are the two line breaks that end the head.
  const auto body = got.substr(got.find("\r\n\r\n") + 4);
  // Searching for the start of a record, not the bare id, finds the place where the model's entry
  // begins, so the two positions can be compared for order.
  const auto first = body.find(R"({"name":")" + rows.front().id);
  const auto last = body.find(R"({"name":")" + rows.back().id);
  ASSERT_NE(first, std::string::npos) << body;
  ASSERT_NE(last, std::string::npos) << body;
  EXPECT_LT(first, last);
  // The second catalog row was not installed, so its id must not appear. This relies on the
  // catalog having at least three rows, since with two rows[1] would be the last one, and on that
  // id not being part of an installed one.
  EXPECT_EQ(body.find(rows[1].id), std::string::npos);
}

}  // namespace
}  // namespace brask::local::ollama
