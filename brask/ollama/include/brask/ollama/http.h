// The loopback HTTP/1.1 front, read and written by hand over the socket:
// one request per connection, a header block of at most 8192 bytes, a body
// of at most 128 KiB given by Content-Length, and JSON answers that always
// close the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json/value.h"

namespace brask::local::ollama {

inline constexpr std::size_t max_header_offset = 8188;
inline constexpr std::size_t max_buffered_head = 139264;
inline constexpr std::uint64_t max_body = 131072;

// The bytes of one accepted connection. Reads and writes block; a stopped
// exchange shuts the socket down, which ends them.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  // Gives up the descriptor unclosed.
  int release() { return std::exchange(fd_, -1); }
  // One read of at most `n` bytes: what arrived, 0 at the peer's close, or
  // the system's error text.
  std::expected<std::size_t, std::string> read_some(char* into, std::size_t n);
  // All of `bytes`, retrying partial writes; a write that takes nothing is a
  // short write.
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Ends every blocked read and write on the socket (from any thread).
  void shut_down();
  // Ends our side after the answer, then reads and drops what the peer
  // still sends for a moment: closing with unread bytes would reset the
  // connection and could take the answer with it.
  void finish();
  // Ends our side after the answer and drops only what the peer has already
  // sent, without waiting for more: for a thread that must not wait on any
  // one peer. Closing then ends with a FIN, so the answer stands.
  void finish_now();
  // Drops what the peer has sent so far, without waiting.
  void drop_queued();
  // Whether the peer has hung up or ended its side, without waiting.
  bool peer_gone() const;

 private:
  int fd_;
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::string> hosts;    // every Host header value
  std::vector<std::string> origins;  // every Origin header value
};

// Reads one request; the error is the message answered with 400.
std::expected<HttpRequest, std::string> read_request(Socket& socket);

// Checks the request came from a page or program of this machine that named
// our address: exactly one Host, 127.0.0.1:<port> or localhost:<port>, and
// an Origin, when sent, of http:// and one of those. The error is the
// message answered with 403.
std::expected<void, std::string> check_local_origin(const HttpRequest& request, std::uint16_t port);

std::string_view reason_phrase(std::uint16_t status);
std::string status_response(std::uint16_t status, const kit::json::Value& body);
std::expected<void, std::string> write_status_response(Socket& socket, std::uint16_t status,
                                                       const kit::json::Value& body);
// A JSON answer whose body is {"error": message}.
std::string error_response(std::uint16_t status, std::string_view message);
std::expected<void, std::string> write_error_response(Socket& socket, std::uint16_t status, std::string_view message);

// The head of a streamed answer: no length, the close ends the body.
inline constexpr std::string_view stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

}  // namespace brask::local::ollama
