// The local model runtime's HTTP front: the input is every byte a client
// sent on one connection before closing its side, served by the runtime's
// own exchange (no model installed, so no generation is waited on).
// Properties: the answer is one whole HTTP/1.1 response whose Content-Length
// is its body's, a JSON object ("error" with a message unless 200); a
// request the reader refuses is answered 400 with the reader's message; 200
// only for GET /api/tags whose one Host names this runtime's address (and
// whose Origin, when sent, too); a request the reader accepts has a body
// within the limit; a model request the API reader accepts names a model and
// carries only system, user and assistant messages.
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brask/ollama/api.h"
#include "brask/ollama/http.h"
#include "check.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "runtime_fixture.h"

namespace {

using namespace brask::local::ollama;

constexpr std::uint16_t port = 4242;  // the fixture's

// A socket pair with `bytes` sent and the client's side closed for writing;
// the bytes fit the pair's buffer (libFuzzer's -max_len is 64 KiB).
struct Pair {
  int client = -1, server = -1;
  explicit Pair(std::string_view bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client = fds[0];
    server = fds[1];
    const int buffer = 1 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::send(client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  }
  ~Pair() { ::close(client); }
  std::string answer() {
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }
};

struct Response {
  int status = 0;
  kit::json::Object body;
};

Response read_response(const std::string& bytes) {
  FUZZ_CHECK(bytes.starts_with("HTTP/1.1 "), bytes);
  const auto head_end = bytes.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos, bytes);
  Response r;
  std::from_chars(bytes.data() + 9, bytes.data() + 12, r.status);
  FUZZ_CHECK(
      bytes.compare(12, 1, " ") == 0 && bytes.compare(13, reason_phrase(r.status).size(), reason_phrase(r.status)) == 0,
      bytes);
  const auto at = bytes.find("\r\nContent-Length: ");
  FUZZ_CHECK(at != std::string::npos && at < head_end, bytes);
  std::size_t length = 0;
  std::from_chars(bytes.data() + at + 18, bytes.data() + head_end, length);
  const auto body = std::string_view(bytes).substr(head_end + 4);
  FUZZ_CHECK(body.size() == length, bytes);
  kit::json::Value value;
  kit::json::Error error;
  FUZZ_CHECK(kit::json::parse(body, value, error) && value.is_object(), bytes);
  r.body = value.as_object();
  return r;
}

std::string error_of(const Response& r) {
  const auto* e = r.body.find("error");
  FUZZ_CHECK(e && e->is_string() && !e->as_string().empty(), kit::json::to_compact(r.body));
  return e->as_string();
}

// Host names and the scheme compare without regard to ASCII case.
bool names_us(std::string_view authority) {
  const auto lower = kit::text::to_ascii_lower(authority);
  return lower == "127.0.0.1:4242" || lower == "localhost:4242";
}

bool is_our_origin(std::string_view origin) {
  const auto lower = kit::text::to_ascii_lower(origin);
  return lower.starts_with("http://") && names_us(std::string_view(lower).substr(7));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static testing::RuntimeFixture fixture;  // no model installed

  // What the reader makes of the bytes on its own.
  std::expected<HttpRequest, std::string> request = std::unexpected(std::string());
  {
    Pair pair(input);
    Socket socket(pair.server);
    request = read_request(socket);
  }

  Pair pair(input);
  {
    Socket socket(pair.server);
    (void)serve_local_connection(*fixture.runtime, socket, {});
  }
  const auto response = read_response(pair.answer());

  if (!request) {
    FUZZ_CHECK(response.status == 400 && error_of(response) == request.error(), request.error());
    return 0;
  }
  FUZZ_CHECK(request->body.size() <= max_body, request->path);
  FUZZ_CHECK(!request->method.empty() && !request->path.empty(), request->path);
  const bool local = check_local_origin(*request, port).has_value();
  if (local) {
    FUZZ_CHECK(request->hosts.size() == 1 && names_us(request->hosts.front()), request->hosts.front());
    FUZZ_CHECK(request->origins.empty() || (request->origins.size() == 1 && is_our_origin(request->origins.front())),
               request->origins.front());
  } else {
    FUZZ_CHECK(response.status == 403, request->path);
  }
  if (response.status == 200)
    FUZZ_CHECK(local && request->method == "GET" && request->path == "/api/tags", request->path);
  else
    (void)error_of(response);

  if (const auto api = parse_request(request->path, request->body)) {
    FUZZ_CHECK(!api->model.empty(), request->body);
    for (const auto& m : api->messages)
      FUZZ_CHECK(m.role == "system" || m.role == "user" || m.role == "assistant", m.role);
  } else {
    FUZZ_CHECK(!api.error().empty() && api.error().find('\n') == std::string::npos, api.error());
  }
  return 0;
}
