// The local model runtime's control lines, run as its main loop runs them
// (line by line until the first error, model tasks told back as they end),
// on a runtime with one catalog model installed and a scripted engine.
// Properties: a refused line has a message; no model task ends abnormally;
// every event is a model event with a known status ("failed" with its
// error); "starting" is written once per accepted start, before any of that
// model's "running" or "failed", which never outnumber its starts; "stopped"
// never outnumbers the model's stops; end of input leaves no task behind.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "kit/json/json.h"
#include "lines.h"
#include "runtime_fixture.h"

namespace {

using namespace brask::local::ollama;

struct Counts {
  int starts = 0, stops = 0;                               // accepted lines
  int starting = 0, running = 0, failed = 0, stopped = 0;  // events
};

// A control line as the runtime documents it, to learn what an accepted
// line asked for.
struct Line {
  std::string action;
  std::string modelId;
};

}  // namespace

template <>
inline constexpr auto kit::json::record<Line> = [] {
  using namespace kit::json;
  return Record{"Line", deny_unknown, field("action", &Line::action), field("modelId", &Line::modelId)};
}();

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  testing::RuntimeFixture fixture;
  const auto& installed = brask::local::models::catalog().back();
  fixture.install(installed);

  std::map<std::string, Counts> counts;
  {
    kit::sync::Channel<std::pair<std::uint64_t, std::optional<std::string>>> ended;
    ControlLoop loop(*fixture.runtime, [&](std::uint64_t task, std::optional<std::string> crash) {
      ended.send({task, std::move(crash)});
    });
    const auto told = [&](std::pair<std::uint64_t, std::optional<std::string>> e) {
      FUZZ_CHECK(!e.second, *e.second);
      FUZZ_CHECK(loop.task_ended(e.first, e.second).has_value(), "task_ended");
    };
    bool failed = false;
    fuzz::for_each_line(input, [&](std::string_view line) {
      if (failed) return;
      if (auto handled = loop.handle_line(line); !handled) {
        FUZZ_CHECK(!handled.error().full_text().empty(), line);
        failed = true;
        return;
      }
      const auto read = kit::json::from_text<Line>(line);
      FUZZ_CHECK(read.has_value(), line);
      if (read->action == "start") ++counts[read->modelId].starts;
      if (read->action == "stop") ++counts[read->modelId].stops;
      while (auto e = ended.try_receive()) told(std::move(*e));
    });
    // Let the tasks finish, as a runtime that keeps reading would, then end
    // the input.
    while (!loop.idle()) told(*ended.receive());
    loop.drain();
    FUZZ_CHECK(loop.idle(), "tasks left after the end of input");
  }

  for (const auto& line : fixture.events()) {
    kit::json::Value value;
    kit::json::Error error;
    FUZZ_CHECK(kit::json::parse(line, value, error), line);
    const auto& event = value.as_object();
    FUZZ_CHECK(event.find("type")->as_string() == "model", line);
    auto& c = counts[event.find("modelId")->as_string()];
    const auto& status = event.find("status")->as_string();
    if (status == "starting") {
      FUZZ_CHECK(++c.starting <= c.starts, line);
    } else if (status == "running" || status == "failed") {
      FUZZ_CHECK(c.starting > c.running + c.failed, line);
      ++(status == "running" ? c.running : c.failed);
      if (status == "failed") FUZZ_CHECK(event.find("error") && event.find("error")->is_string(), line);
    } else {
      FUZZ_CHECK(status == "stopped", line);
      FUZZ_CHECK(++c.stopped <= c.stops, line);
    }
  }
  for (const auto& [model, c] : counts) FUZZ_CHECK(c.starting == c.starts, model);
  return 0;
}
