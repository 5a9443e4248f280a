/*
 * Watches a run for a stop request or a deadline, and checks what goes into and comes out of tool
 * calls. RunControl joins the caller's stop token and the deadline into one stop source, and
 * ended() names the cause. The free functions refuse unusable tool definitions, model calls and
 * image types, and turn a tool's output into a result in the model form.
 */
#include "brask/harness/turn_loop.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace brask::harness {

RunControl::RunControl(std::stop_token caller, std::chrono::nanoseconds deadline) {
  forward_.emplace(std::move(caller), Forward{&source_});
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge deadline to now would overflow the clock, so such a value counts as no deadline
  // and no thread is started.
  if (deadline > std::chrono::steady_clock::time_point::max() - now) return;  // no deadline to watch
  const auto at = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline);
  try {
    watcher_ = std::jthread([this, at](std::stop_token own) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The constant false predicate makes a spurious wake-up wait again. Only the deadline or a
      // stop of this thread ends the wait, and the stop wins if both have happened.
      if (cv.wait_until(l, own, at, [] { return false; }) || own.stop_requested()) return;
      if (source_.stop_requested()) return;  // the caller stopped first
      // Set before the stop is requested, so whoever sees this stop in ended() also finds its
      // cause.
      deadline_passed_ = true;
      source_.request_stop();
    });
  } catch (const std::system_error& e) {
    // No memory for its stack or a process limit; the caller's thread may
    // be a worker, where an escaping exception would end the process.
    failed_ = Error::thread_start(e.code().message());
  }
}

RunControl::~RunControl() {
  // Assigning an empty jthread also asks the old thread to stop, which ends its wait now rather
  // than at the deadline.
  watcher_ = {};  // joins before the source goes
}

std::optional<Error> RunControl::ended() const {
  if (!source_.stop_requested()) return std::nullopt;
  return Error::of(deadline_passed_ ? Error::Kind::deadline : Error::Kind::stopped);
}

std::expected<void, Error> check_tool_definitions(std::span<const native::ToolDefinition> tools) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (!tools[i].parameters.is_object()) return std::unexpected(Error::of(Error::Kind::tool_parameters));
    // An empty name is treated like a repeated one, and the flag ends the inner scan at the first
    // match.
    bool repeated = tools[i].name.empty();
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = tools[j].name == tools[i].name;
    if (repeated) return std::unexpected(Error::of(Error::Kind::tool_names));
  }
  return {};
}

// Stricter than append_assistant_turn, which makes up an ID for a call without one: here an empty
// or repeated ID is an error. On success, arguments[i] belongs to calls[i].
std::expected<std::vector<kit::json::Value>, Error> check_tool_calls(std::span<const native::ToolCall> calls) {
  std::vector<kit::json::Value> arguments(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    bool repeated = calls[i].id.empty();
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = calls[j].id == calls[i].id;
    if (repeated) return std::unexpected(Error::of(Error::Kind::call_ids));
    if (calls[i].name.empty()) return std::unexpected(Error::of(Error::Kind::empty_tool_name));
    kit::json::Error error;
    if (!kit::json::parse(calls[i].arguments, arguments[i], error))
      return std::unexpected(Error::invalid_tool_arguments(error.to_string()));
  }
  return arguments;
}

std::expected<native::ToolCallResult, Error> tool_call_result(const native::ToolCall& call,
                                                              const kit::json::Value& arguments, ToolOutput output) {
  for (const auto& image : output.images)
    if (!is_image_media_type(image.media_type)) return std::unexpected(Error::of(Error::Kind::unsupported_media_type));
  native::ToolCallResult r{.call_id = call.id,
                           .name = call.name,
                           .arguments = kit::json::to_compact(arguments),
                           .images = std::move(output.images),
                           .output = {},
                           .is_error = output.is_error};
  kit::json::Error error;
  // Output that is not JSON is no error: {"n":1} becomes an object, while plain words are kept as
  // a string.
  if (!kit::json::parse(output.text, r.output, error)) r.output = kit::json::Value(std::move(output.text));
  return r;
}

}  // namespace brask::harness
