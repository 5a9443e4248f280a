/*
 * Keeps a chat with a local model in two forms: entries that can be edited or compacted, and
 * request_, the chat request built from them. User messages, plain replies and answered exchanges
 * are added to both, while replace_result(), replace_call_arguments() and compact() change the
 * record alone and reach request_ at the next rebuild(). A turn with tool calls waits in pending_
 * until results() joins it with its answers. model_turn() sends a copy of request_ to an engine
 * loaded on first use and turns the stream into one reply, which local_model_turn() records in the
 * session once it is complete.
 */
#include "brask/harness/local_turn.h"

#include <algorithm>
#include <system_error>

#include "brask/config/local_models.h"
#include "brask/harness/compaction.h"
#include "brask/local/literal.h"
#include "brask/local/tool_list.h"
#include "kit/json/writer.h"
#include "kit/sync/worker.h"
#include "kit/text/utf8.h"

namespace brask::harness {

namespace {

// The loader the constructor falls back to when it is given an empty one.
local::Result<std::shared_ptr<local::ChatEngine>> load_with_llama(const std::filesystem::path& folder,
                                                                  const std::string& file_name,
                                                                  std::uint32_t context_tokens) {
  auto model = local::Model::load({.file = folder / file_name, .context_tokens = context_tokens});
  if (!model) return std::unexpected(model.error());
  return std::shared_ptr<local::ChatEngine>(std::move(*model));
}

std::vector<local::ToolCall> literal_calls(std::span<const native::ToolCall> calls) {
  std::vector<local::ToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls)
    out.push_back({.id = c.id, .name = c.name, .arguments = local::literal_text(c.arguments)});
  return out;
}

}  // namespace

LocalChatSession::LocalChatSession(std::string model_id, std::filesystem::path model_file,
                                   std::vector<std::pair<std::string, std::string>> prefix, LocalLoader loader)
    : model_id_(std::move(model_id)),
      model_file_(std::move(model_file)),
      loader_(loader ? std::move(loader) : LocalLoader(load_with_llama)),
      prefix_(std::move(prefix)) {
  // Gives request_ its system and prefix messages even if configure() is not called before the
  // first turn.
  rebuild();
}

// The instructions are the first message of request_, so changing them means building the whole
// request again.
void LocalChatSession::configure(std::string_view instructions, std::optional<std::uint64_t> output_limit) {
  instructions_ = instructions;
  output_cap_ = output_limit.value_or(default_output_cap);
  rebuild();
}

void LocalChatSession::rebuild() {
  local::ChatRequest request;
  local::literal_message(request, "system", instructions_);
  // A prefix role other than "assistant" is sent as "user".
  for (const auto& [role, text] : prefix_)
    local::literal_message(request, role == "assistant" ? "assistant" : "user", text);
  request_ = std::move(request);
  for (const auto& e : entries_) append_entry_messages(e);
  if (pending_) append_entry_messages(*pending_);
}

// Writes to request_ alone; the caller keeps entries_ in step. An exchange becomes one assistant
// message and one tool message per result, and an unanswered turn, having no results, becomes just
// the assistant message.
void LocalChatSession::append_entry_messages(const Entry& e) {
  switch (e.kind) {
    case Entry::Kind::user:
      local::literal_message(request_, "user", e.text);
      return;
    case Entry::Kind::assistant:
      local::literal_message(request_, "assistant", e.text);
      return;
    case Entry::Kind::exchange:
    case Entry::Kind::unanswered:
      request_.messages.push_back(
          {.role = "assistant", .content = local::literal_text(e.text), .tool_calls = literal_calls(e.calls)});
      for (const auto& r : e.results)
        request_.messages.push_back({.role = "tool",
                                     .content = local::literal_text(kit::json::to_compact_line_safe(r.output)),
                                     .tool_call_id = r.call_id});
      return;
  }
}

// A turn whose calls never got results (the run stopped before them) stays
// in the record as one message.
void LocalChatSession::flush_pending() {
  if (!pending_) return;
  pending_->kind = Entry::Kind::unanswered;
  entries_.push_back(std::move(*pending_));
  // Moving out of an optional leaves it engaged, so the reset is what marks that no turn is
  // pending.
  pending_.reset();
}

void LocalChatSession::append_user(std::string_view text) {
  // Flushed first so that an unanswered turn keeps its place in entries_ ahead of the new message.
  flush_pending();
  entries_.push_back({.kind = Entry::Kind::user, .text = std::string(text)});
  local::literal_message(request_, "user", text);
}

void LocalChatSession::record_turn(std::string_view text, std::span<const native::ToolCall> calls) {
  flush_pending();
  if (calls.empty()) {
    entries_.push_back({.kind = Entry::Kind::assistant, .text = std::string(text)});
    local::literal_message(request_, "assistant", text);
    return;
  }
  // The pending turn reaches the chat request with its results.
  pending_ = Entry{.kind = Entry::Kind::exchange,
                   .text = std::string(text),
                   .calls = std::vector<native::ToolCall>(calls.begin(), calls.end())};
}

