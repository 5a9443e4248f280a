/*
 * Tests the way from captured HTML to what a caller receives: compaction of the markup, shaping to
 * a size limit around a query match, and two capture calls for which a fake browser writes the
 * HTML to a file. The render tests work on a file of their own. The capture tests script the
 * fake's reply, run the call, then read the recorded request to confirm that the output file is
 * gone. A test that runs several captures resets the fake in between, because that path check
 * expects a single recorded request.
 */
#include "ilvo/host/capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kit/json/json.h"
#include "kit/text/base64.h"
#include "kit/text/unicode.h"
#include "peers/fake_browser.h"
#include "test_support/run_process.h"

namespace ilvo::host {
namespace {

namespace fs = std::filesystem;

struct HtmlCase {
  std::string name;
  std::string html;
  std::string compact;
};

// Both compaction tests walk this table, so a new row must hold for the exact comparison and for
// the Python check alike. The static local is built once, so the returned reference stays valid
// between calls.
const std::vector<HtmlCase>& html_cases() {
  // Many rows turn on where an element ends. In the document row the script's string holds a
  // closing p tag and a comment opener, yet removal runs on to the script's own end tag, so
  // neither counts as markup. A title holding a closing head tag as text likewise leaves the head
  // open. With no end tag a script or comment swallows the rest, while an open head stops at a
  // body tag or at visible text.
  static const std::vector<HtmlCase> cases = {
      {"document",
       "<!DOCTYPE html><html lang=\"en\"><head><title>T</title><style>p{}</style></head><body><p>Hi</p><!-- c -->"
       "<script>if (a < b) document.write(\"</p><!--\")</script></body></html>",
       "<!DOCTYPE html><body><p>Hi</p></body>"},
      {"letter case", "<P>a</P><SCRIPT type=\"x\">x</SCRIPT ><Style>y</STYLE>b", "<P>a</P>b"},
      {"unclosed script runs to the end", "<p>a</p><script>never closed <p>b</p>", "<p>a</p>"},
      {"nested templates", "<template><template>x</template>y</template>z", "z"},
      {"head text elements", "<head><title></head></title><meta charset=utf-8></head><p>x</p>", "<p>x</p>"},
      {"textarea keeps its text", "<textarea><!-- kept --></textarea>", "<textarea><!-- kept --></textarea>"},
      {"quoted attribute", "<a title=\"a>b\" href=x>l</a><noscript><img src=y></noscript>",
       "<a title=\"a>b\" href=x>l</a>"},
      {"stray end tags", "a</script>b</HTML>c", "abc"},
      {"not a tag", "<p>1 < 2 <3</p>", "<p>1 < 2 <3</p>"},
      {"unclosed comment", "a<!-- b <p>c</p>", "a"},
      {"abrupt comments", "<p>a<!-->b</p><p>c<!--->d</p>", "<p>ab</p><p>cd</p>"},
      {"comment closed by --!>", "a<!-- x --!>b<!-- y -- z -->c", "abc"},
      {"unclosed head", "<head><title>T</title><body><p>Visible</p>", "<body><p>Visible</p>"},
      {"head closed by text or a body tag", "<head><meta charset=utf-8><!-- c -->Hi<p>x</p>", "Hi<p>x</p>"},
      {"bytes as they are", "<p>é \t x&amp;</p>\r\n", "<p>é \t x&amp;</p>\r\n"},
  };
  return cases;
}

TEST(CompactHtml, RemovesNonContentElements) {
  // The comparison is byte for byte, so tags that stay must keep their letter case, quoting and
  // line ends: an uppercase P tag is not lowered.
  for (const auto& c : html_cases()) EXPECT_EQ(compact_html(c.html), c.compact) << c.name;
}

// Sends the script a JSON array of pairs, source first and compact form second, on standard input,
// and reads back verdicts in the same order. A null verdict passes; any other fails that row. The
// test needs Python 3 at this fixed path and the script in the test data directory.
TEST(ProcessCompactHtml, Html5libSeesTheSameText) {
  kit::json::Array pairs;
  for (const auto& c : html_cases()) pairs.push_back(kit::json::Array{c.html, compact_html(c.html)});
  const auto out =
      test_support::run_process({"/usr/bin/python3", std::string(ILVO_HOST_TEST_DATA_DIR) + "/compact_html_oracle.py"},
                                {.input = kit::json::to_text(kit::json::Value(std::move(pairs)))});
  // Stops before parsing, since a failed script's error text says more than a JSON parse failure
  // would.
  ASSERT_EQ(out.status, 0) << out.err;
  auto verdicts = kit::json::from_text<kit::json::Value>(out.out);
  ASSERT_TRUE(verdicts && verdicts->is_array()) << out.out;
  for (std::size_t i = 0; i < html_cases().size(); ++i)
    EXPECT_TRUE(verdicts->as_array()[i].is_null()) << html_cases()[i].name << ": " << out.out;
}

// Gives a test one file to render from; the destructor deletes it even when an assertion has ended
// the test early.
class RenderedHtmlFile : public ::testing::Test {
 protected:
  // Replaces the file's content and shapes it in one step, so a test can call this repeatedly. A
  // failed render is recorded as a test failure and yields an empty result, which lets the
  // remaining checks run without touching a missing value.
  RenderedHtml render(const std::string& bytes, std::optional<std::uint64_t> max, bool raw,
                      std::optional<std::string> query) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path, std::ios::binary) << bytes;
    auto r = render_captured_html(path, max, raw, query);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RenderedHtml{};
  }
  ~RenderedHtmlFile() override { fs::remove(path); }
  // The process ID keeps test processes running at the same time from overwriting each other's
  // file.
  fs::path path = fs::temp_directory_path() / ("rendered-" + std::to_string(::getpid()) + ".html");
};

