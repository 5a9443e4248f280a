// The frame of every registry operation: a fresh connection from the
// storage, "BEGIN IMMEDIATE", the work, "COMMIT". When the work or the
// COMMIT fails the transaction is rolled back (an error of that rollback is
// ignored) and the first error returned.
#pragma once

#include "brask/config/error.h"
#include "brask/config/provider_storage.h"
#include "kit/sqlite/sqlite.h"

namespace brask::config {

inline ConfigError storage_error(const kit::sqlite::SqliteError& e) {
  return ConfigError{ConfigError::Kind::storage, e.to_string(), {}};
}

template <class T, class Work>
ConfigResult<T> in_registry_transaction(const ProviderStorage& storage, Work&& work) {
  auto db = storage.open();
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = kit::sqlite::Transaction::begin(*db, kit::sqlite::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(storage_error(tx.error()));
  ConfigResult<T> out = work(*db);
  if (!out) return out;  // the transaction rolls back when dropped
  if (auto committed = tx->commit(); !committed) return std::unexpected(storage_error(committed.error()));
  return out;
}

}  // namespace brask::config
