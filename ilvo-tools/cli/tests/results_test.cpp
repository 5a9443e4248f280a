// Tool results: their key order and text, error payloads, output files
// turned into links, inline screenshots, and the assembly of one result.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ilvo/mcp/output.h"
#include "ilvo/mcp/output_files.h"
#include "ilvo/mcp/results.h"
#include "ilvo/mcp/screenshots.h"
#include "server_harness.h"

namespace ilvo::mcp::test {
namespace {

namespace fs = std::filesystem;
using kit::json::to_compact;
using kit::json::Value;

// The members that follow isError in a stateless result. It has neither a leading comma nor the
// closing brace, so the expected texts add both, and its version matches the "1.2.3" passed by the
// tests.
const std::string stateless_tail =
    R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Ilvo","title":"Ilvo","version":"1.2.3","description":"Browser capture and automation through Ilvo's embedded Chromium runtime","websiteUrl":"https://ilvo.example"}})";

// Content runs text, images, links; structuredContent and isError follow it. With both flags set,
// isError turns true and the stateless members are appended.
TEST(ResultsBuild, KeyOrderTextAndContentOrder) {
  const auto image = json(R"({"type":"image","data":"AA==","mimeType":"image/png"})");
  const auto link = json(R"({"type":"resource_link","uri":"file:///a"})");
  // The text item is the value's compact JSON carried as a string, which is why its quotes are
  // escaped there and plain in structuredContent.
  EXPECT_EQ(to_compact(build_tool_result(json(R"({"a":[1],"b":"x y"})"), {image}, {link}, false, false, "1.2.3")),
            R"({"content":[{"type":"text","text":"{\"a\":[1],\"b\":\"x y\"}"},)"
            R"({"type":"image","data":"AA==","mimeType":"image/png"},{"type":"resource_link","uri":"file:///a"}],)"
            R"("structuredContent":{"a":[1],"b":"x y"},"isError":false})");
  EXPECT_EQ(
      to_compact(build_tool_result(json("{}"), {}, {}, true, true, "1.2.3")),
      R"({"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":true,)" + stateless_tail + "}");
  // A ready text replaces the JSON text; the value is still given whole.
  EXPECT_EQ(to_compact(build_tool_result(json(R"({"a":1})"), {}, {}, false, false, "1.2.3", "# Page")),
            R"({"content":[{"type":"text","text":"# Page"}],"structuredContent":{"a":1},"isError":false})");
}

// Failures reported by the browser keep their own id, while transport and protocol failures share
// ILVO_CLIENT_ERROR and differ in the message alone.
TEST(ResultsErrors, PayloadsAndClientFailures) {
  EXPECT_EQ(to_compact(error_payload("ILVO_STARTUP_ERROR", "no browser")),
            R"({"status":"error","error":{"id":"ILVO_STARTUP_ERROR","message":"no browser"}})");

  // The browser's own envelope passes unchanged: its id, numeric code and details.
  auto failure = kit::json::from_text<client::RpcFailure>(
      R"({"status":"error","request_id":"r1","error":{"id":"PAGE_NOT_FOUND","code":40401,"message":"gone","retryable":false,"details":{"page_id":"p"}}})");
  // The next check dereferences `failure`, so a failed parse has to end the test here.
  ASSERT_TRUE(failure);
  EXPECT_EQ(
      to_compact(client_error_payload(client::ClientError::rpc(*failure))),
      R"({"status":"error","request_id":"r1","error":{"id":"PAGE_NOT_FOUND","code":40401,"message":"gone","retryable":false,"details":{"page_id":"p"}}})");
  EXPECT_EQ(to_compact(client_error_payload(client::ClientError::transport("Could not connect"))),
            R"({"status":"error","error":{"id":"ILVO_CLIENT_ERROR","message":"Could not connect"}})");
  EXPECT_EQ(to_compact(client_error_payload(client::ClientError::protocol("Ilvo response request_id mismatch"))),
            R"({"status":"error","error":{"id":"ILVO_CLIENT_ERROR","message":"Ilvo response request_id mismatch"}})");
}

// Runs link_output_files on `value`: the value afterwards and the links, or
// the error payload.
std::string linked(std::string_view value) {
  // link_output_files rewrites the value in place, so the helper needs its own mutable copy to
  // show afterwards.
  Value v = json(value);
  kit::json::Array links;
  // Holds the files already linked. Being new for each call, it keeps one row's links from
  // suppressing those of the next.
  std::set<std::string> seen;
  // On a fault the half-rewritten value and the links gathered so far are dropped from the
  // helper's answer: a good /ok followed by a null path gives the error alone.
  if (auto ok = link_output_files(v, links, seen); !ok) return to_compact(ok.error());
  return to_compact(v) + " links " + to_compact(Value(std::move(links)));
}

// The member's key decides, not its value: a member `a` whose value is the string "output_path"
// stays as it is.
TEST(ResultsOutputFiles, PathsBecomeUrisAndDistinctFilesBecomeLinks) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The link for an output without a MIME type, which is taken for rendered HTML. A MIME type that
  // is not a string, such as 7, is treated the same way and left in the value.
  const std::string html_link = R"({"type":"resource_link","uri":"file:///tmp/out/page.html","name":"page.html",)"
                                R"("description":"Rendered HTML captured by Ilvo","mimeType":"text/html"})";
  // The link's name is the last path component, unencoded: /tmp/x/ gives "x" although the URI
  // keeps its slash, and / has no component and falls back to "capture". In the URI é becomes
  // %C3%A9, its two UTF-8 bytes. An absolute path is not enough: one with a .. component is
  // refused as well.
  const Case cases[] = {
      // The last member moves into the place of output_path; output_uri is appended.
      {R"({"a":1,"output_path":"/tmp/out/page.html","b":2,"c":3})",
       R"({"a":1,"c":3,"b":2,"output_uri":"file:///tmp/out/page.html"} links [)" + html_link + "]"},
      // An output_uri already there is replaced where it stands.
      {R"({"output_uri":"x","output_path":"/tmp/out/page.html","z":0})",
       R"({"output_uri":"file:///tmp/out/page.html","z":0} links [)" + html_link + "]"},
      // Deep inside arrays of events, and one link per distinct file.
      {R"({"events":[{"data":{"output_path":"/tmp/out/page.html"}},{"data":{"capture":{"output_path":"/tmp/out/page.html"}}}]})",
       R"({"events":[{"data":{"output_uri":"file:///tmp/out/page.html"}},{"data":{"capture":{"output_uri":"file:///tmp/out/page.html"}}}]} links [)" +
           html_link + "]"},
      // A screenshot: its MIME type names it; spaces and non-ASCII are percent-encoded.
      {R"([{"mime_type":"image/png","output_path":"/tmp/a b/shot é.png"}])",
       R"([{"mime_type":"image/png","output_uri":"file:///tmp/a%20b/shot%20%C3%A9.png"}] links [{"type":"resource_link","uri":"file:///tmp/a%20b/shot%20%C3%A9.png","name":"shot é.png","description":"Page screenshot captured by Ilvo","mimeType":"image/png"}])"},
      {R"({"mime_type":7,"output_path":"/tmp/x/"})",
       R"({"mime_type":7,"output_uri":"file:///tmp/x/"} links [{"type":"resource_link","uri":"file:///tmp/x/","name":"x","description":"Rendered HTML captured by Ilvo","mimeType":"text/html"}])"},
      {R"({"output_path":"/"})",
       R"({"output_uri":"file:///"} links [{"type":"resource_link","uri":"file:///","name":"capture","description":"Rendered HTML captured by Ilvo","mimeType":"text/html"}])"},
      {R"({"a":"output_path","b":[1,null,true]})", R"({"a":"output_path","b":[1,null,true]} links [])"},
      // Faults.
      {R"({"output_path":7})",
       R"({"status":"error","error":{"id":"INVALID_OUTPUT_PATH","message":"Ilvo output_path must be a string"}})"},
      {R"({"output_path":"out/page.html"})",
       R"({"status":"error","error":{"id":"INVALID_OUTPUT_PATH","message":"Ilvo returned a relative output path: out/page.html"}})"},
      {R"({"output_path":"/tmp/../etc/x"})",
       R"({"status":"error","error":{"id":"INVALID_OUTPUT_PATH","message":"Could not convert Ilvo output path to a file URI: /tmp/../etc/x"}})"},
      {R"([{"output_path":"/ok"},{"output_path":null}])",
       R"({"status":"error","error":{"id":"INVALID_OUTPUT_PATH","message":"Ilvo output_path must be a string"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(linked(c.value), c.want) << c.value;
}

// A temporary directory for screenshot files.
class ResultsScreenshots : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/ilvo-mcp-shots-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after a failed body too, and removes the FIFO along with the ordinary files.
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, std::string_view bytes) {
    const auto path = (dir_ / name).string();
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before a test reads it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A screenshot reply whose `data.screenshot` is `screenshot`.
  static Value reply(const std::string& screenshot) {
    return json(R"({"status":"ok","data":{"screenshot":)" + screenshot + "}}");
  }

  // Builds screenshot metadata from raw JSON fragments; an empty argument leaves that member out,
  // and the caller supplies the quotes. This allows values of the wrong type: shot("7", "", "")
  // gives {"output_path":7,"format":"png"}.
  static std::string shot(const std::string& path, const std::string& mime, const std::string& bytesize) {
    std::string s = "{";
    if (!path.empty()) s += R"("output_path":)" + path + ",";
    if (!mime.empty()) s += R"("mime_type":)" + mime + ",";
    if (!bytesize.empty()) s += R"("bytesize":)" + bytesize + ",";
    // Being written last in all cases, `format` lets the optional members above end in a comma
    // without further checks.
    s += R"("format":"png"})";
    return s;
  }

  // Folds success and failure into one text, so a table row can expect either.
  static std::string outcome(const std::expected<Value, Value>& r) { return to_compact(r ? *r : r.error()); }

  fs::path dir_;
};

// Metadata faults must be reported without touching the file. Rows with a bad MIME type therefore
// name /no/such/file: had the file been opened first, they would give a read error instead.
TEST_F(ResultsScreenshots, FileIsCheckedAgainstItsMetadataBeforeItIsRead) {
  // Six bytes: the hex escape stops before P, which is not a hex digit, so they are 0x89, P, N, G,
  // CR and LF. Their Base64 form is iVBORw0K, and 6 is the matching bytesize.
  const std::string png = file("shot.png", "\x89PNG\r\n");
  const std::string empty = file("empty.png", "");
  const std::string fifo = (dir_ / "fifo.png").string();
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Adds quotes without escaping, which is enough for the paths used here, as they hold no quotes
  // or backslashes.
  const auto q = [](const std::string& s) { return "\"" + s + "\""; };
  const auto invalid = [](std::string message) {
    return R"({"status":"error","error":{"id":"INVALID_SCREENSHOT_RESULT","message":")" + message + "\"}}";
  };
  // The raw strings contain backslash-quote pairs because the message itself quotes the path, and
  // those quotes are escaped in the JSON.
  const auto unreadable = [](std::string path, std::string cause) {
    return R"({"status":"error","error":{"id":"SCREENSHOT_READ_ERROR","message":"Could not read Ilvo screenshot \")" +
           path + R"(\": )" + cause + "\"}}";
  };
  struct Case {
    std::string screenshot;  // data.screenshot of the reply
    std::string want;
  };
  // The MIME type is taken from the metadata and not from the bytes, so the same file passes as
  // image/webp. Of several faults the earliest check wins: the first "gif" row also has a bad type
  // and no size, but reports the missing output_path. The size must be an integer equal to the
  // file's 6 bytes: 5, 7, -6, 6.0 and a missing size all fail. An empty file is refused even when
  // its bytesize of 0 agrees.
  const Case cases[] = {
      {shot(q(png), R"("image/png")", "6"), R"({"type":"image","data":"iVBORw0K","mimeType":"image/png"})"},
      {shot(q(png), R"("image/webp")", "6"), R"({"type":"image","data":"iVBORw0K","mimeType":"image/webp"})"},
      // The checks of the metadata come first, in order, before any file access.
      {"null", invalid("Ilvo screenshot response is missing screenshot metadata")},
      {R"("shot.png")", invalid("Ilvo screenshot response is missing screenshot metadata")},
      {shot("", R"("gif")", ""), invalid("Ilvo screenshot response is missing output_path")},
      {shot("7", R"("image/png")", "6"), invalid("Ilvo screenshot response is missing output_path")},
      {shot(q("shot.png"), "", ""), invalid("Ilvo screenshot output_path must be absolute")},
      {shot(q("/no/such/file"), R"("image/gif")", "6"),
       invalid("Ilvo screenshot response has an unsupported MIME type")},
      {shot(q("/no/such/file"), R"("IMAGE/PNG")", "6"),
       invalid("Ilvo screenshot response has an unsupported MIME type")},
      {shot(q("/no/such/file"), "", "6"), invalid("Ilvo screenshot response has an unsupported MIME type")},
      // Then the file.
      {shot(q("/no/such/file"), R"("image/png")", "6"), unreadable("/no/such/file", "No such file or directory")},
      {shot(q(dir_.string()), R"("image/png")", "6"), unreadable(dir_.string(), "Is a directory")},
      {shot(q(fifo), R"("image/png")", "6"), unreadable(fifo, "Not a regular file")},  // and does not block
      {shot(q(empty), R"("image/png")", "0"), invalid("Ilvo screenshot file is empty")},
      {shot(q(png), R"("image/png")", "5"), invalid("Ilvo screenshot file size does not match its metadata")},
      {shot(q(png), R"("image/png")", "7"), invalid("Ilvo screenshot file size does not match its metadata")},
      {shot(q(png), R"("image/png")", "6.0"), invalid("Ilvo screenshot file size does not match its metadata")},
      {shot(q(png), R"("image/png")", "-6"), invalid("Ilvo screenshot file size does not match its metadata")},
      {shot(q(png), R"("image/png")", ""), invalid("Ilvo screenshot file size does not match its metadata")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(screenshot_image(reply(c.screenshot))), c.want) << c.screenshot;
  // A reply without any `data` is reported like one whose screenshot is null.
  EXPECT_EQ(outcome(screenshot_image(json(R"({"status":"ok"})"))),
            invalid("Ilvo screenshot response is missing screenshot metadata"));
}

// The path is escaped twice. It decodes to a name with real quotes and a newline; the message
// shows it as a quoted string, writing them as \" and \n; the JSON text then escapes those
// backslashes and quotes again.
TEST_F(ResultsScreenshots, UnreadablePathIsQuotedAsReceived) {
  EXPECT_EQ(
      outcome(screenshot_image(reply(shot(R"("/no/such \"dir\"\n/x")", R"("image/png")", "1")))),
      R"({"status":"error","error":{"id":"SCREENSHOT_READ_ERROR","message":"Could not read Ilvo screenshot \"/no/such \\\"dir\\\"\\n/x\": No such file or directory"}})");
}

// An observation may come without a screenshot, but one that is present gets the usual checks.
TEST_F(ResultsScreenshots, ObservationScreenshotIsOptional) {
  const std::string png = file("o.png", "abc");
  const auto observed = [](const std::string& observation) {
    const auto r = observation_screenshot_image(json(R"({"data":{"observation":)" + observation + "}}"));
    if (!r) return to_compact(r.error());
    // Success has two forms here: an image, or an empty optional when the observation has no
    // screenshot.
    return *r ? to_compact(**r) : std::string("none");
  };
  // A missing member means no screenshot. The last check below gives the member as null, and that
  // is an error.
  EXPECT_EQ(observed(R"({"id":"o1"})"), "none");
  EXPECT_EQ(observed(R"({"screenshot":{"output_path":")" + png + R"(","mime_type":"image/jpeg","bytesize":3}})"),
            R"({"type":"image","data":"YWJj","mimeType":"image/jpeg"})");
  EXPECT_EQ(
      observed(R"({"screenshot":null})"),
      R"({"status":"error","error":{"id":"INVALID_SCREENSHOT_RESULT","message":"Ilvo screenshot response is missing screenshot metadata"}})");
}

// One result assembled from a handler outcome, as compact text.
std::string assembled(HandlerOutcome outcome, ResultShaping shaping, bool stateless = false) {
  return to_compact(assemble_tool_result(std::move(outcome), shaping, stateless, "1.2.3"));
}

// A capture that ran and returned a record can still be an error: a nonzero exit code sets the
// flag, negative ones included.
TEST(ResultsAssembly, CaptureExitCodeDecidesTheErrorFlag) {
  struct Case {
    const char* exit_code;
    bool is_error;
  };
  // Values that are not signed 64-bit integers leave the flag clear: a fraction, a string, null,
  // and 18446744073709551615. Wrapped to signed, that last one would be -1 and would set it.
  const Case cases[] = {{"0", false},
                        {"2", true},
                        {"-1", true},
                        {"1.5", false},
                        {"\"3\"", false},
                        {"null", false},
                        {"18446744073709551615", false}};
  for (const auto& c : cases) {
    const auto result = assemble_tool_result(json(std::string(R"({"request_id":"r","exit_code":)") + c.exit_code +
                                                  R"(,"events":[{"data":{"output_path":"/tmp/p.html"}}]})"),
                                             ResultShaping::capture, false, "1.2.3");
    EXPECT_EQ(result.find("isError")->as_bool(), c.is_error) << c.exit_code;
    // Two items are the text and the one link for /tmp/p.html; the error flag does not remove what
    // the capture wrote.
    EXPECT_EQ(result.find("content")->as_array().size(), 2u) << "the links stay: " << c.exit_code;
  }
}

// The Markdown becomes the text item and is taken out of structuredContent, so it is not sent
// twice. Its removal moves the last member into its place: markdown, url, sections becomes
// sections, url.
TEST(ResultsAssembly, ReadingGivesItsMarkdownOnce) {
  EXPECT_EQ(
      assembled(json(R"({"status":"ok","request_id":"r","data":{"markdown":"# T\n","url":"u","sections":2}})"),
                ResultShaping::read_markdown),
      R"({"content":[{"type":"text","text":"# T\n"}],"structuredContent":{"status":"ok","request_id":"r","data":{"sections":2,"url":"u"}},"isError":false})");
  // A failed reading keeps the JSON text.
  EXPECT_EQ(
      assembled(std::unexpected(error_payload("ILVO_CLIENT_ERROR", "down")), ResultShaping::read_markdown, true),
      R"({"content":[{"type":"text","text":"{\"status\":\"error\",\"error\":{\"id\":\"ILVO_CLIENT_ERROR\",\"message\":\"down\"}}"}],"structuredContent":{"status":"error","error":{"id":"ILVO_CLIENT_ERROR","message":"down"}},"isError":true,)" +
          stateless_tail + "}");
}

// Follows one screenshot file through three shapings, then through the faults that cost a result
// its image, its links or its value.
TEST_F(ResultsScreenshots, AssembledScreenshotsAndLinkFaults) {
  const std::string png = file("s.png", "abc");
  // With output_path first, linking moves mime_type, the last member, to the front: mime_type,
  // bytesize, format, then the appended output_uri. The expected texts depend on this order.
  const std::string answer = R"({"status":"ok","request_id":"r","data":{"screenshot":{"output_path":")" + png +
                             R"(","bytesize":3,"format":"png","mime_type":"image/png"}}})";
  // `png` starts with a slash, which gives the usual three slashes, and the temporary path needs
  // no percent-encoding.
  const std::string uri = "file://" + png;
  // Text, image, then the link to the same file.
  EXPECT_EQ(
      assembled(json(answer), ResultShaping::screenshot_image),
      R"({"content":[{"type":"text","text":"{\"status\":\"ok\",\"request_id\":\"r\",\"data\":{\"screenshot\":{\"mime_type\":\"image/png\",\"bytesize\":3,\"format\":\"png\",\"output_uri\":\")" +
          uri + R"(\"}}}"},{"type":"image","data":"YWJj","mimeType":"image/png"},{"type":"resource_link","uri":")" +
          uri + R"(","name":"s.png","description":"Page screenshot captured by Ilvo","mimeType":"image/png"}],)" +
          R"("structuredContent":{"status":"ok","request_id":"r","data":{"screenshot":{"mime_type":"image/png","bytesize":3,"format":"png","output_uri":")" +
          uri + R"("}}},"isError":false})");
  // Taken to an output_uri: the link only, no file read.
  const auto plain = assemble_tool_result(json(answer), ResultShaping::plain, false, "1.2.3");
  // The same answer with plain shaping gives two items where screenshot shaping gave three.
  EXPECT_EQ(plain.find("content")->as_array().size(), 2u);
  EXPECT_EQ(plain.find("content")->as_array()[1].find("type")->as_string(), "resource_link");

  // A size that does not fit drops the browser's answer: no image, no link.
  std::string wrong = answer;
  // The 12 characters replaced are the whole of "bytesize":3 with its quotes. The file keeps its 3
  // bytes, so only the metadata is now wrong.
  wrong.replace(wrong.find("\"bytesize\":3"), 12, "\"bytesize\":4");
  EXPECT_EQ(
      assembled(json(wrong), ResultShaping::screenshot_image),
      R"({"content":[{"type":"text","text":"{\"status\":\"error\",\"error\":{\"id\":\"INVALID_SCREENSHOT_RESULT\",\"message\":\"Ilvo screenshot file size does not match its metadata\"}}"}],"structuredContent":{"status":"error","error":{"id":"INVALID_SCREENSHOT_RESULT","message":"Ilvo screenshot file size does not match its metadata"}},"isError":true})");

  // A bad output_path elsewhere replaces the value and drops the links, but
  // keeps the image.
  const std::string observation =
      R"({"status":"ok","request_id":"r","data":{"page":{"output_path":"/tmp/ok.html"},"observation":{"screenshot":{"output_path":")" +
      png + R"(","bytesize":3,"mime_type":"image/png"}},"z":{"output_path":"rel"}}})";
  // The path /tmp/ok.html is good and would have given a link, but the relative path in `z` fails
  // the value as a whole. The image stays because its own path and size are in order.
  EXPECT_EQ(
      assembled(json(observation), ResultShaping::observation_image),
      R"({"content":[{"type":"text","text":"{\"status\":\"error\",\"error\":{\"id\":\"INVALID_OUTPUT_PATH\",\"message\":\"Ilvo returned a relative output path: rel\"}}"},{"type":"image","data":"YWJj","mimeType":"image/png"}],"structuredContent":{"status":"error","error":{"id":"INVALID_OUTPUT_PATH","message":"Ilvo returned a relative output path: rel"}},"isError":true})");

  // Output paths in an error payload are linked too.
  const auto failed = assemble_tool_result(
      std::unexpected(json(
          R"({"status":"error","request_id":"r","error":{"id":"X","code":50000,"message":"m","retryable":false,"details":{"output_path":"/tmp/d.html"}}})")),
      ResultShaping::plain, false, "1.2.3");
  // `details` held nothing but the path, so its output_uri is what remains, which shows that
  // linking reaches into error objects.
  EXPECT_EQ(to_compact(*failed.find("structuredContent")->find("error")->find("details")),
            R"({"output_uri":"file:///tmp/d.html"})");
  // The text and the link for /tmp/d.html.
  EXPECT_EQ(failed.find("content")->as_array().size(), 2u);
}

