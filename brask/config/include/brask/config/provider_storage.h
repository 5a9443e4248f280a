// Where provider state is kept: a storage hands out a fresh SQLite
// connection to its database on every `open` and keeps nothing between
// calls. Stores hold one storage, shared, and open it once per operation.
// The Brask library's own storage is model_locations::BraskLocationStorage;
// the models program opens its agent database through another.
#pragma once

#include "brask/config/error.h"
#include "kit/sqlite/sqlite.h"

namespace brask::config {

class ProviderStorage {
 public:
  virtual ~ProviderStorage() = default;
  virtual ConfigResult<kit::sqlite::Connection> open() const = 0;
};

}  // namespace brask::config
