/*
 * Turns a model's manifest row into download requests and the downloader's reports into progress
 * events. A local model needs one request, while a decision model's files are fetched one after
 * another with their counts added up into one progress for the whole model. An id the manifest
 * refuses fails before any event is sent, and the first failed download ends the flow with its
 * error.
 */
#include "brask/models_service/install.h"

#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "kit/json/json.h"

namespace brask::models_service {

namespace {

using local::models::ProgressStatus;

ServiceError from(const local::models::DownloadError& e) { return ServiceError{e.message}; }

}  // namespace

void send_request_event(kit::json::Object event, std::string_view request_id, OutputQueue& output) {
  // Tasks share one output, so the id is what lets a client tell the progress of two installs
  // running at once apart.
  event.insert_or_assign("id", std::string(request_id));
  (void)output.send(kit::json::to_text(kit::json::Value(std::move(event))));
}

kit::json::Value install_result(std::string_view model_id) {
  return kit::json::Object{{"modelId", std::string(model_id)}, {"installed", true}};
}

ServiceResult<void> install_local_model(const config::ModelStore& store, std::string_view model_id,
                                        const EventSink& events, const local::models::DownloadSettings& settings,
                                        std::stop_token stop) {
  const auto row = local::models::manifest(model_id);
  if (!row) return std::unexpected(ServiceError{row.error().message});
  const auto& m = **row;
  // With repository "r", revision "v" and file "f", the part after the endpoint is
  // "/r/resolve/v/f". The size and hash come from the manifest row, not from the server.
  const local::models::DownloadRequest request{
      .directory = store.directory_for(m.id),
      .file = m.file,
      .url = settings.hub_endpoint + "/" + m.repository + "/resolve/" + m.revision + "/" + m.file,
      .size = m.size,
      .sha256 = m.sha256,
  };
  // local_progress_event: the report's values as they are.
  const auto progress = [&](std::uint64_t downloaded, std::uint64_t total, ProgressStatus status) {
    // The single file is the whole model here, so even its ready status passes through unchanged.
    events(kit::json::Object{{"type", "progress"},
                             {"downloaded", downloaded},
                             {"total", total},
                             {"status", local::models::to_string(status)}});
  };
  if (auto done = local::models::download_model_file(request, progress, settings, stop); !done)
    return std::unexpected(from(done.error()));
  return {};
}

ServiceResult<void> install_decision_model(const config::ModelStore& store, std::string_view model_id,
                                           const EventSink& events, const local::models::DownloadSettings& settings,
                                           std::stop_token stop) {
  const auto row = decision::local::manifest(model_id);
  if (!row) return std::unexpected(ServiceError{row.error().message});
  const auto& m = **row;
  const auto& folder = store.directory_for(m.id);
  const auto event = [&](std::string_view status, std::uint64_t downloaded) {
    events(kit::json::Object{{"type", "progress"}, {"status", status}, {"downloaded", downloaded}, {"total", m.size}});
  };
  // Bytes of the files already finished. With files of 100 and 50 bytes, 20 bytes into the second
  // one is reported as 120.
  std::uint64_t completed = 0;
  for (const auto& f : m.files) {
    // decision_progress_event: counts run over the whole model, and a
    // finished file is not a finished model.
    const auto progress = [&](std::uint64_t downloaded, std::uint64_t, ProgressStatus status) {
      // In that example the first file's ready report goes out as "checking" at 100, so a client
      // waiting for "ready" does not take the model for complete.
      event(status == ProgressStatus::ready ? "checking" : local::models::to_string(status), completed + downloaded);
    };
    const local::models::DownloadRequest request{folder, f.file, f.url, f.size, f.sha256};
    if (auto done = local::models::download_model_file(request, progress, settings, stop); !done)
      return std::unexpected(from(done.error()));
    // Added only after the download succeeded, and taken from the manifest, so the next file's
    // counts start at the right place whatever was last reported.
    completed += f.size;
  }
  // A stop can arrive after the last download has returned; without this check "ready" would still
  // be sent.
  if (stop.stop_requested()) return std::unexpected(ServiceError{"Model download was cancelled."});
  event("ready", m.size);
  return {};
}

}  // namespace brask::models_service
