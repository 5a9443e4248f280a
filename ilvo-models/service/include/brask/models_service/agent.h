// The models agent: one JSON request per line on an input descriptor, JSON
// event lines on an output descriptor. Requests whose method begins with
// "providers." run in the loop, one at a time; every other request runs on
// its own thread, kept by id until it ends or is cancelled.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "brask/config/credentials.h"
#include "brask/config/model_locations.h"
#include "brask/config/provider_storage.h"
#include "brask/config/registry_store.h"
#include "kit/json/value.h"
#include "kit/sync/sync.h"

namespace brask::models_service {

// What the loop was asked, from an object or a 2–3 element array.
struct ModelsRequest {
  std::string id;
  std::string method;
  kit::json::Value params;  // null when absent
};

// Failures are fixed English messages; the error line carries only this text.
struct ServiceError {
  std::string message;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// Built once by the program entry and shared read-only by every request.
struct ModelsService {
  // `storage` defaults to the agent database (IlvoModelsStorage).
  ModelsService(config::CredentialStore credentials, std::filesystem::path models_directory,
                std::shared_ptr<const config::ProviderStorage> storage = nullptr);

  config::CredentialStore credentials;
  std::filesystem::path models_directory;  // the default folder of local and decision models
  std::shared_ptr<const config::ProviderStorage> storage;
  config::model_locations::ModelLocationStore locations;
  config::RegistryStore registry;

  // A save as the owner makes it: the key is trimmed (blank is none), the
  // connection validated, a decision kind refused as default and a key
  // refused for a local kind before the registry store saves.
  ServiceResult<config::Registry> save_connection(const config::Connection& connection,
                                                  std::optional<std::string_view> api_key, bool make_default,
                                                  bool require_key) const;
  ServiceResult<config::Registry> save(const config::Connection& connection, std::optional<std::string_view> api_key,
                                       bool make_default) const {
    return save_connection(connection, api_key, make_default, true);
  }
  ServiceResult<config::Registry> remove(const kit::uuid::Uuid& id) const;
  // Saves the "providers" of params one by one, stopping at the first that
  // cannot be saved.
  ServiceResult<config::Registry> import_providers(const kit::json::Value& params) const;
};

inline constexpr std::size_t protocol_line_limit = 3'000'000;
inline constexpr std::string_view invalid_request_message = "Invalid request JSON.";
inline constexpr std::string_view duplicate_id_message = "Request ID is already active.";
inline constexpr std::string_view unknown_method_message = "Unknown Models method";

// Output lines already serialised (without the newline).
using OutputQueue = kit::sync::Channel<std::string>;

// The request, or nullopt for any line that is not one.
std::optional<ModelsRequest> parse_request(std::string_view line);
// The id a refused line goes back under: "" unless the line is a request in
// all but a number past the range of a double (valid JSON all the same),
// which is refused under its own id, so its client is not left waiting.
std::string refused_request_id(std::string_view line);

// The dispatcher: the method's value, nullopt for an unknown method, or the
// method's error. Task methods observe `stop` and may queue progress lines.
ServiceResult<std::optional<kit::json::Value>> handle_models_request(std::string_view method,
                                                                     const ModelsService& service,
                                                                     const kit::json::Value& params,
                                                                     std::stop_token stop, std::string_view id,
                                                                     OutputQueue& output);

ServiceResult<kit::json::Value> required_result(std::optional<kit::json::Value> value);

// The folder a local-model or decision-model request names under
// "directory": nullopt when params has none (the models directory is used).
ServiceResult<std::optional<std::filesystem::path>> download_directory(const kit::json::Value& params);

// The final line of a request: a result line or an error line.
std::string envelope(std::string_view id, const ServiceResult<kit::json::Value>& outcome);
std::string cancelled_line(std::string_view id);

// Runs until input ends. Returns the error that ended the service: a fatal
// input error, or the writer's failure once input has ended.
ServiceResult<void> run_models_agent(const ModelsService& service, int input_fd, int output_fd);

// The same loop over another method table (tests give one with slow methods).
using Dispatcher = std::function<ServiceResult<std::optional<kit::json::Value>>(
    std::string_view method, const ModelsService&, const kit::json::Value& params, std::stop_token, std::string_view id,
    OutputQueue&)>;
ServiceResult<void> run_models_agent(const ModelsService& service, int input_fd, int output_fd,
                                     const Dispatcher& dispatch);

}  // namespace brask::models_service
