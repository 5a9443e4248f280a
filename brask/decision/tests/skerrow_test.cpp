// Skerrow: prompts and slot orders against the Python reference table, the
// serving contract on small model directories, the readout and answer rules,
// the job's failure rules on a scripted engine, and the backend's route.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "brask/decision/local.h"
#include "brask/decision/skerrow.h"
#include "kit/hash/sha256.h"
#include "kit/json/json.h"

namespace brask::decision::local::skerrow {
namespace {

namespace fs = std::filesystem;
using kit::json::Array;
using kit::json::Object;

// Checks the Skerrow adapter from prompt compilation to the backend's answer without loading a
// real model. Prompts and slot orders are compared with a reference table, and verify_contract,
// final_slot_logits and answer are each driven directly with tables of good and bad input. The job
// tests then join these steps: a ModelDir writes small files and the row that pins them, a Script
// says what the engine replies, and run must return the right answer or the right message after
// the right number of readouts. The route tests go through the backend over a temporary store,
// where presence of the files, compilation and the worker's own checks come in that order.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file, so shorter contents leave no tail of the old ones. The length comes
// from the view, which lets bytes hold zeros.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Owns a fresh directory and deletes it with its contents on destruction. Copying is forbidden
// because two owners would delete the same directory; structs that hold one cannot be copied
// either.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "skerrow-XXXXXX").string();
    // Throws because a constructor has no result to return and the ASSERT macros cannot be used in
    // one.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // The error_code form reports failure without throwing, as a destructor must not let an
    // exception escape while a failed test unwinds.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Throws with the parser's own message, so a mistake in a test's JSON is reported as such and not
// as a failure of the code under test.
DecisionRequest request_from(std::string_view text) {
  auto request = kit::json::from_text<DecisionRequest>(text);
  if (!request) throw std::runtime_error(request.error().to_string());
  return std::move(*request);
}

// ---- compilation ---------------------------------------------------------------

TEST(SkerrowPrompts, MatchThePythonReference) {
  // The table mixes line kinds, told apart by their members: "seed" checks the slot order alone,
  // "error" expects compile to refuse the request, and the rest list a prompt and slot order for
  // each question.
  std::ifstream table(BRASK_DECISION_TEST_DATA_DIR "/skerrow_prompts.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(table, line)) {
    SCOPED_TRACE(line.substr(0, 160));
    ++lines;
    auto entry = kit::json::from_text<Value>(line).value();
    if (const auto* seed = entry.find("seed")) {
      std::vector<std::size_t> expected;
      for (const auto& v : entry.find("order")->as_array()) expected.push_back(v.as_number().u64());
      // A seed line fixes the permutation of n slots for a given seed, independent of any request
      // or prompt.
      EXPECT_EQ(slot_order(seed->as_number().u64(), entry.find("n")->as_number().u64()), expected);
      continue;
    }
    auto request = kit::json::from_value<DecisionRequest>(*entry.find("request")).value();
    auto compiled = compile(request);
    if (const auto* error = entry.find("error")) {
      ASSERT_FALSE(compiled);
      // The refusal is compared word for word, so changing an error text means changing the
      // reference table too.
      EXPECT_EQ(compiled.error().message, error->as_string());
      continue;
    }
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    const auto& expected = entry.find("compiled")->as_object();
    // Equal counts, together with the lookup of each id below, catch a question that was dropped
    // as well as one that was added.
    ASSERT_EQ(compiled->size(), expected.size());
    for (const auto& question : *compiled) {
      const auto* want = expected.find(question.id);
      ASSERT_NE(want, nullptr) << question.id;
      EXPECT_EQ(question.prompt, want->find("prompt")->as_string());
      std::vector<std::size_t> order;
      for (const auto& v : want->find("slot_order")->as_array()) order.push_back(v.as_number().u64());
      // The prompt shows options by slot, so prompt and order must both match; a right prompt with
      // a wrong order would credit the answers to the wrong candidates.
      EXPECT_EQ(question.slot_order, order);
    }
  }
  // Opening a missing file does not throw, and the loop would simply not run. This check stops the
  // test from passing on nothing.
  EXPECT_GT(lines, 0) << "the table is missing";
}

TEST(SkerrowCompile, StableAndSeededByTheWholeRequest) {
  // Eight options allow 40,320 orders, so a repeated order is very unlikely to be chance.
  const auto base = request_from(
      R"({"model":"m","state":{"a":1},"questions":{"q":{"type":"choice","instructions":"i",)"
      R"("criteria":{"a":"A","b":"B","c":"C","d":"D","e":"E","f":"F","g":"G","h":"H"}},"n":{"type":"noul","instructions":"i"}}})");
  const auto first = compile(base).value();
  const auto again = compile(base).value();
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[1].prompt, again[1].prompt);
  EXPECT_EQ(first[1].slot_order, again[1].slot_order);

