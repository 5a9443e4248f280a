// Provider connections: the kind of provider, its endpoint and model, a
// display name and a stable id; and the registry that lists them with the
// default connection and the per-model download folders.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/error.h"
#include "brask/config/model_store.h"
#include "kit/json/record.h"
#include "kit/uuid/json.h"
#include "kit/uuid/uuid.h"

namespace brask::config {

// The provider dialect: request format, authentication and default endpoint.
enum class ProviderKind : std::uint8_t {
  openai,
  openai_decisions,
  openai_compatible,
  openrouter,
  anthropic,
  gemini,
  ollama,
  brask,  // a local GGUF language model run in the process
  qeth,
  tarnel,  // a local decision model
};

struct Connection {
  kit::uuid::Uuid id;  // also the account of the connection's API key
  std::string name;
  ProviderKind provider = ProviderKind::openai;
  std::optional<std::string> base_url;  // endpoint override as stored
  std::string model_id;                 // empty: none

  // The endpoint to use: the stored base URL unless it is absent or blank,
  // else the kind's default (empty for openai-compatible, brask and tarnel),
  // with every trailing "/" removed. Borrowed from the connection or from the
  // built-in defaults.
  std::string_view effective_base_url() const;

  // Checks the connection against its kind; the first failing rule decides.
  std::expected<void, ConfigError> validate() const;
  // The effective base URL once the endpoint check passed, in its serialised
  // form without a trailing "/". Requests are built from this, never from the
  // stored text, so they reach the host the check saw.
  std::expected<std::string, ConfigError> request_base_url() const;

  friend bool operator==(const Connection&, const Connection&) = default;
};

// The kind's default endpoint (a build setting for the hosted providers).
std::string_view default_base_url(ProviderKind kind);

struct Registry {
  std::uint32_t version = 0;  // the registry store writes 1
  std::vector<Connection> connections;
  std::optional<kit::uuid::Uuid> default_connection_id;
  ModelDirectories model_directories;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// modelId: a missing key or null reads as the empty id; written always as text.
struct ModelIdCodec {
  static std::string expected() { return "a string"; }
  template <class S>
  static bool read(S& src, std::string& out) {
    kit::json::Next n;
    if (!src.peek(n)) return false;
    if (n == kit::json::Next::null) {
      out.clear();
      return src.read_null();
    }
    return kit::json::Codec<std::string>::read(src, out);
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

}  // namespace brask::config

template <>
inline constexpr auto kit::json::enumeration<brask::config::ProviderKind> = [] {
  using K = brask::config::ProviderKind;
  return kit::json::Enum<K, 10>{"ProviderKind",
                                {{{"openai", K::openai},
                                  {"openai-decisions", K::openai_decisions},
                                  {"openai-compatible", K::openai_compatible},
                                  {"openrouter", K::openrouter},
                                  {"anthropic", K::anthropic},
                                  {"gemini", K::gemini},
                                  {"ollama", K::ollama},
                                  {"brask", K::brask},
                                  {"qeth", K::qeth},
                                  {"tarnel", K::tarnel}}}};
}();

template <>
inline constexpr auto kit::json::record<brask::config::Connection> = [] {
  using namespace kit::json;
  using C = brask::config::Connection;
  constexpr Field<C, std::string, brask::config::ModelIdCodec> model_id{"modelId", &C::model_id, Presence::defaulted,
                                                                        false, true};
  return Record{"Connection",
                field("id", &C::id),
                field("name", &C::name),
                field("provider", &C::provider),
                field("baseUrl", &C::base_url),
                model_id};
}();

template <>
inline constexpr auto kit::json::record<brask::config::Registry> = [] {
  using namespace kit::json;
  using R = brask::config::Registry;
  return Record{"Registry", field("version", &R::version), field("connections", &R::connections),
                field("defaultConnectionId", &R::default_connection_id),
                defaulted("modelDirectories", &R::model_directories)};
}();
