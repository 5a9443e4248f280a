// The one timer behind every connection's limit.
#include "brask/ollama/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace brask::local::ollama {
namespace {

using namespace std::chrono_literals;
using Clock = LimitTimer::Clock;

// Limits registered in the table's order: those due fire in the order they
// fall due, whatever order they came in; a withdrawn one and those beyond
// the clock's range never fire. The first two are registered before the
// rest: once the one already passed has fired, the timer sleeps on the hour,
// and every later limit that falls due sooner must wake it.
TEST(LimitTimer, FiresEachLimitOnceInTheOrderTheyFallDue) {
  struct Case {
    std::string name;
    Clock::duration after;
    bool withdrawn;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"an hour away", 1h, false, false},
      {"already passed", -1s, false, true},
      {"later", 400ms, false, true},
      {"withdrawn", 250ms, true, false},
      {"earlier, added after a later one", 150ms, false, true},
      {"beyond the clock's range", Clock::duration::max(), false, false},
      {"a nanosecond short of the longest wait", Clock::duration::max() - 1ns, false, false},
      {"far within the clock's range", Clock::duration::max() / 2, false, false},
  };

  LimitTimer timer;
  std::mutex m;
  std::vector<std::string> fired;
  std::vector<std::stop_source> sources(cases.size());
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  std::vector<LimitTimer::Registration> kept;
  kept.reserve(cases.size());
  const auto add = [&](std::size_t i) {
    callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        sources[i].get_token(), std::function<void()>([&, name = cases[i].name] {
          std::lock_guard l(m);
          fired.push_back(name);
        })));
    auto registration = timer.add(cases[i].after, sources[i]);
    if (!cases[i].withdrawn) kept.push_back(std::move(registration));
  };
  add(0);
  add(1);
  ASSERT_TRUE(testing::eventually([&] { return sources[1].stop_requested(); }));
  std::this_thread::sleep_for(50ms);  // the timer back to its wait
  const auto first_added = Clock::now();
  for (std::size_t i = 2; i < cases.size(); ++i) add(i);
  // "earlier" falls due before "later" only if it was added less than their
  // difference after it; a machine that held this thread longer makes
  // "later" truly the first, and then only which fired can be checked.
  const bool added_close = Clock::now() - first_added < cases[2].after - cases[4].after;

  ASSERT_TRUE(testing::eventually([&] { return sources[2].stop_requested() && sources[4].stop_requested(); }));
  std::this_thread::sleep_for(100ms);  // room for a wrong late firing
  std::lock_guard l(m);
  std::vector<std::string> due{"already passed", "earlier, added after a later one", "later"};
  if (!added_close) {
    std::ranges::sort(fired);
    std::ranges::sort(due);
  }
  EXPECT_EQ(fired, due);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sources[i].stop_requested(), cases[i].fires) << cases[i].name;
}

}  // namespace
}  // namespace brask::local::ollama
