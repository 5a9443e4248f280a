#include "ilvo/mcp/output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "ilvo/mcp/protocol.h"
#include "kit/json/writer.h"

namespace ilvo::mcp {

namespace {

// Writes all of `bytes`; on failure, how many were written and errno.
struct WriteFailure {
  std::size_t written;
  int error;
};

std::expected<void, WriteFailure> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor from our parent
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(WriteFailure{done, errno});
  }
  return {};
}

// The pieces of a message line with its ready text spliced in: the ready
// text as it is where its marker stood, and escaped a piece at a time where
// its text marker stood, so the message is never assembled (the ready text
// is the bulk of it). `sink` takes each piece and says whether to go on.
template <class Sink>
bool for_each_spliced_piece(std::string_view line, ReadyText ready, Sink&& sink) {
  const std::string value = "\"" + std::string(ready.marker) + "\"";
  const std::string text = "\"" + std::string(ready.text_marker) + "\"";
  std::string escaped;
  std::size_t from = 0;
  for (;;) {
    const std::size_t v = line.find(value, from), t = line.find(text, from);
    const std::size_t at = std::min(v, t);
    if (!sink(line.substr(from, at == std::string_view::npos ? line.npos : at - from))) return false;
    if (at == std::string_view::npos) return true;
    if (at == v) {
      if (!sink(ready.json)) return false;
      from = at + value.size();
      continue;
    }
    constexpr std::size_t piece = 1 << 16;
    escaped = "\"";
    for (std::size_t i = 0; i < ready.json.size(); i += piece) {
      kit::json::append_escaped_text(escaped, ready.json.substr(i, piece));
      if (i + piece >= ready.json.size()) escaped.push_back('"');
      if (!sink(std::string_view(escaped))) return false;
      escaped.clear();
    }
    from = at + text.size();
  }
}

// A message line, line feed included, that the client can read. Past the
// bound, an error goes without its data (which echoes what the request
// sent); when even that is too long, the request's own id cannot go back,
// and the request is refused under id null.
std::string readable_line(std::string line, const kit::json::Value& message) {
  if (line.size() < max_reply_line_bytes) return line;
  if (const auto* error = message.find("error"); error && error->find("data")) {
    kit::json::Value shorter = message;
    shorter.as_object().find("error")->as_object().erase_ordered("data");
    line = kit::json::to_compact(shorter);
    if (line.size() < max_reply_line_bytes) return line;
  }
  return kit::json::to_compact(jsonrpc_error_response(kit::json::Value(), invalid_request_code, "Invalid Request"));
}

}  // namespace

McpOutput::~McpOutput() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> McpOutput::write_line(const kit::json::Value& message, ReadyText ready,
                                                       const OversizedReply& oversized) {
  std::string line = kit::json::to_compact(message);
  if (oversized) {
    std::size_t bytes = line.size() + 1;
    if (!ready.json.empty()) {
      bytes = 1;
      for_each_spliced_piece(line, ready, [&bytes](std::string_view piece) {
        bytes += piece.size();
        return true;
      });
    }
    if (bytes > max_reply_line_bytes) {
      const kit::json::Value instead = oversized(bytes);
      return write_text(readable_line(kit::json::to_compact(instead), instead));
    }
  }
  if (!ready.json.empty()) return write_spliced(line, ready);
  return write_text(std::move(line));
}

std::expected<void, std::string> McpOutput::write_text(std::string line) {
  const std::size_t message_size = line.size();
  line.push_back('\n');
  // One write for the line; which part failed decides the wording.
  if (auto ok = write_all(fd_, line); !ok) {
    const std::string cause = std::strerror(ok.error().error);
    if (ok.error().written < message_size) return std::unexpected("Could not encode MCP response: " + cause);
    return std::unexpected("Could not write MCP stdout: " + cause);
  }
  return {};
}

std::expected<void, std::string> McpOutput::write_spliced(std::string_view line, ReadyText ready) {
  // The lock keeps the pieces together.
  std::optional<WriteFailure> failed;
  for_each_spliced_piece(line, ready, [&](std::string_view piece) {
    if (auto ok = write_all(fd_, piece); !ok) failed = ok.error();
    return !failed;
  });
  if (failed) return std::unexpected("Could not encode MCP response: " + std::string(std::strerror(failed->error)));
  if (auto ok = write_all(fd_, "\n"); !ok)
    return std::unexpected("Could not write MCP stdout: " + std::string(std::strerror(ok.error().error)));
  return {};
}

std::expected<void, std::string> write_message(McpOutput& output, const kit::json::Value& message) {
  std::string line = readable_line(kit::json::to_compact(message), message);
  std::lock_guard l(output.m_);
  return output.write_text(std::move(line));
}

std::expected<void, std::string> write_message_text(McpOutput& output, std::string message) {
  if (message.size() >= max_reply_line_bytes) message = readable_line(std::move(message), kit::json::Value());
  std::lock_guard l(output.m_);
  return output.write_text(std::move(message));
}

std::expected<bool, std::string> write_reply_unless_cancelled(McpOutput& output, const kit::json::Value& reply,
                                                              const CancelFlag& cancelled, ReadyText ready,
                                                              const std::function<void()>& before_write,
                                                              const OversizedReply& oversized) {
  std::lock_guard l(output.m_);
  if (cancelled.is_set()) return false;
  if (before_write) before_write();
  if (auto ok = output.write_line(reply, ready, oversized); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

void seal_cancelled_replies(McpOutput& output) { std::lock_guard l(output.m_); }

}  // namespace ilvo::mcp