TEST_F(RenderedHtmlFile, LimitsAndRawMode) {
  const std::string long_text(40000, 'a');
  struct Case {
    std::string name;
    std::optional<std::uint64_t> max;
    std::size_t chars;
  };
  // A requested limit is clamped to 512 through 32768 characters, and 12000 applies when none is
  // given. The ellipsis counts towards the limit: the default case yields 11999 letters and one
  // ellipsis.
  for (const auto& c :
       {Case{"default", std::nullopt, 12000}, Case{"raised", 100, 512}, Case{"lowered", 50000, 32768}}) {
    const auto r = render(long_text, c.max, true, "a");
    EXPECT_EQ(kit::text::char_count(r.html), c.chars) << c.name;
    EXPECT_TRUE(r.html.ends_with("a…")) << c.name;
    EXPECT_TRUE(r.truncated) << c.name;
    EXPECT_FALSE(r.query_matched) << c.name;  // raw never matches
  }
  // The two flags are truncated, then query_matched.
  EXPECT_EQ(render("<p>x</p>", std::nullopt, true, std::nullopt), (RenderedHtml{"<p>x</p>", false, false}));
  EXPECT_TRUE(render(std::string(200 * 1024, ' '), std::nullopt, true, std::nullopt).truncated);
}

TEST_F(RenderedHtmlFile, CompactQueriesAndWindows) {
  // The query is trimmed and compared without regard to case, so " world " finds WORLD.
  EXPECT_EQ(render("<p>Hello WORLD</p>", std::nullopt, false, " world "),
            (RenderedHtml{"<p>Hello WORLD</p>", false, true}));
  // Matching runs on the compact form, so a word that stood only in a removed script is not found.
  EXPECT_EQ(render("<script>secret</script><p>x</p>", std::nullopt, false, "secret"),
            (RenderedHtml{"<p>x</p>", false, false}));
  // The compact result is tiny, yet truncated is true: the flag also covers captured input that
  // was too long, not just shortened output.
  EXPECT_EQ(render("<p>short</p><script>" + std::string(200 * 1024, 'x'), std::nullopt, false, std::nullopt),
            (RenderedHtml{"<p>short</p>", true, false}));
  // Invalid bytes are replaced before shaping.
  EXPECT_EQ(render("<p>\xff</p>", std::nullopt, false, std::nullopt).html, "<p>\uFFFD</p>");

  // T = 20000, P = 10000, L = 12000: E = 18000, S = 18000, B = 6000.
  const std::string text = std::string(10000, 'a') + "NEEDLE" + std::string(9994, 'b');
  // The match at 10000 gives a window from 6000 to 18000. The marker with its line break takes 38
  // characters and the ellipsis one, which leaves 12000 - 39 = 11961 characters of text.
  const auto middle = render(text, std::nullopt, false, "needle");
  EXPECT_EQ(middle.html, "<!-- earlier compact HTML omitted -->\n" + text.substr(6000, 11961) + "…");
  EXPECT_TRUE(middle.truncated);
  EXPECT_TRUE(middle.query_matched);
  // A match near the start: no earlier marker, the later one cut off.
  const std::string early = std::string(100, 'a') + "NEEDLE" + std::string(19894, 'b');
  // With the window starting at 0 there is no marker to pay for, so 511 characters and the
  // ellipsis fill the limit of 512.
  EXPECT_EQ(render(early, 512, false, "needle").html, early.substr(0, 511) + "…");
  // A match near the end keeps the end: B = T - L.
  const std::string late = std::string(19990, 'a') + "NEEDLE" + "bbbb";
  const auto tail = render(late, 600, false, "needle");
  EXPECT_EQ(tail.html, "<!-- earlier compact HTML omitted -->\n" + late.substr(20000 - 600, 561) + "…");
}

