// Page, observation and status operations: one request each. The long page
// operations size their time limit from the request's own timeout and wait;
// the quick reads use the client's default limit.
#include "ilvo/client/client.h"

namespace ilvo::client {

namespace {
// Builds "/pages/<id><tail>" with the id encoded, so the id "a/b" and the tail "/observe" give
// "/pages/a%2Fb/observe". The tail is added as it is and must bring its own slash. A refused id
// passes on the argument error.
Result<std::string> page_path(std::string_view page_id, std::string_view tail) {
  auto segment = id_path_segment("page id", page_id);
  if (!segment) return segment;
  return "/pages/" + *segment + std::string(tail);
}
// Same rules as page_path(), but the error names an observation id.
Result<std::string> observation_path(std::string_view observation_id, std::string_view tail) {
  auto segment = id_path_segment("observation id", observation_id);
  if (!segment) return segment;
  return "/observations/" + *segment + std::string(tail);
}
}  // namespace

Result<RpcResponse<PageOperationData>> IlvoClient::attach_page(const PageAttachRequest& request) const {
  // The page does not exist for the caller yet, so there is no id to check and the path is fixed.
  return exchange<PageOperationData>(Method::post, "/pages", JsonBody::of(request),
                                     long_operation_timeout(request.timeout, request.wait));
}

Result<RpcResponse<ObservationOperationData>> IlvoClient::observe_page(std::string_view page_id,
                                                                       const PageObserveRequest& request) const {
  const auto path = page_path(page_id, "/observe");
  // An empty, "." or ".." id ends here, before anything is sent.
  if (!path) return std::unexpected(path.error());
  // The limit comes from the request and not from `timeout_`, so with_timeout() has no effect
  // here. A request timeout of 60 with no wait gives 60 + 1 + 30 = 91 seconds.
  return exchange<ObservationOperationData>(Method::post, *path, JsonBody::of(request),
                                            long_operation_timeout(request.timeout, request.wait));
}

// Posts to the page and yields page data; perform_observation_action() uses the same tail under an
// observation id and yields observation data.
Result<RpcResponse<PageOperationData>> IlvoClient::perform_page_action(std::string_view page_id,
                                                                       const PageActionRequest& request) const {
  const auto path = page_path(page_id, "/actions");
  if (!path) return std::unexpected(path.error());
  return exchange<PageOperationData>(Method::post, *path, JsonBody::of(request),
                                     long_operation_timeout(request.timeout, request.wait));
}

Result<RpcResponse<ObservationOperationData>> IlvoClient::navigate_and_observe(
    const NavigateObserveRequest& request) const {
  return exchange<ObservationOperationData>(Method::post, "/navigate/observe", JsonBody::of(request),
                                            long_operation_timeout(request.timeout, request.wait));
}

Result<RpcResponse<ObservationOperationData>> IlvoClient::observe_current_page(
    const CurrentPageObserveRequest& request) const {
  // The same word as the tail in observe_page(), but at the root and without a page id, so no
  // argument check comes first.
  return exchange<ObservationOperationData>(Method::post, "/observe", JsonBody::of(request),
                                            long_operation_timeout(request.timeout, request.wait));
}

Result<RpcResponse<ScreenshotOperationData>> IlvoClient::take_page_screenshot(
    std::string_view page_id, const PageScreenshotRequest& request) const {
  const auto path = page_path(page_id, "/screenshot");
  if (!path) return std::unexpected(path.error());
  return exchange<ScreenshotOperationData>(Method::post, *path, JsonBody::of(request),
                                           long_operation_timeout(request.timeout, request.wait));
}

Result<RpcResponse<ScreenshotOperationData>> IlvoClient::screenshot_current_page(
    const CurrentPageScreenshotRequest& request) const {
  // The root counterpart of take_page_screenshot(): same reply type and time limit, no id in the
  // path.
  return exchange<ScreenshotOperationData>(Method::post, "/screenshot", JsonBody::of(request),
                                           long_operation_timeout(request.timeout, request.wait));
}

Result<RpcResponse<ObservationOperationData>> IlvoClient::perform_observation_action(
    std::string_view observation_id, const ObservationActionRequest& request) const {
  // The id is that of an observation and not of a page; passing a page id would build a
  // well-formed path to the wrong resource.
  const auto path = observation_path(observation_id, "/actions");
  if (!path) return std::unexpected(path.error());
  return exchange<ObservationOperationData>(Method::post, *path, JsonBody::of(request),
                                            long_operation_timeout(request.timeout, request.wait));
}

Result<RpcResponse<ObservationFindData>> IlvoClient::find_in_observation(std::string_view observation_id,
                                                                         const ObservationFindRequest& request) const {
  const auto path = observation_path(observation_id, "/find");
  if (!path) return std::unexpected(path.error());
  // A search carries no timeout or wait of its own, so it runs under `timeout_`, and
  // with_timeout() does change it.
  return exchange<ObservationFindData>(Method::post, *path, JsonBody::of(request), timeout_);
}

Result<RpcResponse<BrowserNotificationListData>> IlvoClient::list_notifications() const {
  // No body is passed, so the request goes out without a Content-Type.
  return exchange<BrowserNotificationListData>(Method::get, "/notifications", std::nullopt, timeout_);
}

Result<RpcResponse<StatusReport>> IlvoClient::status() const {
  return exchange<StatusReport>(Method::get, "/status", std::nullopt, timeout_);
}

Result<RpcResponse<Health>> IlvoClient::health() const {
  // On a client from IlvoClient::local() this is the address the launcher probes. The launcher
  // only searches the reply for a marker, while this call decodes it into Health.
  return exchange<Health>(Method::get, "/health", std::nullopt, timeout_);
}

}  // namespace ilvo::client
