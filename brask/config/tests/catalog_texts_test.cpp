// The committed catalog texts, as embedded: their bytes, counts and the rows
// other parts of the system rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brask/config/catalog_texts.h"
#include "kit/json/json.h"

namespace {

using kit::json::Value;

// Binary mode keeps line ends as they are in the file, which the byte comparison needs. A file
// that can't be opened is not reported here: the stream yields nothing and the result is an empty
// string, so the comparison in the test is what fails.
std::string slurp(const std::string& name) {
  std::ifstream in(std::string(BRASK_CATALOGS_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value. A
// parse error is therefore recorded with its text, but the caller carries on with whatever v
// holds.
Value parse(std::string_view text) {
  Value v;
  kit::json::Error e;
  EXPECT_TRUE(kit::json::parse(text, v, e)) << e.to_string();
  return v;
}

// Keeps the order in which as_object() yields the members. The tests compare the whole vector, so
// a missing, extra or moved member fails alike.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.as_object()) out.push_back(k);
  return out;
}

// The length must match exactly and the digits must be lower-case: "ab12" passes with n = 4,
// "AB12" and "ab1" do not.
bool is_hex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Whole texts are compared, so even a changed final newline in one of the committed files fails
// until the embedded copy matches again.
TEST(CatalogTexts, EmbeddedBytesAreTheCommittedFiles) {
  EXPECT_EQ(brask::catalogs::provider_catalog_text(), slurp("providers.json"));
  EXPECT_EQ(brask::catalogs::local_model_catalog_text(), slurp("local-models.json"));
  EXPECT_EQ(brask::catalogs::decision_model_catalog_text(), slurp("decision-models.json"));
}

// Dates, counts and first and last rows are pinned on purpose: an update of the provider catalog
// has to change these values along with it.
TEST(CatalogTexts, ProviderCatalogSections) {
  const Value c = parse(brask::catalogs::provider_catalog_text());
  EXPECT_EQ(keys(c),
            (std::vector<std::string>{"schema_version", "catalog_version", "generated_at", "minimum_ilvo_version",
                                      "verification_contract", "providers", "model_info", "reviewed_openai"}));
  EXPECT_EQ(c.find("catalog_version")->as_string(), "2026-08-25");
  EXPECT_EQ(c.find("generated_at")->as_string(), "2026-08-25T22:17:10Z");
  EXPECT_EQ(c.find("minimum_ilvo_version")->as_string(), "0.1.11");

  const Value& info = *c.find("model_info");
  EXPECT_EQ(info.find("imported_at")->as_string(), "2026-10-08T05:20:41+00:00");
  // Exact row counts for each provider, 499 in all, so a refresh of model_info that drops or adds
  // a single row shows up under its provider's name.
  const std::vector<std::pair<std::string, std::size_t>> counts = {
      {"openai", 53}, {"anthropic", 17}, {"gemini", 39}, {"openrouter", 390}};
  // Collects, over all four providers, the member names seen in at least one row. Nested shapes
  // get a name of their own: a cost with tiers adds "cost.tiers", and a reasoning option of type
  // "effort" adds "reasoning.effort".
  std::set<std::string> members;
  for (const auto& [provider, count] : counts) {
    const auto& models = info.find("providers")->find(provider)->find("models")->as_object();
    EXPECT_EQ(models.size(), count) << provider;
    for (const auto& [id, row] : models) {
      // The id is held twice, as the key of the row and inside it, and both must agree.
      EXPECT_EQ(row.find("id")->as_string(), id);
      for (const auto& k : keys(row)) members.insert(k);
      if (const Value* cost = row.find("cost"); cost->find("tiers")) members.insert("cost.tiers");
      if (const Value* options = row.find("reasoning_options"))
        for (const Value& o : options->as_array()) members.insert("reasoning." + o.find("type")->as_string());
    }
  }
  // Each shape has to occur somewhere in the catalog, not in every row. If the last row with an
  // "interleaved" member went away, the catalog would no longer cover that case and this check
  // would say so.
  for (const char* m : {"reasoning.effort", "reasoning.toggle", "reasoning.budget_tokens", "cost.tiers", "experimental",
                        "status", "canonical_model_id", "interleaved"})
    EXPECT_TRUE(members.count(m)) << m;

  const Value& reviewed = *c.find("reviewed_openai");
  EXPECT_EQ(reviewed.find("reviewedAt")->as_string(), "2026-10-07");
  const auto& rows = reviewed.find("models")->as_object();
  // ASSERT, because the next lines index rows 0 and 31, which exist only if the count holds.
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows[0].first, "gpt-6.1-sol");
  EXPECT_EQ(rows[31].first, "gpt-5-chat-latest");
  // The rows gpt-6.1-sol to gpt-5.6 carry a documentation link, the others none.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].second.find("source") != nullptr, i < 8) << i;
}

// The verified models, as the supported-models reader sees them: provider
// word, adapter, model id and display name, in text order.
TEST(CatalogTexts, VerifiedModelsAreTheSupportedModelsTable) {
  // The order of these 15 rows counts as well as their content, since the final comparison is
  // between whole vectors.
  const std::vector<std::vector<std::string>> table = {
      {"openai", "responses", "gpt-5.6-sol", "GPT-5.6 Sol"},
      {"openai", "responses", "gpt-5.6-terra", "GPT-5.6 Terra"},
      {"openai", "responses", "gpt-5.6-luna", "GPT-5.6 Luna"},
      {"openai", "responses", "gpt-5.5", "GPT-5.5"},
      {"openai", "responses", "gpt-5.4", "GPT-5.4"},
      {"openai", "responses", "gpt-5.4-mini", "GPT-5.4 Mini"},
      {"openai", "responses", "gpt-5.3-codex", "GPT-5.3 Codex"},
      {"anthropic", "messages", "claude-sonnet-5", "Claude Sonnet 5"},
      {"anthropic", "messages", "claude-haiku-4-5-20251001", "Claude Haiku 4.5"},
      {"anthropic", "messages", "claude-opus-5", "Claude Opus 5"},
      {"gemini", "generate-content", "gemini-3.7-flash", "Gemini 3.7 Flash"},
      {"gemini", "generate-content", "gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite"},
      {"openrouter", "chat-completions", "openai/gpt-5.6-terra", "OpenAI: GPT-5.6 Terra"},
      {"openrouter", "chat-completions", "anthropic/claude-sonnet-5", "Anthropic: Claude Sonnet 5"},
      {"openrouter", "chat-completions", "google/gemini-3.7-flash", "Google: Gemini 3.7 Flash"},
  };
  const Value c = parse(brask::catalogs::provider_catalog_text());
  std::vector<std::vector<std::string>> read;
  for (const Value& p : c.find("providers")->as_array()) {
    // A provider entry has exactly these three members in this order; anything added to it must be
    // added here.
    EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "adapter", "models"}));
    for (const Value& m : p.find("models")->as_array()) {
      // Flattens the two levels: the provider's id and adapter are repeated for each of its
      // models, so the openai entry with seven models gives seven rows that start with "openai",
      // "responses".
      read.push_back({p.find("id")->as_string(), p.find("adapter")->as_string(), m.find("id")->as_string(),
                      m.find("display_name")->as_string()});
      EXPECT_EQ(m.find("verified_at")->as_string(), "2026-08-25");
      // Comparing the compact text checks both flags, their order and that there is no third
      // capability.
      EXPECT_EQ(kit::json::to_compact(*m.find("capabilities")), R"({"text":true,"tools":true})");
    }
  }
  EXPECT_EQ(read, table);
}