  // The seed covers the model, the state, the other questions and the id.
  const auto seed = order_seed(base.to_json_value(), "q");
  // Each variant changes one part of the request and leaves question "q" itself untouched, so a
  // different seed can come only from the part that changed.
  auto changed_state = base;
  changed_state.state = Value(2);
  auto changed_model = base;
  changed_model.model = "m2";
  auto other_question = base;
  other_question.questions.erase("n");
  for (const auto* variant : {&changed_state, &changed_model, &other_question})
    EXPECT_NE(order_seed(variant->to_json_value(), "q"), seed);
  // The same request with another question id gives another seed, so questions within one request
  // do not share theirs.
  EXPECT_NE(order_seed(base.to_json_value(), "q2"), seed);

  // Absent and null noul criteria are one request for the seed.
  auto with_null = base;
  // Sets the criteria to an explicit JSON null where the base request leaves them out; prompts and
  // orders must come out identical.
  std::get<NoulQuestion>(with_null.questions["n"]).criteria = Value();
  const auto null_compiled = compile(with_null).value();
  EXPECT_EQ(null_compiled[0].prompt, first[0].prompt);
  EXPECT_EQ(null_compiled[0].slot_order, first[0].slot_order);
  EXPECT_EQ(null_compiled[1].slot_order, first[1].slot_order);
}

TEST(SkerrowCompile, RequestChecksComeFirst) {
  // This request has two faults, a single option and numeric instructions. The message must be
  // about the option count, which shows that the request's own checks run before those on the
  // prompt text.
  const auto one_option = request_from(
      R"({"model":"m","state":1,"questions":{"q":{"type":"choice","instructions":7,"criteria":{"a":"A"}}}})");
  EXPECT_EQ(compile(one_option).error().message, "Decision choice q needs 2 to 255 named options.");
  // The model name is a single space, so a blank name counts as none.
  const auto no_model = request_from(R"({"model":" ","state":1,"questions":{"q":{"type":"noul","instructions":"i"}}})");
  EXPECT_EQ(compile(no_model).error().message, "Choose a decision model.");
}

// ---- serving contract ----------------------------------------------------------

Value serving_contract() {
  // Builds the contract that verify_contract accepts; the cases below each change one thing in it.
  // Tokens and ids are parallel arrays, so index i in both describes slot i.
  Array tokens;
  Array ids;
  for (std::size_t i = 0; i < decision_token_count; ++i) {
    tokens.emplace_back(decision_token(i));
    ids.emplace_back(static_cast<std::uint64_t>(first_decision_token_id + i));
  }
  // With at most 255 choices the options use slots 0 to 254, which leaves index 255 for the null
  // token. The numbers are integers on purpose: 255.0 is refused in a case below.
  return Object{{"schema_version", "skerrow-decision-prompt-v3-stable-slots"},
                {"decision_token_assignment", "presented_slot"},
                {"max_runtime_choices", 255U},
                {"null_token_index", 255U},
                {"decision_prompt_enable_thinking", false},
                {"decision_tokens", Value(std::move(tokens))},
                {"decision_token_ids", Value(std::move(ids))}};
}

// The tests refer to these by position: 0 is the GGUF, 1 the tokenizer, 2 the serving contract, 3
// the chat template and 4 the licence. Reordering the list would make them damage the wrong file.
const std::vector<std::string> artifact_names = {
    "skerrow-v3.1-0.6b-F16.gguf",     "skerrow-v3.1-0.6b.tokenizer.json",
    "skerrow-v3.1-0.6b.serving.json", "skerrow-v3.1-0.6b.chat_template.jinja",
    "skerrow-v3.1-0.6b.LICENSE",      "skerrow-v3.1-0.6b.NOTICE"};

// A model directory of small stand-in files and the row that pins them.
struct ModelDir {
  TempDir temp;
  Manifest row;

