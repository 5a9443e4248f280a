/*
 * Runs either install flow inside one frame, run_install, which differs between them only in the
 * family, the flow and the message for a missing model id. The folder is settled before the
 * download starts and remembered only after it has succeeded, so a failed or cancelled install
 * leaves the remembered locations as they were.
 */
#include "brask/models_service/install.h"
#include "brask/models_service/methods.h"

namespace brask::models_service {

namespace {

using Flow = ServiceResult<void> (*)(const config::ModelStore&, std::string_view, const EventSink&,
                                     const local::models::DownloadSettings&, std::stop_token);

// The common frame of both install methods: the request's store, the model
// id, the flow with its events on the output, then the chosen folder.
ServiceResult<kit::json::Value> run_install(const MethodCall& call, ModelFamily family, Flow flow,
                                            std::string_view missing_model) {
  // This also checks "directory", so a refused folder ends the request before anything is
  // downloaded.
  auto store = request_model_store(call.service, family, call.params);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto* model_id = string_param(call.params, "modelId");
  if (!model_id) return std::unexpected(ServiceError{std::string(missing_model)});
  // The sink holds the call by reference, so a flow must not keep it after returning.
  const EventSink events = [&](kit::json::Object event) { send_request_event(std::move(event), call.id, call.output); };
  if (auto done = flow(*store, *model_id, events, local::models::DownloadSettings::process(), call.stop); !done)
    return std::unexpected(std::move(done.error()));
  // A cancelled install remembers nothing.
  if (call.stop.stop_requested()) return std::unexpected(ServiceError{"Model download was cancelled."});
  // The store does not tell whether its folder was chosen, so the params are read again. Without
  // "directory" the inner optional is empty and nothing is remembered.
  auto chosen = download_directory(call.params);
  if (chosen && *chosen)
    if (auto saved = call.service.locations.remember(*model_id, **chosen); !saved)
      return std::unexpected(service_error(saved.error()));
  return install_result(*model_id);
}

}  // namespace

ServiceResult<kit::json::Value> install_local_model_method(const MethodCall& call) {
  return run_install(call, ModelFamily::local, install_local_model, "Choose a local model.");
}

ServiceResult<kit::json::Value> install_decision_model_method(const MethodCall& call) {
  return run_install(call, ModelFamily::decision, install_decision_model, "Choose a local decision model.");
}

}  // namespace brask::models_service
