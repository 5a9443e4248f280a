// The runner's frame, through a small stand-in model kind that loads the
// way every kind does (configuration, calibration, tokenizer, session) and
// runs one padded echo graph per batch.
#include "tarnel/runner/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "kit/json/json.h"
#include "model_fixture.h"
#include "tarnel/decision/layout.h"
#include "tarnel/decision/melvar.h"
#include "tarnel/runner/model_config.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::engine {
namespace {

using testing::data;
using testing::graphs;

using Own = config::ContractFrame;

constexpr std::string_view own_layout = "nli-pairs-v1";
std::atomic<int> graph_calls = 0;

class EchoModel final : public Engine {
 public:
  static std::expected<EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads) {
    auto cfg = config::read<Own, tarnel::decision::layout::MelvarLayout>(files.config);
    if (!cfg) return std::unexpected(cfg.error());
    if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, own_layout); !ok)
      return std::unexpected(ok.error());
    if (auto ok = config::check_seq_multiple(files.config, cfg->own.contract.seq_multiple); !ok)
      return std::unexpected(ok.error());
    auto calibration = config::load_calibration(files.calibration);
    if (!calibration) return std::unexpected(calibration.error());
    auto tokenizer = onnx::load_tokenizer(files.tokenizer);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    auto session = onnx::session(files.graph, device, threads, onnx::SessionExtras::tovik(cfg->own.weights_in_memory));
    if (!session) return std::unexpected(session.error());
    if (session->input_names() != std::vector<std::string>{"ids", "mask"})
      return std::unexpected(Error::files("graph inputs must be [\"ids\", \"mask\"]"));
    auto m = std::make_unique<EchoModel>(std::move(cfg->section), std::move(*tokenizer), std::move(*session));
    m->weights = cfg->own.weights_in_memory;
    return EnginePtr(std::move(m));
  }

  EchoModel(tarnel::decision::layout::MelvarLayout layout, tokenizer::Tokenizer t, ort::Session s)
      : layout_(std::move(layout)), encoder_(std::move(t)), session_(std::move(s)) {}

  // Each question's row is the state's ids; its one logit is the row's sum.
  std::expected<RunResult, Error> run(const kit::json::Value& state, const Questions& questions,
                                      std::stop_token stop) const override {
    auto ids = layout_.encode_state(encoder_, tarnel::decision::layout::serialize_state(state));
    if (!ids) return std::unexpected(Error::decision(std::move(ids.error())));
    RunResult result;
    result.state_tokens = ids->size();
    std::vector<std::uint64_t> lengths(questions.size(), ids->size());
    for (const Batch& b : batches(lengths, 8, 2)) {
      const auto rows = static_cast<std::int64_t>(b.end - b.start);
      const auto cols = static_cast<std::int64_t>(ids->size());
      std::vector<std::int64_t> values;
      for (std::int64_t r = 0; r < rows; ++r) values.insert(values.end(), ids->begin(), ids->end());
      std::vector<std::uint8_t> mask(values.size(), 1);
      const std::int64_t shape[] = {rows, cols};
      std::vector<ort::Input> inputs;
      inputs.push_back({"ids", *ort::Tensor::int64s(values, shape)});
      inputs.push_back({"mask", *ort::Tensor::booleans(mask, shape)});
      auto guard = session_.lock(stop);
      if (!guard) return std::unexpected(guard.error());
      ++graph_calls;
      const std::vector<std::string> out_names = {"row_sums"};
      auto out = (*guard)->run(inputs, out_names, stop);
      if (!out) return std::unexpected(out.error());
      for (float sum : (*out)[0].floats()) result.answers.push_back({{sum}, std::nullopt});
      result.tokens += static_cast<std::uint64_t>(rows * cols);
    }
    return result;
  }

  onnx::WeightsInMemory weights = onnx::WeightsInMemory::fp32;

 private:
  tarnel::decision::layout::MelvarLayout layout_;
  onnx::TokenEncoder encoder_;
  onnx::LockedSession session_;
};

const Kind test_kinds[] = {{"melvar-markers-v1", nullptr}, {own_layout, &EchoModel::load_files}};

class Files : public testing::ModelDir {
 protected:
  void SetUp() override {
    ModelDir::SetUp();
    files.graph = graphs / "echo.onnx";
    files.tokenizer = data / "tokenizers" / "wordlevel.json";
  }
  std::expected<EnginePtr, Error> load(Device d = Device::cpu) { return engine::load(files, d, 1, test_kinds); }
  std::string load_error(Device d = Device::cpu) {
    auto e = load(d);
    return e ? std::string("loaded") : e.error().to_string();
  }
};

