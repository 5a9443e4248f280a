// The seam between the conversation session and a local model: what the
// harness session asks of the local form of a conversation. The local engine
// implements it; the harness never looks inside.
//
// Counting contract (compaction relies on it): the local record stands for
// the neutral conversation message for message. A prior or summary message,
// a user text and an assistant text each stand for one neutral message; a
// turn with tool calls and the results that answer it stand for two. A turn
// with calls that never gets results (the run stopped before running them)
// still stands for one message.
//
// The harness checks everything it can before calling: tool results and
// replacements that reach this interface carry no images, calls have names
// and JSON arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brask/harness/error.h"
#include "brask/harness/native/tools.h"

namespace brask::harness {

class LocalSession {
 public:
  virtual ~LocalSession() = default;

  // Stores the instructions and the output cap (the engine's default when
  // none) and rebuilds the chat request from the record.
  virtual void configure(std::string_view instructions, std::optional<std::uint64_t> output_limit) = 0;
  virtual void append_user(std::string_view text) = 0;
  // Records one finished model turn: an answer without calls, or the
  // pending turn whose results come next.
  virtual void record_turn(std::string_view text, std::span<const native::ToolCall> calls) = 0;
  // The results of the pending turn.
  virtual std::expected<void, Error> results(std::span<const native::ToolCallResult> results) = 0;
  // Stored output of the `rank`-th result of neutral message `message`; the
  // chat request picks it up at its next rebuild. Call IDs are unique only
  // within one turn, so a result is named by its place: nothing changes when
  // the result there has another ID or there is none.
  virtual void replace_result(std::size_t message, std::size_t rank, std::string_view call_id,
                              const kit::json::Value& output) = 0;
  // Stored argument text (compact JSON) of the `rank`-th call of neutral
  // message `message`, likewise by place and used at the next rebuild.
  virtual void replace_call_arguments(std::size_t message, std::size_t rank, std::string_view call_id,
                                      std::string_view arguments) = 0;
  // Folds the first `count` neutral messages into one summary message; on
  // failure ("Compaction would split a local tool pair.", "Invalid local
  // compaction boundary.") nothing changes. The harness configures again
  // afterwards.
  virtual std::expected<void, Error> compact(std::size_t count, std::string_view summary) = 0;
  // The most estimated tokens the conversation may reach before it must be
  // folded: what the model's context leaves beside the output reserve. None
  // when the form sets no such bound.
  virtual std::optional<std::uint64_t> compaction_ceiling() const { return std::nullopt; }
};

}  // namespace brask::harness
