// The round: folds the streamed events of one provider reply into the
// assistant turn, and at the end gives the native items to append and the
// tool calls to run. It is the one place streamed fragments (text pieces,
// partial arguments, reasoning, calls by index) are put back together.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brask/harness/native/tools.h"
#include "brask/harness/stream/error.h"
#include "brask/provider/provider_kind.h"
#include "kit/json/value.h"

namespace brask::harness::native {

inline constexpr std::size_t max_tool_arguments_bytes = 600'000;
inline constexpr std::uint64_t max_block_index = 128;
inline constexpr std::uint64_t max_tool_call_index = 63;

struct FinishedRound {
  std::vector<kit::json::Value> items;  // to append to the native conversation
  std::vector<ToolCall> calls;          // in block order
};

class Round {
 public:
  // Folds one decoded event of `kind`'s dialect. After an error the round
  // must not be used again.
  std::expected<void, StreamError> push(config::ProviderKind kind, const kit::json::Value& event);
  // Closes the round; whether it is complete is the caller's check.
  std::expected<FinishedRound, StreamError> finish(config::ProviderKind kind) &&;

  bool complete() const { return complete_; }
  const std::string& text() const { return text_; }
  const std::string& reasoning() const { return reasoning_; }
  const kit::json::Array& reasoning_details() const { return reasoning_details_; }
  const std::map<std::uint64_t, kit::json::Value>& blocks() const { return blocks_; }

 private:
  std::expected<void, StreamError> push_messages(const kit::json::Value& event, std::uint64_t index);
  std::expected<void, StreamError> push_gemini(const kit::json::Value& event);
  std::expected<void, StreamError> push_ollama(const kit::json::Value& event);
  std::expected<void, StreamError> push_chat(const kit::json::Value& event);
  void append_block(kit::json::Value block) { blocks_.emplace(blocks_.size(), std::move(block)); }

  // A reasoning detail is merged into the first entry with its index and
  // type (an absent type being its own kind); both stay as they were, so the
  // entry is found by them in constant time, however many there are.
  struct DetailKey {
    std::uint64_t index = 0;
    std::optional<kit::json::Value> type;
    friend bool operator==(const DetailKey&, const DetailKey&) = default;
  };
  struct DetailKeyHash {
    std::size_t operator()(const DetailKey& key) const;
  };

  std::string text_;
  std::string reasoning_;
  kit::json::Array reasoning_details_;
  std::unordered_map<DetailKey, std::size_t, DetailKeyHash> detail_index_;  // into reasoning_details_
  std::map<std::uint64_t, kit::json::Value> blocks_;
  std::map<std::uint64_t, std::string> partial_inputs_;  // Messages tool inputs by index
  bool complete_ = false;
};

// The text of a non-empty string member, else "Missing tool <key>.".
std::expected<std::string, StreamError> required_tool_field(const kit::json::Value* object, std::string_view key);

}  // namespace brask::harness::native
