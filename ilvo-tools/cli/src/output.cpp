#include "ilvo/mcp/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

McpOutput::~McpOutput() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> McpOutput::write_line(const kit::json::Value& message) {
  std::string line = kit::json::to_compact(message);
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

std::expected<void, std::string> write_message(McpOutput& output, const kit::json::Value& message) {
  std::lock_guard l(output.m_);
  return output.write_line(message);
}

std::expected<bool, std::string> write_reply_unless_cancelled(McpOutput& output, const kit::json::Value& reply,
                                                              const CancelFlag& cancelled) {
  std::lock_guard l(output.m_);
  if (cancelled.is_set()) return false;
  if (auto ok = output.write_line(reply); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

void seal_cancelled_replies(McpOutput& output) { std::lock_guard l(output.m_); }

}  // namespace ilvo::mcp