// A valid configuration of the stand-in kind with `extra` members first.
std::string good(const std::string& extra = "") {
  return "{" + extra + R"("engine": "onnx", "layout": "nli-pairs-v1", "contract": {"seq_multiple": 8},
    "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "mask": 3, "mask_text": "[X]"},
    "max_len": 64, "head_max_len": 32, "unknown_key": [1, 2]})";
}

TEST_F(Files, LayoutDispatch) {
  const std::string supported =
      "melvar-markers-v1, gliclass-uni-v1, nli-pairs-v1, decider-slots-v1, tovik-pointer-v1, qwen3guard-gen-v1, "
      "von-option-marker-v1, decision-endpoint-v1";
  const std::string path = files.config.string();
  struct Case {
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {R"({"layout": "Melvar-markers-v1"})",
       "model files: this version of tarnel cannot run layout Melvar-markers-v1 (supported: " + supported +
           "); upgrade tarnel"},
      {R"({"layout": " melvar-markers-v1"})",
       "model files: this version of tarnel cannot run layout  melvar-markers-v1 (supported: " + supported +
           "); upgrade tarnel"},
      {R"({"layout": "melvar-markers-v1 "})",
       "model files: this version of tarnel cannot run layout melvar-markers-v1  (supported: " + supported +
           "); upgrade tarnel"},
      {R"({"layout": 5})", "model files: decision layer has no layout"},
      {R"({"layout": null})", "model files: decision layer has no layout"},
      {R"(["layout"])", "model files: decision layer has no layout"},
      {"{}", "model files: decision layer has no layout"},
      {good() + " \t\r\n", "loaded"},
      {good() + " x", "model files: " + path + ": trailing characters at line 3 column 63"},
      {R"({"layout": "melvar-markers-v1"})",
       "model files: this build of tarnel has no model kind for layout melvar-markers-v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    config(c.config);
    EXPECT_EQ(load_error(), c.error);
  }
  std::filesystem::remove(files.config);
  EXPECT_EQ(load_error(), "model files: " + path + ": No such file or directory");
  std::filesystem::create_directory(files.config);
  EXPECT_EQ(load_error(), "model files: " + path + ": Is a directory");
}

TEST_F(Files, KindConfiguration) {
  const std::string path = files.config.string();
  struct Case {
    std::string config;
    std::string error;  // "" when it loads
    onnx::WeightsInMemory weights = onnx::WeightsInMemory::fp32;
  };
  const Case cases[] = {
      {good(), ""},
      {good(R"("weights_in_memory": "bf16", )"), "", onnx::WeightsInMemory::bf16},
      {good(R"("weights_in_memory": {"bf16": null}, )"), "", onnx::WeightsInMemory::bf16},
      {good(R"("weights_in_memory": {"bf16": 1}, )"),
       "model files: " + path + ": invalid type: integer `1`, expected unit at line 1 column 32"},
      {good(R"("weights_in_memory": true, )"), "model files: " + path + ": expected value at line 1 column 23"},
      {good(R"("weights_in_memory": "fp16", )"),
       "model files: " + path + ": unknown variant `fp16`, expected `fp32` or `bf16` at line 1 column 28"},
      {good(R"("layout": "nli-pairs-v1", )"),
       "model files: " + path + ": duplicate field `layout` at line 1 column 53"},
      {R"({"layout": "nli-pairs-v1", "max_len": 1})",
       "model files: " + path + ": missing field `engine` at line 1 column 40"},
      {tarnel::decision::layout::replace_all(good(), R"("engine": "onnx")", R"("engine": "ONNX")"),
       "model files: unsupported engine/layout ONNX/nli-pairs-v1; this engine serves onnx/nli-pairs-v1"},
      {tarnel::decision::layout::replace_all(good(), R"("seq_multiple": 8)", R"("seq_multiple": 0)"),
       "model files: " + path + ": contract.seq_multiple must be positive"},
      {tarnel::decision::layout::replace_all(good(), R"("cls": 1)", R"("cls": 4294967296)"),
       "model files: " + path + ": invalid value: integer `4294967296`, expected u32 at line 2 column 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    config(c.config);
    auto e = load();
    if (c.error.empty()) {
      ASSERT_TRUE(e) << e.error().to_string();
      EXPECT_EQ(dynamic_cast<EchoModel&>(**e).weights, c.weights);
    } else {
      EXPECT_EQ(e ? std::string("loaded") : e.error().to_string(), c.error);
    }
  }
}

TEST_F(Files, DevicesAndFilesOfTheKind) {
  config(good());
  EXPECT_EQ(load_error(Device::metal), "model files: the Metal device runs on MLX, not ONNX Runtime");
  EXPECT_EQ(load_error(Device::cuda), "model files: this build of tarnel has no CUDA support");

  files.calibration = dir_ / "absent.calibration.json";
  EXPECT_EQ(load_error(), "model files: " + files.calibration->string() + ": No such file or directory");
  files.calibration = write("c.calibration.json", R"({"temperature": [1.5]} {})");
  EXPECT_EQ(load_error(), "model files: " + files.calibration->string() + ": trailing characters at line 1 column 24");
  files.calibration = dir_;
  EXPECT_EQ(load_error(), "model files: " + dir_.string() + ": Is a directory");
  files.calibration = write("c.calibration.json", R"({"temperature": [1.5]}  )");
  EXPECT_EQ(load_error(), "loaded");

  files.tokenizer = dir_;
  EXPECT_EQ(load_error(), "model files: " + dir_.string() + ": Is a directory");

  files.tokenizer = write("t.json", "not json");
  EXPECT_EQ(load_error(), "model files: " + files.tokenizer.string() + ": expected ident at line 1 column 2");

  files.tokenizer = data / "tokenizers" / "wordlevel.json";
  files.graph = dir_ / "absent.onnx";
  EXPECT_EQ(load_error(), "onnx runtime: File at `" + files.graph.string() + "` does not exist");
}

TEST_F(Files, RunsAndRunJson) {
  config(good());
  auto m = load();
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ((*m)->preset_questions(), nullptr);
  const auto questions = *kit::json::from_text<kit::json::Value>(
      R"({"a": {"type": "noul", "instructions": "x"}, "b": {"type": "choice", "instructions": "y", "criteria": ["p", "q"]},
          "c": {"type": "score", "instructions": "z", "criteria": ["0", "1"]}})");
  // "hello world" is ids 3 and 4: each row sums to 7.
  auto r = (*m)->run_json(kit::json::Value("hello world"), questions);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->answers.size(), 3u);
  for (const auto& a : r->answers) EXPECT_EQ(a.option_logits, std::vector<float>{7});
  EXPECT_EQ(r->tokens, 6u);
  EXPECT_EQ(r->state_tokens, 2u);

  const int calls = graph_calls;
  for (const char* bad : {"[1]", "{}"}) {
    auto e = (*m)->run_json(kit::json::Value("hello"), *kit::json::from_text<kit::json::Value>(bad));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, Error::Kind::decision);
  }
  EXPECT_EQ(graph_calls, calls);

  std::stop_source stopped;
  stopped.request_stop();
  auto c = (*m)->run_json(kit::json::Value("hello"), questions, stopped.get_token());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, Error::Kind::cancelled);
  EXPECT_TRUE((*m)->run_json(kit::json::Value("hello"), questions));
}

