// The local form of a conversation (a GGUF model run in the process by
// brask::local) and the local branch of a model turn.
//
// `LocalChatSession` keeps its own record of the conversation (prefix
// messages, then user texts, answers and tool exchanges, and the pending
// turn whose results come next) and mirrors it as the chat messages of one
// engine request. Every text passes `local::literal_text` before it becomes
// chat text. The record counts neutral messages as local_session.h says.
//
// `local_model_turn` runs one turn on a copy of that request, loading the
// model on first use, and hands the reply to `Session::append_assistant_turn`
// as its last step; a failed turn changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brask/harness/error.h"
#include "brask/harness/local_session.h"
#include "brask/harness/native/tools.h"
#include "brask/harness/session.h"
#include "brask/harness/turn_loop.h"
#include "brask/local/engine.h"
#include "kit/json/value.h"

namespace brask::harness {

// Receives the turn's stream events: {"type": "delta", "text": ...} and
// {"type": "usage", "usage": {"input_tokens", "output_tokens", "total_tokens"}}.
using LocalEventSink = std::function<void(const kit::json::Value& event)>;

// Loads the model of a GGUF file (folder, file name) with the sequence
// setting; the default loads it with brask::local.
using LocalLoader = std::function<local::Result<std::shared_ptr<local::ChatEngine>>(
    const std::filesystem::path& folder, const std::string& file_name, std::uint32_t context_tokens)>;

class LocalChatSession final : public LocalSession {
 public:
  static constexpr std::uint64_t default_output_cap = 2048;
  static constexpr std::uint32_t sequence_tokens = 8192;

  // `prefix` is the conversation the session starts with, (role, text)
  // pairs whose roles preparation has checked.
  LocalChatSession(std::string model_id, std::filesystem::path model_file,
                   std::vector<std::pair<std::string, std::string>> prefix = {}, LocalLoader loader = {});

  void configure(std::string_view instructions, std::optional<std::uint64_t> output_limit) override;
  void append_user(std::string_view text) override;
  void record_turn(std::string_view text, std::span<const native::ToolCall> calls) override;
  std::expected<void, Error> results(std::span<const native::ToolCallResult> results) override;
  void replace_result(std::size_t message, std::size_t rank, std::string_view call_id,
                      const kit::json::Value& output) override;
  void replace_call_arguments(std::size_t message, std::size_t rank, std::string_view call_id,
                              std::string_view arguments) override;
  std::expected<void, Error> compact(std::size_t count, std::string_view summary) override;
  // The loaded model's context (the sequence setting before the first load)
  // less the output cap and the estimate of what every request carries
  // beside the conversation (the system prompt and the largest tool list a
  // turn has carried), at least 1.
  std::optional<std::uint64_t> compaction_ceiling() const override;

  // One model turn on a copy of the chat request; the record is untouched.
  std::expected<TurnOutput, Error> model_turn(std::span<const native::ToolDefinition> tools, const LocalEventSink& sink,
                                              std::stop_token stop);

  // The loaded model, loading it on first use; a failed load leaves the cell
  // empty so the next turn tries again. A stop ends the wait at once: the
  // load cannot be cut short, so it finishes on a worker of its own and its
  // model is dropped there.
  std::expected<std::shared_ptr<local::ChatEngine>, Error> model(std::stop_token stop = {});

  const local::ChatRequest& chat_request() const { return request_; }
  std::uint64_t output_cap() const { return output_cap_; }

 private:
  struct Entry {
    enum class Kind : std::uint8_t { user, assistant, exchange, unanswered };
    Kind kind = Kind::user;
    std::string text;
    std::vector<native::ToolCall> calls;
    std::vector<native::ToolCallResult> results;
    std::size_t count() const { return kind == Kind::exchange ? 2 : 1; }
  };

  // The entry neutral message `message` belongs to, and whether that
  // message is the entry's results (the second message of an exchange).
  std::pair<Entry*, bool> entry_of(std::size_t message);
  void rebuild();
  void append_entry_messages(const Entry& entry);
  void flush_pending();

  std::string model_id_;
  std::filesystem::path model_file_;
  LocalLoader loader_;
  std::string instructions_;
  std::uint64_t output_cap_ = default_output_cap;
  std::uint64_t tool_list_bytes_ = 0;  // the largest tool list of a turn, as compact JSON
  std::vector<std::pair<std::string, std::string>> prefix_;
  std::vector<Entry> entries_;
  std::optional<Entry> pending_;
  local::ChatRequest request_;

  std::mutex load_mutex_;  // one loader at a time
  std::shared_ptr<local::ChatEngine> loaded_;
  std::atomic<std::uint32_t> loaded_context_{0};  // read without the load lock
};

// The local branch of a model turn for a session whose model form is a
// `LocalChatSession`.
std::expected<TurnOutput, Error> local_model_turn(Session& session, std::span<const native::ToolDefinition> tools,
                                                  const LocalEventSink& sink, std::stop_token stop);

}  // namespace brask::harness
