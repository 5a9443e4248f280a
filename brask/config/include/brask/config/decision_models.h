// The built-in catalog of local decision models (ONNX models run by the
// Tarnel engine, the GGUF model read out by the Skerrow engine) and the
// check that a model's files are installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/error.h"
#include "brask/config/model_store.h"
#include "kit/json/record.h"

namespace brask::decision::local {

enum class ModelEngine : std::uint8_t { tarnel, skerrow };

struct ModelFile {
  std::string file;  // a plain name inside the model's directory
  std::string url;   // the HTTPS download address
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

// One model. Keys the record does not list (family, category, memory_gb,
// license_url, ...) are skipped at every level.
struct Manifest {
  std::string id;
  std::string name;
  std::uint64_t size = 0;  // the sum of the files' sizes
  std::string revision;
  ModelEngine engine = ModelEngine::tarnel;
  std::optional<std::string> entry_file;  // the GGUF file of a Skerrow model
  std::vector<ModelFile> files;           // download order; may be empty

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The whole catalog text; other top-level keys are skipped.
struct Catalog {
  std::vector<Manifest> models;
};

using ModelStore = config::ModelStore;
using ModelStoreConfiguration = config::ModelStoreConfiguration;

// Reads a catalog text. The error is "checked-in decision model catalog"
// with the reader's error (and its position) as cause.
std::expected<Catalog, config::ConfigError> load_catalog(std::string_view text);

// The rows of the built-in catalog, read on first use from any thread and
// kept for the life of the process; a built-in text that does not read ends
// the process.
std::span<const Manifest> catalog();

// The first row whose id equals `model_id` byte for byte, or
// "Unknown local decision model: {id}".
std::expected<const Manifest*, config::ConfigError> manifest(std::string_view model_id);

// The installed directory of `model_id`: every file of its row must be a
// regular file (links followed) directly in store.directory_for(model_id).
// Fails with "Unknown local decision model: {id}", or at the first missing
// file with "{name} ({id}) is not installed. Download it through ...". Looks at the file system afresh on every call.
std::expected<std::filesystem::path, config::ConfigError> resolve_model_files(const ModelStore& store,
                                                                              std::string_view model_id);

}  // namespace brask::decision::local

template <>
inline constexpr auto kit::json::enumeration<brask::decision::local::ModelEngine> =
    kit::json::Enum<brask::decision::local::ModelEngine, 2>{
        "ModelEngine",
        {{{"tarnel", brask::decision::local::ModelEngine::tarnel},
          {"skerrow", brask::decision::local::ModelEngine::skerrow}}}};

template <>
inline constexpr auto kit::json::record<brask::decision::local::ModelFile> = [] {
  using namespace kit::json;
  using F = brask::decision::local::ModelFile;
  return Record{"ModelFile", field("file", &F::file), field("url", &F::url), field("size", &F::size),
                field("sha256", &F::sha256)};
}();

template <>
inline constexpr auto kit::json::record<brask::decision::local::Manifest> = [] {
  using namespace kit::json;
  using M = brask::decision::local::Manifest;
  return Record{"Manifest",
                field("id", &M::id),
                field("name", &M::name),
                field("size", &M::size),
                field("revision", &M::revision),
                defaulted("engine", &M::engine),
                optional("entry_file", &M::entry_file),
                field("files", &M::files)};
}();

template <>
inline constexpr auto kit::json::record<brask::decision::local::Catalog> = [] {
  using namespace kit::json;
  using C = brask::decision::local::Catalog;
  return Record{"Catalog", field("models", &C::models)};
}();
