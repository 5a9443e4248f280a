// A runtime in the test process: a temp models folder with catalog models
// "installed" (files whose presence is all that is checked), the model
// locations in a real SQLite file, a scripted engine behind the adapter's
// interface, events captured, and exchanges served over socket pairs.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brask/config/model_locations.h"
#include "brask/ollama/runtime.h"
#include "kit/json/writer.h"
#include "test_support/eventually.h"

namespace brask::local::ollama::testing {

// One chat stream's responses; `hold_open` leaves the stream open after
// them, as an engine that is still working.
struct Script {
  std::vector<local::Response> responses;
  bool hold_open = false;
};

inline local::Chunk text_chunk(std::string delta, std::optional<std::string> finish = std::nullopt,
                               std::optional<local::Usage> usage = std::nullopt) {
  local::Chunk c;
  c.choices.push_back(local::Choice{.delta = std::move(delta), .finish_reason = std::move(finish)});
  c.usage = usage;
  return c;
}

inline local::Usage usage(std::uint64_t prompt, std::uint64_t completion) {
  return local::Usage{prompt, completion, prompt + completion};
}

// What the scripted engines saw, shared by every engine the loader made.
struct EngineLog {
  std::mutex m;
  std::deque<Script> scripts;  // taken one per chat
  std::vector<local::ChatRequest> requests;
  std::vector<std::uint32_t> loads;  // the context of each load
  std::optional<std::string> load_failure;
  // When set, each load waits for one value on it (a load in progress).
  std::shared_ptr<kit::sync::Channel<bool>> gate;
  std::vector<std::shared_ptr<local::ChatStream::Shared>> open_streams;
};

class ScriptedEngine final : public local::ChatEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}
  local::Result<local::ChatStream> chat(local::ChatRequest request) override {
    std::lock_guard l(log_->m);
    log_->requests.push_back(request);
    auto shared = std::make_shared<local::ChatStream::Shared>();
    Script script;
    if (!log_->scripts.empty()) {
      script = std::move(log_->scripts.front());
      log_->scripts.pop_front();
    }
    for (auto& r : script.responses) shared->responses.send(std::move(r));
    if (script.hold_open)
      log_->open_streams.push_back(shared);
    else
      shared->responses.close();
    return local::ChatStream(shared);
  }

 private:
  std::shared_ptr<EngineLog> log_;
};

inline Loader scripted_loader(std::shared_ptr<EngineLog> log) {
  return [log](const local::LoadOptions& options) -> local::Result<std::unique_ptr<local::ChatEngine>> {
    std::shared_ptr<kit::sync::Channel<bool>> gate;
    {
      std::lock_guard l(log->m);
      gate = log->gate;
    }
    if (gate) gate->receive();
    std::lock_guard l(log->m);
    log->loads.push_back(options.context_tokens);
    if (log->load_failure) return std::unexpected(local::Error{local::Error::Kind::load, log->load_failure});
    return std::unique_ptr<local::ChatEngine>(std::make_unique<ScriptedEngine>(log));
  };
}

// A whole JSON answer as the front writes it.
inline std::string error_body(std::uint16_t status, std::string_view message) {
  kit::json::Object o;
  o.insert_or_assign("error", std::string(message));
  return status_response(status, o);
}

using test_support::eventually;

class RuntimeFixture {
 public:
  explicit RuntimeFixture(RuntimeSettings settings = {}) {
    root_ = std::filesystem::temp_directory_path() /
            ("ollama-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(root_ / "models");
    std::filesystem::create_directories(root_ / "data");
    auto storage = std::make_shared<config::model_locations::BraskLocationStorage>(root_ / "data");
    runtime = std::unique_ptr<Runtime>(new Runtime{.storage = RuntimeStorage{root_ / "models", storage},
                                                   .settings = settings,
                                                   .loader = scripted_loader(log),
                                                   .emit =
                                                       [this](const kit::json::Value& v) {
                                                         std::lock_guard l(events_m_);
                                                         events_.push_back(kit::json::to_compact(v));
                                                       },
                                                   .port = 4242});
  }
  ~RuntimeFixture() {
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Puts a file where the catalog model's GGUF belongs.
  void install(const models::Manifest& row) { std::ofstream(root_ / "models" / row.file) << "gguf"; }
  std::filesystem::path models_dir() const { return root_ / "models"; }

  std::vector<std::string> events() {
    std::lock_guard l(events_m_);
    return events_;
  }

  // Serves one exchange on a socket pair: the request's bytes go in, every
  // byte the runtime wrote before closing comes back.
  struct Exchange {
    std::jthread server;
    int client = -1;
    std::string read_all() {
      std::string all;
      char buffer[65536];
      for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, n);
      ::close(client);
      client = -1;
      server.join();
      return all;
    }
    ~Exchange() {
      if (client >= 0) ::close(client);
    }
  };
  std::unique_ptr<Exchange> start(const std::string& bytes, bool close_write = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    auto ex = std::make_unique<Exchange>();
    ex->client = fds[0];
    ex->server =
        std::jthread([this, fd = fds[1]](std::stop_token stop) { connection_task(*runtime, fd, std::move(stop)); });
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const auto n = ::send(fds[0], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close_write) ::shutdown(fds[0], SHUT_WR);
    return ex;
  }
  std::string exchange(const std::string& bytes, bool close_write = false) {
    return start(bytes, close_write)->read_all();
  }

  static std::string post(std::string_view path, std::string_view body) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1:4242\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }

  std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
  std::unique_ptr<Runtime> runtime;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
  std::mutex events_m_;
  std::vector<std::string> events_;
};

}  // namespace brask::local::ollama::testing
