#include "kelvarin_util/log_throttle.h"

#include <gtest/gtest.h>

namespace kelvarin_util::log_throttle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LogThrottle, FirstLineThenOnePerIntervalWithTheCountHeldBack) {
  const auto t0 = Clock::time_point{} + 1h;
  LogThrottle throttle(10s);
  EXPECT_EQ(throttle.admit(t0), 0u);
  EXPECT_EQ(throttle.admit(t0 + 1s), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 9s), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 9999ms), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 10s), 3u);  // the three held back
  EXPECT_EQ(throttle.admit(t0 + 12s), std::nullopt);
  EXPECT_EQ(throttle.take_held_back(), 1u);
  EXPECT_EQ(throttle.take_held_back(), 0u);
  // The interval counts from the last line written, not from the last one
  // held back.
  EXPECT_EQ(throttle.admit(t0 + 20s), 0u);
  EXPECT_EQ(throttle.admit(t0 + 29s), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 90s), 1u);
}

}  // namespace
}  // namespace kelvarin_util::log_throttle
