/*
 * Builds provider requests and turns what comes back into either data or an Error with fixed
 * wording. fetch_json takes a short reply the whole way: open, judge the status, read the capped
 * body, parse it, with a failure at any step mapped to an Error kind. A streamed reply goes
 * through StreamDecoder instead, which keeps the unfinished line between calls, so chunks must be
 * pushed in arrival order and take_rest called after the last one. Status texts and causes travel
 * in the detail string of Error, and the kind decides how that string is shown.
 */
#include "brask/provider/http.h"

#include <cstring>

#include "kit/json/json.h"
#include "kit/text/cause.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace brask::provider {

// For the kinds listed here the detail belongs to the message itself. The others are rebuilt with
// an empty detail, so to_string stays the only place that holds the wording.
std::string Error::message() const {
  switch (kind_) {
    case Kind::rejected_request:
    case Kind::rejected_access:
    case Kind::not_found:
    case Kind::rate_limited:
    case Kind::not_completed:
    case Kind::transport:
    case Kind::unsendable_key:
      return to_string();
    default:
      return Error(kind_, {}).to_string();
  }
}

// The detail joins the message in one of three ways: after a space for status kinds, as a cause
// for the rest, or alone for transport. A new status kind must set `status` here and be listed in
// message(), or its suffix is lost there.
std::string Error::to_string() const {
  std::string_view message;
  bool status = false;
  switch (kind_) {
    case Kind::rejected_request:
      message = "The provider rejected the request. Check the model and its supported settings.";
      status = true;
      break;
    case Kind::rejected_access:
      message = "The provider rejected access. Check your API key and model permissions.";
      status = true;
      break;
    case Kind::not_found:
      message = "The endpoint or model was not found. Check the endpoint and model ID.";
      status = true;
      break;
    case Kind::rate_limited:
      message = "The provider rate or usage limit was reached. Try again later.";
      status = true;
      break;
    case Kind::not_completed:
      message = "The provider could not complete this request.";
      status = true;
      break;
    case Kind::stream_line_too_large:
      message = "Provider stream event exceeded the size limit.";
      break;
    case Kind::stream_not_utf8:
      message = "Provider stream event is not valid UTF-8.";
      break;
    case Kind::connect:
    case Kind::unsendable_key:
      message = "Could not connect to the provider.";
      break;
    case Kind::rate_limit_body_too_large:
      message = "The provider rate limit response exceeded its size limit (HTTP 429).";
      break;
    case Kind::rate_limit_wait_too_long:
      message = "The provider requested a rate-limit wait longer than 15 seconds (HTTP 429).";
      break;
    case Kind::transport:
      // The detail is the whole text here, so a transport error made without one reads as an empty
      // string.
      return detail_;
    case Kind::response_too_large:
      message = "Provider response exceeded the size limit.";
      break;
    case Kind::invalid_catalog:
      message = "The provider returned an invalid model catalog.";
      break;
    case Kind::catalog_page_limit:
      message = "The model catalog exceeded the pagination limit.";
      break;
  }
  if (status) return detail_.empty() ? std::string(message) : std::string(message) + " " + detail_;
  return kit::text::with_cause(message, detail_);
}

kit::http::Request json_post(std::string url, std::string body, const ClientSettings& settings) {
  kit::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.timeout = settings.total_timeout;
  request.connect_timeout = settings.connect_timeout;
  // A caller that opens the request itself gets the same reply cap as one that goes through
  // fetch_json.
  request.body_limit = response_body_byte_limit;
  return request;
}

std::expected<kit::json::Value, Error> fetch_json(kit::http::Request request, std::stop_token stop, FetchRules rules) {
  // Set here as well because callers may build the request by hand, as the model catalog does,
  // without the cap of json_post.
  request.body_limit = response_body_byte_limit;
  // Shared by the open and the read step. The size test comes first so that an oversized body gets
  // its own message instead of falling through to the transport text.
  const auto failure = [&](const kit::http::Error& failed) {
    if (rules.size_limit_message && failed.kind == kit::http::ErrorKind::too_large)
      return Error::of(Error::Kind::response_too_large);
    // No reply at all (connection, TLS, deadline, unusable URL) versus a
    // body that broke off.
    if (!failed.head_received) return rules.connect_cause ? connect_failure(failed) : Error::of(Error::Kind::connect);
    return Error::of(Error::Kind::transport, failed.message);
  };
  auto stream = kit::http::Client::open(request, stop);
  if (!stream) return std::unexpected(failure(stream.error()));
  // The status is the answer, whatever becomes of the body after it.
  if (auto ok = check_response(stream->head()); !ok) return std::unexpected(ok.error());
  // Reached for a 2xx status only, so the body of a refused request is never read or parsed.
  auto text = stream->read_all();
  if (!text) return std::unexpected(failure(text.error()));
  auto body = kit::json::from_text<kit::json::Value>(*text);
  if (!body) return std::unexpected(Error::of(Error::Kind::transport, body.error().to_string()));
  return std::move(*body);
}

