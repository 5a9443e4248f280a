// The client core: construction from the environment, the exchange, the
// reply checks and the decoders. The operations live in page_operations.cpp,
// session_operations.cpp and capture_stream.cpp.
#include "ilvo/client/client.h"

#include <fmt/format.h>

#include <cmath>

#include "ilvo/client/launcher.h"
#include "kit/text/quoted.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ilvo::client {

namespace {

constexpr std::string_view kAccept = "application/json, application/x-ndjson";

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD,
// the replacement practice Unicode recommends (and most decoders follow).
std::string to_valid_utf8(std::string bytes) {
  // Input that is already valid, the common case for JSON, comes back unchanged and skips the
  // rebuild below.
  if (kit::text::is_valid_utf8(bytes)) return bytes;
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // The extra 16 bytes are slack, because one bad byte grows into a three-byte replacement; more
  // bad bytes just make the string grow again.
  out.reserve(bytes.size() + 16);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int more;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      // The first continuation byte has a narrower range after some lead bytes: E0 80..9F would be
      // an overlong form, and ED A0..BF would encode a UTF-16 surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      // F0 80..8F would again be overlong, and F4 90 or above would pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5..FF cannot start a sequence, so each gets a
      // replacement of its own.
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < more && j < n) {
      const unsigned b = s[j];
      const unsigned first = got == 0 ? lo : 0x80, last = got == 0 ? hi : 0xBF;
      if (b < first || b > last) break;
      ++j;
      ++got;
    }
    if (got == more)
      out.append(bytes, i, j - i);
    else
      out += replacement;
    // `j` stops on the first byte that does not fit, and that byte is then looked at as a possible
    // start. With E2 82 41, 82 is accepted and 41 breaks the loop at got == 1, so E2 82 becomes
    // one U+FFFD and the "A" is kept.
    i = j;
  }
  return out;
}

std::string ascii_lower(std::string_view s) { return kit::text::to_ascii_lower(s); }

bool is_blank(std::string_view s) { return kit::text::trim(s).empty(); }

// libcurl counts whole milliseconds and reads 0 as "no limit": round up and
// keep at least one.
std::chrono::milliseconds transfer_limit(Duration limit) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit);
  return std::max(ms, std::chrono::milliseconds(1));
}

}  // namespace

// NaN, infinite, zero and negative wishes take the fallback; a finite positive one is capped at
// max_timeout_seconds.
Duration http_timeout(double wanted_seconds, double fallback_seconds) {
  double seconds = fallback_seconds;
  if (std::isfinite(wanted_seconds) && wanted_seconds > 0) seconds = std::min(wanted_seconds, max_timeout_seconds);
  // Only the fallback can be out of range here; it is one of the client's
  // constants.
  return Duration(std::llround(seconds * 1e9));
}

// The sum keeps the HTTP limit 30 seconds beyond the operation's own timeout and wait. A timeout
// of 20 and a wait of 2 give 52 seconds, and with neither set it is 90 + 1 + 30 = 121. The 120
// applies only when the sum is not finite or not positive.
Duration long_operation_timeout(std::optional<double> timeout, std::optional<double> wait) {
  return http_timeout(timeout.value_or(90) + wait.value_or(1) + 30, 120);
}

// Percent-encodes everything but the unreserved URL characters, byte by byte, so the text stays
// one path segment: "a/b" becomes "a%2Fb" and a two-byte UTF-8 character becomes two escapes.
std::string push_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast a byte above 7F could be negative, and `c >> 4` would index outside `hex`.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> id_path_segment(std::string_view what, std::string_view id) {
  // Dots are unreserved and would pass the encoding unchanged, yet "." and ".." are path steps in
  // a URL and could lead to another resource. An empty id would leave an empty segment.
  if (id.empty() || id == "." || id == "..")
    return std::unexpected(ClientError::argument(fmt::format(R"(Ilvo RPC {} cannot be empty, "." or "..")", what)));
  return push_path_segment(id);
}

std::string_view method_word(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::del:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators; it also gives the function a return on every
  // path.
  return "GET";
}

// A read that fails here is an io error, while a request that never got a reply is a transport
// error from open(). The bytes are repaired before parsing, so a broken character in a page does
// not by itself spoil the reply.
Result<std::string> Reply::read_body() {
  auto body = stream_.read_all();
  if (!body) return std::unexpected(ClientError::io(body.error().message));
  return to_valid_utf8(std::move(*body));
}