// Both checks come before any change, so a refused call leaves pending_ as it was. The results are
// not compared with the pending calls here.
std::expected<void, Error> LocalChatSession::results(std::span<const native::ToolCallResult> results) {
  for (const auto& r : results)
    if (!r.images.empty()) return std::unexpected(Error::of(Error::Kind::local_images));
  if (!pending_) return std::unexpected(Error::of(Error::Kind::local_no_pending_turn));
  Entry exchange = std::move(*pending_);
  pending_.reset();
  exchange.results.assign(results.begin(), results.end());
  append_entry_messages(exchange);
  entries_.push_back(std::move(exchange));
  return {};
}

// Maps a message index, counted from the first prefix message without the system message, to its
// entry; the flag is true past the entry's first message, where its results are. With two prefix
// messages and entries counting 1 and 2, index 3 gives the second entry and false, index 4 the
// same entry and true. Prefix messages and indices past the end give null.
std::pair<LocalChatSession::Entry*, bool> LocalChatSession::entry_of(std::size_t message) {
  if (message < prefix_.size()) return {nullptr, false};
  std::size_t at = prefix_.size();
  for (auto& e : entries_) {
    if (message < at + e.count()) return {&e, message > at};
    at += e.count();
  }
  // A pending turn has no results yet, so it takes up just the one index after the entries.
  if (pending_ && message == at) return {&*pending_, false};
  return {nullptr, false};
}

void LocalChatSession::replace_result(std::size_t message, std::size_t rank, std::string_view call_id,
                                      const kit::json::Value& output) {
  const auto [entry, results] = entry_of(message);
  // A place that is not a result, or one whose call ID differs, is passed over silently, so an
  // outdated place cannot overwrite another call's output.
  if (!entry || !results || rank >= entry->results.size()) return;
  if (auto& r = entry->results[rank]; r.call_id == call_id) r.output = output;
}

void LocalChatSession::replace_call_arguments(std::size_t message, std::size_t rank, std::string_view call_id,
                                              std::string_view arguments) {
  const auto [entry, results] = entry_of(message);
  if (!entry || results || rank >= entry->calls.size()) return;
  if (auto& c = entry->calls[rank]; c.id == call_id) c.arguments = arguments;
}

// Replaces the first `count` messages with one summary. Nothing is erased until the whole count is
// matched to complete entries, so an error leaves the record unchanged. With one prefix message
// and entries counting 1 and 2, a count of 2 takes the prefix and the first entry, 3 would split
// the second entry, and 5 runs past the end.
std::expected<void, Error> LocalChatSession::compact(std::size_t count, std::string_view summary) {
  std::size_t n = count;
  const std::size_t from_prefix = std::min(n, prefix_.size());
  n -= from_prefix;
  std::size_t taken = 0;
  for (; taken < entries_.size() && n > 0; ++taken) {
    if (entries_[taken].count() > n) return std::unexpected(Error::of(Error::Kind::local_split_pair));
    n -= entries_[taken].count();
  }
  if (n > 0) return std::unexpected(Error::of(Error::Kind::local_boundary));
  prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(from_prefix));
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(taken));
  // The summary becomes message 0 of the record, ahead of whatever is left of the prefix.
  prefix_.insert(prefix_.begin(), {"user", std::string(summary)});
  return {};
}

std::optional<std::uint64_t> LocalChatSession::compaction_ceiling() const {
  const std::uint32_t loaded = loaded_context_.load();
  // Until a model is loaded, the size that model() will ask for is used.
  const std::uint64_t context = loaded > 0 ? loaded : sequence_tokens;
  // The system prompt and the tools reach the context with every request,
  // beside the conversation the threshold is compared with.
  const std::uint64_t fixed = output_cap_ + compaction::estimated_tokens(instructions_.size() + tool_list_bytes_);
  // The values are unsigned, so a plain subtraction would wrap when the fixed part is larger. A
  // context of 8192 with a cap of 2048 and an estimate of 1000 leaves 5144.
  return context > fixed ? context - fixed : 1;
}

std::expected<std::shared_ptr<local::ChatEngine>, Error> LocalChatSession::model(std::stop_token stop) {
  // Held during the load, so that a second caller waits and then gets the same engine. A failed or
  // stopped load leaves loaded_ empty, and the next call tries again.
  std::lock_guard lock(load_mutex_);
  if (loaded_) return loaded_;
  const auto folder = model_file_.parent_path();
  if (folder.empty()) return std::unexpected(Error::of(Error::Kind::local_missing_directory));
  const auto name = model_file_.filename().string();
  if (name.empty() || !kit::text::is_valid_utf8(name))
    return std::unexpected(Error::of(Error::Kind::local_invalid_filename));
  if (stop.stop_requested()) return std::unexpected(Error::of(Error::Kind::stopped));
  std::optional<local::Result<std::shared_ptr<local::ChatEngine>>> finished;
  try {
    // The lambda owns copies of all it uses, because a stop ends the wait while the load may still
    // be running on the worker.
    finished = kit::sync::run_on_worker(
        stop, [loader = loader_, folder, name] { return loader(folder, name, sequence_tokens); });
  } catch (const std::system_error& e) {
    // The turn runs on the run's worker: the failed start is its error,
    // not an exception that would end the process.
    return std::unexpected(Error::thread_start(e.code().message()));
  }
  if (!finished) return std::unexpected(Error::of(Error::Kind::stopped));
  auto& loaded = *finished;
  if (!loaded) return std::unexpected(Error::other(loaded.error().to_string()));
  loaded_ = std::move(*loaded);
  // Stored apart from loaded_ so that compaction_ceiling() can read it without waiting for
  // load_mutex_.
  loaded_context_.store(loaded_->context_tokens());
  return loaded_;
}

