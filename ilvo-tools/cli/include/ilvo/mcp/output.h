// The one way out of ilvo-mcp: each message is written whole as one compact
// JSON line under one lock, so lines from the reading thread and from the
// tool workers never interleave.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "ilvo/mcp/active_requests.h"
#include "kit/json/value.h"

namespace ilvo::mcp {

// The longest line, line feed included, that a tool reply may take. The
// official MCP clients refuse a read buffer past 10 MiB and close the
// session; that buffer holds a line and at most one read (64 KiB) of what
// follows it.
inline constexpr std::size_t max_reply_line_bytes = (std::size_t{10} << 20) - (std::size_t{64} << 10);

// Ready JSON text for a reply (see ToolResult): written in place of the
// string `marker`, and as a JSON string in place of the string
// `text_marker`. Empty `json`: nothing to splice.
struct ReadyText {
  std::string_view marker, text_marker, json;
};

// Gives the message written in place of a reply whose line would pass
// max_reply_line_bytes, from the size that line would have had.
using OversizedReply = std::function<kit::json::Value(std::size_t line_bytes)>;

class McpOutput {
 public:
  // Writes to `fd`; closes it when the output goes away if `owns_fd`
  // (standard output is never closed).
  explicit McpOutput(int fd, bool owns_fd = false) : fd_(fd), owns_fd_(owns_fd) {}
  McpOutput(const McpOutput&) = delete;
  McpOutput& operator=(const McpOutput&) = delete;
  ~McpOutput();

 private:
  friend std::expected<void, std::string> write_message(McpOutput&, const kit::json::Value&);
  friend std::expected<void, std::string> write_message_text(McpOutput&, std::string);
  friend std::expected<bool, std::string> write_reply_unless_cancelled(McpOutput&, const kit::json::Value&,
                                                                       const CancelFlag&, ReadyText,
                                                                       const std::function<void()>&,
                                                                       const OversizedReply&);
  friend void seal_cancelled_replies(McpOutput&);

  std::expected<void, std::string> write_line(const kit::json::Value& message, ReadyText ready = {},
                                              const OversizedReply& oversized = {});
  // Writes `line` (a message's compact text) and a line feed.
  std::expected<void, std::string> write_text(std::string line);
  std::expected<void, std::string> write_spliced(std::string_view line, ReadyText ready);

  std::mutex m_;
  int fd_;
  bool owns_fd_;
};

// Writes `message` as compact JSON and a line feed, all under the lock.
// Errors: "Could not encode MCP response: " and the cause when writing the
// message fails, "Could not write MCP stdout: " and the cause when writing
// the line feed fails. A line that would pass max_reply_line_bytes goes
// without its error's data, or, when the id alone is too long, as an
// "Invalid Request" under id null.
std::expected<void, std::string> write_message(McpOutput& output, const kit::json::Value& message);

// `write_message` for a message already written as compact text.
std::expected<void, std::string> write_message_text(McpOutput& output, std::string message);

// `write_message`, unless `cancelled` is set when the lock is taken: true
// when the reply was written. Checking the flag under the output lock makes
// `seal_cancelled_replies` a clean cut. `before_write`, when given, runs
// under the lock just before a reply is written: what it frees (the
// request's id) is free before the client can read the reply, and any reply
// that another request then writes comes after this one. `oversized`, when
// given, makes the message written in place of a reply too long for one
// line (the reply is never written in part); when that message is too long
// as well (the request's id alone is), it goes as write_message sends it.
std::expected<bool, std::string> write_reply_unless_cancelled(McpOutput& output, const kit::json::Value& reply,
                                                              const CancelFlag& cancelled, ReadyText ready = {},
                                                              const std::function<void()>& before_write = {},
                                                              const OversizedReply& oversized = {});

// Waits for a reply being written to finish. Called after cancel flags were
// set: from then on no reply of those requests is written, not even in part.
void seal_cancelled_replies(McpOutput& output);

}  // namespace ilvo::mcp
