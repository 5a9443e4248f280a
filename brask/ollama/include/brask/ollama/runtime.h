// The local model runtime: a loopback HTTP listener serving the model API,
// steered by control lines on standard input that start, stop and deny
// models, with events and load requests written on standard output.
//
// Tasks are threads with stop tokens. A parent owns its child's stop: the
// connection task stops its response relay, the relay stops its generation
// job. Locks (each waits observing the token) are taken only in the order
// pending_start → engines; the engines lock is never held while waiting for
// a service lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "brask/ollama/api.h"
#include "brask/ollama/engines.h"
#include "brask/ollama/error.h"
#include "brask/ollama/http.h"
#include "brask/ollama/limits.h"
#include "kit/json/value.h"
#include "kit/sync/sync.h"

namespace brask::local::ollama {

struct RuntimeSettings {
  // The whole exchange of one connection, model start and generation included.
  std::chrono::milliseconds connection_limit{330000};
  // The pause before accepting again when the process is out of descriptors
  // or memory.
  std::chrono::milliseconds accept_backoff{100};
  // Engine threads per loaded model; 0 chooses the machine's math cores.
  std::uint32_t threads = 0;
  // Test seam: the SIGINT set-up fails. Only a test build of the program
  // sets it.
  bool fail_sigint_setup = false;

  // ILVO_MODELS_RUNTIME_CONNECTION_LIMIT_MS, ILVO_MODELS_RUNTIME_ACCEPT_BACKOFF_MS
  // (each from 1 up to its production value) and ILVO_MODELS_RUNTIME_THREADS
  // (1 to 512), for tests and benchmarks; any other value keeps the
  // production one.
  static RuntimeSettings from_environment();
};

// The answer to a pending start: no text, started; a text, why not. The
// sender closes the channel when dropped unanswered.
using StartReply = kit::sync::Channel<std::optional<std::string>>;

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<StartReply> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&& other) noexcept : channel_(std::move(other.channel_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender();
  void send(std::optional<std::string> outcome);
  // Whether this sender answers on `channel`.
  bool sends_to(const StartReply& channel) const { return channel_.get() == &channel; }

 private:
  std::shared_ptr<StartReply> channel_;
};

struct PendingStart {
  std::string model_id;
  ReplySender reply;
};

struct ActiveGeneration {
  std::string model_id;
  std::uint64_t task = 0;
  std::stop_source abort;
  // Set once the model is ready and the generation starts; before that a
  // stop answers the waiting request through its pending start instead.
  std::shared_ptr<std::atomic<bool>> generating = std::make_shared<std::atomic<bool>>(false);
  // The holder's connection, looked at by a request that finds the slot
  // taken; it outlives the entry.
  const Socket* client = nullptr;
};

struct ModelService {
  StopMutex pending_mutex;
  std::optional<PendingStart> pending_start;  // guarded by pending_mutex
  StopMutex active_mutex;
  std::optional<ActiveGeneration> active_generation;  // guarded by active_mutex
};

// The text `deny` and `stop` answer a pending start with.
inline constexpr std::string_view start_cancelled = "Model start was cancelled";

// Where event lines go: one compact JSON line each, whole, flushed.
using Emit = std::function<void(const kit::json::Value&)>;
Emit emit_to(int fd);

// Everything the runtime's tasks share.
struct Runtime {
  RuntimeStorage storage;
  RuntimeSettings settings;
  Loader loader;
  Emit emit;
  std::uint16_t port = 0;  // the listener's, for the Host check
  ModelService service;
  EngineTable engines;
  std::atomic<bool> generating{false};
  std::atomic<std::uint64_t> next_task{1};
  LimitTimer limits;  // every connection's time limit
};

// The 503 text of a request that could not get a thread: the system's reason.
std::string cannot_serve(const std::system_error& e);

void resolve_pending_start(ModelService& service, std::string_view model_id, std::optional<std::string> outcome);

// Model tasks. Each ends with its model id; an aborted task writes nothing.
void start_model(Runtime& runtime, const std::string& model_id, std::stop_token stop);
void stop_model(Runtime& runtime, const std::string& model_id, std::stop_token stop);

// The inputs of one generation job.
struct GenerationJob {
  models::ModelStore store;
  std::string model_id;
  std::vector<Message> messages;
  std::uint32_t num_ctx = 8192;
  std::uint32_t num_predict = 2048;
  bool json = false;
};
Result<GenerationStats> run_generation_job(Runtime& runtime, const GenerationJob& job, Pieces& pieces,
                                           std::stop_token stop);

// One HTTP exchange on an accepted connection. `stop` ends it where it
// stands (the connection's time limit or the runtime's shutdown).
std::expected<void, std::string> serve_local_connection(Runtime& runtime, Socket& socket, std::stop_token stop);

// serve_local_connection under the runtime's connection limit; the outcome
// is discarded.
void connection_task(Runtime& runtime, int fd, std::stop_token stop);

// The control side: parses and runs control lines, owns the start and stop
// tasks. Driven by the runtime's main loop.
class ControlLoop {
 public:
  // Told when a task has ended: its number, and whether it ended abnormally.
  using TaskEnded = std::function<void(std::uint64_t task, std::optional<std::string> crash)>;
  ControlLoop(Runtime& runtime, TaskEnded on_end) : runtime_(runtime), on_end_(std::move(on_end)) {}
  ~ControlLoop();  // aborts and joins every task

  // One line; an error ends the runtime.
  Result<void> handle_line(std::string_view line);
  // A task told through TaskEnded: forget it; an abnormal end is an error.
  Result<void> task_ended(std::uint64_t task, std::optional<std::string> crash);
  // End of input: abort every task and wait for them.
  void drain();
  bool idle() const { return tasks_.empty(); }

 private:
  void spawn(const std::string& model_id, bool start);
  struct Task {
    std::string model_id;
    std::jthread thread;
  };
  Runtime& runtime_;
  TaskEnded on_end_;
  std::map<std::uint64_t, Task> tasks_;
  std::map<std::string, std::uint64_t> model_tasks_;
  std::uint64_t next_ = 1;
};

// The whole runtime, from binding the listener to the end of its shutdown.
// `in_fd` must be 0 (the private standard input); events go to `out_fd`,
// the listening line to standard error.
Result<void> run_models_runtime(const std::filesystem::path& directory,
                                std::shared_ptr<const config::ProviderStorage> storage, RuntimeSettings settings,
                                Loader loader = {}, int out_fd = 1);

}  // namespace brask::local::ollama
