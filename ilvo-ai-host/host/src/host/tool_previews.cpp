#include "ilvo/host/tool_previews.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "ilvo/host/activity_labels.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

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

// A member of an object, or null (also for a null or non-object value).
// Stream events are small objects with unique keys, so an inlined scan with
// the key's length known at each call beats the general lookup, which is
// built for large objects; the first match is the member either way.
inline const Value* member(const Value* v, std::string_view key) {
  const auto* object = v ? v->if_object() : nullptr;
  if (!object) return nullptr;
  for (const auto& [name, value] : object->members())
    if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) return &value;
  return nullptr;
}

bool has_type(const Value* v, std::string_view type) {
  const auto* s = string_of(member(v, "type"));
  return s && *s == type;
}

struct Update {
  std::uint64_t index = 0;
  const std::string* id = nullptr;
  const std::string* name = nullptr;
  std::string_view fragment;
};

// A bare number streamed a digit at a time would repeat all of itself in
// every preview: past this length it is shown once its end is seen.
constexpr std::uint64_t max_open_scalar_preview_bytes = 64;
// No tool has a longer name; a name streamed past it a byte at a time would
// otherwise repeat all of itself in every preview.
constexpr std::size_t max_preview_name_chars = 256;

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
      const auto* type = string_of(member(&event, "type"));
      if (!type) return;
      if (*type == "response.output_item.added") {
        const Value* item = member(&event, "item");
        if (!has_type(item, "function_call")) return;
        each(Update{index_of(member(&event, "output_index")), string_of(member(item, "call_id")),
                    string_of(member(item, "name")), text_of(member(item, "arguments"))});
      } else if (*type == "response.function_call_arguments.delta") {
        each(Update{index_of(member(&event, "output_index")), nullptr, nullptr, text_of(member(&event, "delta"))});
      }
      return;
    }
    case Kind::openai_compatible:
    case Kind::openrouter: {
      const Value* choices_value = member(&event, "choices");
      const auto* choices = choices_value ? choices_value->if_array() : nullptr;
      if (!choices || choices->empty()) return;
      const Value* delta = member(&choices->front(), "delta");
      const Value* calls_value = member(delta, "tool_calls");
      const auto* calls = calls_value ? calls_value->if_array() : nullptr;
      if (!calls) return;
      for (const Value& call : *calls) {
        const Value* function = member(&call, "function");
        each(Update{index_of(member(&call, "index")), string_of(member(&call, "id")),
                    string_of(member(function, "name")), text_of(member(function, "arguments"))});
      }
      return;
    }
    case Kind::anthropic: {
      const auto* type = string_of(member(&event, "type"));
      if (!type) return;
      if (*type == "content_block_start") {
        const Value* block = member(&event, "content_block");
        if (!has_type(block, "tool_use")) return;
        each(Update{
            index_of(member(&event, "index")), string_of(member(block, "id")), string_of(member(block, "name")), {}});
      } else if (*type == "content_block_delta") {
        const Value* delta = member(&event, "delta");
        if (!has_type(delta, "input_json_delta")) return;
        each(Update{index_of(member(&event, "index")), nullptr, nullptr, text_of(member(delta, "partial_json"))});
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
  // Written in place with copies of known length: every streamed fragment's
  // event carries this note.
  constexpr std::string_view head = "<generating arguments: ";
  constexpr std::string_view tail = " bytes received>";
  constexpr std::size_t longest = head.size() + 20 + tail.size();  // 20 digits for 2^64 - 1
  out.resize_and_overwrite(longest, [&](char* text, std::size_t) {
    std::memcpy(text, head.data(), head.size());
    char* at = std::to_chars(text + head.size(), text + head.size() + 20, bytes_received).ptr;
    std::memcpy(at, tail.data(), tail.size());
    return static_cast<std::size_t>(at + tail.size() - text);
  });
}

std::string generating_arguments_note(std::uint64_t bytes_received) {
  std::string out;
  write_generating_arguments_note(out, bytes_received);
  return out;
}

namespace {
// Whether a byte of `word` is a quote or a backslash: the bytes that end a
// plain run inside a string. Exact, by the classic zero-byte test on the
// word xor-ed with each byte repeated.
bool has_quote_or_backslash(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t quotes = word ^ (ones * '"');
  const std::uint64_t backslashes = word ^ (ones * '\\');
  return (((quotes - ones) & ~quotes) | ((backslashes - ones) & ~backslashes)) & highs;
}
}  // namespace

void JsonCompletionScan::push(std::string_view bytes) {
  if (dead_) return;
  // The state lives in locals for the loop: stores through `this` could
  // alias the bytes read, which would force a reload per byte.
  std::uint64_t depth = depth_;
  bool in_string = in_string_;
  bool escape = escape_;
  bool seen_value = seen_value_;
  bool in_scalar = in_scalar_;
  bool ended = ended_;
  const char* const text = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  const auto die = [this] { dead_ = true; };
  while (at < size) {
    if (in_string && !escape) {
      // Argument texts are mostly string content: skip it a word at a time.
      for (std::uint64_t word; at + 8 <= size; at += 8) {
        std::memcpy(&word, text + at, 8);
        if (has_quote_or_backslash(word)) break;
      }
      if (at == size) break;
    }
    const char c = text[at++];
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) ended = true;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        if (in_scalar) {
          in_scalar = false;
          ended = true;
        }
        break;
      case '"':
      case '{':
      case '[':
        // A value after the top-level one: no continuation is one JSON text.
        if (depth == 0 && (ended || in_scalar)) return die();
        if (c == '"')
          in_string = true;
        else
          ++depth;
        seen_value = true;
        break;
      case '}':
      case ']':
        // An unmatched closer: no continuation can make the text valid.
        if (depth == 0) return die();
        if (--depth == 0) ended = true;
        break;
      default:
        if (depth == 0) {
          if (ended) return die();
          in_scalar = true;
        }
        seen_value = true;
        break;
    }
  }
  // The value ends after the last byte that is not white space outside a
  // string; white space inside an open string is part of the value.
  std::size_t end = size;
  if (!in_string)
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
      --end;
  if (end > 0) value_end_ = pushed_ + end;
  pushed_ += size;
  depth_ = depth;
  in_string_ = in_string;
  escape_ = escape;
  seen_value_ = seen_value;
  in_scalar_ = in_scalar;
  ended_ = ended;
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
  std::optional<std::string> shown;
  if (p.arguments) shown = redacted_if_json(*p.arguments);
  p.shown = shown ? &*shown : nullptr;
  preview(p);
}

