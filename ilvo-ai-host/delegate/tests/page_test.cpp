/*
 * Checks how an observation is condensed for the model. First passages picks trimmed, distinct
 * texts from the content blocks and then from the element names, within limits on length, count
 * and total size. Then structured_page sorts those passages and the exposed controls into groups
 * by context and adds coverage figures. Passage ids come from the position in the selected list,
 * so the two calls must work on the same observation.
 */
#include "ilvo/host/delegate/page.h"

#include <gtest/gtest.h>

#include "kit/json/json.h"

namespace ilvo::host::delegate {
namespace {

using client::ObservationContent;
using client::ObservationElement;
using client::PageObservation;

// Without a context the block is distinct from one with the same text and any named context.
ObservationContent block(std::string text, std::optional<std::string> context = {}, std::string kind = "text") {
  return ObservationContent{.kind = std::move(kind), .context = std::move(context), .text = std::move(text)};
}

ObservationElement element(std::string ref, std::string role, std::string name,
                           std::optional<std::string> context = {}) {
  return ObservationElement{
      .ref = std::move(ref), .role = std::move(role), .name = std::move(name), .context = std::move(context)};
}

// Drops kind and context, so the table below compares texts alone; the separate check after the
// loop covers the other two fields.
std::vector<std::string> texts(const std::vector<Passage>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.text);
  return out;
}

TEST(DelegatePage, PassageSelection) {
  struct Case {
    std::string_view name;
    std::vector<ObservationContent> content;
    std::vector<ObservationElement> elements;
    std::vector<std::string> expected;
  };
  // One byte over the longest accepted text and exactly at it. The length is measured after
  // trimming: full_text still passes with a wide Unicode space in front.
  const std::string long_text(2049, 'x');
  const std::string full_text(2048, 'y');
  // In the second case seven candidates give four passages. The pairs with contexts a, b and none
  // come from the blocks; the heading and the elements e1 and e3 repeat one of them. Element e2
  // adds context c, its name matching only after trimming. An empty element name, as in the third
  // case, gives no passage.
  const Case cases[] = {
      {"blank and over-long texts are skipped whole",
       {block(" \n\t\u00a0"), block(" " + long_text + " "), block("\u2003" + full_text), block("  kept  ")},
       {},
       {full_text, "kept"}},
      {"the pair of context and text decides, never the kind",
       {block("Price", "a"), block("Price", "b"), block("Price", "a", "heading"), block("Price")},
       {element("e1", "button", "Price", "a"), element("e2", "button", " Price ", "c"), element("e3", "link", "Price")},
       {"Price", "Price", "Price", "Price"}},
      {"content before element names, in list order",
       {block("one")},
       {element("e1", "button", "two"), element("e2", "link", "")},
       {"one", "two"}},
  };
  for (const auto& c : cases) {
    PageObservation o;
    o.content = c.content;
    o.elements = c.elements;
    EXPECT_EQ(texts(passages(o)), c.expected) << c.name;
  }
  PageObservation o;
  o.content = {block("Price", "a")};
  o.elements = {element("e1", "button", "Price", "c")};
  // A passage made from an element takes the element's role as its kind.
  const auto ps = passages(o);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[1], (Passage{"button", "Price", "c"}));
}

TEST(DelegatePage, SelectionStopsAtItsBounds) {
  // The 65th candidate is not taken, short as it is.
  PageObservation count;
  for (int i = 0; i < 70; ++i) count.content.push_back(block("t" + std::to_string(i)));
  const auto by_count = passages(count);
  ASSERT_EQ(by_count.size(), 64u);
  EXPECT_EQ(by_count.back().text, "t63");

  // 7 x 2,000 bytes, then one that passes 16,000: the selection ends there,
  // and the short text after it is not taken either.
  PageObservation bytes;
  // Each block uses a different letter, since equal texts in the same context would collapse into
  // one passage.
  for (char c = 'a'; c < 'h'; ++c) bytes.content.push_back(block(std::string(2000, c)));
  // 14,000 and 2,001 make 16,001, one byte too many. The short text would have fitted with 14,005,
  // which shows that selection stops at the first overflow instead of looking for smaller texts.
  bytes.content.push_back(block(std::string(2001, 'h')));
  bytes.content.push_back(block("short"));
  EXPECT_EQ(passages(bytes).size(), 7u);

  // Exactly 16,000 bytes is within the bound.
  bytes.content[7] = block(std::string(2000, 'h'));
  EXPECT_EQ(passages(bytes).size(), 8u);
}

