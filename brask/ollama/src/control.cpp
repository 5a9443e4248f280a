// Control commands and the model tasks they start.
#include <exception>
#include <mutex>

#include "brask/ollama/runtime.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "kit/sys/write_line.h"

namespace brask::local::ollama {
namespace {

// One decoded command line. Both strings are whatever the sender wrote until handle_line checks
// the action.
struct Control {
  std::string action;
  std::string modelId;
};

// The common part of every model status line here; failures add an "error" key to the returned
// object.
kit::json::Value model_event(std::string_view model_id, std::string_view status) {
  kit::json::Object o;
  o.insert_or_assign("type", "model");
  o.insert_or_assign("modelId", std::string(model_id));
  o.insert_or_assign("status", std::string(status));
  return o;
}

}  // namespace
}  // namespace brask::local::ollama

// It stands outside the brask namespaces because a specialization of a kit::json template can't be
// defined inside them, and before handle_line, which needs it to decode a Control.
template <>
inline constexpr auto kit::json::record<brask::local::ollama::Control> = [] {
  using namespace kit::json;
  using C = brask::local::ollama::Control;
  return Record{"Control", deny_unknown, field("action", &C::action), field("modelId", &C::modelId)};
}();

namespace brask::local::ollama {

// The channel held so far is closed first, so its receiver isn't left waiting for an answer that
// can no longer come. Without the self check, a sender assigned to itself would close its own
// channel.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

// A sender dropped without an answer still wakes its receiver, which then finds no outcome and
// tells its client that the service stopped.
ReplySender::~ReplySender() {
  if (channel_) channel_->close();
}

// Delivers one outcome at most: no text means the model runs, a text is the reason it doesn't.
// Letting go of the channel turns later calls into no-ops.
void ReplySender::send(std::optional<std::string> outcome) {
  if (!channel_) return;
  channel_->send(std::move(outcome));
  channel_->close();
  channel_.reset();
}

Emit emit_to(int fd) {
  auto lock = std::make_shared<std::mutex>();
  // Copies of this function share the one mutex, so lines from different threads don't mix. The
  // text is built before the lock to keep the hold short.
  return [fd, lock](const kit::json::Value& value) {
    const auto line = kit::json::to_compact(value);
    std::lock_guard l(*lock);
    // Nobody is left to tell when standard output is gone.
    (void)kit::sys::write_line(fd, line);
  };
}

// Answers the waiting request only if it waits for this model; a start pending for another one
// stays in place.
void resolve_pending_start(ModelService& service, std::string_view model_id, std::optional<std::string> outcome) {
  StopLock lock(service.pending_mutex, {});
  if (service.pending_start && service.pending_start->model_id == model_id) {
    auto pending = std::move(*service.pending_start);
    service.pending_start.reset();
    pending.reply.send(std::move(outcome));
  }
}

// The outcome goes two ways: an event for the application, then the reply to a request waiting for
// this model. A model that is already loaded counts as a success.
void start_model(Runtime& runtime, const std::string& model_id, std::stop_token stop) {
  std::optional<Error> failure;
  if (auto store = runtime.storage.models(); !store) {
    failure = store.error();
  } else {
    // A generation holds this lock for its whole run, so a start waits for it to end or for its
    // own stop.
    StopLock lock(runtime.engines.mutex, stop);
    if (!lock.owns()) return;
    if (!runtime.engines.entries.contains(model_id)) {
      auto engine = LocalEngine::open(*store, model_id);
      if (engine) {
        // No context size is chosen here; a generation that asks for a different one replaces this
        // engine.
        auto slot = std::make_unique<LocalEngine>(std::move(*engine));
        auto model = slot->model(runtime.loader);
        // An abort during the load takes effect once it returns: the model
        // is dropped and nothing is told.
        if (stop.stop_requested()) return;
        if (model)
          runtime.engines.entries.emplace(model_id, std::move(slot));
        else
          failure = model.error();
      } else {
        failure = engine.error();
      }
    }
  }
  // A stopped start says nothing and leaves a pending request alone: the command that replaced it
  // reports the state and settles that request.
  if (stop.stop_requested()) return;
  if (failure) {
    auto e = model_event(model_id, "failed");
    e.as_object().insert_or_assign("error", failure->full_text());
    runtime.emit(e);
    resolve_pending_start(runtime.service, model_id, failure->full_text());
  } else {
    runtime.emit(model_event(model_id, "running"));
    resolve_pending_start(runtime.service, model_id, std::nullopt);
  }
}

// Reports "stopped" even when the model wasn't loaded, so each stop that isn't itself aborted gets
// its event.
void stop_model(Runtime& runtime, const std::string& model_id, std::stop_token stop) {
  std::unique_ptr<LocalEngine> removed;
  {
    StopLock lock(runtime.engines.mutex, stop);
    if (!lock.owns()) return;
    if (auto it = runtime.engines.entries.find(model_id); it != runtime.engines.entries.end()) {
      removed = std::move(it->second);
      runtime.engines.entries.erase(it);
    }
    // The model is released under the lock, so a following load never
    // overlaps its memory.
    removed.reset();
  }
  if (stop.stop_requested()) return;
  runtime.emit(model_event(model_id, "stopped"));
}

ControlLoop::~ControlLoop() {
  // All are asked to stop before the first join, so they wind down together instead of one after
  // another.
  for (auto& [id, task] : tasks_) task.thread.request_stop();
  tasks_.clear();  // joins
}

// Runs a start or stop on its own thread. The thread gets copies and the runtime, never this
// object, so the task maps stay with the loop and need no lock against it.
void ControlLoop::spawn(const std::string& model_id, bool start) {
  const auto id = next_++;
  Runtime& runtime = runtime_;
  TaskEnded on_end = on_end_;
  std::jthread thread;
  try {
    thread = std::jthread([&runtime, on_end, id, model_id, start](std::stop_token stop) {
      // An exception leaving a thread's function would end the process, so its text is handed to
      // on_end instead.
      std::optional<std::string> crash;
      try {
        if (start)
          start_model(runtime, model_id, stop);
        else
          stop_model(runtime, model_id, stop);
      } catch (const std::exception& e) {
        crash = e.what();
      } catch (...) {
        crash = "unknown exception";
      }
      on_end(id, std::move(crash));
    });
  } catch (const std::system_error& e) {
    // No thread for the task: the model fails with the system's reason and
    // the runtime goes on.
    const auto text = cannot_serve(e);
    auto event = model_event(model_id, "failed");
    event.as_object().insert_or_assign("error", text);
    runtime_.emit(event);
    // A stop has nobody left to answer: handle_line settles the pending start before it spawns
    // one.
    if (start) resolve_pending_start(runtime_.service, model_id, text);
    return;
  }
  tasks_.emplace(id, Task{model_id, std::move(thread)});
  // Names the newest task of a model; an older one may still be winding down in tasks_.
  model_tasks_[model_id] = id;
}

// An error here means the line itself was refused. A load that fails later is told by an event.
Result<void> ControlLoop::handle_line(std::string_view line) {
  auto control = kit::json::from_text<Control>(line);
  if (!control) return std::unexpected(Error{"Invalid model service command", {control.error().to_string()}});
  const auto& action = control->action;
  const auto& model_id = control->modelId;
  if (action != "start" && action != "stop" && action != "deny")
    return std::unexpected(Error{"Unknown model service command", {}});

  if (action == "deny") {
    resolve_pending_start(runtime_.service, model_id, std::string(start_cancelled));
    return {};
  }
  // A new command overtakes the model's earlier task, which is asked to stop but not joined, so
  // the loop doesn't block on a long load.
  if (auto it = model_tasks_.find(model_id); it != model_tasks_.end()) {
    if (auto task = tasks_.find(it->second); task != tasks_.end()) task->second.thread.request_stop();
    model_tasks_.erase(it);
  }
  if (action == "start") {
    runtime_.emit(model_event(model_id, "starting"));
    spawn(model_id, true);
    return {};
  }
  {
    StopLock lock(runtime_.service.active_mutex, {});
    auto& active = runtime_.service.active_generation;
    // A request still waiting for its model has generating false and is left alone here; settling
    // the pending start below ends it.
    if (active && active->model_id == model_id && active->generating->load()) {
      // The stop callbacks run on this thread, giving back the slot and shutting the socket. The
      // socket is still there because its connection needs this same lock to remove the entry.
      active->abort.request_stop();
      active.reset();
    }
  }
  resolve_pending_start(runtime_.service, model_id, std::string(start_cancelled));
  // The stop task needs the engines lock, which the generation aborted above may still be giving
  // up.
  spawn(model_id, false);
  return {};
}

Result<void> ControlLoop::task_ended(std::uint64_t task, std::optional<std::string> crash) {
  auto it = tasks_.find(task);
  // Tasks already cleared by drain end up here and are not an error.
  if (it == tasks_.end()) return {};
  const auto model_id = it->second.model_id;
  // Erasing joins the thread, so this must not run on the task's own thread. The model id was
  // copied because it goes with the entry.
  tasks_.erase(it);
  // If a start with id 7 was overtaken by a stop with id 8, the end of 7 must leave the entry for
  // 8 in place.
  if (auto m = model_tasks_.find(model_id); m != model_tasks_.end() && m->second == task) model_tasks_.erase(m);
  if (crash) return std::unexpected(Error{"A model task for " + model_id + " ended abnormally", {*crash}});
  return {};
}

// Blocks until every task has ended, but leaves the loop usable, unlike the destructor.
void ControlLoop::drain() {
  for (auto& [id, task] : tasks_) task.thread.request_stop();
  tasks_.clear();
  model_tasks_.clear();
}

}  // namespace brask::local::ollama
