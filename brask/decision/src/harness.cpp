// The evaluate worker. No async runtime: the decision runs on a jthread and
// the main thread polls, at once, the decision's completion, standard input
// (bytes already buffered count as ready), a self-pipe fed by the SIGTERM and
// SIGINT handlers and the deadline; among the waits ready at one wake-up the
// winner is drawn at random, so none has priority over another.
#include "brask/decision/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "brask/decision/local.h"
#include "brask/decision/openai.h"
#include "brask/decision/qeth.h"
#include "kit/sys/environment.h"
#include "kit/sys/private_stdin.h"
#include "kit/sys/protocol_line.h"
#include "kit/sys/write_line.h"

namespace brask::decision::harness {

namespace {

// Reads errno, so it has to run straight after the failed call, before another call can overwrite
// it.
std::string system_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The first invalid UTF-8 sequence, named by its length and byte position.
std::optional<std::string> utf8_fault(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it reads and makes c negative on an ill-formed one, so i -
    // start is the length to report. For the bytes 61 FF 62 the second round starts at 1 and ends
    // at 2: 1 byte from index 1.
    U8_NEXT(s, i, length, c);
    if (c < 0)
      return "invalid utf-8 sequence of " + std::to_string(i - start) + " bytes from index " + std::to_string(start);
  }
  return std::nullopt;
}

// Global because a signal handler is given no context of its own. The handler writes to the second
// descriptor and run_worker polls the first.
int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
  // The handler may interrupt code that is about to read errno, so the write below must not leave
  // its own value there.
  const int saved = errno;
  const char b = 1;
  // The pipe is non-blocking: once it is full the byte is dropped and the handler does not hang.
  // Nothing is lost by that, since the bytes already waiting keep the read end ready.
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &b, 1);
  errno = saved;
}

DecisionResult<void> install_signal_handlers() {
  // The pipe has to exist before the handlers do, as a signal may arrive right after sigaction and
  // the handler would then write to descriptor -1.
  if (::pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return fail(system_text("Could not create the signal pipe"));
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes resume by themselves, but poll still returns EINTR under
  // SA_RESTART, which the loop in run_worker allows for.
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT})
    if (::sigaction(sig, &action, nullptr) != 0) return fail(system_text("Could not install a signal handler"));
  return {};
}

// The keys go in without a duplicate check, so a caller must pass distinct names.
Value line_of(std::initializer_list<std::pair<std::string_view, Value>> members) {
  kit::json::Object o;
  for (const auto& [k, v] : members) o.push_back_unchecked(std::string(k), v);
  return Value(std::move(o));
}

// The decision's thread and its one result, handed over through a pipe that
// the main thread polls.
struct DecisionTask {
  int done[2] = {-1, -1};
  std::mutex m;
  std::optional<DecisionResult<DecisionResponse>> result;
  std::jthread thread;

  // The stop request lets a remote exchange end early, where a bare join would wait for it to run
  // its course. The pipe is closed after the join, so the thread cannot write to a descriptor
  // number that has been closed and perhaps reused.
  ~DecisionTask() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    for (int fd : done)
      if (fd >= 0) ::close(fd);
  }
};

enum class Wait { decision, timer, input, signal };

}  // namespace

WorkerSettings settings_from_environment() {
  WorkerSettings settings;
  // Both only shorten the built-in limits.
  using kit::sys::env_millis;
  if (auto v = env_millis("ILVO_DECISION_TIME_LIMIT_MS", settings.time_limit)) settings.time_limit = *v;
  if (auto v = env_millis("ILVO_DECISION_HTTP_TIMEOUT_MS", settings.remote.timeout)) settings.remote.timeout = *v;
  settings.local = local::tarnel_factory();
  return settings;
}

