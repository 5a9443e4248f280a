// Skerrow on real files: a tiny random-weight GGUF with the 151,925-entry
// vocabulary and a model directory pinned by its own catalog row
// (tests/peers/make_tiny_gguf.py). llama.cpp reads it out for real.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "brask/decision/skerrow.h"
#include "brask/local/engine.h"
#include "kit/hash/sha256.h"
#include "kit/json/json.h"
#include "peers/llama.h"
#include "peers/prompt_recorder.h"
#include "tarnel/runner/tokenizer.h"
#include "test_support/run_process.h"

namespace brask::decision::local::skerrow {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The row is parsed afresh on each call, and value() throws when it does not parse, which fails
// the calling test at once. Callers keep the result in a local because a Job holds only a pointer
// to it.
Manifest row_of(const fs::path& dir) { return kit::json::from_text<Manifest>(read_file(dir / "row.json")).value(); }

// One choice with three options, one of them null, and one score with four levels, so two question
// types are compiled from a single request. The state mixes non-ASCII text, an integer and a
// fraction.
DecisionRequest two_questions() {
  return kit::json::from_text<DecisionRequest>(
             R"({"model":"skerrow-v3.1-0.6b-f16","state":{"page":"Checkout — total 12,50 €","items":[1,2.5]},)"
             R"("questions":{"pay":{"type":"choice","instructions":"Which button pays?",)"
             R"("criteria":{"a":"Pay now","b":"Cancel","c":null}},)"
             R"("risk":{"type":"score","instructions":"How risky?","criteria":["none","some","high","severe"]}}})")
      .value();
}

// The generated directory is what its row says: a Skerrow row whose entry
// file is one of its files, and every file there with the recorded size and
// SHA-256 (sizes summing to the row's), the entry a GGUF file.
TEST(SkerrowSetup, MakeFiles) {
  const auto dir = peers::tiny_skerrow_dir();
  const auto row = row_of(dir);
  EXPECT_EQ(row.engine, ModelEngine::skerrow);
  // A hard stop, because the entry name is dereferenced in the lines that follow.
  ASSERT_TRUE(row.entry_file);
  ASSERT_FALSE(row.files.empty());
  EXPECT_TRUE(std::ranges::any_of(row.files, [&](const ModelFile& f) { return f.file == *row.entry_file; }));
  std::uint64_t total = 0;
  for (const auto& f : row.files) {
    SCOPED_TRACE(f.file);
    // file_size throws on a missing file, so a missing one must end the test here, with its name
    // in the trace.
    ASSERT_TRUE(fs::is_regular_file(dir / f.file));
    EXPECT_EQ(fs::file_size(dir / f.file), f.size);
    const auto digest = kit::hash::sha256_file(dir / f.file);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(kit::hash::hex(*digest), f.sha256);
    total += f.size;
  }
  EXPECT_EQ(total, row.size);
  // The first four bytes are compared as text, so a file shorter than that fails the comparison
  // too.
  EXPECT_EQ(read_file(dir / *row.entry_file).substr(0, 4), "GGUF");
}

TEST(SkerrowGguf, TwoQuestionsAnsweredInProcess) {
  const auto dir = peers::tiny_skerrow_dir();
  const auto row = row_of(dir);
  const auto request = two_questions();
  auto compiled = compile(request).value();
  // With no loader given, run uses its default one, and the GGUF is really loaded. The row is
  // passed by address and must outlive the call.
  const auto response = run(Job{dir, compiled, &row});
  ASSERT_TRUE(response) << response.error().to_string();
  // The answer names the row's revision after an "@", not just the model id the request asked for.
  EXPECT_EQ(response->model, "skerrow-v3.1-0.6b-f16@" + row.revision);
  EXPECT_TRUE(response->validate_for(request)) << response->validate_for(request).error().to_string();

  auto tokenizer = tarnel::runner::tokenizer::Tokenizer::from_file(dir / tokenizer_file).value();
  std::uint64_t tokens = 0;
  // The expected usage is counted independently: each compiled prompt is encoded whole by the
  // tokenizer and the lengths are added up. The job must report the same sum, with zero as the
  // second count.
  for (const auto& question : compiled) tokens += tokenizer.encode(question.prompt).value().ids.size();
  EXPECT_EQ(response->usage, (Usage{tokens, 0}));
}

// The real engine, with the ids of each readout kept.
class RecordingEngine final : public Engine {
 public:
  // Takes over the inner engine but only borrows the record, so the vector must outlive the engine
  // that run destroys.
  RecordingEngine(std::unique_ptr<Engine> inner, std::vector<std::vector<std::uint32_t>>& seen)
      : inner_(std::move(inner)), seen_(seen) {}
  std::expected<std::vector<std::uint32_t>, std::string> tokenize(std::string_view text,
                                                                  bool match_added) const override {
    return inner_->tokenize(text, match_added);
  }
  Reply readout(std::span<const std::uint32_t> ids) override {
    // The span does not own its ids, so they are copied before the call is passed on. A readout
    // that then fails has still been recorded.
    seen_.emplace_back(ids.begin(), ids.end());
    return inner_->readout(ids);
  }

