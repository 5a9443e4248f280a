/*
 * Turns a command line into one of the host's commands and its outcome into an exit status.
 * dispatch_command picks the command; those with options first take the key flag and key line
 * through preamble, then parse the rest, and only then start their flow from the context. Flows
 * may be unset, which is reported as not built. Model probing and discovery run on a thread under
 * a deadline, while run, chat and evaluate run on the calling thread with failures to start
 * threads caught. Results go to the context's output and plain errors to its error stream.
 */
#include "ilvo/host/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "kit/json/json.h"
#include "kit/sync/sync.h"
#include "kit/sys/write_line.h"
#include "kit/text/terminal.h"
#include "kit/text/unicode.h"

namespace ilvo::host {

// Printed for help and for an empty command line. The command names are matched separately in
// dispatch_command, so a new command needs a change in both places.
const std::string_view usage_text =
    "Ilvo AI agent process\n"
    "\n"
    "Usage:\n"
    "  ilvo-ai-host tools\n"
    "  ilvo-ai-host check-ilvo\n"
    "  ilvo-ai-host models --provider KIND [OPTIONS]\n"
    "  ilvo-ai-host probe-model --provider KIND --model MODEL [OPTIONS]\n"
    "  ilvo-ai-host run --provider KIND --model MODEL [OPTIONS] PROMPT\n"
    "  ilvo-ai-host run --connection ID [OPTIONS] PROMPT\n"
    "  ilvo-ai-host chat --connection ID --session-id ID\n"
    "  ilvo-ai-host evaluate  (private typed-decision NDJSON)\n"
    "  ilvo-ai-host --help\n"
    "  ilvo-ai-host --version\n"
    "\n"
    "Providers:\n"
    "  openai, openai-compatible, openrouter, qeth, tarnel, anthropic, gemini, ollama, ilvo\n"
    "\n"
    "Options:\n"
    "  --connection ID    stored Brask provider ID or name\n"
    "  --profile NAME     stored Brask provider name\n"
    "  --provider KIND    ad-hoc provider kind (default: openai)\n"
    "  --model MODEL      provider model identifier\n"
    "  --base-url URL     optional provider endpoint override\n"
    "  --api-key-stdin    read the API key from the first line of stdin\n"
    "  --max-turns N      bounded agent turn count (default 24, maximum 128)\n"
    "  --effort LEVEL     reasoning effort: none, minimal, low, medium, high, xhigh, or max\n"
    "  --speed TIER       request tier: standard, priority, or flex\n"
    "  --global           workspace chat with explicit session targeting\n"
    "  --session-id ID    browser session pinned to AI browser tools\n"
    "\n"
    "Environment:\n"
    "  ILVO_AGENT_PORT     owning Ilvo agent RPC port\n"
    "  ILVO_MODELS_DIRECTORY   host native model directory\n"
    "  ILVO_MODELS_KEYCHAIN_SERVICE  host credential reference\n"
    "  ILVO_AI_PROVIDER    ad-hoc provider kind\n"
    "  ILVO_AI_MODEL       model override\n"
    "  ILVO_AI_BASE_URL    provider endpoint override\n"
    "  ILVO_AI_MAX_TURNS   bounded agent turn count\n"
    "  ILVO_AI_EFFORT      reasoning effort\n"
    "  ILVO_AI_SPEED       request service tier\n"
    "  ILVO_SESSION_ID     browser session pinned to AI browser tools\n"
    "\n"
    "When no ad-hoc provider or model is supplied, the harness uses the default provider in Brask storage.\n"
    "\n"
    "The process controls Ilvo only through the local RPC v1 API. Model credentials\n"
    "are resolved through Brask storage, or accepted through --api-key-stdin for explicit ad-hoc runs.";

namespace {

// Returned when arguments or required settings are refused, and for an empty command line.
// Failures of the work itself return 1.
constexpr int usage_status = 64;
// The figures the timeout messages name; the waits themselves are settings.
constexpr int probe_limit_seconds = 60;
constexpr int discovery_limit_seconds = 15;

using kit::sys::write_line;

// Error texts carry what providers and the browser said: written as one
// line, their control characters escaped.
int fail(const HostContext& context, std::string_view message, int status) {
  write_line(context.err, kit::text::terminal_text(message, kit::text::TerminalLines::one));
  return status;
}

// A result line: status 1 when standard output does not take it.
int result(const HostContext& context, std::string_view text, int status) {
  // Unlike fail, this writes the text as it is, so callers pass text from a model or the browser
  // through terminal_text first.
  return write_line(context.out, text) ? status : 1;
}

int not_built(const HostContext& context, std::string_view command) {
  return fail(context, "ilvo-ai-host " + std::string(command) + " is not built yet", 1);
}

// Runs a flow that starts the command's threads. A thread the system cannot
// start (no memory for its stack, a process limit) throws std::system_error
// with EAGAIN: that is the runtime failing to start, with the system's text,
// not an internal fault.
template <class F>
auto starting_threads(F&& flow) -> std::expected<std::invoke_result_t<F>, std::string> {
  // The result has two layers: the outer error says that a thread could not start, and the value
  // is whatever the flow returned, often an expected of its own. Callers must check the outer
  // layer first.
  try {
    return flow();
  } catch (const std::system_error& e) {
    // Only this condition is turned into a result. Other system errors travel on as exceptions.
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    return std::unexpected(e.code().message());
  }
}

// A top-level task on a thread of its own, awaited up to a deadline fixed
// when the wait starts. A result that is ready when the deadline is checked
// wins (the channel looks at its queue once more when the wait times out);
// on timeout the task is stopped through its token and joined.
template <class T>
struct Timed {
  std::optional<T> value;  // none: the deadline passed
};

// An error means the task never started; a Timed without a value means it started but gave no
// result in time. The task's own failures travel inside T.
template <class T>
std::expected<Timed<T>, std::string> run_with_deadline(std::function<T(std::stop_token)> task,
                                                       std::chrono::milliseconds limit, const RuntimeSeam& runtime) {
  if (runtime.failure) return std::unexpected(*runtime.failure);
  auto results = std::make_shared<kit::sync::Channel<T>>();
  // Set before the thread is created, so the time the thread takes to start counts against the
  // limit.
  const auto deadline = kit::sync::Deadline::in(limit);
  std::jthread worker;
  // Inline, the task runs to its end on the caller's thread before the wait begins. Its empty
  // token never asks it to stop, so the limit cannot cut it short.
  if (runtime.run_inline) {
    results->send(task({}));
  } else {
    try {
      // The lambda holds its own reference to the channel and owns the task, so it borrows nothing
      // from this frame.
      worker = std::jthread([results, task = std::move(task)](std::stop_token stop) { results->send(task(stop)); });
    } catch (const std::system_error& e) {
      // Unlike starting_threads, this reports every system error from creating the thread,
      // whatever its code.
      return std::unexpected(e.code().message());
    }
  }
  auto value = results->receive({}, deadline);
  // The jthread's destructor joins on return, so the caller gets the timeout only once the task
  // has ended. Tasks must therefore heed their token for the limit to mean much.
  if (!value) worker.request_stop();
  return Timed<T>{std::move(value)};
}

// The preamble of the commands with options: the key flag and the key line.
struct Preamble {
  std::vector<std::string> arguments;
  std::optional<std::string> api_key;
};

// Removes the key flag before the options are parsed, so the parsers need not know it. The key
// line is read at this point too, which means it is consumed even when the options are refused
// afterwards.
std::expected<Preamble, std::string> preamble(std::span<const std::string> arguments, InputLines& input) {
  auto flag = take_api_key_stdin_flag(arguments);
  if (!flag) return std::unexpected(flag.error());
  auto key = read_api_key_stdin(flag->present, input);
  if (!key) return std::unexpected(key.error());
  return Preamble{std::move(flag->arguments), std::move(*key)};
}

// The loader is handed over, not called. dispatch_command has filled it in before any command gets
// here.
StoredSources stored_sources(const HostContext& context) {
  return StoredSources{context.load_registry, context.secrets};
}

// The command line is judged before the flow and the runtime, so a bad option returns the usage
// status even where the flow is not built.
int run_command(std::span<const std::string> arguments, HostContext& context, InputLines& input) {
  auto pre = preamble(arguments, input);
  if (!pre) return fail(context, pre.error(), usage_status);
  auto options =
      parse_run_options(pre->arguments, ParseMode::run, std::move(pre->api_key), context.env, stored_sources(context));
  if (!options) return fail(context, options.error(), usage_status);
  if (!context.flows.run) return not_built(context, "run");
  if (context.runtime.failure) return fail(context, "Could not start the AI runtime: " + *context.runtime.failure, 1);
  auto answer = starting_threads([&] { return context.flows.run(*options, client::host_client()); });
  if (!answer) return fail(context, "Could not start the AI runtime: " + answer.error(), 1);
  // The outer result said the threads started; this inner one is the flow's own failure.
  if (!*answer) return fail(context, answer->error().to_string(), 1);
  // The answer is the model's text: its lines stay, its control characters
  // do not reach the terminal.
  return result(context, kit::text::terminal_text(**answer, kit::text::TerminalLines::many), 0);
}

// The flow writes its events to the context's output itself, so success prints nothing here and
// just returns 0.
int chat_command(std::span<const std::string> arguments, HostContext& context, InputLines& input) {
  auto pre = preamble(arguments, input);
  if (!pre) return fail(context, pre.error(), usage_status);
  const auto has = [&](std::string_view word) {
    return std::ranges::find(pre->arguments, word) != pre->arguments.end();
  };
  // Looked up in the raw arguments, because the conflict with --session-id has to be seen before
  // the global flag is taken out for the parser.
  const bool global = has("--global");
  if (global && has("--session-id"))
    return fail(context, "--global and --session-id are mutually exclusive", usage_status);
  const auto rest = args_without_global_flag(pre->arguments);
  auto options =
      parse_run_options(rest, ParseMode::chat, std::move(pre->api_key), context.env, stored_sources(context));
  if (!options) return fail(context, options.error(), usage_status);
  std::optional<std::string> session_id;
  if (global) {
    // The session flag was refused above, so an id found here came from somewhere other than that
    // flag. It is dropped so that a global chat is pinned to no session.
    options->session_id.reset();
  } else {
    // A blank id counts as missing. Trimming serves only this test: the id is passed on with any
    // spaces it has.
    if (!options->session_id || kit::text::trim(*options->session_id).empty())
      return fail(context, "chat requires --global, --session-id or ILVO_SESSION_ID", usage_status);
    session_id = options->session_id;
  }
  // Only chat insists on this setting, and a blank value is refused like a missing one.
  auto service = context.env.get("ILVO_MODELS_KEYCHAIN_SERVICE");
  if (!service || kit::text::trim(*service).empty())
    return fail(context, "Ilvo requires an explicit Models Keychain reference", usage_status);
  // The parser was given only the loader; the registry that the chat itself uses is loaded here. A
  // failure returns the usage status, like the other refusals before the flow starts.
  auto registry = context.load_registry();
  if (!registry) return fail(context, "Could not load Brask decision providers: " + registry.error(), usage_status);
  if (!context.flows.chat) return not_built(context, "chat");
  if (context.runtime.failure) return fail(context, "Could not start the AI runtime: " + *context.runtime.failure, 1);
  // The options and the id are moved into the command and must not be read here afterwards. The
  // command gets the reader that preamble used, so the chat's requests follow the key line on the
  // same input.
  ChatCommand command{std::move(*options),  std::move(*service),   std::move(session_id),
                      std::move(*registry), client::host_client(), input,
                      context.out};
  auto done = starting_threads([&] { return context.flows.chat(command); });
  if (!done) return fail(context, "Could not start the AI runtime: " + done.error(), 1);
  if (!*done) return fail(context, done->error().to_string(), 1);
  return 0;
}

int probe_command(std::span<const std::string> arguments, HostContext& context, InputLines& input) {
  auto pre = preamble(arguments, input);
  if (!pre) return fail(context, pre.error(), usage_status);
  auto options =
      parse_run_options(pre->arguments, ParseMode::chat, std::move(pre->api_key), context.env, stored_sources(context));
  if (!options) return fail(context, options.error(), usage_status);
  if (!context.flows.probe) return not_built(context, "probe-model");
  // The flow and the options are copied into the task because it runs on another thread. A runtime
  // failure needs no check here, since run_with_deadline looks at it first.
  auto timed = run_with_deadline<ProbeModelReport>(
      [probe = context.flows.probe, options = *options](std::stop_token stop) { return probe(options, stop); },
      context.settings.probe_limit, context.runtime);
  if (!timed) return fail(context, "Could not start the AI runtime: " + timed.error(), 1);
  if (!timed->value)
    return fail(context,
                "Model compatibility test timed out after " + std::to_string(probe_limit_seconds) + " seconds.", 1);
  const auto& report = *timed->value;
  // The report is printed whether or not the model was verified; the status alone tells the two
  // apart. It is 1 as well when the report cannot be written.
  return result(context, encode_probe_report(report), report.status == ProbeModelStatus::verified ? 0 : 1);
}

// Once the options are parsed, failures are put into the report's error field and printed as a
// result with status 1, so the reader of the output still gets a report. The one exception is a
// flow that is not built, which goes to the error stream.
int models_command(std::span<const std::string> arguments, HostContext& context, InputLines& input) {
  auto pre = preamble(arguments, input);
  if (!pre) return fail(context, pre.error(), usage_status);
  auto options = parse_models_options(pre->arguments, context.env);
  if (!options) return fail(context, options.error(), usage_status);
  ModelDiscoveryReport report{
      options->provider, {requires_api_key(options->provider), pre->api_key.has_value()}, {}, std::nullopt};
  // Encodes the report at the moment of the call, so the models or the error must be set before
  // it.
  const auto answer = [&](int status) { return result(context, encode_model_discovery(report), status); };
  // A provider that needs a key is turned away before any thread starts. The only key that counts
  // here is the one read by preamble.
  if (report.credential.required && !report.credential.available) {
    report.error = "Enter an API key, then refresh.";
    return answer(1);
  }
  if (!context.flows.discover) return not_built(context, "models");
  if (context.runtime.failure) {
    report.error = "Could not start model discovery: " + *context.runtime.failure;
    return answer(1);
  }
  // The key can be moved away because the report holds only whether there was one.
  auto outcome =
      wait_for_model_discovery(context.flows, options->provider, std::move(pre->api_key), std::move(options->base_url),
                               context.settings.discovery_limit, context.runtime);
  if (!outcome) {
    report.error = "Could not start model discovery: " + outcome.error();
    return answer(1);
  }
  // Three outcomes are possible: a list of models, which may be empty and still gives 0, a
  // discovery error, or the timeout handled by the last branch.
  if (auto* models = std::get_if<std::vector<DiscoveredModel>>(&*outcome)) {
    report.models = std::move(*models);
    return answer(0);
  }
  if (const auto* error = std::get_if<ModelDiscoveryError>(&*outcome))
    report.error = error->to_string();
  else
    report.error = "Model discovery timed out after " + std::to_string(discovery_limit_seconds) + " seconds.";
  return answer(1);
}

// Status 0 needs both a reply and an overall status of "ok". Any other overall status is still
// printed in full, but gives 1.
int check_ilvo_command(HostContext& context) {
  auto status = probe_agent(client::host_client());
  if (!status) return fail(context, status.error().to_string(), 1);
  // The browser's texts: C1 controls and DEL as JSON escapes, the same
  // value for a JSON reader, and nothing a terminal acts on.
  std::string text = encode_agent_status(*status);
  kit::json::make_line_safe(text);
  return result(context, kit::text::terminal_text(text, kit::text::TerminalLines::many),
                status->overall_status == "ok" ? 0 : 1);
}

int tools_command(HostContext& context) {
  if (!context.flows.tool_catalog) return not_built(context, "tools");
  return result(context, kit::json::to_text(context.flows.tool_catalog()), 0);
}

}  // namespace

// The command line overrides the environment, and a repeated option keeps its last value. With
// neither source naming a provider, "openai" is used.
std::expected<ModelsOptions, std::string> parse_models_options(std::span<const std::string> arguments,
                                                               const Environment& env) {
  std::string provider = env.get("ILVO_AI_PROVIDER").value_or("openai");
  std::optional<std::string> base_url = env.get("ILVO_AI_BASE_URL");
  // Options come in pairs of name and value. For --provider ollama --base-url, the second round
  // has i = 2 and finds no element 3, so it reports a missing value. The base URL is created only
  // when its own option is met, so otherwise it stays unset or as the environment gave it.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (option != "--provider" && option != "--base-url") return std::unexpected("unknown models option: " + option);
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::unexpected(option + " requires a value");
    (option == "--provider" ? provider : base_url.emplace()) = arguments[i + 1];
  }
  const auto kind = parse_provider_kind(provider);
  if (!kind) return std::unexpected(unsupported_provider_message(provider));
  // This covers a base URL from the environment as well as one from the command line.
  if (base_url) {
    if (auto checked = require_non_blank(*base_url, "base URL"); !checked) return std::unexpected(checked.error());
  }
  // This kind has no endpoint to fall back on here. A value from ILVO_AI_BASE_URL satisfies the
  // test too, although the message names only the option.
  if (*kind == ProviderKind::openai_compatible && !base_url)
    return std::unexpected("openai-compatible model discovery requires --base-url");
  return ModelsOptions{*kind, std::move(base_url)};
}