std::expected<TurnOutput, Error> LocalChatSession::model_turn(std::span<const native::ToolDefinition> tools,
                                                              const LocalEventSink& sink, std::stop_token stop) {
  local::ChatRequest request = request_;
  // Clamped before the cast, which would otherwise turn a cap of 4294967296 into 0.
  request.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(output_cap_, UINT32_MAX));

  auto row = local::models::manifest(model_id_);
  if (!row) return std::unexpected(Error::other(row.error().to_string()));
  request.thinking_off = (*row)->disable_thinking;

  if (!tools.empty()) {
    auto engine_tools = local::local_engine_tool_list(tools);
    if (!engine_tools) return std::unexpected(Error::other(std::move(engine_tools.error())));
    request.tools = std::move(*engine_tools);
    request.tool_choice = local::ToolChoice::automatic;
    std::uint64_t bytes = 0;
    for (const auto& t : request.tools)
      bytes += t.name.size() + t.description.size() + kit::json::to_compact(kit::json::Value(t.parameters)).size();
    // Keeps the largest list seen, so a turn with fewer tools does not raise the compaction
    // ceiling.
    tool_list_bytes_ = std::max(tool_list_bytes_, bytes);
  }

  // Comes after the manifest and tool checks, so their errors are reported without loading a
  // model.
  auto engine = model(stop);
  if (!engine) return std::unexpected(engine.error());
  auto stream = (*engine)->chat(std::move(request));
  if (!stream) return std::unexpected(Error::other(stream.error().to_string()));

  TurnOutput out;
  std::optional<std::string> finish;
  while (auto response = stream->next(stop)) {
    if (const auto* error = std::get_if<local::EngineError>(&*response))
      return std::unexpected(Error::other(error->text));
    if (const auto* error = std::get_if<local::ModelError>(&*response))
      return std::unexpected(Error::local_model_failed(error->message));
    const auto& chunk = std::get<local::Chunk>(*response);
    if (chunk.usage) {
      kit::json::Object usage;
      usage.insert_or_assign("input_tokens", chunk.usage->prompt_tokens);
      usage.insert_or_assign("output_tokens", chunk.usage->completion_tokens);
      usage.insert_or_assign("total_tokens", chunk.usage->total_tokens);
      kit::json::Object event;
      event.insert_or_assign("type", "usage");
      event.insert_or_assign("usage", std::move(usage));
      sink(kit::json::Value(std::move(event)));
    }
    for (const auto& choice : chunk.choices) {
      if (choice.index != 0) return std::unexpected(Error::of(Error::Kind::local_multiple_choices));
      if (!choice.delta.empty()) {
        out.text += choice.delta;
        kit::json::Object event;
        event.insert_or_assign("type", "delta");
        event.insert_or_assign("text", choice.delta);
        sink(kit::json::Value(std::move(event)));
      }
      for (const auto& call : choice.tool_calls) {
        // The first call with a given ID is kept and repeats are dropped; arguments are not joined
        // across chunks.
        const bool seen = std::ranges::any_of(out.calls, [&](const auto& c) { return c.id == call.id; });
        if (!seen) out.calls.push_back({.id = call.id, .name = call.name, .arguments = call.arguments});
      }
      if (choice.finish_reason) {
        // Any other reason fails the turn, even though its deltas have already gone to the sink.
        if (*choice.finish_reason != "stop" && *choice.finish_reason != "tool_calls")
          return std::unexpected(Error::local_stopped_early(*choice.finish_reason));
        finish = choice.finish_reason;
      }
    }
  }
  // Tested before the finish reason, since a stream cut off by the stop would otherwise be
  // reported as one without a finish.
  if (stop.stop_requested()) return std::unexpected(Error::of(Error::Kind::stopped));
  if (!finish) return std::unexpected(Error::of(Error::Kind::local_no_finish));
  if (out.calls.empty() && *finish == "tool_calls")
    return std::unexpected(Error::of(Error::Kind::local_incomplete_call));
  return out;
}

std::expected<TurnOutput, Error> local_model_turn(Session& session, std::span<const native::ToolDefinition> tools,
                                                  const LocalEventSink& sink, std::stop_token stop) {
  // The cast gives null both for a null pointer and for another type of local session.
  auto* local = dynamic_cast<LocalChatSession*>(session.local());
  if (!local) return std::unexpected(Error::other("The session has no local model."));
  auto out = local->model_turn(tools, sink, stop);
  if (!out) return out;
  if (auto recorded = session.append_assistant_turn(out->text, out->calls); !recorded)
    return std::unexpected(recorded.error());
  return out;
}

}  // namespace brask::harness
