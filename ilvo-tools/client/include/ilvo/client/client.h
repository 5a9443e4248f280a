// IlvoClient: the blocking client of the browser's local RPC v1 API.
//
// Every operation is one HTTP request made on the calling thread by a fresh
// transfer (no connection, cookie or session state is kept): the operation
// builds its path, body and time limit; `send` makes the exchange and sorts
// the reply by its HTTP status; a status below 400 goes through the success
// checks and a typed decoder, 400 and above through `rpc_failure_from_response`.
// Nothing is retried and no other address is tried.
//
// The client is a small value (base URL, default time limit, error-code
// table) that never changes after construction; `with_*` return changed
// copies. One client serves any number of threads without locks.
//
// Check order of a success reply: Content-Type is JSON; the body (at most
// 10 MiB, invalid UTF-8 replaced by U+FFFD) reads; it decodes as the
// envelope; its status is "ok"; its request_id is not blank and equals the
// X-Request-Id header. A failure reply: Content-Type; body; the failure
// envelope decodes; status "error"; request ids; a complete error object
// (non-blank id, id and code valid together, non-blank message); details
// absent or an object. Failures before the reply head are Transport, while
// reading the body Io.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ilvo/client/capture_stream.h"
#include "ilvo/client/client_error.h"
#include "ilvo/client/error_codes.h"
#include "ilvo/client/page_read.h"
#include "ilvo/client/records.h"
#include "ilvo/client/requests.h"
#include "kit/http/client.h"
#include "kit/json/json.h"

namespace ilvo::client {

template <class T>
using Result = std::expected<T, ClientError>;

using Duration = std::chrono::nanoseconds;

inline constexpr Duration default_timeout = std::chrono::seconds(10);
// The largest reply body read whole; one byte more fails with Io.
inline constexpr std::size_t max_reply_body_bytes = 10u << 20;
// Every time limit is capped at seven days.
inline constexpr double max_timeout_seconds = 604800;

// `wanted` seconds when it is finite and above zero (at most seven days),
// else `fallback` seconds; rounded to the nearest nanosecond.
Duration http_timeout(double wanted_seconds, double fallback_seconds);

// The limit of the long page operations (attach, observe, navigate, act,
// screenshot): timeout (90 when absent) + wait (1 when absent) + 30 seconds,
// through `http_timeout` with the fallback 120 s.
Duration long_operation_timeout(std::optional<double> timeout, std::optional<double> wait);

// `text` percent-encoded as one path segment or query value: ASCII letters,
// digits and - . _ ~ are kept, every other byte becomes %XX (upper case).
std::string push_path_segment(std::string_view text);

// An identifier from outside as the one path segment it names: its
// `push_path_segment` form, or Argument ("Ilvo RPC {what} cannot be empty,
// \".\" or \"..\"") for those three. No encoding keeps them in their
// segment: an empty one leaves "//" or a trailing "/" that routers merge or
// strip, and URL parsers read "%2E" as a dot as well (the WHATWG rules, ours
// among them) and drop the segment or step up over the one before it, so the
// request would reach another route. Every operation builds its id segments
// here.
Result<std::string> id_path_segment(std::string_view what, std::string_view id);

enum class Method { get, post, put, del };
std::string_view method_word(Method method);

// A request body: a record or JSON value written as compact JSON text.
struct JsonBody {
  std::string text;

  template <class T>
  static JsonBody of(const T& value) {
    return JsonBody{kit::json::to_text(value)};
  }
};

// A reply whose head has arrived and whose body is still unread. Owns the
// connection; dropping the reply drops the connection.
class Reply {
 public:
  explicit Reply(kit::http::Stream stream) : stream_(std::move(stream)) {}

  int status() const { return stream_.head().status; }
  // The first header of that name (ASCII case ignored), as received.
  std::optional<std::string_view> header(std::string_view name) const { return stream_.head().header(name); }

  // The rest of the body as text, read to its end. Io when reading fails
  // (the time limit included) or the body passes the cap of the request
  // (10 MiB for `send`); bytes that are not UTF-8 become U+FFFD.
  Result<std::string> read_body();

  kit::http::Stream& stream() { return stream_; }