// Flattens the layers of run_with_deadline into one outcome. Its own error is kept for a discovery
// that never started; timeout, discovery error and models are all successful returns.
// flows.discover must be set, which models_command checks beforehand.
std::expected<DiscoveryOutcome, std::string> wait_for_model_discovery(const Flows& flows, ProviderKind kind,
                                                                      std::optional<std::string> api_key,
                                                                      std::optional<std::string> base_url,
                                                                      std::chrono::milliseconds limit,
                                                                      const RuntimeSeam& runtime) {
  // The lambda is mutable so that it can move the key and the URL out of its captures, so it is
  // good for a single call.
  auto timed = run_with_deadline<DiscoveryResult>(
      [discover = flows.discover, kind, key = std::move(api_key), url = std::move(base_url)](
          std::stop_token stop) mutable { return discover(kind, std::move(key), std::move(url), stop); },
      limit, runtime);
  if (!timed) return std::unexpected(timed.error());
  if (!timed->value) return DiscoveryOutcome{DiscoveryTimedOut{}};
  // The order of the tests matters: the optional must be known to hold a value before the expected
  // inside it is examined.
  if (!*timed->value) return DiscoveryOutcome{std::move(timed->value->error())};
  return DiscoveryOutcome{std::move(**timed->value)};
}

