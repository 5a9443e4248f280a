/*
 * Opens the agent database for the provider storage and hands out its connection, reporting a
 * failed open as a storage error with the database's own text.
 */
#include "brask/models_service/storage.h"

#include "ilvo/models/agent/database.h"

namespace brask::models_service {

config::ConfigResult<kit::sqlite::Connection> IlvoModelsStorage::open() const {
  auto database = ilvo::models::agent::AgentDatabase::open();
  if (!database)
    return std::unexpected(
        config::ConfigError{config::ConfigError::Kind::storage, database.error().render_for_stderr(), std::nullopt});
  return std::move(database->connection);
}

}  // namespace brask::models_service
