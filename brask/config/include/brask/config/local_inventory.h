// The local model inventory: what the models agent lists and what the local
// model runtime serves.
#pragma once

#include "brask/config/local_models.h"
#include "kit/json/value.h"

namespace brask::local::models {

// {"models": [...]} with, for every catalog row in catalog order, "id",
// "name", "size", "installed" (the store's folder for the id joined with the
// row's file is a regular file, links followed), "path" (that path when
// installed, else null) and "directory". Reads no file content.
kit::json::Value list_local_models(const ModelStore& store);

}  // namespace brask::local::models
