// Tool operations that record what each call hands over and answer with a
// set result, for the call-wrapper tests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/host/browser_tools.h"
#include "ilvo/host/tool_operations.h"

namespace ilvo::host::testing {

namespace tk = brask::harness::toolkit;

// The overrides are const, so the log and the input slots are mutable. Every operation goes
// through record(), which makes logging, failing and the hook work alike for all of them. Set
// fail_with and before ahead of the call, as they are read without a lock.
class RecordingOperations final : public ToolOperations {
 public:
  // What the next operation returns; an output naming the operation by default.
  std::optional<IlvoToolError> fail_with;
  // Runs first in every operation, on the operation's thread (to block or
  // throw there).
  std::function<void()> before;

  // The operations called, in order, by name.
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so a test can look at the log while an operation runs on
    // another thread.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Each slot holds the inputs of the latest call of its operation and is empty until the first.
  // Slots are written under the mutex but read directly, so read them after the operation has
  // returned.
  mutable std::optional<NavigateInputs> navigate_in;
  mutable std::optional<ObserveInputs> observe_in;
  mutable std::optional<ActionInputs> action_in;
  mutable std::optional<WaitAndActInputs> wait_and_act_in;
  mutable std::optional<RecallInputs> recall_in;
  mutable std::optional<RecallVisualInputs> recall_visual_in;
  mutable std::optional<CurrentPageInputs> current_page_in;
  mutable std::optional<ReadInputs> read_in;
  mutable std::optional<FindInputs> find_in;
  mutable std::optional<CaptureInputs> capture_in;
  mutable std::optional<BeginTaskInputs> begin_task_in;
  mutable std::optional<DelegateInputs> delegate_in;

  ToolOperationResult<tk::ToolOutput> navigate(NavigateInputs in) const override {
    return record("navigate", navigate_in, std::move(in));
  }
  ToolOperationResult<tk::ToolOutput> observe(ObserveInputs in) const override {
    return record("observe", observe_in, std::move(in));
  }
  ToolOperationResult<tk::ToolOutput> action(ActionInputs in) const override {
    return record("action", action_in, std::move(in));
  }
  ToolOperationResult<tk::ToolOutput> wait_and_act(WaitAndActInputs in) const override {
    return record("wait_and_act", wait_and_act_in, std::move(in));
  }
  ToolOperationResult<tk::ToolOutput> recall(RecallInputs in) const override {
    return record("recall", recall_in, std::move(in));
  }
  ToolOperationResult<tk::ToolOutput> recall_visual(RecallVisualInputs in) const override {
    return record("recall_visual", recall_visual_in, std::move(in));
  }
  ToolOperationResult<IlvoCurrentPageOutput> current_page(CurrentPageInputs in) const override {
    // This operation has its own output type, so record()'s text is dropped and only its failure
    // is passed on; success gives the fixed page below.
    if (auto e = record("current_page", current_page_in, std::move(in)); !e) return std::unexpected(e.error());
    return IlvoCurrentPageOutput{"r1", "s1", "p1", "https://a.example/", 200, std::nullopt, false, std::nullopt, false};
  }
  ToolOperationResult<tk::ToolOutput> read(ReadInputs in) const override {
    return record("read", read_in, std::move(in));
  }
  ToolOperationResult<tk::ToolOutput> find(FindInputs in) const override {
    return record("find", find_in, std::move(in));
  }
  ToolOperationResult<IlvoCaptureOutput> capture(CaptureInputs in) const override {
    if (auto e = record("capture", capture_in, std::move(in)); !e) return std::unexpected(e.error());
    return IlvoCaptureOutput{"r2", 0, "s1", "https://a.example/", std::nullopt, "<p>x</p>", false, "compact", false};
  }
  // The stop token is left unnamed and ignored: a stop request does not end the operation unless
  // the before hook reacts to it.
  ToolOperationResult<tk::ToolOutput> begin_task(BeginTaskInputs in, std::stop_token) const override {
    return record("begin_task", begin_task_in, std::move(in));
  }
  tk::ToolResult delegate_browser(DelegateInputs in, std::stop_token) const override {
    auto out = record("delegate_browser", delegate_in, std::move(in));
    // The delegate call reports errors in the toolkit's type, so a set failure is turned into a
    // visible error carrying its text.
    if (!out)
      return std::unexpected(
          tk::ToolExecutionError::visible(out.error().to_string(), tk::ErrorKind::other, tk::RetryHint::unspecified));
    return std::move(*out);
  }

 private:
  // In is deduced from both the slot and the inputs, so pairing an operation with another
  // operation's slot does not compile.
  template <class In>
  ToolOperationResult<tk::ToolOutput> record(std::string name, std::optional<In>& slot, In in) const {
    // Runs before the lock is taken. A hook that blocks therefore does not block calls(), and one
    // that throws leaves neither a log entry nor inputs behind.
    if (before) before();
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    slot = std::move(in);
    // Checked after recording, so a failing call still shows up in the log with its inputs.
    if (fail_with) return std::unexpected(*fail_with);
    return tk::ToolOutput::text(name + " ran");
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace ilvo::host::testing
