// The agent toolkit's tool values: what a tool call returns (an output of
// content blocks, or an execution error with its kind and the text the model
// may see), the operations every tool type has, and the registry that keeps
// one shared value of each tool in insertion order.
//
// A tool type T has `name()`, `description()`, `parameters()` (a JSON Schema,
// built afresh) and `call(arguments, stop)`, which blocks until the result is
// there; `stop` abandons the wait, never the work.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brask/harness/native/tools.h"
#include "kit/json/value.h"

namespace brask::harness::toolkit {

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct JsonBlock {
  kit::json::Value value;
  friend bool operator==(const JsonBlock&, const JsonBlock&) = default;
};
struct ImageBlock {
  std::string media_type;  // such as "image/png"
  std::string data;        // standard base64
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};
using ContentBlock = std::variant<TextBlock, JsonBlock, ImageBlock>;

// The result of a successful call: content blocks in order.
struct ToolOutput {
  std::vector<ContentBlock> blocks;

  static ToolOutput text(std::string text) { return {{TextBlock{std::move(text)}}}; }
  static ToolOutput json(kit::json::Value value) { return {{JsonBlock{std::move(value)}}}; }

  // One text block: its text; one JSON block: compact JSON; otherwise each
  // block on its own line (text as is, JSON compact, an image as
  // "<image MEDIA_TYPE>").
  std::string render() const;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// In this order; the order is the kinds' identity in logs.
enum class ErrorKind : std::uint8_t {
  invalid_arguments,
  timeout,
  cancelled,
  not_found,
  permission_denied,
  rate_limited,
  provider,
  network,
  other,
};
enum class RetryHint : std::uint8_t { unspecified, yes, no };

// The fixed text that replaces a redacted error's model-visible output.
std::string_view redaction_text(ErrorKind kind);

// The error value behind an execution error, kept for diagnostics. Any type
// with `std::string to_string() const` can be held.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string to_string() const = 0;
};
template <class E>
class SourceOf final : public ErrorSource {
 public:
  explicit SourceOf(E error) : error_(std::move(error)) {}
  std::string to_string() const override { return error_.to_string(); }
  const E& error() const { return error_; }

 private:
  E error_;
};
template <class E>
std::shared_ptr<const ErrorSource> make_source(E error) {
  return std::make_shared<const SourceOf<E>>(std::move(error));
}

// The result of a failed call.
struct ToolExecutionError {
  std::string message;  // the display text
  ToolOutput output;    // what the model sees in place of a result
  ErrorKind kind = ErrorKind::other;
  RetryHint retry = RetryHint::unspecified;
  std::optional<std::string> code;
  std::optional<std::uint16_t> http_status;
  bool refusal = false;
  std::shared_ptr<const ErrorSource> source;

  // An error whose model-visible output is `message` as one text block.
  static ToolExecutionError visible(std::string message, ErrorKind kind, RetryHint retry);
  // The same error with the model-visible output replaced by the kind's
  // fixed text; every other field kept.
  ToolExecutionError redacted() &&;

  // The held source as E, or null when there is none or it is another type.
  template <class E>
  const E* source_as() const {
    const auto* s = dynamic_cast<const SourceOf<E>*>(source.get());
    return s ? &s->error() : nullptr;
  }
};

using ToolResult = std::expected<ToolOutput, ToolExecutionError>;
using ToolDefinition = native::ToolDefinition;

template <class T>
concept Tool = requires(const T& t, std::string_view arguments, std::stop_token stop) {
  { t.name() } -> std::convertible_to<std::string_view>;
  { t.description() } -> std::convertible_to<std::string_view>;
  { t.parameters() } -> std::same_as<kit::json::Value>;
  { t.call(arguments, stop) } -> std::same_as<ToolResult>;
};

template <Tool T>
ToolDefinition definition_of(const T& tool) {
  return {std::string(std::string_view(tool.name())), std::string(std::string_view(tool.description())),
          tool.parameters()};
}

// A registered tool: its definition, computed once, and the shared tool
// value, which each running call holds too. Immutable once made.
class ToolEntry {
 public:
  template <Tool T>
  static ToolEntry make(T tool) {
    auto cell = std::make_shared<const Held<T>>(std::move(tool));
    ToolDefinition def = cell->describe();
    return ToolEntry(std::move(def), std::move(cell));
  }

  const ToolDefinition& definition() const { return definition_; }
  // The definition built afresh from the tool value.
  ToolDefinition describe() const { return cell_->describe(); }
  // Runs the call; the call keeps the tool value alive while it runs.
  ToolResult call(std::string_view arguments, std::stop_token stop = {}) const {
    auto keep = cell_;
    return keep->call(arguments, std::move(stop));
  }

 private:
  struct Cell {
    virtual ~Cell() = default;
    virtual ToolDefinition describe() const = 0;
    virtual ToolResult call(std::string_view arguments, std::stop_token stop) const = 0;
  };
  template <class T>
  struct Held final : Cell {
    explicit Held(T t) : tool(std::move(t)) {}
    ToolDefinition describe() const override { return definition_of(tool); }
    ToolResult call(std::string_view arguments, std::stop_token stop) const override {
      return tool.call(arguments, std::move(stop));
    }
    T tool;
  };
  ToolEntry(ToolDefinition def, std::shared_ptr<const Cell> cell)
      : definition_(std::move(def)), cell_(std::move(cell)) {}

  ToolDefinition definition_;
  std::shared_ptr<const Cell> cell_;
};

// Tools by name, in insertion order. Filled before any call, then only read.
class ToolRegistry {
 public:
  // Inserts under the definition's name; a name already present is replaced
  // in place, keeping its position.
  void insert(ToolEntry entry);
  const ToolEntry* find(std::string_view name) const;
  // Copies of the stored definitions, in insertion order.
  std::vector<ToolDefinition> definitions() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<ToolEntry> entries_;
};

}  // namespace brask::harness::toolkit
