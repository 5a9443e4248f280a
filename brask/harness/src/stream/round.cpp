/*
 * Gathers the streamed events of one model reply into a finished assistant turn. push sorts each
 * event by the provider's dialect and hands it to that dialect's handler, or reads it in place for
 * responses. The handlers share blocks_ for structured pieces and, where the wire format streams
 * plain strings, text_ and reasoning_. complete_ records that a terminal event arrived; finish
 * works on whatever was gathered and does not look at it. finish comes last: it extracts and
 * checks the tool calls, then moves the gathered state out as history items in the dialect's own
 * shape.
 */
#include "brask/harness/stream/round.h"

#include "brask/harness/native/session.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/uuid/uuid.h"

namespace brask::harness::native {

namespace {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;
using K = StreamError::Kind;

std::unexpected<StreamError> fail(K kind, std::string detail = {}) {
  return std::unexpected(StreamError::of(kind, std::move(detail)));
}

// Null for an absent value and for one that is not a string, so callers can chain lookups through
// missing members without checking each step.
const std::string* string_at(const Value* v) { return v ? v->if_string() : nullptr; }
std::string_view string_or_empty(const Value* v) {
  const auto* s = string_at(v);
  return s ? std::string_view(*s) : std::string_view();
}
// Passes null through, which lets nested lookups such as candidate, content, parts collapse to
// null at the first gap.
const Value* member(const Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

// A non-negative integer member, as read (fractions and negatives are not).
std::optional<std::uint64_t> index_of(const Value* v) {
  if (!v) return std::nullopt;
  const auto* n = v->if_number();
  if (!n || !n->is_u64()) return std::nullopt;
  return n->u64();
}

const Value* first_element(const Value* v) {
  const auto* a = v ? v->if_array() : nullptr;
  return a && !a->empty() ? &a->front() : nullptr;
}

// Appends `piece` to the string member `key`, which becomes a string first.
void append_to_member(Object& o, std::string_view key, std::string_view piece) {
  Value& target = o[key];
  if (!target.is_string()) target = Value(std::string());
  target.as_string().append(piece);
}

// An absent value becomes the JSON text null, so a call's arguments still hold JSON rather than an
// empty string.
std::string compact_or_null(const Value* v) { return v ? kit::json::to_compact(*v) : std::string("null"); }

}  // namespace

// Absent, non-string and empty values all fail alike, with the key as the error's detail. object
// may be null.
std::expected<std::string, StreamError> required_tool_field(const Value* object, std::string_view key) {
  const auto* s = string_at(member(object, key));
  if (!s || s->empty()) return fail(K::missing_tool_field, std::string(key));
  return *s;
}

namespace {

// The result depends on the order of the calls, since the running seed is shifted into each step.
void mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

// A hash that agrees with Value's equality: equal values hash alike (0.0
// and -0.0 included), and number kinds stay apart as equality keeps them.
std::size_t hash_value(const Value& v) {
  // Starting from the kind gives an empty array and an empty object different seeds, though
  // neither has anything to mix in.
  std::size_t seed = static_cast<std::size_t>(v.kind());
  if (const auto* b = v.if_bool()) {
    mix(seed, *b);
  } else if (const auto* n = v.if_number()) {
    mix(seed, static_cast<std::size_t>(n->kind()));
    if (n->is_u64())
      mix(seed, std::hash<std::uint64_t>{}(n->u64()));
    else if (n->is_i64())
      mix(seed, std::hash<std::int64_t>{}(n->i64()));
    else
      mix(seed, n->f64() == 0.0 ? 0 : std::hash<double>{}(n->f64()));
  } else if (const auto* s = v.if_string()) {
    mix(seed, std::hash<std::string_view>{}(*s));
  } else if (const auto* a = v.if_array()) {
    for (const auto& element : *a) mix(seed, hash_value(element));
  } else if (const auto* o = v.if_object()) {
    for (const auto& [name, value] : *o) {
      mix(seed, std::hash<std::string_view>{}(name));
      mix(seed, hash_value(value));
    }
  }
  return seed;
}

}  // namespace

std::size_t Round::DetailKeyHash::operator()(const DetailKey& key) const {
  std::size_t seed = std::hash<std::uint64_t>{}(key.index);
  // An absent type gets a fixed contribution, while a type present as JSON null is hashed as a
  // value: the two are different keys.
  mix(seed, key.type ? hash_value(*key.type) : 0x51ed);
  return seed;
}

// The index is checked before the dialect is chosen, so the bound holds for every provider. An
// index that is absent or not a non-negative integer counts as 0, and max_block_index itself is
// still accepted.
std::expected<void, StreamError> Round::push(config::ProviderKind kind, const Value& event) {
  std::uint64_t index = 0;
  if (const auto i = index_of(event.find("index"))) {
    if (*i > max_block_index) return fail(K::too_many_blocks);
    index = *i;
  }
  switch (dialect_of(kind)) {
    case Dialect::responses: {
      // The completed event carries the whole output, so earlier events are passed over instead of
      // being pieced together.
      if (string_or_empty(event.find("type")) != "response.completed") return {};
      const auto* output = member(event.find("response"), "output");
      if (!output || !output->is_array()) return fail(K::missing_output);
      // Clearing first makes a repeated completed event replace the output rather than double it.
      blocks_.clear();
      for (const auto& item : output->as_array()) append_block(item);
      complete_ = true;
      return {};
    }
    case Dialect::messages:
      return push_messages(event, index);
    case Dialect::gemini:
      return push_gemini(event);
    case Dialect::ollama:
      return push_ollama(event);
    case Dialect::chat_completions:
      return push_chat(event);
  }
  return {};
}

// Content blocks open with a start event and grow by deltas under the same index. A stop reason is
// checked when it arrives, but only message_stop completes the round.
std::expected<void, StreamError> Round::push_messages(const Value& event, std::uint64_t index) {
  const auto type = string_or_empty(event.find("type"));
  if (type == "content_block_start") {
    const auto* block = event.find("content_block");
    // A second start at an index replaces the block there. A start without a content_block stores
    // null, which a later text delta or finish turns into an object.
    blocks_.insert_or_assign(index, block ? *block : Value());
  } else if (type == "content_block_delta") {
    const auto* delta = event.find("delta");
    const auto delta_type = string_or_empty(member(delta, "type"));
    if (delta_type == "input_json_delta") {
      // A fragment need not be valid JSON alone, for example {"pa and then th":1}, so the text is
      // joined here and parsed in finish. Whether the block exists is also checked there.
      auto& input = partial_inputs_[index];
      input.append(string_or_empty(member(delta, "partial_json")));
      return {};
    }
    std::string_view key;
    if (delta_type == "text_delta")
      key = "text";
    else if (delta_type == "thinking_delta")
      key = "thinking";
    else if (delta_type == "signature_delta")
      key = "signature";
    else
      return {};
    // Unlike tool input, these deltas are written straight into the block, so its start event must
    // have come first.
    const auto it = blocks_.find(index);
    if (it == blocks_.end()) return fail(K::missing_content_block);
    if (it->second.is_null()) it->second = Value(Object());
    auto* block = it->second.if_object();
    if (!block) return fail(K::invalid_content_block);
    append_to_member(*block, key, string_or_empty(member(delta, key)));
  } else if (type == "message_delta") {
    const auto* reason = string_at(member(event.find("delta"), "stop_reason"));
    // Any other reason, such as max_tokens, means the reply was cut short, and the round fails
    // with that reason as detail. An absent or null reason passes.
    if (reason && *reason != "end_turn" && *reason != "tool_use" && *reason != "stop_sequence")
      return fail(K::stopped_before, *reason);
  } else if (type == "message_stop") {
    complete_ = true;
  }
  return {};
}

// Reads the first candidate alone. Its parts are taken before the finish reason, because the last
// chunk may carry both; a chunk without a reason leaves the round open.
std::expected<void, StreamError> Round::push_gemini(const Value& event) {
  const auto* candidate = first_element(event.find("candidates"));
  if (const auto* parts = member(member(candidate, "content"), "parts"); parts && parts->is_array())
    for (const auto& part : parts->as_array()) append_block(part);
  if (const auto* reason = string_at(member(candidate, "finishReason"))) {
    if (*reason != "STOP") return fail(K::stopped_before, *reason);
    complete_ = true;
  }
  return {};
}

// Text and thinking arrive in pieces and are joined, while each tool call arrives whole and
// becomes a block.
std::expected<void, StreamError> Round::push_ollama(const Value& event) {
  const auto* message = event.find("message");
  if (const auto* s = string_at(member(message, "content"))) text_ += *s;
  if (const auto* s = string_at(member(message, "thinking"))) reasoning_ += *s;
  if (const auto* calls = member(message, "tool_calls"); calls && calls->is_array())
    for (const auto& call : calls->as_array()) append_block(call);
  if (const auto* done = event.find("done"); done && done->is_bool() && done->as_bool()) {
    // A final event that stopped for length is a failure even though done is true; other reasons
    // complete the round.
    if (string_or_empty(event.find("done_reason")) == "length") return fail(K::output_limit);
    complete_ = true;
  }
  return {};
}

// Reads the first choice alone. Strings are joined, and reasoning details and tool calls are
// merged by their indexes, since pieces of several may interleave.
std::expected<void, StreamError> Round::push_chat(const Value& event) {
  const auto* choice = first_element(event.find("choices"));
  const auto* delta = member(choice, "delta");
  if (const auto* s = string_at(member(delta, "content"))) text_ += *s;
  // The two names are alternatives: a delta carrying both adds its reasoning once, from
  // reasoning_content. A null there falls back to reasoning.
  if (const auto* rc = member(delta, "reasoning_content"); rc && !rc->is_null()) {
    if (const auto* s = rc->if_string()) reasoning_ += *s;
  } else if (const auto* s = string_at(member(delta, "reasoning"))) {
    reasoning_ += *s;
  }
  if (const auto* details = member(delta, "reasoning_details"); details && details->is_array()) {
    for (const auto& element : details->as_array()) {
      const auto i = index_of(element.find("index"));
      if (!i) {
        // Without an index nothing can be matched to it later, so it stays an element of its own.
        reasoning_details_.push_back(element);
        continue;
      }
      DetailKey key{*i, std::nullopt};
      if (const auto* type = element.find("type")) key.type = *type;
      // The map holds positions in reasoning_details_, and the size taken here is the slot the
      // push_back below fills. With an empty list, index 0 of type A takes slot 0, index 0 of type
      // B takes slot 1, and a further index 0 of type A is merged into slot 0.
      const auto [at, added] = detail_index_.try_emplace(std::move(key), reasoning_details_.size());
      if (added) {
        reasoning_details_.push_back(element);
        continue;
      }
      const auto* fragment = element.if_object();
      if (!fragment) return fail(K::invalid_reasoning_detail);
      // A matching entry came from an element with an index, so it is an object.
      auto& target = reasoning_details_[at->second].as_object();
      for (const auto& [name, value] : *fragment) {
        // These four stream in pieces and are appended. Other members take the newest value, and a
        // null leaves the earlier one in place.
        if (name == "text" || name == "data" || name == "summary" || name == "signature") {
          if (!value.is_string()) return fail(K::invalid_reasoning_fragment);
          append_to_member(target, name, value.as_string());
        } else if (!value.is_null()) {
          target.insert_or_assign(name, value);
        }
      }
    }
  }
  if (const auto* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
    for (const auto& piece : calls->as_array()) {
      const auto i = index_of(piece.find("index"));
      // Later pieces may carry nothing but the index to say which call they belong to, so a piece
      // without one cannot be placed.
      if (!i) return fail(K::missing_call_index);
      if (*i > max_tool_call_index) return fail(K::too_many_calls);
      auto it = blocks_.find(*i);
      if (it == blocks_.end())
        it = blocks_
                 .emplace(*i,
                          Value(Object{
                              {"type", "function"}, {"id", ""}, {"function", Object{{"name", ""}, {"arguments", ""}}}}))
                 .first;
      auto& entry = it->second.as_object();
      // The ID is replaced, not appended, so a provider repeating it in each piece does no harm.
      // Name and arguments grow: {"a" followed by :1} gives {"a":1}.
      if (const auto* id = string_at(piece.find("id"))) entry.insert_or_assign("id", *id);
      Value& function = entry["function"];
      if (!function.is_object()) function = Value(Object());
      const auto* f = piece.find("function");
      append_to_member(function.as_object(), "name", string_or_empty(member(f, "name")));
      append_to_member(function.as_object(), "arguments", string_or_empty(member(f, "arguments")));
    }
  }
  if (const auto* reason = string_at(member(choice, "finish_reason"))) {
    // Reasons such as length fail the round, so a call with cut-off arguments is not handed on as
    // finished.
    if (*reason != "stop" && *reason != "tool_calls") return fail(K::stopped_before, *reason);
    complete_ = true;
  }
  return {};
}

// Callable on an rvalue because it moves the members out; the round is spent afterwards. Any bad
// call fails the whole round, so no partial list of calls is returned.
std::expected<FinishedRound, StreamError> Round::finish(config::ProviderKind kind) && {
  const std::string uuid = kit::uuid::new_v4().to_string();
  // The UUID is new for each round and the block index differs within it, so generated IDs do not
  // collide between rounds that reuse index 0.
  const auto generated = [&](std::uint64_t index) { return "brask-" + uuid + "-" + std::to_string(index); };
  const Dialect dialect = dialect_of(kind);

  // Must run before the calls are read, as the messages case takes its arguments from the block's
  // input member. A block that received no fragments keeps the input from its start event.
  for (auto& [index, text] : partial_inputs_) {
    Value input;
    kit::json::Error error;
    if (!kit::json::parse(text, input, error)) return fail(K::invalid_tool_arguments, error.to_string());
    const auto it = blocks_.find(index);
    if (it == blocks_.end()) return fail(K::missing_tool_block);
    if (it->second.is_null()) it->second = Value(Object());
    auto* block = it->second.if_object();
    if (!block) return fail(K::missing_tool_block);
    block->insert_or_assign("input", std::move(input));
  }

  FinishedRound out;
  for (const auto& [index, block] : blocks_) {
    ToolCall call;
    switch (dialect) {
      case Dialect::responses: {
        // Here continue goes on to the next block, skipping the push below: text and reasoning
        // stay in blocks_ for the history but yield no call.
        if (string_or_empty(block.find("type")) != "function_call") continue;
        auto id = required_tool_field(&block, "call_id");
        if (!id) return std::unexpected(id.error());
        auto name = required_tool_field(&block, "name");
        if (!name) return std::unexpected(name.error());
        auto arguments = required_tool_field(&block, "arguments");
        if (!arguments) return std::unexpected(arguments.error());
        call = {std::move(*id), std::move(*name), std::move(*arguments)};
        break;
      }
      case Dialect::messages: {
        if (string_or_empty(block.find("type")) != "tool_use") continue;
        auto id = required_tool_field(&block, "id");
        if (!id) return std::unexpected(id.error());
        auto name = required_tool_field(&block, "name");
        if (!name) return std::unexpected(name.error());
        call = {std::move(*id), std::move(*name), compact_or_null(block.find("input"))};
        break;
      }
      case Dialect::gemini: {
        const auto* fc = block.find("functionCall");
        if (!fc || !fc->is_object()) continue;
        const auto* id = string_at(fc->find("id"));
        auto name = required_tool_field(fc, "name");
        if (!name) return std::unexpected(name.error());
        // An ID that is absent or not a string is replaced by a generated one; an empty string is
        // kept as it came.
        call = {id ? *id : generated(index), std::move(*name), compact_or_null(fc->find("args"))};
        break;
      }
      case Dialect::ollama: {
        const auto* f = block.find("function");
        auto name = required_tool_field(f, "name");
        if (!name) return std::unexpected(name.error());
        // The ID is generated whatever the call holds. Nothing is skipped here, since push_ollama
        // puts only tool calls into blocks_.
        call = {generated(index), std::move(*name), compact_or_null(member(f, "arguments"))};
        break;
      }
      case Dialect::chat_completions: {
        auto id = required_tool_field(&block, "id");
        if (!id) return std::unexpected(id.error());
        const auto* f = block.find("function");
        auto name = required_tool_field(f, "name");
        if (!name) return std::unexpected(name.error());
        auto arguments = required_tool_field(f, "arguments");
        if (!arguments) return std::unexpected(arguments.error());
        call = {std::move(*id), std::move(*name), std::move(*arguments)};
        break;
      }
    }
    // An empty ID (Gemini may send "") is no ID: the session gives each
    // such call a local one of its own, so two of them are not a reuse.
    if (!call.id.empty())
      for (const auto& earlier : out.calls)
        if (earlier.id == call.id) return fail(K::reused_call_id);
    if (call.arguments.size() > max_tool_arguments_bytes) return fail(K::arguments_too_large);
    out.calls.push_back(std::move(call));
  }

  // The blocks are moved only now, after the loop above has read them and the last check has
  // passed.
  Array blocks;
  blocks.reserve(blocks_.size());
  for (auto& [index, block] : blocks_) blocks.push_back(std::move(block));
  switch (dialect) {
    case Dialect::responses:
      out.items = std::move(blocks);
      break;
    case Dialect::messages:
      out.items.emplace_back(Object{{"role", "assistant"}, {"content", std::move(blocks)}});
      break;
    case Dialect::gemini:
      out.items.emplace_back(Object{{"role", "model"}, {"parts", std::move(blocks)}});
      break;
    case Dialect::ollama:
    case Dialect::chat_completions: {
      // content is present even when empty, while the members below are added only when they hold
      // something.
      Object message{{"role", "assistant"}, {"content", std::move(text_)}};
      if (!blocks.empty()) message.insert_or_assign("tool_calls", std::move(blocks));
      if (!reasoning_details_.empty()) message.insert_or_assign("reasoning_details", std::move(reasoning_details_));
      if (!reasoning_.empty())
        message.insert_or_assign(dialect == Dialect::ollama ? "thinking" : "reasoning_content", std::move(reasoning_));
      out.items.emplace_back(std::move(message));
      break;
    }
  }
  return out;
}

}  // namespace brask::harness::native