void ToolPreviews::preview(const StreamedPreview& p) {
  // The event is built where it is sent from and moved into the channel;
  // the stored preparation keeps only what a later cancel must show.
  HostEvent event(std::in_place_type<ToolCallRecord>);
  ToolCallRecord& record = *std::get_if<ToolCallRecord>(&event);
  record.id.assign(p.id);
  record.tool_name.assign(p.name);
  record.status.assign("preparing");
  if (p.shown)
    record.arguments = *p.shown;
  else
    write_generating_arguments_note(record.arguments, p.bytes_received);
  bool is_new = false;
  {
    std::lock_guard lock(mutex_);
    auto it = preparations_.find(p.id);
    if (it == preparations_.end()) {
      it = preparations_.emplace(std::string(p.id), Preparation{}).first;
      is_new = true;
    }
    Preparation& stored = it->second;
    stored.tool_name.assign(p.name);
    stored.bytes_received = p.bytes_received;
    stored.redacted = p.shown != nullptr;
    if (p.shown) stored.arguments = *p.shown;
  }
  if (is_new) events_.send(ToolActivity{record.id, std::string(preparing_title), std::nullopt, 0});
  events_.send(std::move(event));
}

void ToolPreviews::finish_preparations() {
  std::map<std::string, Preparation, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(preparations_);
  }
  for (auto& [id, stored] : taken) {
    events_.send(ToolActivity{id, std::string(preparation_stopped_title), std::string(not_executed_text), 2});
    HostEvent event(std::in_place_type<ToolCallRecord>);
    ToolCallRecord& record = *std::get_if<ToolCallRecord>(&event);
    record.id = id;
    record.tool_name = std::move(stored.tool_name);
    record.status = "cancelled";
    if (stored.redacted)
      record.arguments = std::move(stored.arguments);
    else
      write_generating_arguments_note(record.arguments, stored.bytes_received);
    record.output = std::string(not_executed_text);
    events_.send(std::move(event));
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
    const bool live = call.bytes_received <= max_preview_argument_bytes;
    if (!live) {
      call.shown.reset();
      call.shown_at.reset();
    } else if (call.scan.may_be_complete() && call.shown_at != call.scan.value_end() &&
               !(call.scan.scalar_open() && call.scan.value_end() > max_open_scalar_preview_bytes)) {
      call.shown = redacted_if_json(call.arguments);
      call.shown_at = call.scan.value_end();
    }
    const bool redacted = live && call.scan.may_be_complete() && call.shown && call.shown_at == call.scan.value_end();
    const std::string fallback = call.id.empty() ? pending_id(u.index) : std::string();
    const std::string_view id = call.id.empty() ? std::string_view(fallback) : std::string_view(call.id);
    const std::uint64_t detail = redacted ? *call.shown_at : call.bytes_received;
    const std::string_view name = kit::text::prefix_chars(call.name, max_preview_name_chars);
    auto& last = call.previewed;
    if (last && last->id == id && last->name_size == name.size() && last->redacted == redacted &&
        last->detail == detail)
      return;
    if (!last) last.emplace();
    last->id.assign(id);
    last->name_size = name.size();
    last->redacted = redacted;
    last->detail = detail;
    StreamedPreview p;
    p.id = id;
    p.name = name;
    p.arguments = live ? &call.arguments : nullptr;
    p.bytes_received = call.bytes_received;
    p.shown = redacted ? &*call.shown : nullptr;
    host.preview(p);
  });
}

void track_streamed_tool_calls_unhosted(Kind kind, const Value& event, PendingToolCalls& pending) {
  for_each_update(kind, event, [&](const Update& u) { apply(pending, u); });
}

}  // namespace ilvo::host