// Any reply counts as success here, whatever health it reports; judging the overall status is left
// to the caller. Only a failed call becomes an error.
std::expected<AgentStatusOutput, IlvoToolError> probe_agent(const client::IlvoClient& client) {
  auto reply = client.status();
  if (!reply) return std::unexpected(IlvoToolError::rpc(std::move(reply.error())));
  return AgentStatusOutput{reply->request_id, std::move(reply->data.overall_status), reply->data.running_count,
                           reply->data.total_count, std::move(reply->data.checks)};
}

// Failures are written as JSON lines of type "error" to standard output, not to the error stream,
// so a reader of this line protocol meets them in the same format. Each of them returns 1.
int run_evaluate(HostContext& context) {
  const auto error_line = [&](std::string_view message) {
    kit::json::Object line;
    line.insert_or_assign("type", kit::json::Value("error"));
    line.insert_or_assign("message", kit::json::Value(std::string(message)));
    write_line(context.out, kit::json::to_text(kit::json::Value(std::move(line))));
    return 1;
  };
  if (context.runtime.failure) return error_line("Could not start the decision runtime.");
  if (!context.flows.evaluate_worker) return error_line("The evaluate worker is not built yet.");
  auto done = starting_threads([&] { return context.flows.evaluate_worker(); });
  // The system's own text is dropped here, so a failed thread start reads the same as the runtime
  // failure above.
  if (!done) return error_line("Could not start the decision runtime.");
  if (!*done) return error_line(done->error());
  return 0;
}