  // Size and hash are taken from the very bytes written, so a directory made with an altered
  // contract still matches its row. The alteration then reaches the check of the contract's
  // content instead of stopping at the checksum.
  explicit ModelDir(const Value& contract = serving_contract()) {
    row.id = "skerrow-v3.1-0.6b-f16";
    row.revision = "abc";
    row.engine = ModelEngine::skerrow;
    row.entry_file = artifact_names[0];
    for (const auto& name : artifact_names) {
      const std::string bytes =
          name.ends_with("serving.json") ? kit::json::to_text(contract) : "contents of " + name + "\n";
      write_file(path(name), bytes);
      row.files.push_back({name, "https://hub.models.example/" + name, bytes.size(), kit::hash::sha256_hex(bytes)});
    }
  }
  // Gives the location of a file by name without checking that it exists, which lets the
  // constructor use it for files it is about to write.
  fs::path path(std::string_view name) const { return temp.path() / name; }
};

// Each case can act at two moments: an edit changes the contract before the files are written and
// pinned, and a tamper changes the files after the row has recorded them. The first tests the
// content rules, the second the size and checksum rules.
TEST(SkerrowContract, ArtifactsAndServingContract) {
  using Edit = std::function<void(Value&)>;
  using Tamper = std::function<void(const ModelDir&)>;
  // The inner lambda captures key and value by copy, because it is called long after this one has
  // returned.
  auto set = [](std::string key, Value value) -> Edit {
    return [=](Value& c) { c.as_object().insert_or_assign(key, value); };
  };
  // Hands both parallel arrays to the callback, so a case can change one and leave the other as it
  // was.
  auto tokens = [](std::function<void(Array&, Array&)> f) -> Edit {
    return [=](Value& c) {
      f(c.as_object()["decision_tokens"].as_array(), c.as_object()["decision_token_ids"].as_array());
    };
  };
  const auto gguf = artifact_names[0];
  struct Case {
    std::string name;
    Edit edit;
    Tamper tamper;
    std::string message;  // empty: passes
  };
  // The GGUF with other bytes of the same size is expected to pass, while one changed tokenizer
  // byte is not: here only the size of the GGUF is held against the row.
  const std::vector<Case> cases = {
      {"as pinned", {}, {}, ""},
      {"extra members", set("extra", Value("x")), {}, ""},
      {"same-size GGUF of other bytes",
       {},
       [&](const ModelDir& d) { write_file(d.path(gguf), std::string(read_file(d.path(gguf)).size(), '\0')); },
       ""},
      {"truncated GGUF",
       {},
       [&](const ModelDir& d) { fs::resize_file(d.path(gguf), 3); },
       "Skerrow artifact has an invalid size: skerrow-v3.1-0.6b-F16.gguf"},
      {"one tokenizer byte",
       {},
       [](const ModelDir& d) {
         auto bytes = read_file(d.path(artifact_names[1]));
         // Flipping the lowest bit turns the leading "c" (0x63) into "b" (0x62). The size is
         // unchanged, so only the checksum can notice.
         bytes[0] ^= 1;
         write_file(d.path(artifact_names[1]), bytes);
       },
       "Skerrow artifact failed its pinned checksum: skerrow-v3.1-0.6b.tokenizer.json"},
      {"licence missing",
       {},
       [](const ModelDir& d) { fs::remove(d.path(artifact_names[4])); },
       "skerrow-v3.1-0.6b.LICENSE: No such file or directory"},
      {"max_runtime_choices 255.0",
       set("max_runtime_choices", Value(255.0)),
       {},
       "Skerrow serving contract does not match the pinned adapter."},
      {"null_token_index as text",
       set("null_token_index", Value("255")),
       {},
       "Skerrow serving contract does not match the pinned adapter."},
      {"thinking on",
       set("decision_prompt_enable_thinking", Value(true)),
       {},
       "Skerrow serving contract does not match the pinned adapter."},
      {"no schema_version",
       [](Value& c) { c.as_object().erase_ordered("schema_version"); },
       {},
       "Skerrow serving contract does not match the pinned adapter."},
      {"other assignment",
       set("decision_token_assignment", Value("slot")),
       {},
       "Skerrow serving contract does not match the pinned adapter."},
      {"255 tokens", tokens([](Array& t, Array&) { t.pop_back(); }), {}, "Skerrow serving vocabulary is incomplete."},
      {"ids not an array", set("decision_token_ids", Value("x")), {}, "Skerrow serving vocabulary is incomplete."},
      {"slot 17 unpadded",
       tokens([](Array& t, Array&) { t[17] = Value("<|decision_17|>"); }),
       {},
       "Skerrow serving token mapping differs at slot 17"},
      {"slot 200 id",
       tokens([](Array&, Array& i) { i[200] = Value(1U); }),
       {},
       "Skerrow serving token mapping differs at slot 200"},
      {"slot 3 id as float",
       tokens([](Array&, Array& i) { i[3] = Value(151672.0); }),
       {},
       "Skerrow serving token mapping differs at slot 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto contract = serving_contract();
    // An empty function stands for "nothing to do", and calling one would throw, hence the tests
    // before both calls.
    if (c.edit) c.edit(contract);
    ModelDir dir(contract);
    if (c.tamper) c.tamper(dir);
    auto verified = verify_contract(dir.row, dir.temp.path());
    if (c.message.empty())
      EXPECT_TRUE(verified) << verified.error().to_string();
    else
      EXPECT_EQ(verified ? std::string("passed") : verified.error().message, c.message);
  }
}

TEST(SkerrowContract, ServingContractThatIsNotJson) {
  ModelDir dir;
  write_file(dir.path(artifact_names[2]), "{\"schema_version\":");
  auto& pinned = dir.row.files[2];
  // The broken text is pinned anew with its own size and hash. Without this the size check would
  // refuse the file and the JSON parser would never see it.
  pinned.size = fs::file_size(dir.path(artifact_names[2]));
  pinned.sha256 = kit::hash::sha256_hex(read_file(dir.path(artifact_names[2])));
  const auto verified = verify_contract(dir.row, dir.temp.path());
  ASSERT_FALSE(verified);
  // Only the position is looked for, which leaves the parser free to word the rest of its message.
  EXPECT_NE(verified.error().message.find("line 1"), std::string::npos) << verified.error().message;
}

// ---- readout -------------------------------------------------------------------------

ReadoutChunk chunk(std::uint64_t rows, std::vector<float> slots = {}, std::uint64_t columns = logit_row_width) {
  // The shape claims any number of rows, but only the last row's bytes are stored. That makes
  // chunk(2049) as cheap as chunk(1).
  ReadoutChunk c{{rows, columns}, Element::f32, {}};
  // Columns outside the given slots hold -5, so reading from a wrong column gives a value that no
  // test expects.
  std::vector<float> row(columns, -5.0F);
  for (std::size_t i = 0; i < slots.size(); ++i) row[first_decision_token_id + i] = slots[i];
  // The row is kept as raw bytes, as the element type is a run-time property of the chunk; memcpy
  // moves the floats without alignment or aliasing trouble.
  c.last_row.resize(row.size() * sizeof(float));
  std::memcpy(c.last_row.data(), row.data(), c.last_row.size());
  return c;
}

// For cases that must be refused on shape or size alone: the row is left empty, so the refusal has
// to come before any value is read.
ReadoutChunk shape_only(std::vector<std::uint64_t> shape, Element element = Element::f32) {
  return ReadoutChunk{std::move(shape), element, {}};
}

TEST(SkerrowReadout, ShapesAndBounds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Dividing 2^63 by the bytes in one row of 32-bit floats and adding 1 gives a row count just
  // past 2^63 bytes. One such chunk still fits in 64 bits, but two together pass 2^64, which
  // reaches the overflow check on the total and not the one on a single chunk.
  const std::uint64_t near_half = (max / 2 + 1) / (logit_row_width * 4) + 1;  // bytes just above 2^63
  const std::string contract = "Skerrow raw tensor exceeds its bounded prompt contract.";
  struct Case {
    std::string name;
    std::vector<ReadoutChunk> chunks;
    std::uint64_t rows;
    std::size_t n;
    std::string message;
  };
  // The overflow cases isolate one step each. 1000 rows plus the largest 64-bit count overflows
  // the row sum; max / logit_row_width rows still fit as a number of values but not once
  // multiplied by 4 bytes. They pass 0 as the prompt's row count, so the overflow must be reported
  // ahead of the mismatch.
  const std::vector<Case> cases = {
      {"one candidate", {chunk(3)}, 3, 1, "Skerrow raw readout needs 2 to 255 candidates."},
      {"256 candidates", {chunk(3)}, 3, 256, "Skerrow raw readout needs 2 to 255 candidates."},
      {"three dimensions", {shape_only({1, 3, logit_row_width})}, 3, 2, "unexpected rank, expected: 2, got: 3"},
      {"short vocabulary",
       {shape_only({3, logit_row_width - 1})},
       3,
       2,
       "Skerrow raw logits have an incomplete vocabulary or invalid shape."},
      {"no rows",
       {shape_only({0, logit_row_width})},
       0,
       2,
       "Skerrow raw logits have an incomplete vocabulary or invalid shape."},
      {"one row more", {chunk(4)}, 3, 2, contract},
      {"2049 rows", {chunk(2049)}, 2049, 2, contract},
      {"4097 f16 rows", {shape_only({4097, logit_row_width}, Element::f16)}, 4097, 2, contract},
      {"no chunk", {}, 0, 2, "Skerrow returned no raw logit rows."},
      {"no chunk for a prompt", {}, 5, 2, contract},
      {"row count overflow",
       {shape_only({1000, logit_row_width}), shape_only({max, logit_row_width})},
       0,
       2,
       "Skerrow raw row count overflow."},
      {"chunk size overflow",
       {shape_only({max / logit_row_width, logit_row_width})},
       0,
       2,
       "Skerrow tensor size overflow."},
      {"total size overflow",
       {shape_only({near_half, logit_row_width}), shape_only({near_half, logit_row_width})},
       0,
       2,
       "Skerrow raw tensor size overflow."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row count is what the prompt calls for. Chunks that add up to another number are refused
    // even when each is well formed, as with 4 rows for 3 tokens.
    const auto slots = final_slot_logits(c.chunks, c.rows, c.n);
    EXPECT_EQ(slots ? std::string("passed") : slots.error().message, c.message);
  }
}

TEST(SkerrowReadout, SlotLogitsFromTheLastRow) {
  // Two chunks: the values come from the last row of the second.
  const std::vector<ReadoutChunk> two = {chunk(2, {9, 9, 9}), chunk(3, {1.5F, -2.0F, 0.25F})};
  // The chunks' 2 and 3 rows add up to the 5 asked for. Had the first chunk been read, the result
  // would be all nines.
  EXPECT_EQ(final_slot_logits(two, 5, 3).value(), (std::vector<float>{1.5F, -2.0F, 0.25F}));

  // 16-bit floats: 4096 rows fit the byte bound, values widen to float.
  ReadoutChunk half{{4096, logit_row_width}, Element::f16, std::vector<std::byte>(logit_row_width * 2)};
  // In 0x3E00 the exponent bits are 15, which means 2^0, and the fraction is 512/1024, giving 1.5.
  // 0xC000 has the sign bit and exponent 16, giving -2. 0x0001 has no exponent bits and the lowest
  // fraction bit, giving 2^-24.
  const std::uint16_t values[] = {0x3E00 /* 1.5 */, 0xC000 /* -2 */, 0x0001 /* smallest subnormal */};
  // The offset is in bytes, two for each value. The bound is also in bytes: 4096 rows of 2-byte
  // values take as much room as 2048 rows of 4-byte ones, the longest prompt allowed.
  std::memcpy(half.last_row.data() + first_decision_token_id * 2, values, sizeof values);
  const auto slots = final_slot_logits(std::span(&half, 1), 4096, 3).value();
  EXPECT_EQ(slots[0], 1.5F);
  EXPECT_EQ(slots[1], -2.0F);
  EXPECT_FLOAT_EQ(slots[2], std::ldexp(1.0F, -24));
}

// ---- answers ----------------------------------------------------------------------------

CompiledQuestion compiled(Question question, std::vector<Candidate> candidates, std::vector<std::size_t> order) {
  // Only the parts that answer needs are filled in; the prompt stays empty. The order maps a slot
  // to a candidate: order[s] is the index of the candidate shown in slot s.
  return CompiledQuestion{"q", "", std::move(order), std::move(candidates), std::move(question)};
}

TEST(SkerrowAnswers, ChoiceNoulAndScore) {
  const std::vector<Candidate> yes_no = {{"yes-option", "yes-option", ""}, {"no-option", "no-option", ""}};
  // The worked example: slot 0 holds candidate 1.
  const auto worked = answer(compiled(ChoiceQuestion{}, yes_no, {1, 0}), std::vector<float>{2.0F, 0.0F});
  // The logits 2 and 0 give e^2 / (e^2 + 1) = 7.389 / 8.389 = 0.8808 for slot 0. Slot 0 holds
  // candidate 1, so "no-option" wins although it is second in the list.
  const auto& choice = std::get<ChoiceAnswer>(worked.value());
  EXPECT_EQ(choice.choice, "no-option");
  EXPECT_NEAR(choice.confidence, 0.8808, 1e-4);
  EXPECT_NEAR(choice.probabilities.at("yes-option"), 0.1192, 1e-4);

  // Equal logits: 1/n each, and the lowest candidate index wins wherever it sat.
  std::vector<Candidate> five;
  for (int i = 0; i < 5; ++i) five.push_back({"k" + std::to_string(i), "", ""});
  const auto even = std::get<ChoiceAnswer>(
      answer(compiled(ChoiceQuestion{}, five, {4, 3, 2, 1, 0}), std::vector<float>(5, 3.0F)).value());
  // The order is reversed, so k0 sits in the last slot. Picking the first slot among equals would
  // give k4.
  EXPECT_EQ(even.choice, "k0");
  for (const auto& [key, p] : even.probabilities) EXPECT_NEAR(p, 0.2, 1e-12) << key;

  // A huge logit takes everything without overflow.
  const auto huge = std::get<ChoiceAnswer>(
      answer(compiled(ChoiceQuestion{}, five, {0, 1, 2, 3, 4}), std::vector<float>{0, 1e30F, 0, -1, 2}).value());
  // e^1e30 is not representable, so the probabilities must be worked out relative to the largest
  // logit. The others then weigh exactly zero, which is why the next lines can compare without a
  // tolerance.
  EXPECT_EQ(huge.choice, "k1");
  EXPECT_EQ(huge.confidence, 1.0);
  EXPECT_EQ(huge.probabilities.at("k0"), 0.0);

  // Noul: the probability of "true", candidate 0, here in slot 1.
  const std::vector<Candidate> truth = {{"true", "true", "yes"}, {"false", "false", "no"}};
  const auto noul =
      std::get<NoulAnswer>(answer(compiled(NoulQuestion{}, truth, {1, 0}), std::vector<float>{0, 2}).value());
  // Slot 1 has the logit 2 and holds candidate 0, so the value is again 0.8808. Ignoring the order
  // would give 0.1192.
  EXPECT_NEAR(noul.noul, 0.8808, 1e-4);

  // Score over 11 levels: keys in byte order, the mean level, legend values as given.
  ScoreQuestion levels;
  std::vector<Candidate> level_candidates;
  std::vector<std::size_t> identity;
  std::vector<float> logits;
  for (int j = 0; j <= 10; ++j) {
    levels.criteria.emplace_back(Object{{"level", j}});
    level_candidates.push_back({std::to_string(j), "", ""});
    identity.push_back(static_cast<std::size_t>(j));
    // Level 10 leads by 50, leaving each other level a share of about e^-50, or 2e-22. The mean
    // level therefore equals 10 well within the tolerance.
    logits.push_back(j == 10 ? 50.0F : 0.0F);
  }
  const auto score = std::get<ScoreAnswer>(answer(compiled(levels, level_candidates, identity), logits).value());
  EXPECT_NEAR(score.score, 10.0, 1e-9);
  EXPECT_NEAR(score.confidence, 1.0, 1e-9);
  std::vector<std::string> keys;
  for (const auto& [key, _] : score.probabilities) keys.push_back(key);
  // Keys compare as text, so "10" comes between "1" and "2". Code that walks the probabilities
  // must not take their position for the level.
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // The legend gives back the caller's criterion as the object it was, not as text.
  EXPECT_EQ(score.legend.at("10"), Value(Object{{"level", 10}}));
}

TEST(SkerrowAnswers, UnusableLogits) {
  const std::vector<Candidate> two = {{"a", "a", ""}, {"b", "b", ""}};
  const auto q = compiled(ChoiceQuestion{}, two, {0, 1});
  // For two slots these are too few values, too many, a NaN and an infinity. One message covers
  // them all, and none may turn into a probability.
  for (const auto& logits : std::vector<std::vector<float>>{{1.0F}, {1.0F, 2.0F, 3.0F}, {NAN, 1.0F}, {INFINITY, 0.0F}})
    EXPECT_EQ(answer(q, logits).error().message, "Skerrow returned invalid decision slot logits.");
}

// ---- the job on a scripted engine --------------------------------------------------------

struct ScriptedEngine final : Engine {
  // Both hooks must be set before use, since calling an empty std::function throws. The loader
  // made by scripted sets them.
  std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::string_view, bool)> on_tokenize;
  std::function<Reply(std::span<const std::uint32_t>)> on_readout;
  // Points at the test's own counter, because run owns the engine and it may be gone when the test
  // looks. It must be set before the first readout.
  int* readouts = nullptr;

  std::expected<std::vector<std::uint32_t>, std::string> tokenize(std::string_view text,
                                                                  bool match_added) const override {
    return on_tokenize(text, match_added);
  }
  Reply readout(std::span<const std::uint32_t> ids) override {
    // Counted before the reply is made, so readouts that fail are included.
    ++*readouts;
    return on_readout(ids);
  }
};

// The reply a sound tokenizer gives for all the decision tokens read at once: consecutive ids in
// slot order.
std::vector<std::uint32_t> pinned_ids() {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < decision_token_count; ++i)
    ids.push_back(first_decision_token_id + static_cast<std::uint32_t>(i));
  return ids;
}

// Prompt lengths by question id: the id sits in the prompt's question object.
struct Script {
  // Questions not listed here get 10 tokens. A listed length may be 0, which stands for an empty
  // prompt.
  std::map<std::string, std::size_t> lengths;
  // The id that fills each prompt. Its value matters only for the check that ids lie inside the
  // vocabulary.
  std::uint32_t id = 100;
  // The well-behaved reply: the same ids back, one row for each of them, and 3.0 against 0.0 in
  // the first two slots.
  std::function<Engine::Reply(std::span<const std::uint32_t>)> readout = [](std::span<const std::uint32_t> ids) {
    Engine::Logits logits{{ids.begin(), ids.end()}, {chunk(ids.size(), {3.0F, 0.0F})}};
    return Engine::Reply(std::move(logits));
  };
  std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::string_view)> decision_tokens =
      [](std::string_view) { return pinned_ids(); };
};

