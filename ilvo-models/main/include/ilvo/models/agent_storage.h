// The agent database as provider storage: each `open` opens (and on first
// use prepares) ilvo-data.sqlite3 and hands out its connection.
#pragma once

#include "brask/config/provider_storage.h"

namespace ilvo::models {

class IlvoModelsStorage final : public brask::config::ProviderStorage {
 public:
  // A failure of the agent database is passed on as its text.
  brask::config::ConfigResult<kit::sqlite::Connection> open() const override;
};

}  // namespace ilvo::models