Result<void> check_content_type(const Reply& reply) {
  // A missing header counts as empty and is refused below. Only the start of the value is
  // compared, in lower case, so "Application/JSON; charset=utf-8" passes.
  const std::string_view value = reply.header("Content-Type").value_or("");
  if (ascii_lower(value).starts_with("application/json")) return {};
  return std::unexpected(
      ClientError::protocol("Ilvo RPC returned unsupported Content-Type " + kit::text::quoted(value)));
}

// The body's id is checked first, so a reply lacking both ids is reported as missing request_id.
// The two are then compared byte for byte, without trimming or case folding.
Result<void> check_request_id(std::optional<std::string_view> header, std::string_view body_request_id) {
  if (is_blank(body_request_id))
    return std::unexpected(ClientError::protocol("Ilvo RPC response is missing request_id"));
  if (!header) return std::unexpected(ClientError::protocol("Ilvo RPC response is missing X-Request-Id"));
  if (*header != body_request_id)
    return std::unexpected(ClientError::protocol("Ilvo RPC request ID mismatch: header " + kit::text::quoted(*header) +
                                                 ", body " + kit::text::quoted(body_request_id)));
  return {};
}

namespace detail {

Result<SuccessBody> read_success_body(Reply& reply) {
  // Checked before the body is read, so a reply of another type fails on its header alone.
  if (auto ok = check_content_type(reply); !ok) return std::unexpected(std::move(ok.error()));
  SuccessBody out;
  // Copied now: trailers read with the body may still add headers.
  if (auto h = reply.header("X-Request-Id")) out.request_id_header = std::string(*h);
  auto text = reply.read_body();
  if (!text) return std::unexpected(std::move(text.error()));
  out.text = std::move(*text);
  return out;
}

// The status comes first: an envelope with a wrong status is reported as such even if its request
// ids disagree too.
Result<void> check_success_envelope(const SuccessBody& body, std::string_view status, std::string_view request_id) {
  if (status != "ok")
    return std::unexpected(ClientError::protocol("Ilvo RPC success response has status " + kit::text::quoted(status)));
  return check_request_id(body.request_id_header, request_id);
}

}  // namespace detail

// Returns an error on every path. Only a complete, consistent error envelope becomes an rpc error;
// a malformed one gives a protocol error and a failed read an io error, so callers can tell a
// server's refusal from a broken reply.
ClientError rpc_failure_from_response(int status, Reply& reply, const ErrorCodeTable& codes) {
  if (auto ok = check_content_type(reply); !ok) return std::move(ok.error());
  std::optional<std::string> header;
  // Copied before read_body() for the same reason as in read_success_body().
  if (auto h = reply.header("X-Request-Id")) header = std::string(*h);
  auto text = reply.read_body();
  if (!text) return std::move(text.error());
  auto failure = kit::json::from_text<RpcFailure>(*text);
  if (!failure)
    return ClientError::protocol(fmt::format("Ilvo RPC returned HTTP {} with an invalid error envelope: {}", status,
                                             failure.error().to_string()));
  if (failure->status != "error")
    return ClientError::protocol("Ilvo RPC error response has status " + kit::text::quoted(failure->status));
  if (auto ok = check_request_id(header, failure->request_id); !ok) return std::move(ok.error());
  const RpcError& e = failure->error;
  // The id, code and message must all be usable, and the code must agree with the client's own
  // table, so the same reply can pass with one table and fail with another.
  if (is_blank(e.id) || !rpc_error_codes::is_valid(e.id, e.code, codes) || is_blank(e.message))
    return ClientError::protocol("Ilvo RPC error response has an incomplete error object");
  // Details may be absent, but when present they have to be an object.
  if (e.details && !e.details->is_object())
    return ClientError::protocol("Ilvo RPC error details must be a JSON object");
  return ClientError::rpc(std::move(*failure));
}

