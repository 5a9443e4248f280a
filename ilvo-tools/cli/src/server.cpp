#include "ilvo/mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ilvo/client/client.h"
#include "ilvo/mcp/active_requests.h"
#include "ilvo/mcp/lifecycle.h"
#include "ilvo/mcp/metadata.h"
#include "ilvo/mcp/output.h"
#include "ilvo/mcp/protocol.h"
#include "ilvo/mcp/results.h"
#include "ilvo/mcp/tools_list.h"
#include "kit/json/reader.h"
#include "kit/sys/write_line.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

namespace {

// Writes a diagnostic line on the error stream; failures are ignored, there
// is nowhere left to report them.
void report(int fd, std::string_view text) { kit::sys::write_line(fd, text); }

// Frames standard input into lines. A line longer than the limit is read on
// to its end and dropped without being kept, so a line never costs more
// than the limit and one read buffer of memory.
class LineFramer {
 public:
  enum class Got { line, too_long, end };

  explicit LineFramer(int fd) : fd_(fd) {}

  // The next line, without its line feed; a last line may lack one.
  std::expected<Got, std::string> next(std::string& line) {
    line.clear();
    bool started = false;
    bool too_long = false;
    for (;;) {
      if (pos_ == len_) {
        if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
        if (len_ == 0) {  // end of input
          if (!started) return Got::end;
          return too_long ? Got::too_long : Got::line;
        }
      }
      started = true;
      const char* begin = buffer_ + pos_;
      const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
      const std::size_t take = feed ? static_cast<std::size_t>(feed - begin) + 1 : len_ - pos_;
      pos_ += take;
      if (!too_long) {
        // Keep at most one byte past the limit: enough to know it was passed.
        line.append(begin, std::min(take, max_message_bytes + 1 - line.size()));
        if (line.size() > max_message_bytes) {
          too_long = true;
          line.clear();
          line.shrink_to_fit();
        }
      }
      if (feed) {
        if (too_long) return Got::too_long;
        line.pop_back();
        return Got::line;
      }
    }
  }

 private:
  std::expected<void, std::string> fill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n >= 0) {
        len_ = static_cast<std::size_t>(n);
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor from our parent
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(std::string("Could not read MCP stdin: ") + std::strerror(errno));
    }
  }

  int fd_;
  char buffer_[read_buffer_bytes];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// How a worker ended, read by the reading thread when it reaps it.
struct WorkerEnd {
  std::atomic<bool> finished = false;
  bool panicked = false;  // written before `finished` is set
};

struct WorkerHandle {
  CancelFlag cancelled;
  std::shared_ptr<WorkerEnd> end;
};

// The tool calls started and not yet reaped.
class Workers {
 public:
  explicit Workers(int err_fd) : err_fd_(err_fd) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void add(WorkerHandle handle) { list_.push_back(std::move(handle)); }

  // Forgets the calls that have ended, reporting those that failed.
  void reap() {
    std::erase_if(list_, [&](WorkerHandle& w) {
      if (!w.end->finished.load(std::memory_order_acquire)) return false;
      if (w.end->panicked) report(err_fd_, "ilvo MCP tool worker panicked");
      return true;
    });
  }

  void cancel_all() {
    for (auto& w : list_) w.cancelled.set();
  }

 private:
  int err_fd_;
  std::vector<WorkerHandle> list_;
};

// The threads that run tool calls. A call goes to an idle thread when there
// is one, else to a new thread, up to max_call_threads; past them it waits
// its turn, in order, for the first thread that frees up. A thread that
// finds nothing to do waits for later calls (up to kMaxIdle wait; more
// end). So a client that sends calls without reading their replies holds a
// bounded number of threads, however many calls it sends; and a thread per
// call cost milliseconds on a busy machine (a new thread waits longer for a
// CPU than a woken one).
//
// The threads are detached: when the loop ends, idle ones end at once, and a
// call still running must not hold up the end of the program. Calls still
// waiting then never start. A waiting thread holds nothing but the queue, so
// an owned output closes with the last call, as it would without the reuse.
class WorkerThreads {
 public:
  using Task = std::move_only_function<void()>;

