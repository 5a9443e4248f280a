// The provider-native copy of a harness conversation: the request body of
// one provider dialect, the conversation items in that dialect, and where
// each tool call and tool result lives so they can be rewritten in place.
//
// Invariants:
// - `body()` always holds the dialect's conversation key with the array of
//   the base body; that array is never brought up to date. The request sent
//   is `body()` with `conversation()` under that key (`request_text`).
// - For Ollama and Chat Completions the first conversation item is the
//   system message holding the instructions.
// - Every slot names an item (and block) that exists and holds what it was
//   recorded for: the conversation changes only through the operations
//   below, and compaction shifts or drops slots with the items.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/harness/native/error.h"
#include "brask/harness/native/tools.h"
#include "brask/provider/limits.h"
#include "brask/provider/payload.h"
#include "brask/provider/provider_kind.h"
#include "kit/json/value.h"

namespace brask::harness::native {

// The five request formats; the provider kind selects one.
enum class Dialect : std::uint8_t { responses, messages, gemini, ollama, chat_completions };
Dialect dialect_of(config::ProviderKind kind);

// Where one appended tool result lives.
struct ResultSlot {
  std::size_t message_index = 0;
  // Messages: its "tool_result" block in "content"; Gemini: its
  // "functionResponse" part in "parts".
  std::optional<std::size_t> block_index;
  // Chat Completions and Ollama: the user message carrying its images.
  bool has_image_message = false;
  std::size_t image_message_index = 0;
  std::vector<std::size_t> image_part_indices;  // Gemini: its "inlineData" parts
  std::string call_id;
  std::string name;
  std::string arguments;
  bool is_error = false;
};

// Where one tool call of an assistant item lives: the item, and inside it
// the Messages content block, the Gemini part or the "tool_calls" entry
// (none for a Responses function_call item, which is the call itself).
struct CallSlot {
  std::size_t message_index = 0;
  std::optional<std::size_t> block_index;
  std::string call_id;
};

// Where one call or result of the neutral conversation lives: the native
// items [first, last) its neutral message stands for, and its rank among the
// calls (or the results) of that message. Call IDs are unique only within one
// turn (providers reuse "call_0"), so a place, never an ID alone, names one.
struct Place {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t rank = 0;
};

inline constexpr std::string_view omitted_image_text = "Earlier tool image omitted; request visual recall if needed.";

class Session {
 public:
  // Builds the base body with the chat request payload, then writes the
  // instructions and the dialect's defaults.
  static std::expected<Session, Error> create(config::ProviderKind kind, const provider::ChatRequest& request,
                                              std::string_view instructions,
                                              provider::OpenAIModelLookup lookup = provider::reviewed_openai_terms);

  config::ProviderKind kind() const { return kind_; }
  Dialect dialect() const { return dialect_; }
  std::string_view path() const { return path_; }
  // "input", "contents" or "messages".
  std::string_view conversation_key() const;
  const kit::json::Object& body() const { return body_; }
  const kit::json::Array& conversation() const { return conversation_; }
  std::span<const ResultSlot> result_slots() const { return result_slots_; }
  std::span<const CallSlot> call_slots() const { return call_slots_; }

  // Set once by the session's owner right after construction.
  std::size_t request_byte_limit() const { return request_byte_limit_; }
  void set_request_byte_limit(std::size_t limit) { request_byte_limit_ = limit; }
  bool strict_tools() const { return strict_tools_; }
  void set_strict_tools(bool strict) { strict_tools_ = strict; }

  void set_instructions(std::string_view instructions);
  // Removes the dialect's output cap and writes `limit` when given.
  void set_output_limit(std::optional<std::uint64_t> limit);
  // Replaces the body key "tools"; an empty list leaves none.
  std::expected<void, Error> set_tools(std::span<const ToolDefinition> tools);
  // Copies host provider parameters into the body. Keys before a refused
  // one stay written; the caller treats the error as fatal to the run.
  std::expected<void, Error> set_parameters(const kit::json::Value& parameters);
  void append_user(std::string_view text);

  // Appends the items of a finished reply and records its calls: the k-th
  // call lives in the k-th call-bearing block of the items.
  void append_assistant(std::vector<kit::json::Value> items, std::span<const ToolCall> calls);
  // Rewrites the arguments of the call recorded at `place` in its dialect's
  // form: compact JSON text for Responses and Chat Completions, the value
  // itself for the others. Nothing changes when no call with this ID is
  // recorded there.
  void replace_call_arguments(Place place, std::string_view call_id, const kit::json::Value& arguments);

  // Appends the results of one turn and one slot per result. Refused whole
  // when an image has a media type the providers do not take.
  std::expected<void, Error> results(std::span<const ToolCallResult> results);
  // Checks a replacement as `replace_result` would, writing nothing.
  static std::expected<void, Error> check_replacement(const ResultReplacement& replacement);
  // Rewrites the result recorded at `place` in place; the number of items
  // and parts never changes. Nothing changes when no result with this ID is
  // recorded there.
  std::expected<void, Error> replace_result(Place place, std::string_view call_id,
                                            const ResultReplacement& replacement);
  // Replaces the items before `boundary` (after the kept system message) by
  // one user message holding the summary; returns its index. The caller
  // guarantees kept items <= boundary <= conversation length.
  std::size_t compact_prefix(std::size_t boundary, std::string_view summary);

  // The request body in compact JSON with the live conversation under the
  // conversation key, written in one pass into one buffer.
  std::string request_text() const;
  void append_request_text(std::string& out) const;

 private:
  Session(config::ProviderKind kind, std::string_view path, kit::json::Object body, kit::json::Array conversation);
  kit::json::Value user_text_message(std::string_view text) const;

  config::ProviderKind kind_;
  Dialect dialect_;
  std::string_view path_;
  kit::json::Object body_;
  kit::json::Array conversation_;
  std::vector<ResultSlot> result_slots_;
  std::vector<CallSlot> call_slots_;
  std::size_t request_byte_limit_ = provider::default_request_byte_limit;
  bool strict_tools_ = false;
  mutable std::size_t last_request_size_ = 0;  // capacity hint for the next request
};

// The strict form of a parameter schema for Responses tools: every object
// schema lists all its properties as required and, unless it says
// otherwise, allows no others; nested schemas alike.
kit::json::Value strict_schema(const kit::json::Value& schema);

}  // namespace brask::harness::native