Result<RpcResponse<PageOperationData>> decode_page_operation_response(Reply& reply) {
  return decode_response<PageOperationData>(reply);
}
Result<RpcResponse<ObservationOperationData>> decode_observation_operation_response(Reply& reply) {
  return decode_response<ObservationOperationData>(reply);
}
Result<RpcResponse<SessionData>> decode_session_response(Reply& reply) { return decode_response<SessionData>(reply); }
Result<RpcResponse<ScreenshotOperationData>> decode_screenshot_operation_response(Reply& reply) {
  return decode_response<ScreenshotOperationData>(reply);
}

namespace {
// Request paths begin with "/", so a base URL ending in one would double it. A string of slashes
// alone becomes empty, which open() then refuses.
std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}
}  // namespace

// Only the address of `error_codes` is kept, so the table must outlive this client and every copy
// made by the with_ methods.
IlvoClient::IlvoClient(std::string base_url, Duration timeout, const ErrorCodeTable& error_codes)
    : base_url_(without_trailing_slashes(std::move(base_url))), timeout_(timeout), error_codes_(&error_codes) {}

IlvoClient IlvoClient::local() {
  // An unset, malformed, zero or too large ILVO_AGENT_PORT yields the default port, so this cannot
  // fail.
  const std::uint16_t port = agent_port_from_environment();
  return IlvoClient(fmt::format("http://127.0.0.1:{}/v1", port), default_timeout);
}

// Like the other with_ methods, this changes a copy and leaves the client it is called on as it
// was.
IlvoClient IlvoClient::with_timeout(Duration timeout) const {
  IlvoClient c = *this;
  c.timeout_ = timeout;
  return c;
}

IlvoClient IlvoClient::with_base_url(std::string base_url) const {
  IlvoClient c = *this;
  c.base_url_ = without_trailing_slashes(std::move(base_url));
  return c;
}

IlvoClient IlvoClient::with_error_codes(const ErrorCodeTable& error_codes) const {
  IlvoClient c = *this;
  c.error_codes_ = &error_codes;
  return c;
}

Result<SendOutcome> IlvoClient::open(Method method, std::string_view path, const std::optional<JsonBody>& body,
                                     Duration limit, std::size_t body_cap) const {
  // The constructor and with_base_url() accept an empty URL; it is refused here, before a request
  // is built.
  if (base_url_.empty()) return std::unexpected(ClientError::protocol("Ilvo RPC base URL cannot be empty"));
  kit::http::Request request;
  request.method = std::string(method_word(method));
  // Plain concatenation: `path` must start with "/" and have its ids encoded already.
  request.url = base_url_ + std::string(path);
  request.headers.push_back({"Accept", std::string(kAccept)});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->text;
  }
  request.timeout = transfer_limit(limit);
  request.body_limit = body_cap;
  // A complete head is always a stream, even when the connection ended with
  // it: the status sorts it, and a body that never came fails its read. A
  // failed open therefore never reached a reply.
  auto stream = kit::http::Client::open(request);
  // An error at this point means there was no HTTP status to judge.
  if (!stream) return std::unexpected(ClientError::transport(stream.error().message));
  Reply reply(std::move(*stream));
  const int status = reply.status();
  // Sorts by status alone and leaves the body unread for the decoder. Everything below 400,
  // redirects included, goes on as a success reply, where the envelope checks decide.
  if (status >= 400) return SendOutcome(FailureReply{status, std::move(reply)});
  return SendOutcome(SuccessReply{std::move(reply)});
}

Result<SendOutcome> IlvoClient::send(Method method, std::string_view path, const std::optional<JsonBody>& body,
                                     Duration limit) const {
  return open(method, path, body, limit, max_reply_body_bytes);
}

Result<RpcResponse<DeletedData>> IlvoClient::delete_path(std::string_view path) const {
  return exchange<DeletedData>(Method::del, path, std::nullopt, timeout_);
}

Result<RpcResponse<SessionListData>> IlvoClient::get_session_list(std::string_view path) const {
  return exchange<SessionListData>(Method::get, path, std::nullopt, timeout_);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::request_value(Method method, std::string_view path,
                                                                const std::optional<kit::json::Value>& body) const {
  // Stays empty when there is no body, so open() sends no Content-Type either. A JSON null that is
  // present still counts as a body.
  std::optional<JsonBody> text;
  if (body) text = JsonBody::of(*body);
  return exchange<kit::json::Value>(method, path, text, timeout_);
}

}  // namespace ilvo::client
