// The browser's registry of model providers, as GET /model-providers gives
// it to the host: the user's model connections, the default one and the
// directories of downloaded models. The host writes the record back as a
// JSON value and reads that as its own provider registry, so the written
// form is fixed too: camelCase keys in declaration order, an absent default
// connection or base URL as null, the directories as an object (ascending
// keys, {} when the browser sent none).
//
// Unknown keys are skipped; a repeated key and a missing required key fail
// with the reader's message naming the key. Values are carried as sent: the
// provider word is not checked against the provider kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"

namespace ilvo::client {

struct ModelProviderConnection {
  std::string id;
  std::string name;
  std::string provider;  // the browser's provider kind word
  std::optional<std::string> base_url;
  std::string model_id;

  friend bool operator==(const ModelProviderConnection&, const ModelProviderConnection&) = default;
};

struct ModelProvidersData {
  std::uint32_t version = 0;
  std::vector<ModelProviderConnection> connections;
  std::optional<std::string> default_connection_id;
  std::map<std::string, std::string> model_directories;  // model id -> directory

  friend bool operator==(const ModelProvidersData&, const ModelProvidersData&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::ModelProviderConnection> = [] {
  using namespace kit::json;
  using R = ilvo::client::ModelProviderConnection;
  return Record{"ModelProviderConnection",      field("id", &R::id),
                field("name", &R::name),        field("provider", &R::provider),
                field("baseUrl", &R::base_url), field("modelId", &R::model_id)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ModelProvidersData> = [] {
  using namespace kit::json;
  using R = ilvo::client::ModelProvidersData;
  return Record{"ModelProvidersData", field("version", &R::version), field("connections", &R::connections),
                field("defaultConnectionId", &R::default_connection_id),
                defaulted("modelDirectories", &R::model_directories)};
}();
