#include "kit/sync/worker.h"

#include <chrono>
#include <deque>

namespace kit::sync {

namespace {

// Idle workers wait here for a task; a worker with nothing to do for
// `idle_limit` ends. Never destroyed: detached workers may still wait on it
// while the process exits.
class WorkerCache {
 public:
  void start(std::move_only_function<void()> task) {
    {
      std::lock_guard l(m_);
      if (idle_ > tasks_.size()) {
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
  }

 private:
  static constexpr auto idle_limit = std::chrono::seconds(30);

  void work(std::move_only_function<void()> task) {
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock l(m_);
      ++idle_;
      const bool got = cv_.wait_for(l, idle_limit, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::size_t idle_ = 0;  // workers waiting for a task
};

}  // namespace

void start_detached(std::move_only_function<void()> task) {
  static auto* cache = new WorkerCache;
  cache->start(std::move(task));
}

}  // namespace kit::sync
