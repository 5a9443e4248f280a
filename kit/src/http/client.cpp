#include "kit/http/client.h"

#include "curl_api.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "kit/text/unicode.h"
#include "kit/url/url.h"

namespace kit::http {

namespace {

using detail::curl_api;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool header_name_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return std::isalnum(b) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field value holds no control byte but the tab: another would end or split
// the request head, or reach the peer as something else.
bool header_value_carried(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

}  // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& h : headers)
    if (kit::text::ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
  const auto* api = curl_api();
  if (!api) return false;
  CURLU* u = api->url();
  std::string s(url);
  bool loopback = false;
  if (api->url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (api->url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string h(host);
      api->free(host);
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      loopback = h == "localhost" || h.starts_with("127.") || h == "[::1]" || h == "[0:0:0:0:0:0:0:1]";
    }
  }
  api->url_cleanup(u);
  return loopback;
}

struct Stream::Transfer {
  const detail::CurlApi* api = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Head head;
  bool head_done = false;
  bool follow = false;  // 3xx heads with a Location are hops, not the answer
  std::string pending;  // body bytes received and not yet handed out
  std::size_t received = 0;
  std::size_t limit = 0;
  bool too_large = false;

  // Silence limit: reset whenever bytes arrive and when a read starts.
  std::chrono::milliseconds idle{0};
  std::chrono::steady_clock::time_point last_activity;

  bool done = false;
  bool error_reported = false;
  CURLcode result = CURLE_OK;

