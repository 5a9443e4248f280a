// The Skerrow job: contract check, load, decision-token check, every prompt
// tokenized and bounded before any model time is spent, then one raw readout
// per question. Nothing is truncated or re-rendered; any failure ends the job.
#include <cstring>
#include <fstream>
#include <iterator>

#include "brask/decision/skerrow.h"
#include "brask/local/engine.h"
#include "tarnel/runner/tokenizer.h"

namespace brask::decision::local::skerrow {

namespace {

// llama.cpp runs the weights; our tokenizer reads the pinned tokenizer file,
// the one the model was trained with.
class LlamaEngine final : public Engine {
 public:
  LlamaEngine(tarnel::runner::tokenizer::Tokenizer tokenizer, std::unique_ptr<brask::local::Model> model)
      : tokenizer_(std::move(tokenizer)), model_(std::move(model)) {}

  // match_added chooses between encode, which can match added tokens, and encode_plain, which
  // prompt_ids relies on for text that must not be read as such tokens.
  std::expected<std::vector<std::uint32_t>, std::string> tokenize(std::string_view text,
                                                                  bool match_added) const override {
    auto encoding = match_added ? tokenizer_.encode(text) : tokenizer_.encode_plain(text);
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    return std::move(encoding->ids);
  }

  // Packs the model's result as a single f32 chunk. Its shape counts one row per processed token
  // while last_row carries only the returned values, which final_slot_logits accepts only if they
  // fill exactly one row.
  Reply readout(std::span<const std::uint32_t> ids) override {
    std::vector<std::int32_t> signed_ids;
    signed_ids.reserve(ids.size());
    for (const auto id : ids) {
      // The model call takes signed 32-bit ids, so an id above 2147483647 is refused here; the
      // cast would turn it into a different, negative id.
      if (id > static_cast<std::uint32_t>(INT32_MAX)) return Failed{"token id " + std::to_string(id) + " is too large"};
      signed_ids.push_back(static_cast<std::int32_t>(id));
    }
    auto logits = model_->logits(std::move(signed_ids), {}, brask::local::LogitRows::last);
    if (!logits) return Failed{logits.error().to_string()};
    Logits out;
    // These are the ids the model reports, not the ones passed in, so that run can compare them
    // with its own prompt.
    out.processed.assign(logits->ids.begin(), logits->ids.end());
    ReadoutChunk chunk{{logits->ids.size(), logits->columns}, Element::f32, {}};
    chunk.last_row.resize(logits->values.size() * sizeof(float));
    std::memcpy(chunk.last_row.data(), logits->values.data(), chunk.last_row.size());
    out.chunks.push_back(std::move(chunk));
    return out;
  }

