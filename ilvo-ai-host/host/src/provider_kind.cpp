/*
 * Maps the host's provider kinds to names, words and stored connection kinds, and tells which
 * kinds need an API key. Naming and parsing go by position: the number of a kind is its index in a
 * table. The enumeration and both tables must therefore keep the same order.
 */
#include "ilvo/host/provider_kind.h"

#include "kit/text/quoted.h"

namespace ilvo::host {

std::string_view debug_name(ProviderKind kind) {
  // A new kind needs its name here at its own index; without it the lookup below, which has no
  // range check, would read past the end.
  static constexpr std::array<std::string_view, 9> names = {
      "OpenAi", "OpenAiCompatible", "OpenRouter", "Qeth", "Tarnel", "Anthropic", "Gemini", "Ollama", "Ilvo"};
  return names[static_cast<std::size_t>(kind)];
}

std::optional<ProviderKind> parse_provider_kind(std::string_view text) {
  // The comparison is exact, case included.
  for (std::size_t i = 0; i < provider_words.size(); ++i)
    if (provider_words[i] == text) return static_cast<ProviderKind>(i);
  return std::nullopt;
}

std::string unsupported_provider_message(std::string_view word) {
  return "unsupported provider " + kit::text::quoted(word) +
         "; expected openai, openai-compatible, openrouter, qeth, tarnel, anthropic, gemini, ollama, or ilvo";
}

brask::config::ProviderKind connection_kind(ProviderKind kind) {
  using C = brask::config::ProviderKind;
  switch (kind) {
    case ProviderKind::openai:
      return C::openai;
    case ProviderKind::openai_compatible:
      return C::openai_compatible;
    case ProviderKind::openrouter:
      return C::openrouter;
    case ProviderKind::qeth:
      return C::qeth;
    case ProviderKind::tarnel:
      return C::tarnel;
    case ProviderKind::anthropic:
      return C::anthropic;
    case ProviderKind::gemini:
      return C::gemini;
    case ProviderKind::ollama:
      return C::ollama;
    case ProviderKind::ilvo:
      return C::brask;
  }
  // Each of the nine kinds returns above, so only a value outside the enumeration gets here.
  return C::openai;
}

bool requires_api_key(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::openai:
    case ProviderKind::openrouter:
    case ProviderKind::qeth:
    case ProviderKind::anthropic:
    case ProviderKind::gemini:
      return true;
    // These are openai_compatible, tarnel, ollama and ilvo.
    default:
      return false;
  }
}

}  // namespace ilvo::host