  std::atomic<bool> stop_requested{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_cb;

  // Line reading state.
  bool skipping_line = false;

  ~Transfer() {
    stop_cb.reset();
    if (multi && easy) api->multi_remove_handle(multi, easy);
    if (easy) api->easy_cleanup(easy);
    if (multi) api->multi_cleanup(multi);
    if (header_list) api->slist_free_all(header_list);
    if (connect_to) api->slist_free_all(connect_to);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * n);
    if (t->idle.count() > 0) t->last_activity = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line (after 1xx answers too) starts a new head.
      t->head = Head{};
      t->head_done = false;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int status = 0;
        std::size_t i = 0;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])))
          status = status * 10 + (rest[i++] - '0');
        t->head.status = status;
        t->head.reason = std::string(trim(rest.substr(i)));
      }
    } else if (trim(line).empty()) {
      // A followed redirect's head is one hop; the answer is the last head.
      const bool hop = t->follow && t->head.status >= 300 && t->head.status < 400 && t->head.header("Location");
      if (t->head.status >= 200 && !hop) t->head_done = true;
    } else {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos)
        t->head.headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t bytes = size * n;
    t->head_done = true;  // body bytes only follow a complete head
    if (t->idle.count() > 0) t->last_activity = std::chrono::steady_clock::now();
    if (t->received + bytes > t->limit) {
      t->too_large = true;
      return 0;  // aborts the transfer with a write error
    }
    t->received += bytes;
    t->pending.append(data, bytes);
    return bytes;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->stop_requested.load() ? 1 : 0;
  }

  Error error_for(CURLcode code) const {
    Error e;
    e.head_received = head_done;
    e.message = errbuf[0] ? std::string(errbuf) : std::string(api->easy_strerror(code));
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        e.kind = ErrorKind::timeout;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SEND_ERROR:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        e.kind = ErrorKind::connect;
        break;
      case CURLE_ABORTED_BY_CALLBACK:
        e.kind = ErrorKind::cancelled;
        e.message = "the request was cancelled";
        break;
      case CURLE_WRITE_ERROR:
        if (too_large) {
          e.kind = ErrorKind::too_large;
          e.message = "the reply body is larger than " + std::to_string(limit) + " bytes";
        }
        break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
        e.kind = ErrorKind::protocol;
        break;
      default:
        break;
    }
    return e;
  }

  // Drives the transfer until `ready()` holds or it ends. False with `error`
  // when it ended in failure that has not been reported yet.
  template <class Ready>
  bool pump(Ready&& ready, Error& error) {
    if (idle.count() > 0) last_activity = std::chrono::steady_clock::now();
    while (!done && !ready()) {
      if (stop_requested.load()) {
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      const CURLMcode mc = api->multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_RECV_ERROR;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = api->multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      if (done || ready()) break;
      if (idle.count() > 0 && std::chrono::steady_clock::now() - last_activity >= idle) {
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(errbuf, sizeof errbuf, "no data arrived for %lld ms", static_cast<long long>(idle.count()));
        break;
      }
      const int wait_ms = idle.count() > 0 ? static_cast<int>(std::min<long long>(200, idle.count())) : 200;
      api->multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    if (done && result != CURLE_OK && !error_reported && !(ready() && !pending.empty())) {
      error_reported = true;
      error = error_for(result);
      return false;
    }
    return true;
  }
};

Stream::Stream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const Head& Stream::head() const { return t_->head; }

Result<std::optional<std::string>> Stream::next_chunk() {
  Error e;
  if (!t_->pump([&] { return !t_->pending.empty(); }, e)) return std::unexpected(e);
  if (t_->pending.empty()) return std::optional<std::string>();
  std::string out;
  out.swap(t_->pending);
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> Stream::next_line(std::size_t max_line) {
  auto& t = *t_;
  for (;;) {
    Error e;
    const auto has_line = [&] { return t.pending.find('\n') != std::string::npos || t.pending.size() > max_line; };
    if (!t.pump(has_line, e)) return std::unexpected(e);
    const auto nl = t.pending.find('\n');
    if (t.skipping_line) {
      // Dropping the rest of an over-long line.
      if (nl == std::string::npos) {
        t.pending.clear();
        if (t.done) return std::optional<std::string>();
        continue;
      }
      t.pending.erase(0, nl + 1);
      t.skipping_line = false;
      continue;
    }
    if (nl != std::string::npos && nl <= max_line) {
      std::string line = t.pending.substr(0, nl);
      t.pending.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (t.pending.size() > max_line) {
      t.skipping_line = true;
      Error too_long;
      too_long.kind = ErrorKind::too_large;
      too_long.head_received = true;
      too_long.message = "a line is longer than " + std::to_string(max_line) + " bytes";
      return std::unexpected(too_long);
    }
    // The body ended: a last line without a line feed still counts.
    if (t.pending.empty()) return std::optional<std::string>();
    std::string line;
    line.swap(t.pending);
    return std::optional<std::string>(std::move(line));
  }
}

Result<std::string> Stream::read_all() {
  std::string out;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return out;
    out += **chunk;
  }
}

void Stream::limit_body(std::size_t max_bytes) {
  auto& t = *t_;
  t.limit = max_bytes;
  if (t.received <= max_bytes) return;
  // Ends the transfer as the body callback would have on crossing the cap.
  t.too_large = true;
  t.pending.clear();
  t.done = true;
  t.result = CURLE_WRITE_ERROR;
}

Result<Stream> Client::open(const Request& request, std::stop_token stop) {
  std::string load_error;
  const auto* api = curl_api(&load_error);
  if (!api) return std::unexpected(Error{ErrorKind::other, false, load_error});
  // Refused before anything is sent: a header that would split the request
  // head or that the peer would read otherwise, and a URL our parser cannot
  // read (libcurl would read it its own way).
  for (const auto& h : request.headers) {
    if (h.name.empty() || std::ranges::any_of(h.name, [](char c) { return !header_name_byte(c); }))
      return std::unexpected(Error{ErrorKind::invalid_header, false, "a request header name is not a token"});
    if (!header_value_carried(h.value))
      return std::unexpected(
          Error{ErrorKind::invalid_header, false, "a request header value holds a character a header cannot carry"});
  }
  // Only the serialised form of the parsed URL goes to libcurl: the host it
  // connects to is the host every check before it saw.
  auto parsed = kit::url::parse(request.url);
  if (!parsed) return std::unexpected(Error{ErrorKind::invalid_url, false, "the request URL is not valid"});
  const std::string url = parsed->href_without_fragment();
  auto t = std::make_unique<Stream::Transfer>();
  t->api = api;
  t->limit = request.body_limit;
  t->follow = request.max_redirects > 0;
  t->idle = request.idle_timeout.value_or(std::chrono::milliseconds{0});
  t->easy = api->easy_init();
  t->multi = api->multi_init();
  if (!t->easy || !t->multi) return std::unexpected(Error{ErrorKind::other, false, "could not start an HTTP transfer"});
  CURL* c = t->easy;
  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  if (request.max_redirects > 0) {
    api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  } else {
    api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // curl reads 0 as "no limit" for the total; the connect limit then stands alone.
  const auto total = request.timeout;
  auto connect = request.connect_timeout.value_or(total);
  if (total.count() > 0) connect = std::min(connect, total);
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (request.buffer_size) api->easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(*request.buffer_size));
  api->easy_setopt(c, CURLOPT_HEADERFUNCTION, &Stream::Transfer::on_header);
  api->easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, &Stream::Transfer::on_body);
  api->easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Stream::Transfer::on_progress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, t.get());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  for (const auto& entry : request.connect_to) t->connect_to = api->slist_append(t->connect_to, entry.c_str());
  if (t->connect_to) api->easy_setopt(c, CURLOPT_CONNECT_TO, t->connect_to);
  // Loopback traffic never leaves the machine, so no proxy may see it.
  if (is_loopback_url(url)) api->easy_setopt(c, CURLOPT_PROXY, "");
  if (request.ca_bundle) api->easy_setopt(c, CURLOPT_CAINFO, request.ca_bundle->c_str());

  if (request.method == "GET" && !request.body) {
    api->easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    api->easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      api->easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    } else if (request.method == "POST") {
      api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      api->easy_setopt(c, CURLOPT_COPYPOSTFIELDS, "");
    }
  }
  // No "Expect: 100-continue" round trip before bodies.
  t->header_list = api->slist_append(t->header_list, "Expect:");
  // Only the caller's headers beside Host and Content-Length: no default Accept.
  const bool has_accept = std::ranges::any_of(request.headers, [](const Header& h) {
    return h.name.size() == 6 && strncasecmp(h.name.c_str(), "accept", 6) == 0;
  });
  if (!has_accept) t->header_list = api->slist_append(t->header_list, "Accept:");
  for (const auto& h : request.headers)
    t->header_list = api->slist_append(t->header_list, (h.name + ": " + h.value).c_str());
  api->easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);

  if (stop.stop_possible()) {
    auto* raw = t.get();
    t->stop_cb = std::make_unique<std::stop_callback<std::function<void()>>>(stop, [raw] {
      raw->stop_requested = true;
      raw->api->multi_wakeup(raw->multi);
    });
  }
  api->multi_add_handle(t->multi, c);

  Error e;
  if (!t->pump([&] { return t->head_done; }, e)) {
    if (!t->head_done) return std::unexpected(e);
    // A complete head is the answer even when the transfer ended with it
    // (a 401 whose body never came): the caller sees the status, and the
    // failure waits for the first body read.
    t->error_reported = false;
  }
  if (!t->head_done) return std::unexpected(Error{ErrorKind::protocol, false, "the reply ended before its head"});
  return Stream(std::move(t));
}

Result<void> Client::available() {
  std::string load_error;
  if (!curl_api(&load_error)) return std::unexpected(Error{ErrorKind::other, false, load_error});
  return {};
}

Result<Response> Client::send(const Request& request, std::stop_token stop) {
  auto s = open(request, stop);
  if (!s) return std::unexpected(s.error());
  auto body = s->read_all();
  if (!body) return std::unexpected(body.error());
  return Response{s->head(), std::move(*body)};
}

}  // namespace kit::http
