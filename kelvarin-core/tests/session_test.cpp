/*
 * Tests the saturating wall-clock arithmetic and how ActiveSession::start derives deadlines.
 * Adding is clamped at kLatestWallDeadlineUnix and subtracting at the Unix epoch. A session's wall
 * and monotonic deadlines come from the plan's max_duration. Each test fixes TZ first, because
 * to_rfc3339 renders in the process's local zone.
 */
#include "kelvarin_core/session.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kelvarin_core::testing {
namespace {

using session::kLatestWallDeadlineUnix;
using session::saturating_wall_add;
using session::saturating_wall_sub;

TEST(WallArithmetic, SaturatesAtTheCeilingAndTheEpoch) {
  // With UTC fixed, the times from at() and the Z suffix do not depend on the host's zone.
  setenv("TZ", "UTC", 1);
  const LocalDateTime noon = at(2025, 6, 6, 12, 0);
  EXPECT_EQ(saturating_wall_add(noon, mins(90)), at(2025, 6, 6, 13, 30));
  EXPECT_EQ(saturating_wall_sub(noon, mins(90)), at(2025, 6, 6, 10, 30));

  const LocalDateTime ceiling = LocalDateTime::from_unix(kLatestWallDeadlineUnix);
  EXPECT_EQ(saturating_wall_add(noon, Duration::max()), ceiling);
  EXPECT_EQ(saturating_wall_add(ceiling, secs(1)), ceiling);
  EXPECT_EQ(saturating_wall_add(ceiling.sub(secs(10)), secs(10)), ceiling);
  // Duration{10, 1} is just over the ten seconds left, so the sum passes the ceiling and is
  // clamped to it.
  EXPECT_EQ(saturating_wall_add(ceiling.sub(secs(10)), Duration{10, 1}), ceiling);
  EXPECT_EQ(saturating_wall_sub(noon, Duration::max()), LocalDateTime::from_unix(0));
  EXPECT_EQ(ceiling.to_rfc3339(), "9999-12-30T23:59:59Z");
}

TEST(WallArithmetic, CeilingStaysInYear9999InEveryOffset) {
  // In POSIX TZ syntax the sign is reversed, so KIR-14 means UTC+14.
  setenv("TZ", "KIR-14", 1);  // UTC+14, the largest offset in use
  EXPECT_EQ(LocalDateTime::from_unix(kLatestWallDeadlineUnix).to_rfc3339(),
            "9999-12-31T13:59:59+14:00");
  // Restores UTC so that later tests in the same process do not run in the +14 zone.
  setenv("TZ", "UTC", 1);
}

TEST(ActiveSessionStart, DeadlinesFollowThePlan) {
  setenv("TZ", "UTC", 1);
  SessionPlan plan{EntryId("a"), "A", {}, mins(10), SessionId::generate(), false, std::nullopt};
  const ActiveSession limited = ActiveSession::start(plan, at(2025, 6, 6, 23, 55), mono(7));
  EXPECT_EQ(limited.state, SessionState::Launching);
  // 23:55 plus the plan's ten minutes crosses midnight into 7 June, and mono 7 plus 600 seconds
  // gives 607.
  EXPECT_EQ(limited.deadline, at(2025, 6, 7, 0, 5));
  EXPECT_EQ(limited.deadline_mono, mono(607));
  // At mono 600 there are 607 - 600 = 7 seconds left. Past the deadline, remaining clamps to zero.
  EXPECT_EQ(limited.remaining(mono(600)), secs(7));
  EXPECT_EQ(limited.remaining(mono(700)), Duration::zero());
  // A moment before the start at mono 7 clamps to zero, and mono(17, 5) minus mono(7) gives
  // Duration{10, 5}.
  EXPECT_EQ(limited.elapsed(mono(6)), Duration::zero());
  EXPECT_EQ(limited.elapsed(mono(17, 5)), (Duration{10, 5}));

  // Without a max_duration the deadlines, remaining and time_remaining are all empty rather than
  // zero.
  plan.max_duration.reset();
  const ActiveSession unlimited = ActiveSession::start(plan, at(2025, 6, 6, 23, 55), mono(7));
  EXPECT_EQ(unlimited.deadline, std::nullopt);
  EXPECT_EQ(unlimited.deadline_mono, std::nullopt);
  EXPECT_EQ(unlimited.remaining(mono(8)), std::nullopt);
  EXPECT_EQ(unlimited.to_session_info(mono(8)).time_remaining, std::nullopt);
}

}  // namespace
}  // namespace kelvarin_core::testing
