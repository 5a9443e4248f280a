/*
 * Runs a channel and a stoppable sleep across threads: values from several senders arrive once
 * each, and a blocked receive or sleep ends on a stop or a deadline.
 */
#include "kit/sync/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace kit::sync;
using namespace std::chrono_literals;

TEST(SyncChannel, ManySendersOneReceiverKeepEveryValue) {
  Channel<int> ch;
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s)
      senders.emplace_back([&, s] {
        for (int i = 0; i < 1000; ++i) ch.send(s * 1000 + i);
      });
  }
  ch.close();
  EXPECT_FALSE(ch.send(-1));
  std::vector<bool> seen(4000);
  int n = 0;
  while (auto v = ch.receive()) {
    // Sender s fills s * 1000 to s * 1000 + 999, so a lost value shows as a gap even if another
    // came twice.
    seen[static_cast<std::size_t>(*v)] = true;
    ++n;
  }
  EXPECT_EQ(n, 4000);
  for (bool b : seen) EXPECT_TRUE(b);
}

TEST(SyncChannel, ReceiveWakesForStopAndDeadline) {
  Channel<int> ch;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_EQ(ch.receive(stop.get_token()), std::nullopt);
  EXPECT_EQ(ch.receive({}, Deadline::in(20ms)), std::nullopt);
  ch.send(7);
  EXPECT_EQ(ch.receive({}, Deadline::in(20ms)), 7);
}

TEST(SyncSleep, EndsEarlyOnStop) {
  std::stop_source stop;
  EXPECT_TRUE(sleep_for(stop.get_token(), 1ms));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto t0 = Clock::now();
  EXPECT_FALSE(sleep_for(stop.get_token(), 60s));
  EXPECT_LT(Clock::now() - t0, 30s);  // woke for the stop, not the minute
}
