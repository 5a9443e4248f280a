// The texts of the built-in catalogs, embedded into the program at build time
// (brask/catalogs). Nothing reads a catalog from disk or the environment.
#pragma once

#include <string_view>

namespace brask::catalogs {

// The provider and model catalog: header, verified providers, imported model
// information and the reviewed OpenAI models. Its header and `providers` are
// also the supported-models catalog, whose reader skips the other keys.
std::string_view provider_catalog_text();
// The local language-model catalog.
std::string_view local_model_catalog_text();
// The local decision model catalog.
std::string_view decision_model_catalog_text();

// Ends the process for a built-in catalog that fails its checks: a defect of
// the build, not a run-time condition. Writes the message and a newline to
// standard error and exits with status 1 (never aborts).
[[noreturn]] void fail_builtin_catalog(std::string_view message);

}  // namespace brask::catalogs
