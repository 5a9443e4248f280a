/*
 * These tests fix the text that the host shows or records for its tools: the published catalog,
 * the activity titles and details, the address taken from a result, and the bounded receipt. The
 * catalog is compared byte for byte with a golden file, once in process and once through the
 * executable, so both must change together with that file. The remaining tests call the text
 * helpers directly, mostly through tables that mix normal input with malformed arguments, odd
 * whitespace and multi-byte characters at a limit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ilvo/host/activity_labels.h"
#include "ilvo/host/tool_catalog.h"
#include "kit/json/json.h"
#include "test_support/run_process.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;

// Binary mode keeps line endings as stored, which the exact comparisons rely on. A file that
// cannot be opened yields an empty string, so those comparisons fail rather than throw.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string catalog_golden = std::string(ILVO_HOST_TEST_DATA_DIR) + "/tool_catalog.json";

TEST(ToolCatalog, MatchesTheGoldenLine) {
  // The golden line holds the texts as written for the tools: "unknown" in
  // the image-support gap, nothing after "profiles: ", a raw en dash.
  EXPECT_EQ(kit::json::to_text(tool_catalog()) + "\n", read_file(catalog_golden));
}

TEST(ProcessToolsCommand, PrintsTheCatalogAsOneLine) {
  const auto out = test_support::run_process({ILVO_AI_HOST_EXE, "tools"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, read_file(catalog_golden));
  EXPECT_NE(out.out.find("1–32"), std::string::npos);
  EXPECT_EQ(out.err, "");
}

// The views point at string literals in the table; an empty detail means the activity must have
// none.
struct ActivityCase {
  std::string_view name;
  std::string_view arguments;
  std::string_view title;
  std::optional<std::string_view> detail;
};

TEST(ToolActivity, TitleAndDetailByToolName) {
  // A usable url wins over the query, and blank or non-string values are skipped: a url of two
  // spaces falls through to " Pro plan ", which is trimmed. Arguments that do not parse in full
  // lose the detail but keep the tool's title. For a list of actions the first one decides, so
  // type followed by click reads as typing. Action and tool names match by exact case, and a name
  // without its own title gets the general one.
  const ActivityCase cases[] = {
      {"ilvo_read", R"({"url":"  ","query":" Pro plan "})", "Reading a page", "Pro plan"},
      {"ilvo_read", R"({"url":"https://a.example/","query":"x"})", "Reading a page", "https://a.example/"},
      {"ilvo_read", R"({"url":7,"query":"\u3000"})", "Reading a page", std::nullopt},
      {"ilvo_read", "not json", "Reading a page", std::nullopt},
      {"ilvo_read", R"({"url":"u"} x)", "Reading a page", std::nullopt},
      {"ilvo_read", R"(["https://a.example/"])", "Reading a page", std::nullopt},
      {"ilvo_find", R"({"role":"button"})", "Searching the current page", "button"},
      {"ilvo_status", R"({"url":"u"})", "Checking browser readiness", std::nullopt},
      {"ilvo_recall", R"({"query":"price"})", "Recalling saved page evidence", "price"},
      {"ilvo_capture", R"({"url":"https://b.example/"})", "Visiting a page", "https://b.example/"},
      {"ilvo_observe", "{}", "Inspecting the current page", std::nullopt},
      {"ilvo_navigate", R"({"navigation":"back"})", "Visiting and inspecting a page", "back"},
      {"ilvo_current_page", "{}", "Reading the current page", std::nullopt},
      {"ilvo_recall_visual", R"({"observation_id":"o"})", "Recalling a visual baseline", std::nullopt},
      {"ilvo_action", "not json", "Interacting with the page", std::nullopt},
      {"ilvo_action", R"({"actions":[{"action":"type","ref":" e4 "},{"action":"click"}]})", "Typing in a field",
       "Element e4"},
      {"ilvo_action", R"({"actions":[{"action":" click "}]})", "Clicking an element", std::nullopt},
      {"ilvo_action", R"({"actions":[{"action":"Click"}]})", "Interacting with the page", std::nullopt},
      {"ilvo_action", R"({"action":"wait"})", "Waiting for the page", std::nullopt},
      {"ilvo_wait_and_act", "not json", "Waiting to interact with the page", std::nullopt},
      {"ilvo_wait_and_act",
       R"({"wait_for":{"query":" Ready "},"action":{"action":"type","name":"  Email   address "}})",
       "Waiting to type in \u201cEmail address\u201d", "Ready"},
      {"ilvo_wait_and_act", R"({"action":{"action":"scroll"}})", "Waiting to interact with the page", std::nullopt},
      {"ilvo_begin_task", R"({"url":"u"})", "Using a browser tool", std::nullopt},
      {"ilvo_notifications", "{}", "Using a browser tool", std::nullopt},
      {"ILVO_READ", R"({"url":"u"})", "Using a browser tool", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = tool_activity("call-1", c.name, c.arguments, 2);
    EXPECT_EQ(a.id, "call-1");
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.title, c.title) << c.name << " " << c.arguments;
    EXPECT_EQ(a.detail, c.detail ? std::optional<std::string>(*c.detail) : std::nullopt)
        << c.name << " " << c.arguments;
  }
}

tk::ToolOutput text_output(std::string text) { return tk::ToolOutput::text(std::move(text)); }

TEST(ReceiptUrl, FromTheJsonObjectOrThePageLine) {
  struct Case {
    tk::ToolOutput output;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {tk::ToolOutput::json(kit::json::Object{{"url", ""}}), ""},
      {tk::ToolOutput::json(kit::json::Object{{"url", " https://a.example/ "}}), " https://a.example/ "},
      {tk::ToolOutput::json(kit::json::Object{{"url", 5}}), std::nullopt},
      {text_output("PAGE ftp://x title\nPAGE https://a.example/ more words\nPAGE http://b/"), "https://a.example/"},
      {text_output("PAGE http:/ short\nPAGE https:/ x"), std::nullopt},
      {text_output("PAGE http://\r\n"), "http://"},
      {text_output("PAGE https://"), "https://"},
      {text_output("page https://a.example/\n PAGE https://a.example/\nPAGE"), std::nullopt},
      {text_output("OBSERVATION o1\nPAGE \u3000https://c.example/\u3000title"), "https://c.example/"},
      {tk::ToolOutput{{tk::TextBlock{"intro"}, tk::JsonBlock{kit::json::Object{{"url", "https://j/"}}},
                       tk::TextBlock{"PAGE https://t/"}}},
       "https://t/"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_url(c.output), c.url) << c.output.render();
}

TEST(ActivityLabels, DoneFormsAndPersonalisedTargets) {
  EXPECT_EQ(completed_tool_activity("ilvo_read", "{}"), "Read page");
  EXPECT_EQ(completed_tool_activity("ilvo_status", "{}"), "Browser is ready");
  EXPECT_EQ(completed_tool_activity("ilvo_current_page", "{}"), "Read the current page");
  EXPECT_EQ(completed_tool_activity("ilvo_action", R"({"actions":[{"action":"press"}]})"), "Pressed a key");
  // Arguments that do not parse still give a finished form, just without the kind of action.
  EXPECT_EQ(completed_tool_activity("ilvo_action", "{"), "Interacted with the page");
  EXPECT_EQ(completed_tool_activity("ilvo_wait_and_act", R"({"action":{"action":"select","name":"Size"}})"),
            "Selected in \u201cSize\u201d");
  EXPECT_EQ(completed_tool_activity("ilvo_begin_task", "{}"), "Finished browser tool");

  // One character over the bound of 80: the first 80 stay and an ellipsis is added, while exactly
  // 80 pass unchanged.
  const std::string long_name(81, 'x');
  EXPECT_EQ(bounded_target_label(long_name), std::string(80, 'x') + "\u2026");
  EXPECT_EQ(bounded_target_label(std::string(80, 'x')), std::string(80, 'x'));
  EXPECT_EQ(bounded_target_label(" \t\n"), std::nullopt);
  // Separators count as whitespace: the two in the middle collapse into one space and the trailing
  // one is dropped.
  EXPECT_EQ(bounded_target_label("Pay\x1e\u2028now\x1c"), "Pay now");
  // The bound counts characters, not bytes: 79 letters plus two é make 81, so one é is kept whole
  // before the ellipsis.
  EXPECT_EQ(bounded_target_label(std::string(79, 'a') + "éé"), std::string(79, 'a') + "é\u2026");

  // The same activity runs through all the steps below, so a call that must change nothing is
  // checked against the title left by the one before.
  ToolActivity a{"c", "Clicking an element", "Element e1", 0};
  // The flag picks the tense: false gives the running form, true the finished one.
  personalize_action_activity(a, "ilvo_action", R"({"actions":[{"action":"click","ref":"e1"}]})", false, " Buy   now ");
  EXPECT_EQ(a.title, "Clicking \u201cBuy now\u201d");
  EXPECT_EQ(a.detail, "Element e1");
  personalize_action_activity(a, "ilvo_action", R"({"actions":[{"action":"hover"}]})", true, "   ");
  EXPECT_EQ(a.title, "Clicking \u201cBuy now\u201d");  // a blank label names nothing
  // Only the title of an action tool takes a label, so this one stays as it was.
  personalize_action_activity(a, "ilvo_observe", "{}", true, "Menu");
  EXPECT_EQ(a.title, "Clicking \u201cBuy now\u201d");
  // An action without a wording of its own still takes the label, in the general form.
  personalize_action_activity(a, "ilvo_action", R"({"action":"drag"})", true, "Menu");
  EXPECT_EQ(a.title, "Interacted with \u201cMenu\u201d");

  // ASCII letters and digits survive; the underscore, the hyphen and é are dropped.
  EXPECT_EQ(collect_redacted_chars("api_Key-2é"), "apiKey2");
  EXPECT_EQ(first_chars("héllo", 2), "hé");
}

TEST(ReceiptFields, FlattenWithinTheBound) {
  // The empty text block adds no blank line, the JSON block is joined as text, and images are
  // listed apart. An image without a media type falls back to application/octet-stream.
  const tk::ToolOutput mixed{{tk::TextBlock{""}, tk::JsonBlock{kit::json::Object{{"a", 1}}},
                              tk::ImageBlock{"image/png", "iVBO"}, tk::ImageBlock{"", "AAAA"}, tk::TextBlock{"end"}}};
  const auto f = receipt_fields(mixed);
  EXPECT_EQ(f.text, "{\"a\":1}\nend");
  EXPECT_EQ(f.images, (std::vector<std::pair<std::string, std::string>>{{"image/png", "iVBO"},
                                                                        {"application/octet-stream", "AAAA"}}));
  EXPECT_FALSE(f.incomplete);

  // 300000 bytes of text: cut at 262144 or below, on a character boundary.
  std::string big = std::string(262143, 'a') + "é" + std::string(37855, 'b');
  // Nothing from the block after the cut may appear behind the truncation mark.
  const auto cut = receipt_fields(tk::ToolOutput{{tk::TextBlock{big}, tk::TextBlock{"later"}}});
  EXPECT_TRUE(cut.incomplete);
  EXPECT_EQ(cut.text, std::string(262143, 'a') + "\n\u2026 <truncated>");

  // Text that fills the limit exactly is complete and gets no mark.
  const auto exact = receipt_fields(text_output(std::string(receipt_text_limit, 'z')));
  EXPECT_FALSE(exact.incomplete);
  EXPECT_EQ(exact.text.size(), receipt_text_limit);
}

}  // namespace
}  // namespace ilvo::host
