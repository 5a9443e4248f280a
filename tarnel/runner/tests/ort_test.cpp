/*
 * Exercises the ONNX Runtime binding from finding the shared library to running a graph and
 * stopping it. Most session tests open a small graph, wrap local buffers as tensors and compare
 * the outputs or the error that comes back. Library lookup is tested in child processes instead,
 * by running a copied version tool, because the folder of the executable and its environment
 * decide which library is found. The option tests need no runtime: a recording sink stands in for
 * the session options and notes the order of the calls.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/runner/onnx.h"
#include "tarnel/runner/ort.h"

namespace tarnel::runner {
namespace {

const std::filesystem::path graphs = TARNEL_RUNNER_GRAPHS;

// Linux lists the files mapped into a process in /proc/self/maps. Searching for the bare library
// name matches whatever version suffix the file has; a list that can't be read counts as not
// mapped.
bool runtime_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), {});
  return all.find("libonnxruntime") != std::string::npos;
}

ort::Session open(const std::string& name, onnx::SessionExtras extras = {}) {
  // One thread is asked for, so the thread option is set on each session opened here, along with
  // whatever `extras` adds.
  auto s = onnx::session(graphs / name, Device::cpu, 1, extras);
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

// Each test runs in a process of its own under CTest, so this one sees a
// process that has opened no model yet.
TEST(OrtBinding, RuntimeIsMappedOnlyWhenASessionOpens) {
  // The checks below mean something only if nothing in this process has mapped the runtime before.
  ASSERT_FALSE(runtime_mapped());
  // The Metal device is refused before anything is loaded or read.
  auto metal = onnx::session("/nonexistent/model.onnx", Device::metal, std::nullopt, {});
  ASSERT_FALSE(metal);
  EXPECT_EQ(metal.error().to_string(), "model files: the Metal device runs on MLX, not ONNX Runtime");
  // The refusal must come without the side effect of mapping the library.
  EXPECT_FALSE(runtime_mapped());
  ASSERT_TRUE(ort::load());
  EXPECT_TRUE(runtime_mapped());
  auto v = ort::version();
  ASSERT_TRUE(v);
  // rfind with position 0 can match only at the start, so this is a prefix test: "1.x" passes and
  // "2.1." does not.
  EXPECT_EQ(v->rfind("1.", 0), 0u) << *v;
}

// What a copy of the version tool prints when run from `dir`, its command
// line after `environment` (an `env` command's arguments).
std::string version_from(const std::filesystem::path& dir, const std::string& environment = {}) {
  // The lookup starts in the folder of the executable, so the tool is copied to make `dir` that
  // folder. Overwriting lets a test call this more than once for the same folder.
  const auto program = dir / "tarnel_ort_version";
  std::filesystem::copy_file(TARNEL_ORT_VERSION_EXE, program, std::filesystem::copy_options::overwrite_existing);
  // With "LD_LIBRARY_PATH=/x" the shell runs "env LD_LIBRARY_PATH=/x dir/tarnel_ort_version";
  // without an environment the program runs directly and inherits this process's variables.
  const std::string command = (environment.empty() ? "" : "env " + environment + " ") + program.string();
  std::string out;
  // popen captures standard output only, so the tool's error texts compared below arrive there
  // too. If the command can't be started the result is empty, which fails both the prefix and the
  // full text comparisons.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The runtime next to the executable comes first; one there that does not
// load is reported with its own reason, which the later lookups' "not
// found" used to hide. Without one, the setup's runtime is found.
TEST(OrtBinding, RuntimeBesideTheExecutableFirstWithItsOwnReason) {
  // The process id keeps simultaneous runs of this test out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tarnel-ort-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // This run must come before the bad library is written, as it shows that the lookup goes on when
  // the folder holds no runtime.
  EXPECT_EQ(version_from(dir).rfind("1.", 0), 0u);
  // 4096 bytes are more than an ELF header, so the loader reaches its check of the header instead
  // of reporting a file that is too short. The temporary stream is closed at the end of the
  // statement, so the child sees the whole file.
  std::ofstream(dir / "libonnxruntime.so.1") << std::string(4096, 'x');
  EXPECT_EQ(version_from(dir), "onnx runtime: could not load libonnxruntime.so.1: " +
                                   (dir / "libonnxruntime.so.1").string() + ": invalid ELF header\n");
  std::filesystem::remove_all(dir);
}

// A broken copy on the loader's path ends the search too: the setup's
// runtime, found after it, used to load in its place without a word.
TEST(OrtBinding, BrokenRuntimeOnTheLoaderPathIsReported) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnel-ort-path-" + std::to_string(::getpid()));
  // The library goes in a subfolder, not beside the program copy, so that only the loader's path
  // can lead to it.
  const auto lib = dir / "lib";
  std::filesystem::create_directories(lib);
  std::ofstream(lib / "libonnxruntime.so.1") << std::string(4096, 'x');
  // The loader reads LD_LIBRARY_PATH when a program starts, so it has to be set for the child;
  // changing it in this process would come too late.
  EXPECT_EQ(version_from(dir, "LD_LIBRARY_PATH=" + lib.string()),
            "onnx runtime: could not load libonnxruntime.so.1: " + (lib / "libonnxruntime.so.1").string() +
                ": invalid ELF header\n");
  std::filesystem::remove_all(dir);
}

// The runtime's telemetry stays off: no database or device id under the
// user's cache folder (this process's own switch is not passed down).
TEST(OrtBinding, RuntimeWritesNoTelemetry) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnel-ort-home-" + std::to_string(::getpid()));
  // The home is a subfolder because the program copy lands in `dir` itself and would make the
  // emptiness check fail.
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  // Both telemetry variables are removed so that they can't be what keeps the folder empty, and
  // without XDG_CACHE_HOME a cache path falls back to HOME. The version prefix proves that the
  // runtime was really loaded; an empty home after a failed start would show nothing.
  EXPECT_EQ(
      version_from(dir, "-u ORT_DISABLE_TELEMETRY -u ORT_TELEMETRY_DISABLED -u XDG_CACHE_HOME HOME=" + home.string())
          .rfind("1.", 0),
      0u);
  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(dir);
}

TEST(OrtBinding, NamesInGraphOrderAndTypedOutputsOverCallerMemory) {
  ort::Session s = open("echo.onnx");
  EXPECT_EQ(s.input_names(), (std::vector<std::string>{"ids", "mask"}));
  EXPECT_EQ(s.output_names(), (std::vector<std::string>{"ids_out", "scores", "row_sums"}));

  std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6};
  // Booleans are held as bytes, since std::vector<bool> packs its bits and has no plain array for
  // a tensor to view.
  std::vector<std::uint8_t> mask = {1, 0, 1, 1, 1, 0};
  const std::int64_t shape[] = {2, 3};
  auto t_ids = ort::Tensor::int64s(ids, shape);
  auto t_mask = ort::Tensor::booleans(mask, shape);
  ASSERT_TRUE(t_ids && t_mask);
  // The tensor views the caller's buffer: a change after creation is seen.
  ids[5] = 60;
  // The inputs own the tensors but not the numbers, so `ids` and `mask` must outlive every run
  // that uses them.
  std::vector<ort::Input> inputs;
  inputs.push_back({"ids", std::move(*t_ids)});
  inputs.push_back({"mask", std::move(*t_mask)});
  auto out = s.run(inputs, s.output_names());
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 3u);

  const auto& echo = (*out)[0];
  EXPECT_EQ(echo.element_type(), ort::ElementType::int64);
  EXPECT_EQ(std::vector<std::int64_t>(echo.int64_values().begin(), echo.int64_values().end()),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5, 60}));
  EXPECT_TRUE(echo.floats().empty());  // not read as floats

  // A score is the id where the mask is 1 and -1 elsewhere, so the changed sixth id, 60, is hidden
  // by its mask of 0 and appears only in ids_out.
  const auto& scores = (*out)[1];
  EXPECT_EQ(scores.shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(std::vector<float>(scores.floats().begin(), scores.floats().end()),
            (std::vector<float>{1, -1, 3, 4, 5, -1}));

  // The sums are taken over the scores, masked places included: 1 - 1 + 3 = 3 and 4 + 5 - 1 = 8.
  const auto& sums = (*out)[2];
  EXPECT_EQ(sums.shape(), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(std::vector<float>(sums.floats().begin(), sums.floats().end()), (std::vector<float>{3, 8}));

  // Only the outputs asked for, in the order asked.
  const std::vector<std::string> one = {"row_sums"};
  // The same inputs serve a second time, as a run leaves them in place.
  auto only = s.run(inputs, one);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].shape(), (std::vector<std::int64_t>{2}));
}

TEST(OrtBinding, EmptyRowsRun) {
  ort::Session s = open("echo.onnx");
  // A zero dimension makes the element count 2 * 0 = 0, which agrees with the empty data, so both
  // tensors can be created.
  const std::int64_t shape[] = {2, 0};
  std::vector<ort::Input> inputs;
  inputs.push_back({"ids", *ort::Tensor::int64s({}, shape)});
  inputs.push_back({"mask", *ort::Tensor::booleans({}, shape)});
  auto out = s.run(inputs, s.output_names());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ((*out)[1].shape(), (std::vector<std::int64_t>{2, 0}));
  EXPECT_TRUE((*out)[1].floats().empty());
  // Two rows remain although they have no columns, and the sum over nothing is 0 for each.
  EXPECT_EQ(std::vector<float>((*out)[2].floats().begin(), (*out)[2].floats().end()), (std::vector<float>{0, 0}));
}

TEST(OrtBinding, RuntimeErrorsCarryItsCodeAndText) {
  ort::Session s = open("echo.onnx");
  std::vector<std::int64_t> ids = {1, 2};
  const std::int64_t shape[] = {1, 2};
  std::vector<ort::Input> inputs;
  inputs.push_back({"ids", *ort::Tensor::int64s(ids, shape)});
  auto out = s.run(inputs, s.output_names());  // mask missing
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Error::Kind::onnx);
  EXPECT_NE(out.error().onnx_code, 0);
  // Only the name of the absent input is looked for, as the rest of the wording belongs to the
  // runtime.
  EXPECT_NE(out.error().message.find("mask"), std::string::npos) << out.error().message;

  // A shape that does not match the data.
  const std::int64_t too_big[] = {4, 4};
  // A shape of 4 by 4 needs 16 values and only 2 are there, so creation fails before any session
  // sees the tensor.
  EXPECT_FALSE(ort::Tensor::int64s(ids, too_big));
}

TEST(OrtBinding, MissingAndInvalidGraphs) {
  const std::string missing = (graphs / "absent.onnx").string();
  auto m = onnx::session(missing, Device::cpu, std::nullopt, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Error::Kind::onnx);
  // A missing file has a code of its own, which lets a caller tell it apart from a file that is
  // there but can't be parsed.
  EXPECT_EQ(m.error().onnx_code, onnx_no_such_file);
  EXPECT_EQ(m.error().to_string(), "onnx runtime: File at `" + missing + "` does not exist");

  // Named for this process: the same test may run at the same time in
  // another build or checkout on this machine, which shares the folder.
  const auto bad =
      std::filesystem::temp_directory_path() / ("tarnel-runner-bad-" + std::to_string(::getpid()) + ".onnx");
  std::ofstream(bad) << "not a graph";
  auto b = onnx::session(bad, Device::cpu, std::nullopt, {});
  // The file is removed before the first assertion, since a failing ASSERT returns at once and
  // would leave it behind.
  std::filesystem::remove(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, Error::Kind::onnx);
  // The file existed, so the code for a missing one would be misleading here.
  EXPECT_NE(b.error().onnx_code, onnx_no_such_file);
  EXPECT_FALSE(b.error().message.empty());
}

TEST(OrtBinding, Bf16WeightsWithEveryExtraOption) {
  // Every option slot on real session options: level, threads, both
  // configuration entries and the log severity.
  ort::Session s = open("bf16.onnx", onnx::SessionExtras::tovik(onnx::WeightsInMemory::bf16));
  std::vector<std::int64_t> ids = {2, -4, 10};
  const std::int64_t shape[] = {3};
  std::vector<ort::Input> inputs;
  inputs.push_back({"ids", *ort::Tensor::int64s(ids, shape)});
  auto out = s.run(inputs, s.output_names());
  ASSERT_TRUE(out) << out.error().to_string();
  // Each output is its id times 2.5 (2 gives 5, -4 gives -10). bf16 holds 2.5 exactly, so the
  // floats can be compared without a tolerance.
  EXPECT_EQ(std::vector<float>((*out)[0].floats().begin(), (*out)[0].floats().end()), (std::vector<float>{5, -10, 25}));
}

TEST(OrtBinding, StoppedRunIsCancelledAndTheSessionStaysUsable) {
  auto s = onnx::session(graphs / "heavy.onnx", Device::cpu, 1, {});
  ASSERT_TRUE(s) << s.error().to_string();
  std::vector<std::int64_t> seed = {1};
  const std::int64_t shape[] = {1};
  std::vector<ort::Input> inputs;
  inputs.push_back({"seed", *ort::Tensor::int64s(seed, shape)});

  std::stop_source stop;
  // The graph has to run for longer than these 50 ms; if it finished sooner, the run would succeed
  // and the first assertion would fail. The thread is declared after `stop`, so it is joined
  // before `stop` goes away.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto cancelled = s->run(inputs, s->output_names(), stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Error::Kind::cancelled);

  // An already stopped token never reaches the graph.
  auto early = s->run(inputs, s->output_names(), stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, Error::Kind::cancelled);

  // A stop source can't be reset, so this run goes without its token; success shows that the
  // cancelled run left nothing behind in the session.
  auto next = s->run(inputs, s->output_names());
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ((*next)[0].floats().size(), 512u * 512u);
}

TEST(OrtBinding, LockWaitObservesTheStopToken) {
  onnx::LockedSession locked(open("echo.onnx"));
  {
    // The lock belongs to `held` until the block ends, so the waiter below has no way to get it.
    auto held = locked.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->input_names().size(), 2u);
    std::stop_source stop;
    // At the end of the block the waiter is joined before `held` is destroyed. A lock that ignored
    // its token would therefore hang the test here, not merely fail it.
    std::jthread waiter([&] {
      auto second = locked.lock(stop.get_token());
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, Error::Kind::cancelled);
    });
    // The pause gives the waiter time to start waiting. Should it be slower than that, it finds
    // the token already stopped and the expected result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  }
  EXPECT_TRUE(locked.lock());  // released on every path
}

// ---------------------------------------------------------- option order

struct Recorder final : onnx::OptionSink {
  std::vector<std::string> calls;
  // The start of the call to refuse; empty refuses nothing.
  std::string fail_on;
  // A refused call is recorded as well, so a test sees exactly where the sequence ended. With
  // fail_on "threads", the call "threads 4" is noted and then fails. The match is made first
  // because the text is moved into the list.
  std::expected<void, Error> note(std::string call) {
    const bool fail = !fail_on.empty() && call.rfind(fail_on, 0) == 0;
    calls.push_back(std::move(call));
    if (fail) return std::unexpected(Error::onnx(onnx_invalid_argument, "refused"));
    return {};
  }
  std::expected<void, Error> optimization_level(int level) override { return note(fmt("level", level)); }
  std::expected<void, Error> intra_op_threads(std::uint32_t n) override { return note(fmt("threads", n)); }
  std::expected<void, Error> config_entry(const std::string& k, const std::string& v) override {
    return note("entry " + k + "=" + v);
  }
  std::expected<void, Error> log_severity(int level) override { return note(fmt("severity", level)); }
  static std::string fmt(const char* what, auto n) { return std::string(what) + " " + std::to_string(n); }
};

TEST(SessionOptions, SetInOrderPerDeviceAndKind) {
  using onnx::SessionExtras;
  using onnx::WeightsInMemory;
  const std::string gemm = "entry optimization.disable_specified_optimizers=GemmTransposeFusion";
  const std::string fold = "entry optimization.constant_folding_max_output_size_in_bytes=1048576";
  struct Case {
    const char* name;
    Device device;
    Threads threads;
    SessionExtras extras;
    std::string fail_on;
    std::vector<std::string> calls;
    std::string error;
  };
  // Together the cases fix the order: level, threads, device, then the extras. Metal is refused
  // before the first call, CUDA only after level and threads, and an unset thread count makes no
  // call. With bf16 weights both kinds add the folding limit and the severity; the tovik kind also
  // puts its optimizer entry ahead of them, even for fp32.
  const Case cases[] = {
      {"defaults", Device::cpu, std::nullopt, SessionExtras::none(), "", {"level 3"}, ""},
      {"four threads", Device::cpu, 4, SessionExtras::none(), "", {"level 3", "threads 4"}, ""},
      {"tovik fp32",
       Device::cpu,
       4,
       SessionExtras::tovik(WeightsInMemory::fp32),
       "",
       {"level 3", "threads 4", gemm},
       ""},
      {"tovik bf16",
       Device::cpu,
       std::nullopt,
       SessionExtras::tovik(WeightsInMemory::bf16),
       "",
       {"level 3", gemm, fold, "severity 3"},
       ""},
      {"decider bf16",
       Device::cpu,
       std::nullopt,
       SessionExtras::decider(WeightsInMemory::bf16),
       "",
       {"level 3", fold, "severity 3"},
       ""},
      {"decider fp32", Device::cpu, 2, SessionExtras::decider(WeightsInMemory::fp32), "", {"level 3", "threads 2"}, ""},
      {"metal first",
       Device::metal,
       4,
       SessionExtras::tovik(WeightsInMemory::bf16),
       "",
       {},
       "model files: the Metal device runs on MLX, not ONNX Runtime"},
      {"cuda after level and threads",
       Device::cuda,
       4,
       SessionExtras::tovik(WeightsInMemory::bf16),
       "",
       {"level 3", "threads 4"},
       "model files: this build of tarnel has no CUDA support"},
      {"a refused thread count wins over cuda",
       Device::cuda,
       4,
       SessionExtras::none(),
       "threads",
       {"level 3", "threads 4"},
       "onnx runtime: refused"},
      {"a refused entry stops the rest",
       Device::cpu,
       std::nullopt,
       SessionExtras::tovik(WeightsInMemory::bf16),
       "entry optimization.constant",
       {"level 3", gemm, fold},
       "onnx runtime: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.fail_on = c.fail_on;
    auto ok = onnx::configure(r, c.device, c.threads, c.extras);
    // The calls are compared on failure too, because what was set before an error is part of the
    // expected order.
    EXPECT_EQ(r.calls, c.calls);
    // An empty error text stands for success. When a failure is expected but doesn't come, the
    // word "success" is compared instead, as an expected that holds a value has no error to read.
    if (c.error.empty())
      EXPECT_TRUE(ok) << ok.error().to_string();
    else
      EXPECT_EQ(ok ? std::string("success") : ok.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace tarnel::runner
