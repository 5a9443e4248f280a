// IlvoClient::read_page against the fake browser: the argument checks that
// send nothing, the one semantic observe request it makes, and the envelope
// it builds around the rendered reading.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "kit/text/unicode.h"
#include "page_read_fixtures.h"

namespace ilvo::client {
namespace {

using test::describe;
using test::ok_envelope;
using test::Route;

// Forty paragraphs of about 400 characters: more than 24 sections and more
// than 12000 characters.
std::string long_page() {
  std::vector<ObservationContent> content;
  // The leading number makes the paragraphs distinct and gives a query such as "7" something to
  // match.
  for (int i = 0; i < 40; ++i)
    content.push_back(page_read_test::item("paragraph", std::to_string(i) + " " + std::string(400, 'w')));
  return kit::json::to_text(page_read_test::observation(std::move(content), {page_read_test::link("Home", "/")}));
}

// Adds one helper that scripts a long page as the reply and reads it, so that a test states only
// its request and, when a URL is given, the other path.
class ClientReadPage : public test::FakeBrowserTest {
 protected:
  Result<RpcResponse<PageReadData>> read(const PageReadRequest& request, const std::string& path = "/observe") {
    // Clears what earlier calls recorded, so request counts start from zero even when one test
    // reads several times.
    fake.reset();
    // The path is given without the /v1 prefix that recorded requests show. The request id is the
    // same in header and body.
    script({{.method = "POST",
             .path = path,
             .headers = {{"X-Request-Id", "req-7"}},
             .body = ok_envelope(long_page(), "req-7")}});
    return client.read_page(request);
  }
};

TEST_F(ClientReadPage, RefusesBadArgumentsBeforeSendingAnything) {
  // Members not named keep their defaults, so each row isolates the argument under test. Both ends
  // of each range are tried with the nearest value outside it.
  const struct {
    PageReadRequest request;
    std::string error;  // empty: the request is sent
  } cases[] = {
      {{.max_chars = 511}, "Protocol: max_chars must be between 512 and 32768"},
      {{.max_chars = 32769}, "Protocol: max_chars must be between 512 and 32768"},
      {{.max_chars = 512}, ""},
      {{.max_chars = 32768}, ""},
      {{.max_sections = 0}, "Protocol: max_sections must be between 1 and 100"},
      {{.max_sections = 101}, "Protocol: max_sections must be between 1 and 100"},
      {{.max_sections = 1}, ""},
      {{.max_sections = 100}, ""},
      // The budgets are checked first, max_chars before max_sections.
      {{.max_chars = 100, .max_sections = 0}, "Protocol: max_chars must be between 512 and 32768"},
      {{.max_sections = 0, .proxy = "p"}, "Protocol: max_sections must be between 1 and 100"},
      {{.proxy = "p"}, "Protocol: profile and proxy require a URL when reading a page"},
      {{.profile = "work"}, "Protocol: profile and proxy require a URL when reading a page"},
  };
  for (const auto& c : cases) {
    // Names the failing request in the output, since the rows share the same checks.
    SCOPED_TRACE(kit::json::to_text(c.request));
    const auto r = read(c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << describe(r);
      EXPECT_EQ(fake.requests().size(), 1u);
    } else {
      // A reply was scripted here too, so an empty request list shows that the refusal came before
      // sending.
      EXPECT_EQ(describe(r), c.error);
      EXPECT_TRUE(fake.requests().empty());
    }
  }
}

TEST_F(ClientReadPage, DefaultsAreTwelveThousandCharactersAndTwentyFourSections) {
  const auto sections = read({});
  ASSERT_TRUE(sections) << describe(sections);
  // The section limit binds first: 24 paragraphs hold about 9,660 characters, well below 12000.
  EXPECT_EQ(sections->data.selected_content_count, 24u);

  // With every section allowed the character budget binds: plain paragraphs
  // fill it to the last character.
  const auto chars = read({.max_sections = 100});
  ASSERT_TRUE(chars) << describe(chars);
  // All forty paragraphs hold about 16,100 characters, so the text is cut. The count is in
  // characters, not bytes.
  EXPECT_EQ(kit::text::char_count(chars->data.markdown), 12000u);
  EXPECT_TRUE(chars->data.truncated);
}

TEST_F(ClientReadPage, ObservesTheCurrentPageSemantically) {
  // Neither the query nor the reading budgets may appear in the request body, as they are applied
  // locally. The whole number 5 is sent as 5.0.
  const auto r = read({.query = "   ", .session_id = "s1", .project_id = "p1", .timeout = 5, .wait = 0.5});
  ASSERT_TRUE(r) << describe(r);
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/observe");
  EXPECT_EQ(seen[0].body, R"({"session_id":"s1","project_id":"p1","mode":"semantic","timeout":5.0,"wait":0.5})");

  // The envelope is the observation reply's; the data is the local reading.
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(r->request_id, "req-7");
  EXPECT_EQ(r->data.page.url, "https://example.test/page");
  EXPECT_EQ(r->data.observation_id, "obs-1");
  EXPECT_TRUE(r->data.markdown.starts_with("# Test page\n\nSource: <https://example.test/page>\n\nSnapshot:"));
  // A blank query reads an overview and leaves the key out.
  EXPECT_FALSE(r->data.query);
  EXPECT_EQ(kit::json::to_text(r->data).find("\"query\""), std::string::npos);
}

TEST_F(ClientReadPage, NavigatesWhenGivenAUrl) {
  // With a URL, profile and proxy are accepted and sent along, and the request goes to the
  // navigating path instead.
  const auto r = read({.url = "https://example.test/page",
                       .query = " 7 ",
                       .session_id = "s1",
                       .project_id = "p1",
                       .profile = "work",
                       .proxy = "px"},
                      "/navigate/observe");
  ASSERT_TRUE(r) << describe(r);
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/navigate/observe");
  EXPECT_EQ(seen[0].body, R"({"url":"https://example.test/page","session_id":"s1","project_id":"p1","profile":"work",)"
                          R"("proxy":"px","mode":"semantic"})");
  // The query is trimmed before it is matched, reported and put into the markdown heading lines.
  EXPECT_EQ(r->data.query, "7");
  EXPECT_TRUE(r->data.matched_query);
  EXPECT_NE(r->data.markdown.find("Query: 7\n\n"), std::string::npos);
}

TEST_F(ClientReadPage, ObservationFailuresPassThroughUnchanged) {
  // A well-formed error envelope with a failing status, as opposed to the unreadable body tried at
  // the end.
  const Route failure{
      .method = "POST",
      .path = "/observe",
      .status = 404,
      .headers = {{"X-Request-Id", "req-9"}},
      .body = R"({"status":"error","request_id":"req-9","error":{"id":"ACTIVE_PAGE_NOT_FOUND","code":10104,)"
              R"("message":"No page.","retryable":false}})"};
  // The same failure is scripted before each of the two calls, so both meet identical replies. The
  // direct observe call supplies the expected text, which keeps this test free of the exact
  // wording.
  script({failure});
  const auto direct = describe(client.observe_current_page({.mode = ObservationMode::semantic}));
  script({failure});
  EXPECT_EQ(describe(client.read_page({})), direct);
  EXPECT_TRUE(direct.starts_with("Rpc: ")) << direct;

  // A reply body that is not JSON must surface as a Json error and not as an Rpc one.
  script({{.method = "POST", .path = "/observe", .body = "not json"}});
  const auto bad = describe(client.read_page({}));
  EXPECT_TRUE(bad.starts_with("Json: ")) << bad;
}

}  // namespace
}  // namespace ilvo::client
