// The content of a finished call's result and the rebinding of reading
// results to it.
#include <gtest/gtest.h>

#include "host_events_text.h"

#include "ilvo/host/receipt_content.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

using testing::parse_json;

namespace tk = brask::harness::toolkit;
namespace json = kit::json;

// Text and JSON blocks are joined with a newline, images add nothing, and the result is parsed as
// a whole. That is why "[" and "1]", neither of them JSON alone, give [1], while text followed by
// an array becomes one string. With nothing to join, the content is the empty string.
TEST(ReceiptContent, JsonWhenTheJoinedTextIsJsonElseAString) {
  auto scope = ObservationScope::create();
  const struct {
    tk::ToolOutput output;
    std::string content;
  } cases[] = {
      {tk::ToolOutput::text(R"({"b":1, "a":[true]})"), R"({"b":1,"a":[true]})"},
      {tk::ToolOutput::text("The page says hello."), R"("The page says hello.")"},
      {tk::ToolOutput::json(parse_json(R"({"ok":true})")), R"({"ok":true})"},
      {tk::ToolOutput{
           {tk::TextBlock{"first"}, tk::ImageBlock{"image/png", "AAAA"}, tk::JsonBlock{parse_json("[1, 2]")}}},
       R"("first\n[1,2]")"},
      {tk::ToolOutput{{tk::TextBlock{"["}, tk::TextBlock{"1]"}}}, "[1]"},
      {tk::ToolOutput{}, R"("")"},
      {tk::ToolOutput{{tk::ImageBlock{"image/png", "AAAA"}}}, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(receipt_content(c.output, *scope)), c.content);
}

TEST(ReceiptContent, EachPartsReadingResultsMoveToTheJoinedText) {
  auto scope = ObservationScope::create();
  const auto selection = [](std::string_view keyed_by) {
    ReadingSelection s;
    // A selection finds its output by the fingerprint of that output's text, so it loses the link
    // once the text is joined with others unless it is keyed again.
    s.fingerprint = text_fingerprint(keyed_by);
    return s;
  };
  scope->reading().with([&](auto& snapshots) {
    ReadingSnapshot snap;
    snap.observation_id = "o1";
    // The first two match the parts of the output below; the third matches neither and must keep
    // its fingerprint.
    snap.selections = {selection("part one"), selection(R"({"k":1})"), selection("elsewhere")};
    snapshots.push_back(std::move(snap));
  });
  // The spaces inside the JSON are deliberate: the selection is keyed by the compact form, which
  // is also what the joined text contains.
  const tk::ToolOutput output{{tk::TextBlock{"part one"}, tk::JsonBlock{parse_json(R"({ "k" : 1 })")}}};
  EXPECT_EQ(joined_output_text(output), "part one\n{\"k\":1}");
  // The returned content is ignored here; the effect under test is the change to the scope's
  // snapshots.
  receipt_content(output, *scope);
  const auto snapshots = scope->reading_snapshots();
  const auto joined = text_fingerprint("part one\n{\"k\":1}");
  EXPECT_EQ(snapshots[0].selections[0].fingerprint, joined);
  EXPECT_EQ(snapshots[0].selections[1].fingerprint, joined);
  EXPECT_EQ(snapshots[0].selections[2].fingerprint, text_fingerprint("elsewhere"));
}

}  // namespace
}  // namespace ilvo::host
