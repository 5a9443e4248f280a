// A model directory for the kinds' tests: a private temporary folder for
// the configuration and other files, the model files, loading through the
// engine's table of kinds with the store's settings (CPU, 4 threads).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kit/json/json.h"
#include "tarnel/runner/engine.h"

namespace tarnel::runner::testing {

inline const std::filesystem::path graphs = TARNEL_RUNNER_GRAPHS;
inline const std::filesystem::path data = TARNEL_RUNNER_TEST_DATA;

inline kit::json::Value json(std::string_view text) {
  auto v = kit::json::from_text<kit::json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : kit::json::Value();
}

// `text` with its first `from` replaced by `to` (none when `from` is empty).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (!from.empty()) text.replace(text.find(from), from.size(), to);
  return text;
}

// A choice of three, a true-or-false and a score of two questions.
inline const char* const questions_text = R"({
  "colour": {"type": "choice", "instructions": "pick a colour", "criteria": {"red": "the red", "blue": null, "green": "green"}},
  "sky": {"type": "noul", "instructions": "the sky is blue"},
  "level": {"type": "score", "instructions": "score", "criteria": ["low", "high"]}
})";

// `count` choice questions of two options ("a", "b") in id order, each with
// `instructions` (the ids "q0000", "q0001", ...), as the text of a JSON object.
inline std::string choice_questions(std::size_t count, const std::string& instructions = "x") {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    const std::string id = "q" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
    if (i > 0) out += ", ";
    out += "\"" + id + R"(": {"type": "choice", "instructions": ")" + instructions + R"(", "criteria": ["a", "b"]})";
  }
  return out + "}";
}

// `n` words of "x" with spaces between.
inline std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? " x" : "x";
  return out;
}

// What the batch graphs show of each answer: its row's batch as [padded
// width, row count].
struct BatchSeen {
  float width = 0;
  float rows = 0;
  bool operator==(const BatchSeen&) const = default;
};
inline std::vector<BatchSeen> batches_seen(const engine::RunResult& r) {
  std::vector<BatchSeen> out;
  for (const auto& a : r.answers) {
    EXPECT_GE(a.option_logits.size(), 2u);
    out.push_back(a.option_logits.size() >= 2 ? BatchSeen{a.option_logits[0], a.option_logits[1]} : BatchSeen{});
  }
  return out;
}

class ModelDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnel-model-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    files.tokenizer = data / "tokenizers" / "markers.json";
    files.config = dir_ / "m.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  void config(const std::string& text) { write("m.json", text); }
  std::string load_error(Device d = Device::cpu) {
    auto e = engine::load(files, d, 4);
    return e ? std::string("loaded") : e.error().to_string();
  }
  // Loads the model, kept until the next load or the test's end.
  template <class Model>
  const Model& load() {
    auto e = engine::load(files, Device::cpu, 4);
    EXPECT_TRUE(e) << e.error().to_string();
    engine_ = std::move(*e);
    return dynamic_cast<const Model&>(*engine_);
  }

  // Each configuration text, written in turn, loads ("loaded") or fails
  // with its error.
  struct LoadCase {
    std::string config;
    std::string error;
  };
  void expect_loads(std::span<const LoadCase> cases) {
    for (const LoadCase& c : cases) {
      SCOPED_TRACE(c.config);
      config(c.config);
      EXPECT_EQ(load_error(), c.error);
    }
  }

  // Two threads running the model at once get the answers of a lone run;
  // then a run of the same model on `heavy_graph`, stopped 50 ms in, is
  // cancelled and the next run of it succeeds.
  void expect_concurrent_runs_and_stop(const std::string& heavy_graph, std::string_view state_text,
                                       std::string_view questions_text) {
    const auto state = json(state_text);
    const auto questions = json(questions_text);
    auto e = engine::load(files, Device::cpu, 4);
    ASSERT_TRUE(e) << e.error().to_string();
    const auto want = (*e)->run_json(state, questions);
    ASSERT_TRUE(want) << want.error().to_string();
    std::atomic<int> good = 0;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
          for (int i = 0; i < 10; ++i)
            if ((*e)->run_json(state, questions) == want) ++good;
        });
    }
    EXPECT_EQ(good, 20);

    files.graph = graphs / heavy_graph;
    auto heavy = engine::load(files, Device::cpu, 4);
    ASSERT_TRUE(heavy) << heavy.error().to_string();
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    auto got = (*heavy)->run_json(state, questions, stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Error::Kind::cancelled);
    EXPECT_EQ((*heavy)->run_json(state, questions), want);
  }

  std::filesystem::path dir_;
  ModelFiles files;
  engine::EnginePtr engine_;
};

// The fixture of one kind's tests: its echo graph and its configuration
// (`Config("", "")`, a text with one replacement made) written at the start.
template <class Model, const char* Graph, std::string (*Config)(const std::string&, const std::string&)>
class KindTest : public ModelDir {
 protected:
  void SetUp() override {
    ModelDir::SetUp();
    files.graph = graphs / Graph;
    config(Config("", ""));
  }
  const Model& model() { return load<Model>(); }
  // What a configuration error begins with.
  std::string at() const { return "model files: " + files.config.string() + ": "; }
};

}  // namespace tarnel::runner::testing
