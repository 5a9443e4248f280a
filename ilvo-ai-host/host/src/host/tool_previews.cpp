#include "ilvo/host/tool_previews.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "ilvo/host/activity_labels.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

using kit::json::Value;
using Kind = brask::config::ProviderKind;

constexpr std::array<std::string_view, 7> secret_words = {"password",      "token",  "secret",    "apikey",
                                                          "authorization", "cookie", "credential"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_secret_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "text") return true;
  const std::string normalized = collect_redacted_chars(lower);
  for (std::string_view word : secret_words)
    if (normalized.find(word) != std::string::npos) return true;
  return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A member that is a non-negative integer, else 0.
std::uint64_t index_of(const Value* v) {
  if (!v) return 0;
  const auto* n = v->if_number();
  return n && n->is_u64() ? n->u64() : 0;
}

const std::string* string_of(const Value* v) { return v ? v->if_string() : nullptr; }

std::string_view text_of(const Value* v) {
  const auto* s = string_of(v);
  return s ? std::string_view(*s) : std::string_view();
}

const Value* member(const Value& v, std::string_view key) { return v.find(key); }

bool has_type(const Value* v, std::string_view type) {
  const auto* s = v ? string_of(v->find("type")) : nullptr;
  return s && *s == type;
}

struct Update {
  std::uint64_t index = 0;
  const std::string* id = nullptr;
  const std::string* name = nullptr;
  std::string_view fragment;
};

// Applies one update and returns the call's entry.
PendingToolCall& apply(PendingToolCalls& pending, const Update& u) {
  PendingToolCall& call = pending[u.index];
  if (u.id) call.id = *u.id;
  if (u.name) call.name += *u.name;
  const bool was_live = call.bytes_received <= max_preview_argument_bytes;
  call.bytes_received = saturating_add(call.bytes_received, u.fragment.size());
  if (call.bytes_received > max_preview_argument_bytes) {
    if (was_live) std::string().swap(call.arguments);
  } else if (!u.fragment.empty()) {
    call.arguments.append(u.fragment);
    call.scan.push(u.fragment);
  }
  return call;
}

template <class F>
void for_each_update(Kind kind, const Value& event, F&& each) {
  switch (kind) {
    case Kind::openai: {
      const auto* type = string_of(event.find("type"));
      if (!type) return;
      if (*type == "response.output_item.added") {
        const Value* item = member(event, "item");
        if (!has_type(item, "function_call")) return;
        each(Update{index_of(event.find("output_index")), string_of(item->find("call_id")),
                    string_of(item->find("name")), text_of(item->find("arguments"))});
      } else if (*type == "response.function_call_arguments.delta") {
        each(Update{index_of(event.find("output_index")), nullptr, nullptr, text_of(event.find("delta"))});
      }
      return;
    }
    case Kind::openai_compatible:
    case Kind::openrouter: {
      const Value* choices_value = event.find("choices");
      const auto* choices = choices_value ? choices_value->if_array() : nullptr;
      if (!choices || choices->empty()) return;
      const Value* delta = (*choices)[0].find("delta");
      const Value* calls_value = delta ? delta->find("tool_calls") : nullptr;
      const auto* calls = calls_value ? calls_value->if_array() : nullptr;
      if (!calls) return;
      for (const Value& call : *calls) {
        const Value* function = call.find("function");
        each(Update{index_of(call.find("index")), string_of(call.find("id")),
                    function ? string_of(function->find("name")) : nullptr,
                    function ? text_of(function->find("arguments")) : std::string_view()});
      }
      return;
    }
    case Kind::anthropic: {
      const auto* type = string_of(event.find("type"));
      if (!type) return;
      if (*type == "content_block_start") {
        const Value* block = member(event, "content_block");
        if (!has_type(block, "tool_use")) return;
        each(Update{index_of(event.find("index")), string_of(block->find("id")), string_of(block->find("name")), {}});
      } else if (*type == "content_block_delta") {
        const Value* delta = member(event, "delta");
        if (!has_type(delta, "input_json_delta")) return;
        each(Update{index_of(event.find("index")), nullptr, nullptr, text_of(delta->find("partial_json"))});
      }
      return;
    }
    default:
      return;
  }
}

std::string pending_id(std::uint64_t index) { return "pending-" + std::to_string(index); }

}  // namespace

void redact_json_value(Value& value) {
  if (auto* array = value.if_array()) {
    for (Value& element : *array) redact_json_value(element);
  } else if (auto* object = value.if_object()) {
    for (auto& [key, member_value] : *object) {
      if (is_secret_key(key))
        member_value = Value("<redacted>");
      else
        redact_json_value(member_value);
    }
  }
}

