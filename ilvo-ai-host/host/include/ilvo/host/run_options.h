// What `run`, `chat` and `probe-model` are told to run: the provider, model,
// key and limits from the arguments, the environment, standard input and,
// for stored connections, the browser's registry and the secret store.
// Every failure is one error text; the dispatcher prints it and ends with 64.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/host/environment.h"
#include "ilvo/host/input_lines.h"
#include "ilvo/host/output_records.h"
#include "ilvo/host/provider_kind.h"
#include "ilvo/host/registry.h"
#include "platform/secret_store.h"

namespace ilvo::host {

inline constexpr std::uint64_t default_max_turns = 24;
inline constexpr std::uint64_t max_turns_limit = 128;

// How the browser tools treat screenshots for this provider.
struct ImageSettings {
  std::optional<std::uint64_t> max_image_pixels;     // 1,500,000 for openai
  std::optional<std::uint32_t> max_image_long_edge;  // 1,536 for openai
  CapabilitySupport image_tool_results = CapabilitySupport::unknown;

  friend bool operator==(const ImageSettings&, const ImageSettings&) = default;
};

ImageSettings image_settings_for(ProviderKind kind);

struct RunOptions {
  ProviderKind provider = ProviderKind::openai;
  std::string model;
  std::optional<std::string> api_key;  // never printed or logged
  std::optional<std::string> base_url;
  std::optional<std::string> effort;
  std::optional<std::string> speed;  // "default", "priority" or "flex"
  std::uint64_t max_turns = default_max_turns;
  ImageSettings images;
  std::optional<std::string> session_id;
  std::vector<std::string> prompt_words;
};

using TextResult = std::expected<std::string, std::string>;

struct ApiKeyFlag {
  std::vector<std::string> arguments;  // without the flag
  bool present = false;
};

// Drops the first "--api-key-stdin" before "--"; a second one fails.
std::expected<ApiKeyFlag, std::string> take_api_key_stdin_flag(std::span<const std::string> arguments);

// With the flag, the first line of standard input without its trailing
// carriage returns and line feeds; it must not be blank.
std::expected<std::optional<std::string>, std::string> read_api_key_stdin(bool flag, InputLines& input);

TextResult check_effort(std::string_view text);
TextResult check_speed(std::string_view text);  // "standard" yields "default"
TextResult require_non_blank(std::string_view value, std::string_view name);
// The turn limit: an optional "+" and decimal digits, 1 through 128.
std::expected<std::uint64_t, std::string> parse_max_turns(std::string_view text);

enum class ParseMode { run, chat };

// Where stored connections come from.
struct StoredSources {
  RegistryLoader load_registry;
  std::shared_ptr<platform::SecretStore> secrets;  // null: the system store
};

std::expected<RunOptions, std::string> parse_run_options(std::span<const std::string> arguments, ParseMode mode,
                                                         std::optional<std::string> api_key, const Environment& env,
                                                         const StoredSources& stored);

// The `chat` argument filter: every argument equal to "--global" removed.
std::vector<std::string> args_without_global_flag(std::span<const std::string> arguments);

// A Keychain service name with at least one character that is not white
// space, kept unchanged; else "A Keychain service name is required.".
TextResult require_keychain_service(std::string_view name);

}  // namespace ilvo::host
