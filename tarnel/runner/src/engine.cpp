/*
 * Chooses a model kind from the layout name in the configuration and hands the files to that
 * kind's loader; it also splits row lengths into batches. load() reads only the layout before the
 * choice and leaves the remaining checks to the loader. The built-in table serves both the default
 * lookup and the list of supported names in the refusal message.
 */
#include "tarnel/runner/engine.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "kit/json/json.h"
#include "tarnel/runner/decider.h"
#include "tarnel/runner/endpoint.h"
#include "tarnel/runner/gliclass.h"
#include "tarnel/runner/guard.h"
#include "tarnel/runner/melvar.h"
#include "tarnel/runner/model_config.h"
#include "tarnel/runner/nli.h"
#include "tarnel/runner/tovik.h"
#include "tarnel/runner/von.h"

namespace tarnel::runner::engine {

namespace {

// The model kinds join this table as they are built.
constexpr std::array<Kind, 8> table_of_kinds = {{
    {melvar::layout_name, &melvar::MelvarModel::load_files},
    {gliclass::layout_name, &gliclass::GliclassModel::load_files},
    {nli::layout_name, &nli::NliModel::load_files},
    {decider::layout_name, &decider::DeciderModel::load_files},
    {tovik::layout_name, &tovik::TovikModel::load_files},
    {guard::layout_name, &guard::GuardModel::load_files},
    {von::layout_name, &von::VonModel::load_files},
    {endpoint::layout_name, &endpoint::DecisionModel::load_files},
}};

// Joins the built-in names with commas, even when load() was given another table.
std::string supported_list() {
  std::string out;
  for (const Kind& k : table_of_kinds) {
    if (!out.empty()) out += ", ";
    out += k.layout;
  }
  return out;
}

}  // namespace

std::span<const Kind> kinds() { return table_of_kinds; }

std::expected<RunResult, Error> Engine::run_json(const kit::json::Value& state, const kit::json::Value& questions,
                                                 std::stop_token stop) const {
  // Parsing comes first, so malformed questions fail before the model's run() is reached.
  auto parsed = tarnel::decision::parse_questions(questions);
  if (!parsed) return std::unexpected(Error::decision(std::move(parsed.error())));
  return run(state, *parsed, std::move(stop));
}

std::expected<std::string, Error> layout_of(const std::filesystem::path& config) {
  auto text = config::read_file(config);
  if (!text) return std::unexpected(text.error());
  auto doc = config::parse<kit::json::Value>(config, *text);
  if (!doc) return std::unexpected(doc.error());
  const kit::json::Value* layout = doc->find("layout");
  // A missing layout and one that is not a string give the same error.
  if (!layout || !layout->is_string()) return std::unexpected(Error::files("decision layer has no layout"));
  return layout->as_string();
}

std::expected<EnginePtr, Error> load(const ModelFiles& files, Device device, Threads threads) {
  return load(files, device, threads, kinds());
}

std::expected<EnginePtr, Error> load(const ModelFiles& files, Device device, Threads threads,
                                     std::span<const Kind> table) {
  auto layout = layout_of(files.config);
  if (!layout) return std::unexpected(layout.error());
  for (const Kind& k : table) {
    if (k.layout != *layout) continue;
    // An entry may name a layout without a loader; that gets its own message, distinct from an
    // unknown layout.
    if (!k.loader)
      return std::unexpected(
          Error::files(fmt::format("this build of tarnel has no model kind for layout {}", k.layout)));
    return k.loader(files, device, threads);
  }
  return std::unexpected(Error::files(fmt::format(
      "this version of tarnel cannot run layout {} (supported: {}); upgrade tarnel", *layout, supported_list())));
}

// Cuts the lengths into consecutive half-open ranges, where a range costs its longest row times
// its row count. Lengths 3, 5, 9 with a limit of 16 tokens: the first two cost 10, adding the
// third would cost 27, so the result is [0, 2) and [2, 3). Order is kept, so sorted lengths waste
// less padding.
std::vector<Batch> batches(std::span<const std::uint64_t> lengths, std::uint64_t max_tokens, std::uint64_t max_rows) {
  std::vector<Batch> out;
  std::uint64_t start = 0;
  std::uint64_t longest = 0;
  for (std::uint64_t j = 0; j < lengths.size(); ++j) {
    const std::uint64_t len = lengths[j];
    longest = std::max(longest, len);
    const std::uint64_t n = j - start + 1;
    // longest * n > max_tokens, without the product overflowing.
    const bool too_many_tokens = longest > max_tokens / n || longest * n > max_tokens;
    // Requiring two rows keeps a batch from being empty: a row over the token limit goes alone,
    // and a row limit of 0 acts as 1.
    if (n >= 2 && (n > max_rows || too_many_tokens)) {
      out.push_back({start, j});
      start = j;
      // Row j opens the new batch, so the maximum restarts from its length, not from zero.
      longest = len;
    }
  }
  // Closes the last open range; empty input yields no batches.
  if (start < lengths.size()) out.push_back({start, lengths.size()});
  return out;
}

}  // namespace tarnel::runner::engine
