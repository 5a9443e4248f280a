/*
 * Finds an installed model's file, loads it on first need and streams chat answers from it.
 * installed_model_path turns an id into a path, LocalEngine::open keeps that path without loading,
 * and generate_local calls LocalEngine::model, which runs the Loader and keeps the engine for
 * later calls. Text leaves through Pieces as it arrives; the token counts come back only at the
 * end.
 */
#include "brask/ollama/engines.h"

#include <system_error>
#include <variant>

#include "brask/local/literal.h"
#include "kit/text/utf8.h"

namespace brask::local::ollama {

bool StopMutex::lock(std::stop_token stop) {
  std::unique_lock l(m_);
  // A stop request ends the wait, but the predicate has the last word: a free lock is taken even
  // if the stop came first. True therefore doesn't mean that no stop was requested.
  if (!cv_.wait(l, stop, [&] { return !locked_; })) return false;
  locked_ = true;
  return true;
}

void StopMutex::unlock() {
  {
    // locked_ changes under m_, or a waiter that had just seen it true could go to sleep after the
    // notification and miss it.
    std::lock_guard l(m_);
    locked_ = false;
  }
  cv_.notify_all();
}

Loader model_loader(std::uint32_t threads) {
  return [threads](const local::LoadOptions& options) -> local::Result<std::unique_ptr<local::ChatEngine>> {
    auto o = options;
    // The thread count fixed when the loader was made replaces the one in the options, on a copy.
    o.threads = threads;
    auto model = local::Model::load(o);
    if (!model) return std::unexpected(model.error());
    return std::unique_ptr<local::ChatEngine>(std::move(*model));
  };
}

Result<std::filesystem::path> installed_model_path(const models::ModelStore& store, std::string_view model_id) {
  auto row = models::manifest(model_id);
  if (!row) return std::unexpected(Error{row.error().message, {}});
  auto path = store.directory_for(model_id) / (*row)->file;
  std::error_code ec;
  // With ec passed, a path that can't be examined gives false instead of throwing, and so counts
  // as not installed.
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(Error{(*row)->name +
                                     " is not installed. Open Models → + → Provider → Local → Brask to download and "
                                     "install it.",
                                 {}});
  return path;
}

Result<LocalEngine> LocalEngine::open(const models::ModelStore& store, std::string_view model_id) {
  auto path = installed_model_path(store, model_id);
  if (!path) return std::unexpected(path.error());
  LocalEngine engine;
  engine.model_id = std::string(model_id);
  engine.path = std::move(*path);
  return engine;
}

bool LocalEngine::loaded() const {
  std::lock_guard l(cell_);
  return engine_ != nullptr;
}

Result<local::ChatEngine*> LocalEngine::model(const Loader& loader) {
  // cell_ stays held during the whole load, so callers that arrive together load once and the
  // later ones get the same engine; loaded() waits as well. A failed load leaves engine_ null, and
  // the next call tries again. The returned pointer stays owned by this object.
  std::lock_guard l(cell_);
  if (engine_) return engine_.get();
  if (!path.has_parent_path()) return std::unexpected(Error{"Missing model directory", {}});
  const auto name = path.filename().string();
  if (name.empty() || !kit::text::is_valid_utf8(name)) return std::unexpected(Error{"Invalid model filename", {}});
  auto loaded = loader(local::LoadOptions{.file = path, .context_tokens = context_tokens});
  if (!loaded) {
    Error e{"Could not load the installed GGUF with " + std::string(local::engine_name), {}};
    // The adapter's own load error already says the same; keep only what
    // it adds.
    if (loaded.error().kind == local::Error::Kind::load) {
      if (loaded.error().cause) e.causes.push_back(*loaded.error().cause);
    } else {
      e.causes.push_back(loaded.error().to_string());
    }
    return std::unexpected(std::move(e));
  }
  engine_ = std::move(*loaded);
  return engine_.get();
}

// True means that the table has an entry for the id; the entry's own engine isn't asked. No value
// means the lock was not obtained.
std::optional<bool> is_engine_loaded(EngineTable& table, std::string_view model_id, std::stop_token stop) {
  StopLock lock(table.mutex, std::move(stop));
  if (!lock.owns()) return std::nullopt;
  return table.entries.contains(std::string(model_id));
}

Result<GenerationStats> generate_local(const std::vector<Message>& messages, LocalEngine& engine, Pieces& pieces,
                                       std::uint32_t output_limit, bool json, const Loader& loader,
                                       std::stop_token stop) {
  local::ChatRequest request;
  request.max_tokens = output_limit;
  // The manifest row and all roles are checked before engine.model, so a bad request never costs a
  // model load.
  auto row = models::manifest(engine.model_id);
  if (!row) return std::unexpected(Error{row.error().message, {}});
  request.thinking_off = (*row)->disable_thinking;
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant" && m.role != "system")
      return std::unexpected(Error{"Invalid local model message role.", {}});
    local::literal_message(request, m.role, m.content);
  }
  if (json) request.json_schema = kit::json::Value(kit::json::Object{});

  auto model = engine.model(loader);
  if (!model) return std::unexpected(model.error());
  auto stream = (*model)->chat(std::move(request));
  if (!stream) return std::unexpected(Error{stream.error().to_string(), {}});

  std::optional<local::Usage> usage;
  bool hit_length_limit = false;
  while (auto response = stream->next(stop)) {
    if (auto* chunk = std::get_if<local::Chunk>(&*response)) {
      // A later chunk's usage replaces an earlier one, so the last reported counts are returned.
      if (chunk->usage) usage = chunk->usage;
      for (auto& choice : chunk->choices) {
        // Every delta is a piece, empty text included.
        if (!pieces.send(std::move(choice.delta))) return std::unexpected(Error{"Generation cancelled", {}});
        if (choice.finish_reason == "length") hit_length_limit = true;
      }
    } else if (auto* engine_error = std::get_if<local::EngineError>(&*response)) {
      return std::unexpected(Error{engine_error->text, {}});
    } else if (auto* model_error = std::get_if<local::ModelError>(&*response)) {
      return std::unexpected(Error{"Local model failed: " + model_error->message, {}});
    }
  }
  // Checked before usage, since a stream cut short by a stop may have none and should be reported
  // as cancelled.
  if (stop.stop_requested()) return std::unexpected(Error{"Generation cancelled", {}});
  if (!usage) return std::unexpected(Error{"The local model returned no usage", {}});
  return GenerationStats{usage->prompt_tokens, usage->completion_tokens, hit_length_limit};
}

}  // namespace brask::local::ollama
