/*
 * Serves one HTTP/1.1 request per connection over a plain socket. read_request collects bytes
 * until the blank line, parses the head and then reads exactly the announced body;
 * check_local_origin decides from the collected Host and Origin values whether the request is
 * addressed to this port on the local machine. Answers are built whole as JSON strings and sent
 * with write_all. The finish methods then end the sending side and drop leftover input, because
 * closing a TCP socket with unread data can reset the connection and lose the answer.
 */
#include "brask/ollama/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kit/json/writer.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace brask::local::ollama {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The white space the request line is split at: ASCII space, tab and the
// other Unicode white space characters, as UTF-8.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  const auto rest = s.substr(i);
  for (std::string_view w :
       {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"})
    if (rest.starts_with(w)) return w.size();
  return 0;
}

// Runs of white space count as one separator and leave no empty tokens, so a blank line gives an
// empty list. The views point into line and live no longer than its text.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < line.size()) {
    if (const auto w = white_space_at(line, i)) {
      if (in_token) out.push_back(line.substr(start, i - start));
      in_token = false;
      i += w;
    } else {
      if (!in_token) start = i;
      in_token = true;
      ++i;
    }
  }
  if (in_token) out.push_back(line.substr(start));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && white_space_at(s, 0)) s.remove_prefix(white_space_at(s, 0));
  // Trailing white space: ASCII is enough to find the end of multi-byte
  // forms too, since each ends in a continuation byte checked below.
  while (!s.empty()) {
    bool cut = false;
    // Tries the last one, two and three bytes as one whole white space character. For text ending
    // in c2 a0, n = 1 sees a0, which is no match, and n = 2 sees the full pair and cuts both
    // bytes.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
      if (white_space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    if (!cut) break;
  }
  return s;
}

