// Builders shared by the session, loop and sequence suites: neutral
// messages, a reply's native items in each dialect, and a local session
// that keeps the record the way a local engine does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brask/harness/session.h"
#include "kit/json/json.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"

namespace brask::harness::testing {

using config::ProviderKind;
namespace json = kit::json;

// One kind per dialect.
inline constexpr ProviderKind dialect_kinds[] = {ProviderKind::openai, ProviderKind::anthropic, ProviderKind::gemini,
                                                 ProviderKind::ollama, ProviderKind::openrouter};

// A parse error fails the test through a non-fatal check, so the caller carries on with whatever v
// was left holding.
inline json::Value parse(std::string_view text) {
  json::Value v;
  json::Error e;
  EXPECT_TRUE(json::parse(text, v, e)) << e.to_string() << " in " << text;
  return v;
}

inline MessagePtr user(std::string text) { return text_message(Role::user, std::move(text)); }
inline MessagePtr assistant(std::string text) { return text_message(Role::assistant, std::move(text)); }
// Arguments are given as JSON text and parsed here. Every call has the tool name "t" and no
// provider call ID, matching results_message, so a pair built with the same ID differs in nothing
// else that could keep them apart.
inline MessagePtr calls_message(std::vector<std::pair<std::string, std::string>> id_and_args) {
  auto m = std::make_shared<Message>();
  m->role = Role::assistant;
  for (auto& [id, args] : id_and_args) m->parts.emplace_back(ToolCallPart{id, std::nullopt, "t", parse(args)});
  return m;
}
// Results travel in a message of role user, one part per pair, with the text as the sole content
// item.
inline MessagePtr results_message(std::vector<std::pair<std::string, std::string>> id_and_text) {
  auto m = std::make_shared<Message>();
  m->role = Role::user;
  for (auto& [id, text] : id_and_text) m->parts.emplace_back(ToolResultPart{id, std::nullopt, "t", {TextItem{text}}});
  return m;
}

// The native items a provider reply with this text and these calls leaves.
inline std::vector<json::Value> reply_items(ProviderKind kind, const std::string& text,
                                            const std::vector<native::ToolCall>& calls) {
  // Arguments that don't parse are kept as a JSON string, so a turn with cut-off arguments such as
  // {"k": still yields an item.
  auto args = [](const native::ToolCall& c) {
    json::Value v;
    json::Error e;
    return json::parse(c.arguments, v, e) ? v : json::Value(c.arguments);
  };
  std::vector<json::Value> items;
  switch (native::dialect_of(kind)) {
    case native::Dialect::responses:
      // Empty text adds no message item, so in this dialect a turn without text or calls leaves an
      // empty list.
      if (!text.empty())
        items.push_back(json::Object{{"type", "message"},
                                     {"role", "assistant"},
                                     {"content", json::Array{json::Object{{"type", "output_text"}, {"text", text}}}}});
      // Each call is an item of its own here, and its arguments stay raw text. The other dialects
      // put the whole turn into one item.
      for (const auto& c : calls)
        items.push_back(
            json::Object{{"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
      break;
    case native::Dialect::messages: {
      json::Array content;
      if (!text.empty()) content.push_back(json::Object{{"type", "text"}, {"text", text}});
      for (const auto& c : calls)
        content.push_back(json::Object{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", args(c)}});
      // The item is pushed even when content is empty, so a turn always leaves exactly one item
      // here.
      items.push_back(json::Object{{"role", "assistant"}, {"content", std::move(content)}});
      break;
    }
    case native::Dialect::gemini: {
      json::Array parts;
      if (!text.empty()) parts.push_back(json::Object{{"text", text}});
      for (const auto& c : calls)
        parts.push_back(
            json::Object{{"functionCall", json::Object{{"name", c.name}, {"args", args(c)}, {"id", c.id}}}});
      items.push_back(json::Object{{"role", "model"}, {"parts", std::move(parts)}});
      break;
    }
    case native::Dialect::ollama: {
      json::Object m{{"role", "assistant"}, {"content", text}};
      json::Array tool_calls;
      // These calls carry no ID, just name and arguments in the order of the turn.
      for (const auto& c : calls)
        tool_calls.push_back(json::Object{{"function", json::Object{{"name", c.name}, {"arguments", args(c)}}}});
      // The key is left out when there are no calls, rather than set to an empty array.
      if (!tool_calls.empty()) m.insert_or_assign("tool_calls", std::move(tool_calls));
      items.push_back(std::move(m));
      break;
    }
    case native::Dialect::chat_completions: {
      json::Object m{{"role", "assistant"}, {"content", text}};
      json::Array tool_calls;
      // Arguments go in as raw text, so broken JSON passes through unchanged, unlike the ollama
      // case, which parses them.
      for (const auto& c : calls)
        tool_calls.push_back(json::Object{{"type", "function"},
                                          {"id", c.id},
                                          {"function", json::Object{{"name", c.name}, {"arguments", c.arguments}}}});
      if (!tool_calls.empty()) m.insert_or_assign("tool_calls", std::move(tool_calls));
      items.push_back(std::move(m));
      break;
    }
  }
  return items;
}

// A model lookup that finds no terms for any model.
inline std::optional<provider::OpenAIModelTerms> no_catalog(std::string_view) { return std::nullopt; }

inline SessionOrigin origin(ProviderKind kind, std::optional<compaction::Compaction> settings = std::nullopt) {
  SessionOrigin o;
  o.connection.provider = kind;
  o.model_id = "m";
  o.compaction = settings;
  return o;
}

// A harness session over an empty native conversation of this kind.
inline Session native_session(ProviderKind kind, std::optional<compaction::Compaction> settings = std::nullopt,
                              OutputLimit limit = {}) {
  auto n = native::Session::create(kind, provider::ChatRequest{.model = "m", .conversation = {{"user", "hi"}}},
                                   "Be brief.", no_catalog);
  EXPECT_TRUE(n.has_value());
  auto o = origin(kind, settings);
  o.output_limit = limit;
  // The payload's opening items stand before the first neutral message.
  auto s = Session::with_native(std::move(*n), std::move(o));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Keeps the record of a local session as the engine does, with the
// engine's counting: prior and summary messages, user texts and answers
// one message each, a tool exchange two, a turn whose calls got no results
// one.
class FakeLocal : public LocalSession {
 public:
  // One step of the record. call_ids keeps the order of the calls, which is what a rank indexes,
  // while arguments and outputs are keyed by ID, so calls sharing an ID would share one slot.
  struct Entry {
    std::string kind;  // "user", "assistant", "exchange", "unanswered"
    std::vector<std::string> call_ids;
    std::map<std::string, std::string> arguments;
    std::map<std::string, std::string> outputs;  // compact JSON
    std::size_t count() const { return kind == "exchange" ? 2 : 1; }
    bool operator==(const Entry&) const = default;
  };
  // The order of the messages is prefix, entries, pending. The defaulted comparisons let a test
  // check that a failed operation left the whole record alone.
  struct Record {
    std::vector<std::string> prefix;
    std::vector<Entry> entries;
    // The last turn with calls, held apart from entries until results arrive or another message
    // shows that none will.
    std::optional<Entry> pending;
    bool operator==(const Record&) const = default;
  };

  Record record;
  std::string instructions;
  std::optional<std::uint64_t> output_limit;
  int configures = 0;

  // A pending turn counts as one although its kind is already "exchange", because its results
  // message does not exist yet. One prefix message, a user text, an exchange and a pending turn
  // give 1 + 1 + 2 + 1 = 5.
  std::size_t count() const {
    std::size_t n = record.prefix.size() + (record.pending ? 1 : 0);
    for (const auto& e : record.entries) n += e.count();
    return n;
  }

  void configure(std::string_view text, std::optional<std::uint64_t> limit) override {
    instructions = text;
    output_limit = limit;
    ++configures;
  }
  // The text itself is not kept. Flushing first places the unanswered turn before the new message.
  void append_user(std::string_view) override {
    flush_pending();
    record.entries.push_back({.kind = "user"});
  }
  void record_turn(std::string_view, std::span<const native::ToolCall> calls) override {
    flush_pending();
    if (calls.empty()) {
      record.entries.push_back({.kind = "assistant"});
      return;
    }
    Entry e{.kind = "exchange"};
    for (const auto& c : calls) {
      e.call_ids.push_back(c.id);
      e.arguments[c.id] = c.arguments;
    }
    // The kind is set to "exchange" in advance; flush_pending corrects it if no results come.
    record.pending = std::move(e);
  }
  std::expected<void, Error> results(std::span<const native::ToolCallResult> results) override {
    if (!record.pending) return std::unexpected(Error::other("no pending turn"));
    for (const auto& r : results) record.pending->outputs[r.call_id] = json::to_compact(r.output);
    record.entries.push_back(std::move(*record.pending));
    // Moving out of the optional's value leaves the optional engaged, so without the reset count()
    // would still add one for this turn.
    record.pending.reset();
    return {};
  }
  // The message must be the results half of an exchange, and rank and call ID must both agree;
  // otherwise nothing changes and no error is reported. That shows up as a stale output in the
  // record.
  void replace_result(std::size_t message, std::size_t rank, std::string_view call_id,
                      const json::Value& output) override {
    const auto [e, results] = entry_of(message);
    if (!e || !results || rank >= e->call_ids.size() || e->call_ids[rank] != call_id) return;
    // Replaces an output that is already there and never adds one.
    if (auto it = e->outputs.find(e->call_ids[rank]); it != e->outputs.end()) it->second = json::to_compact(output);
  }
  void replace_call_arguments(std::size_t message, std::size_t rank, std::string_view call_id,
                              std::string_view arguments) override {
    // Accepts the calls half of an exchange, an unanswered turn or the pending one. User and plain
    // assistant entries have no call IDs, so the rank test turns them away.
    const auto [e, results] = entry_of(message);
    if (e && !results && rank < e->call_ids.size() && e->call_ids[rank] == call_id)
      e->arguments[e->call_ids[rank]] = arguments;
  }
  // Folds the first n messages into one summary, taking prefix messages before entries. With one
  // prefix message, a user text and an exchange, n = 4 folds everything, while n = 3 leaves 1 for
  // an exchange that counts 2 and fails with local_split_pair.
  std::expected<void, Error> compact(std::size_t n, std::string_view summary) override {
    const std::size_t m = std::min(n, record.prefix.size());
    n -= m;
    std::size_t taken = 0;
    while (n > 0 && taken < record.entries.size()) {
      if (record.entries[taken].count() > n) return std::unexpected(Error::of(Error::Kind::local_split_pair));
      n -= record.entries[taken].count();
      ++taken;
    }
    // Messages are left to fold but no entries: n reaches into the pending turn or past the end.
    // Both error returns come before the first erase, so a failed call leaves the record as it
    // was.
    if (n > 0) return std::unexpected(Error::of(Error::Kind::local_boundary));
    record.prefix.erase(record.prefix.begin(), record.prefix.begin() + static_cast<std::ptrdiff_t>(m));
    record.entries.erase(record.entries.begin(), record.entries.begin() + static_cast<std::ptrdiff_t>(taken));
    // The summary goes in front of prefix messages that were not folded, and a later compact
    // counts it as a prefix message.
    record.prefix.insert(record.prefix.begin(), std::string(summary));
    return {};
  }

 private:
  // The entry of neutral message `message` and whether it is the entry's
  // results message.
  std::pair<Entry*, bool> entry_of(std::size_t message) {
    std::size_t at = record.prefix.size();
    if (message < at) return {nullptr, false};
    for (auto& e : record.entries) {
      // The second value is true just for the second message of an exchange. With one prefix
      // message, a user text and an exchange, message 2 gives the exchange with false and message
      // 3 gives it with true.
      if (message < at + e.count()) return {&e, message > at};
      at += e.count();
    }
    if (record.pending && message == at) return {&*record.pending, false};
    return {nullptr, false};
  }
  void flush_pending() {
    if (!record.pending) return;
    // The new kind makes the entry count one, as it did while pending, so flushing does not change
    // count().
    record.pending->kind = "unanswered";
    record.entries.push_back(std::move(*record.pending));
    record.pending.reset();
  }
};

// The session takes ownership of the FakeLocal. The returned pointer is for looking into its
// record and must not be used after the session is gone.
inline std::pair<Session, FakeLocal*> local_session(std::optional<compaction::Compaction> settings = std::nullopt,
                                                    OutputLimit limit = {}) {
  auto local = std::make_unique<FakeLocal>();
  FakeLocal* raw = local.get();
  auto o = origin(ProviderKind::brask, settings);
  o.output_limit = limit;
  return {Session::with_local(std::move(local), std::move(o)), raw};
}

}  // namespace brask::harness::testing
