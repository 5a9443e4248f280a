// A blocking HTTP client over libcurl, used on the calling thread.
//
// One total deadline covers connecting, sending and the whole reply, streamed
// bodies included. Redirects are not followed unless a request asks for it.
// Loopback requests never go through a proxy; others take the environment's
// proxy settings. A body cap bounds what one reply may hold. Failures say
// whether the reply head had arrived, since callers word a failure before the
// head (nothing was answered) apart from one after it (the answer broke off).
//
// Large downloads opt into what they need: no total deadline but a limit on
// silence (idle_timeout), redirects over HTTPS only, a bigger receive buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kit::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // The whole exchange; zero sets no limit (then give idle_timeout).
  std::chrono::milliseconds timeout{10'000};
  // Longest wait for the next bytes of the reply (head or body), measured
  // while the caller is reading.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Limit on connecting alone (DNS, TCP, TLS); the total timeout when unset.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t body_limit = 10u << 20;    // bytes a reply body may hold
  std::optional<std::string> ca_bundle;  // PEM file replacing the system trust store
  // Redirects followed, at most this many hops; 0 answers with the 3xx.
  int max_redirects = 0;
  // Refuses every scheme but https, for the URL and for each redirect.
  bool https_only = false;
  // libcurl connect-to entries "host:port:connect-host:connect-port": the
  // request names the host while the connection goes elsewhere (tests point
  // a public name at loopback; TLS still checks the named host).
  std::vector<std::string> connect_to;
  std::optional<std::size_t> buffer_size;  // libcurl's receive buffer
};

// The reply head: status line and headers (names as received).
struct Head {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
};

enum class ErrorKind {
  connect,    // could not reach the server or send the request
  timeout,    // the deadline passed
  too_large,  // the body went past the cap
  cancelled,  // the stop token was triggered
  protocol,   // the reply was not valid HTTP
  // The request could not be sent as given, so nothing was sent: a header
  // name that is not a token or a value with a control byte other than tab;
  // a URL that does not parse.
  invalid_header,
  invalid_url,
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  bool head_received = false;  // the reply head had fully arrived
  std::string message;         // what libcurl or the client said

  std::string to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// A reply whose body is read as it arrives. Owned by one caller.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  const Head& head() const;
  // The next piece of body; nullopt at its end.
  Result<std::optional<std::string>> next_chunk();
  // The next line without its line feed; nullopt at the end of the body. A
  // last line without a line feed is still returned. A line longer than
  // `max_line` bytes fails with too_large and is skipped to its line feed.
  Result<std::optional<std::string>> next_line(std::size_t max_line = 10u << 20);
  // The rest of the body.
  Result<std::string> read_all();
  // Sets a new cap on the whole body, bytes already received included, for a
  // caller that learns from the head how much it will accept. When more has
  // already arrived, the next read fails with too_large.
  void limit_body(std::size_t max_bytes);

 private:
  friend class Client;
  struct Transfer;
  explicit Stream(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

class Client {
 public:
  // Sends the request and reads the whole reply.
  static Result<Response> send(const Request& request, std::stop_token stop = {});
  // Sends the request and returns once the reply head has arrived. With
  // redirects followed, that is the head of the last hop.
  static Result<Stream> open(const Request& request, std::stop_token stop = {});
  // Whether transfers can be made at all (libcurl loads and initialises).
  static Result<void> available();
};

// The standard reason phrase of a status code ("Not Found"), or
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);

// Whether the URL's host is a loopback name or address (localhost,
// 127.0.0.0/8, ::1).
bool is_loopback_url(std::string_view url);

}  // namespace kit::http
