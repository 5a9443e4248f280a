/*
 * Times a start-up stage by the lifetime of an object: begin sends the first line to the sink, and
 * the destructor sends the last one with the elapsed time. Moving a span hands that duty to the
 * new object.
 */
#include "ilvo/models/startup_span.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace ilvo::models {
namespace {

std::mutex stderr_lock;

void write_stderr(std::string_view line) {
  std::lock_guard lock(stderr_lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

StartupSpan StartupSpan::begin(std::string_view stage) { return begin(stage, write_stderr); }

StartupSpan StartupSpan::begin(std::string_view stage, Sink sink) {
  // Written before the constructor reads the clock, so the time spent on this line isn't counted
  // in the stage.
  sink(fmt::format("[startup] pid={} stage={} event=begin\n", ::getpid(), stage));
  return StartupSpan(std::string(stage), std::move(sink));
}

StartupSpan::StartupSpan(std::string stage, Sink sink)
    : stage_(std::move(stage)), sink_(std::move(sink)), started_(Clock::now()) {}

StartupSpan::StartupSpan(StartupSpan&& other) noexcept
    : stage_(std::move(other.stage_)), sink_(std::move(other.sink_)), started_(other.started_), active_(other.active_) {
  // The moved-from span is still destroyed, and clearing its flag keeps it from writing an end
  // line of its own.
  other.active_ = false;
}

StartupSpan::~StartupSpan() {
  if (!active_) return;
  sink_(fmt::format("[startup] pid={} stage={} event=end elapsed_ms={}\n", ::getpid(), stage_,
                    elapsed_ms_text(Clock::now() - started_)));
}

std::string StartupSpan::elapsed_ms_text(Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return fmt::format("{:.3f}", static_cast<double>(ns) / 1e6);
}

}  // namespace ilvo::models
