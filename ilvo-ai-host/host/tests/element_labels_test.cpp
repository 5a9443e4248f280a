// The element-label memory and the label of an action call's target.
#include <gtest/gtest.h>

#include "ilvo/host/element_labels.h"

namespace ilvo::host {
namespace {

// A non-empty "actions" array decides alone: if its first entry has no "ref", there is no label,
// even with a usable "ref" beside it. An empty array, or "actions" that is not an array, falls
// back to the outer "ref". Wrong types, unknown handles and broken JSON give no label instead of
// an error.
TEST(ElementLabels, TheTargetIsTheFirstActionOrTheArgumentsThemselves) {
  ElementLabels labels;
  labels.record("o1", {{"e3", "Search"}, {"e4", "Go"}, {"e9", "Top"}});
  const struct {
    std::string_view arguments;
    std::optional<std::string> label;
  } cases[] = {
      {R"({"observation_id":"o1","actions":[{"ref":"e3"},{"ref":"e4"}]})", "Search"},
      {R"({"observation_id":"o1","actions":[],"ref":"e9"})", "Top"},
      {R"({"observation_id":"o1","actions":{"ref":"e4"},"ref":"e9"})", "Top"},
      {R"({"observation_id":"o1","ref":"e4"})", "Go"},
      {R"({"observation_id":"o1","actions":[{"action":"wait"}],"ref":"e9"})", std::nullopt},
      {R"({"observation_id":"o1","actions":[{"ref":3}]})", std::nullopt},
      {R"({"observation_id":1,"ref":"e4"})", std::nullopt},
      {R"({"observation_id":"o2","ref":"e4"})", std::nullopt},
      {R"({"observation_id":"o1","ref":"e5"})", std::nullopt},
      {R"({"observation_id":"o1","ref":"e4")", std::nullopt},
      {"click e4", std::nullopt},
      {R"(["o1","e4"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(labels.label(c.arguments), c.label) << c.arguments;
}

TEST(ElementLabels, ThirtyThreeObservationsEvictTheOldestUnlessRecordedAgain) {
  ElementLabels labels;
  // One more than is kept: recording o33 pushes out o1, and o2 becomes the oldest.
  for (int i = 1; i <= 33; ++i) labels.record("o" + std::to_string(i), {{"e1", "L" + std::to_string(i)}});
  EXPECT_EQ(labels.order().size(), 32u);
  EXPECT_EQ(labels.find("o1", "e1"), std::nullopt);
  EXPECT_EQ(labels.find("o2", "e1"), "L2");
  EXPECT_EQ(labels.find("o33", "e1"), "L33");

  // Re-recording o2 makes it the newest (with its new labels): o3 goes next.
  labels.record("o2", {{"e7", "again"}});
  // An observation without labels takes a place like any other, so this one pushes out o3.
  labels.record("o34", {});
  EXPECT_EQ(labels.order().size(), 32u);
  EXPECT_EQ(labels.order().back(), "o34");
  EXPECT_EQ(labels.find("o2", "e7"), "again");
  // Recording again replaces the labels instead of merging them, so e1 is gone.
  EXPECT_EQ(labels.find("o2", "e1"), std::nullopt);
  EXPECT_EQ(labels.find("o3", "e1"), std::nullopt);
  EXPECT_EQ(labels.find("o4", "e1"), "L4");
}

}  // namespace
}  // namespace ilvo::host
