#include "ilvo/host/chat_protocol.h"

#include <unistd.h>

#include <cerrno>

#include <type_traits>
#include "kit/json/json.h"

namespace ilvo::host {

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
  if (!record.images.empty()) {
    auto& images = action.images.emplace();
    images.reserve(record.images.size());
    for (const auto& [type, data] : record.images) images.push_back({type, data});
  }
  return action;
}

}  // namespace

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

void append_chat_event_line(std::string& out, const ChatEvent& event) {
  kit::json::CompactWriter writer(out);
  kit::json::Codec<ChatEvent>::write(writer, event);
  out.push_back('\n');
}

std::expected<void, std::error_code> ChatOutput::write_line(const ChatEvent& event) {
  buffer_.clear();
  append_chat_event_line(buffer_, event);
  return flush_buffer();
}

std::expected<void, std::error_code> ChatOutput::write_host_event(const HostEvent& event) {
  return write_line(chat_event_of(event));
}

std::expected<void, std::error_code> ChatOutput::flush_buffer() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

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