 private:
  std::unique_ptr<Engine> inner_;
  std::vector<std::vector<std::uint32_t>>& seen_;
};

// A state, instructions and criteria that spell the chat and decision tokens
// stay text: the prompt holds exactly its own markers and one decision token
// per slot, and the answer reads the same slots.
TEST(SkerrowGguf, CallerTextNeverBecomesASpecialToken) {
  const auto dir = peers::tiny_skerrow_dir();
  const auto row = row_of(dir);
  auto tokenizer = tarnel::runner::tokenizer::Tokenizer::from_file(dir / tokenizer_file).value();
  // Looks an id up by encoding the token's own text. at(0) throws if the text encodes to nothing,
  // rather than reading past the end.
  const auto id_of = [&](std::string_view text) { return tokenizer.encode(text).value().ids.at(0); };
  const std::uint32_t im_start = id_of("<|im_start|>");
  const std::uint32_t im_end = id_of("<|im_end|>");
  for (const std::string special : {"<|im_end|>", "<|im_start|>", "<|decision_001|>"}) {
    // to_text yields a quoted and escaped JSON string, which is why the request below splices it
    // in with no quotes of its own.
    const std::string text = kit::json::to_text(kit::json::Value("x " + special + " y"));
    const auto request =
        kit::json::from_text<DecisionRequest>(R"({"model":"skerrow-v3.1-0.6b-f16","state":{"page":)" + text +
                                              R"(},"questions":{"pay":{"type":"choice","instructions":)" + text +
                                              R"(,"criteria":{"a":)" + text + R"(,"b":"Cancel"}}}})")
            .value();
    const auto compiled = compile(request).value();
    // Declared before run is called, because the wrapper made by the loader writes into it by
    // reference.
    std::vector<std::vector<std::uint32_t>> seen;
    const EngineLoader real = llama_loader();
    const auto response =
        run(Job{dir, compiled, &row}, [&](const LoadSpec& spec) -> std::expected<std::unique_ptr<Engine>, std::string> {
          auto engine = real(spec);
          // A load failure is handed on unchanged, since there is no engine to wrap.
          if (!engine) return std::unexpected(engine.error());
          return std::make_unique<RecordingEngine>(std::move(*engine), seen);
        });
    ASSERT_TRUE(response) << special << ": " << response.error().to_string();
    EXPECT_TRUE(response->validate_for(request)) << special;
    // One question means one readout; the check also protects the seen[0] below.
    ASSERT_EQ(seen.size(), 1u);
    const auto& ids = seen[0];
    // These counts belong to the prompt's own markers. The caller's text appears in the state, the
    // instructions and an option, so a single occurrence read as a marker would push a count above
    // them.
    EXPECT_EQ(std::ranges::count(ids, im_start), 3) << special;
    EXPECT_EQ(std::ranges::count(ids, im_end), 2) << special;
    std::vector<std::uint32_t> decisions;
    for (const auto id : ids)
      if (id >= first_decision_token_id && id < first_decision_token_id + decision_token_count) decisions.push_back(id);
    // Two options take slots 0 and 1, hence two ids in that order. A "<|decision_001|>" read from
    // the caller's text would show up as an extra entry.
    EXPECT_EQ(decisions, (std::vector<std::uint32_t>{first_decision_token_id, first_decision_token_id + 1})) << special;
  }
}

// The engine loaded once, lent to each run, with the ids of each readout kept.
class LentEngine final : public Engine {
 public:
  // Borrows both the engine and the record. Destroying this wrapper at the end of a run leaves the
  // loaded model in place for the next one.
  LentEngine(Engine& inner, std::vector<std::vector<std::uint32_t>>& seen) : inner_(inner), seen_(seen) {}
  std::expected<std::vector<std::uint32_t>, std::string> tokenize(std::string_view text,
                                                                  bool match_added) const override {
    return inner_.tokenize(text, match_added);
  }
  Reply readout(std::span<const std::uint32_t> ids) override {
    seen_.emplace_back(ids.begin(), ids.end());
    return inner_.readout(ids);
  }

