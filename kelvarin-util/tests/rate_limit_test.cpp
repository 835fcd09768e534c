/*
 * Tests RateLimiter as a token bucket kept for each client. Each client starts with a full bucket
 * of the capacity, and each allowed check takes one token. Once a whole interval has passed since
 * the bucket was made or last refilled, a check refills it to capacity before taking a token. The
 * fixture builds a limiter of 30 per second whose clock is a lambda returning now_, so advance_ms
 * moves time exactly.
 */
#include "kelvarin_util/rate_limit.h"

#include <gtest/gtest.h>

namespace kelvarin_util::rate_limit {
namespace {

using time::Duration;
using time::MonotonicInstant;

// A limiter of 30 per 1 s on a clock the test moves by hand.
class RateLimiterTest : public ::testing::Test {
 protected:
  void advance_ms(std::uint64_t ms) { now_ = now_ + Duration::from_millis(ms); }
  // Sends `n` requests and counts the allowed ones.
  int send(const ids::ClientId& client, int n) {
    int allowed = 0;
    for (int i = 0; i < n; ++i) allowed += limiter_.check(client) ? 1 : 0;
    return allowed;
  }

  // Declared before limiter_, so it is initialized before the limiter that captures this to read
  // it.
  MonotonicInstant now_{1000, 0};
  RateLimiter limiter_{30, Duration::from_secs(1), [this] { return now_; }};
  const ids::ClientId a_ = ids::ClientId::generate();
  const ids::ClientId b_ = ids::ClientId::generate();
};

TEST_F(RateLimiterTest, FirstRequestLeavesOneLess) {
  EXPECT_TRUE(limiter_.check(a_));
  EXPECT_EQ(limiter_.tokens_left(a_), 29u);
}

TEST_F(RateLimiterTest, BurstThenRefillAfterOneInterval) {
  EXPECT_EQ(send(a_, 30), 30);
  // All 30 tokens are gone, so a 31st request in the same interval is refused.
  EXPECT_FALSE(limiter_.check(a_));
  advance_ms(900);
  EXPECT_FALSE(limiter_.check(a_));
  advance_ms(100);  // 1.0 s after creation
  EXPECT_TRUE(limiter_.check(a_));
  // The refill resets the bucket to 30 and this check takes one, leaving 29.
  EXPECT_EQ(limiter_.tokens_left(a_), 29u);
}

TEST_F(RateLimiterTest, RefillMomentIsTheRefillNotTheBoundary) {
  EXPECT_EQ(send(a_, 30), 30);
  advance_ms(1700);
  EXPECT_EQ(send(a_, 31), 30);  // refilled at 1.7 s
  advance_ms(300);              // 2.0 s: only 0.3 s after the refill
  // The next refill is due a full second after 1.7 s, which is 2.7 s.
  EXPECT_FALSE(limiter_.check(a_));
  advance_ms(699);  // 2.699 s
  EXPECT_FALSE(limiter_.check(a_));
  advance_ms(1);  // 2.7 s
  EXPECT_TRUE(limiter_.check(a_));
}

TEST_F(RateLimiterTest, RefusedRequestsDoNotPostponeTheRefill) {
  EXPECT_EQ(send(a_, 30), 30);
  for (int i = 0; i < 9; ++i) {
    advance_ms(100);
    // Refused checks leave the refill time alone, so the refill still lands at 1.0 s.
    EXPECT_FALSE(limiter_.check(a_));
  }
  advance_ms(100);
  EXPECT_TRUE(limiter_.check(a_));
}

TEST_F(RateLimiterTest, PartlyUsedBucketIsToppedUpNotOverfilled) {
  EXPECT_EQ(send(a_, 5), 5);
  advance_ms(5000);
  EXPECT_TRUE(limiter_.check(a_));
  // Five tokens used and five seconds idle still give 30 minus this check, so the bucket stops at
  // capacity and does not add a batch for each elapsed interval.
  EXPECT_EQ(limiter_.tokens_left(a_), 29u);
}

TEST_F(RateLimiterTest, ClientsAreIndependentAndRemovalResets) {
  EXPECT_EQ(send(a_, 31), 30);
  EXPECT_TRUE(limiter_.check(b_));
  // Removing a client drops its bucket, so its next request starts with a fresh full one.
  limiter_.remove_client(a_);
  EXPECT_EQ(send(a_, 30), 30);
  limiter_.remove_client(ids::ClientId::generate());  // never seen: no effect
  EXPECT_EQ(limiter_.tokens_left(b_), 29u);
}

TEST(RateLimiter, IntervalWithSubMillisecondPartMustFullyPass) {
  MonotonicInstant now{50, 0};
  RateLimiter limiter(1, Duration::from_micros(1500), [&] { return now; });
  const auto client = ids::ClientId::generate();
  EXPECT_TRUE(limiter.check(client));
  // The interval is compared at microsecond precision: 1.2 ms of a 1.5 ms interval is not enough.
  now = now + Duration::from_micros(1200);  // a whole millisecond, not a whole interval
  EXPECT_FALSE(limiter.check(client));
  now = now + Duration::from_micros(300);  // exactly 1.5 ms
  EXPECT_TRUE(limiter.check(client));
}

TEST(RateLimiter, RealClockWithTinyInterval) {
  RateLimiter limiter(1, Duration::zero());  // raised to 1 ms
  const auto client = ids::ClientId::generate();
  EXPECT_TRUE(limiter.check(client));
  const auto start = MonotonicInstant::now();
  bool refilled = false;
  // The loop stops after ten seconds of real time, so a limiter that never refills fails the test
  // instead of hanging it.
  while (!refilled && MonotonicInstant::now().duration_since(start) < Duration::from_secs(10)) {
    refilled = limiter.check(client);
  }
  EXPECT_TRUE(refilled);
}

}  // namespace
}  // namespace kelvarin_util::rate_limit
