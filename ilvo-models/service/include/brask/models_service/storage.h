// The models agent's provider storage: the agent database, opened afresh
// (with its opening checks) for every registry or model-location operation.
#pragma once

#include "brask/config/provider_storage.h"

namespace brask::models_service {

class IlvoModelsStorage final : public config::ProviderStorage {
 public:
  // Only the database's SQLite connection is kept. An opening failure is a
  // storage error whose message is the opener's standard-error text.
  config::ConfigResult<kit::sqlite::Connection> open() const override;
};

}  // namespace brask::models_service
