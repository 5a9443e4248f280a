// Control lines and the model tasks they start, on a scripted engine.
#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "test_support/thread_starts.h"

namespace brask::local::ollama {
namespace {

using testing::eventually;
using testing::RuntimeFixture;

// The one model used throughout these tests. Nothing here depends on which catalog row it is, as
// long as its file is installed through the fixture first.
const models::Manifest& row() { return models::catalog().back(); }

// Builds the object form of a command with its newline. The loop also takes an array form and a
// line without the newline, as the stop in the first test shows.
std::string line(std::string_view action, std::string_view model) {
  return R"({"action":")" + std::string(action) + R"(","modelId":")" + std::string(model) + "\"}\n";
}
// The exact event text for a state without an error. Failed events carry an extra error key and
// are spelled out in the tests.
std::string status(std::string_view model, std::string_view s) {
  return R"({"type":"model","modelId":")" + std::string(model) + R"(","status":")" + std::string(s) + "\"}";
}

// A control loop whose ended tasks are reported back to it, as the main
// loop does.
struct Control : RuntimeFixture {
  // Declared before loop because the loop's callback sends into it: members are destroyed in
  // reverse order, so the channel outlives the loop and a late task end still has somewhere to go.
  kit::sync::Channel<std::pair<std::uint64_t, std::optional<std::string>>> ended;
  ControlLoop loop{*runtime, [this](std::uint64_t t, std::optional<std::string> c) { ended.send({t, c}); }};

  // Handles the line, then waits until `events` events were written,
  // forwarding task ends meanwhile.
  void run(const std::string& text, std::size_t events) {
    // A fatal failure here leaves this helper but not the calling test, which goes on to its next
    // line.
    ASSERT_TRUE(loop.handle_line(text));
    settle(events);
  }
  // A chat request for the installed model, waiting for its start.
  std::unique_ptr<Exchange> waiting_chat() {
    // The model is installed but not started, so the chat leads to one loadRequested event and
    // stays open. Tests that begin with this helper must count that event in their totals.
    install(row());
    auto waiting = start(RuntimeFixture::post(
        "/api/chat", R"({"model":")" + row().id + R"(","messages":[{"role":"user","content":"x"}]})"));
    // Not a fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(eventually([&] { return events().size() == 1; }));
    return waiting;
  }
  // The number is the total since the fixture was made, not an increase. More events than asked
  // for also satisfy it, so the tests compare the event list afterwards to catch surplus ones.
  void settle(std::size_t events) {
    ASSERT_TRUE(eventually([&] {
      while (auto e = ended.try_receive()) EXPECT_TRUE(loop.task_ended(e->first, e->second));
      // The parameter hides the method of the same name, hence the explicit this.
      return this->events().size() >= events;
    })) << this->events().size();
  }
};

// The totals run 2, 4, 4, 5, 6, 8: a start adds two events even when the model is already loaded
// or unknown, a stop adds one even for a model that never ran, and a deny with nothing pending
// adds none. Since 4 events already exist at the deny, that call does not wait, and a stray event
// would show in the list below.
TEST(ControlLines, StartStopAndDeny) {
  Control c;
  c.install(row());
  c.run(line("start", row().id), 2);
  c.run(line("start", row().id), 4);  // already loaded: no second load
  c.run(line("deny", row().id), 4);   // nothing pending: nothing happens
  c.run(R"(["stop",")" + row().id + "\"]", 5);
  c.run(line("stop", "never-started"), 6);
  c.run(line("start", "nope"), 8);
  EXPECT_EQ(c.events(),
            (std::vector<std::string>{
                status(row().id, "starting"),
                status(row().id, "running"),
                status(row().id, "starting"),
                status(row().id, "running"),
                status(row().id, "stopped"),
                status("never-started", "stopped"),
                status("nope", "starting"),
                R"({"type":"model","modelId":"nope","status":"failed","error":"Unknown Brask local model: nope"})",
            }));
  // The repeated start used the loaded engine, and the unknown model failed before reaching the
  // loader.
  EXPECT_EQ(c.log->loads.size(), 1u);
  EXPECT_TRUE(c.runtime->engines.entries.empty());
}

// The event joins the outer message and its cause with a colon, so the engine's own reason reaches
// the reader of the events.
TEST(ControlLines, FailedLoadIsToldWithItsChain) {
  Control c;
  c.install(row());
  c.log->load_failure = "bad tensor";
  c.run(line("start", row().id), 2);
  EXPECT_EQ(c.events()[1],
            R"({"type":"model","modelId":")" + row().id +
                R"(","status":"failed","error":"Could not load the installed GGUF with llama.cpp: bad tensor"})");
  // A failed load leaves no entry behind under the model's id.
  EXPECT_FALSE(c.runtime->engines.entries.contains(row().id));
}