 private:
  tarnel::runner::tokenizer::Tokenizer tokenizer_;
  std::unique_ptr<brask::local::Model> model_;
};

// The prompt's own tokens read as added tokens, and every text between them
// (the caller's state and question among it) as plain text, matching no
// added token. The tokenizer splits at added tokens before anything else,
// so for a prompt whose caller text spells none, the ids are those of the
// whole text.
std::expected<std::vector<std::uint32_t>, std::string> prompt_ids(const Engine& engine,
                                                                  const CompiledQuestion& question) {
  std::vector<std::uint32_t> ids;
  std::size_t at = 0;
  // Appends the ids for the bytes from from up to, but not including, to. An empty range adds
  // nothing, which covers a prompt that starts with one of its own tokens or has two side by side.
  const auto add = [&](std::size_t from, std::size_t to, bool special) -> std::expected<void, std::string> {
    if (from == to) return {};
    auto piece = engine.tokenize(std::string_view(question.prompt).substr(from, to - from), special);
    if (!piece) return std::unexpected(std::move(piece.error()));
    ids.insert(ids.end(), piece->begin(), piece->end());
    return {};
  };
  // The ranges must be ascending and must not overlap, because at only marks the end of the last
  // one. Ranges 0-4 and 10-14 in a 20-byte prompt give 0-4 as added, 4-10 as plain, 10-14 as added
  // and, after the loop, 14-20 as plain.
  for (const auto& [from, to] : question.own_tokens) {
    if (auto ok = add(at, from, false); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = add(from, to, true); !ok) return std::unexpected(std::move(ok.error()));
    at = to;
  }
  // Covers the text after the last own token, or the whole prompt when own_tokens is empty.
  if (auto ok = add(at, question.prompt.size(), false); !ok) return std::unexpected(std::move(ok.error()));
  return ids;
}

std::string context_message(const std::string& id) {
  return "Skerrow rendered prompt " + id + " exceeds its " + std::to_string(context_limit) +
         "-token context limit; no state was truncated.";
}

}  // namespace

// The returned loader holds threads by value, so it can outlive this call. The tokenizer and
// template are read before the model, so a failure in either ends the load before the weights are
// touched.
EngineLoader llama_loader(std::uint32_t threads) {
  return [threads](const LoadSpec& spec) -> std::expected<std::unique_ptr<Engine>, std::string> {
    auto tokenizer = tarnel::runner::tokenizer::Tokenizer::from_file(spec.tokenizer);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
    // The template is loaded (so a broken one fails here) but never applied:
    // prompts are complete texts.
    std::ifstream in(spec.chat_template, std::ios::binary);
    if (!in) return std::unexpected(spec.chat_template.string() + ": " + std::strerror(errno));
    std::string chat_template{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The context is sized with the same context_limit that run applies to each prompt, so a
    // prompt that passes there fits here. Change the two together.
    auto model = brask::local::Model::load({.file = spec.entry,
                                            .context_tokens = static_cast<std::uint32_t>(context_limit),
                                            .threads = threads,
                                            .chat_template = std::move(chat_template)});
    if (!model) return std::unexpected(model.error().to_string());
    return std::make_unique<LlamaEngine>(std::move(*tokenizer), std::move(*model));
  };
}

// job.row is dereferenced untested and must point to a manifest. The engine comes from load, so
// another engine can be used while the checks here stay the same. An error on any question
// discards the answers already gathered.
DecisionResult<DecisionResponse> run(const Job& job, const EngineLoader& load) {
  const Manifest& row = *job.row;
  if (auto verified = verify_contract(row, job.directory); !verified) return std::unexpected(verified.error());
  if (!row.entry_file) return fail("Skerrow is missing its GGUF entry file.");

  const LoadSpec spec{job.directory, job.directory / *row.entry_file, job.directory / tokenizer_file,
                      job.directory / chat_template_file};
  auto engine = load(spec);
  if (!engine)
    return fail("Could not load the installed Skerrow GGUF with " + std::string(engine_name) + ".", engine.error());

  // verify_contract compared the table in the serving file; this asks the loaded tokenizer itself.
  // The tokens are joined without separators, so one that splits into several ids changes the
  // count, and one that maps elsewhere fails its slot's comparison.
  std::string all_tokens;
  for (std::size_t slot = 0; slot < decision_token_count; ++slot) all_tokens += decision_token(slot);
  auto decision_ids = (*engine)->tokenize(all_tokens, true);
  if (!decision_ids) return fail("Skerrow prompt tokenization failed.", decision_ids.error());
  bool pinned = decision_ids->size() == decision_token_count;
  // pinned starts as the length test and is also the loop condition, so a result of the wrong
  // length is never indexed.
  for (std::size_t slot = 0; pinned && slot < decision_token_count; ++slot)
    pinned = (*decision_ids)[slot] == first_decision_token_id + slot;
  if (!pinned) return fail("Skerrow tokenizer does not encode every decision token at the pinned ID.");

  std::vector<std::vector<std::uint32_t>> prompts;
  prompts.reserve(job.questions.size());
  for (const auto& question : job.questions) {
    auto ids = prompt_ids(**engine, question);
    if (!ids) return fail("Skerrow prompt tokenization failed.", ids.error());
    // A prompt of exactly context_limit tokens passes. An empty one is refused too, as it would
    // have no last position to read logits from.
    if (ids->empty() || ids->size() > context_limit) return fail(context_message(question.id));
    // Ids run from 0 to logit_row_width - 1, the same width final_slot_logits demands of every
    // chunk.
    for (const auto id : *ids)
      if (id >= logit_row_width) return fail("Skerrow prompt contains a token outside the pinned vocabulary.");
    // Keeps prompts aligned with job.questions, which the readout loop below relies on when it
    // uses one index for both.
    prompts.push_back(std::move(*ids));
  }

  DecisionResponse response{row.id + "@" + row.revision, {}, Usage{0, 0}};
  std::uint64_t input_tokens = 0;
  for (std::size_t i = 0; i < job.questions.size(); ++i) {
    const auto& question = job.questions[i];
    const auto& ids = prompts[i];
    // The reply is unwrapped in layers: first whether there is one at all, then whether it holds a
    // failure, and only then whether it holds logits.
    auto reply = (*engine)->readout(ids);
    if (!reply) return fail("Skerrow raw readout channel closed unexpectedly.");
    if (const auto* failed = std::get_if<Engine::Failed>(&*reply)) return fail(failed->message);
    const auto* logits = std::get_if<Engine::Logits>(&*reply);
    if (!logits) return fail("Skerrow native readout returned generated output instead of raw logits.");
    // Compares the whole sequences, so a dropped, added or altered id fails here.
    if (logits->processed != ids) return fail("Skerrow raw readout changed or truncated the supplied prompt tokens.");
    // The expected row count is the prompt length, one row per token: a 300-token prompt must come
    // back with chunk shapes totalling 300 rows.
    auto slots = final_slot_logits(logits->chunks, ids.size(), question.candidates.size());
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto answered = answer(question, *slots);
    if (!answered) return std::unexpected(std::move(answered.error()));
    // If two questions share an id, the later answer replaces the earlier one, while input_tokens
    // still counts both prompts.
    response.answers.insert_or_assign(question.id, std::move(*answered));
    input_tokens += ids.size();
  }
  // The second count stays 0 because a readout yields logits for the prompt and generates no
  // tokens.
  response.usage = Usage{input_tokens, 0};
  return response;
}

}  // namespace brask::decision::local::skerrow
