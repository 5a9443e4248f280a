// Page-read selection: units, tables, the overview spread, the match
// expansion, field-mode selection and the links, on small fixtures.
#include <gtest/gtest.h>

#include "../src/page_read_stages.h"
#include "ilvo/client/page_read.h"
#include "page_read_fixtures.h"

namespace {

using namespace ilvo::client::page_read;
using page_read_test::heading;
using page_read_test::item;
using page_read_test::link;
using page_read_test::observation;

// The part of a ReadUnit that the Units table compares. Both first and last are item indices and
// last is included, so {1, 3, true} covers items 1, 2 and 3. The defaulted comparison lets whole
// vectors go into one EXPECT_EQ.
struct UnitShape {
  std::size_t first, last;
  bool intact;
  friend bool operator==(const UnitShape&, const UnitShape&) = default;
};

// Drops the other members of a unit, such as table_context, so a difference there does not show in
// the Units test.
std::vector<UnitShape> shapes(const std::vector<ReadUnit>& units) {
  std::vector<UnitShape> out;
  for (const auto& u : units) out.push_back({u.first, u.last, u.intact});
  return out;
}

// Keeps the order of the entries and drops their scores. The lists expected below therefore fix
// the order of selection as well as which items were taken.
std::vector<std::size_t> indices(const std::vector<Entry>& entries) {
  std::vector<std::size_t> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of UnitShape. A failure then reads like [1-3 intact] instead of raw bytes.
void PrintTo(const UnitShape& u, std::ostream* os) {
  *os << "[" << u.first << "-" << u.last << (u.intact ? " intact]" : "]");
}

// Contexts get ids in order of first appearance, through the table's growth;
// a repeat (adjacent or not) and a lookup give the same id.
TEST(PageReadFacts, ContextIdsSurviveGrowthAndRepeats) {
  // Three items per round give 900 items but only 302 distinct contexts, enough to make the table
  // grow while ids are already handed out.
  std::vector<ilvo::client::ObservationContent> content;
  for (int i = 0; i < 300; ++i) {
    content.push_back(item("text", "t", "main > section: Part " + std::to_string(i)));
    content.push_back(item("text", "t", "main > section: Part " + std::to_string(i)));  // adjacent repeat
    content.push_back(item("text", "t", i % 2 ? "  main > list  " : ""));             // far repeat, trimmed, empty
  }
  const ItemFacts facts = read_facts(content);
  ASSERT_EQ(facts.id_context.size(), 302u);  // the empty one, 300 sections, the list
  // Checks both directions: from an item through its id back to the context text, and from the
  // text to the same id.
  for (std::size_t i = 0; i < content.size(); ++i) {
    EXPECT_EQ(facts.id_context[facts.context_id[i]], facts.context[i]) << i;
    if (!facts.context[i].empty()) {
      EXPECT_EQ(facts.ids.find(facts.context[i], facts.id_context), facts.context_id[i]);
    }
  }
  // The first item already gets id 1, because id 0 belongs to the empty context even though an
  // item without a context comes only later. Part 0 and Part 1 then take 1 and 2, which leaves 3
  // for the list.
  EXPECT_EQ(facts.context_id[0], 1u);
  EXPECT_EQ(facts.context_id[5], 3u);  // the list came third
  // A context that was never read gives npos. Part 299 is the last one added.
  EXPECT_EQ(facts.ids.find("main > section: Part 300", facts.id_context), npos);
}

// The expected units cover the items in order, without gaps or overlaps. A list item, row or cell
// is intact even when it stands alone; headings, paragraphs, loose text and the table name are
// not.
TEST(PageReadSelect, Units) {
  struct Case {
    std::string name;
    std::vector<ilvo::client::ObservationContent> content;
    std::vector<UnitShape> units;
  };
  // Path segments count as a whole, not as prefixes: after item C, "ul > li" joins the unit but
  // "ul > live" starts a new one. Likewise c3 lies under row 2, so it joins r2 and not r1.
  const Case cases[] = {
      {"a list item takes the items nested below its li",
       {heading("H", 2, "main"), item("item", "A", "main > list"), item("text", "a1", "main > list > li"),
        item("text", "a2", "main > list > li > span"), item("item", "B", "main > list"),
        item("paragraph", "P", "main")},
       {{0, 0, false}, {1, 3, true}, {4, 4, true}, {5, 5, false}}},
      {"a row with a row segment takes its cells, up to the next row",
       {item("table", "Prices", "main"), item("table_row", "r1", "main > table: Prices > row: 1"),
        item("table_cell", "c1", "main > table: Prices > row: 1 > cell"),
        item("table_cell", "c2", "main > table: Prices > row: 1 > cell"),
        item("table_row", "r2", "main > table: Prices > row: 2"),
        item("table_cell", "c3", "main > table: Prices > row: 2 > cell")},
       {{0, 0, false}, {1, 3, true}, {4, 5, true}}},
      {"a row without a row segment uses its child tr; a lone cell stands alone",
       {item("table_row", "r", "table"), item("table_cell", "c", "table > tr"),
        item("table_cell", "d", "table > tr > td"), item("table_cell", "e", "grid")},
       {{0, 2, true}, {3, 3, true}}},
      {"the extension stops at an empty context, a list item and an unrelated path",
       {item("item", "A", "ul"), item("text", "x", "ul > li"), item("text", "y"), item("item", "B", "ul"),
        item("text", "z", "ul > li"), item("item", "C", "ul"), item("text", "w", "ul > li"),
        item("text", "v", "ul > live")},
       {{0, 1, true}, {2, 2, false}, {3, 4, true}, {5, 6, true}, {7, 7, false}}},
      {"a list item whose next item is not under an li stands alone",
       {item("listitem", "A", "ul"), item("text", "x", "ul > div"), item("list_item", "B")},
       {{0, 0, true}, {1, 1, false}, {2, 2, true}}},
      {"no content, no units", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shapes(build_units(c.content)), c.units) << c.name;
}

// The arguments are the number of positions and the number of picks. With several picks both ends
// are included and the rest are rounded down: for 40 and 6, pick k is k * 39 / 5, so k = 1 gives
// 7.8 and thus 7. A single pick is the first position, and asking for more than there are gives
// each position once.
TEST(PageReadSelect, Spread) {
  EXPECT_EQ(spread(0, 3), std::vector<std::size_t>{});
  EXPECT_EQ(spread(5, 0), std::vector<std::size_t>{});
  EXPECT_EQ(spread(5, 1), std::vector<std::size_t>{0});
  EXPECT_EQ(spread(3, 5), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(spread(40, 6), (std::vector<std::size_t>{0, 7, 15, 23, 31, 39}));
}

// Item 0 is a paragraph, since the i > 0 test keeps it from becoming a heading. The items have no
// context, so only kind and position can steer the overview.
ilvo::client::ObservationOperationData forty_items() {
  std::vector<ilvo::client::ObservationContent> content;
  for (int i = 0; i < 40; ++i)
    content.push_back(i % 10 == 0 && i > 0 ? heading("H" + std::to_string(i), 2)
                                           : item("paragraph", "p" + std::to_string(i)));
  return observation(std::move(content));
}

// Picks are returned by position, not in the order they were made. For a limit of 6, the ends 0
// and 39 and the headings 10 and 30 make four; the spread of 40 over 6 offers 0 again, then 7 and
// 15, which fill the remaining two places.
TEST(PageReadSelect, OverviewSpread) {
  const auto data = forty_items();  // headings at 10, 20, 30
  struct Case {
    std::uint64_t max_sections;
    std::vector<std::size_t> items;
  };
  const Case cases[] = {
      // Ends, two spread headings (10, 30), then spread items until 6.
      {6, {0, 7, 10, 15, 30, 39}},
      // With 2 sections one heading still comes: three items.
      {2, {0, 10, 39}},
      {1, {0}},
      {3, {0, 10, 39}},
  };
  for (const auto& c : cases) {
    // No query means an overview, and the last argument leaves field mode off. The available count
    // stays 40 whatever the limit cuts.
    const auto sel = select(data.observation, std::nullopt, c.max_sections, false);
    EXPECT_EQ(indices(sel.items), c.items) << c.max_sections;
    EXPECT_EQ(sel.available_content, 40u);
  }
  EXPECT_EQ(select(data.observation, std::nullopt, 40, false).items.size(), 40u);
}

// Items 0 to 13 are navigation list entries and 14 to 23 are body text. Links 0 to 13 belong to
// the navigation, and link 14 is the one in main.
TEST(PageReadSelect, OverviewOmitsAuxiliaryLists) {
  std::vector<ilvo::client::ObservationContent> content;
  std::vector<ilvo::client::ObservationElement> elements;
  for (int i = 0; i < 14; ++i) {
    content.push_back(item("item", "Nav " + std::to_string(i), "navigation > list"));
    elements.push_back(link("Nav " + std::to_string(i), "/nav/" + std::to_string(i), "navigation > list"));
  }
  for (int i = 0; i < 10; ++i) content.push_back(item("paragraph", "Body " + std::to_string(i), "main"));
  elements.push_back(link("Home", "/", "main"));
  const auto data = observation(content, elements);

  // The limit of 24 equals the number of items, so nothing is lost to the cap and whatever is
  // missing was left out by the auxiliary rule.
  const auto sel = select(data.observation, std::nullopt, 24, false);
  EXPECT_TRUE(sel.auxiliary_omission);
  EXPECT_EQ(sel.auxiliary_blocks, 14u);
  EXPECT_EQ(indices(sel.items), (std::vector<std::size_t>{14, 15, 16, 17, 18, 19, 20, 21, 22, 23}));
  ASSERT_EQ(sel.links.size(), 1u);
  EXPECT_EQ(sel.links[0].element, 14u);
  EXPECT_EQ(sel.omitted_links, 14u);
  EXPECT_EQ(sel.available_links, 15u);   // counted before the omission
  EXPECT_EQ(sel.intact_candidates, 0u);  // the lists are the only intact units

  // A query, too few lists or too few other items turn it off.
  EXPECT_FALSE(select(data.observation, "body", 24, false).auxiliary_omission);
  // Each variant starts from a fresh copy and changes the content alone; the 15 links stay. Here
  // 11 list entries remain beside 10 others, and that is too few, while 14 were enough above.
  auto fewer_lists = data;
  fewer_lists.observation.content.erase(fewer_lists.observation.content.begin(),
                                        fewer_lists.observation.content.begin() + 3);
  EXPECT_FALSE(select(fewer_lists.observation, std::nullopt, 24, false).auxiliary_omission);
  // Keeps all 14 list entries but only 7 of the 10 body items, so this time it is the other side
  // that falls short.
  auto fewer_others = data;
  fewer_others.observation.content.resize(14 + 7);
  EXPECT_FALSE(select(fewer_others.observation, std::nullopt, 24, false).auxiliary_omission);
  // Only "aside", "header", "footer" or "navigation" first, with a "list" segment.
  EXPECT_TRUE(is_auxiliary_context(" footer > div > list "));
  EXPECT_FALSE(is_auxiliary_context("main > navigation > list"));
  EXPECT_FALSE(is_auxiliary_context("navigation > listing"));
}

// Results stand in order of selection: the match, then the label or heading it brings, then the
// items that follow it. That is why {1, 0} lists a later item first.
TEST(PageReadSelect, MatchExpansion) {
  struct Case {
    std::string name;
    std::vector<ilvo::client::ObservationContent> content;
    std::string query;
    std::vector<std::size_t> items;
  };
  // The rating cases use different contexts on purpose, so the label rule, which needs the same
  // context, cannot explain the result. In the run of following items, p6 is not taken although
  // its kind is allowed, because t5 comes before it. In the scoring case the heading at 2 wins and
  // brings item 3 along, which puts 3 ahead of the equally worded item 1.
  const Case cases[] = {
      {"the text before a match in the same context comes first after it",
       {item("text", "Label", "form: x"), item("paragraph", "the match", "form: x")},
       "match",
       {1, 0}},
      {"the label is not taken across contexts",
       {item("text", "Label", "form: y"), item("paragraph", "the match", "form: x")},
       "match",
       {1}},
      {"the nearest related heading, skipping an unrelated nearer one",
       {heading("Main", 2, "main"), heading("Side", 2, "aside"), item("paragraph", "the match", "main > section")},
       "match",
       {2, 0}},
      {"following items: any two, then only list, paragraph and quote kinds",
       {item("paragraph", "the match"), item("text", "t1"), item("text", "t2"), item("paragraph", "p3"),
        item("blockquote", "q4"), item("text", "t5"), item("paragraph", "p6")},
       "match",
       {0, 1, 2, 3, 4}},
      {"following items stop at a heading and at an incompatible context",
       {item("paragraph", "the match", "main"), item("item", "a"), item("item", "b", "main"),
        item("item", "c", "aside"), item("item", "d", "main")},
       "match",
       {0, 1, 2}},
      {"following items stop at a heading",
       {item("paragraph", "the match"), item("item", "a"), heading("Next", 2), item("item", "b")},
       "match",
       {0, 1}},
      {"a rating value brings the item before it",
       {item("paragraph", "Metascore", "main > a"), item("text", "4.5/5", "main > b")},
       "rating",
       {1, 0}},
      {"a rating value after a match comes along, whatever the query",
       {item("paragraph", "Critic consensus", "a"), item("text", "87%", "b"), item("text", "Fresh", "c")},
       "consensus",
       {0, 1}},
      {"higher scores first, ties by position; each item once",
       {item("paragraph", "apple"), item("paragraph", "apple pie"), heading("Apple pie", 2),
        item("paragraph", "apple pie")},
       "apple pie",
       {2, 3, 1, 0}},
      {"nothing scores: nothing is selected", {item("paragraph", "nothing here")}, "match", {}},
  };
  for (const auto& c : cases) {
    const auto data = observation(c.content);
    EXPECT_EQ(indices(select(data.observation, c.query, 24, false).items), c.items) << c.name;
  }
}

// Field mode treats intact units differently from loose text. An intact unit that matches is taken
// without its neighbours, and one that merely came along is dropped from the final selection.
TEST(PageReadSelect, FieldModeSelection) {
  const auto data = observation({
      heading("Billing", 2, "form: Billing"), item("text", "Price", "form: Billing"),
      item("paragraph", "12 USD", "form: Billing"), item("item", "Price list", "main > list"),
      item("item", "Other", "main > list"), item("paragraph", "Unit price."),
      item("item", "Cheap"),  // taken by the run after "Unit price." but scores 0
  });
  const auto sel = select(data.observation, "  price ", 24, true);
  // There is one score per item, in item order. The padded query is trimmed first, and case does
  // not matter: "Price", "Price list" and "Unit price." each get 1.
  EXPECT_EQ(sel.scores, (std::vector<std::uint64_t>{0, 1, 0, 1, 0, 1, 0}));
  // Item 1 expands (heading, following paragraph); item 3 is intact and comes
  // alone; item 5 expands into 6, whose intact unit scored nothing.
  EXPECT_EQ(indices(sel.items), (std::vector<std::size_t>{1, 0, 2, 3, 5, 6}));
  // Items 0 and 2 scored 0 as well, yet they stay, because a heading and a paragraph are not
  // intact units. Item 6 is a list item, so it goes.
  EXPECT_EQ(indices(sel.selected), (std::vector<std::size_t>{1, 0, 2, 3, 5}));
  EXPECT_TRUE(sel.links.empty());
  EXPECT_TRUE(sel.content_matched);
}

TEST(PageReadSelect, FieldModeCompletesATableWithTheRowsItSkipped) {
  // The caption holds the field; the rows come along by expansion, are
  // skipped as intact units that scored nothing, and return by completion.
  const auto data = observation({
      item("table_caption", "Price list 42", "main > table: Prices"),
      item("table_row", "Basic 10", "main > table: Prices"),
      item("table_row", "Pro 20", "main > table: Prices"),
  });
  const auto sel = select(data.observation, "42", 24, true);
  EXPECT_EQ(indices(sel.items), (std::vector<std::size_t>{0, 1, 2}));
  // An entry is an index with its score. The caption carries the 1 for the match, and the rows
  // added by completion carry 0.
  EXPECT_EQ(sel.selected, (std::vector<Entry>{{0, 1}, {1, 0}, {2, 0}}));
  EXPECT_EQ(sel.available_content, 3u);

  // Runs the same data through the renderer: rows with a score of 0 must still reach the markdown,
  // so a zero must not be read as "not selected" later on.
  const auto read = ilvo::client::render_page_read_markdown(data, "42", 4096, 24, true);
  for (const char* row : {"Basic 10", "Pro 20"}) EXPECT_NE(read.markdown.find(row), std::string::npos) << row;
}

// A table: its name, caption and first row are its context units.
ilvo::client::ObservationOperationData price_table() {
  // No row has cells here, so each item is a unit of its own and unit indices equal item indices.
  // The first table is 1 to 5, with the name, caption and first row at 1 to 3; the paragraph at 6
  // lies between the tables, and the second table is 7 and 8.
  return observation({
      heading("Plans", 2, "main"),
      item("table", "Prices", "main"),
      item("table_caption", "Monthly prices", "main > table: Prices"),
      item("table_row", "Plan | Price", "main > table: Prices > row: 1"),
      item("table_row", "Basic | 5 USD", "main > table: Prices > row: 2"),
      item("table_row", "Pro | 12 USD", "main > table: Prices > row: 3"),
      item("paragraph", "Prices include tax.", "main"),
      item("table", "Other", "main"),
      item("table_row", "x | y", "main > table: Other > row: 1"),
  });
}

TEST(PageReadSelect, TablesAndTheirContext) {
  const auto data = price_table();
  {
    // Only row 5 contains "pro". It brings the heading at 0, but neither row 4 before it nor the
    // paragraph after it.
    const auto sel = select(data.observation, "pro", 24, false);
    ASSERT_EQ(sel.tables.size(), 2u);
    EXPECT_EQ(sel.tables[0].units, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sel.tables[0].context_units, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(sel.tables[1].units, (std::vector<std::size_t>{7, 8}));
    // A unit outside any table maps to npos, so check this before using the value as an index into
    // tables.
    EXPECT_EQ(sel.table_of[6], npos);
    EXPECT_EQ(indices(sel.selected), (std::vector<std::size_t>{5, 0}));
    // Candidates: the row, the heading and the table's three context units.
    EXPECT_EQ(sel.available_content, 5u);
    // Of the candidates 0, 1, 2, 3 and 5, only the rows 3 and 5 are intact.
    EXPECT_EQ(sel.intact_candidates, 2u);
    // The context units are flagged instead of being added to selected, which holds just the row
    // and the heading. They still count as candidates.
    for (std::size_t u : {1, 2, 3}) EXPECT_TRUE(sel.units[u].table_context) << u;
    EXPECT_FALSE(sel.units[5].table_context);
  }
  {
    // A match in the caption completes the table with score 0 entries.
    const auto sel = select(data.observation, "monthly", 24, false);
    // The heading comes in with the score of the caption that brought it, not with a score of its
    // own. Completion then adds the rest of the table by position, each at 0.
    EXPECT_EQ(sel.selected, (std::vector<Entry>{{2, 136}, {0, 136}, {1, 0}, {3, 0}, {4, 0}, {5, 0}}));
    EXPECT_EQ(sel.available_content, 6u);
  }
}

TEST(PageReadSelect, LinksAreMergedScoredAndCapped) {
  // The first two links differ only in ways that must not matter: doubled and outer spaces, a
  // missing against an empty context, and the order of the states.
  auto a = link("Home  page", " /home ", std::nullopt, false);
  a.states = {"b", "a"};
  auto b = link("Home page", "/home", "", true);
  b.states = {"a", "b"};
  auto with_value = link("Home page", "/home");
  with_value.states = {"a", "b"};
  // An empty value is not the same as no value, so this link must not merge with the first two.
  with_value.value = "";
  auto genre = link("Rock", "https://x.test/GENRES/rock/");
  auto label = link("Indie", "/label/indie");
  // A blank destination drops the link. The later ones keep their original element index, which is
  // why "Rock music" is still 6 below.
  auto no_destination = link("Nowhere", "  ");
  const auto data = observation({item("paragraph", "Unrelated text")},
                                {a, b, with_value, genre, label, no_destination, link("Rock music", "/rock")});

  {
    const auto sel = select(data.observation, std::nullopt, 24, false);
    ASSERT_EQ(sel.links.size(), 5u);  // a and b are one link; the value makes another
    EXPECT_EQ(sel.links[0].element, 0u);
    EXPECT_TRUE(sel.links[0].in_viewport);  // OR-ed from b
    EXPECT_EQ(sel.links[1].element, 2u);
    EXPECT_FALSE(sel.links_matched);
  }
  {
    // "genre" makes /genres/ links (ASCII case ignored) worth 6; "Rock music" scores by name.
    const auto sel = select(data.observation, "rock genre", 24, false);
    // Once some link scores, those that score nothing are left out, so the home and label links
    // are gone.
    ASSERT_EQ(sel.links.size(), 2u);
    EXPECT_EQ(sel.links[0].element, 3u);  // "Rock": 8 for the token "rock"
    // The 6 for the genre path is not added on top of the name match; the result is 8, not 14.
    EXPECT_EQ(sel.links[0].score, 8u);
    EXPECT_EQ(sel.links[1].element, 6u);
    EXPECT_TRUE(sel.links_matched);
    EXPECT_EQ(select(data.observation, "genre", 24, false).links[0].score, 6u);
    // The plural in the query still finds the /label/ path, as the name "Indie" has nothing in
    // common with it.
    EXPECT_EQ(select(data.observation, "labels", 24, false).links[0].element, 4u);
  }
  // No link scores: all of them when no content matched, none when some did.
  EXPECT_EQ(select(data.observation, "zebra", 24, false).links.size(), 5u);
  EXPECT_TRUE(select(data.observation, "unrelated", 24, false).links.empty());
  // The cap comes after counting what was available.
  const auto capped = select(data.observation, std::nullopt, 2, false);
  // The section limit caps the links too, not just the content.
  EXPECT_EQ(capped.links.size(), 2u);
  EXPECT_EQ(capped.available_links, 5u);
}

// Having no content must not suppress the links: the single link stays both without a query and
// with one.
TEST(PageReadSelect, EmptyObservation) {
  const auto data = observation({}, {link("Only", "/only")});
  for (const auto& query : {std::optional<std::string_view>{}, std::optional<std::string_view>{"only"}}) {
    const auto sel = select(data.observation, query, 24, false);
    EXPECT_TRUE(sel.units.empty());
    EXPECT_TRUE(sel.items.empty());
    EXPECT_TRUE(sel.selected.empty());
    EXPECT_EQ(sel.links.size(), 1u);
  }
}

}  // namespace