TEST(CatalogTexts, LocalModelRows) {
  const Value c = parse(brask::catalogs::local_model_catalog_text());
  EXPECT_EQ(c.find("verified_on")->as_string(), "2026-09-21");
  const auto& rows = c.find("models")->as_array();
  // Stops here on a wrong count, since rows[9] and rows.back() are read further down.
  ASSERT_EQ(rows.size(), 15u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> size_memory;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& r = rows[i];
    const std::string id = r.find("id")->as_string();
    EXPECT_EQ(keys(r), (std::vector<std::string>{"id", "name", "family", "category", "repository", "revision", "file",
                                                 "size", "sha256", "architecture", "disable_thinking", "memory_gb",
                                                 "license_url", "repository_created"}))
        << id;
    EXPECT_EQ(r.find("category")->as_string(), "llm");
    EXPECT_TRUE(is_hex(r.find("revision")->as_string(), 40)) << id;
    EXPECT_TRUE(is_hex(r.find("sha256")->as_string(), 64)) << id;
    EXPECT_TRUE(r.find("file")->as_string().ends_with("Q4_K_M.gguf")) << id;
    // Dates written year first sort as text in time order, so a plain string comparison is enough.
    // The bound is the verified_on date and is strict: a repository created on that very day
    // fails.
    EXPECT_LT(r.find("repository_created")->as_string(), "2026-09-21");
    // Read as 64 bits, because the larger sizes allowed here, up to 21'700'999'999, don't fit in
    // 32.
    const std::uint64_t size = r.find("size")->as_number().u64();
    EXPECT_GE(size, 350'000'000u);
    EXPECT_LE(size, 21'700'999'999u);
    const std::uint64_t memory = r.find("memory_gb")->as_number().u64();
    EXPECT_GE(memory, 4u);
    EXPECT_LE(memory, 48u);
    size_memory.emplace_back(size, memory);
    // True for rows 0 to 13 and false only for the last one, where i + 1 is 15. A row appended at
    // the end would therefore break the check for the present last row.
    EXPECT_EQ(r.find("disable_thinking")->as_bool(), i + 1 != rows.size()) << id;
  }
  // Memory rises with size.
  std::sort(size_memory.begin(), size_memory.end());
  // Sorted by size, then memory, so comparing neighbours covers all pairs. Equal memory for a
  // larger file is allowed; a larger file with less memory fails.
  for (std::size_t i = 1; i < size_memory.size(); ++i) EXPECT_LE(size_memory[i - 1].second, size_memory[i].second);
  // The tiny generated qwen2 GGUF of later tests stands in for this row.
  EXPECT_EQ(rows.back().find("architecture")->as_string(), "qwen2");
  // Pins the tenth row by position, so inserting a row before it fails here too.
  EXPECT_EQ(rows[9].find("file")->as_string(), "Qwen3-0.6B-Q4_K_M.gguf");
}

TEST(CatalogTexts, DecisionModelRows) {
  const Value c = parse(brask::catalogs::decision_model_catalog_text());
  const auto& rows = c.find("models")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Matched to the rows by position: the second row has nine files, the others six.
  const std::vector<std::size_t> file_counts = {6, 9, 6};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& r = rows[i];
    const auto& files = r.find("files")->as_array();
    ASSERT_EQ(files.size(), file_counts[i]);
    // Adds up the file sizes, because the row's own size must be their exact total. Changing one
    // file's size without the row's fails at the end of the loop.
    std::uint64_t sum = 0;
    for (const Value& f : files) {
      const std::string name = f.find("file")->as_string();
      const std::string sha = f.find("sha256")->as_string();
      const std::string url = f.find("url")->as_string();
      EXPECT_TRUE(is_hex(sha, 64));
      EXPECT_TRUE(url.starts_with("https://")) << url;
      // A file name is a plain name with no directory part.
      EXPECT_EQ(name.find('/'), std::string::npos);
      // Only names that carry a digest are held to it, and the digest must be the one in the
      // sha256 field. Other names are free.
      if (name.starts_with("sha256-")) {
        EXPECT_EQ(name, "sha256-" + sha);
      }
      // The maker's host serves every file by its digest.
      if (url.find("/blobs/") != std::string::npos) {
        EXPECT_TRUE(url.ends_with("/blobs/sha256-" + sha)) << url;
      }
      sum += f.find("size")->as_number().u64();
    }
    EXPECT_EQ(r.find("size")->as_number().u64(), sum);
  }
}

}  // namespace
