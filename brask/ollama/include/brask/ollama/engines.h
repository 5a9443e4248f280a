// The runtime's engine table and what runs on it: engine slots of installed
// models, their one-time load, and one generation on a loaded model.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brask/config/local_models.h"
#include "brask/local/engine.h"
#include "brask/ollama/api.h"
#include "brask/ollama/error.h"
#include "kit/sync/sync.h"

namespace brask::local::ollama {

// A mutex whose wait gives up when the stop token fires, so an aborted task
// never stays stuck behind a long load or generation.
class StopMutex {
 public:
  // True once locked; false when `stop` fired first.
  bool lock(std::stop_token stop);
  void lock() { lock(std::stop_token{}); }
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool locked_ = false;
};

// Holds a StopMutex for a scope; `owns()` is false when the wait was stopped.
class StopLock {
 public:
  StopLock(StopMutex& m, std::stop_token stop) : m_(m), owns_(m.lock(std::move(stop))) {}
  StopLock(const StopLock&) = delete;
  StopLock& operator=(const StopLock&) = delete;
  ~StopLock() {
    if (owns_) m_.unlock();
  }
  bool owns() const { return owns_; }

 private:
  StopMutex& m_;
  bool owns_;
};

// Loads a GGUF for the engine; the real one is Model::load.
using Loader = std::function<local::Result<std::unique_ptr<local::ChatEngine>>(const local::LoadOptions&)>;
Loader model_loader(std::uint32_t threads);

// One engine slot: where the model's file lies, the context it is loaded
// with, and the model once a load succeeded (never replaced afterwards).
struct LocalEngine {
  std::string model_id;
  std::filesystem::path path;
  std::uint32_t context_tokens = 8192;

  // The installed file of a catalog model; no load.
  static Result<LocalEngine> open(const models::ModelStore& store, std::string_view model_id);

  // The loaded model, loading it first when the slot is empty; concurrent
  // first users wait for one load. A failed load leaves the slot empty.
  Result<local::ChatEngine*> model(const Loader& loader);
  bool loaded() const;

  LocalEngine() = default;
  LocalEngine(LocalEngine&& other) noexcept
      : model_id(std::move(other.model_id)),
        path(std::move(other.path)),
        context_tokens(other.context_tokens),
        engine_(std::move(other.engine_)) {}

 private:
  mutable std::mutex cell_;
  std::unique_ptr<local::ChatEngine> engine_;
};

// The path of an installed model's GGUF: the store's folder for the id
// joined with the catalog row's file, when that is a regular file.
Result<std::filesystem::path> installed_model_path(const models::ModelStore& store, std::string_view model_id);

// The table of loaded models. Every entry holds a loaded model; loads,
// removals and generations happen under `mutex`, one at a time.
struct EngineTable {
  StopMutex mutex;
  std::map<std::string, std::unique_ptr<LocalEngine>> entries;  // guarded by mutex
};

// Whether the table holds `model_id`; nullopt when `stop` fired first.
std::optional<bool> is_engine_loaded(EngineTable& table, std::string_view model_id, std::stop_token stop);

// Where a generation's text pieces go: an unbounded channel whose receiver
// closes it when it stops listening.
using Pieces = kit::sync::Channel<std::string>;

// One generation on a slot's model: greedy, at most `output_limit` tokens,
// `{}` as the JSON schema when `json`; pieces are sent as they arrive.
Result<GenerationStats> generate_local(const std::vector<Message>& messages, LocalEngine& engine, Pieces& pieces,
                                       std::uint32_t output_limit, bool json, const Loader& loader,
                                       std::stop_token stop);

}  // namespace brask::local::ollama
