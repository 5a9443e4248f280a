// The capture operation and its event stream.
#include "ilvo/client/capture_stream.h"

#include <cmath>
#include <limits>

#include "ilvo/client/client.h"
#include "kit/text/quoted.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ilvo::client {
namespace detail {

// The body as sent: the request's fields in order, with the action list
// left out when it is empty.
struct CaptureBody {
  std::string url;
  std::optional<std::string> output;
  std::optional<double> timeout;
  std::optional<double> wait;
  // The optional wrapper is what lets the key disappear: a plain vector listed with `field` would
  // be written as [] when empty.
  std::optional<std::vector<Action>> actions;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<std::uint32_t> retry;
  std::optional<double> retry_delay;
};

}  // namespace detail
}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::detail::CaptureBody> = [] {
  using namespace kit::json;
  using B = ilvo::client::detail::CaptureBody;
  // The record carries the name of the public request type, not of this internal struct. The order
  // of the entries is the order of the keys in the body.
  return Record{"CaptureRequest",
                field("url", &B::url),
                optional("output", &B::output, omit_when_absent),
                optional("timeout", &B::timeout, omit_when_absent),
                optional("wait", &B::wait, omit_when_absent),
                optional("actions", &B::actions, omit_when_absent),
                optional("session_id", &B::session_id, omit_when_absent),
                optional("project_id", &B::project_id, omit_when_absent),
                optional("profile", &B::profile, omit_when_absent),
                optional("proxy", &B::proxy, omit_when_absent),
                optional("retry", &B::retry, omit_when_absent),
                optional("retry_delay", &B::retry_delay, omit_when_absent)};
}();

