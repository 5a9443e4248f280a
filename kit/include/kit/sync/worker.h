// Blocking work run on a thread of its own and awaited under a stop token.
//
// A stop ends the wait at once, not the work: a body blocked in a read, a
// child process or a library call cannot be cut off from outside, so it runs
// to its end on its worker and its result is dropped. The task owns
// everything it touches (the body and the shared result cell), so it may
// finish after its caller is gone.
//
// Workers come from a process-wide cache that grows on demand: a body starts
// on an idle worker when there is one and on a new thread otherwise, so
// bodies never queue behind each other; a worker idle for a while ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace kit::sync {

// Starts `task` at once on an idle cached worker or a new thread. Throws
// std::system_error when no thread can be started.
void start_detached(std::move_only_function<void()> task);

// Runs `body` on a new thread and waits for its result; nullopt when `stop`
// is triggered first. A body that takes a std::stop_token is given `stop`,
// so it can end early on its own when it knows how.
template <class F>
auto run_on_worker(std::stop_token stop, F body) {
  constexpr bool takes_token = std::is_invocable_v<F&, std::stop_token>;
  using R = std::conditional_t<takes_token, std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>::type;
  static_assert(!std::is_void_v<R>, "the body returns the result that is awaited");

  struct Cell {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<R> result;
  };
  auto cell = std::make_shared<Cell>();
  start_detached([cell, stop, body = std::move(body)]() mutable {
    std::optional<R> r;
    if constexpr (takes_token)
      r.emplace(body(stop));
    else
      r.emplace(body());
    {
      std::lock_guard l(cell->m);
      cell->result = std::move(r);
    }
    cell->cv.notify_all();
  });

  std::unique_lock l(cell->m);
  cell->cv.wait(l, stop, [&] { return cell->result.has_value(); });
  std::optional<R> out;
  if (cell->result) out = std::move(cell->result);
  return out;
}

}  // namespace kit::sync
