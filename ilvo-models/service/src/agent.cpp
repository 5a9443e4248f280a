#include "brask/models_service/agent.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "brask/models_service/records.h"
#include "kit/json/json.h"
#include "kit/sys/protocol_line.h"
#include "kit/text/utf8.h"

namespace brask::models_service {
namespace {

constexpr std::string_view providers_prefix = "providers.";

std::string quoted(std::string_view text) { return kit::json::to_text(std::string(text)); }

std::string error_line(std::string_view id, std::string_view message) {
  return "{\"id\":" + quoted(id) + ",\"type\":\"error\",\"message\":" + quoted(message) + "}";
}

// Writes every queued line whole and flushed. After a failed write the rest
// is drained unwritten so senders never block; the first failure is kept.
class Writer {
 public:
  Writer(OutputQueue& queue, int fd) : thread_([this, &queue, fd] { run(queue, fd); }) {}

  // Waits for the queue to close and drain.
  ServiceResult<void> finish() {
    if (thread_.joinable()) thread_.join();
    if (failure_) return std::unexpected(ServiceError{*failure_});
    return {};
  }

 private:
  void run(OutputQueue& queue, int fd) {
    while (auto line = queue.receive()) {
      if (failure_) continue;
      line->push_back('\n');
      std::string_view rest = *line;
      while (!rest.empty()) {
        const auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failure_ = std::string("Could not write to standard output: ") + std::strerror(n < 0 ? errno : EIO);
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  std::optional<std::string> failure_;
  std::thread thread_;
};

// `answered`, when given, is set just before the answer is queued: from
// then on the task only ends, and its id may be taken again.
void run_request(const Dispatcher& dispatch, const ModelsService& service, const ModelsRequest& request,
                 std::stop_token stop, OutputQueue& output, std::atomic<bool>* answered = nullptr) {
  auto value = dispatch(request.method, service, request.params, stop, request.id, output);
  ServiceResult<kit::json::Value> outcome =
      value ? required_result(std::move(*value)) : std::unexpected(std::move(value.error()));
  // A task cancelled mid-way queues nothing more: its cancelled line follows.
  if (stop.stop_requested()) return;
  if (answered) answered->store(true);
  output.send(envelope(request.id, outcome));
}

// Stops every task and waits for each; no lines are written for them.
struct Task {
  std::uint64_t number = 0;  // tells a reused id's task from the one before
  std::shared_ptr<std::atomic<bool>> answered;
  std::jthread thread;
};

void abort_all(std::map<std::string, Task>& active) {
  for (auto& [id, task] : active) task.thread.request_stop();
  active.clear();  // joins
}

}  // namespace

std::optional<ModelsRequest> parse_request(std::string_view line) {
  auto request = kit::json::from_text<ModelsRequest>(line);
  if (!request) return std::nullopt;
  return std::move(*request);
}

std::string refused_request_id(std::string_view line) {
  kit::json::Reader reader(line, kit::json::kMaxDepth, kit::json::OutOfRange::infinity);
  ModelsRequest request;
  if (!kit::json::Codec<ModelsRequest>::read(reader, request) || !reader.end()) return {};
  return std::move(request.id);
}

ServiceResult<kit::json::Value> required_result(std::optional<kit::json::Value> value) {
  if (!value) return std::unexpected(ServiceError{std::string(unknown_method_message)});
  return std::move(*value);
}

std::string envelope(std::string_view id, const ServiceResult<kit::json::Value>& outcome) {
  if (!outcome) return error_line(id, outcome.error().message);
  return "{\"id\":" + quoted(id) + ",\"type\":\"result\",\"result\":" + kit::json::to_text(*outcome) + "}";
}

std::string cancelled_line(std::string_view id) { return "{\"id\":" + quoted(id) + ",\"type\":\"cancelled\"}"; }

ServiceResult<void> run_models_agent(const ModelsService& service, int input_fd, int output_fd) {
  return run_models_agent(service, input_fd, output_fd, handle_models_request);
}

ServiceResult<void> run_models_agent(const ModelsService& service, int input_fd, int output_fd,
                                     const Dispatcher& dispatch) {
  OutputQueue output;
  std::optional<Writer> started;
  try {
    started.emplace(output, output_fd);
  } catch (const std::system_error& e) {
    return std::unexpected(ServiceError{"Could not start the output writer: " + e.code().message()});
  }
  Writer& writer = *started;
  auto input = kit::sys::BufferedInput::over(input_fd);
  std::map<std::string, Task> active;
  std::uint64_t next_number = 0;
  // Tasks signal here when done, so finished ids are freed before each line.
  auto finished = std::make_shared<kit::sync::Channel<std::pair<std::string, std::uint64_t>>>();

  auto end = [&](std::optional<ServiceError> fatal) -> ServiceResult<void> {
    abort_all(active);
    output.close();
    auto written = writer.finish();
    if (fatal) return std::unexpected(std::move(*fatal));
    return written;
  };

  for (;;) {
    auto line = input.read_protocol_line(protocol_line_limit);
    // A fatal input error still lets already queued answers out first: a
    // committed inline request has no other way to report its result.
    if (!line) return end(ServiceError{line.error().message});
    if (!*line) return end(std::nullopt);
    if (auto invalid = kit::text::describe_invalid_utf8(**line))
      return end(ServiceError{"Protocol line is not valid UTF-8: " + *invalid});

    while (auto done = finished->try_receive()) {
      if (auto it = active.find(done->first); it != active.end() && it->second.number == done->second) active.erase(it);
    }

    auto request = parse_request(**line);
    if (!request) {
      output.send(error_line(refused_request_id(**line), invalid_request_message));
      continue;
    }
    // A client may reuse an id as soon as it has read the answer, which can
    // be before the task has said it is done: an answered task only ends,
    // so it is waited for. Only a task still at work makes the id a repeat.
    if (auto it = active.find(request->id); it != active.end()) {
      if (!it->second.answered->load()) {
        output.send(error_line(request->id, duplicate_id_message));
        continue;
      }
      active.erase(it);  // joins
    }
    if (request->method == "cancel") {
      const auto* params = request->params.if_object();
      const auto* target = params ? params->find("requestId") : nullptr;
      if (target && target->is_string()) {
        if (auto it = active.find(target->as_string()); it != active.end()) {
          std::string cancelled = it->first;
          active.erase(it);  // request_stop, then join
          output.send(cancelled_line(cancelled));
        }
      }
      output.send(envelope(request->id, kit::json::Value(kit::json::Object{})));
      continue;
    }
    if (request->method.starts_with(providers_prefix)) {
      run_request(dispatch, service, *request, {}, output);
      continue;
    }
    std::string id = request->id;
    const auto number = next_number++;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto body = [&dispatch, &service, &output, finished, number, answered,
                 request = std::move(*request)](std::stop_token stop) {
      try {
        run_request(dispatch, service, request, stop, output, answered.get());
      } catch (...) {
        // Ended abnormally: the request gets no line.
      }
      finished->send({request.id, number});
    };
    try {
      active.emplace(id, Task{number, answered, std::jthread(std::move(body))});
    } catch (const std::system_error& e) {
      // No thread for the request: it alone fails, the agent reads on.
      output.send(error_line(id, "Could not start this request: " + e.code().message()));
    }
  }
}

}  // namespace brask::models_service