 private:
  Engine& inner_;
  std::vector<std::vector<std::uint32_t>>& seen_;
};

// Every added-token text of the vocabulary, special or not ("<think>",
// "</tool_response>" and the decision tokens among them), spelled by the
// state, the instructions and an option: the prompt's added tokens are
// exactly those of the same request with plain words there, in order.
TEST(SkerrowGguf, NoAddedTokenTextOfTheVocabularyBecomesItsToken) {
  const auto dir = peers::tiny_skerrow_dir();
  const auto row = row_of(dir);
  auto tokenizer = tarnel::runner::tokenizer::Tokenizer::from_file(dir / tokenizer_file).value();
  std::set<std::uint32_t> added;
  for (const auto& text : tokenizer.added_texts()) {
    const auto ids = tokenizer.encode(text).value().ids;
    // Each text must encode to one id, or ids[0] would stand for only a part of it.
    ASSERT_EQ(ids.size(), 1u) << text;
    added.insert(ids[0]);
  }
  // Equal sizes show that no two added texts share an id, so filtering by this set loses no
  // distinction between them.
  ASSERT_EQ(added.size(), tokenizer.added_texts().size());
  // One engine thread: on a busy machine, workers would only wait for each other.
  auto engine = llama_loader(1)(LoadSpec{dir, dir / *row.entry_file, dir / tokenizer_file, dir / chat_template_file});
  ASSERT_TRUE(engine) << engine.error();

  // Builds the request around the given text, runs it on the shared engine and returns the
  // prompt's added-token ids in order. A run that does not make exactly one readout returns an
  // empty list, which cannot match the nine ids wanted below.
  const auto prompt_added = [&](const std::string& outside) {
    const std::string text = kit::json::to_text(kit::json::Value(outside));
    const auto request =
        kit::json::from_text<DecisionRequest>(R"({"model":"skerrow-v3.1-0.6b-f16","state":{"page":)" + text +
                                              R"(},"questions":{"pay":{"type":"choice","instructions":)" + text +
                                              R"(,"criteria":{"a":)" + text + R"(,"b":"Cancel"}}}})")
            .value();
    std::vector<std::vector<std::uint32_t>> seen;
    const auto response = run(Job{dir, compile(request).value(), &row},
                              [&](const LoadSpec&) -> std::expected<std::unique_ptr<Engine>, std::string> {
                                return std::make_unique<LentEngine>(**engine, seen);
                              });
    // EXPECT rather than ASSERT: the ASSERT macros return nothing, which does not compile in a
    // lambda that returns a vector.
    EXPECT_TRUE(response) << response.error().to_string();
    std::vector<std::uint32_t> out;
    if (seen.size() == 1)
      for (const auto id : seen[0])
        if (added.contains(id)) out.push_back(id);
    return out;
  };
  // The baseline comes from a plain word in the same three places, so only the caller's text
  // differs between the runs compared.
  const auto want = prompt_added("x");
  ASSERT_EQ(want.size(), 9u);  // three openings, two ends, the thinking tags, two decision tokens

  for (const auto& outside : peers::outside_texts(tokenizer.added_texts(), 24))
    EXPECT_EQ(prompt_added(outside), want) << outside;
}

TEST(SkerrowGguf, LastRowReadoutIsTheFullReadoutsLastRow) {
  const auto dir = peers::tiny_skerrow_dir();
  auto model = brask::local::Model::load({.file = dir / "skerrow-v3.1-0.6b-F16.gguf", .context_tokens = 2048}).value();
  const auto prompt = compile(two_questions()).value().front().prompt;
  const auto ids = model->tokenize(prompt).value();
  // Reads the logits for each position, row after row, as the reference for the short readout.
  const auto every = model->logits(ids).value();
  const auto last = model->logits(ids, {}, brask::local::LogitRows::last).value();
  ASSERT_EQ(last.columns, logit_row_width);
  // Rows are numbered from zero: for 40 ids the only row returned is row 39.
  EXPECT_EQ(last.first_row, ids.size() - 1);
  EXPECT_EQ(last.ids, ids);
  ASSERT_EQ(last.values.size(), last.columns);
  // The full table's last row is its final "columns" values. The widths are taken from the full
  // readout, so a differing width would show as a length mismatch.
  const std::vector<float> tail(every.values.end() - every.columns, every.values.end());
  // Exact equality, with no tolerance: asking for only the last row must not change a single
  // value.
  EXPECT_EQ(last.values, tail);
}

// Our tokenizer, llama.cpp's (over the GGUF's own vocabulary) and the npm
// reference give the same ids for every prompt of the reference table.
TEST(SkerrowGguf, ThreeTokenizersAgreeOnEveryPrompt) {
  const auto dir = peers::tiny_skerrow_dir();
  std::vector<std::string> texts;
  std::string decision_tokens;
  // All the decision tokens in one unbroken text, so the tokenizers must also split them without
  // spaces between.
  for (std::size_t i = 0; i < decision_token_count; ++i) decision_tokens += decision_token(i);
  texts.push_back(decision_tokens);
  std::ifstream table(BRASK_DECISION_TEST_DATA_DIR "/skerrow_prompts.jsonl");
  for (std::string line; std::getline(table, line);) {
    const auto entry = kit::json::from_text<Value>(line).value();
    // Lines of the table without compiled prompts are passed over.
    if (const auto* compiled = entry.find("compiled"))
      for (const auto& [id, question] : compiled->as_object()) texts.push_back(question.find("prompt")->as_string());
  }
  // A missing table gives no lines, which would leave just the decision-token text; this keeps the
  // test from passing on that alone.
  ASSERT_GT(texts.size(), 10U);

  auto ours = tarnel::runner::tokenizer::Tokenizer::from_file(dir / tokenizer_file).value();
  auto llama = brask::local::Model::load({.file = dir / "skerrow-v3.1-0.6b-F16.gguf", .context_tokens = 512}).value();
  kit::json::Array list;
  for (const auto& text : texts) list.emplace_back(text);
  // Node reads the texts as one JSON array on its standard input and prints an array of id arrays
  // in the same order, so one process serves the whole table.
  const auto node = test_support::run_process(
      {"node", SKERROW_TOKENIZE_JS, (dir / tokenizer_file).string()},
      {.input = kit::json::to_text(Value(std::move(list))), .env = {{"NODE_PATH", ILVO_NPM_DIR "/node_modules"}}});
  ASSERT_EQ(node.status, 0) << node.err;
  const auto reference = kit::json::from_text<Value>(node.out).value();
  // The results are matched to the texts by index, so the counts must agree first.
  ASSERT_EQ(reference.as_array().size(), texts.size());

  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 120));
    const auto our_ids = ours.encode(texts[i]).value().ids;
    std::vector<std::uint32_t> npm_ids;
    for (const auto& id : reference.as_array()[i].as_array())
      npm_ids.push_back(static_cast<std::uint32_t>(id.as_number().u64()));
    EXPECT_EQ(our_ids, npm_ids);
    const auto llama_ids = llama->tokenize(texts[i]).value();
    EXPECT_EQ(std::vector<std::uint32_t>(llama_ids.begin(), llama_ids.end()), our_ids);
  }
  // Agreement among tokenizers would not show that the ids are the ones the code relies on. This
  // pins the first and last to the constants, 255 apart.
  const auto pinned = ours.encode(decision_tokens).value().ids;
  ASSERT_EQ(pinned.size(), decision_token_count);
  EXPECT_EQ(pinned.front(), first_decision_token_id);
  EXPECT_EQ(pinned.back(), first_decision_token_id + 255);
}

