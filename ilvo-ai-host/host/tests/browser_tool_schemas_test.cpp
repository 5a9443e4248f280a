/*
 * Pins the JSON schemas the browser tools publish, across the variants that schema_variants()
 * builds. One test compares their whole text with a golden file. The others state single
 * properties outright: member order, the mode list with and without image support, and how numbers
 * are written. Each test builds its own variants and finds them by label, so a changed label
 * breaks lookups here as well as in the golden file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "browser_tool_variants.h"
#include "ilvo/host/browser_tools.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

using kit::json::Value;

// Both read and, in update mode, rewritten, so an update lands in the very directory the build
// passes in as test data.
const std::string golden_path = std::string(ILVO_HOST_TEST_DATA_DIR) + "/schemas/browser_tool_schemas.json";

// Keys come out in the object's iteration order, unsorted, because the order itself is what the
// callers compare.
std::vector<std::string> property_keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.as_object()) out.push_back(k);
  return out;
}

// Needs a schema that is an object with a "properties" member; the lookup result is dereferenced
// directly.
std::vector<std::string> property_order(const Value& schema) {
  return property_keys(*schema.as_object().find("properties"));
}

// Every variant's schema, byte for byte, against the golden file (one
// "tool variant": schema member per line). ILVO_UPDATE_GOLDEN=1 rewrites it.
TEST(BrowserToolSchemas, EveryVariantMatchesTheGolden) {
  std::string text = "{\n";
  const auto variants = testing::schema_variants();
  // The comma goes after each entry but the last, since JSON allows no trailing comma and the text
  // is parsed again below.
  for (std::size_t i = 0; i < variants.size(); ++i)
    text += kit::json::to_text(Value(variants[i].label)) + ":" + kit::json::to_text(variants[i].schema) +
            (i + 1 < variants.size() ? ",\n" : "\n");
  text += "}\n";
  // Being set is enough, whatever the value. The temporary stream closes at the end of this
  // statement, so the new text is on disk before the same path is opened for reading.
  if (std::getenv("ILVO_UPDATE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << text;
  std::ifstream in(golden_path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  const auto want = kit::json::from_text<Value>(golden.str());
  // Has to stop the test here, because want is dereferenced from the loop on.
  ASSERT_TRUE(want) << want.error().to_string();
  for (const auto& v : variants) {
    const Value* w = want->as_object().find(v.label);
    ASSERT_TRUE(w) << v.label;
    // Both sides go through to_text, so whitespace in the golden file does not count; nor does the
    // order of its labels, as entries are looked up by name.
    EXPECT_EQ(kit::json::to_text(v.schema), kit::json::to_text(*w)) << v.label;
  }
  // The loop finds variants the golden file lacks; the size finds golden entries whose variant is
  // gone.
  EXPECT_EQ(want->as_object().size(), variants.size());
}

// Swap removal puts the last property into the freed slot. For ilvo_navigate, dropping session_id
// moves wait to third place, dropping profile then moves timeout to fourth, and dropping proxy
// moves mode to fifth: url, navigation, wait, timeout, mode.
TEST(BrowserToolSchemas, PinnedSchemasHideSessionPropertiesBySwapRemoval) {
  const auto v = testing::schema_variants();
  auto order = [&](std::string_view label) {
    for (const auto& x : v)
      if (x.label == label) return property_order(x.schema);
    ADD_FAILURE() << label;
    return std::vector<std::string>{};
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(order("ilvo_navigate supported"),
            (S{"url", "navigation", "session_id", "profile", "proxy", "mode", "timeout", "wait"}));
  EXPECT_EQ(order("ilvo_navigate pinned supported"), (S{"url", "navigation", "wait", "timeout", "mode"}));
  EXPECT_EQ(order("ilvo_observe pinned supported"), (S{"wait", "mode", "timeout"}));
  EXPECT_EQ(order("ilvo_current_page pinned"), (S{"wait", "timeout"}));
  EXPECT_EQ(order("ilvo_read"), (S{"url", "profile", "session_id", "query", "timeout", "wait"}));
  EXPECT_EQ(order("ilvo_read pinned"), (S{"url", "timeout", "wait", "query"}));
  EXPECT_EQ(order("ilvo_capture pinned"), (S{"url", "html_mode", "query", "max_chars", "timeout", "wait"}));
  EXPECT_EQ(order("ilvo_wait_and_act pinned supported"),
            (S{"wait", "wait_for", "action", "mode", "timeout", "poll_interval"}));
  // From session_id, profile, task, url, query: query replaces session_id, then url replaces
  // profile, which leaves query, url, task.
  EXPECT_EQ(order("ilvo_begin_task pinned"), (S{"query", "url", "task"}));
  EXPECT_EQ(order("ilvo_begin_task"), (S{"session_id", "profile", "task", "url", "query"}));
  EXPECT_EQ(order("ilvo_recall"), (S{"evidence_ids", "query", "fields"}));
  EXPECT_EQ(order("ilvo_action supported").back(), "finish_when");
  // Recall puts "items" before the counts for evidence_ids, after them for fields.
  for (const auto& x : v)
    if (x.label == "ilvo_recall") {
      const auto& p = x.schema.as_object().find("properties")->as_object();
      EXPECT_EQ(property_keys(*p.find("evidence_ids")), (S{"type", "items", "minItems", "maxItems", "description"}));
      EXPECT_EQ(property_keys(*p.find("fields")), (S{"type", "minItems", "maxItems", "items", "description"}));
    }
  EXPECT_EQ(order("ilvo_delegate_browser").back(), "finish_when");
}

TEST(BrowserToolSchemas, ModesNarrowWithoutImageSupport) {
  for (const auto& v : testing::schema_variants()) {
    const Value* properties = v.schema.as_object().find("properties");
    const Value* mode = properties->as_object().find("mode");
    if (!mode) continue;
    // A tool that has a mode but no image suffix in its label counts as lacking images and is held
    // to the two-mode list.
    const bool images = v.label.ends_with(" supported");
    EXPECT_EQ(kit::json::to_text(*mode->as_object().find("enum")),
              images ? R"(["auto","semantic","hybrid","visual"])" : R"(["auto","semantic"])")
        << v.label;
    EXPECT_EQ(kit::json::to_text(*mode->as_object().find("default")), "\"auto\"") << v.label;
  }
  // Without a "mode" property the narrowing adds one, as a schema builder
  // that forgot it would want.
  const Value added =
      limit_modes_without_images(kit::json::Object{{"properties", kit::json::Object{}}}, CapabilitySupport::unknown);
  EXPECT_EQ(kit::json::to_text(added), R"({"properties":{"mode":{"enum":["auto","semantic"]}}})");
}

TEST(BrowserToolSchemas, NumbersAreIntegersExceptThePollInterval) {
  for (const auto& v : testing::schema_variants()) {
    const std::string text = kit::json::to_text(v.schema);
    const bool wait_and_act = v.label.starts_with("ilvo_wait_and_act");
    // Finds whole numbers written as doubles, such as 60.0, while 0.1 and 0.5 pass.
    EXPECT_EQ(text.find(".0"), std::string::npos) << v.label;
    // Compares two booleans, so the fragment must appear in the ilvo_wait_and_act variants and
    // must be absent from the others.
    EXPECT_EQ(text.find(R"("minimum":0.1,"maximum":2,"default":0.5)") != std::string::npos, wait_and_act) << v.label;
  }
}

}  // namespace
}  // namespace ilvo::host
