// The provider kinds a request is built for. This is a stand-in with the
// enumeration of the connection records; once those records are in the tree
// this header only includes them.
#pragma once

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
