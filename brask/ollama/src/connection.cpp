// One connection: the request, its routing, and a generation's answer.
#include <chrono>
#include <exception>
#include <mutex>

#include "brask/config/model_inventory.h"
#include "brask/ollama/runtime.h"
#include "kit/json/json.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"

namespace brask::local::ollama {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t max_output = 2097152;
// How often a generation that sends no pieces looks at its client.
constexpr std::chrono::milliseconds client_check{100};

// What the generation job leaves for the relay when it ends.
struct JobOutcome {
  std::mutex m;
  std::optional<Result<GenerationStats>> result;  // none: the job crashed
};

// The relay's way out: it either ran to its end (whatever it wrote) or was
// aborted where it stood.
enum class Relay { done, aborted };

// Whether `text` is one JSON value with only JSON white space around it,
// within the reader's nesting limit.
bool is_one_json_value(std::string_view text) {
  kit::json::Value v;
  kit::json::Error e;
  return kit::json::parse(text, v, e);
}

// The bytes that end an answer. The generation slot goes back just before
// them: a client that sends its next request as soon as it has read this
// answer must find the slot free. The job has ended by then; the next one
// waits for the engines lock, never for this connection to close.
std::expected<void, std::string> write_last(Socket& socket, Permit& permit, std::string_view bytes) {
  permit.release();
  return socket.write_all(bytes);
}

std::expected<void, std::string> answer_last(Socket& socket, Permit& permit, std::uint16_t status,
                                             std::string_view message) {
  return write_last(socket, permit, error_response(status, message));
}

std::string ndjson_line(const kit::json::Value& record) {
  auto line = kit::json::to_compact(record);
  line.push_back('\n');
  return line;
}

std::expected<Relay, std::string> stream_generation_response(Runtime& runtime, Socket& socket,
                                                             const LocalApiRequest& request, models::ModelStore store,
                                                             Permit& permit, std::atomic<bool>& generating,
                                                             std::stop_token stop) {
  // Phase 1: the model must be loaded, else the application is asked.
  auto loaded = is_engine_loaded(runtime.engines, request.model, stop);
  if (!loaded) return Relay::aborted;
  if (!*loaded) {
    auto reply = std::make_shared<StartReply>();
    {
      StopLock lock(runtime.service.pending_mutex, stop);
      if (!lock.owns()) return Relay::aborted;
      loaded = is_engine_loaded(runtime.engines, request.model, stop);
      if (!loaded) return Relay::aborted;
      if (!*loaded) {
        // A start pending for another request is dropped unanswered.
        runtime.service.pending_start.reset();
        runtime.service.pending_start.emplace(PendingStart{request.model, ReplySender(reply)});
        kit::json::Object line;
        line.insert_or_assign("type", "loadRequested");
        line.insert_or_assign("modelId", request.model);
        runtime.emit(line);
      }
    }
    if (!*loaded) {
      // The client is watched while the application decides, as during the
      // generation: one that hangs up gives the slot back at once and
      // withdraws its start, so a later answer reaches nobody.
      std::optional<std::optional<std::string>> answer;
      while (true) {
        const auto tick = kit::sync::Deadline::in(client_check);
        answer = reply->receive(stop, tick);
        if (answer || stop.stop_requested() || !tick.passed()) break;
        if (socket.peer_gone()) {
          StopLock lock(runtime.service.pending_mutex, {});
          auto& pending = runtime.service.pending_start;
          if (pending && pending->reply.sends_to(*reply)) pending.reset();
          return Relay::aborted;
        }
      }
      if (stop.stop_requested()) return Relay::aborted;
      if (!answer || *answer) {
        const std::string message = answer ? **answer : "Local model service stopped";
        if (auto w = answer_last(socket, permit, 503, message); !w) return std::unexpected(w.error());
        return Relay::done;
      }
    }
  }

  // Phase 2: the job runs beside the relay; the relay owns its stop.
  generating.store(true);
  const auto started = Clock::now();
  auto pieces = std::make_shared<Pieces>();
  auto outcome = std::make_shared<JobOutcome>();
  GenerationJob job{std::move(store),
                    request.model,
                    request.messages,
                    static_cast<std::uint32_t>(request.num_ctx),
                    static_cast<std::uint32_t>(request.num_predict),
                    request.json};
  std::jthread worker;
  try {
    worker = std::jthread([&runtime, job = std::move(job), pieces, outcome](std::stop_token job_stop) {
      try {
        auto r = run_generation_job(runtime, job, *pieces, job_stop);
        std::lock_guard l(outcome->m);
        outcome->result = std::move(r);
      } catch (...) {
        // Left empty: the job ended abnormally.
      }
      pieces->close();
    });
  } catch (const std::system_error& e) {
    if (auto w = answer_last(socket, permit, 503, cannot_serve(e)); !w) return std::unexpected(w.error());
    return Relay::done;
  }
  // Leaving by any way stops the job and closes the channel; the thread is
  // joined before the permit goes.
  struct JobGuard {
    std::jthread& worker;
    Pieces& pieces;
    ~JobGuard() {
      worker.request_stop();
      pieces.close();
    }
  } guard{worker, *pieces};

  if (request.stream)
    if (auto w = socket.write_all(stream_head); !w) return std::unexpected(w.error());

  // Phase 3: relay each piece as it arrives.
  // The client is watched meanwhile: one that hangs up or ends its input
  // gives the generation slot back at once, streaming or not.
  std::string output;
  while (true) {
    const auto tick = kit::sync::Deadline::in(client_check);
    auto piece = pieces->receive(stop, tick);
    if (socket.peer_gone()) return Relay::aborted;
    if (!piece) {
      if (stop.stop_requested() || !tick.passed()) break;  // the job is done
      continue;
    }
    output += *piece;
    if (output.size() > max_output) return std::unexpected("Model output exceeded its limit");
    if (request.stream)
      if (auto w = socket.write_all(ndjson_line(event(request, *piece, false, std::nullopt, 0))); !w)
        return std::unexpected(w.error());
  }
  if (stop.stop_requested()) return Relay::aborted;

  // Phase 4: the job's result.
  worker.join();
  std::optional<Result<GenerationStats>> result;
  {
    std::lock_guard l(outcome->m);
    result = std::move(outcome->result);
  }
  if (!result) return std::unexpected("The generation job ended abnormally");
  if (!*result) {
    const auto& error = result->error();
    auto still_loaded = is_engine_loaded(runtime.engines, request.model, stop);
    if (!still_loaded) return Relay::aborted;
    if (!*still_loaded) {
      kit::json::Object line;
      line.insert_or_assign("type", "model");
      line.insert_or_assign("modelId", request.model);
      line.insert_or_assign("status", "failed");
      line.insert_or_assign("error", error.full_text());
      runtime.emit(line);
    }
    if (request.stream) {
      kit::json::Object body;
      body.insert_or_assign("error", error.message);
      if (auto w = write_last(socket, permit, ndjson_line(body)); !w) return std::unexpected(w.error());
    } else if (auto w = answer_last(socket, permit, 500, error.message); !w) {
      return std::unexpected(w.error());
    }
    return Relay::done;
  }

  if (request.json && !is_one_json_value(output)) {
    if (request.stream) {
      if (auto w = write_last(socket, permit, "{\"error\":\"Local model returned invalid JSON\"}\n"); !w)
        return std::unexpected(w.error());
    } else if (auto w = answer_last(socket, permit, 500, "Local model returned invalid JSON"); !w) {
      return std::unexpected(w.error());
    }
    return Relay::done;
  }
  const auto elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
  const auto last = request.stream ? ndjson_line(event(request, "", true, **result, elapsed))
                                   : status_response(200, event(request, output, true, **result, elapsed));
  if (auto w = write_last(socket, permit, last); !w) return std::unexpected(w.error());
  return Relay::done;
}

// The generation slot, taken under the active-generation lock together with
// the entry that names its holder, so a request that finds the slot taken
// also finds who has it. A holder whose client has already gone (stopped,
// then asked again at once) is stopped for the newcomer instead of refusing
// it; a holder whose client is still there keeps the slot.
std::optional<Permit> take_slot(Runtime& runtime) {
  if (auto permit = Permit::acquire(runtime.generating)) return permit;
  auto& holder = runtime.service.active_generation;
  if (!holder || !holder->client || !holder->client->peer_gone()) return std::nullopt;
  holder->abort.request_stop();
  // Its stop gives the slot back: here, or on the thread that stopped it
  // first, which is doing so now. Nobody else takes it while the lock is
  // held.
  runtime.generating.wait(true);
  return Permit::acquire(runtime.generating);
}

std::expected<void, std::string> answer(Socket& socket, std::uint16_t status, std::string_view message) {
  return write_error_response(socket, status, message);
}

}  // namespace

