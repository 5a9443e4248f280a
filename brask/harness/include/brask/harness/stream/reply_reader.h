// Reads the body of one streamed provider reply as it arrives: cuts it into
// lines (server-sent events, or JSON lines for Ollama), inspects each event,
// hands its notices to the sink and folds it into the round. Owned by one
// turn; after an error it must not be used again.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "brask/harness/stream/error.h"
#include "brask/harness/stream/round.h"
#include "brask/provider/http.h"
#include "kit/json/value.h"

namespace brask::harness {

// Where a reader's notices and accepted events go.
struct ReplySink {
  void* target;
  void (*text)(void*, std::string_view);
  void (*usage)(void*, const kit::json::Value&);
  void (*event)(void*, config::ProviderKind, const kit::json::Value&);  // after the round took it
};

class ReplyReader {
 public:
  ReplyReader(config::ProviderKind kind, ReplySink sink) : kind_(kind), sink_(sink) {}

  // One piece of body as received.
  std::expected<void, StreamError> push(std::string_view chunk);
  // The end of the body: a last line without a line feed is read here.
  std::expected<void, StreamError> end();

  // A terminal event or "[DONE]" was seen.
  bool finished() const { return finished_; }
  native::Round& round() { return round_; }
  // The visible text of the reply, in order.
  std::string& text() { return text_; }

 private:
  std::expected<void, StreamError> feed(std::string_view bytes);
  std::expected<void, StreamError> line(std::string_view line, bool final);

  config::ProviderKind kind_;
  ReplySink sink_;
  provider::StreamDecoder decoder_;
  std::vector<std::string> lines_;
  std::uint64_t received_ = 0;
  // The body's first bytes until they show whether a byte-order mark leads.
  std::string opening_;
  bool opened_ = false;
  native::Round round_;
  std::string text_;
  bool finished_ = false;
};

}  // namespace brask::harness
