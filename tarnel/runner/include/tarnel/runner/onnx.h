// Opening a model's ONNX Runtime session with the runner's option rules,
// and the lock under which a model kind keeps it.
//
// Options are set in a fixed order: optimisation level 3, the intra-op
// thread count when one is given, then the kind's extras (CPU only). The
// Metal device is refused before anything is created; CUDA only after the
// level and the threads were set, so a runtime failure there wins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "tarnel/runner/error.h"
#include "tarnel/runner/model_files.h"
#include "tarnel/runner/ort.h"

namespace tarnel::runner::onnx {

// How the graph's weights are held in memory (`weights_in_memory`).
enum class WeightsInMemory : std::uint8_t { fp32, bf16 };

// The options a model kind adds to the common core.
struct SessionExtras {
  // "optimization.disable_specified_optimizers" = "GemmTransposeFusion".
  bool disable_gemm_transpose_fusion = false;
  // Constant folding capped at 1 MiB per output, then log severity 3.
  bool bf16_weights = false;

  static SessionExtras none() { return {}; }
  static SessionExtras tovik(WeightsInMemory w) { return {true, w == WeightsInMemory::bf16}; }
  static SessionExtras decider(WeightsInMemory w) { return {false, w == WeightsInMemory::bf16}; }
};

// Where session options go; the real one is ONNX Runtime's session
// options, tests put a recorder in its place.
class OptionSink {
 public:
  virtual ~OptionSink() = default;
  virtual std::expected<void, Error> optimization_level(int level) = 0;
  virtual std::expected<void, Error> intra_op_threads(std::uint32_t threads) = 0;
  virtual std::expected<void, Error> config_entry(const std::string& key, const std::string& value) = 0;
  virtual std::expected<void, Error> log_severity(int level) = 0;
};

// The device checks and every option of a session, in order.
std::expected<void, Error> configure(OptionSink& sink, Device device, Threads threads, SessionExtras extras);

// Opens the session of a graph file.
std::expected<ort::Session, Error> session(const std::filesystem::path& graph, Device device, Threads threads,
                                           SessionExtras extras);

// A model's session behind its lock. Waiting for the lock observes a stop
// token; an abandoned holder cannot exist (the guard releases on every
// path), so a waiter only ever waits for a run in progress.
class LockedSession {
 public:
  explicit LockedSession(ort::Session session) : session_(std::move(session)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    const ort::Session& operator*() const { return owner_->session_; }
    const ort::Session* operator->() const { return &owner_->session_; }

   private:
    friend class LockedSession;
    explicit Guard(const LockedSession* owner) : owner_(owner) {}
    const LockedSession* owner_;
  };

  // The session for one graph call, or the cancelled error when the token
  // is stopped before the lock is free.
  std::expected<Guard, Error> lock(std::stop_token stop = {}) const;

  // Names are fixed at load; reading them needs no lock.
  const ort::Session& unlocked() const { return session_; }

  // How often the lock was taken: tests see the lock scope of a run by it.
  std::uint64_t times_locked() const { return times_locked_.load(std::memory_order_relaxed); }

 private:
  ort::Session session_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any released_;
  mutable bool busy_ = false;
  mutable std::atomic<std::uint64_t> times_locked_ = 0;
};

}  // namespace tarnel::runner::onnx