Result<GenerationStats> run_generation_job(Runtime& runtime, const GenerationJob& job, Pieces& pieces,
                                           std::stop_token stop) {
  StopLock lock(runtime.engines.mutex, stop);
  if (!lock.owns()) return std::unexpected(Error{"Generation cancelled", {}});
  auto& entries = runtime.engines.entries;
  auto it = entries.find(job.model_id);
  if (it == entries.end() || it->second->context_tokens != job.num_ctx) {
    if (it != entries.end()) entries.erase(it);
    auto engine = LocalEngine::open(job.store, job.model_id);
    if (!engine) return std::unexpected(engine.error());
    auto slot = std::make_unique<LocalEngine>(std::move(*engine));
    slot->context_tokens = job.num_ctx;
    if (auto model = slot->model(runtime.loader); !model) return std::unexpected(model.error());
    it = entries.emplace(job.model_id, std::move(slot)).first;
  }
  return generate_local(job.messages, *it->second, pieces, job.num_predict, job.json, runtime.loader, stop);
}

std::expected<void, std::string> serve_local_connection(Runtime& runtime, Socket& socket, std::stop_token stop) {
  auto request = read_request(socket);
  if (stop.stop_requested()) return {};
  if (!request) return answer(socket, 400, request.error());
  if (auto allowed = check_local_origin(*request, runtime.port); !allowed) return answer(socket, 403, allowed.error());

  const bool get = request->method == "GET";
  const bool post = request->method == "POST";
  if (!get && !post) return answer(socket, 405, "Method not allowed");
  if (get && request->path != "/api/tags") return answer(socket, 404, "Unknown endpoint");
  if (post && request->path != "/api/chat" && request->path != "/api/generate")
    return answer(socket, 404, "Unknown endpoint");

  if (get) {
    auto store = runtime.storage.models();
    if (!store) return answer(socket, 500, store.error().message);
    kit::json::Array tags;
    for (const auto& entry : models::list_local_models(*store).models)
      if (entry.installed)
        if (auto tag = tag_record(kit::json::to_value(entry))) tags.push_back(std::move(*tag));
    kit::json::Object body;
    body.insert_or_assign("models", std::move(tags));
    return write_status_response(socket, 200, body);
  }

  auto api_request = parse_request(request->path, request->body);
  if (!api_request) return answer(socket, 400, api_request.error());
  if (!models::manifest(api_request->model)) return answer(socket, 404, "Model is not installed");
  auto store = runtime.storage.models();
  if (!store) return answer(socket, 500, store.error().message);
  if (!installed_model_path(*store, api_request->model)) return answer(socket, 404, "Model is not installed");
  // The store that found the file serves the generation too: reading the
  // remembered folders again a moment later costs a database open on every
  // request's way to its first record and could only tell the same.

  // The relay runs here, under its own stop: the connection's, or the
  // control side's or a newcomer's through the active-generation slot.
  std::stop_source abort;
  std::stop_callback forward(stop, [&abort] { abort.request_stop(); });
  std::optional<StopLock> registering(std::in_place, runtime.service.active_mutex, stop);
  if (!registering->owns()) return {};
  std::optional<Permit> permit = take_slot(runtime);
  // A stopped generation's answer ends when its socket is shut: the slot
  // goes back first, as before any answer's end.
  const auto give_back_and_shut = [&socket, &permit] {
    permit->release();
    socket.shut_down();
  };
  std::optional<std::stop_callback<decltype(give_back_and_shut)>> close_socket;
  const auto task = runtime.next_task.fetch_add(1);
  auto generating = std::make_shared<std::atomic<bool>>(false);
  if (permit) {
    // Registered before the entry shows, so whoever stops the entry gets
    // the slot back.
    close_socket.emplace(abort.get_token(), give_back_and_shut);
    runtime.service.active_generation = ActiveGeneration{api_request->model, task, abort, generating, &socket};
  }
  registering.reset();
  if (!permit) return answer(socket, 503, "A Brask local model is already generating");
  // However the relay ends, the slot goes back before the entry that names
  // its holder (and its socket) goes.
  struct Deregister {
    Runtime& runtime;
    Permit& permit;
    std::uint64_t task;
    ~Deregister() {
      permit.release();
      StopLock lock(runtime.service.active_mutex, {});
      auto& active = runtime.service.active_generation;
      if (active && active->task == task) active.reset();
    }
  } deregister{runtime, *permit, task};
  std::expected<Relay, std::string> relayed = std::unexpected(std::string());
  try {
    relayed = stream_generation_response(runtime, socket, *api_request, std::move(*store), *permit, *generating,
                                         abort.get_token());
  } catch (const std::exception& e) {
    relayed = std::unexpected(std::string("The response task ended abnormally: ") + e.what());
  }
  if (!relayed) return std::unexpected(relayed.error());
  return {};
}

std::string cannot_serve(const std::system_error& e) { return "Could not serve this request: " + e.code().message(); }

void connection_task(Runtime& runtime, int fd, std::stop_token stop) {
  Socket socket(fd);
  std::stop_source exchange;
  std::stop_callback forward(stop, [&exchange] { exchange.request_stop(); });
  {
    std::stop_callback close_socket(exchange.get_token(), [&socket] { socket.shut_down(); });
    try {
      // The limit covers the whole exchange; when it passes, everything the
      // exchange waits on gives up and the socket is shut.
      auto limit = runtime.limits.add(runtime.settings.connection_limit, exchange);
      try {
        (void)serve_local_connection(runtime, socket, exchange.get_token());
      } catch (...) {
        // A failed exchange leaves the runtime serving.
      }
    } catch (const std::system_error& e) {
      // The limit timer could not start.
      (void)write_error_response(socket, 503, cannot_serve(e));
    } catch (...) {
      // Out of memory for the limit: the connection closes unanswered.
    }
  }
  if (!exchange.stop_requested()) socket.finish();
}

}  // namespace brask::local::ollama