// A capture's events written as they arrive make the same reply line, byte
// for byte, as the events kept as values and the result written whole:
// linked paths (repeated, in the error object too, with another media type),
// a path that cannot be linked, text to escape, no events, both generations.
TEST(ResultsAssembly, PrewrittenCaptureEventsWriteTheSameLine) {
  // Leaves the object open after "event":, so an event adds its name, its data and the closing
  // brace.
  const std::string ok = R"({"status":"ok","request_id":"r","event":)";
  // The rows cover where the two ways of writing could part: a file named twice must give one
  // link, also when the error object and an event share it; an empty list must still be written as
  // an array; and a relative path between two good events must turn the whole result into the
  // error, though an earlier event was already prepared.
  const struct {
    const char* name;
    bool failed;
    // The placeholder stands without quotes, so the record becomes JSON once the events or the
    // marker replace it.
    std::string record;  // "EVENTS" where the events stand
    std::vector<std::string> events;
  } cases[] = {
      {"success with paths",
       false,
       R"({"request_id":"r","exit_code":0,"events":EVENTS})",
       {ok + R"("capture.progress","data":{"note":"a \"q\"\n\u0001 é"}})",
        ok + R"("capture.completed","data":{"output_path":"/tmp/a.html","z":1}})",
        ok +
            R"("capture.saved","data":{"files":[{"output_path":"/tmp/a.html"},{"output_path":"/tmp/b.png","mime_type":"image/png"}]}})",
        ok + R"("capture.finished","data":{"exit_code":0}})"}},
      {"exit code 2, no events", false, R"({"request_id":"r","exit_code":2,"events":EVENTS})", {}},
      {"a failure whose error names a file the events name too",
       true,
       R"({"status":"error","request_id":"r","error":{"id":"X","details":{"output_path":"/tmp/a.html"}},"events":EVENTS})",
       {ok + R"("capture.completed","data":{"output_path":"/tmp/a.html"}})",
        ok + R"("capture.saved","data":{"output_path":"/tmp/c.html"}})"}},
      {"a relative path in an event",
       false,
       R"({"request_id":"r","exit_code":0,"events":EVENTS})",
       {ok + R"("capture.saved","data":{"output_path":"/tmp/a.html"}})",
        ok + R"("capture.saved","data":{"output_path":"rel"}})", ok + R"("capture.finished","data":{"exit_code":0}})"}},
  };
  // Both generations, as the stateless members come after the spliced events and must still be in
  // place.
  for (const bool stateless : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stateless ? ", stateless" : ""));
      const auto with = [&](const std::string& events) {
        std::string record = c.record;
        // The search is case-sensitive, so it passes over the key "events" and finds the
        // 6-character placeholder.
        record.replace(record.find("EVENTS"), 6, events);
        return record;
      };
      std::string values = "[";
      PrewrittenEvents prewritten;
      for (const auto& e : c.events) {
        // A size of 1 means that just the opening bracket is there, so the first event gets no
        // comma. The closing bracket is added where the list is used, which makes no events come
        // out as [].
        values += (values.size() > 1 ? "," : "") + e;
        prewritten.append(json(e));
      }
      // The return type is spelled out because the two returns have different types, which a
      // lambda could not deduce.
      const auto outcome = [&](const std::string& record) -> HandlerOutcome {
        if (c.failed) return std::unexpected(json(record));
        return json(record);
      };
      // The reference line, with the newline that ends a reply in the output added by hand.
      const std::string whole =
          to_compact(assemble_tool_result(outcome(with(values + "]")), ResultShaping::capture, stateless, "1.2.3")) +
          "\n";

      // Copied first because the call below both uses the marker and hands over `prewritten`, and
      // the order in which arguments are evaluated is not fixed.
      const std::string marker = prewritten.marker;
      // The marker takes the place of the events array as a JSON string; to_compact adds its
      // quotes and any escapes.
      auto result =
          assemble_capture_result(outcome(with(to_compact(Value(marker)))), std::move(prewritten), stateless, "1.2.3");
      char path[] = "/tmp/ilvo-mcp-spliced-XXXXXX";
      const int fd = ::mkstemp(path);
      ASSERT_GE(fd, 0);
      {
        // The inner scope ends `output` before the file is read back.
        McpOutput output(fd, true);
        // A new flag is unset, so the reply is not held back. The finished line contains the
        // events twice, escaped inside the text item and plain in structuredContent, and both
        // places must match the reference.
        ASSERT_TRUE(write_reply_unless_cancelled(output, result.result, CancelFlag(),
                                                 ReadyText{result.marker, result.text_marker, result.json}));
      }
      std::ifstream in(path, std::ios::binary);
      const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ::unlink(path);
      // Comparing bytes rather than parsed JSON also catches differences in escaping, member order
      // and the final newline.
      EXPECT_EQ(written, whole);
    }
  }
}

}  // namespace
}  // namespace ilvo::mcp::test
