// A narrow binding of ONNX Runtime's C API: the runtime is loaded on first
// use (a program that never opens a session never maps it), one
// process-wide environment, and owning wrappers for session options,
// sessions and tensors. No ONNX Runtime header is needed by users.
//
// Loading tries the library next to the executable, then the soname on the
// loader's path, then the library the build recorded (the setup cache, for
// development), and asks for API 21; a library file found but not loadable
// is reported with its own reason. A runtime older than
// 1.22 is refused: it does not know the layout optimisation level. The
// runtime's own telemetry is switched off.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/runner/error.h"

struct OrtSessionOptions;
struct OrtSession;
struct OrtValue;

namespace tarnel::runner::ort {

// ORT_ENABLE_LAYOUT: every optimisation including layout changes. The 1.21
// header knows only 0, 1, 2 and 99; newer runtimes accept 3.
inline constexpr int optimization_level_layout = 3;
// Session log severity: errors and fatal errors only.
inline constexpr int log_severity_error = 3;

// Loads the runtime and creates the environment once; later calls return
// the first outcome.
std::expected<void, Error> load();

// The runtime's version text ("1.30.0"); loads it first.
std::expected<std::string, Error> version();

enum class ElementType : std::uint8_t { float32, int64, boolean, other };

class SessionOptions {
 public:
  static std::expected<SessionOptions, Error> create();

  std::expected<void, Error> optimization_level(int level);
  std::expected<void, Error> intra_op_threads(std::uint32_t threads);
  std::expected<void, Error> config_entry(const std::string& key, const std::string& value);
  std::expected<void, Error> log_severity(int level);

  const OrtSessionOptions* get() const { return options_.get(); }

 private:
  struct Release {
    void operator()(OrtSessionOptions* p) const;
  };
  std::unique_ptr<OrtSessionOptions, Release> options_;
};

// An ONNX Runtime value. Inputs view the caller's memory (no copy): the
// data must outlive every run that uses the tensor. Outputs own theirs.
class Tensor {
 public:
  static std::expected<Tensor, Error> int64s(std::span<const std::int64_t> data, std::span<const std::int64_t> shape);
  // Booleans one byte each, 0 or 1.
  static std::expected<Tensor, Error> booleans(std::span<const std::uint8_t> data, std::span<const std::int64_t> shape);

  ElementType element_type() const;
  std::vector<std::int64_t> shape() const;
  // The values, or an empty view when the tensor holds another type.
  std::span<const float> floats() const;
  std::span<const std::int64_t> int64_values() const;

  const OrtValue* get() const { return value_.get(); }

 private:
  friend class Session;
  struct Release {
    void operator()(OrtValue* p) const;
  };
  explicit Tensor(OrtValue* v) : value_(v) {}
  std::span<const std::byte> bytes(ElementType want) const;
  std::unique_ptr<OrtValue, Release> value_;
};

struct Input {
  std::string name;
  Tensor tensor;
};

class Session {
 public:
  // Creates a session from a graph file (never from a copy in memory).
  static std::expected<Session, Error> open(const std::filesystem::path& graph, const SessionOptions& options);

  // Names in the graph's order.
  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // One graph call. A stop request sets the runtime's terminate flag for
  // this call only; a stopped call returns the cancelled error and leaves
  // the session usable. Not to be called concurrently on one session by
  // the runner's convention (callers hold the session lock).
  std::expected<std::vector<Tensor>, Error> run(std::span<const Input> inputs, std::span<const std::string> outputs,
                                                std::stop_token stop = {}) const;

 private:
  struct Release {
    void operator()(OrtSession* p) const;
  };
  std::unique_ptr<OrtSession, Release> session_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace tarnel::runner::ort
