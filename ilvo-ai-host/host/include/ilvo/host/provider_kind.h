// The host's provider kinds: the nine words of the command line and of every
// output that names a provider, and the connection kind each one gets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brask/config/connection.h"
#include "kit/json/record.h"

namespace ilvo::host {

enum class ProviderKind : std::uint8_t {
  openai,
  openai_compatible,
  openrouter,
  qeth,
  tarnel,
  anthropic,
  gemini,
  ollama,
  ilvo,  // the Brask local language models
};

inline constexpr std::array<std::string_view, 9> provider_words = {
    "openai", "openai-compatible", "openrouter", "qeth", "tarnel", "anthropic", "gemini", "ollama", "ilvo"};

// The word of the kind (its display form).
constexpr std::string_view word(ProviderKind kind) { return provider_words[static_cast<std::size_t>(kind)]; }

// The variant name (its debug form), e.g. "OpenAiCompatible".
std::string_view debug_name(ProviderKind kind);

// An exact, case-sensitive match of one of the nine words.
std::optional<ProviderKind> parse_provider_kind(std::string_view word);

// "unsupported provider \"x\"; expected openai, ..., or ilvo".
std::string unsupported_provider_message(std::string_view word);

// The kind of an ad-hoc connection of this provider (ilvo becomes brask).
brask::config::ProviderKind connection_kind(ProviderKind kind);

// Whether discovery and ad-hoc runs need an API key for the kind.
bool requires_api_key(ProviderKind kind);

// The decision providers, which cannot drive a run or a chat.
constexpr bool is_decision_provider(ProviderKind kind) {
  return kind == ProviderKind::qeth || kind == ProviderKind::tarnel;
}

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::ProviderKind> = [] {
  using K = ilvo::host::ProviderKind;
  return kit::json::Enum<K, 9>{"ProviderKind",
                               {{{"openai", K::openai},
                                 {"openai-compatible", K::openai_compatible},
                                 {"openrouter", K::openrouter},
                                 {"qeth", K::qeth},
                                 {"tarnel", K::tarnel},
                                 {"anthropic", K::anthropic},
                                 {"gemini", K::gemini},
                                 {"ollama", K::ollama},
                                 {"ilvo", K::ilvo}}}};
}();