// Appends headers without looking for existing ones, so call it once per request. Without a key no
// credential header is added, which lets a local server that needs none be asked. There is no
// failing path here: a key unfit for a header shows up when the request is opened.
std::expected<void, Error> authenticate(kit::http::Request& request, config::ProviderKind kind,
                                        const std::optional<std::string>& api_key) {
  using K = config::ProviderKind;
  if (kind == K::anthropic) {
    // Sent with or without a key, since the Anthropic API expects a version on each request.
    request.headers.push_back({"anthropic-version", "2023-06-01"});
    if (api_key) request.headers.push_back({"x-api-key", *api_key});
  } else if (kind == K::gemini) {
    if (api_key) request.headers.push_back({"x-goog-api-key", *api_key});
  } else if (api_key) {
    // kit::http never logs header values.
    request.headers.push_back({"Authorization", "Bearer " + *api_key});
  }
  return {};
}

Error connect_failure(const kit::http::Error& error) {
  // The fixed sentence replaces the client's own text and does not quote the key.
  if (error.kind == kit::http::ErrorKind::invalid_header)
    return Error::of(Error::Kind::unsendable_key, "the API key holds a character a header cannot carry");
  return Error::of(Error::Kind::connect, error.message);
}

// Codes without a kind of their own, such as 302 or 500, end as not_completed; their number still
// reaches the user through the suffix.
std::expected<void, Error> check_status(int status) {
  if (status >= 200 && status <= 299) return {};
  using K = Error::Kind;
  K kind = K::not_completed;
  if (status == 400 || status == 422)
    kind = K::rejected_request;
  else if (status == 401 || status == 403)
    kind = K::rejected_access;
  else if (status == 404)
    kind = K::not_found;
  else if (status == 429)
    kind = K::rate_limited;
  std::string suffix = "(HTTP ";
  // Three digits, as a status line carries it.
  const int code = status < 0 ? 0 : status % 1000;
  // Writes the digits one by one to keep leading zeros. For 404 they are 404 / 100 = 4, 404 / 10 %
  // 10 = 0 and 404 % 10 = 4; a status of 42 would read "042".
  suffix += static_cast<char>('0' + code / 100);
  suffix += static_cast<char>('0' + code / 10 % 10);
  suffix += static_cast<char>('0' + code % 10);
  suffix += ' ';
  suffix += kit::http::reason_phrase(status);
  suffix += ')';
  return std::unexpected(Error::of(kind, std::move(suffix)));
}

std::expected<void, Error> check_response(const kit::http::Head& head) { return check_status(head.status); }

// Example: pushing "ab\ncd" hands out "ab" and keeps "cd"; a later "e\n" completes it to "cde".
// Blank lines are handed out as empty strings, so a caller can use them as event separators. After
// an error, lines found earlier in the same call are already in `lines`.
std::expected<void, Error> StreamDecoder::push(std::string_view bytes, std::vector<std::string>& lines) {
  buffer_.append(bytes);
  // start_ is 0 after each successful push, so this measures the kept partial line plus the new
  // bytes. Exactly max_buffer_ bytes still pass.
  if (buffer_.size() - start_ > max_buffer_) return std::unexpected(Error::of(Error::Kind::stream_line_too_large));
  const char* data = buffer_.data();
  for (;;) {
    // Starting at scanned_ rather than start_ means a long line that arrives in many small chunks
    // is searched once, not again from its beginning on each push.
    const void* nl = std::memchr(data + scanned_, '\n', buffer_.size() - scanned_);
    if (!nl) {
      scanned_ = buffer_.size();
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    // The view includes the line feed and points into buffer_, so the buffer must not change until
    // the line has been copied into `lines`.
    const std::string_view line(data + start_, end + 1 - start_);
    // Checked per complete line because a chunk may end inside a multi-byte character. The
    // reported position counts from the start of the line, not of the body.
    if (const auto valid = kit::text::valid_utf8_length(line); valid != line.size())
      return std::unexpected(
          Error::of(Error::Kind::stream_not_utf8, "invalid byte at position " + std::to_string(valid)));
    lines.emplace_back(kit::text::trim(line));
    start_ = scanned_ = end + 1;
  }
  // Keep only the unfinished line; it is short next to what was handed out.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    // Shifts with the erased bytes: after "ab\ncd", start_ is 3 and scanned_ is 5, which becomes
    // 2, the end of the kept "cd".
    scanned_ -= start_;
    start_ = 0;
  }
  return {};
}

// Unlike the other overload, this one drops the lines cut before an error.
std::expected<std::vector<std::string>, Error> StreamDecoder::push(std::string_view bytes) {
  std::vector<std::string> lines;
  if (auto pushed = push(bytes, lines); !pushed) return std::unexpected(pushed.error());
  return lines;
}

// Returns the bytes untrimmed and resets both offsets along with the buffer, so a second call
// gives an empty string.
std::string StreamDecoder::take_rest() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  return rest;
}

}  // namespace brask::provider