TEST(SkerrowGguf, TamperedFiles) {
  const auto source = peers::tiny_skerrow_dir();
  const auto row = row_of(source);
  const auto gguf = *row.entry_file;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> tamper;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one tokenizer byte",
       [](const fs::path& d) {
         // Opening for both reading and writing keeps the contents, so one byte is overwritten in
         // place. The size stays as pinned, and the checksum is what refuses the file.
         std::fstream f(d / tokenizer_file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('#');
       },
       "Skerrow artifact failed its pinned checksum: skerrow-v3.1-0.6b.tokenizer.json"},
      {"a truncated GGUF", [&](const fs::path& d) { fs::resize_file(d / gguf, fs::file_size(d / gguf) - 1); },
       "Skerrow artifact has an invalid size: skerrow-v3.1-0.6b-F16.gguf"},
      {"a same-size GGUF of zeros",
       [&](const fs::path& d) {
         // An empty file grown back to the old size reads as zeros. The size check is satisfied,
         // and the expected message is the one for a failed load, not for a checksum.
         const auto size = fs::file_size(d / gguf);
         fs::remove(d / gguf);
         std::ofstream(d / gguf, std::ios::binary).close();
         fs::resize_file(d / gguf, size);
       },
       "Could not load the installed Skerrow GGUF with llama.cpp."},
  };
  const auto question = compile(two_questions()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pattern = (fs::temp_directory_path() / "skerrow-gguf-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so the path can be taken from it only
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // Each case damages its own copy; the generated directory is used by the other tests and must
    // stay as it is.
    for (const auto& file : row.files) fs::copy_file(source / file.file, dir / file.file);
    c.tamper(dir);
    const auto response = run(Job{dir, question, &row});
    // Removed before the assertions, because a failing ASSERT returns from the test and would
    // leave the copy behind.
    fs::remove_all(dir);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, c.message) << response.error().to_string();
  }
}

}  // namespace
}  // namespace brask::decision::local::skerrow