EngineLoader scripted(Script script, int& readouts) {
  // The script is copied into the loader and again into the tokenizer hook, so the engine depends
  // on nothing in the caller but the counter, which must outlive it.
  return [script, &readouts](const LoadSpec&) -> std::expected<std::unique_ptr<Engine>, std::string> {
    auto engine = std::make_unique<ScriptedEngine>();
    engine->readouts = &readouts;
    engine->on_readout = script.readout;
    // The first decision token's text is 16 characters long, so a longer text that starts with it
    // is taken for the joined list of all of them and not for a single marker.
    engine->on_tokenize = [script](std::string_view text,
                                   bool special) -> std::expected<std::vector<std::uint32_t>, std::string> {
      // The pin check reads every decision token at once; a prompt is read
      // piece by piece, and only the piece with the instructions counts here.
      if (special && text.size() > 16 && text.starts_with("<|decision_000|>")) return script.decision_tokens(text);
      // Pieces without instructions count as zero tokens, so a prompt's total is exactly the
      // scripted length however many pieces it is read in.
      if (text.find("\"instructions\":\"") == std::string_view::npos) return std::vector<std::uint32_t>{};
      // The closing quote is part of the search text, so "a" does not match instructions that
      // merely begin with it.
      for (const auto& [id, length] : script.lengths)
        if (text.find("\"instructions\":\"" + id + "\"") != std::string_view::npos)
          return std::vector<std::uint32_t>(length, script.id);
      return std::vector<std::uint32_t>(10, script.id);
    };
    return engine;
  };
}