// Builds the backend the input names, then checks the request, evaluates it and checks the
// response. The key and store checks overlap with HarnessInput::validate, but a missing key for a
// remote backend is refused here and not there.
DecisionResult<DecisionResponse> evaluate_input(const HarnessInput& input, const WorkerSettings& settings,
                                                std::stop_token stop) {
  std::unique_ptr<DecisionModel> backend;
  if (const auto* qeth = std::get_if<QethBackend>(&input.backend)) {
    if (!input.api_key) return fail("Qeth requires an API key.");
    auto built =
        build_qeth_client(*input.api_key, qeth->endpoint ? *qeth->endpoint : default_qeth_endpoint(), settings.remote);
    if (!built) return std::unexpected(std::move(built.error()));
    backend = std::make_unique<Qeth>(std::move(*built));
  } else if (const auto* oa = std::get_if<OpenaiBackend>(&input.backend)) {
    if (!input.api_key) return fail("OpenAI Decisions requires an API key.");
    auto built = openai::OpenAI::with_endpoint(
        *input.api_key, oa->endpoint ? *oa->endpoint : openai::default_endpoint(), settings.remote);
    if (!built) return std::unexpected(std::move(built.error()));
    backend = std::make_unique<openai::OpenAI>(std::move(*built));
  } else {
    if (input.api_key) return fail("Local decision models do not use an API key.");
    if (!input.model_store) return fail("Local decisions require an explicit modelStore.");
    auto store = config::ModelStore::from_configuration(*input.model_store);
    if (!store) return fail(store.error().message);
    if (!settings.local) return fail("Local decision models are not available in this build.");
    auto built = settings.local(std::move(*store));
    if (!built) return std::unexpected(std::move(built.error()));
    backend = std::move(*built);
  }
  if (auto valid = input.request.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto response = backend->evaluate(input.request, stop);
  if (!response) return response;
  // The response is held against the request whichever backend produced it, so a local model's
  // answer meets the same rules as a remote one.
  if (auto checked = response->validate_for(input.request); !checked)
    return std::unexpected(std::move(checked.error()));
  return response;
}

void emit(const Value& line) { kit::sys::write_line(STDOUT_FILENO, kit::json::to_text(line)); }

// Returns an error for trouble met before a winner is drawn. After that the outcome goes out as
// one line on standard output and the return value is success, even when the line reports a failed
// decision or a passed deadline.
DecisionResult<void> run_worker(const WorkerSettings& settings) {
  auto stdin_reader = kit::sys::PrivateStdin::create();
  if (!stdin_reader) return fail(std::move(stdin_reader.error().message));
  kit::sys::BufferedInput in([&](std::span<char> buffer) { return stdin_reader->read(buffer); });
  auto line = in.read_protocol_line(max_input_line_bytes);
  if (!line) return fail(std::move(line.error().message));
  if (!*line) return fail("Missing decision request.");
  if (auto fault = utf8_fault(**line)) return fail(std::move(*fault));
  auto input = parse_harness_input(**line);
  if (!input) return fail("Invalid decision request.", input.error().to_string());
  if (auto valid = input->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Until this point SIGTERM and SIGINT keep the disposition the process started with, so a signal
  // during the read of the request does not produce a "cancelled" line.
  if (auto installed = install_signal_handlers(); !installed) return installed;

  const bool local = std::holds_alternative<TarnelBackend>(input->backend);
  // The clock starts once the request has been read and checked, so time spent waiting for the
  // caller's line does not count against the limit.
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;

  auto task = std::make_unique<DecisionTask>();
  if (::pipe2(task->done, O_NONBLOCK | O_CLOEXEC) != 0) return fail(system_text("Could not create the decision pipe"));
  // The thread borrows input and settings from this frame. The task is declared after input and so
  // is destroyed before it on an early return, which joins the thread while both are still alive.
  task->thread = std::jthread([&input, &settings, t = task.get()](std::stop_token stop) {
    auto result = evaluate_input(*input, settings, stop);
    {
      // The result is stored before the byte is written, so a readable pipe means that result is
      // set and the decision case below may dereference it.
      std::lock_guard l(t->m);
      t->result = std::move(result);
    }
    const char b = 1;
    [[maybe_unused]] auto n = ::write(t->done[1], &b, 1);
  });

  std::mt19937 random(std::random_device{}());
  std::optional<Wait> winner;
  while (!winner) {
    const auto now = std::chrono::steady_clock::now();
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[3] = {{task->done[0], POLLIN, 0}, {signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Bytes that BufferedInput has already taken from the descriptor are invisible to poll. When
    // there are some, standard input is left out of the set and the call returns at once.
    const nfds_t count = in.has_buffered() ? 2 : 3;
    // One wait lasts at most a minute, which also keeps the value within an int. With 90 s left
    // the first poll gives up after 60 s with nothing ready and the next round waits for the other
    // 30 s.
    const int timeout = in.has_buffered() ? 0 : static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    // After EINTR the revents fields are still the zeros set above, so the loop normally goes
    // round again and then finds the handler's byte in the pipe.
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) return fail(system_text("Could not wait for the decision"));
    std::vector<Wait> ready;
    if (fds[0].revents) ready.push_back(Wait::decision);
    if (fds[1].revents) ready.push_back(Wait::signal);
    // A non-zero revents also covers end of input and hang-up, so closing standard input cancels
    // the decision just as a further byte does. The caller has to hold it open while it waits.
    if (in.has_buffered() || (count == 3 && fds[2].revents)) ready.push_back(Wait::input);
    if (std::chrono::steady_clock::now() >= deadline) ready.push_back(Wait::timer);
    if (!ready.empty()) winner = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
  }

  Value answer;
  switch (*winner) {
    case Wait::decision: {
      std::lock_guard l(task->m);
      auto& result = *task->result;
      // A failure passes on its message alone.
      answer = result ? line_of({{"type", "result"}, {"result", kit::json::to_value(*result)}})
                      : line_of({{"type", "error"}, {"message", Value(result.error().message)}});
      break;
    }
    case Wait::timer:
      answer = line_of({{"type", "error"}, {"message", Value(time_limit_message)}});
      break;
    case Wait::input:
    case Wait::signal:
      answer = line_of({{"type", "cancelled"}});
      break;
  }
  // Written before the thread is dealt with, so the caller does not wait for the join below to get
  // its answer.
  emit(answer);
  // A local decision cannot be cut off from outside; the process ends
  // without waiting for it.
  if (local && *winner != Wait::decision) ::_exit(0);
  task.reset();  // stops and joins a remote exchange
  return {};     // the reader goes with this frame and closes standard input
}

}  // namespace brask::decision::harness