namespace {
// The redacted compact text, or nothing when the text is not JSON. Writing a
// parsed value cannot fail, so "<unavailable arguments>" never arises here.
std::optional<std::string> redacted_if_json(std::string_view arguments) {
  Value value;
  kit::json::Error error;
  if (!kit::json::parse(arguments, value, error)) return std::nullopt;
  redact_json_value(value);
  return kit::json::to_compact(value);
}
}  // namespace

std::string redacted_tool_arguments(std::string_view arguments) {
  return redacted_if_json(arguments).value_or("<invalid JSON arguments>");
}

void write_generating_arguments_note(std::string& out, std::uint64_t bytes_received) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, bytes_received).ptr;
  out.assign("<generating arguments: ");
  out.append(digits, end);
  out.append(" bytes received>");
}

std::string generating_arguments_note(std::uint64_t bytes_received) {
  std::string out;
  write_generating_arguments_note(out, bytes_received);
  return out;
}

void JsonCompletionScan::push(std::string_view bytes) {
  if (dead_) return;
  for (char c : bytes) {
    if (in_string_) {
      if (escape_)
        escape_ = false;
      else if (c == '\\')
        escape_ = true;
      else if (c == '"')
        in_string_ = false;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string_ = true;
        seen_value_ = true;
        break;
      case '{':
      case '[':
        ++depth_;
        seen_value_ = true;
        break;
      case '}':
      case ']':
        // An unmatched closer: no continuation can make the text valid.
        if (depth_ == 0) {
          dead_ = true;
          return;
        }
        --depth_;
        break;
      default:
        seen_value_ = true;
        break;
    }
  }
}

Value preview_object(const StreamedPreview& preview) {
  kit::json::Object o;
  o.insert_or_assign("type", Value("tool_preview"));
  o.insert_or_assign("id", Value(preview.id));
  o.insert_or_assign("name", Value(preview.name));
  o.insert_or_assign("arguments", preview.arguments ? Value(*preview.arguments) : Value());
  o.insert_or_assign("bytes_received", Value(preview.bytes_received));
  return Value(std::move(o));
}

void ToolPreviews::preview(const Value& object) {
  const auto* id = string_of(object.find("id"));
  if (!id) return;
  StreamedPreview p;
  p.id = *id;
  p.name = text_of(object.find("name"));
  p.arguments = string_of(object.find("arguments"));
  p.bytes_received = index_of(object.find("bytes_received"));
  preview(p);
}

void ToolPreviews::preview(const StreamedPreview& p) {
  std::optional<std::string> shown;
  if (p.arguments && p.may_be_json) shown = redacted_if_json(*p.arguments);
  ToolCallRecord event;
  bool is_new = false;
  {
    // The stored record is updated in place, so a call streaming thousands
    // of fragments reuses its buffers; the event is a copy of it.
    std::lock_guard lock(mutex_);
    auto it = preparations_.find(p.id);
    if (it == preparations_.end()) {
      it = preparations_.emplace(std::string(p.id), ToolCallRecord{}).first;
      it->second.id = it->first;
      it->second.status = "preparing";
      is_new = true;
    }
    ToolCallRecord& stored = it->second;
    stored.tool_name.assign(p.name);
    if (shown)
      stored.arguments = std::move(*shown);
    else
      write_generating_arguments_note(stored.arguments, p.bytes_received);
    event = stored;
  }
  if (is_new) events_.send(ToolActivity{event.id, std::string(preparing_title), std::nullopt, 0});
  events_.send(std::move(event));
}

void ToolPreviews::finish_preparations() {
  std::map<std::string, ToolCallRecord, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(preparations_);
  }
  for (auto& [id, record] : taken) {
    events_.send(ToolActivity{id, std::string(preparation_stopped_title), std::string(not_executed_text), 2});
    record.status = "cancelled";
    record.output = std::string(not_executed_text);
    events_.send(std::move(record));
  }
}

void ToolPreviews::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = preparations_.find(id); it != preparations_.end()) preparations_.erase(it);
}

std::vector<std::string> ToolPreviews::pending_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, record] : preparations_) ids.push_back(id);
  return ids;
}

void track_streamed_tool_calls(Kind kind, const Value& event, PendingToolCalls& pending, ToolPreviews& host) {
  for_each_update(kind, event, [&](const Update& u) {
    PendingToolCall& call = apply(pending, u);
    const std::string fallback = call.id.empty() ? pending_id(u.index) : std::string();
    StreamedPreview p;
    p.id = call.id.empty() ? std::string_view(fallback) : std::string_view(call.id);
    p.name = call.name;
    const bool live = call.bytes_received <= max_preview_argument_bytes;
    p.arguments = live ? &call.arguments : nullptr;
    p.bytes_received = call.bytes_received;
    p.may_be_json = call.scan.may_be_complete();
    host.preview(p);
  });
}

void track_streamed_tool_calls_unhosted(Kind kind, const Value& event, PendingToolCalls& pending) {
  for_each_update(kind, event, [&](const Update& u) { apply(pending, u); });
}

}  // namespace ilvo::host
