/*
 * Checks that a callback which throws inside with() reaches its caller with the exception and
 * leaves the value closed: later calls return an empty result and skip their callback.
 */
#include "kit/sync/poisonable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kit::sync {
namespace {

TEST(Poisonable, AnExceptionUnderTheLockBreaksItForGood) {
  Poisonable<std::vector<int>> v;
  EXPECT_EQ(v.with([](std::vector<int>& x) {
    x.push_back(1);
    return x.size();
  }),
            1u);
  EXPECT_THROW((void)v.with([](std::vector<int>& x) {
    // The vector is changed before the throw, so a half-done update is left behind.
    x.push_back(2);
    throw std::runtime_error("cut short");
  }),
               std::runtime_error);
  EXPECT_TRUE(v.poisoned());
  bool ran = false;
  auto after = v.with([&](std::vector<int>&) { ran = true; });
  EXPECT_FALSE(after.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kit::sync
