/*
 * Checks lookups in the reviewed OpenAI model catalog and the reader that validates its text.
 * Lookups return a pointer into one shared catalog, or null for an unknown id. The reader is fed
 * small provider catalogs, each altered in one respect, and must either accept them or give the
 * exact message. The last test runs the built-in text through that same reader.
 */
#include "brask/config/openai_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brask/config/catalog_texts.h"

namespace {

using brask::provider::load_openai_catalog;
using brask::provider::openai_metadata;
using brask::provider::OpenAIModelStatus;

TEST(OpenAICatalog, LooksUpTheReviewedRows) {
  const auto* m = openai_metadata("gpt-4o");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->display_name, "GPT-4o");
  // This model has no reasoning efforts, so its default must be absent, while the speed list is
  // filled and has a default.
  EXPECT_TRUE(m->reasoning_efforts.empty());
  EXPECT_EQ(m->speeds, (std::vector<std::string>{"standard", "priority"}));
  EXPECT_EQ(m->default_reasoning, std::nullopt);
  EXPECT_EQ(m->default_speed, "standard");
  EXPECT_EQ(m->status, OpenAIModelStatus::active);

  const auto* sol = openai_metadata("gpt-6-sol");
  ASSERT_NE(sol, nullptr);
  EXPECT_EQ(sol->reasoning_efforts, (std::vector<std::string>{"none", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(sol->default_reasoning, "medium");
  EXPECT_EQ(openai_metadata("o1")->speeds, std::vector<std::string>{"standard"});

  // Exact, whole, case-sensitive ids; a verified id without a reviewed row has none.
  for (const char* miss : {"GPT-4o", "gpt-4o ", " gpt-4o", "gpt-4", "gpt-5.3-codex", ""})
    EXPECT_EQ(openai_metadata(miss), nullptr) << miss;
  // A repeated lookup gives the same address, so callers may hold on to the pointer.
  EXPECT_EQ(openai_metadata("gpt-4o"), m);
}

TEST(OpenAICatalog, ConcurrentFirstLookupsShareOneCatalog) {
  std::vector<const brask::provider::OpenAIModelMetadata*> seen(8);
  {
    // The jthreads join when this block ends, so all eight slots are written before they are read.
    // Each thread touches only its own slot.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = openai_metadata("gpt-5.5"); });
  }
  for (const auto* m : seen) {
    ASSERT_NE(m, nullptr);
    // Equal addresses mean that all threads were given the same catalog.
    EXPECT_EQ(m, seen[0]);
  }
}

// A provider catalog whose reviewed section holds one row; `row` and `head`
// replace the defaults.
std::string doctored(std::string row, std::string head = R"("schemaVersion": 1, "revision": 1)") {
  // The outer key is in snake case while the reviewed section uses camel case. `head` replaces the
  // version and revision members together, so a case can change, repeat or drop either one.
  return R"({"schema_version": 1, "providers": [], "reviewed_openai": {)" + head + R"(, "reviewedAt": "2026-10-07",
    "models": {"m": )" +
         row + "}}}";
}

const std::string kRow =
    R"({"displayName": "M", "reasoningEfforts": ["low", "high"], "speeds": ["standard", "flex"],
        "status": "active", "defaultReasoning": "low", "defaultSpeed": "standard", "source": "https://x"})";

// Works on a copy and changes the first match only; a `from` that is not found makes replace throw
// instead of leaving the row as it was.
std::string with(std::string row, const std::string& from, const std::string& to) {
  row.replace(row.find(from), from.size(), to);
  return row;
}

TEST(OpenAICatalog, RejectsDoctoredTexts) {
  const std::string head = "Invalid bundled OpenAI model catalog: ";
  const std::string empty = head + "Unsupported or empty OpenAI model catalog";
  const std::string defaults = head + "Model defaults must be supported capabilities";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doctored(kRow), "ok"},
      // Catalog checks.
      {doctored(kRow, R"("schemaVersion": 2, "revision": 1)"), empty},
      {doctored(kRow, R"("schemaVersion": 1, "revision": 0)"), empty},
      {R"({"reviewed_openai": {"schemaVersion": 1, "revision": 1, "models": {}}})", empty},
      // Row checks.
      {doctored(with(kRow, R"("defaultReasoning": "low")", R"("defaultReasoning": null)")), defaults},
      {doctored(with(kRow, R"("defaultReasoning": "low")", R"("defaultReasoning": "medium")")), defaults},
      {doctored(with(kRow, R"("defaultSpeed": "standard")", R"("defaultSpeed": "priority")")), defaults},
      {doctored(with(kRow, R"(["standard", "flex"])", R"(["standard", "fast"])")), defaults},
      {doctored(with(kRow, R"(["low", "high"])", R"(["minimal", "low"])")), defaults},
      {doctored(with(kRow, R"("displayName": "M")", R"("displayName": "")")), defaults},
      {doctored(with(kRow, R"(["standard", "flex"])", "[]")), defaults},
      {doctored(
           with(with(kRow, R"(["low", "high"])", "[]"), R"("defaultReasoning": "low")", R"("defaultReasoning": null)")),
       "ok"},
      // Reading errors.
      {doctored(with(kRow, R"("defaultReasoning": "low", )", "")),
       head + "missing field `defaultReasoning` at line 3 column 78"},
      {doctored(with(kRow, R"("status": "active")", R"("status": "beta")")),
       head + "unknown variant `beta`, expected one of `active`, `deprecated`, `retired` at line 3 column 24"},
      {doctored(with(kRow, R"("speeds": ["standard", "flex"])", R"("speeds": "standard")")),
       head + "invalid type: string \"standard\", expected a sequence at line 2 column 98"},
      {doctored(kRow, R"("schemaVersion": 1, "revision": 1, "revision": 2)"),
       head + "duplicate field `revision` at line 1 column 104"},
      {doctored(kRow, R"("schemaVersion": 1)"), head + "missing field `revision` at line 3 column 107"},
      {R"({"providers": []})", head + "invalid type: null, expected struct OpenAIModelCatalog"},
      {R"({"reviewed_openai": 1})",
       head + "invalid type: integer `1`, expected struct OpenAIModelCatalog at line 1 column 21"},
      {"{\"reviewed_openai\": {\"schemaVersion\": 1\n", head + "EOF while parsing an object at line 2 column 0"},
      {doctored(kRow) + " x", head + "trailing characters at line 3 column 110"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = load_openai_catalog(text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), expected) << text;
  }
}

TEST(OpenAICatalog, BuiltInTextPassesItsChecks) {
  // Unlike openai_metadata, which ends the process when the built-in text is bad, this reader
  // returns the error, so a faulty edit shows up as a failed test with its reason.
  auto r = load_openai_catalog(brask::catalogs::provider_catalog_text());
  ASSERT_TRUE(r) << r.error().to_string();
  // Adding or removing a reviewed row, or raising the revision, means changing these two numbers
  // as well.
  EXPECT_EQ(r->models.size(), 32u);
  EXPECT_EQ(r->revision, 1u);
}

}  // namespace
