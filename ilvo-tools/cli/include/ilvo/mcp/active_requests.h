// The tool calls in flight, by request key, each with the flag that
// suppresses its reply. A key is registered when its `tools/call` is
// accepted and removed by its worker after the reply was written (or
// suppressed), so an id stays active until its worker is done.
//
// Cancelling never interrupts a call; it only keeps its reply from being
// written. The flag is set once and never cleared.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ilvo::mcp {

class CancelFlag {
 public:
  CancelFlag() : set_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const { set_->store(true, std::memory_order_release); }
  bool is_set() const { return set_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> set_;  // shared by every copy
};

class ActiveRequests {
 public:
  // False when `key` is already active.
  bool insert(const std::string& key, CancelFlag flag) {
    std::lock_guard l(m_);
    return requests_.emplace(key, std::move(flag)).second;
  }

  void remove(const std::string& key) {
    std::lock_guard l(m_);
    requests_.erase(key);
  }

  // Sets the flag of the request registered under `key`; nothing when there
  // is none.
  void cancel(const std::string& key) {
    std::lock_guard l(m_);
    if (auto it = requests_.find(key); it != requests_.end()) it->second.set();
  }

 private:
  std::mutex m_;
  std::unordered_map<std::string, CancelFlag> requests_;
};

}  // namespace ilvo::mcp