// An unsigned 64-bit decimal with an optional '+', worded as the number
// parser of the original words its three failures.
std::expected<std::uint64_t, std::string> parse_length(std::string_view v) {
  if (v.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = v;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With n =
    // 1844674407370955161, the digit 5 gives a bound equal to n and yields the largest 64-bit
    // value; the digit 6 lowers the bound by one and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::unexpected("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// For a non-zero n, a result of 0 means that the peer has ended its sending side; callers must
// treat it as end of input. A signal only restarts the call.
std::expected<std::size_t, std::string> Socket::read_some(char* into, std::size_t n) {
  while (true) {
    const auto r = ::recv(fd_, into, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::expected<void, std::string> Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // by default end the process. send may take only part of the bytes, hence the loop.
    const auto r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (r == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

namespace {
// What a peer may make us read and drop after its answer.
constexpr std::size_t most_dropped = 1u << 20;
}  // namespace

void Socket::finish() {
  if (fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) return;
  char scratch[4096];
  // One deadline covers the whole loop, so a peer that sends a byte now and then can't stretch the
  // wait beyond about a second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (std::size_t dropped = 0; dropped < most_dropped;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    const auto n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// Like finish but without waiting: it drops only what has already arrived, for callers that must
// not be held up.
void Socket::finish_now() {
  if (fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) return;
  drop_queued();
}

void Socket::drop_queued() {
  char scratch[4096];
  for (std::size_t dropped = 0; fd_ >= 0 && dropped < most_dropped;) {
    const auto n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

bool Socket::peer_gone() const {
  // The zero timeout makes this a check that doesn't block. POLLRDHUP also fires when the peer has
  // closed just its sending side, so such a peer counts as gone although it could still read.
  pollfd p{fd_, POLLRDHUP, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Socket::shut_down() {
  // The descriptor stays open until the destructor, so its number can't be reused by another file
  // while a thread is still using this socket.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::expected<HttpRequest, std::string> read_request(Socket& socket) {
  std::string buffer;
  std::size_t head_end = 0;
  char scratch[4096];
  while (true) {
    if (buffer.size() > 3) {
      if (const auto i = buffer.find("\r\n\r\n"); i != std::string::npos) {
        if (i > max_header_offset) return std::unexpected("HTTP headers too large");
        // Bytes past head_end already belong to the body, since one read may bring the end of the
        // head and more.
        head_end = i + 4;
        break;
      }
    }
    std::memset(scratch, 0, sizeof scratch);
    auto n = socket.read_some(scratch, sizeof scratch);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected("Incomplete HTTP request");
    buffer.append(scratch, *n);
    if (buffer.size() >= max_buffered_head + 1) return std::unexpected("Request too large");
  }

  const std::string_view head(buffer.data(), head_end);
  // Only the head has to be valid UTF-8; the body is passed on unchecked.
  if (auto bad = kit::text::describe_invalid_utf8(head)) return std::unexpected(std::move(*bad));

  HttpRequest request;
  std::vector<std::string_view> lines;
  // The head ends in two line breaks, so the last two entries are empty; the header loop skips
  // them for having no colon.
  for (std::size_t at = 0;;) {
    const auto next = head.find("\r\n", at);
    if (next == std::string_view::npos) {
      lines.push_back(head.substr(at));
      break;
    }
    lines.push_back(head.substr(at, next - at));
    at = next + 2;
  }
  const auto request_line = tokens(lines.front());
  if (request_line.empty()) return std::unexpected("Missing method");
  if (request_line.size() < 2) return std::unexpected("Missing path");
  if (request_line.size() < 3 || request_line[2] != "HTTP/1.1") return std::unexpected("HTTP/1.1 is required");
  request.method = request_line[0];
  request.path = request_line[1];

  std::optional<std::uint64_t> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Splitting at the first colon keeps the port in a value such as "Host: localhost:8080".
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = lines[i].substr(0, colon);
    const auto value = trim(lines[i].substr(colon + 1));
    if (equals_ignoring_case(name, "content-length")) {
      // Even a repeat with the same value is refused, so the body's length never depends on which
      // header is believed.
      if (content_length) return std::unexpected("Duplicate content length");
      auto n = parse_length(value);
      if (!n) return std::unexpected(n.error());
      content_length = *n;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      return std::unexpected("Chunked requests are not supported");
    } else if (equals_ignoring_case(name, "host")) {
      request.hosts.emplace_back(value);
    } else if (equals_ignoring_case(name, "origin")) {
      request.origins.emplace_back(value);
    }
  }

  const std::uint64_t length = content_length.value_or(0);
  if (length > max_body) return std::unexpected("Request exceeds 128 KiB");
  // Without a Content-Length the length is 0, and any byte after the head is refused. This check
  // also keeps the subtraction in the loop below from wrapping.
  if (buffer.size() - head_end > length) return std::unexpected("Unexpected request data");
  request.body = buffer.substr(head_end);
  while (request.body.size() < length) {
    // Never asks for more than the body still lacks, so later bytes stay in the socket.
    const auto want = std::min<std::size_t>(sizeof scratch, length - request.body.size());
    auto n = socket.read_some(scratch, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected("Incomplete request body");
    request.body.append(scratch, *n);
  }
  return request;
}

std::expected<void, std::string> check_local_origin(const HttpRequest& request, std::uint16_t port) {
  const auto suffix = ":" + std::to_string(port);
  // Schemes and host names are compared without regard to ASCII case.
  const auto ours = [&](std::string_view text, std::string_view scheme) {
    const auto lower = kit::text::to_ascii_lower(text);
    if (!lower.starts_with(scheme)) return false;
    const auto authority = std::string_view(lower).substr(scheme.size());
    return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix;
  };
  // Exactly one Host is required, but Origin may be absent, as it is for many clients that aren't
  // browsers. A page from another site sends its own origin and is refused.
  if (request.hosts.size() != 1 || !ours(request.hosts.front(), "")) return std::unexpected("Host not allowed");
  if (request.origins.size() > 1) return std::unexpected("Origin not allowed");
  if (request.origins.size() == 1 && !ours(request.origins.front(), "http://"))
    return std::unexpected("Origin not allowed");
  return {};
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 503:
      return "Service Unavailable";
    // Any status not listed gets this phrase too, so a new status code needs its own case.
    default:
      return "Internal Server Error";
  }
}

std::string status_response(std::uint16_t status, const kit::json::Value& body) {
  // Serialised first because Content-Length must be the byte count of the finished text.
  const auto text = kit::json::to_compact(body);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status));
  out += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size());
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out + text;
}

std::expected<void, std::string> write_status_response(Socket& socket, std::uint16_t status,
                                                       const kit::json::Value& body) {
  return socket.write_all(status_response(status, body));
}

std::string error_response(std::uint16_t status, std::string_view message) {
  kit::json::Object o;
  // The message goes in as a JSON value, leaving quotes and control characters in it to the
  // writer.
  o.insert_or_assign("error", std::string(message));
  return status_response(status, o);
}

std::expected<void, std::string> write_error_response(Socket& socket, std::uint16_t status, std::string_view message) {
  return socket.write_all(error_response(status, message));
}

}  // namespace brask::local::ollama
