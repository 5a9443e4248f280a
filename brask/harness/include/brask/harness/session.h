// One agent's conversation, kept twice: as neutral messages and in the form
// the model consumes (a provider-native session or a local session). Every
// change goes through this type so the two forms stay in step.
//
// Invariants, with a native session and n neutral messages:
// - `boundaries()` holds n + 1 native positions; entry i is where neutral
//   message i begins in the native conversation, the last is its length.
// - every tool call and tool result of the neutral conversation has its
//   native slot, so results and arguments can be rewritten in place.
// With a local session the boundaries stay empty and the local record
// stands for the neutral messages one for one (see local_session.h).
//
// An operation that fails changes neither form. An assistant turn enters
// only through `append_assistant_turn`, the last step of a model turn.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/connection.h"
#include "brask/harness/compaction.h"
#include "brask/harness/error.h"
#include "brask/harness/local_session.h"
#include "brask/harness/message.h"
#include "brask/harness/native/session.h"

namespace brask::harness {

// How `configure` treats the model form's output cap.
struct OutputLimit {
  enum class Mode : std::uint8_t { keep_default, none, tokens };
  Mode mode = Mode::keep_default;
  std::uint64_t tokens = 0;  // > 0 with Mode::tokens

  static OutputLimit keep_default() { return {}; }
  static OutputLimit no_limit() { return {Mode::none, 0}; }
  static OutputLimit of(std::uint64_t n) { return {Mode::tokens, n}; }
  std::optional<std::uint64_t> limit() const {
    return mode == Mode::tokens ? std::optional<std::uint64_t>(tokens) : std::nullopt;
  }
};

// What the provider turn reads beside the conversation. The API key is
// handed to request authentication only; it never enters an error or a log.
struct SessionOrigin {
  config::Connection connection;
  std::string model_id;
  std::optional<std::string> api_key;
  std::optional<compaction::Compaction> compaction;
  OutputLimit output_limit;
};

class Session {
 public:
  // A native session and the neutral messages already in it, with where
  // each begins (n + 1 entries, the last the native length).
  static std::expected<Session, Error> with_native(native::Session native, SessionOrigin origin,
                                                   Conversation prior = {}, std::vector<std::size_t> boundaries = {});
  // A local session whose record already stands for `prior`.
  static Session with_local(std::unique_ptr<LocalSession> local, SessionOrigin origin, Conversation prior = {});

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // Writes the instructions and the output limit setting to the model form.
  void configure(std::string_view instructions);
  std::expected<void, Error> append_user(std::string_view prompt);
  // The neutral conversation; shares the messages.
  Conversation conversation() const { return conversation_; }
  std::expected<void, Error> results(std::span<const native::ToolCallResult> results);
  // The one way an assistant turn enters the session: checks every call
  // (name, JSON arguments) first and appends nothing when one fails; then
  // the native items (or the local record) and the neutral message, which
  // is appended even when empty so both forms count the same. A call
  // without an ID gets a generated local one, written back into `calls`, so
  // the turn's caller checks and runs the calls under the IDs recorded here.
  std::expected<void, Error> append_assistant_turn(std::string_view text, std::span<native::ToolCall> calls,
                                                   std::vector<kit::json::Value> native_items = {});
  // Takes a rewritten copy of the conversation (or of a prefix of it) in
  // which only tool-result content and tool-call arguments differ, and
  // writes those changes to both forms. All or nothing.
  std::expected<void, Error> replace_tool_results(const Conversation& copy);
  // Folds the oldest messages when the compaction plan says so; true when
  // it did.
  std::expected<bool, Error> compact_conversation();

  native::Session* native() { return native_ ? &*native_ : nullptr; }
  const native::Session* native() const { return native_ ? &*native_ : nullptr; }
  LocalSession* local() { return local_.get(); }
  std::span<const std::size_t> boundaries() const { return boundaries_; }
  const config::Connection& connection() const { return origin_.connection; }
  std::string_view model_id() const { return origin_.model_id; }
  const std::optional<std::string>& api_key() const { return origin_.api_key; }
  const std::optional<compaction::Compaction>& compaction() const { return origin_.compaction; }
  OutputLimit output_limit() const { return origin_.output_limit; }

 private:
  Session(SessionOrigin origin, Conversation prior) : origin_(std::move(origin)), conversation_(std::move(prior)) {}
  void push_boundary();

  SessionOrigin origin_;
  std::optional<native::Session> native_;
  std::unique_ptr<LocalSession> local_;
  std::string instructions_;  // the last configured; local compaction configures again
  Conversation conversation_;
  std::vector<std::size_t> boundaries_;
};

}  // namespace brask::harness
