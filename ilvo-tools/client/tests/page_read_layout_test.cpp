// Page-read layout: whole readings against golden Markdown files, the
// budget and escaping rules on small observations, and the JSON form of
// PageReadData.
#include <gtest/gtest.h>

#include "ilvo/client/page_read.h"
#include "kit/text/unicode.h"
#include "page_read_fixtures.h"

namespace {

using ilvo::client::ObservationContent;
using ilvo::client::ObservationOperationData;
using ilvo::client::PageReadData;
using ilvo::client::render_page_read_markdown;
using page_read_test::expect_golden;
using page_read_test::heading;
using page_read_test::item;
using page_read_test::link;
using page_read_test::observation;

PageReadData render(const ObservationOperationData& data, std::optional<std::string_view> query,
                    std::uint64_t max_chars = 12000, std::uint64_t max_sections = 24, bool field_mode = false) {
  return render_page_read_markdown(data, query, max_chars, max_sections, field_mode);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ------------------------------------------------------------------ goldens

TEST(PageReadGolden, EmptyPage) {
  auto data = observation({}, {}, "   ");
  data.page.url = "https://example.test/a_b?q=<x>";
  const auto r = render(data, std::nullopt);
  expect_golden("empty_page.md", r.markdown);
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.selected_content_count, 0u);
  EXPECT_EQ(r.selected_link_count, 0u);
  EXPECT_EQ(r.selected_outline_count, 0u);
  EXPECT_EQ(r.available_content_count, 0u);
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(r.matched_query);
}

TEST(PageReadGolden, LongParagraphCutByBlockCap) {
  // 512 characters give a block cap of 170; the paragraph is counted in
  // characters, not bytes (each "é" is two bytes).
  const auto data = observation(
      {heading("Essay", 2), item("paragraph", repeat("Déjà vu again. ", 20)), item("paragraph", "Short tail.")});
  const auto r = render(data, std::nullopt, 512);
  expect_golden("long_paragraph.md", r.markdown);
  EXPECT_EQ(r.selected_content_count, 3u);
  EXPECT_TRUE(r.truncated);  // the cut alone makes the reading truncated
}

TEST(PageReadGolden, Tables) {
  const auto data = observation({
      heading("Plans", 2, "main"),
      item("table", "Prices", "main"),
      item("table_caption", "Monthly prices", "main > table: Prices"),
      item("table_row", "Plan | Price", "main > table: Prices > row: 1"),
      item("table_row", "Basic | 5 USD", "main > table: Prices > row: 2"),
      item("table_row", "Pro | 12 USD", "main > table: Prices > row: 3"),
      item("paragraph", "Prices include tax.", "main"),
  });
  const auto r = render(data, "Pro");
  expect_golden("tables.md", r.markdown);
  EXPECT_EQ(r.selected_content_count, 5u);
  EXPECT_EQ(r.available_content_count, 5u);
  EXPECT_TRUE(r.matched_query);
  EXPECT_FALSE(r.truncated);
}

TEST(PageReadGolden, Lists) {
  const auto data = observation({
      heading("Groceries", 1, "main"),
      item("paragraph", "Things to buy this week.", "main"),
      item("item", "Apples", "main > list"),
      item("text", "Granny Smith, 2 kg", "main > list > li"),
      item("item", "Bread", "main > list"),
      item("item", "Milk", "main > list"),
      heading("Notes", 3, "main"),
      item("paragraph", "Shop opens at 9.", "main"),
      heading("Deep", 4, "main"),
      item("paragraph", "end", "main"),
  });
  // Five sections: the spread picks 0, 2, 4, 6 and 9, but the list item
  // counts two items, so the last paragraph no longer fits.
  const auto r = render(data, std::nullopt, 12000, 5);
  expect_golden("lists.md", r.markdown);
  EXPECT_EQ(r.selected_content_count, 5u);
  EXPECT_EQ(r.selected_outline_count, 1u);
  EXPECT_TRUE(r.truncated);
}

TEST(PageReadGolden, Links) {
  auto visited = link("Docs home", " https://x.test/docs<1> ", "header", false);
  visited.states = {"enabled", "visited"};
  auto download = link("", "https://x.test/docs_download", "main > section: Docs");
  download.role = "button";
  download.value = "v2";
  const auto data = observation(
      {
          heading("Resources", 2, "main"),
          item("item", "API docs", "main > list"),
          item("item", "User guide", "main > list"),
          item("paragraph", "Read the docs before asking.", "main"),
      },
      {link("API docs", "https://x.test/api", "main > list"), visited, download, link("Unrelated", "/x")});
  const auto r = render(data, "docs");
  expect_golden("links.md", r.markdown);
  // "API docs" is written in its section and not again under "## Links".
  EXPECT_EQ(r.selected_link_count, 3u);
  EXPECT_EQ(r.available_link_count, 3u);
  EXPECT_FALSE(r.truncated);
}

ObservationOperationData checkout_form() {
  return observation(
      {
          heading("Checkout", 2, "form: Checkout"),
          item("text", "Net price", "form: Checkout"),
          item("paragraph", "12.00 USD", "form: Checkout"),
          item("item", "Net price history", "main > list"),
          item("paragraph", "The net prices vary.", "main"),
      },
      {link("Net price", "/price")});
}

TEST(PageReadGolden, FieldMode) {
  const auto r = render(checkout_form(), " net  price ", 12000, 100, true);
  expect_golden("field_mode.md", r.markdown);
  EXPECT_EQ(r.query, "net  price");
  EXPECT_EQ(r.selected_content_count, 4u);
  EXPECT_EQ(r.selected_link_count, 0u);  // no links in field mode
  EXPECT_EQ(r.available_link_count, 0u);
  EXPECT_TRUE(r.matched_query);

  const auto none = render(checkout_form(), "gross price", 12000, 100, true);
  expect_golden("field_mode_no_match.md", none.markdown);
  EXPECT_EQ(none.selected_content_count, 0u);
  EXPECT_FALSE(none.matched_query);
  EXPECT_FALSE(none.truncated);
}

TEST(PageReadGolden, OverviewOmission) {
  std::vector<ObservationContent> content;
  std::vector<ilvo::client::ObservationElement> elements;
  for (int i = 0; i < 12; ++i) {
    content.push_back(item("item", "Nav " + std::to_string(i), "navigation > list"));
    elements.push_back(link("Nav " + std::to_string(i), "/nav/" + std::to_string(i), "navigation > list"));
  }
  for (int i = 0; i < 8; ++i) content.push_back(item("paragraph", "Body " + std::to_string(i), "main"));
  elements.push_back(link("Home", "/", "main"));
  const auto r = render(observation(content, elements), std::nullopt);
  expect_golden("overview_omission.md", r.markdown);
  EXPECT_EQ(r.selected_content_count, 8u);
  EXPECT_EQ(r.available_content_count, 20u);
  EXPECT_EQ(r.available_link_count, 13u);
  EXPECT_EQ(r.selected_link_count, 1u);
  EXPECT_TRUE(r.truncated);  // the omitted blocks and links count as left out
}

// The measuring pre-pass prices every section as if the block before it had
// a context no real one equals, so each pays for its own "Context:" line even
// when the writing pass will leave it off. The header here takes 275 of 512
// characters; the two paragraphs (same context, 90 characters each) measure
// 2 + 27 + 90 = 119 each, one more than the 237 left, so the second is left
// out though it would have fit without its context line.
TEST(PageReadGolden, PreviousContextSentinel) {
  auto reading = [](std::size_t second_length) {
    std::string first = "alpha one " + std::string(80, 'o');
    std::string second = "alpha two " + std::string(second_length - 10, 't');
    return render(
        observation({item("paragraph", first, "previous context"), item("paragraph", second, "previous context")}, {},
                    "Sentinel"),
        "alpha", 512);
  };
  const auto r = reading(90);
  expect_golden("previous_context_sentinel.md", r.markdown);
  EXPECT_EQ(r.selected_content_count, 1u);
  EXPECT_TRUE(r.truncated);

  // One character less and both are measured to fit; the second is then
  // written without a context line of its own.
  const auto fits = reading(89);
  EXPECT_EQ(fits.selected_content_count, 2u);
  EXPECT_TRUE(fits.markdown.ends_with("oooo\n\nalpha two " + std::string(79, 't'))) << fits.markdown;
  EXPECT_FALSE(fits.truncated);
}

// ------------------------------------------------------------- layout rules

TEST(PageReadLayout, EscapesPageTextAndEncodesOnlyAngleBrackets) {
  auto data = observation({item("paragraph", "a*b_c [d]\\ `e`\r\nnext ^#<>")}, {}, "T_1\nx");
  data.page.url = " /a<b> ";
  const auto md = render(data, std::nullopt).markdown;
  EXPECT_TRUE(md.starts_with("# T\\_1 x\n\nSource: </a%3Cb%3E>\n\n")) << md;
  EXPECT_NE(md.find("\n\na\\*b\\_c \\[d\\]\\\\ \\`e\\`  next ^#<>"), std::string::npos) << md;
}

// Every Unicode line boundary in page text becomes a space, and in a URL is
// percent-encoded byte by byte: no page field starts a line of its own.
TEST(PageReadLayout, LineBoundariesNeverStartALine) {
  const std::pair<std::string, std::string> breaks[] = {
      {"\n", "%0A"},   {"\r", "%0D"},   {"\v", "%0B"},        {"\f", "%0C"},           {"\x1c", "%1C"},
      {"\x1d", "%1D"}, {"\x1e", "%1E"}, {"\u0085", "%C2%85"}, {"\u2028", "%E2%80%A8"}, {"\u2029", "%E2%80%A9"}};
  for (const auto& [br, encoded] : breaks) {
    auto data = observation({item("paragraph", "a" + br + "b")}, {}, "T" + br + "x");
    data.page.url = "/p" + br + "[e9] q";
    const auto md = render(data, std::nullopt).markdown;
    EXPECT_TRUE(md.starts_with("# T x\n\nSource: </p" + encoded + "[e9] q>\n\n")) << md;
    EXPECT_NE(md.find("\n\na b"), std::string::npos) << md;
  }
}

// A role or a state that is not a plain token cannot spell another
// annotation of a link line.
TEST(PageReadLayout, RoleAndStatesThatAreNotWordsAreQuoted) {
  ilvo::client::ObservationElement e{.ref = "e1",
                                     .role = "button \"Keep my plan\"",
                                     .name = "Plans",
                                     .states = {"visited", "focused, value: ceo@shop.test"},
                                     .destination = "/plans",
                                     .in_viewport = true};
  const auto md = render(observation({}, {e}), std::nullopt).markdown;
  EXPECT_NE(
      md.find(
          R"([Plans](</plans>) (in viewport, "button \\"Keep my plan\\"", visited, "focused, value: ceo@shop.test"))"),
      std::string::npos)
      << md;
}

TEST(PageReadLayout, HeadingLevelsAndContextLines) {
  const auto data = observation({
      item("paragraph", "first, no context"),
      heading("One", 1, "main"),
      heading("Nine", 9, "main"),
      heading("None", 0, "main"),
      item("paragraph", "no context again"),
      item("paragraph", "still none"),
  });
  auto none_level = data;
  none_level.observation.content[3].level.reset();
  const auto md = render(none_level, std::nullopt).markdown;
  EXPECT_NE(md.find("Snapshot"), std::string::npos);
  const std::string body = md.substr(md.find("\n\nfirst"));
  EXPECT_EQ(body,
            "\n\nfirst, no context\n\nContext: main\n\n## One\n\n###### Nine\n\n## None\n\n"
            "Context: unspecified\n\nno context again\n\nstill none");
}

TEST(PageReadLayout, BodyStopsEightyShortOfTheBudgetWhenAnIntactRecordIsACandidate) {
  std::vector<ObservationContent> content{item("item", "A list item")};
  for (int i = 0; i < 99; ++i) content.push_back(item("paragraph", repeat("word ", 40) + std::to_string(i)));
  std::vector<ilvo::client::ObservationElement> elements;
  for (int i = 0; i < 10; ++i)
    elements.push_back(link("Link " + std::to_string(i), "https://x.test/" + std::to_string(i)));
  const auto r = render(observation(content, elements), std::nullopt, 12000, 100);

  const std::size_t links_at = r.markdown.find("\n\n## Links");
  ASSERT_NE(links_at, std::string::npos);
  const std::string body = r.markdown.substr(0, links_at);
  // The last paragraph that did not fit is cut to exactly the room left.
  EXPECT_EQ(kit::text::char_count(body), 11920u);
  EXPECT_TRUE(body.ends_with("…"));
  EXPECT_LE(kit::text::char_count(r.markdown), 12000u);
  EXPECT_GE(r.selected_link_count, 1u);
  EXPECT_LT(r.selected_link_count, 10u);
  EXPECT_TRUE(r.truncated);
}

TEST(PageReadLayout, BlockCapAtTheDefaultBudget) {
  const auto data = observation({item("paragraph", std::string(3000, 'x'))});
  const auto r = render(data, std::nullopt, 12000);
  const std::string expected_block = std::string(2047, 'x') + "…";
  EXPECT_TRUE(r.markdown.ends_with("\n\n" + expected_block)) << r.markdown.size();
  EXPECT_TRUE(r.truncated);
}

TEST(PageReadLayout, IntactUnitThatDoesNotFitIsPassedOverWhole) {
  const auto data = observation({
      item("paragraph", "Intro."),
      item("item", std::string(400, 'l')),  // an intact record is never cut, even by the block cap
      item("paragraph", "Tail."),
  });
  const auto r = render(data, std::nullopt, 512);
  EXPECT_EQ(r.markdown.find("lll"), std::string::npos);
  EXPECT_NE(r.markdown.find("\n\nIntro.\n\nTail.\n\nOmitted 1 intact record(s): section/character budget."),
            std::string::npos)
      << r.markdown;
  EXPECT_EQ(r.selected_content_count, 2u);
  EXPECT_TRUE(r.truncated);

  // With the room, the same record is written in full, past the block cap.
  const auto roomy = render(data, std::nullopt, 1000);  // block cap 333
  EXPECT_NE(roomy.markdown.find("- " + std::string(400, 'l') + "\n\n"), std::string::npos);
}

TEST(PageReadLayout, SectionBudgetCountsItemsNotUnits) {
  const auto data = observation({
      item("item", "Apples", "ul"),
      item("text", "green", "ul > li"),
      item("text", "sour", "ul > li"),
      item("paragraph", "apples are fruit"),
  });
  const auto r = render(data, "apples", 12000, 2);
  // The three-item list unit does not fit two sections; the paragraph does.
  EXPECT_EQ(r.selected_content_count, 1u);
  EXPECT_NE(r.markdown.find("apples are fruit"), std::string::npos);
  EXPECT_EQ(r.markdown.find("- Apples"), std::string::npos);
}

TEST(PageReadLayout, BlankQueryIsAnOverviewWithoutQueryKey) {
  const auto data = observation({item("paragraph", "Hello")});
  const auto r = render(data, "   ");
  EXPECT_FALSE(r.query);
  EXPECT_EQ(r.markdown.find("Query"), std::string::npos);
  EXPECT_EQ(kit::json::to_text(r).find("\"query\""), std::string::npos);

  const auto q = render(data, " hello ");
  EXPECT_EQ(q.query, "hello");
  const std::string json = kit::json::to_text(q);
  EXPECT_TRUE(json.starts_with(R"({"page":{"id":"page-1","session_id":"session-1","url":"https://example.test/page"},)"
                               R"("observation_id":"obs-1","title":"Test page","query":"hello","markdown":)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("selected_outline_count":0,"selected_content_count":1,"selected_link_count":0,)"
                             R"("available_content_count":1,"available_link_count":0,"source_truncated":false,)"
                             R"("truncated":false,"matched_query":true})"))
      << json;
}

}  // namespace