TEST(DelegatePage, EmptyObservation) {
  PageObservation o;
  o.id = "obs1";
  o.viewport = {.css_width = 1280, .css_height = 800};
  // An empty page still has all its fields, with zero counts and an empty list of groups. The
  // comparison is on text, so the order of the keys is part of what is checked.
  EXPECT_EQ(
      kit::json::to_text(structured_page(o, {}, passages(o))),
      R"({"observation_id":"obs1","title":"","document_sequence":0,)"
      R"("viewport":{"css_width":1280,"css_height":800,"scroll_x":0,"scroll_y":0,"document_width":0,"document_height":0},)"
      R"("coverage":{"scope":"current observation","observation_truncated":false,"omitted_nodes":0,"clipped_text":0,)"
      R"("selected_passages":0,"available_content":0,"exposed_controls":0,"available_controls":0},"groups":[]})");
}

TEST(DelegatePage, GroupsByContextWithGlobalPassageIds) {
  PageObservation o;
  o.id = "o";
  o.title = "Plans";
  o.document_sequence = 7;
  o.truncated = true;
  o.omitted_node_count = 3;
  o.clipped_text_count = 2;
  // Ids are given before grouping: the blocks become passages 0 to 3 and the names Buy, Docs and
  // Email 4 to 6. The second Buy repeats a pair and gets none.
  o.content = {block("Pro", "b", "heading"), block("intro"), block("Team", "a"), block("$20", "b")};
  o.elements = {
      element("e1", "button", "Buy", "b"), element("e2", "link", "Docs"), element("e3", "textbox", "Email", "a"),
      element("e1", "button", "Buy", "b"),  // listed once per occurrence
  };
  // Set but empty, which must appear as an empty string, while the unset value of e1 appears as
  // null.
  o.elements[2].value = "";
  o.elements[2].states = {"focused", "required"};
  o.elements[2].in_viewport = true;
  o.elements[1].destination = "https://x.example/docs";
  // e2 is left out, so its name is still a passage but its destination does not show up among the
  // controls.
  const std::set<std::string> exposed = {"e1", "e3", "e9"};  // e9 matches nothing
  const auto page = structured_page(o, exposed, passages(o));
  const auto& coverage = *page.find("coverage");
  // Controls are counted per occurrence: e1 twice and e3 once make three exposed out of four
  // listed.
  EXPECT_EQ(kit::json::to_text(coverage),
            R"({"scope":"current observation","observation_truncated":true,"omitted_nodes":3,"clipped_text":2,)"
            R"("selected_passages":7,"available_content":4,"exposed_controls":3,"available_controls":4})");
  // Groups are sorted by context, with the empty one first, while ids keep their page-wide
  // numbers. That is why the first group holds passages 1 and 5.
  EXPECT_EQ(
      kit::json::to_text(*page.find("groups")),
      R"([{"content":[{"id":"passage_1","kind":"text","text":"intro"},{"id":"passage_5","kind":"link","text":"Docs"}],)"
      R"("controls":[],"context":""},)"
      R"({"content":[{"id":"passage_2","kind":"text","text":"Team"},{"id":"passage_6","kind":"textbox","text":"Email"}],)"
      R"("controls":[{"ref":"e3","role":"textbox","name":"Email","states":["focused","required"],"value":"",)"
      R"("destination":null,"in_viewport":true}],"context":"a"},)"
      R"({"content":[{"id":"passage_0","kind":"heading","text":"Pro"},{"id":"passage_3","kind":"text","text":"$20"},)"
      R"({"id":"passage_4","kind":"button","text":"Buy"}],)"
      R"("controls":[{"ref":"e1","role":"button","name":"Buy","states":[],"value":null,"destination":null,"in_viewport":false},)"
      R"({"ref":"e1","role":"button","name":"Buy","states":[],"value":null,"destination":null,"in_viewport":false}],)"
      R"("context":"b"}])");
}

TEST(DelegatePage, AnElementRepeatingABlockAddsNoPassageButStaysAControl) {
  PageObservation o;
  o.content = {block("Subscribe", "footer")};
  // The same text and context as the block, so deduplication applies to the passages only; the
  // control must remain, or the model could not choose it.
  o.elements = {element("e1", "button", "Subscribe", "footer")};
  const auto ps = passages(o);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(
      kit::json::to_text(*structured_page(o, {"e1"}, ps).find("groups")),
      R"([{"content":[{"id":"passage_0","kind":"text","text":"Subscribe"}],"controls":[{"ref":"e1","role":"button",)"
      R"("name":"Subscribe","states":[],"value":null,"destination":null,"in_viewport":false}],"context":"footer"}])");
}

}  // namespace
}  // namespace ilvo::host::delegate
