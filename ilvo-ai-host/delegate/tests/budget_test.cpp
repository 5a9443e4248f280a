/*
 * Pins down how Runtime guards a chat response's shared budget around each decision call.
 * Fixture::budget puts the counters in a known state, then a test calls before_call, which may
 * refuse the next call, or record, which books a finished one and may stop the run afterwards.
 * Both return nullopt to go on or the exact text to show. The tests then read the counters back
 * from the budget and the usage events from the channel.
 */
#include "ilvo/host/delegate/budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace ilvo::host::delegate {
namespace {

struct Fixture {
  // Must stay declared before runtime, whose initializer uses channel.first; members are
  // initialized in declaration order.
  std::pair<HostEventSender, HostEventReceiver> channel = host_event_channel();
  Runtime runtime{channel.first, std::make_shared<Guarded<ChatResponseBudget>>()};

  // Replaces the whole budget at once. Leaving token_limit empty switches the token check off and
  // stores a limit of 0, which then has no effect.
  Fixture& budget(std::uint64_t calls, std::uint64_t limit, std::optional<std::uint64_t> token_limit = {},
                  std::uint64_t used = 0, std::uint64_t last = 0) {
    runtime.budget->set(ChatResponseBudget{.token_limit_enabled = token_limit.has_value(),
                                           .token_limit = token_limit.value_or(0),
                                           .model_calls = calls,
                                           .model_call_limit = limit,
                                           .tokens_used = used,
                                           .last_call_tokens = last});
    return *this;
  }
  std::vector<UsageEvent> usage_events() {
    std::vector<UsageEvent> out;
    // std::get throws if the run sent any other kind of event, so a stray event fails the test
    // instead of being skipped.
    for (auto& e : channel.second.drain()) out.push_back(std::get<UsageEvent>(e));
    return out;
  }
};

constexpr std::string_view next_call_9000 =
    "Ilvo stopped this response at 9000 provider tokens because another model call could exceed the 10000-token "
    "request budget. Try a narrower request or continue in a new message.";
constexpr std::string_view exceeded_10000 =
    "Ilvo stopped this response after exceeding the 10000-token request budget. Try a narrower request or continue "
    "in a new message.";

// before_call only asks: whatever it answers, the call and token counters stay as they were and no
// usage event goes out.
TEST(DelegateBudget, BeforeCallKeepsOneCallForTheHost) {
  struct Case {
    std::uint64_t calls, limit;
    std::optional<std::uint64_t> token_limit;
    std::uint64_t used, last;
    std::optional<std::string_view> stop;
  };
  // The last call's tokens serve as the estimate for the next one. With 9000 used, 1000 more lands
  // exactly on 10000 and passes, while 1001 gives 10001 and stops. At 10000 used it stops even
  // with an estimate of 0. For calls, 62 of 64 leaves one for the host after this one, but 63 of
  // 64 does not.
  const Case cases[] = {
      {62, 64, {}, 0, 0, {}},
      {63, 64, {}, 0, 0, reserve_text},
      {0, 1, {}, 0, 0, reserve_text},
      {0, 0, {}, 0, 0, reserve_text},
      {0, 64, 10000, 9000, 1000, {}},
      {0, 64, 10000, 9000, 1001, next_call_9000},
      {0, 64, 10000, 10000, 0,
       "Ilvo stopped this response at 10000 provider tokens because another model call could "
       "exceed the 10000-token request budget. Try a narrower request or continue in a new "
       "message."},
      // The call limit is asked first.
      {63, 64, 10000, 10000, 0, reserve_text},
      {0, 64, {}, std::numeric_limits<std::uint64_t>::max(), 5, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.budget(c.calls, c.limit, c.token_limit, c.used, c.last);
    const auto before = f.runtime.budget->get();
    EXPECT_EQ(f.runtime.before_call(), c.stop) << c.calls << "/" << c.limit << " " << c.used << "+" << c.last;
    EXPECT_EQ(f.runtime.budget->get().model_calls, before.model_calls);
    EXPECT_EQ(f.runtime.budget->get().tokens_used, before.tokens_used);
    EXPECT_TRUE(f.usage_events().empty());
  }
}

TEST(DelegateBudget, RecordCountsTheCallAndAlwaysReportsIt) {
  struct Case {
    std::uint64_t used;
    Usage usage;
    bool local;
    std::optional<std::string_view> stop;
  };
  // Reaching the limit is allowed, passing it is not: 9900 + 60 + 40 is 10000 and goes on, 9900 +
  // 60 + 41 is 10001 and stops.
  const Case cases[] = {
      {9900, {60, 40}, false, {}},
      {9900, {60, 41}, true, exceeded_10000},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.budget(5, 64, 10000, c.used, 7);
    EXPECT_EQ(f.runtime.record(c.usage, c.local), c.stop);
    const auto b = f.runtime.budget->get();
    // The call is counted and reported even when record returns a stop text, since its tokens are
    // already spent. The earlier last_call_tokens of 7 is replaced, not added to.
    EXPECT_EQ(b.model_calls, 6u);
    EXPECT_EQ(b.tokens_used, c.used + c.usage.input_tokens + c.usage.output_tokens);
    EXPECT_EQ(b.last_call_tokens, c.usage.input_tokens + c.usage.output_tokens);
    const auto events = f.usage_events();
    ASSERT_EQ(events.size(), 1u);
    UsageEvent expected{.model_call = 6,
                        .reported = true,
                        .input_tokens = c.usage.input_tokens,
                        .output_tokens = c.usage.output_tokens,
                        .total_tokens = c.usage.input_tokens + c.usage.output_tokens};
    // The flag is set only for a local decision; otherwise the expected event leaves it unset.
    if (c.local) expected.local_decision = true;
    EXPECT_EQ(events[0], expected);
  }
}

TEST(DelegateBudget, RecordWithoutTokenLimitNeverStopsAndSaturates) {
  Fixture f;
  f.budget(0, 64);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The sum of max and 5 would wrap round to 4 in unsigned arithmetic; it has to stay at max, and
  // adding 2 more in the next call must not move it either.
  EXPECT_EQ(f.runtime.record({max, 5}, false), std::nullopt);
  EXPECT_EQ(f.runtime.record({1, 1}, false), std::nullopt);
  const auto b = f.runtime.budget->get();
  EXPECT_EQ(b.tokens_used, max);
  EXPECT_EQ(b.model_calls, 2u);
  const auto events = f.usage_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].total_tokens, max);
  EXPECT_EQ(events[1].model_call, 2u);
  EXPECT_FALSE(events[0].local_decision);
  EXPECT_FALSE(events[0].provider_cost_usd);
}

TEST(DelegateBudget, RecordAfterTheHostDroppedItsReceiverStillCounts) {
  Fixture f;
  f.budget(0, 64, 10);
  // Sending the event can no longer succeed, yet 6 + 6 = 12 tokens must still be booked and
  // checked against the limit of 10.
  f.channel.second = host_event_channel().second;  // closes the run's channel
  EXPECT_EQ(f.runtime.record({6, 6}, false),
            "Ilvo stopped this response after exceeding the 10-token request budget. Try a narrower request or "
            "continue in a new message.");
  EXPECT_EQ(f.runtime.budget->get().model_calls, 1u);
}

}  // namespace
}  // namespace ilvo::host::delegate
