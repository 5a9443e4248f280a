// The channel's batches, its storage as a receiver lags behind, and the
// wake-ups of blocked receivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/sync/sync.h"

using namespace kit::sync;
using namespace std::chrono_literals;

// Single takes leave husks behind; batches then either swap storage (empty
// target, nothing taken singly) or append. Order must hold across all three.
TEST(SyncChannel, SingleTakesAndBatchesKeepOrder) {
  Channel<std::unique_ptr<int>> ch;
  const auto send = [&](int v) { ch.send(std::make_unique<int>(v)); };
  const auto values = [](const std::vector<std::unique_ptr<int>>& out) {
    std::vector<int> v;
    for (const auto& p : out) v.push_back(*p);
    return v;
  };
  for (int i = 1; i <= 5; ++i) send(i);
  EXPECT_EQ(**ch.try_receive(), 1);
  std::vector<std::unique_ptr<int>> out;
  out.push_back(std::make_unique<int>(0));
  EXPECT_EQ(ch.drain_into(out), 4u);  // appended after what `out` held
  EXPECT_EQ(values(out), (std::vector<int>{0, 2, 3, 4, 5}));
  out.clear();
  send(6);
  send(7);
  EXPECT_EQ(ch.drain_into(out), 2u);  // swapped in whole
  EXPECT_EQ(values(out), (std::vector<int>{6, 7}));
  EXPECT_EQ(ch.drain_into(out), 0u);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
  send(8);
  EXPECT_EQ(**ch.receive(), 8);
}

// A receiver that takes one value per send while staying a few behind never
// lets the queue empty; values must still come out in order. Run for a value
// that can only be move-constructed and for bool, whose vector is packed.
template <class T, class Make, class Number>
void expect_lagging_receiver_keeps_order(Make make, Number number) {
  Channel<T> ch;
  int next = 0;
  for (int sent = 0; sent < 5000; ++sent) {
    ch.send(make(sent));
    if (sent >= 7) {
      auto v = ch.try_receive();
      ASSERT_TRUE(v);
      ASSERT_EQ(number(*v), number(make(next)));
      ++next;
    }
  }
  std::vector<T> rest;
  EXPECT_EQ(ch.drain_into(rest), 7u);
  EXPECT_EQ(number(rest.back()), number(make(4999)));
}

TEST(SyncChannel, LaggingSingleReceiverKeepsOrder) {
  using Pair = std::pair<const int, std::string>;
  expect_lagging_receiver_keeps_order<Pair>(
      [](int i) {
        return Pair{i, std::to_string(i)};
      },
      [](const Pair& p) { return p.second; });
  expect_lagging_receiver_keeps_order<bool>([](int i) { return i % 3 == 0; }, [](bool b) { return b; });
}

TEST(SyncChannel, BlockedReceiversWakeForSends) {
  Channel<int> ch;
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    ch.send(1);
    std::this_thread::sleep_for(20ms);
    ch.send(2);
    ch.send(3);
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  EXPECT_EQ(ch.receive(), 1);
  std::vector<int> got;
  while (ch.receive_batch(got)) {
  }
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

TEST(SyncChannel, BatchReceiveEndsForStopDeadlineAndClose) {
  Channel<int> ch;
  std::vector<int> got;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ch.receive_batch(got, stop.get_token()));
  EXPECT_FALSE(ch.receive_batch(got, {}, Deadline::in(10ms)));
  ch.send(4);
  EXPECT_TRUE(ch.receive_batch(got, stop.get_token()));  // queued values still come out when stopped
  ch.send(5);
  ch.close();
  EXPECT_TRUE(ch.receive_batch(got));  // and after close
  EXPECT_FALSE(ch.receive_batch(got));
  EXPECT_EQ(got, (std::vector<int>{4, 5}));
}

// A value that supersedes the newest queued one takes its place; anything
// else queues behind it, also once a batch has taken what was queued.
TEST(SyncChannel, SupersedingSendsReplaceOnlyTheNewestValue) {
  Channel<std::string> ch;
  const auto progress = [](const std::string& queued) { return queued.starts_with("p"); };
  std::vector<std::string> out;
  for (std::string v : {"p1", "p2", "a", "p3", "p4", "p5", "b", "b"}) {
    if (v.starts_with("p"))
      ch.send_superseding(v, progress);
    else
      ch.send(v);
  }
  EXPECT_EQ(ch.drain_into(out), 5u);
  EXPECT_EQ(out, (std::vector<std::string>{"p2", "a", "p5", "b", "b"}));
  out.clear();
  ch.send_superseding("p6", progress);  // the queue is empty: nothing to replace
  EXPECT_EQ(ch.receive(), std::optional<std::string>("p6"));
  ch.close();
  EXPECT_FALSE(ch.send_superseding("p7", progress));
  EXPECT_EQ(ch.drain_into(out), 0u);
}

