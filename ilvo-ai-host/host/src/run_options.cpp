/*
 * Builds the options of a run from environment variables and command line arguments. The
 * environment is read first and the arguments overwrite it; only then is the provider chosen. It
 * is either a stored connection, with its key looked up in the secret store, or an ad hoc provider
 * described by the options, and the two ways cannot be mixed. The flag for a key on stdin has to
 * be taken out of the arguments beforehand, because the parser would refuse it as an unknown
 * option.
 */
#include "ilvo/host/run_options.h"

#include <algorithm>
#include <array>
#include <limits>

#include "brask/config/credentials.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ilvo::host {

namespace {

bool is_blank(std::string_view text) { return kit::text::trim(text).empty(); }

std::string max_turns_message() {
  return "max turns must be an integer from 1 through " + std::to_string(max_turns_limit);
}

// A host provider for a stored connection's kind; decision kinds have none.
std::optional<ProviderKind> host_provider(brask::config::ProviderKind kind) {
  using C = brask::config::ProviderKind;
  switch (kind) {
    case C::openai:
      return ProviderKind::openai;
    case C::openai_compatible:
      return ProviderKind::openai_compatible;
    case C::openrouter:
      return ProviderKind::openrouter;
    case C::anthropic:
      return ProviderKind::anthropic;
    case C::gemini:
      return ProviderKind::gemini;
    case C::ollama:
      return ProviderKind::ollama;
    case C::brask:
      return ProviderKind::ilvo;
    // A stored connection of the kind qeth or tarnel is refused like the decision kind, although
    // both words are accepted for an ad hoc provider.
    case C::openai_decisions:
    case C::qeth:
    case C::tarnel:
      return std::nullopt;
  }
  return std::nullopt;
}

// What the arguments and the environment gave, before the provider is chosen.
struct Collected {
  // Id or name of a stored connection. It comes from the arguments only, never from the
  // environment.
  std::optional<std::string> reference;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> effort;
  // Holds what check_speed returned, so "standard" is already "default" here.
  std::optional<std::string> speed;
  std::optional<std::string> session_id;
  std::vector<std::string> prompt_words;
};

std::expected<void, std::string> read_environment(const Environment& env, Collected& c) {
  // These three are taken unchecked; a blank model is refused later, whichever way the provider is
  // chosen. A provider or base URL set here counts as legacy configuration just as the option
  // does, so --connection is then refused.
  c.provider = env.get("ILVO_AI_PROVIDER");
  c.model = env.get("ILVO_AI_MODEL");
  c.base_url = env.get("ILVO_AI_BASE_URL");
  if (auto v = env.get("ILVO_AI_MAX_TURNS")) {
    auto turns = parse_max_turns(*v);
    // A bad value in the environment ends the parse even when an argument would have replaced it,
    // since the arguments are read afterwards.
    if (!turns) return std::unexpected(turns.error());
    c.max_turns = *turns;
  }
  if (auto v = env.get("ILVO_AI_EFFORT")) {
    auto effort = check_effort(*v);
    if (!effort) return std::unexpected(effort.error());
    c.effort = std::move(*effort);
  }
  if (auto v = env.get("ILVO_AI_SPEED")) {
    auto speed = check_speed(*v);
    if (!speed) return std::unexpected(speed.error());
    c.speed = std::move(*speed);
  }
  c.session_id = env.get("ILVO_SESSION_ID");
  return {};
}

std::expected<void, std::string> read_arguments(std::span<const std::string> args, ParseMode mode, Collected& c) {
  constexpr std::string_view prompt_refused = "chat does not accept a prompt argument";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--config")
      return std::unexpected("--config has been removed; use Brask Models storage with --connection");
    if (a == "--") {
      // Chat refuses the mark itself, even when nothing follows it.
      if (mode == ParseMode::chat) return std::unexpected(std::string(prompt_refused));
      // All that follows the mark is prompt text, including words that start with a dash.
      c.prompt_words.insert(c.prompt_words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    // --connection and --profile set the same field. An option given twice keeps the last value.
    static constexpr std::array<std::string_view, 9> valued = {"--connection", "--profile",  "--provider",
                                                               "--model",      "--base-url", "--max-turns",
                                                               "--effort",     "--speed",    "--session-id"};
    if (std::ranges::find(valued, a) != valued.end()) {
      // The next argument is taken as the value even when it looks like an option: "--model
      // --speed" sets the model to "--speed". An empty value is refused like a missing one.
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(a + " requires a value");
      const std::string& v = args[++i];
      if (a == "--connection" || a == "--profile") {
        c.reference = v;
      } else if (a == "--provider") {
        c.provider = v;
      } else if (a == "--model") {
        c.model = v;
      } else if (a == "--base-url") {
        c.base_url = v;
      } else if (a == "--max-turns") {
        auto turns = parse_max_turns(v);
        if (!turns) return std::unexpected(turns.error());
        c.max_turns = *turns;
      } else if (a == "--effort") {
        auto effort = check_effort(v);
        if (!effort) return std::unexpected(effort.error());
        c.effort = std::move(*effort);
      } else if (a == "--speed") {
        auto speed = check_speed(v);
        if (!speed) return std::unexpected(speed.error());
        c.speed = std::move(*speed);
      } else {
        c.session_id = v;
      }
      continue;
    }
    // A lone "-" is caught too, so a prompt word that starts with a dash needs "--" before it.
    if (a.starts_with("-")) return std::unexpected("unknown option: " + a);
    if (mode == ParseMode::chat) return std::unexpected(std::string(prompt_refused));
    c.prompt_words.push_back(a);
  }
  return {};
}

std::expected<void, std::string> use_stored_connection(const Collected& c, const Environment& env,
                                                       const StoredSources& stored, RunOptions& out) {
  auto registry = stored.load_registry();
  if (!registry) return std::unexpected(registry.error());
  // The default is taken by its id from this one load: looking it up again
  // through its id text could pick an earlier connection named like the id.
  const auto* connection = select_stored_connection(
      registry->connections, c.reference ? std::optional<std::string_view>(*c.reference) : std::nullopt,
      registry->default_connection_id);
  if (!connection) return std::unexpected("Choose a provider in Models");
  const auto provider = host_provider(connection->provider);
  if (!provider) return std::unexpected("Choose an LLM; decision providers cannot run chat");
  out.provider = *provider;
  // The ilvo kind runs without a key, so neither the service name nor the secret store is asked
  // for. For the other kinds a missing service name ends the parse.
  if (*provider != ProviderKind::ilvo) {
    auto service = env.get("ILVO_MODELS_KEYCHAIN_SERVICE");
    if (!service) return std::unexpected("Ilvo requires an explicit Models Keychain reference");
    // The system store is reached only here, when a key is looked up.
    auto store = brask::config::CredentialStore::create(
        std::move(*service), stored.secrets ? stored.secrets : platform::system_secret_store());
    if (!store) return std::unexpected(store.error().to_string());
    auto key = store->key(connection->id);
    if (!key) return std::unexpected(key.error().to_string());
    out.api_key = std::move(*key);
  }
  out.model = connection->model_id;
  out.base_url = connection->base_url;
  // A model from an option or the environment replaces the stored one. The base URL needs no such
  // step: a given one counts as legacy configuration, and that never reaches this function.
  if (c.model) {
    auto model = require_non_blank(*c.model, "model");
    if (!model) return std::unexpected(model.error());
    out.model = std::move(*model);
  }
  return {};
}

std::expected<void, std::string> use_ad_hoc_provider(const Collected& c, std::optional<std::string> api_key,
                                                     RunOptions& out) {
  // The word may be missing when only a base URL or an API key made the configuration legacy; the
  // provider is then openai.
  const std::string word = c.provider.value_or("openai");
  const auto provider = parse_provider_kind(word);
  if (!provider) return std::unexpected(unsupported_provider_message(word));
  if (!c.model || is_blank(*c.model)) return std::unexpected("--model or ILVO_AI_MODEL is required");
  if (*provider == ProviderKind::openai_compatible && !c.base_url)
    return std::unexpected("openai-compatible requires --base-url or ILVO_AI_BASE_URL");
  // Only a missing key is an error. A key given to a kind that does not need one is kept and
  // passed on.
  if (requires_api_key(*provider) && !api_key)
    return std::unexpected("an API key is required for " + std::string(word));
  // `out` is written only after all checks have passed, so a failure leaves it as it was.
  out.provider = *provider;
  out.model = *c.model;
  out.api_key = std::move(api_key);
  out.base_url = c.base_url;
  return {};
}

}  // namespace

ImageSettings image_settings_for(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::openai:
      return {1'500'000, 1'536, CapabilitySupport::supported};
    case ProviderKind::anthropic:
    case ProviderKind::gemini:
    case ProviderKind::ollama:
      return {std::nullopt, std::nullopt, CapabilitySupport::unknown};
    // The kinds not named above, openai_compatible and ilvo among them, count as unsupported, and
    // so would a new kind until it gets a case.
    default:
      return {std::nullopt, std::nullopt, CapabilitySupport::unsupported};
  }
}

std::expected<ApiKeyFlag, std::string> take_api_key_stdin_flag(std::span<const std::string> arguments) {
  ApiKeyFlag out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") {
      // The mark itself is kept for the parser, and what follows is prompt text, not a flag:
      // "--api-key-stdin -- --api-key-stdin" sets the flag once and leaves "-- --api-key-stdin".
      out.arguments.insert(out.arguments.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
      break;
    }
    // The scan does not know which options take a value, so before the mark the flag is taken out
    // wherever it stands, even right after an option that expects one.
    if (a == "--api-key-stdin") {
      if (out.present) return std::unexpected("--api-key-stdin may be supplied only once");
      out.present = true;
      continue;
    }
    out.arguments.push_back(a);
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> read_api_key_stdin(bool flag, InputLines& input) {
  // Without the flag the input is not touched, so its first line is left for whoever reads next.
  if (!flag) return std::nullopt;
  // No real key is more than a few kilobytes; a line without end must not
  // hold the program.
  constexpr std::size_t key_line_limit = 1u << 20;
  auto line = input.read_line(key_line_limit);
  if (!line) return std::unexpected("could not read API key from stdin: " + line.error());
  // End of input gives no line; it is handled as an empty key and refused below.
  std::string key = line->value_or("");
  if (!kit::text::is_valid_utf8(key))
    return std::unexpected("could not read API key from stdin: stream did not contain valid UTF-8");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // Only line ends were removed above. Spaces around a key are kept, and a key made of nothing but
  // white space is refused.
  if (is_blank(key)) return std::unexpected("--api-key-stdin requires a non-empty first line on stdin");
  return key;
}

TextResult check_effort(std::string_view text) {
  static constexpr std::array<std::string_view, 7> words = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  // The match is exact, so "High" is refused.
  if (std::ranges::find(words, text) != words.end()) return std::string(text);
  return std::unexpected("effort must be one of none, minimal, low, medium, high, xhigh, or max");
}

TextResult check_speed(std::string_view text) {
  // "standard" is the word for input and "default" the value kept; "default" itself is not
  // accepted as input.
  if (text == "standard") return std::string("default");
  if (text == "priority" || text == "flex") return std::string(text);
  return std::unexpected("speed must be one of standard, priority, or flex");
}

TextResult require_non_blank(std::string_view value, std::string_view name) {
  if (is_blank(value)) return std::unexpected(std::string(name) + " must not be empty");
  return std::string(value);
}

std::expected<std::uint64_t, std::string> parse_max_turns(std::string_view text) {
  std::string_view digits = text;
  // One plus sign is allowed: "+5" gives 5, while "+", "++5", "-5" and " 5" are refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::unexpected(max_turns_message());
  std::uint64_t value = 0;
  for (const char ch : digits) {
    // Anything past the limit fails alike, so stop before overflowing.
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > max_turns_limit) return std::unexpected(max_turns_message());
  }
  // Zero in any spelling, such as "000", gets through the loop and is refused here. Leading zeros
  // alone do no harm: "007" is 7.
  if (value < 1) return std::unexpected(max_turns_message());
  return value;
}

std::expected<RunOptions, std::string> parse_run_options(std::span<const std::string> arguments, ParseMode mode,
                                                         std::optional<std::string> api_key, const Environment& env,
                                                         const StoredSources& stored) {
  Collected c;
  if (auto ok = read_environment(env, c); !ok) return std::unexpected(ok.error());
  if (auto ok = read_arguments(arguments, mode, c); !ok) return std::unexpected(ok.error());
  if (mode == ParseMode::run) {
    // The words are joined only for this test, and the result keeps them apart. Counting them
    // would not do, because a single empty argument is also a word and yet makes a blank prompt.
    std::string prompt;
    for (std::size_t i = 0; i < c.prompt_words.size(); ++i) prompt += (i ? " " : "") + c.prompt_words[i];
    if (is_blank(prompt)) return std::unexpected("run requires a prompt");
  }

  RunOptions out;
  // A model alone is not legacy configuration. With only "--model x" the default stored connection
  // is used with model x, while "--base-url u --model x" runs the ad hoc provider openai at u.
  const bool legacy = c.provider || c.base_url || api_key;
  if (c.reference && legacy)
    return std::unexpected(
        "--connection uses Brask provider storage and cannot be combined with legacy provider configuration");
  if (c.reference || !legacy) {
    if (auto ok = use_stored_connection(c, env, stored, out); !ok) return std::unexpected(ok.error());
  } else if (auto ok = use_ad_hoc_provider(c, std::move(api_key), out); !ok) {
    return std::unexpected(ok.error());
  }
  out.effort = std::move(c.effort);
  out.speed = std::move(c.speed);
  out.session_id = std::move(c.session_id);
  out.prompt_words = std::move(c.prompt_words);
  // The default applies only when neither the environment nor an argument gave a number.
  out.max_turns = c.max_turns.value_or(default_max_turns);
  // Depends on the provider, so it has to follow the choice made above.
  out.images = image_settings_for(out.provider);
  return out;
}

std::vector<std::string> args_without_global_flag(std::span<const std::string> arguments) {
  std::vector<std::string> out;
  // The flag is removed wherever it stands, also after a "--" mark, and any number of times.
  for (const auto& a : arguments)
    if (a != "--global") out.push_back(a);
  return out;
}

TextResult require_keychain_service(std::string_view name) {
  // Only a blank name is refused; any other is returned as given, with the spaces around it.
  if (is_blank(name)) return std::unexpected("A Keychain service name is required.");
  return std::string(name);
}

}  // namespace ilvo::host