TEST(ControlLines, ASecondStartReplacesTheFirst) {
  Control c;
  c.install(row());
  // The scripted load waits for a value on this channel, which lets the test send a second start
  // while the first load is held.
  c.log->gate = std::make_shared<kit::sync::Channel<bool>>();
  ASSERT_TRUE(c.loop.handle_line(line("start", row().id)));
  // One event and no recorded load means that the first start was announced and is still being
  // held.
  ASSERT_TRUE(eventually([&] { return c.log->loads.size() == 0 && c.events().size() == 1; }));
  ASSERT_TRUE(c.loop.handle_line(line("start", row().id)));
  c.log->gate->send(true);  // the first load ends; its task was aborted
  // A second value, so that a load made for the replacing start is not left waiting on the gate.
  c.log->gate->send(true);
  c.settle(3);
  // Three events are already there, so the next settle would return at once. The pause gives a
  // late event from the replaced task time to appear and break the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.settle(3);
  EXPECT_EQ(c.events(), (std::vector<std::string>{status(row().id, "starting"), status(row().id, "starting"),
                                                  status(row().id, "running")}));
}

TEST(ControlLines, StopAnswersAWaitingRequest) {
  Control c;
  auto waiting = c.waiting_chat();
  // The total of 2 is the loadRequested event from the waiting chat plus the stopped event.
  c.run(line("stop", row().id), 2);
  EXPECT_EQ(waiting->read_all(), testing::error_body(503, "Model start was cancelled"));
  EXPECT_EQ(c.events()[1], status(row().id, "stopped"));
}

// A start or stop that gets no thread fails the model with the system's
// reason and answers the request waiting for the start; the next start runs.
TEST(ControlLines, ATaskWithoutAThreadFailsTheModel) {
  Control c;
  auto waiting = c.waiting_chat();
  // The tail is the system's text for EAGAIN, the error that a refused thread start reports.
  const std::string failed = R"({"type":"model","modelId":")" + row().id +
                             R"(","status":"failed","error":"Could not serve this request: )"
                             R"(Resource temporarily unavailable"})";
  {
    // Thread starts fail while this object lives, so the block ends before the final start, which
    // needs a thread. Both lines are still accepted: a missing thread fails the model, not the
    // control loop.
    test_support::FailingThreadStarts no_threads;
    ASSERT_TRUE(c.loop.handle_line(line("start", row().id)));
    ASSERT_TRUE(c.loop.handle_line(line("stop", row().id)));
  }
  EXPECT_EQ(waiting->read_all(),
            testing::error_body(503, "Could not serve this request: Resource temporarily unavailable"));
  // The start announces itself before it fails, while the stop goes straight to failed and writes
  // no stopped event.
  EXPECT_EQ(c.events(), (std::vector<std::string>{R"({"type":"loadRequested","modelId":")" + row().id + R"("})",
                                                  status(row().id, "starting"), failed, failed}));
  EXPECT_TRUE(c.log->loads.empty());
  // Four events exist by now, and a normal start adds starting and running, which makes six.
  c.run(line("start", row().id), 6);
  EXPECT_EQ(c.events().back(), status(row().id, "running"));
}

// These lines make handle_line return an error, unlike a model that cannot start, which is told as
// an event. Extra, repeated, missing or mistyped fields, trailing text and an empty line all count
// as a malformed command. "Start" has the right shape but the wrong case, so it gets the other
// message.
TEST(ControlLines, FatalLines) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"action":"start","modelId":"m","x":1})", "Invalid model service command"},
      {R"({"action":"start","modelId":"m","action":"stop"})", "Invalid model service command"},
      {R"({"action":"start"})", "Invalid model service command"},
      {R"({"action":"start","modelId":1})", "Invalid model service command"},
      {R"(["start","m","x"])", "Invalid model service command"},
      {R"({"action":"start","modelId":"m"} x)", "Invalid model service command"},
      {"\n", "Invalid model service command"},
      {R"({"action":"Start","modelId":"m"})", "Unknown model service command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new loop for each line, so the check for no events concerns that line alone.
    Control control;
    auto r = control.loop.handle_line(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(control.events().empty());
  }
}

TEST(ControlLines, DrainAbortsALoadWithoutEvents) {
  Control c;
  c.install(row());
  c.log->gate = std::make_shared<kit::sync::Channel<bool>>();
  ASSERT_TRUE(c.loop.handle_line(line("start", row().id)));
  // Opens the gate while drain is running, so a drain that waits for the held load can finish. The
  // thread is declared after the fixture and therefore joins before the fixture is destroyed.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.log->gate->send(true);
  });
  c.loop.drain();
  // The aborted start leaves its starting event and nothing more: no running, stopped or failed
  // follows during a drain.
  EXPECT_EQ(c.events(), std::vector<std::string>{status(row().id, "starting")});
  EXPECT_TRUE(c.runtime->engines.entries.empty());
}

}  // namespace
}  // namespace brask::local::ollama
