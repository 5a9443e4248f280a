// Session, project, proxy and diagnostics operations: one request each, all
// with the client's default time limit. The diagnostics return the reply's
// data as an untyped JSON value, its keys in the order the browser sent them.
#include "ilvo/client/client.h"

namespace ilvo::client {

namespace {
std::string session_path(std::string_view session_id, std::string_view tail = {}) {
  return "/sessions/" + push_path_segment(session_id) + std::string(tail);
}
}  // namespace

Result<RpcResponse<kit::json::Value>> IlvoClient::list_projects() const {
  return request_value(Method::get, "/projects", std::nullopt);
}

Result<RpcResponse<SessionListData>> IlvoClient::list_sessions_in_project(
    std::optional<std::string_view> project_id) const {
  if (!project_id) return get_session_list("/sessions");
  return get_session_list("/sessions?project_id=" + push_path_segment(*project_id));
}

Result<RpcResponse<SessionData>> IlvoClient::create_session(const SessionCreateRequest& request) const {
  return exchange<SessionData>(Method::post, "/sessions", JsonBody::of(request), timeout_);
}

Result<RpcResponse<DeletedData>> IlvoClient::delete_session(std::string_view session_id) const {
  return delete_path(session_path(session_id));
}

Result<RpcResponse<SessionData>> IlvoClient::ping_session(std::string_view session_id) const {
  return exchange<SessionData>(Method::post, session_path(session_id, "/ping"), JsonBody{"{}"}, timeout_);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::session_trace(std::string_view session_id,
                                                                std::optional<std::string_view> after,
                                                                std::uint64_t limit) const {
  std::string query = "limit=" + std::to_string(limit);
  if (after) query += "&after=" + push_path_segment(*after);
  return request_value(Method::get, session_path(session_id, "/trace?") + query, std::nullopt);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::debug_state(std::string_view session_id) const {
  return request_value(Method::get, session_path(session_id, "/debug-state"), std::nullopt);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::debug_bundle(std::string_view session_id,
                                                               std::optional<std::string_view> since_request_id,
                                                               bool include_html, bool include_screenshot) const {
  kit::json::Object body;
  body.insert_or_assign("include_html", include_html);
  body.insert_or_assign("include_screenshot", include_screenshot);
  if (since_request_id) body.insert_or_assign("since_request_id", std::string(*since_request_id));
  return request_value(Method::post, session_path(session_id, "/debug-bundle"), kit::json::Value(std::move(body)));
}

Result<RpcResponse<kit::json::Value>> IlvoClient::network_request(std::string_view session_id,
                                                                  std::string_view network_request_id) const {
  return request_value(Method::get,
                       session_path(session_id, "/network-requests/") + push_path_segment(network_request_id),
                       std::nullopt);
}

Result<RpcResponse<kit::json::Value>> IlvoClient::network_capture_configure(
    std::string_view session_id, const kit::json::Value& configuration) const {
  return request_value(Method::put, session_path(session_id, "/network-capture"), configuration);
}

Result<RpcResponse<ProxyListData>> IlvoClient::list_proxies() const {
  return exchange<ProxyListData>(Method::get, "/proxies", std::nullopt, timeout_);
}

}  // namespace ilvo::client