TEST_F(Files, TokenizerFailureReachesTheLayout) {
  files.tokenizer = write("t.json", R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "<unk>"}})");
  config(good());
  auto m = load();
  ASSERT_TRUE(m) << m.error().to_string();
  auto e = (*m)->run_json(kit::json::Value("b"),
                          *kit::json::from_text<kit::json::Value>(R"({"a": {"type": "noul", "instructions": "x"}})"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "tokenizer: WordLevel error: Missing [UNK] token from the vocabulary");
}

TEST(Batches, CutWhereRowsOrPaddedTokensWouldExceed) {
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::uint64_t max_tokens, max_rows;
    std::vector<Batch> want;
  };
  const Case cases[] = {
      {{}, 5, 5, {}},
      {{10}, 5, 10, {{0, 1}}},
      {{3, 3, 3}, 9, 10, {{0, 3}}},
      {{3, 3, 3}, 8, 10, {{0, 2}, {2, 3}}},
      {{3, 3, 3}, 9, 2, {{0, 2}, {2, 3}}},
      {{2, 8, 1}, 10, 10, {{0, 1}, {1, 2}, {2, 3}}},
      {{0, 0, 0}, 0, none, {{0, 3}}},
      // Products past 2^64 must not wrap around into "fits".
      {{std::uint64_t{1} << 63, std::uint64_t{1} << 63}, none, none, {{0, 1}, {1, 2}}},
      {{1, none}, none, none, {{0, 1}, {1, 2}}},
      {{none / 3, 1, 1}, none, none, {{0, 3}}},
      {{none / 3 + 1, 1, 1}, none, none, {{0, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lengths));
    EXPECT_EQ(batches(c.lengths, c.max_tokens, c.max_rows), c.want);
  }
}

TEST(Kinds, EightLayoutsInMessageOrder) {
  std::vector<std::string_view> names;
  for (const Kind& k : kinds()) names.push_back(k.layout);
  EXPECT_EQ(names, (std::vector<std::string_view>{"melvar-markers-v1", "gliclass-uni-v1", "nli-pairs-v1",
                                                  "decider-slots-v1", "tovik-pointer-v1", "qwen3guard-gen-v1",
                                                  "von-option-marker-v1", "decision-endpoint-v1"}));
}

}  // namespace
}  // namespace tarnel::runner::engine
