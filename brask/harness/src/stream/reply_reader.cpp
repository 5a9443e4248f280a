#include "brask/harness/stream/reply_reader.h"

#include "brask/harness/stream/events.h"
#include "brask/provider/limits.h"
#include "kit/json/reader.h"
#include "kit/text/unicode.h"

namespace brask::harness {

namespace {

using K = StreamError::Kind;

constexpr std::size_t decoder_piece = 16 * 1024;
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The reply text and the sink, as the event inspection's sink.
struct NoticeSink {
  std::string* text_out;
  const ReplySink* sink;
  void text(std::string_view piece) {
    text_out->append(piece);
    sink->text(sink->target, piece);
  }
  void usage(const kit::json::Value& report) { sink->usage(sink->target, report); }
};

}  // namespace

std::expected<void, StreamError> ReplyReader::push(std::string_view chunk) {
  received_ += chunk.size();
  if (received_ > provider::response_body_byte_limit) return std::unexpected(StreamError::of(K::response_too_large));
  if (opened_) return feed(chunk);
  // A byte-order mark before the first event is not part of its line.
  opening_.append(chunk);
  if (opening_.size() < byte_order_mark.size() && byte_order_mark.starts_with(opening_)) return {};
  opened_ = true;
  const std::string opening = std::move(opening_);
  return feed(std::string_view(opening).substr(opening.starts_with(byte_order_mark) ? byte_order_mark.size() : 0));
}

std::expected<void, StreamError> ReplyReader::feed(std::string_view chunk) {
  // The decoder's cap counts the bytes buffered after one push. The HTTP
  // client may hand over whatever piled up meanwhile, so pieces are fed as a
  // network read would deliver them: the outcome never depends on timing.
  for (std::size_t at = 0; at < chunk.size(); at += decoder_piece) {
    lines_.clear();
    const auto pushed = decoder_.push(chunk.substr(at, decoder_piece), lines_);
    // The lines cut before a bad one are read first: the first fault in the
    // body is the one reported, however the body arrived.
    for (const auto& l : lines_)
      if (auto handled = line(l, false); !handled) return handled;
    if (!pushed) return std::unexpected(StreamError::of(K::component, pushed.error().to_string()));
  }
  return {};
}

std::expected<void, StreamError> ReplyReader::end() {
  if (!opened_) {
    // A body shorter than the mark that began like one.
    opened_ = true;
    const std::string opening = std::move(opening_);
    if (auto fed = feed(opening); !fed) return fed;
  }
  std::string rest = decoder_.take_rest();
  if (rest.empty()) return {};
  rest += '\n';
  lines_.clear();
  if (auto pushed = decoder_.push(rest, lines_); !pushed)
    return std::unexpected(StreamError::of(K::component, pushed.error().to_string()));
  for (const auto& l : lines_)
    if (auto handled = line(l, true); !handled) return handled;
  return {};
}

std::expected<void, StreamError> ReplyReader::line(std::string_view line, bool final) {
  std::string_view event = line;
  // Ollama sends bare JSON lines; the others server-sent events, of which
  // only data lines count. A flushed last line is taken either way.
  if (kind_ != config::ProviderKind::ollama || final) {
    if (event.starts_with("data:"))
      event = kit::text::trim(event.substr(5));
    else if (!final)
      return {};
  }
  if (event.empty()) return {};
  if (event == "[DONE]") {
    finished_ = true;
    return {};
  }
  kit::json::Value parsed;
  kit::json::Error error;
  if (!kit::json::parse(event, parsed, error))
    return std::unexpected(final ? StreamError::of(K::component, error.to_string())
                                 : StreamError::of(K::invalid_stream_event, error.to_string()));
  NoticeSink notices{&text_, &sink_};
  auto terminal = decode_provider_stream(kind_, parsed, notices);
  if (!terminal) return std::unexpected(terminal.error());
  finished_ = finished_ || *terminal;
  if (auto pushed = round_.push(kind_, parsed); !pushed) return pushed;
  sink_.event(sink_.target, kind_, parsed);
  return {};
}

}  // namespace brask::harness