  WorkerThreads() : state_(std::make_shared<State>()) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() {
    std::deque<Task> never_started;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      never_started.swap(state_->queue);
      state_->wake.notify_all();
    }
  }

  // Throws std::system_error when the call can have no thread: none can be
  // started and none is running to take it later.
  void submit(Task task) {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (state_->queue.size() <= state_->idle) {
      state_->wake.notify_one();
      return;
    }
    if (state_->threads >= max_call_threads) return;  // waits its turn
    ++state_->threads;
    lock.unlock();
    try {
      std::thread(&WorkerThreads::run, state_).detach();
    } catch (const std::system_error&) {
      lock.lock();
      --state_->threads;
      // A running thread takes the call once it is done with its own.
      if (state_->threads > 0) return;
      // None: the call is the only one queued (every earlier call had a
      // thread), so it is the last.
      Task dropped = std::move(state_->queue.back());
      state_->queue.pop_back();
      lock.unlock();
      throw;
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;

  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    std::size_t threads = 0;  // started and not ended
    std::size_t idle = 0;     // of those, waiting for a call
    bool closed = false;
  };

  static void run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      while (state->queue.empty()) {
        if (state->closed || state->idle >= kMaxIdle) {
          --state->threads;
          return;
        }
        ++state->idle;
        state->wake.wait(lock);
        --state->idle;
      }
      Task task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // drops what the call held before waiting
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
};

// What every worker shares with the reading thread.
struct Shared {
  std::shared_ptr<McpOutput> output;
  std::shared_ptr<ActiveRequests> registry;
  std::shared_ptr<const ToolDispatch> tools;
  std::shared_ptr<const RuntimeGate> gate;
  std::function<void()> on_worker_exit;
  int err_fd;
};

// One accepted `tools/call`, with its own copies of everything it uses.
struct ToolCall {
  client::IlvoClient client;
  Value id;
  Object params;
  bool stateless;
  std::string version;
  CancelFlag cancelled;
  std::string key;
};

void run_tool_worker(Shared shared, ToolCall call, std::shared_ptr<WorkerEnd> end) {
  // The id goes back once: just before its reply is written (a client that
  // reuses it as soon as it has read the reply finds it free), else when
  // the worker ends without writing one.
  bool id_released = false;
  const auto release_id = [&] {
    shared.registry->remove(call.key);
    id_released = true;
  };
  try {
    const ToolCallContext context{call.params, call.stateless, call.version, *shared.gate, call.client};
    auto outcome = shared.tools->call_tool(context);
    const Value reply = outcome ? success_response(call.id, std::move(outcome->result))
                                : attach_id(call.id, std::move(outcome.error()));
    const ReadyText ready = outcome ? ReadyText{outcome->marker, outcome->text_marker, outcome->json} : ReadyText{};
    // A result too long for one line the client can read fails alone; the
    // session goes on.
    const OversizedReply oversized = [&](std::size_t bytes) {
      return success_response(call.id, oversized_tool_result(bytes, call.stateless, call.version));
    };
    if (auto written =
            write_reply_unless_cancelled(*shared.output, reply, call.cancelled, ready, release_id, oversized);
        !written)
      report(shared.err_fd, "ilvo MCP response failed: " + written.error());
  } catch (...) {
    end->panicked = true;
  }
  if (!id_released) release_id();
  end->finished.store(true, std::memory_order_release);
  if (shared.on_worker_exit) shared.on_worker_exit();
}

bool is_valid_id(const Value& id) {
  if (id.is_string()) return true;
  const auto* n = id.if_number();
  return n && !n->is_double();
}

class Loop {
 public:
  Loop(const client::IlvoClient& client, std::string_view version, Shared shared)
      : client_(client),
        state_{std::string(version), std::nullopt},
        shared_(std::move(shared)),
        workers_(shared_.err_fd) {}

