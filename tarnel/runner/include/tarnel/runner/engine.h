// The runner's front: a loaded local decision model behind one interface,
// the layout dispatch of `load`, and the batching every model kind uses.
//
// `load` reads the configuration's `layout`, picks the model kind serving
// it from the table of kinds, and hands the kind the model's files. The
// kind loads everything (configuration, calibration, tokenizer, session)
// before it returns; a failed load leaves nothing open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"
#include "tarnel/decision/question.h"
#include "tarnel/runner/error.h"
#include "tarnel/runner/model_files.h"

namespace tarnel::runner::engine {

using Questions = tarnel::decision::Questions;

struct QuestionLogits {
  std::vector<float> option_logits;  // raw, one per option, in option order
  std::optional<std::vector<float>> act_logits;

  friend bool operator==(const QuestionLogits&, const QuestionLogits&) = default;
};

struct RunResult {
  std::vector<QuestionLogits> answers;  // in question order
  std::uint64_t tokens = 0;             // ids of all rows fed, padding not counted
  std::uint64_t state_tokens = 0;
  bool truncated = false;

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // One run. A stop request ends it with the cancelled error at the next
  // graph call or lock wait; the engine stays usable.
  virtual std::expected<RunResult, Error> run(const kit::json::Value& state, const Questions& questions,
                                              std::stop_token stop = {}) const = 0;
  // The same, from questions not yet parsed.
  virtual std::expected<RunResult, Error> run_json(const kit::json::Value& state, const kit::json::Value& questions,
                                                   std::stop_token stop = {}) const;
  // The model's own question map, when it has one.
  virtual const Questions* preset_questions() const { return nullptr; }
};

using EnginePtr = std::unique_ptr<Engine>;
using Loader = std::expected<EnginePtr, Error> (*)(const ModelFiles& files, Device device, Threads threads);

// One row of the table of model kinds: a layout name and the loader of the
// kind serving it (none while that kind is not part of this build).
struct Kind {
  std::string_view layout;
  Loader loader = nullptr;
};

// The eight layouts, in the order the unsupported-layout message lists them.
std::span<const Kind> kinds();

std::expected<EnginePtr, Error> load(const ModelFiles& files, Device device, Threads threads);
// `load` over another table of kinds (tests put stand-in kinds in it).
std::expected<EnginePtr, Error> load(const ModelFiles& files, Device device, Threads threads,
                                     std::span<const Kind> table);

// The `layout` text of a configuration file.
std::expected<std::string, Error> layout_of(const std::filesystem::path& config);

// Half-open ranges of row indices.
struct Batch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Batch&, const Batch&) = default;
};

// Consecutive rows in batches of at most `max_rows` rows and at most
// `max_tokens` padded tokens (rows times the longest row); a row longer
// than `max_tokens` alone forms a batch of its own.
std::vector<Batch> batches(std::span<const std::uint64_t> lengths, std::uint64_t max_tokens, std::uint64_t max_rows);

}  // namespace tarnel::runner::engine
