// The Skerrow decision engine: a small GGUF language model trained to answer
// with one of 256 reserved decision tokens. A request is compiled into one
// chat prompt per question (candidates presented in a stable, seeded slot
// order), the model directory is checked against its pinned artifacts and
// serving contract, each prompt is read out once without generating, and the
// logits of the offered decision tokens become the typed answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brask/config/decision_models.h"
#include "brask/decision/error.h"
#include "brask/decision/request.h"
#include "brask/decision/response.h"

namespace brask::decision::local::skerrow {

// ---- the decision vocabulary and the prompt contract ------------------------

inline constexpr std::size_t decision_token_count = 256;
inline constexpr std::uint32_t first_decision_token_id = 151669;
inline constexpr std::uint64_t logit_row_width = 151925;  // the vocabulary, decision tokens included
inline constexpr std::size_t null_token_index = 255;      // never offered to a candidate
inline constexpr std::size_t max_candidates = 255;
inline constexpr std::size_t context_limit = 2048;
inline constexpr std::uint64_t readout_byte_bound = context_limit * logit_row_width * 4;
inline constexpr std::string_view prompt_contract = "skerrow-decision-prompt-v3-stable-slots";
inline constexpr std::string_view slot_assignment = "presented_slot";

inline constexpr std::string_view serving_file = "skerrow-v3.1-0.6b.serving.json";
inline constexpr std::string_view tokenizer_file = "skerrow-v3.1-0.6b.tokenizer.json";
inline constexpr std::string_view chat_template_file = "skerrow-v3.1-0.6b.chat_template.jinja";

// "<|decision_007|>" for slot 7.
std::string decision_token(std::size_t slot);

// ---- compilation -------------------------------------------------------------

struct Candidate {
  std::string key;          // the option key, the level in decimal, or "true"/"false"
  std::string label;        // column "n"
  std::string description;  // column "d"; may be empty

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A byte range of a prompt: [first, second).
using Span = std::pair<std::size_t, std::size_t>;

struct CompiledQuestion {
  std::string id;
  std::string prompt;
  std::vector<std::size_t> slot_order;  // slot i holds candidates[slot_order[i]]
  std::vector<Candidate> candidates;    // option-key, level, or true-then-false order
  Question question;
  // Where the prompt's own added tokens stand (chat markers, the empty
  // thinking block's tags and decision tokens), in order. Only these are
  // read as added tokens: every added-token text spelled by the caller's
  // state or question, special or not, is plain text.
  std::vector<Span> own_tokens;
};

// One compiled question per question, in id order, or the first error.
DecisionResult<std::vector<CompiledQuestion>> compile(DecisionRequest request);

// Compiles one question; `request_json` is the request's JSON form with every
// question carrying a "criteria" key.
DecisionResult<CompiledQuestion> question_prompt(const Value& request_json, const DecisionRequest& request,
                                                 const std::string& id, const Question& question);

// The stable slot order of n candidates for the seed: MT19937 seeded by
// init_by_array with the seed's 32-bit words, then a Fisher-Yates shuffle
// drawing by rejection, exactly as Python's random.seed(N) + shuffle.
std::vector<std::size_t> slot_order(std::uint64_t seed, std::size_t n);

// The seed of a question: the first 8 bytes, big-endian, of
// SHA-256("0:" + hex(SHA-256(canonical {"question_name", "request"})) + ":candidate-order").
std::uint64_t order_seed(const Value& request_json, std::string_view question_id);

// ---- the serving contract ------------------------------------------------------

// Every artifact of the row has its pinned size, every one but the GGUF its
// pinned SHA-256, and the serving contract declares this prompt contract and
// decision vocabulary. Reads files only.
DecisionResult<void> verify_contract(const Manifest& row, const std::filesystem::path& directory);

// ---- readout and answers ----------------------------------------------------------

enum class Element : std::uint8_t { f32, f16, bf16 };
std::size_t element_size(Element element);

// One piece of a raw readout: its shape (rows = prompt positions in order,
// columns = vocabulary) and its element type. Only the last row's values are
// carried: nothing else is ever read, so the engine neither computes nor
// copies the others.
struct ReadoutChunk {
  std::vector<std::uint64_t> shape;
  Element element = Element::f32;
  std::vector<std::byte> last_row;  // shape[1] elements of `element`
};

// The n logits of decision tokens 0..n-1 after the prompt's last token.
DecisionResult<std::vector<float>> final_slot_logits(std::span<const ReadoutChunk> chunks, std::uint64_t rows,
                                                     std::size_t n);

// Softmax over the offered slots, mapped back to candidates.
DecisionResult<Answer> answer(const CompiledQuestion& question, std::span<const float> slot_logits);

// ---- the worker ----------------------------------------------------------------

// What the worker needs of the language-model engine.
class Engine {
 public:
  struct Logits {
    std::vector<std::uint32_t> processed;  // the prompt ids the engine ran
    std::vector<ReadoutChunk> chunks;
  };
  struct Failed {
    std::string message;
  };
  struct Generated {};  // the engine answered with output instead of logits
  // nullopt: the reply channel closed without a reply.
  using Reply = std::optional<std::variant<Logits, Failed, Generated>>;

  virtual ~Engine() = default;
  // With `match_added` off, no added token matches: the texts of all of
  // them, special or not, are read as plain text.
  virtual std::expected<std::vector<std::uint32_t>, std::string> tokenize(std::string_view text,
                                                                          bool match_added) const = 0;
  virtual Reply readout(std::span<const std::uint32_t> ids) = 0;
};

struct LoadSpec {
  std::filesystem::path directory;
  std::filesystem::path entry;  // the GGUF weights
  std::filesystem::path tokenizer;
  std::filesystem::path chat_template;
};

// Loads the engine; the error is the engine's own text.
using EngineLoader = std::function<std::expected<std::unique_ptr<Engine>, std::string>(const LoadSpec&)>;
// The engine's name in the load-failure message.
inline constexpr std::string_view engine_name = "llama.cpp";

// llama.cpp over the GGUF, the tokenizer file read by our tokenizer;
// `threads` 0 is the engine's default.
EngineLoader llama_loader(std::uint32_t threads = 0);

struct Job {
  std::filesystem::path directory;
  std::vector<CompiledQuestion> questions;
  const Manifest* row = nullptr;
};

// Contract check, load, decision-token check, every prompt tokenized and
// bounded, then one readout per question.
DecisionResult<DecisionResponse> run(const Job& job, const EngineLoader& load = llama_loader());

}  // namespace brask::decision::local::skerrow
