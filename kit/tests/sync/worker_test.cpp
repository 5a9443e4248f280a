#include "kit/sync/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using kit::sync::run_on_worker;

TEST(SyncWorker, ReturnsTheBodysResult) {
  auto r = run_on_worker(std::stop_token{}, [] { return std::string("done"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "done");
  auto moved = run_on_worker(std::stop_token{}, [] { return std::make_unique<int>(7); });
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, 7);
}

// A stop ends the wait while the body is still blocked; the body then
// finishes on its worker and its result goes nowhere.
TEST(SyncWorker, StopAbandonsTheWaitAndTheBodyFinishesAlone) {
  std::stop_source stop;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto body_finished = finished->get_future();
  std::jthread stopper([&] { stop.request_stop(); });
  auto r = run_on_worker(stop.get_token(), [released, finished] {
    released.wait();
    finished->set_value();
    return 1;
  });
  EXPECT_EQ(r, std::nullopt);
  release.set_value();
  body_finished.wait();
}

TEST(SyncWorker, BodyThatTakesTheTokenSeesTheStop) {
  std::stop_source stop;
  std::atomic<bool> saw_stop = false;
  std::promise<void> ended;
  auto ended_f = ended.get_future();
  stop.request_stop();
  auto r = run_on_worker(stop.get_token(), [&saw_stop, &ended](std::stop_token t) {
    saw_stop = t.stop_requested();
    ended.set_value();
    return 0;
  });
  ended_f.wait();
  EXPECT_TRUE(saw_stop);
  (void)r;
}

// Workers are reused, yet bodies never wait for one another: eight bodies
// that each wait for all eight to have started can only end when every one
// has a worker of its own.
TEST(SyncWorker, BodiesRunSideBySideOnReusedWorkers) {
  for (int round = 0; round < 3; ++round) {
    std::latch all_started(8);
    std::vector<std::future<std::optional<int>>> runs;
    for (int i = 0; i < 8; ++i)
      runs.push_back(std::async(std::launch::async, [&all_started, i] {
        return run_on_worker(std::stop_token{}, [&all_started, i] {
          all_started.arrive_and_wait();
          return i;
        });
      }));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].get(), i);
  }
}
