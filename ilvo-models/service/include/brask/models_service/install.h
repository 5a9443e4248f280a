// Model installs of the models agent: a local language model is one GGUF
// file from the model hub, a decision model every file of its manifest, each
// downloaded and verified by download_model_file into the model's folder
// while progress events go out on the agent's output.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "brask/config/model_store.h"
#include "brask/local/models/download.h"
#include "brask/models_service/agent.h"
#include "kit/json/value.h"

namespace brask::models_service {

// Puts `event` on the output with "id" = `request_id` as its last key. Never
// waits; a closed output drops the event.
void send_request_event(kit::json::Object event, std::string_view request_id, OutputQueue& output);

// Receives one progress event object (without "id").
using EventSink = std::function<void(kit::json::Object event)>;

// The two install flows over a request's model store. Neither remembers a
// folder; the methods below do that. A stopped install reports nothing more
// and ends with the download's cancelled error.
ServiceResult<void> install_local_model(const config::ModelStore& store, std::string_view model_id,
                                        const EventSink& events, const local::models::DownloadSettings& settings,
                                        std::stop_token stop = {});
ServiceResult<void> install_decision_model(const config::ModelStore& store, std::string_view model_id,
                                           const EventSink& events, const local::models::DownloadSettings& settings,
                                           std::stop_token stop = {});

// {"modelId": id, "installed": true}
kit::json::Value install_result(std::string_view model_id);

}  // namespace brask::models_service