// A loader already present in the context is kept, which lets a caller supply its own. The default
// one captures the timeout by value and so holds no reference to the context.
int dispatch_command(std::span<const std::string> arguments, HostContext& context) {
  if (!context.load_registry)
    context.load_registry = [timeout = context.settings.registry_timeout] { return load_provider_registry(timeout); };
  // Shows the same text as --help, but returns the usage status, because no command was given.
  if (arguments.empty()) {
    write_line(context.out, usage_text);
    return usage_status;
  }
  const std::string& command = arguments.front();
  const auto rest = arguments.subspan(1);
  // Help and version ignore further arguments, as they are tested before rest is looked at.
  if (command == "-h" || command == "--help") return result(context, usage_text, 0);
  if (command == "-V" || command == "--version") return result(context, "ilvo-ai-host " + std::string(host_version), 0);
  // These three take no arguments. With one, as in "tools x", none of them matches and the call
  // ends as an unknown command. They also return before the input reader is created.
  if (rest.empty()) {
    if (command == "tools") return tools_command(context);
    if (command == "check-ilvo") return check_ilvo_command(context);
    if (command == "evaluate") return run_evaluate(context);
  }
  // One reader over standard input for the whole command: the key line, then
  // whatever the command reads after it.
  InputLines input(context.in);
  if (command == "run") return run_command(rest, context, input);
  if (command == "chat") return chat_command(rest, context, input);
  if (command == "probe-model") return probe_command(rest, context, input);
  if (command == "models") return models_command(rest, context, input);
  return fail(context, "unknown command; run `ilvo-ai-host --help`", usage_status);
}

}  // namespace ilvo::host