// Three noul questions whose instructions name them: "a", "b", "c".
std::vector<CompiledQuestion> three_questions() {
  // The instructions repeat the question's id because the scripted tokenizer sees only text and
  // has to recognise the question from it.
  return compile(request_from(R"({"model":"m","state":1,"questions":{"a":{"type":"noul","instructions":"a"},)"
                              R"("b":{"type":"noul","instructions":"b"},"c":{"type":"noul","instructions":"c"}}})"))
      .value();
}

TEST(SkerrowJob, FailureRules) {
  using Reply = Engine::Reply;
  // A script that differs from the well-behaved one in its readout alone, so the failure can only
  // come from that reply.
  auto readout_with = [](std::function<Reply(std::span<const std::uint32_t>)> f) {
    Script s;
    s.readout = std::move(f);
    return s;
  };
  struct Case {
    std::string name;
    Script script;
    std::string message;
    int readouts;  // readouts made before the failure
  };
  Script too_long;
  // One token over the limit, and only for "c". No readout may have been made, even though "a" and
  // "b" would fit.
  too_long.lengths = {{"c", 2049}};
  Script exactly;
  exactly.lengths = {{"b", 2048}};
  Script empty;
  empty.lengths = {{"a", 0}};
  Script outside;
  // Ids run from 0 to logit_row_width - 1, so the width itself is the first one outside.
  outside.id = static_cast<std::uint32_t>(logit_row_width);
  Script split;
  split.decision_tokens = [](std::string_view) {
    auto ids = pinned_ids();
    // One id more than there are tokens, and each later id moves up a place.
    ids.insert(ids.begin() + 7, 5);  // one decision token text as two ids
    return ids;
  };
  Script refused;
  refused.decision_tokens = [](std::string_view) -> std::expected<std::vector<std::uint32_t>, std::string> {
    // The tokenizer's own words do not appear in the expected message, which is the general one
    // for failed tokenization.
    return std::unexpected("bad text");
  };
  // Faults found in tokens or prompts expect 0 readouts and faults in a reply expect 1: everything
  // that can be checked beforehand is, and the first bad reply ends the job instead of going on to
  // the next question.
  const std::vector<Case> cases = {
      {"answers", Script{}, "", 3},
      {"a prompt of 2048 tokens", exactly, "", 3},
      {"a prompt of 2049 tokens", too_long,
       "Skerrow rendered prompt c exceeds its 2048-token context limit; no state was truncated.", 0},
      {"an empty prompt", empty,
       "Skerrow rendered prompt a exceeds its 2048-token context limit; no state was truncated.", 0},
      {"an id outside the vocabulary", outside, "Skerrow prompt contains a token outside the pinned vocabulary.", 0},
      {"a decision token as two ids", split, "Skerrow tokenizer does not encode every decision token at the pinned ID.",
       0},
      {"tokenizing fails", refused, "Skerrow prompt tokenization failed.", 0},
      {"channel closed", readout_with([](auto) { return Reply(); }), "Skerrow raw readout channel closed unexpectedly.",
       1},
      {"engine error", readout_with([](auto) { return Reply(Engine::Failed{"decode failed"}); }), "decode failed", 1},
      {"generated output", readout_with([](auto) { return Reply(Engine::Generated{}); }),
       "Skerrow native readout returned generated output instead of raw logits.", 1},
      {"truncated prompt", readout_with([](std::span<const std::uint32_t> ids) {
         return Reply(Engine::Logits{{ids.begin(), ids.end() - 1}, {chunk(ids.size() - 1, {1, 2})}});
       }),
       "Skerrow raw readout changed or truncated the supplied prompt tokens.", 1},
      {"one row too many", readout_with([](std::span<const std::uint32_t> ids) {
         return Reply(Engine::Logits{{ids.begin(), ids.end()}, {chunk(ids.size() + 1, {1, 2})}});
       }),
       "Skerrow raw tensor exceeds its bounded prompt contract.", 1},
      {"NaN slot", readout_with([](std::span<const std::uint32_t> ids) {
         return Reply(Engine::Logits{{ids.begin(), ids.end()}, {chunk(ids.size(), {NAN, 2})}});
       }),
       "Skerrow returned invalid decision slot logits.", 1},
  };
  // One directory serves all the cases, as none of them changes its files.
  ModelDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int readouts = 0;
    const Job job{dir.temp.path(), three_questions(), &dir.row};
    const auto response = run(job, scripted(c.script, readouts));
    // Checked for failures and successes alike, since the right message after extra readouts would
    // still be wrong.
    EXPECT_EQ(readouts, c.readouts);
    if (!c.message.empty()) {
      EXPECT_EQ(response ? std::string("answered") : response.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->model, "skerrow-v3.1-0.6b-f16@abc");
    // Three prompts of 10 tokens make 30. In the other successful case "b" has 2048 and the other
    // two 10 each, 2068 in all.
    const std::uint64_t tokens = c.script.lengths.empty() ? 30 : 2048 + 20;
    EXPECT_EQ(response->usage, (Usage{tokens, 0}));
    // Slot 0 read 3.0 against 0.0: whichever candidate sat there leads.
    for (const auto& question : job.questions) {
      // e^3 / (e^3 + 1) = 20.086 / 21.086 = 0.9526 belongs to slot 0. If "true" was shown there,
      // that is the answer's value; if "false" was, the value is the remaining 0.0474.
      const double p_true = std::get<NoulAnswer>(response->answers.at(question.id)).noul;
      EXPECT_NEAR(question.slot_order[0] == 0 ? p_true : 1 - p_true, 0.9526, 1e-4) << question.id;
    }
  }
}

