// The dispatcher in process, with doubles for the flows and the registry:
// standard input is a pipe, standard output and error are memory files.
#include "ilvo/host/dispatch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace ilvo::host {
namespace {

using namespace std::chrono_literals;

// What one run of the command left behind. The status starts at -1, a value that no test here
// expects, so an Outcome that was not filled in cannot pass for a result.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Takes over the descriptor: it rewinds first, because the command's writes left the shared offset
// at the end, and closes it afterwards, so a given descriptor can be read back once.
std::string read_file(int fd) {
  std::string all;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  // Ends on 0 (end of file) and on -1 (a failed read) alike, and returns what was gathered until
  // then.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

// A test sets the fields, then calls run(), as often as it likes. Each call makes a fresh pipe and
// fresh memory files, while the flows, env, input, limits and runtime failure stay as the previous
// call left them.
struct Harness {
  // Tests set flows, settings and runtime here directly. The members env, load_registry, in, out
  // and err are overwritten by run(), so a value put there beforehand is lost; use the harness
  // fields instead.
  HostContext context;
  std::map<std::string, std::string, std::less<>> env;
  // Present by default, so the load succeeds with a default-made registry. Reset it to make
  // load_registry answer with its error.
  std::optional<brask::config::Registry> registry = brask::config::Registry{};
  // Written in one go, after which the pipe is closed, so the command meets end of input behind
  // it. Keep it smaller than a pipe's capacity: a command that does not read would otherwise leave
  // the writer blocked, and run() waiting for it.
  std::string input;
  std::chrono::milliseconds input_delay{0};  // the input is written after this long

  Harness() {
    context.secrets = std::make_shared<platform::MemorySecretStore>();
    // Out of reach of any answer however slow the machine: a test that
    // waits for a limit to pass sets a short one itself.
    context.settings = {.probe_limit = 1h, .discovery_limit = 1h, .registry_timeout = 1h};
  }

  Outcome run(std::vector<std::string> args) {
    context.env = Environment::fixed(env);
    // Looks at registry when the command calls it, not when it is installed. It holds this, so the
    // harness has to stay where it is as long as the context is in use.
    context.load_registry = [this]() -> RegistryResult {
      if (!registry) return std::unexpected("Could not load Models from Ilvo: refused");
      return *registry;
    };
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    // The input comes from a thread of its own so that dispatch_command can already be waiting on
    // the pipe while input_delay passes. Closing the write end is what gives the command its end
    // of input.
    std::jthread writer([&, fd = in[1]] {
      std::this_thread::sleep_for(input_delay);
      [[maybe_unused]] auto n = ::write(fd, input.data(), input.size());
      ::close(fd);
    });
    context.in = in[0];
    // Memory files rather than pipes: nobody reads the output until the command has returned, and
    // a full pipe would block it.
    context.out = ::memfd_create("out", 0);
    context.err = ::memfd_create("err", 0);
    Outcome o;
    // May throw, as the last case of HostRuntime expects. The jthread then joins while the stack
    // unwinds, so the writer does not outlive the input it reads.
    o.status = dispatch_command(args, context);
    // The join comes before the read end is closed. In the other order a late write would find a
    // pipe without a reader, and the SIGPIPE would end the test program.
    writer.join();
    ::close(in[0]);
    o.out = read_file(context.out);
    o.err = read_file(context.err);
    return o;
  }
};

// A discovery double that waits for its stop token.
DiscoveryResult silent(ProviderKind, std::optional<std::string>, std::optional<std::string>, std::stop_token stop) {
  while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
  // A complete answer, but given after the stop. The "silent" row of WaitOutcomes expects an empty
  // model list with the time-out error, so this late model must not show up in the output.
  return std::vector<DiscoveredModel>{{"late", "Late", std::nullopt, {}, {}}};
}

// Status 64 marks a command line that is refused. Help and version ignore trailing words, whereas
// "tools", "evaluate" and "check-ilvo" followed by any argument, even an empty one, count as
// unknown commands. Matching is by case: "Run" is unknown too.
TEST(HostDispatch, CommandTableAndUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
    // When true, the expected output is usage_text with a newline and the row's own out is not
    // looked at.
    bool usage_out;
    std::string out, err;
  } cases[] = {
      {{}, 64, true, "", ""},
      {{"--help", "extra", "words"}, 0, true, "", ""},
      {{"-h"}, 0, true, "", ""},
      {{"-V", "x"}, 0, false, "ilvo-ai-host 0.0.1\n", ""},
      {{"--version"}, 0, false, "ilvo-ai-host 0.0.1\n", ""},
      {{"tools", "x"}, 64, false, "", "unknown command; run `ilvo-ai-host --help`\n"},
      {{"evaluate", "x"}, 64, false, "", "unknown command; run `ilvo-ai-host --help`\n"},
      {{"check-ilvo", ""}, 64, false, "", "unknown command; run `ilvo-ai-host --help`\n"},
      {{"Run"}, 64, false, "", "unknown command; run `ilvo-ai-host --help`\n"},
      {{"tools"}, 1, false, "", "ilvo-ai-host tools is not built yet\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto o = h.run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args.size();
    EXPECT_EQ(o.out, c.usage_out ? std::string(usage_text) + "\n" : c.out);
    EXPECT_EQ(o.err, c.err);
  }
  Harness h;
  // The rows above left this flow unset and got "not built yet" with status 1. Once it is set, its
  // JSON value is printed compactly on one line.
  h.context.flows.tool_catalog = [] { return kit::json::Value(kit::json::Array{kit::json::Value("t")}); };
  EXPECT_EQ(h.run({"tools"}).out, "[\"t\"]\n");
}

// These errors go to standard error as plain text with status 64 and leave standard output empty,
// unlike the failures in the next test, which answer in JSON. A provider from ILVO_AI_PROVIDER is
// checked like one from --provider: "nope" gets the same message either way.
TEST(HostModels, OptionErrorsAreUsageErrors) {
  const std::string unsupported =
      "; expected openai, openai-compatible, openrouter, qeth, tarnel, anthropic, gemini, ollama, or ilvo\n";
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, {"models", "--provider"}, "--provider requires a value\n"},
      {{}, {"models", "--provider", ""}, "--provider requires a value\n"},
      {{}, {"models", "--model", "m"}, "unknown models option: --model\n"},
      {{}, {"models", "--provider", "ollama", "extra"}, "unknown models option: extra\n"},
      {{}, {"models", "--provider", "Ollama"}, "unsupported provider \"Ollama\"" + unsupported},
      {{{"ILVO_AI_PROVIDER", "nope"}}, {"models"}, "unsupported provider \"nope\"" + unsupported},
      {{}, {"models", "--provider", "ollama", "--base-url", " "}, "base URL must not be empty\n"},
      {{{"ILVO_AI_PROVIDER", "openai-compatible"}},
       {"models"},
       "openai-compatible model discovery requires --base-url\n"},
      {{}, {"models", "--api-key-stdin", "--api-key-stdin"}, "--api-key-stdin may be supplied only once\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env = c.env;
    bool ran = false;
    // Accepts whatever arguments the flow is given, since it exists just to show through ran
    // whether a refused command line got as far as discovery.
    h.context.flows.discover = [&](auto...) {
      ran = true;
      return DiscoveryResult{};
    };
    const auto o = h.run(c.args);
    EXPECT_EQ(o.status, 64) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(ran);
  }
}

// Both failures are met before discovery starts and still print a whole report with status 1. The
// first provider needs a key and none was supplied; the second needs none, so it gets past that
// check to the start of the runtime.
TEST(HostModels, MissingKeyAndRuntimeFailureAnswerInJson) {
  Harness h;
  // Not reset between the two runs, so the last check covers both.
  bool ran = false;
  h.context.flows.discover = [&](auto...) {
    ran = true;
    return DiscoveryResult{};
  };
  auto o = h.run({"models", "--provider", "anthropic"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.out,
      R"({"provider":"anthropic","credential":{"required":true,"available":false},"models":[],"error":"Enter an API key, then refresh."})"
      "\n");
  EXPECT_FALSE(ran);

  // A failure set here makes the command behave as though its runtime could not start; the text is
  // appended to the error message.
  h.context.runtime.failure = "Resource temporarily unavailable";
  h.env = {{"ILVO_AI_PROVIDER", "tarnel"}};
  o = h.run({"models"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.out,
      R"({"provider":"tarnel","credential":{"required":false,"available":false},"models":[],"error":"Could not start model discovery: Resource temporarily unavailable"})"
      "\n");
  EXPECT_FALSE(ran);
}

TEST(HostModels, WaitOutcomes) {
  const auto model = DiscoveredModel{"qeth-latest", "Qeth", std::nullopt, ModelVerification::unverified,
                                     CapabilitySupport::unsupported};
  // Stops right after "models": so that a row adds the list and the end of the object: head +
  // "[]}" is an empty answer without an error.
  const std::string head = R"({"provider":"qeth","credential":{"required":true,"available":true},"models":)";
  const struct {
    std::string name;
    // The flow's own type, so that a row can hold either the plain function silent or a lambda.
    decltype(Flows::discover) discover;
    std::chrono::milliseconds limit;
    int status;
    std::string out;
    // Sets runtime.run_inline for the row. Together with a limit of 0ms it gives the case where
    // answer and deadline are both there at the first check; rows that leave it out get false.
    bool ready_at_the_check = false;
  } cases[] = {
      {"silent: stopped at the limit", silent, 300ms, 1,
       head + R"([],"error":"Model discovery timed out after 15 seconds."})"},
      // A limit of an hour: these answers must not wait for it.
      {"failing early",
       [](auto...) {
         return DiscoveryResult(std::unexpected(
             ModelDiscoveryError{ModelDiscoveryError::Kind::configure, ProviderKind::qeth, "HTTP 401"}));
       },
       1h, 1, head + R"([],"error":"Could not configure qeth model discovery: HTTP 401"})"},
      {"empty", [](auto...) { return DiscoveryResult(std::vector<DiscoveredModel>{}); }, 1h, 0, head + "[]}"},
      {"listed", [&](auto...) { return DiscoveryResult(std::vector<DiscoveredModel>{model}); }, 1h, 0,
       head +
           R"([{"id":"qeth-latest","display_name":"Qeth","verification":"unverified","supports_tools":"unsupported"}]})"},
      // The answer is there when the wait first checks, and the limit has
      // already passed by then: the answer wins.
      {"ready at the deadline", [](auto...) { return DiscoveryResult(std::vector<DiscoveredModel>{}); }, 0ms, 0,
       head + "[]}", true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.input = "qk-1\n";
    // The limit governs the wait but not the wording: the first row waits 300ms and still reports
    // "timed out after 15 seconds", because that text is fixed.
    h.context.settings.discovery_limit = c.limit;
    h.context.runtime.run_inline = c.ready_at_the_check;
    std::optional<std::string> seen_key;
    // Wraps the row's double to note the key before passing everything on, the stop token
    // included, without which silent would not return.
    h.context.flows.discover = [&, inner = c.discover](ProviderKind k, std::optional<std::string> key,
                                                       std::optional<std::string> url, std::stop_token stop) {
      seen_key = key;
      return inner(k, key, url, stop);
    };
    const auto o = h.run({"models", "--provider", "qeth", "--api-key-stdin"});
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out + "\n") << c.name;
    // The line "qk-1\n" arrives without its newline. As seen_key starts out empty, this also
    // proves that discovery was called in the row.
    EXPECT_EQ(seen_key, "qk-1") << c.name;
  }
}

// The limit has to start once the key has been read. Were it counted from the start of the
// command, 2000ms would be over when the key arrives at 2500ms, and the output would hold the
// time-out error instead of the empty list.
TEST(HostModels, WaitingForTheKeyLineDoesNotCountAgainstTheLimit) {
  Harness h;
  h.context.settings.discovery_limit = 2000ms;  // room for the answer once the key is in
  h.input = "key\n";
  h.input_delay = 2500ms;  // longer than the whole limit
  h.context.flows.discover = [](auto...) { return DiscoveryResult(std::vector<DiscoveredModel>{}); };
  const auto o = h.run({"models", "--provider", "openai", "--api-key-stdin"});
  EXPECT_EQ(o.out, R"({"provider":"openai","credential":{"required":true,"available":true},"models":[]})"
                   "\n");
  EXPECT_EQ(o.status, 0);
}

// A finished probe prints its report whatever the status, and only verified gives 0. A probe that
// runs into the limit prints no report, just a line on standard error.
TEST(HostProbe, ReportStatusesAndTimeout) {
  const struct {
    ProbeModelStatus status;
    int want;
  } cases[] = {
      {ProbeModelStatus::verified, 0}, {ProbeModelStatus::unsupported, 1}, {ProbeModelStatus::transient_failure, 1}};
  for (const auto& c : cases) {
    Harness h;
    h.context.flows.probe = [&](const RunOptions& o, std::stop_token) {
      return ProbeModelReport{o.provider, o.model, c.status, true, "DONE", std::nullopt};
    };
    const auto o = h.run({"probe-model", "--provider", "ollama", "--model", "llama"});
    EXPECT_EQ(o.status, c.want);
    EXPECT_TRUE(o.out.starts_with(R"({"provider":"ollama","model":"llama","status":)")) << o.out;
  }
  Harness h;
  // Short so that the test ends soon. The message below says 60 seconds all the same, since its
  // text does not follow the setting.
  h.context.settings.probe_limit = 500ms;
  // Atomic because the flow sets it and may run on another thread than the test.
  std::atomic<bool> stopped = false;
  h.context.flows.probe = [&](const RunOptions& o, std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    // Set after the stop was seen and before the report is returned. The report says verified, yet
    // the run must end with status 1 and no output, so a report that comes after the limit is
    // dropped.
    stopped = true;
    return ProbeModelReport{o.provider, o.model, ProbeModelStatus::verified, true, "DONE", std::nullopt};
  };
  auto o = h.run({"probe-model", "--provider", "ollama", "--model", "llama"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Model compatibility test timed out after 60 seconds.\n");
  EXPECT_TRUE(stopped);  // stopped and joined before the command ended

  // The flow above is still installed and would wait for its stop. Status 64 instead of the
  // time-out shows that the extra word is refused before any probe counts.
  o = h.run({"probe-model", "--provider", "ollama", "--model", "llama", "word"});
  EXPECT_EQ(o.status, 64);
  EXPECT_EQ(o.err, "chat does not accept a prompt argument\n");

  h.context.runtime.failure = "no threads";
  o = h.run({"probe-model", "--provider", "ollama", "--model", "llama"});
  EXPECT_EQ(o.err, "Could not start the AI runtime: no threads\n");
  EXPECT_EQ(o.status, 1);
}

TEST(HostRun, PromptAnswerAndFailure) {
  Harness h;
  RunOptions seen;
  h.context.flows.run = [&](const RunOptions& o, const client::IlvoClient&) -> std::expected<std::string, RunError> {
    seen = o;
    // Calling front() needs at least one prompt word, which every command line in this test
    // supplies.
    if (o.prompt_words.front() == "fail") return std::unexpected(RunError::agent("stopped"));
    return "answer";
  };
  // The separator is dropped and what follows it is taken as prompt text even with leading dashes:
  // "find", "--", "--flights" becomes the two words "find" and "--flights".
  auto o = h.run({"run", "--provider", "ollama", "--model", "m", "find", "--", "--flights"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "answer\n");
  EXPECT_EQ(seen.prompt_words, (std::vector<std::string>{"find", "--flights"}));
  o = h.run({"run", "--provider", "ollama", "--model", "m", "fail"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "The agent run failed: stopped\n");
  h.context.runtime.failure = "no threads";
  o = h.run({"run", "--provider", "ollama", "--model", "m", "x"});
  EXPECT_EQ(o.err, "Could not start the AI runtime: no threads\n");
  EXPECT_EQ(o.status, 1);
}

// A flow whose thread cannot start (std::thread throws EAGAIN) is the runtime
// failing to start; any other exception stays an internal fault.
TEST(HostRuntime, AThreadThatCannotStartIsARuntimeFailure) {
  const auto no_thread = [] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  Harness h;
  // Needed by the chat run below: without a Keychain reference chat ends with status 64 before its
  // flow is called, and the exception would not be thrown.
  h.env = {{"ILVO_MODELS_KEYCHAIN_SERVICE", "svc"}};
  h.context.flows.run = [&](const RunOptions&, const client::IlvoClient&) -> std::expected<std::string, RunError> {
    no_thread();
    return "never";
  };
  h.context.flows.chat = [&](ChatCommand&) -> std::expected<void, RunError> {
    no_thread();
    return {};
  };
  h.context.flows.evaluate_worker = [&]() -> std::expected<void, std::string> {
    no_thread();
    return {};
  };
  auto o = h.run({"run", "--provider", "ollama", "--model", "m", "x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Could not start the AI runtime: Resource temporarily unavailable\n");
  o = h.run({"chat", "--global", "--provider", "ollama", "--model", "m"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Could not start the AI runtime: Resource temporarily unavailable\n");
  o = h.run({"evaluate"});
  EXPECT_EQ(o.status, 1);
  // Unlike run and chat, evaluate reports on standard output and leaves the system's reason out of
  // its message.
  EXPECT_EQ(o.out, R"({"type":"error","message":"Could not start the decision runtime."})"
                   "\n");

  // The same exception type with another code. It must leave dispatch_command, which shows that
  // the code is examined and not just the type.
  h.context.flows.run = [&](const RunOptions&, const client::IlvoClient&) -> std::expected<std::string, RunError> {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  };
  EXPECT_THROW(h.run({"run", "--provider", "ollama", "--model", "m", "x"}), std::system_error);
}

// Everything that fails up to and including the registry load is a usage error with status 64, and
// the chat flow is not called. In the first row "--bogus" stands before "--global", yet the clash
// of the two session flags is what gets reported.
TEST(HostChat, UsageErrorsUpToTheRegistryLoad) {
  const std::map<std::string, std::string, std::less<>> keychain = {{"ILVO_MODELS_KEYCHAIN_SERVICE", "svc"}};
  const struct {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> args;
    bool registry_fails = false;
    std::string err;
  } cases[] = {
      {"both flags, whatever their order and what follows",
       keychain,
       {"chat", "--session-id", "s", "--bogus", "--global"},
       false,
       "--global and --session-id are mutually exclusive\n"},
      {"a bad option", keychain, {"chat", "--global", "--bogus"}, false, "unknown option: --bogus\n"},
      {"a key flag after the separator is a prompt word",
       keychain,
       {"chat", "--", "--api-key-stdin"},
       false,
       "chat does not accept a prompt argument\n"},
      {"blank session",
       keychain,
       {"chat", "--provider", "ollama", "--model", "m", "--session-id", "  "},
       false,
       "chat requires --global, --session-id or ILVO_SESSION_ID\n"},
      {"no session at all",
       keychain,
       {"chat", "--provider", "ollama", "--model", "m"},
       false,
       "chat requires --global, --session-id or ILVO_SESSION_ID\n"},
      {"no Keychain reference even with a key",
       {},
       {"chat", "--global", "--api-key-stdin", "--model", "m"},
       false,
       "Ilvo requires an explicit Models Keychain reference\n"},
      {"blank Keychain reference",
       {{"ILVO_MODELS_KEYCHAIN_SERVICE", " "}},
       {"chat", "--global", "--provider", "ollama", "--model", "m"},
       false,
       "Ilvo requires an explicit Models Keychain reference\n"},
      {"registry not loadable",
       keychain,
       {"chat", "--global", "--provider", "ollama", "--model", "m"},
       true,
       "Could not load Brask decision providers: Could not load Models from Ilvo: refused\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env = c.env;
    // Gives the row with --api-key-stdin a key to read, so that its error comes from the missing
    // Keychain reference and not from a missing key.
    h.input = "sk\n";
    if (c.registry_fails) h.registry.reset();
    bool ran = false;
    h.context.flows.chat = [&](ChatCommand&) -> std::expected<void, RunError> {
      ran = true;
      return {};
    };
    const auto o = h.run(c.args);
    EXPECT_EQ(o.status, 64) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_FALSE(ran) << c.name;
  }
}

// The key and the chat share standard input, so reading the key must not swallow what follows it:
// "sk-chat" becomes the key and the JSON line is still there for the flow, newline included.
TEST(HostChat, WorkspaceChatGetsTheLinesAfterTheKey) {
  Harness h;
  h.env = {{"ILVO_MODELS_KEYCHAIN_SERVICE", "svc"}, {"ILVO_SESSION_ID", "from-env"}};
  h.input = "sk-chat\n{\"type\":\"prompt\"}\n";
  std::string first_line;
  // Starts with a value so that the empty one checked below can only have come from the flow.
  std::optional<std::string> session = "unset";
  std::optional<std::string> key;
  h.context.flows.chat = [&](ChatCommand& r) -> std::expected<void, RunError> {
    session = r.session_id;
    key = r.options.api_key;
    first_line = r.input.read_line(1u << 20).value().value_or("");
    return {};
  };
  // The flag wins over ILVO_SESSION_ID, so no session id is passed on. Giving --global twice is
  // accepted, whereas a second --api-key-stdin is an error.
  const auto o = h.run({"chat", "--global", "--api-key-stdin", "--provider", "openai", "--model", "gpt", "--global"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(session, std::nullopt);
  EXPECT_EQ(key, "sk-chat");
  EXPECT_EQ(first_line, "{\"type\":\"prompt\"}\n");
}

TEST(HostEvaluate, FailureLinesGoToStandardOutput) {
  const struct {
    std::optional<std::string> runtime_failure;
    std::expected<void, std::string> worker;
    int status;
    std::string out;
  } cases[] = {
      {"x",
       {},
       1,
       R"({"type":"error","message":"Could not start the decision runtime."})"
       "\n"},
      {std::nullopt, std::unexpected(std::string("bad \"request\"\n\t\x01 line")), 1,
       R"({"type":"error","message":"bad \"request\"\n\t\u0001 line"})"
       "\n"},
      {std::nullopt, {}, 0, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.context.runtime.failure = c.runtime_failure;
    bool ran = false;
    h.context.flows.evaluate_worker = [&] {
      ran = true;
      return c.worker;
    };
    const auto o = h.run({"evaluate"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    // Tests whether a failure is present, not what it says: the worker runs exactly when the
    // runtime could start.
    EXPECT_EQ(ran, !c.runtime_failure);
  }
}

}  // namespace
}  // namespace ilvo::host