namespace ilvo::client {

namespace {

bool is_blank(std::string_view s) { return kit::text::trim(s).empty(); }

// The i32 value of a JSON integer; nullopt for anything else, a number with a
// fraction or an exponent included (even when its value is whole).
std::optional<std::int32_t> as_i32(const kit::json::Value* v) {
  // Callers pass the result of a key lookup straight in, so a missing key arrives as a null
  // pointer and ends up like a value of the wrong type.
  if (v == nullptr) return std::nullopt;
  const auto* n = v->if_number();
  if (n == nullptr) return std::nullopt;
  // The limit is cast to unsigned so that both sides of the comparison have the same signedness; 0
  // to 2147483647 are accepted here.
  if (n->is_u64() && n->u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return static_cast<std::int32_t>(n->u64());
  if (n->is_i64() && n->i64() >= std::numeric_limits<std::int32_t>::min()) return static_cast<std::int32_t>(n->i64());
  return std::nullopt;
}

}  // namespace

// The initializer is positional and must follow the member order of `CaptureBody`. Many neighbours
// share one type, so swapping two of them would still compile and send values under the wrong
// keys. The `nullopt` holds the place of the action list.
std::string capture_request_body(const CaptureRequest& r) {
  detail::CaptureBody body{r.url,        r.output,  r.timeout, r.wait,  std::nullopt, r.session_id,
                           r.project_id, r.profile, r.proxy,   r.retry, r.retry_delay};
  if (!r.actions.empty()) body.actions = r.actions;
  return kit::json::to_text(body);
}

// Allows for the first attempt, each retry and the pauses between them. With nothing set, an
// attempt counts 90 + 1 + 30 = 121 seconds, and one retry after a 3 second pause gives 121 * 2 + 3
// = 245. With `retry` set to 0 the result is 121.
std::chrono::nanoseconds capture_time_limit(const CaptureRequest& r) {
  const double timeout = r.timeout.value_or(90);
  const double wait = r.wait.value_or(1);
  const double retry = r.retry.value_or(1);
  const double retry_delay = r.retry_delay.value_or(3);
  // fmax gives 30 when the sum is not a number.
  const double attempt = std::fmax(timeout + wait + 30, 30);
  // `retry` is already a double, so adding 1 cannot wrap even for the largest 32-bit count. The
  // lower bound on `attempt` also covers negative input: a timeout of -50 with the default wait
  // sums to -19 and counts as 30.
  return http_timeout(attempt * (retry + 1) + retry * retry_delay, 180);
}

Result<CaptureStream> IlvoClient::capture(const CaptureRequest& request) const {
  // The line limit of the stream bounds the memory of an event stream, whose
  // whole may be any length; a failure reply is one envelope, read under the
  // body cap of every other reply.
  auto outcome = open(Method::post, "/captures", JsonBody{capture_request_body(request)}, capture_time_limit(request),
                      std::numeric_limits<std::size_t>::max());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* failure = std::get_if<FailureReply>(&*outcome)) {
    // The request was opened without a body limit, so the cap has to be set before the failure
    // envelope is read from the stream.
    failure->reply.stream().limit_body(max_reply_body_bytes);
    return std::unexpected(rpc_failure_from_response(failure->status, failure->reply, *error_codes_));
  }
  Reply& reply = std::get<SuccessReply>(*outcome).reply;
  const std::string_view content_type = reply.header("Content-Type").value_or("");
  // Comparing only the lowercased start accepts any letter case and trailing parameters such as ";
  // charset=utf-8". A missing header has become an empty text and is refused.
  if (!kit::text::to_ascii_lower(content_type).starts_with("application/x-ndjson"))
    return std::unexpected(
        ClientError::protocol("Ilvo capture returned unsupported Content-Type " + kit::text::quoted(content_type)));
  // The ID is required up front because `check` compares every event with it. Surrounding
  // whitespace is trimmed from the header value only; the ID inside an event must match the
  // trimmed text exactly.
  const auto id = reply.header("X-Request-Id");
  if (!id || is_blank(*id))
    return std::unexpected(ClientError::protocol("Ilvo capture response is missing X-Request-Id"));
  std::string request_id(kit::text::trim(*id));
  return CaptureStream(std::move(reply.stream()), std::move(request_id), *error_codes_);
}

// Only the address of the code table is kept, so the table must outlive the stream.
CaptureStream::CaptureStream(kit::http::Stream body, std::string request_id, const ErrorCodeTable& codes)
    : body_(std::move(body)), request_id_(std::move(request_id)), codes_(&codes) {}

// Yields an event, an error, or `nullopt` at the end of the stream. An error about a single line
// uses up only that line, so the caller may call again for the next one.
std::expected<std::optional<CaptureEvent>, ClientError> CaptureStream::next() {
  for (;;) {
    if (exhausted_) return std::nullopt;
    auto line = body_.next_line(max_capture_line_bytes);
    if (!line) {
      // An over-long line has been skipped and reading can go on; any other
      // failure broke the connection, so nothing more will come.
      if (line.error().kind != kit::http::ErrorKind::too_large) exhausted_ = true;
      // Both cases look alike to the caller, and the next call tells them apart: after a broken
      // connection it returns `nullopt`, after an over-long line it reads on.
      return std::unexpected(ClientError::io(line.error().message));
    }
    if (!*line) {
      exhausted_ = true;
      return std::nullopt;
    }
    std::string& text = **line;
    // Lines ending in CR LF lose their CR here, before the text is validated and parsed.
    if (text.ends_with('\r')) text.pop_back();
    if (!kit::text::is_valid_utf8(text)) return std::unexpected(ClientError::io("a capture line is not valid UTF-8"));
    if (is_blank(text)) continue;
    auto event = check(text);
    if (!event) return std::unexpected(std::move(event.error()));
    return std::optional<CaptureEvent>(std::move(*event));
  }
}

// Parses one line and checks it against the stream it came from. `exit_code_` and `finished_`
// change only after every check has passed, so a rejected event leaves them as they were.
std::expected<CaptureEvent, ClientError> CaptureStream::check(std::string_view line) {
  auto event = kit::json::from_text<CaptureEvent>(line);
  if (!event) return std::unexpected(ClientError::json(std::move(event.error())));
  if (event->request_id != request_id_)
    return std::unexpected(ClientError::protocol("Ilvo capture request ID mismatch: header " +
                                                 kit::text::quoted(request_id_) + ", event " +
                                                 kit::text::quoted(event->request_id)));
  if (is_blank(event->event))
    return std::unexpected(ClientError::protocol("Ilvo capture event is missing its event name"));

  bool valid = false;
  // An "ok" event needs data and must have no error. An "error" event needs a complete error whose
  // ID and code pass the table check, and may carry data as well. Any other status leaves `valid`
  // false.
  if (event->status == "ok") {
    valid = event->data.has_value() && !event->error.has_value();
  } else if (event->status == "error" && event->error) {
    const RpcError& e = *event->error;
    valid = !is_blank(e.id) && rpc_error_codes::is_valid(e.id, e.code, *codes_) && !is_blank(e.message);
  }
  if (!valid)
    return std::unexpected(
        ClientError::protocol("Ilvo capture event " + kit::text::quoted(event->event) + " has an invalid envelope"));

  // The exit code is read from `data` whatever the status, so a finishing event with status
  // "error" and no data is refused. An exit_code of 0 is accepted, while 0.0 or "0" is not.
  if (event->event == "capture.finished") {
    const auto code = as_i32(event->data ? event->data->find("exit_code") : nullptr);
    if (!code)
      return std::unexpected(ClientError::protocol("Ilvo capture.finished event is missing a valid exit_code"));
    // `next` does not consult `finished_`, so lines after this event are still read, and a second
    // finishing event would replace the exit code.
    exit_code_ = *code;
    finished_ = true;
  }
  return std::move(*event);
}

}  // namespace ilvo::client