// Runs the client against a scripted fake browser. The members are built in declaration order, so
// the fake must stay above the client, which takes its address from it.
class Capture : public ::testing::Test {
 protected:
  // Scripts the streaming endpoint: the fake writes the given HTML to the output file and replies
  // with the given event lines. The default HTML has a script, so a compacted result differs
  // visibly from the file.
  kit::json::Value capture_route(kit::json::Array lines, std::string html = "<html><p>Hi</p><script>x</script>") {
    return kit::json::Object{{"method", "POST"},
                             {"path", "/v1/captures"},
                             {"headers", kit::json::Object{{"X-Request-Id", "cap-1"}}},
                             {"write_output", kit::json::Object{{"b64", kit::text::base64_encode(html)}}},
                             {"lines", std::move(lines)}};
  }
  static kit::json::Value event(std::string name, kit::json::Value data) {
    return kit::json::Object{
        {"status", "ok"}, {"request_id", "cap-1"}, {"event", std::move(name)}, {"data", std::move(data)}};
  }
  // Takes any JSON value as the status so that tests can send ones that are not valid HTTP codes.
  static kit::json::Value completed(kit::json::Value status) {
    return event(
        "capture.completed",
        kit::json::Object{{"session_id", "sess-a"}, {"url", "https://a.test/"}, {"target_http_status", status}});
  }
  static kit::json::Value finished() { return event("capture.finished", kit::json::Object{{"exit_code", 3}}); }

  // The output path the browser was given; the file must be gone by now.
  std::string sent_path() {
    // Also serves as a cleanup check, so tests call it even when they ignore the result. It
    // returns an empty string when the request named no output.
    const auto requests = fake.requests();
    EXPECT_EQ(requests.size(), 1u);
    auto body = kit::json::from_text<kit::json::Value>(requests.at(0).body.value_or("{}"));
    const auto* output = body->find("output");
    if (!output) return {};
    EXPECT_FALSE(fs::exists(output->as_string())) << output->as_string();
    return output->as_string();
  }

  IlvoCaptureArgs args{.url = "https://a.test/", .session_id = "sess-a", .query = "hi"};
  peers::FakeBrowser fake;
  client::IlvoClient client{fake.base_url()};
};

TEST_F(Capture, CompletedCaptureIsShapedAndItsFileRemoved) {
  struct Case {
    kit::json::Value status;
    std::optional<std::uint16_t> expected;
  };
  // A status that is not a whole number fitting 16 bits is dropped without failing the capture:
  // 70000 is above 65535, 200.5 has a fraction and "200" is text.
  const Case cases[] = {
      {200, 200}, {-1, std::nullopt}, {70000, std::nullopt}, {200.5, std::nullopt}, {"200", std::nullopt}};
  for (const auto& c : cases) {
    fake.reset();
    fake.script(kit::json::Array{capture_route({completed(c.status), finished()})});
    auto out = capture_page(client, args, "proj");
    ASSERT_TRUE(out) << out.error().to_string();
    // The 3 is the exit code from the finished event, and the last true comes from the query "hi"
    // matching "Hi" in the compacted page.
    EXPECT_EQ(*out, (IlvoCaptureOutput{"cap-1", 3, "sess-a", "https://a.test/", c.expected, "<p>Hi</p>", false,
                                       "compact", true}));
    const auto path = sent_path();
    EXPECT_TRUE(path.starts_with(fs::temp_directory_path().string()));
  }
  // The fake is reset at the start of each pass, so this is the request of the last case.
  const auto body = *fake.requests().at(0).body;
  EXPECT_NE(body.find(R"("session_id":"sess-a","project_id":"proj")"), std::string::npos) << body;
}

