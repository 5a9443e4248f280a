/*
 * Opens the agent database and gives the caller only its connection, turning a failed open into a
 * storage error with printable text.
 */
#include "ilvo/models/agent_storage.h"

#include "ilvo/models/agent/database.h"

namespace ilvo::models {

brask::config::ConfigResult<kit::sqlite::Connection> IlvoModelsStorage::open() const {
  auto db = agent::AgentDatabase::open();
  if (!db)
    return std::unexpected(
        brask::config::ConfigError{brask::config::ConfigError::Kind::storage, db.error().render_for_stderr(), {}});
  return std::move(db->connection);
}

}  // namespace ilvo::models