TEST(SkerrowJob, ContractAndLoadComeFirst) {
  int readouts = 0;
  ModelDir dir;
  const auto questions = three_questions();
  // The loader passed below would succeed, so an answer here would mean that the engine was loaded
  // without checking the files.
  fs::resize_file(dir.path(artifact_names[3]), 1);
  EXPECT_EQ(run(Job{dir.temp.path(), questions, &dir.row}, scripted(Script{}, readouts)).error().message,
            "Skerrow artifact has an invalid size: skerrow-v3.1-0.6b.chat_template.jinja");

  ModelDir fresh;
  // A copy of an otherwise valid row, which leaves only the missing entry name to be refused.
  auto no_entry = fresh.row;
  no_entry.entry_file.reset();
  EXPECT_EQ(run(Job{fresh.temp.path(), questions, &no_entry}, scripted(Script{}, readouts)).error().message,
            "Skerrow is missing its GGUF entry file.");

  const EngineLoader failing = [](const LoadSpec& spec) -> std::expected<std::unique_ptr<Engine>, std::string> {
    return std::unexpected("cannot open " + spec.entry.filename().string());
  };
  const auto failed = run(Job{fresh.temp.path(), questions, &fresh.row}, failing);
  // The user-facing message stays fixed, while the loader's own text is kept in the cause.
  EXPECT_EQ(failed.error().message, "Could not load the installed Skerrow GGUF with llama.cpp.");
  EXPECT_EQ(failed.error().cause, "cannot open skerrow-v3.1-0.6b-F16.gguf");
  // The counter is shared by the runs above that use the scripted engine, so one check covers
  // them.
  EXPECT_EQ(readouts, 0);
}

