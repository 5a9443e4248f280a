// The built-in local language-model catalog (GGUF models run in the process,
// provider kind "brask") and the store that says in which folder a model's
// file lies.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/error.h"
#include "brask/config/model_store.h"
#include "kit/json/record.h"

namespace brask::local::models {

// One row of the catalog. Rows also carry family, category, memory_gb,
// license_url and repository_created, which nothing here reads.
struct Manifest {
  std::string id;
  std::string name;
  bool disable_thinking = false;
  std::string architecture;
  std::string file;        // the GGUF file's name in the repository and in the model folder
  std::string repository;  // owner/name on the model hub
  std::string revision;    // 40 lower-case hex digits
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The whole catalog text; other top-level keys are skipped.
struct Catalog {
  std::vector<Manifest> models;
};

// Reads a catalog text straight into its rows, in text order. The error is
// "checked-in local model catalog" with the JSON error (and its position)
// as cause.
std::expected<Catalog, config::ConfigError> load_catalog(std::string_view text);

// The rows of the built-in catalog, read on first use from any thread and
// kept for the life of the process; a built-in text that does not read ends
// the process.
std::span<const Manifest> catalog();

// The first row whose id equals `model_id` byte for byte, or
// "Unknown Brask local model: {id}".
std::expected<const Manifest*, config::ConfigError> manifest(std::string_view model_id);

// Where each model's file lies (model_store.h).
using ModelStore = config::ModelStore;

}  // namespace brask::local::models

template <>
inline constexpr auto kit::json::record<brask::local::models::Manifest> = [] {
  using namespace kit::json;
  using M = brask::local::models::Manifest;
  return Record{"Manifest",
                field("id", &M::id),
                field("name", &M::name),
                field("disable_thinking", &M::disable_thinking),
                field("architecture", &M::architecture),
                field("file", &M::file),
                field("repository", &M::repository),
                field("revision", &M::revision),
                field("size", &M::size),
                field("sha256", &M::sha256)};
}();

template <>
inline constexpr auto kit::json::record<brask::local::models::Catalog> = [] {
  using namespace kit::json;
  using C = brask::local::models::Catalog;
  return Record{"Catalog", field("models", &C::models)};
}();