 private:
  kit::http::Stream stream_;
};

// The two outcomes of an exchange that got a reply head.
struct SuccessReply {  // status below 400
  Reply reply;
};
struct FailureReply {  // status 400 or above
  int status = 0;
  Reply reply;
};
using SendOutcome = std::variant<SuccessReply, FailureReply>;

// The reply's Content-Type, ASCII letters lowered, begins with
// "application/json"; else Protocol naming the header as received, quoted.
Result<void> check_content_type(const Reply& reply);

// The body's request id is not blank (Unicode white space trimmed), the
// header is present, and the two are the same bytes; else Protocol.
Result<void> check_request_id(std::optional<std::string_view> header, std::string_view body_request_id);

// Always an error: Rpc for a well-formed failure envelope whose error fits
// `codes`, another kind otherwise.
ClientError rpc_failure_from_response(int status, Reply& reply, const ErrorCodeTable& codes = adapter_error_codes);

namespace detail {
// Steps shared by every success decoder: Content-Type, the X-Request-Id
// header, the body read whole.
struct SuccessBody {
  std::optional<std::string> request_id_header;
  std::string text;
};
Result<SuccessBody> read_success_body(Reply& reply);
// The envelope's status is "ok" and its request id matches the header.
Result<void> check_success_envelope(const SuccessBody& body, std::string_view status, std::string_view request_id);
}  // namespace detail

// The success envelope around `T`, after every check of a success reply.
template <class T>
Result<RpcResponse<T>> decode_response(Reply& reply) {
  auto body = detail::read_success_body(reply);
  if (!body) return std::unexpected(std::move(body.error()));
  auto envelope = kit::json::from_text<RpcResponse<T>>(body->text);
  if (!envelope) return std::unexpected(ClientError::json(std::move(envelope.error())));
  if (auto ok = detail::check_success_envelope(*body, envelope->status, envelope->request_id); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(*envelope);
}

Result<RpcResponse<PageOperationData>> decode_page_operation_response(Reply& reply);
Result<RpcResponse<ObservationOperationData>> decode_observation_operation_response(Reply& reply);
Result<RpcResponse<SessionData>> decode_session_response(Reply& reply);
Result<RpcResponse<ScreenshotOperationData>> decode_screenshot_operation_response(Reply& reply);

class IlvoClient {
 public:
  // Trailing '/' characters are removed from `base_url`.
  explicit IlvoClient(std::string base_url, Duration timeout = default_timeout,
                      const ErrorCodeTable& error_codes = adapter_error_codes);

  // "http://127.0.0.1:{port}/v1" with the port from ILVO_AGENT_PORT (the
  // launcher's rule, `agent_port_from_environment`: 17319 when unset or
  // invalid), and a 10-second default time limit.
  static IlvoClient local();

  const std::string& base_url() const { return base_url_; }
  Duration timeout() const { return timeout_; }
  const ErrorCodeTable& error_codes() const { return *error_codes_; }

  IlvoClient with_timeout(Duration timeout) const;
  IlvoClient with_base_url(std::string base_url) const;
  // The table is kept by address: it must outlive the client (tables are
  // program constants).
  IlvoClient with_error_codes(const ErrorCodeTable& error_codes) const;

  // One exchange: `path` (starting with '/', already encoded, possibly with
  // a query) is appended to the base URL as is. Every request asks for
  // "application/json, application/x-ndjson"; a body is sent with
  // Content-Type application/json. `limit` covers the whole exchange, the
  // body included. Protocol for an empty base URL (nothing is sent);
  // Transport when no reply head arrives.
  Result<SendOutcome> send(Method method, std::string_view path, const std::optional<JsonBody>& body,
                           Duration limit) const;

  // `send`, then the success decoder of `T` or the failure decoding.
  template <class T>
  Result<RpcResponse<T>> exchange(Method method, std::string_view path, const std::optional<JsonBody>& body,
                                  Duration limit) const {
    auto outcome = send(method, path, body, limit);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto* failure = std::get_if<FailureReply>(&*outcome))
      return std::unexpected(rpc_failure_from_response(failure->status, failure->reply, *error_codes_));
    return decode_response<T>(std::get<SuccessReply>(*outcome).reply);
  }

  // Generic requests with the client's own time limit.
  Result<RpcResponse<DeletedData>> delete_path(std::string_view path) const;
  Result<RpcResponse<SessionListData>> get_session_list(std::string_view path) const;
  Result<RpcResponse<kit::json::Value>> request_value(Method method, std::string_view path,
                                                      const std::optional<kit::json::Value>& body) const;

  // Pages, observations and status. Identifiers go into their path segment
  // through `id_path_segment` ("." and ".." refused). The long page operations size their limit from the request
  // (`long_operation_timeout`); find, notifications, status and health use
  // the client's own.
  Result<RpcResponse<PageOperationData>> attach_page(const PageAttachRequest& request) const;
  Result<RpcResponse<ObservationOperationData>> observe_page(std::string_view page_id,
                                                             const PageObserveRequest& request) const;
  Result<RpcResponse<PageOperationData>> perform_page_action(std::string_view page_id,
                                                             const PageActionRequest& request) const;
  Result<RpcResponse<ObservationOperationData>> navigate_and_observe(const NavigateObserveRequest& request) const;
  Result<RpcResponse<ObservationOperationData>> observe_current_page(const CurrentPageObserveRequest& request) const;
  Result<RpcResponse<ScreenshotOperationData>> take_page_screenshot(std::string_view page_id,
                                                                    const PageScreenshotRequest& request) const;
  Result<RpcResponse<ScreenshotOperationData>> screenshot_current_page(
      const CurrentPageScreenshotRequest& request) const;
  Result<RpcResponse<ObservationOperationData>> perform_observation_action(
      std::string_view observation_id, const ObservationActionRequest& request) const;
  Result<RpcResponse<ObservationFindData>> find_in_observation(std::string_view observation_id,
                                                               const ObservationFindRequest& request) const;
  Result<RpcResponse<BrowserNotificationListData>> list_notifications() const;
  Result<RpcResponse<StatusReport>> status() const;
  Result<RpcResponse<Health>> health() const;

  // Sessions, projects, proxies and diagnostics, all with the client's own
  // time limit.
  Result<RpcResponse<kit::json::Value>> list_projects() const;
  // GET /sessions, or /sessions?project_id=... when a project id is given
  // (an empty one is sent as an empty value).
  Result<RpcResponse<SessionListData>> list_sessions_in_project(std::optional<std::string_view> project_id) const;
  Result<RpcResponse<SessionData>> create_session(const SessionCreateRequest& request) const;
  Result<RpcResponse<DeletedData>> delete_session(std::string_view session_id) const;
  // Refreshes the session's inactivity timer; sends the empty object.
  Result<RpcResponse<SessionData>> ping_session(std::string_view session_id) const;
  // GET /sessions/{id}/trace?limit=N[&after=...].
  Result<RpcResponse<kit::json::Value>> session_trace(std::string_view session_id,
                                                      std::optional<std::string_view> after, std::uint64_t limit) const;
  Result<RpcResponse<kit::json::Value>> debug_state(std::string_view session_id) const;
  // Sends include_html, include_screenshot and, when given, since_request_id.
  Result<RpcResponse<kit::json::Value>> debug_bundle(std::string_view session_id,
                                                     std::optional<std::string_view> since_request_id,
                                                     bool include_html, bool include_screenshot) const;
  Result<RpcResponse<kit::json::Value>> network_request(std::string_view session_id,
                                                        std::string_view network_request_id) const;
  // PUT the configuration unchanged (any JSON value, null included).
  Result<RpcResponse<kit::json::Value>> network_capture_configure(std::string_view session_id,
                                                                  const kit::json::Value& configuration) const;
  Result<RpcResponse<ProxyListData>> list_proxies() const;

  // Operations only the host uses. An observation the browser still holds,
  // by its id as one encoded segment (an empty id asks for
  // "/observations/", "." and ".." are refused); the returned id is not
  // compared with the asked one.
  Result<RpcResponse<ObservationOperationData>> get_observation(std::string_view observation_id) const;
  // The browser's registry of model connections.
  Result<RpcResponse<ModelProvidersData>> model_providers() const;
  // POST /capture: the page currently shown, answered with one JSON reply
  // (not a stream) within `long_operation_timeout` of the request.
  Result<RpcResponse<PageOperationData>> capture_current_page(const CurrentPageCaptureRequest& request) const;

  // POST /captures; returns once the reply head has passed its checks
  // (Content-Type application/x-ndjson, a non-blank X-Request-Id).
  Result<CaptureStream> capture(const CaptureRequest& request) const;

  // A bounded, query-directed Markdown reading of a page (page_read.h).
  Result<RpcResponse<PageReadData>> read_page(const PageReadRequest& request) const;

 private:
  // The exchange under `send` and `capture`: the reply's body is capped at
  // `body_cap` bytes.
  Result<SendOutcome> open(Method method, std::string_view path, const std::optional<JsonBody>& body, Duration limit,
                           std::size_t body_cap) const;

  std::string base_url_;
  Duration timeout_;
  const ErrorCodeTable* error_codes_;
};

// The host's client: `IlvoClient::local()` with `host_error_codes`, so its
// reply checks and capture-stream events know the host's two further error
// identifiers. The host never starts the browser nor asks for its health.
IlvoClient host_client();

}  // namespace ilvo::client