  std::expected<void, std::string> run(int in_fd) {
    LineFramer lines(in_fd);
    std::string line;
    for (;;) {
      workers_.reap();
      auto got = lines.next(line);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == LineFramer::Got::end) return shut_down();
      if (*got == LineFramer::Got::too_long) {
        if (auto ok =
                write(jsonrpc_error_response(Value(), invalid_request_code, "MCP message exceeds the 16 MiB limit"));
            !ok)
          return ok;
        continue;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) continue;
      if (auto ok = process_line(line); !ok) return ok;
    }
  }

 private:
  std::expected<void, std::string> write(const Value& message) { return write_message(*shared_.output, message); }

  // `line`: the request, whose id goes back as it stands there where the
  // parsed value is not the id as received (a number that is no integer of
  // 64 bits).
  std::expected<void, std::string> invalid_request(const Value& id, std::string_view line) {
    if (const auto* number = id.if_number(); number && number->is_double())
      if (auto text = numeric_id_text(line))
        return write_message_text(*shared_.output,
                                  attach_id_text(*text, jsonrpc_error(invalid_request_code, "Invalid Request")));
    return write(jsonrpc_error_response(id, invalid_request_code, "Invalid Request"));
  }

  std::expected<void, std::string> process_line(std::string_view line) {
    Value message;
    kit::json::Error error;
    // Valid JSON is read whole, a number past the double range included, so
    // its request is answered under its own id.
    if (!kit::json::parse(line, message, error, kit::json::kMaxDepth, kit::json::OutOfRange::infinity)) {
      Object data;
      data.insert_or_assign("detail", Value(error.to_string()));
      return write(jsonrpc_error_response(Value(), parse_error_code, "Parse error", Value(std::move(data))));
    }
    const Object* request = message.if_object();
    if (!request) return invalid_request(Value(), line);

    const Value* id_member = request->find("id");
    const Value id = id_member ? *id_member : Value();
    const Value* jsonrpc = request->find("jsonrpc");
    if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0") return invalid_request(id, line);
    if (id_member && !is_valid_id(id)) return invalid_request(id, line);
    const Value* method_member = request->find("method");
    if (!method_member || !method_member->is_string()) return invalid_request(id, line);
    const std::string& method = method_member->as_string();
    const Value* params_member = request->find("params");
    // A notification is never answered, malformed or not: params that are
    // not an object carry nothing it could act on.
    if (!id_member) {
      static const Object no_params;
      const Object* params = params_member ? params_member->if_object() : &no_params;
      if (params) handle_notification(method, *params, *shared_.registry);
      return {};
    }
    Object params;
    if (params_member) {
      if (!params_member->is_object())
        return write(jsonrpc_error_response(id, invalid_params_code, "params must be an object"));
      params = params_member->as_object();
    }
    if (method == "initialize") return write(handle_initialize(state_, id, params));

    const auto stateless = check_request_metadata(state_.negotiated_version, params);
    if (!stateless) return write(attach_id(id, stateless.error()));
    if (method == "ping") return write(success_response(id, Value(Object())));
    if (method == "tools/list") return write(success_response(id, tools_list_result(*stateless, state_.version)));
    if (method == "server/discover" && *stateless) return write(success_response(id, discover_result(state_.version)));
    if (method == "tools/call") return accept_tool_call(id, std::move(params), *stateless);

    Object data;
    data.insert_or_assign("method", Value(method));
    return write(jsonrpc_error_response(id, method_not_found_code, "Method not found", Value(std::move(data))));
  }

  std::expected<void, std::string> accept_tool_call(const Value& id, Object params, bool stateless) {
    std::string key = *request_key(id);  // every valid id has a key
    CancelFlag cancelled;
    if (!shared_.registry->insert(key, cancelled))
      return write(jsonrpc_error_response(id, invalid_request_code, "Request ID is already active"));

    auto end = std::make_shared<WorkerEnd>();
    ToolCall call{client_, id, std::move(params), stateless, state_.version, cancelled, key};
    try {
      threads_.submit([shared = shared_, call = std::move(call), end]() mutable {
        run_tool_worker(std::move(shared), std::move(call), std::move(end));
      });
      workers_.add({cancelled, end});
    } catch (const std::system_error& e) {
      // No thread for the call: it is not in flight after all.
      shared_.registry->remove(key);
      return write(
          jsonrpc_error_response(id, internal_error_code, std::string("Could not start MCP tool worker: ") + e.what()));
    }
    return {};
  }

  // End of input: calls still running are cancelled, and once any reply
  // being written is complete, nothing more is written. The workers are
  // left to finish on their own.
  std::expected<void, std::string> shut_down() {
    workers_.cancel_all();
    seal_cancelled_replies(*shared_.output);
    return {};
  }

  const client::IlvoClient& client_;
  ServerState state_;
  Shared shared_;
  Workers workers_;
  WorkerThreads threads_;
};

}  // namespace

std::expected<void, std::string> serve(const client::IlvoClient& client, std::string_view version,
                                       std::shared_ptr<const ToolDispatch> tools,
                                       std::shared_ptr<const RuntimeGate> gate, const ServeOptions& options) {
  Shared shared{std::make_shared<McpOutput>(options.io.out, options.io.owns_out),
                std::make_shared<ActiveRequests>(),
                std::move(tools),
                std::move(gate),
                options.on_worker_exit,
                options.io.err};
  Loop loop(client, version, std::move(shared));
  return loop.run(options.io.in);
}

std::expected<void, std::string> serve_stdio(const client::IlvoClient& client, std::string_view version) {
  return serve(client, version, default_tool_dispatch(),
               std::make_shared<const RuntimeGate>(browser_runtime_gate(client)));
}

}  // namespace ilvo::mcp
