// The operations only the host uses: fetching a held observation again, the
// browser's model-provider registry and the capture of the current page.
#include "ilvo/client/client.h"

namespace ilvo::client {

IlvoClient host_client() { return IlvoClient::local().with_error_codes(host_error_codes); }

Result<RpcResponse<ObservationOperationData>> IlvoClient::get_observation(std::string_view observation_id) const {
  const auto segment = id_path_segment("observation id", observation_id);
  if (!segment) return std::unexpected(segment.error());
  return exchange<ObservationOperationData>(Method::get, "/observations/" + *segment, std::nullopt, timeout_);
}

Result<RpcResponse<ModelProvidersData>> IlvoClient::model_providers() const {
  return exchange<ModelProvidersData>(Method::get, "/model-providers", std::nullopt, timeout_);
}

Result<RpcResponse<PageOperationData>> IlvoClient::capture_current_page(
    const CurrentPageCaptureRequest& request) const {
  return exchange<PageOperationData>(Method::post, "/capture", JsonBody::of(request),
                                     long_operation_timeout(request.timeout, request.wait));
}

}  // namespace ilvo::client