// A value is reachable by its number for exactly as long as it is queued,
// however the queue's storage moved meanwhile (a batch swapped out, husks
// of single takes compacted away).
TEST(SyncChannel, NumberedValuesAreReachableWhileQueued) {
  Channel<int> ch;
  const auto at = [&ch](std::uint64_t n) {
    int seen = -1;
    return ch.with_queued(n, [&seen](int& v) { seen = v; }) ? seen : -1;
  };
  EXPECT_EQ(ch.send_numbered(10), std::optional<std::uint64_t>(0));
  ch.send(11);
  EXPECT_EQ(ch.send_numbered(12), std::optional<std::uint64_t>(2));
  EXPECT_EQ(at(0), 10);
  EXPECT_EQ(at(2), 12);
  EXPECT_EQ(at(3), -1);  // not sent yet
  EXPECT_EQ(ch.receive(), std::optional<int>(10));
  EXPECT_EQ(at(0), -1);  // taken
  EXPECT_TRUE(ch.with_queued(1, [](int& v) { v = 21; }));
  std::vector<int> out;
  EXPECT_EQ(ch.drain_into(out), 2u);
  EXPECT_EQ(out, (std::vector<int>{21, 12}));
  EXPECT_EQ(at(2), -1);
  // Single takes that never empty the queue, then a compaction.
  std::uint64_t newest = 0;
  for (int v = 0; v < 5000; ++v) {
    newest = *ch.send_numbered(v);
    if (v % 2) ch.try_receive();
  }
  EXPECT_EQ(newest, 5002u);
  EXPECT_EQ(at(newest), 4999);
  EXPECT_EQ(at(newest - 2499), 2500);  // the oldest still queued
  EXPECT_EQ(at(newest - 2500), -1);
  ch.close();
  EXPECT_EQ(ch.send_numbered(1), std::nullopt);
}

// Values that replace an earlier one of their stream (a newer whole state),
// plain values, single takes and batches in a seeded random mix, against a
// plain list of what is queued: receivers find exactly the values not
// replaced, in the order sent; a value is reachable by its number while it
// is queued; and the slots held stay within twice the most values queued at
// once, however many were replaced while no receiver took anything.
TEST(SyncChannel, ReplacedValuesLeaveTheQueueAndGiveTheirSlotsBack) {
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Channel<std::string> ch;
    struct Queued {
      std::uint64_t number;
      std::string value;
    };
    std::deque<Queued> model;
    std::optional<std::uint64_t> newest[3];  // per stream, the newest of its values sent
    std::size_t peak = 0;
    std::vector<std::string> out;
    const auto erase = [&model](std::uint64_t number) {
      const auto it = std::find_if(model.begin(), model.end(), [&](const Queued& q) { return q.number == number; });
      if (it != model.end()) model.erase(it);
    };
    for (int step = 0; step < 20000; ++step) {
      // Long stretches without a receiver, as behind a paused reader.
      const bool receiving = (step / 2500) % 2 == 1;
      const auto roll = rng() % 100;
      const std::string value = std::to_string(step);
      if (roll < 70) {
        const std::size_t stream = rng() % 3;
        const auto number = ch.send_numbered(value, newest[stream]);
        ASSERT_TRUE(number);
        if (newest[stream]) erase(*newest[stream]);
        model.push_back({*number, value});
        newest[stream] = number;
      } else if (roll < 85) {
        const auto number = ch.send_numbered(value);
        model.push_back({*number, value});
      } else if (receiving && roll < 95) {
        const auto got = ch.try_receive();
        ASSERT_EQ(got.has_value(), !model.empty());
        if (got) {
          ASSERT_EQ(*got, model.front().value);
          model.pop_front();
        }
      } else if (receiving) {
        out.clear();
        ASSERT_EQ(ch.drain_into(out), model.size());
        for (const auto& v : out) {
          ASSERT_EQ(v, model.front().value);
          model.pop_front();
        }
      }
      peak = std::max(peak, model.size());
      ASSERT_LE(ch.slots(), std::max<std::size_t>(16, 2 * peak)) << "at step " << step;
      for (const auto& n : newest) {
        if (!n) continue;
        const bool queued = std::any_of(model.begin(), model.end(), [&](const Queued& q) { return q.number == *n; });
        ASSERT_EQ(ch.with_queued(*n, [](std::string&) {}), queued);
      }
    }
    out.clear();
    ch.drain_into(out);
    std::vector<std::string> expected;
    for (const auto& q : model) expected.push_back(q.value);
    EXPECT_EQ(out, expected);
  }
}
