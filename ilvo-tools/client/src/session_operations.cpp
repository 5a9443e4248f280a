// Session, project, proxy and diagnostics operations: one request each, all
// with the client's default time limit. The diagnostics return the reply's
// data as an untyped JSON value, its keys in the order the browser sent them.
#include "ilvo/client/client.h"

namespace ilvo::client {

namespace {
// Builds the start of a session's path from whatever id_path_segment accepts, and passes its
// refusal on so that callers return before sending. The tail is appended as it stands and must
// bring its own slash: "/ping" gives "/sessions/", the segment, then "/ping".
Result<std::string> session_path(std::string_view session_id, std::string_view tail = {}) {
  auto segment = id_path_segment("session id", session_id);
  if (!segment) return segment;
  return "/sessions/" + *segment + std::string(tail);
}
}  // namespace

Result<RpcResponse<kit::json::Value>> IlvoClient::list_projects() const {
  return request_value(Method::get, "/projects", std::nullopt);
}

Result<RpcResponse<SessionListData>> IlvoClient::list_sessions_in_project(
    std::optional<std::string_view> project_id) const {
  // Only an absent project id lists without the filter. An empty one that is present still adds
  // the project_id parameter.
  if (!project_id) return get_session_list("/sessions");
  return get_session_list("/sessions?project_id=" + push_path_segment(*project_id));
}

Result<RpcResponse<SessionData>> IlvoClient::create_session(const SessionCreateRequest& request) const {
  return exchange<SessionData>(Method::post, "/sessions", JsonBody::of(request), timeout_);
}

Result<RpcResponse<DeletedData>> IlvoClient::delete_session(std::string_view session_id) const {
  const auto path = session_path(session_id);
  if (!path) return std::unexpected(path.error());
  // An id that session_path refuses never reaches this call, so no delete goes out with a
  // malformed path.
  return delete_path(*path);
}

Result<RpcResponse<SessionData>> IlvoClient::ping_session(std::string_view session_id) const {
  const auto path = session_path(session_id, "/ping");
  if (!path) return std::unexpected(path.error());
  // Ping has nothing to say but still posts an empty JSON object, not an absent body.
  return exchange<SessionData>(Method::post, *path, JsonBody{"{}"}, timeout_);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::session_trace(std::string_view session_id,
                                                                std::optional<std::string_view> after,
                                                                std::uint64_t limit) const {
  // The tail already ends in the question mark, so the query is joined on directly.
  const auto path = session_path(session_id, "/trace?");
  if (!path) return std::unexpected(path.error());
  // The limit is in each query and comes first, which lets the optional cursor always start with
  // an ampersand: limit 50 and after "x" give "limit=50&after=x".
  std::string query = "limit=" + std::to_string(limit);
  if (after) query += "&after=" + push_path_segment(*after);
  return request_value(Method::get, *path + query, std::nullopt);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::debug_state(std::string_view session_id) const {
  const auto path = session_path(session_id, "/debug-state");
  if (!path) return std::unexpected(path.error());
  return request_value(Method::get, *path, std::nullopt);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::debug_bundle(std::string_view session_id,
                                                               std::optional<std::string_view> since_request_id,
                                                               bool include_html, bool include_screenshot) const {
  const auto path = session_path(session_id, "/debug-bundle");
  if (!path) return std::unexpected(path.error());
  kit::json::Object body;
  body.insert_or_assign("include_html", include_html);
  body.insert_or_assign("include_screenshot", include_screenshot);
  // The two flags are sent even when false, but this key is left out when there is no id. The view
  // is copied into a string that the body owns.
  if (since_request_id) body.insert_or_assign("since_request_id", std::string(*since_request_id));
  return request_value(Method::post, *path, kit::json::Value(std::move(body)));
}

Result<RpcResponse<kit::json::Value>> IlvoClient::network_request(std::string_view session_id,
                                                                  std::string_view network_request_id) const {
  // The tail ends in a slash so the second id can follow directly. Both ids are checked before the
  // request, the session id first, so its error is the one returned when both are bad.
  const auto session = session_path(session_id, "/network-requests/");
  if (!session) return std::unexpected(session.error());
  const auto request = id_path_segment("network request id", network_request_id);
  if (!request) return std::unexpected(request.error());
  return request_value(Method::get, *session + *request, std::nullopt);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::network_capture_configure(
    std::string_view session_id, const kit::json::Value& configuration) const {
  const auto path = session_path(session_id, "/network-capture");
  if (!path) return std::unexpected(path.error());
  // The configuration is passed on as given, with no check of its shape here.
  return request_value(Method::put, *path, configuration);
}

Result<RpcResponse<ProxyListData>> IlvoClient::list_proxies() const {
  // The reply is read into a typed ProxyListData, unlike the project list above, which stays a
  // JSON value.
  return exchange<ProxyListData>(Method::get, "/proxies", std::nullopt, timeout_);
}

}  // namespace ilvo::client
