// The provider kinds a request is built for: the enumeration of the
// connection records. Until those records are in the tree, a stand-in with
// the same enumerators serves.
#pragma once

#if __has_include("brask/config/connection.h")
#include "brask/config/connection.h"
#else
#include <cstdint>

namespace brask::config {

enum class ProviderKind : std::uint8_t {
  openai,
  openai_decisions,
  openai_compatible,
  openrouter,
  anthropic,
  gemini,
  ollama,
  brask,
  qeth,
  tarnel,
};

}  // namespace brask::config
#endif
