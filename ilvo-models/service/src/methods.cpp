#include "brask/models_service/agent.h"

namespace brask::models_service {

ServiceResult<std::optional<kit::json::Value>> handle_models_request(std::string_view method,
                                                                     const ModelsService& service,
                                                                     const kit::json::Value& params,
                                                                     std::stop_token stop, std::string_view id,
                                                                     OutputQueue& output) {
  (void)method, (void)service, (void)params, (void)stop, (void)id, (void)output;
  // No method is served yet: every name is unknown.
  return std::nullopt;
}

}  // namespace brask::models_service