// ---- the backend's route ---------------------------------------------------------------------

// A store whose base directory holds the built-in row's file names.
struct BuiltInStore {
  TempDir temp;
  // The row comes from the built-in list, so the sizes and hashes it pins are those of the real
  // model and not of the files written here.
  const Manifest* row = manifest("skerrow-v3.1-0.6b-f16").value();

  // A new backend for each call, over the same directory.
  Tarnel backend() const {
    return Tarnel(ModelStore::from_configuration(ModelStoreConfiguration{temp.path().string(), {}}).value());
  }
  void install() const {
    // Enough to count as installed, since that step does not look at sizes. The contents do not
    // match the pins, so the job stops at the size check.
    for (const auto& file : row->files) write_file(temp.path() / file.file, "placeholder");
  }
};

TEST(SkerrowRoute, InstalledBeforeQuestionsThenTheWorker) {
  // Numeric instructions still parse as a request and fail only when compiled, which makes the
  // order of the two checks visible.
  const auto uncompilable =
      request_from(R"({"model":"skerrow-v3.1-0.6b-f16","state":1,"questions":{"q":{"type":"noul","instructions":7}}})");
  const auto sound = request_from(
      R"({"model":"skerrow-v3.1-0.6b-f16","state":1,"questions":{"q":{"type":"noul","instructions":"i"}}})");
  BuiltInStore store;
  const auto missing = store.backend().evaluate(uncompilable, {});
  ASSERT_FALSE(missing);
  // The same request would also fail to compile, but the missing model is reported first; the user
  // learns what to install before being told about the question.
  EXPECT_TRUE(missing.error().message.starts_with(store.row->name + " (skerrow-v3.1-0.6b-f16) is not installed."))
      << missing.error().message;

  store.install();
  // Now that the files are present, the very same request gets the compile error.
  EXPECT_EQ(store.backend().evaluate(uncompilable, {}).error().message,
            "Skerrow instructions and criteria must be strings, objects, or arrays.");
  // The worker thread checks the pinned sizes before loading anything.
  EXPECT_EQ(store.backend().evaluate(sound, {}).error().message,
            "Skerrow artifact has an invalid size: skerrow-v3.1-0.6b-F16.gguf");
}

// Linux keeps 15 bytes of a thread name: "skerrow-decision" must still name
// its thread, cut, rather than leave it unnamed.
TEST(SkerrowRoute, WorkerThreadNameKeepsFifteenBytes) {
  const auto named = run_detached(
      "skerrow-decision",
      [] {
        // Room for the 15 bytes Linux keeps and the closing zero.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        // The response's model field carries the name back to the test, because only the worker
        // can ask for its own name this way and the response is what it returns.
        return DecisionResult<DecisionResponse>(DecisionResponse{name, {}, std::nullopt});
      },
      {}, "The Skerrow decision worker stopped unexpectedly.");
  ASSERT_TRUE(named);
  // "skerrow-decision" has 16 characters, so exactly the last one is lost.
  EXPECT_EQ(named->model, "skerrow-decisio");
}

}  // namespace
}  // namespace brask::decision::local::skerrow
