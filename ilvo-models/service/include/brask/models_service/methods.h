// The models agent's method table: the one place where method names are
// known. Each method is one row: its exact name (compared whole, byte for
// byte) and the function that serves it. Methods whose name begins with
// "providers." run inside the request loop; every other one on its own task.
#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <string_view>

#include "brask/config/error.h"
#include "brask/config/model_store.h"
#include "brask/models_service/agent.h"
#include "kit/json/value.h"

namespace brask::models_service {

// What a method is given: the shared service, the request's params (any
// JSON value), and for task methods the stop token, the request id and the
// output queue for progress lines.
struct MethodCall {
  const ModelsService& service;
  const kit::json::Value& params;
  std::stop_token stop;
  std::string_view id;
  OutputQueue& output;
};

using MethodHandler = ServiceResult<kit::json::Value> (*)(const MethodCall&);

struct Method {
  std::string_view name;
  MethodHandler run;
};

// Every row, in a fixed order.
std::span<const Method> methods();

// A lower layer's error as the agent reports it: its message only.
inline ServiceError service_error(const config::ConfigError& error) { return ServiceError{error.message}; }

// A params key as a string: nullptr when params is not an object, the key
// is missing or its value is not a string.
const std::string* string_param(const kit::json::Value& params, std::string_view key);

enum class ModelFamily { local, decision };

// The model store of one localModels.* or decisionModels.* request: the
// "directory" folder (download_directory's rules) with no per-model folders,
// else the models directory with the remembered folders.
ServiceResult<config::ModelStore> request_model_store(const ModelsService& service, ModelFamily family,
                                                      const kit::json::Value& params);

// The rows' functions (one file per family of methods).
ServiceResult<kit::json::Value> list_local_models_method(const MethodCall& call);
ServiceResult<kit::json::Value> list_decision_models_method(const MethodCall& call);
ServiceResult<kit::json::Value> list_provider_models_method(const MethodCall& call);
ServiceResult<kit::json::Value> list_providers_method(const MethodCall& call);
ServiceResult<kit::json::Value> save_provider_method(const MethodCall& call);
ServiceResult<kit::json::Value> remove_provider_method(const MethodCall& call);
ServiceResult<kit::json::Value> default_provider_method(const MethodCall& call);
ServiceResult<kit::json::Value> import_providers_method(const MethodCall& call);
ServiceResult<kit::json::Value> migrate_providers_method(const MethodCall& call);
ServiceResult<kit::json::Value> migration_status_method(const MethodCall& call);

// The largest params of providers.migrate, as compact JSON text.
inline constexpr std::size_t migration_byte_limit = 1'048'576;

}  // namespace brask::models_service
