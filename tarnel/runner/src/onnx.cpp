/*
 * Opens ONNX Runtime sessions with the settings a model asks for and lets threads take turns on
 * one session. Settings go through an abstract sink, so the choice of options is separate from the
 * runtime object that receives them. A locked session hands out a guard, and destroying the guard
 * lets the next waiter in.
 */
#include "tarnel/runner/onnx.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace tarnel::runner::onnx {

namespace {

// Forwards each setting to real session options. It holds only a reference, so the options must
// outlive it.
class RuntimeSink final : public OptionSink {
 public:
  explicit RuntimeSink(ort::SessionOptions& o) : o_(o) {}
  std::expected<void, Error> optimization_level(int level) override { return o_.optimization_level(level); }
  std::expected<void, Error> intra_op_threads(std::uint32_t threads) override { return o_.intra_op_threads(threads); }
  std::expected<void, Error> config_entry(const std::string& key, const std::string& value) override {
    return o_.config_entry(key, value);
  }
  std::expected<void, Error> log_severity(int level) override { return o_.log_severity(level); }

 private:
  ort::SessionOptions& o_;
};

Error metal_error() { return Error::files("the Metal device runs on MLX, not ONNX Runtime"); }

}  // namespace

// Stops at the first setting that fails, leaving earlier ones applied. Without a thread count, the
// runtime's own default stands.
std::expected<void, Error> configure(OptionSink& sink, Device device, Threads threads, SessionExtras extras) {
  if (device == Device::metal) return std::unexpected(metal_error());
  if (auto ok = sink.optimization_level(ort::optimization_level_layout); !ok) return ok;
  if (threads)
    if (auto ok = sink.intra_op_threads(*threads); !ok) return ok;
  if (device == Device::cuda) return std::unexpected(Error::files("this build of tarnel has no CUDA support"));
  if (extras.disable_gemm_transpose_fusion)
    if (auto ok = sink.config_entry("optimization.disable_specified_optimizers", "GemmTransposeFusion"); !ok) return ok;
  if (extras.bf16_weights) {
    if (auto ok = sink.config_entry("optimization.constant_folding_max_output_size_in_bytes", "1048576"); !ok)
      return ok;
    if (auto ok = sink.log_severity(ort::log_severity_error); !ok) return ok;
  }
  return {};
}

std::expected<ort::Session, Error> session(const std::filesystem::path& graph, Device device, Threads threads,
                                           SessionExtras extras) {
  // Refused before the options are created, because creating them loads the runtime library.
  if (device == Device::metal) return std::unexpected(metal_error());
  auto options = ort::SessionOptions::create();
  if (!options) return std::unexpected(options.error());
  RuntimeSink sink(*options);
  if (auto ok = configure(sink, device, threads, extras); !ok) return std::unexpected(ok.error());
  // The runtime's own message for a missing file names no path; ours does.
  struct stat st {};
  if (::stat(graph.c_str(), &st) != 0)
    return std::unexpected(Error::onnx(onnx_no_such_file, fmt::format("File at `{}` does not exist", graph.string())));
  return ort::Session::open(graph, *options);
}

LockedSession::Guard::~Guard() {
  if (!owner_) return;
  {
    // Cleared under the mutex, so a waiter cannot test the flag, miss the change and then sleep
    // through the notification. Notifying after the unlock spares the woken thread a wait for the
    // mutex.
    std::lock_guard lock(owner_->mutex_);
    owner_->busy_ = false;
  }
  owner_->released_.notify_one();
}

std::expected<LockedSession::Guard, Error> LockedSession::lock(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // The mutex guards just the flag and is not held while the graph runs, so waiters can still
  // react to a stop. A free session is granted even if a stop was already requested; Session::run
  // checks for that itself.
  if (!released_.wait(lock, stop, [&] { return !busy_; })) return std::unexpected(Error::cancelled());
  busy_ = true;
  times_locked_.fetch_add(1, std::memory_order_relaxed);
  return Guard(this);
}

}  // namespace tarnel::runner::onnx