TEST_F(Capture, IncompleteAndFailedStreams) {
  const auto failed_with_error = kit::json::Object{
      {"status", "error"},
      {"request_id", "cap-1"},
      {"event", "capture.failed"},
      {"error",
       kit::json::Object{{"id", "PAGE_NOT_FOUND"}, {"code", 10101}, {"message", "gone"}, {"retryable", false}}}};
  struct Case {
    std::string name;
    kit::json::Array lines;
    std::string error;
  };
  // A stream must bring both the completed and the finished event. A failed event overrides a
  // completed one that came before it, and the message names the first thing found lacking.
  const Case cases[] = {
      {"no finished event", {completed(200)}, "Ilvo RPC v1 capture ended without capture.finished"},
      {"failed wins",
       {completed(200), failed_with_error, finished()},
       "Ilvo RPC v1 capture cap-1 failed: PAGE_NOT_FOUND: gone"},
      {"failed without error",
       {event("capture.failed", kit::json::Object{}), finished()},
       "Ilvo RPC v1 capture ended without capture.failed error"},
      {"no completed event", {finished()}, "Ilvo RPC v1 capture ended without capture.completed"},
      {"session not a string",
       {event("capture.completed", kit::json::Object{{"session_id", 1}, {"url", "u"}}), finished()},
       "Ilvo RPC v1 capture ended without capture.completed session_id"},
      {"no url",
       {event("capture.completed", kit::json::Object{{"session_id", "s"}}), finished()},
       "Ilvo RPC v1 capture ended without capture.completed url"},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.script(kit::json::Array{capture_route(c.lines)});
    auto out = capture_page(client, args, std::nullopt);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().to_string(), c.error) << c.name;
    // Called for its check alone: a failed capture must remove its file too.
    sent_path();
  }
}

TEST_F(Capture, APathThatIsNotUtf8IsRefusedBeforeSending) {
  // The byte 0xff never occurs in valid UTF-8, so a path below this directory cannot be sent as
  // JSON text.
  const fs::path dir = fs::temp_directory_path() / ("capture-\xff-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* old = ::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto out = capture_page(client, args, std::nullopt);
  auto page = capture_current_page(client, {.include_html = true}, std::nullopt);
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // later tests with the changed directory.
  saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), IlvoToolError::Kind::artifact);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), IlvoToolError::Kind::artifact);
  // The refusal comes before any request, and the directory is still empty, so no output file is
  // left behind either.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST_F(Capture, CurrentPageReadsItsFileOnlyWhenAsked) {
  const std::string data =
      R"({"page":{"id":"p1","session_id":"sess-a","url":"https://a.test/"},"capture":{"output_path":"x","bytesize":9,"target_http_status":201}})";
  // Builds a single JSON reply instead of an event stream; the flag decides whether the fake also
  // writes a page file.
  const auto route = [&](bool write) {
    kit::json::Object r{{"method", "POST"},
                        {"path", "/v1/capture"},
                        {"headers", kit::json::Object{{"X-Request-Id", "r7"}}},
                        {"body", R"({"status":"ok","request_id":"r7","data":)" + data + "}"}};
    if (write) r.insert_or_assign("write_output", kit::json::Object{{"b64", kit::text::base64_encode("<P>Page</P>")}});
    return kit::json::Value(std::move(r));
  };
  fake.script(kit::json::Array{route(false)});
  auto bare = capture_current_page(client, {.session_id = "sess-a"}, "proj");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(
      kit::json::to_text(*bare),
      R"({"request_id":"r7","session_id":"sess-a","page_id":"p1","url":"https://a.test/","target_http_status":201,"html_truncated":false,"query_matched":false})");
  // Without include_html the request names no output path, and the result above has no html field
  // at all.
  EXPECT_EQ(sent_path(), "");
  EXPECT_EQ(*fake.requests()[0].body, R"({"project_id":"proj","session_id":"sess-a"})");

  fake.reset();
  fake.script(kit::json::Array{route(true)});
  auto html = capture_current_page(client, {.include_html = true, .html_mode = IlvoHTMLMode::raw, .query = "page"},
                                   std::nullopt);
  ASSERT_TRUE(html) << html.error().to_string();
  // The whole 11-byte page comes back although the reply claims a bytesize of 9, so that figure
  // does not cut the HTML.
  EXPECT_EQ(html->html, "<P>Page</P>");
  EXPECT_EQ(html->html_mode, "raw");
  // Raw mode reports no match even though the page contains the word.
  EXPECT_FALSE(html->query_matched);
  EXPECT_NE(sent_path(), "");
}

}  // namespace
}  // namespace ilvo::host
