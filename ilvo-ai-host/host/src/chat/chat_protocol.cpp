/*
 * Converts between the chat's JSON lines and its typed requests and events, and writes the events
 * to a file descriptor. Host events are mapped to chat events and encoded by the JSON codec,
 * except streamed progress, which is assembled from fixed outer bytes and an escaped text that
 * grows with the answer. ChatOutput keeps that text between calls, so its calls must not overlap.
 * Both paths end in write_parts, which carries on after short writes.
 */
#include "ilvo/host/chat_protocol.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <type_traits>
#include "kit/json/json.h"

namespace ilvo::host {

// An absent call limit is accepted; a given one must lie between 1 and max_response_call_limit,
// both included.
std::expected<ChatRequest, std::string> parse_chat_request(std::string_view line) {
  auto request = kit::json::from_text<ChatRequest>(line);
  if (!request) return std::unexpected(request.error().to_string());
  // Checked once the line has been read, so the message carries no position.
  if (const auto* prompt = std::get_if<chat_request::Prompt>(&*request)) {
    if (const auto limit = prompt->response_call_limit; limit && (*limit < 1 || *limit > max_response_call_limit))
      return std::unexpected(std::string(response_call_limit_message));
  }
  return std::move(*request);
}

namespace {

template <class T, class V>
struct alternative_index;
// Finds the position of a type in a variant at compile time: int in variant<bool, int> gives 1. A
// type that is not in the list would run past the array, which constant evaluation rejects, so the
// mistake does not compile.
template <class T, class... A>
struct alternative_index<T, std::variant<A...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};

// Any state other than 0 and 1 counts as failed, so an unknown value never shows as running or
// completed.
ChatActivityStatus activity_status(std::uint8_t state) {
  switch (state) {
    case 0:
      return ChatActivityStatus::running;
    case 1:
      return ChatActivityStatus::completed;
    default:
      return ChatActivityStatus::failed;
  }
}

ChatAction chat_action(const ToolCallRecord& record) {
  ChatAction action{record.id,     record.tool_name,        record.status, record.arguments,
                    record.output, record.output_truncated, std::nullopt};
  // Without images the field stays unset, which keeps it distinct from an empty list.
  if (!record.images.empty()) {
    auto& images = action.images.emplace();
    images.reserve(record.images.size());
    for (const auto& [type, data] : record.images) images.push_back({type, data});
  }
  return action;
}

}  // namespace

// The final branch takes whatever alternative is left and builds a Usage event from it, so a new
// kind of host event needs its own branch before it.
ChatEvent chat_event_of(const HostEvent& event) {
  return std::visit(
      [](const auto& e) -> ChatEvent {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AssistantText>)
          return chat_event::AssistantProgress{e.text};
        else if constexpr (std::is_same_v<E, ToolActivity>)
          return chat_event::ActivityEvent{{e.id, e.title, e.detail, activity_status(e.status)}};
        else if constexpr (std::is_same_v<E, ToolCallRecord>)
          return chat_event::ActionEvent{chat_action(e)};
        else
          return chat_event::Usage{e};
      },
      event);
}

// Appends without clearing, so the caller decides whether the string holds one line or several.
void append_chat_event_line(std::string& out, const ChatEvent& event) {
  kit::json::CompactWriter writer(out);
  kit::json::Codec<ChatEvent>::write(writer, event);
  out.push_back('\n');
}

void append_host_event_line(std::string& out, const HostEvent& event) {
  const auto* progress = std::get_if<AssistantText>(&event);
  if (!progress) return append_chat_event_line(out, chat_event_of(event));
  // Progress lines repeat the whole answer so far and make up most of a
  // chat's output: the text goes from the host's string straight into the
  // line, under the names the records declare.
  using Progress = chat_event::AssistantProgress;
  constexpr auto& event_union = kit::json::tagged<ChatEvent>;
  constexpr std::size_t index = alternative_index<Progress, ChatEvent>::value;
  kit::json::CompactWriter writer(out);
  writer.begin_object();
  writer.key(event_union.tag);
  writer.string(event_union.names[index]);
  // Takes the name of the first field declared in the record, so the text must stay first there.
  writer.key(std::get<0>(kit::json::record<Progress>.parts).name);
  writer.string(progress->text);
  writer.end_object();
  out.push_back('\n');
}

// Encodes an empty progress event once and cuts it around the empty text. The last three bytes are
// the closing quote, the brace and the line feed, which holds only while the text is the last
// member.
ChatOutput::ChatOutput(int fd) : fd_(fd) {
  std::string empty;
  append_host_event_line(empty, AssistantText{});
  // ...,"content":""}\n: the head ends with the opening quote.
  progress_head_ = empty.substr(0, empty.size() - 3);
  progress_tail_ = empty.substr(empty.size() - 3);
}

std::expected<void, std::error_code> ChatOutput::write_line(const ChatEvent& event) {
  buffer_.clear();
  append_chat_event_line(buffer_, event);
  return write_parts(buffer_, {}, {});
}

std::expected<void, std::error_code> ChatOutput::write_host_event(const HostEvent& event) {
  if (const auto* progress = std::get_if<AssistantText>(&event)) return write_progress(progress->text);
  return write_line(chat_event_of(event));
}

// progress_escaped_ is always the escaped form of progress_text_, so a longer answer costs only
// its new bytes. After "Hel", the text "Hello" escapes just "lo"; a following "Bye" does not
// extend it, so both strings start afresh.
std::expected<void, std::error_code> ChatOutput::write_progress(std::string_view text) {
  if (progress_text_.empty() || !text.starts_with(progress_text_)) {
    progress_text_.clear();
    progress_escaped_.clear();
  }
  // Escaping goes byte by byte, so the added bytes escape on their own, also
  // when they start inside a UTF-8 sequence.
  const std::string_view added = text.substr(progress_text_.size());
  kit::json::append_escaped_text(progress_escaped_, added);
  progress_text_.append(added);
  return write_parts(progress_head_, progress_escaped_, progress_tail_);
}

// Sends the three pieces as one line without joining them first. An error can come after part of
// the line has gone out.
std::expected<void, std::error_code> ChatOutput::write_parts(std::string_view a, std::string_view b,
                                                             std::string_view c) {
  std::array<iovec, 3> parts{{{const_cast<char*>(a.data()), a.size()},
                              {const_cast<char*>(b.data()), b.size()},
                              {const_cast<char*>(c.data()), c.size()}}};
  std::size_t first = 0;
  while (first < parts.size()) {
    // Empty pieces are passed over first, so a result of 0 from writev below cannot simply mean
    // there was nothing to send.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    const ssize_t n = ::writev(fd_, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // Without this, a descriptor that takes nothing would keep the loop running forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // A short write: skip what went out.
    auto left = static_cast<std::size_t>(n);
    // With pieces of 20, 5 and 3 bytes and 22 written, the first is used up and the second moves
    // on by 2, leaving 3 of its bytes for the next call.
    while (left > 0) {
      const std::size_t take = std::min(left, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + take;
      parts[first].iov_len -= take;
      left -= take;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return {};
}

// Wraps the system error as chat_io, the kind by which the chat loop knows that its output is
// gone.
std::expected<void, RunError> write_chat_event(ChatOutput& output, const ChatEvent& event) {
  if (auto written = output.write_line(event); !written) return std::unexpected(RunError::chat_io(written.error()));
  return {};
}

std::expected<void, RunError> forward_host_event(ChatOutput& output, const HostEvent& event) {
  if (auto written = output.write_host_event(event); !written)
    return std::unexpected(RunError::chat_io(written.error()));
  return {};
}

}  // namespace ilvo::host
