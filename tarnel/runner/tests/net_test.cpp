// The network: named token tensors in, owned 2-D float tensors out, one
// graph call per run under the session lock.
#include "tarnel/runner/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnel::runner::net {
namespace {

const std::filesystem::path graphs = TARNEL_RUNNER_GRAPHS;

std::unique_ptr<Net> open(const std::string& graph) {
  ModelFiles files;
  files.graph = graphs / graph;
  auto n = load(files, Device::cpu, 1);
  EXPECT_TRUE(n) << n.error().to_string();
  return n ? std::move(*n) : nullptr;
}

// Two rows of width 3; markers [2, markers] when given.
NetInputs two_rows(std::optional<std::int64_t> markers) {
  NetInputs in;
  in.rows = 2;
  in.width = 3;
  in.input_ids = {5, 6, 7, 8, 9, 0};
  in.attention_mask = {1, 1, 1, 1, 1, 0};
  if (markers) {
    in.markers.emplace();
    in.markers->width = *markers;
    for (std::int64_t k = 0; k < 2 * *markers; ++k) {
      in.markers->positions.push_back(k % 3);
      in.markers->mask.push_back(1);
    }
  }
  if (markers) in.qtype = std::vector<std::int64_t>{2, 1};
  return in;
}

TEST(Net, LoadsByDevice) {
  ModelFiles files;
  files.graph = graphs / "missing.onnx";
  // Metal is refused before the file is looked at; CUDA by the opener.
  EXPECT_EQ(load(files, Device::metal, 1).error().to_string(), "model files: this build of tarnel has no MLX support");
  files.graph = graphs / "marker_echo.onnx";
  EXPECT_EQ(load(files, Device::cuda, 1).error().to_string(), "model files: this build of tarnel has no CUDA support");
  EXPECT_TRUE(load(files, Device::cpu, std::nullopt));
}

TEST(Net, RunsNamedTensors) {
  // Only the two token tensors are fed to a graph that takes only those.
  auto tokens = open("tokens_echo.onnx");
  auto out = tokens->run(two_rows(std::nullopt), std::vector<std::string>{"scores"});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].rows, 2);
  EXPECT_EQ((*out)[0].cols, 3);
  EXPECT_EQ((*out)[0].values, (std::vector<float>{5, 6, 7, 8, 9, 0}));

  // Outputs come back in the requested order, whatever the graph's order.
  auto markers = open("marker_echo.onnx");
  out = markers->run(two_rows(2), std::vector<std::string>{"act_logits", "logits"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ((*out)[0].values, (std::vector<float>{3, 2, 2, 1}));
  EXPECT_EQ((*out)[1].values, (std::vector<float>{50000, 60001, 2, 80000}));

  // An empty marker axis is still fed, as [rows, 0].
  out = markers->run(two_rows(0), std::vector<std::string>{"logits"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ((*out)[0].rows, 2);
  EXPECT_EQ((*out)[0].cols, 0);
  EXPECT_EQ(markers->session().times_locked(), 2u);
}

TEST(Net, RefusesOutputs) {
  struct Case {
    std::string graph;
    std::vector<std::string> outputs;
    std::string error;
  };
  const Case cases[] = {
      {"tokens_echo.onnx", {"logits"}, "model files: the graph has no output logits"},
      {"marker_echo.onnx", {"logits", "scores"}, "model files: the graph has no output scores"},
      {"marker_act_1d.onnx",
       {"logits", "act_logits"},
       "model files: act_logits: shape [2] is incompatible with two dimensions"},
      {"marker_act_3d.onnx",
       {"act_logits"},
       "model files: act_logits: shape [1, 2, 2] is incompatible with two dimensions"},
      {"marker_act_int.onnx", {"act_logits"}, "onnx runtime: output act_logits is not a float32 tensor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    auto n = open(c.graph);
    NetInputs in = two_rows(c.graph == "tokens_echo.onnx" ? std::nullopt : std::optional<std::int64_t>(1));
    auto out = n->run(in, c.outputs);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.error);
    // The graph ran, and the next run starts from the same session.
    EXPECT_EQ(n->session().times_locked(), 1u);
  }
  // An input the graph does not take is the runtime's error.
  auto tokens = open("tokens_echo.onnx");
  auto out = tokens->run(two_rows(1), std::vector<std::string>{"scores"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Error::Kind::onnx);
}

TEST(Net, ConcurrentRunsAndStop) {
  auto n = open("marker_echo.onnx");
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto out = n->run(two_rows(2), std::vector<std::string>{"logits"});
        if (out && (*out)[0].values == std::vector<float>{50000, 60001, 2, 80000}) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
  EXPECT_EQ(n->session().times_locked(), 40u);

  auto heavy = open("marker_heavy.onnx");
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto out = heavy->run(two_rows(1), std::vector<std::string>{"logits"}, stop.get_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Error::Kind::cancelled);
  EXPECT_TRUE(heavy->run(two_rows(1), std::vector<std::string>{"logits"}));
}

}  // namespace
}  // namespace tarnel::runner::net
