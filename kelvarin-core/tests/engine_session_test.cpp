/*
 * Tests the lifecycle of a session in the engine's single session slot. A launch is decided with
 * `request_launch`, started with `start_session` (state Launching), and made Running once
 * `attach_host_handle` gives it a process. From then on `tick` issues warnings (Warned) and the
 * expiry (Expiring). A stop, a process exit, a shutdown or recovery after a crash ends the session
 * and settles usage, tokens and cooldown. Every call takes a monotonic time and a wall time, which
 * the helpers keep in step from `start_`. The tests also cover deadline extension and reduction,
 * the crash snapshot, log lines and the session info read model.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kelvarin_testsupport/log_capture.h"

namespace kelvarin_core::testing {
namespace {

using events::AvailabilitySetChanged;
using events::SessionExpiring;
using events::WarningIssued;

class SessionTest : public EngineTest {
 protected:
  // Wall time that the tests pair with `mono(0)`, so mono(s) stands for `start_` plus s seconds.
  const LocalDateTime start_ = at(2025, 6, 6, 12, 0);

  // One entry "game" running for at most 30 minutes with warnings at 300,
  // 60 and 1800 seconds (in that order), and a second entry "book".
  void build_game() {
    Policy policy;
    Entry game = make_entry("game");
    game.limits.max_run = mins(30);
    // The 1800 s threshold equals the 30 min maximum, so it can never be crossed while the session
    // runs.
    game.warnings = {WarningThreshold{300, "five minutes", WarningSeverity::Warn},
                     WarningThreshold{60, std::nullopt, WarningSeverity::Critical},
                     WarningThreshold{1800, "never", WarningSeverity::Info}};
    policy.entries = {game, make_entry("book")};
    build(policy);
  }

  // Ticks with both clocks moved by the same s seconds from the start.
  std::vector<CoreEvent> tick_at(std::uint64_t s) {
    return engine->tick(mono(s), start_.add(secs(s)));
  }

  // Keeps only warning events, giving their thresholds in event order.
  static std::vector<std::uint64_t> thresholds(const std::vector<CoreEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) {
      if (const auto* w = std::get_if<WarningIssued>(&e)) out.push_back(w->threshold_seconds);
    }
    return out;
  }
  // Counts the expiry events in one tick's output.
  static std::size_t expiries(const std::vector<CoreEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const CoreEvent& e) {
      return std::holds_alternative<SessionExpiring>(e);
    });
  }
};

TEST_F(SessionTest, ApprovedPlanCarriesTheEntryAndItsLongestRun) {
  build_game();
  const LaunchDecision d = engine->request_launch(EntryId("game"), start_);
  ASSERT_TRUE(d.approved());
  const SessionPlan& plan = *d.plan();
  EXPECT_EQ(plan.entry_id, EntryId("game"));
  EXPECT_EQ(plan.label, "Label game");
  EXPECT_EQ(plan.max_duration, mins(30));
  EXPECT_EQ(plan.warnings.size(), 3u);
  EXPECT_TRUE(plan.confirm_on_close);
  EXPECT_NE(plan.session_id, SessionId());
  // Each request gets a fresh session id, even for the same entry at the same time.
  EXPECT_NE(engine->request_launch(EntryId("game"), start_).plan()->session_id, plan.session_id);
  // Approvals leave no audit record.
  EXPECT_TRUE(audits<audit::LaunchDenied>().empty());
}

TEST_F(SessionTest, DenialsAreAuditedExceptForUnknownEntries) {
  Policy policy;
  Entry e = make_entry("game");
  e.disabled = true;
  // Disabled, and with a 10 s quota that the next line uses up.
  e.limits.daily_quota = secs(10);
  policy.entries = {e};
  build(policy);
  use("game", start_.date, 10);

  // Lookup is case-sensitive. An unknown id is reported as Disabled with "Entry not found" and is
  // not audited.
  const LaunchDecision unknown = engine->request_launch(EntryId("Game"), start_);
  ASSERT_FALSE(unknown.approved());
  EXPECT_EQ(*unknown.reasons(),
            std::vector<ReasonCode>{reason::Disabled{std::string("Entry not found")}});
  EXPECT_TRUE(audits<audit::LaunchDenied>().empty());

  const LaunchDecision denied = engine->request_launch(EntryId("game"), start_);
  ASSERT_FALSE(denied.approved());
  // Both causes are reported together, not only the first one found.
  ASSERT_EQ(denied.reasons()->size(), 2u);
  const auto records = audits<audit::LaunchDenied>();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entry_id, EntryId("game"));
  // The audit keeps each reason's `debug_string`, in the decision's order.
  EXPECT_EQ(records[0].reasons, (std::vector<std::string>{(*denied.reasons())[0].debug_string(),
                                                          (*denied.reasons())[1].debug_string()}));
  // `rfind` at position 0 checks for a prefix.
  EXPECT_EQ(records[0].reasons[0].rfind("Disabled", 0), 0u);
  EXPECT_EQ(records[0].reasons[1].rfind("QuotaExhausted", 0), 0u);
}

TEST_F(SessionTest, StartSetsBothDeadlinesAndAudits) {
  build_game();
  const LaunchDecision d = engine->request_launch(EntryId("game"), start_);
  auto started = engine->start_session(*d.plan(), start_, mono(0));
  ASSERT_TRUE(started.has_value());
  // 12:00 plus the 30 min longest run.
  EXPECT_EQ(started->deadline, at(2025, 6, 6, 12, 30));
  EXPECT_EQ(started->session_id, d.plan()->session_id);
  EXPECT_TRUE(started->confirm_on_close);

  const auto& s = *engine->current_session();
  // The session stays Launching until a host handle is attached.
  EXPECT_EQ(s.state, SessionState::Launching);
  // mono(0) + 1800 s.
  EXPECT_EQ(s.deadline_mono, mono(1800));
  EXPECT_EQ(s.deadline, at(2025, 6, 6, 12, 30));
  const auto records = audits<audit::SessionStarted>();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].deadline, at(2025, 6, 6, 12, 30));
  EXPECT_EQ(records[0].label, "Label game");
}

// The slot holds one session: a second start is refused and the running
// session stays as it was, unsettled only because it has not ended.
TEST_F(SessionTest, StartRefusesWhileASessionOccupiesTheSlot) {
  build_game();
  const LaunchDecision first = engine->request_launch(EntryId("game"), start_);
  const LaunchDecision second = engine->request_launch(EntryId("book"), start_);
  ASSERT_TRUE(first.approved() && second.approved());  // decided before either started

  ASSERT_TRUE(engine->start_session(*first.plan(), start_, mono(0)).has_value());
  // The refusal names the session that holds the slot.
  auto refused = engine->start_session(*second.plan(), start_.add(secs(5)), mono(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().active_session_id, first.plan()->session_id);
  EXPECT_EQ(refused.error().active_entry_id, EntryId("game"));
  EXPECT_EQ(refused.error().message(), "A session is already active");
  EXPECT_EQ(engine->current_session()->plan.session_id, first.plan()->session_id);
  EXPECT_EQ(audits<audit::SessionStarted>().size(), 1u);

  // Once the first ends (and is settled), the slot is free again.
  ASSERT_TRUE(engine->stop_current(end_reason::UserStop{}, mono(60), start_.add(secs(60))));
  EXPECT_EQ(*store->get_usage(EntryId("game"), start_.date), secs(60));
  // A plan decided earlier can still start once the slot is free.
  EXPECT_TRUE(engine->start_session(*second.plan(), start_.add(secs(61)), mono(61)).has_value());
}

TEST_F(SessionTest, HostHandleGoesOnlyToItsOwnSession) {
  build_game();
  // A handle whose session id matches no session.
  const HostSessionHandle stray{10, 10, SessionId::generate()};
  EXPECT_FALSE(engine->attach_host_handle(stray)) << "no session at all";

  const LaunchDecision d = engine->request_launch(EntryId("game"), start_);
  ASSERT_TRUE(engine->start_session(*d.plan(), start_, mono(0)).has_value());
  EXPECT_FALSE(engine->attach_host_handle(stray)) << "another session's process";
  EXPECT_EQ(engine->current_session()->state, SessionState::Launching);
  // A refused attach changes neither the state nor the stored handle.
  EXPECT_FALSE(engine->current_session()->host_handle.has_value());

  const HostSessionHandle own{11, 11, d.plan()->session_id};
  // A handle is accepted only when its session id is the current session's.
  EXPECT_TRUE(engine->attach_host_handle(own));
  EXPECT_EQ(engine->current_session()->state, SessionState::Running);
  EXPECT_EQ(engine->current_session()->host_handle, own);
}

// A process that was still spawning when its session was stopped must not
// become the process of the next session.
TEST_F(SessionTest, LateHandleOfAStoppedSessionIsRefused) {
  build_game();
  const LaunchDecision first = engine->request_launch(EntryId("game"), start_);
  ASSERT_TRUE(engine->start_session(*first.plan(), start_, mono(0)).has_value());
  // Stopped one second after start, before any process was attached.
  ASSERT_TRUE(engine->stop_current(end_reason::AdminStop{}, mono(1), start_.add(secs(1))));
  clock->set(mono(2), start_.add(secs(2)));
  const LaunchDecision second = engine->request_launch(EntryId("book"), start_.add(secs(2)));
  ASSERT_TRUE(engine->start_session(*second.plan(), start_.add(secs(2)), mono(2)).has_value());

  // The handle names the stopped session, so the new session does not take it.
  EXPECT_FALSE(engine->attach_host_handle({20, 20, first.plan()->session_id}));
  EXPECT_FALSE(engine->current_session()->host_handle.has_value());
}

TEST_F(SessionTest, WarningsInPlanOrderAfterAStallThenExactlyOneExpiry) {
  build_game();
  launch("game", start_, mono(0));

  // 1800 − 1499 leaves 301 s, which is still above the 300 s threshold.
  EXPECT_TRUE(thresholds(tick_at(1499)).empty()) << "301 s left";
  // At 1500 exactly 300 s are left; a threshold fires once the time left is at or below it.
  const auto at_300 = tick_at(1500);
  EXPECT_EQ(thresholds(at_300), std::vector<std::uint64_t>{300});
  const auto& w = std::get<WarningIssued>(at_300.back());
  EXPECT_EQ(w.time_remaining, secs(300));
  EXPECT_EQ(w.message, "five minutes");
  EXPECT_EQ(w.severity, WarningSeverity::Warn);
  // The first warning moves a Running session to Warned.
  EXPECT_EQ(engine->current_session()->state, SessionState::Warned);
  EXPECT_TRUE(thresholds(tick_at(1501)).empty()) << "given once";

  // A fresh session, and no tick until long past its deadline.
  ASSERT_TRUE(engine->stop_current(end_reason::UserStop{}, mono(1502), start_.add(secs(1502))));
  const LocalDateTime second_start = start_.add(secs(4000));
  ASSERT_TRUE(store->clear_cooldown(entry_subject("game")).has_value());
  launch("game", second_start, mono(4000));
  const auto stalled = engine->tick(mono(4000 + 2000), second_start.add(secs(2000)));
  // Plan order (300 before 60), each with nothing left, 1800 never (it is
  // not shorter than the 30-minute maximum), then the expiry.
  ASSERT_EQ(stalled.size(), 3u);
  EXPECT_EQ(std::get<WarningIssued>(stalled[0]).threshold_seconds, 300u);
  EXPECT_EQ(std::get<WarningIssued>(stalled[0]).time_remaining, Duration::zero());
  EXPECT_EQ(std::get<WarningIssued>(stalled[1]).threshold_seconds, 60u);
  EXPECT_EQ(std::get<WarningIssued>(stalled[1]).severity, WarningSeverity::Critical);
  EXPECT_EQ(std::get<WarningIssued>(stalled[1]).message, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SessionExpiring>(stalled[2]));
  EXPECT_EQ(engine->current_session()->state, SessionState::Expiring);
  // `warnings_issued` keeps the thresholds in the order they were issued.
  EXPECT_EQ(engine->current_session()->warnings_issued, (std::vector<std::uint64_t>{300, 60}));

  // The session is already Expiring, so no second expiry and no new warning follow.
  const auto later = engine->tick(mono(4000 + 2001), second_start.add(secs(2001)));
  EXPECT_EQ(expiries(later), 0u);
  EXPECT_TRUE(thresholds(later).empty());
  // Each issued warning was audited once: 300 (first session), 300 and 60.
  EXPECT_EQ(audits<audit::WarningIssued>().size(), 3u);
}

TEST_F(SessionTest, ThresholdConfiguredTwiceIsGivenOnce) {
  Policy policy;
  Entry game = make_entry("game");
  game.limits.max_run = mins(10);
  game.warnings = {WarningThreshold{60, "first", WarningSeverity::Info},
                   WarningThreshold{60, "second", WarningSeverity::Critical}};
  policy.entries = {game};
  build(policy);
  launch("game", start_, mono(0));
  // At 545 s 55 s are left, under the doubled 60 s threshold.
  const auto events = tick_at(545);
  ASSERT_EQ(thresholds(events), std::vector<std::uint64_t>{60});
  // Of two settings for the same threshold, only the first in plan order is used.
  EXPECT_EQ(std::get<WarningIssued>(events.back()).message, "first");
}

TEST_F(SessionTest, WarningWhileLaunchingKeepsTheStateAndAttachMakesItRunning) {
  build_game();
  const LaunchDecision d = engine->request_launch(EntryId("game"), start_);
  ASSERT_TRUE(engine->start_session(*d.plan(), start_, mono(0)).has_value());
  // The warning is still issued before any process is attached.
  EXPECT_EQ(thresholds(tick_at(1500)), std::vector<std::uint64_t>{300});
  // The state stays Launching instead of moving to Warned.
  EXPECT_EQ(engine->current_session()->state, SessionState::Launching);
  ASSERT_TRUE(engine->attach_host_handle({1, 1, d.plan()->session_id}));
  // Attaching moves the session to Running even though a warning was already issued.
  EXPECT_EQ(engine->current_session()->state, SessionState::Running);
}

TEST_F(SessionTest, AvailabilitySetChangesAreReportedOncePerChange) {
  build_game();
  // The first tick reports the set as changed from nothing.
  const auto first = tick_at(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AvailabilitySetChanged>(first[0]));
  // An unchanged set produces no event.
  EXPECT_TRUE(tick_at(1).empty());
  launch("game", start_.add(secs(2)), mono(2));
  const auto busy = tick_at(3);  // nothing is available while a session runs
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AvailabilitySetChanged>(busy[0]));
  EXPECT_TRUE(tick_at(4).empty());
}

TEST_F(SessionTest, ExtensionReArmsWarningsThatLieAheadAgain) {
  build_game();
  launch("game", start_, mono(0));
  // 120 s left: 300 has been passed, 60 not yet.
  tick_at(1680);  // 120 s left: 300 issued
  ASSERT_EQ(engine->current_session()->warnings_issued, std::vector<std::uint64_t>{300});

  // The monotonic deadline becomes 1800 + 600 = 2400 and the wall deadline 12:40.
  const auto new_deadline = engine->extend_current(mins(10), mono(1680));
  EXPECT_EQ(new_deadline, at(2025, 6, 6, 12, 40));
  EXPECT_EQ(engine->current_session()->deadline_mono, mono(2400));
  // 720 s are left now, more than 300, so 300 is re-armed.
  EXPECT_TRUE(engine->current_session()->warnings_issued.empty());
  EXPECT_EQ(engine->current_session()->state, SessionState::Warned) << "state untouched";
  const auto records = audits<audit::SessionExtended>();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].extended_by, mins(10));
  EXPECT_EQ(records[0].new_deadline, at(2025, 6, 6, 12, 40));

  // At 2099 301 s are left, so the re-armed 300 fires only at 2100.
  EXPECT_TRUE(thresholds(tick_at(2099)).empty());
  EXPECT_EQ(thresholds(tick_at(2100)), std::vector<std::uint64_t>{300});
}

TEST_F(SessionTest, ExtensionKeepsPassedThresholdsIssued) {
  build_game();
  launch("game", start_, mono(0));
  tick_at(1770);  // 30 s left: 300 and 60 issued
  ASSERT_EQ(engine->current_session()->warnings_issued, (std::vector<std::uint64_t>{300, 60}));
  // 130 s are left: more than 60, less than 300.
  engine->extend_current(secs(100), mono(1770));  // 130 s left
  // 60 lies ahead again; 300 was passed and stays issued.
  EXPECT_EQ(engine->current_session()->warnings_issued, std::vector<std::uint64_t>{300});
  // The new deadline is mono(1900); 61 s are left at 1839 and 60 s at 1840.
  EXPECT_EQ(thresholds(tick_at(1839)), std::vector<std::uint64_t>{});
  EXPECT_EQ(thresholds(tick_at(1840)), std::vector<std::uint64_t>{60});
}

struct ReduceCase {
  const char* name;
  std::uint64_t remaining;  // seconds left before the call
  // Seconds by which the call tries to cut the session.
  std::uint64_t by;
  std::uint64_t left;      // seconds left after the call
  std::uint64_t wall_cut;  // how far the wall-clock deadline moved earlier
};

TEST_F(SessionTest, ReduceNeverLeavesLessThanFiveSeconds) {
  // Traced for "minus 15 min": now = 1200 and 1200 + 600 − 900 is below the floor, so the deadline
  // becomes 1205 (5 s left). That moves the wall deadline 1800 − 1205 = 595 s earlier. In the last
  // two cases the floor lies past the old deadline: only the monotonic deadline moves out, and the
  // wall deadline stays at 12:30.
  const ReduceCase cases[] = {
      {"10 min left, minus 4 min", 600, 240, 360, 240},
      {"10 min left, minus 15 min", 600, 900, 5, 595},
      {"exactly down to 5 s", 600, 595, 5, 595},
      {"3 s left, minus 1 min", 3, 60, 5, 0},
      {"past the deadline", 0, 10, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly built engine and a new session.
    build_game();
    launch("game", start_, mono(0));
    // 1800 minus the time left; with nothing left the call is made 100 s past the deadline.
    const std::uint64_t now =
        1800 - std::min<std::uint64_t>(c.remaining, 1800) + (c.remaining == 0 ? 100 : 0);
    const auto deadline = engine->reduce_current(secs(c.by), mono(now));
    EXPECT_EQ(deadline, at(2025, 6, 6, 12, 30).sub(secs(c.wall_cut)));
    EXPECT_EQ(engine->current_session()->deadline_mono, mono(now + c.left));
    EXPECT_EQ(engine->current_session()->deadline, deadline);
    ASSERT_TRUE(engine->stop_current(end_reason::UserStop{}, mono(now), start_.add(secs(now))));
    // Clearing the cooldown lets the next case launch "game" again.
    ASSERT_TRUE(store->clear_cooldown(entry_subject("game")).has_value());
  }
  EXPECT_TRUE(audits<audit::SessionExtended>().empty()) << "reductions are not audited";
}

TEST_F(SessionTest, ReductionIntoAThresholdIssuesItAtTheNextTick) {
  build_game();
  launch("game", start_, mono(0));
  // Cutting 28 min at the start leaves 1800 − 1680 = 120 s.
  engine->reduce_current(mins(28), mono(0));  // 120 s left
  // The crossed 300 s threshold is issued at the next tick, not by the reduction itself.
  EXPECT_EQ(thresholds(tick_at(1)), std::vector<std::uint64_t>{300});
}

TEST_F(SessionTest, UnlimitedSessionsCannotBeExtendedOrReducedAndNeverWarn) {
  Policy policy;
  // No longest run is set, so the session has no deadline at all.
  Entry free = make_entry("free");
  free.warnings = {WarningThreshold{60, std::nullopt, WarningSeverity::Warn}};
  policy.entries = {free};
  build(policy);
  EXPECT_EQ(engine->extend_current(mins(1), mono(0)), std::nullopt) << "idle";
  launch("free", start_, mono(0));
  EXPECT_EQ(engine->extend_current(mins(1), mono(0)), std::nullopt);
  EXPECT_EQ(engine->reduce_current(mins(1), mono(0)), std::nullopt);
  EXPECT_EQ(engine->current_session()->deadline, std::nullopt);
  // Even a tick a million seconds later brings no warning and no expiry.
  const auto events = engine->tick(mono(1'000'000), start_.add(secs(1'000'000)));
  EXPECT_TRUE(thresholds(events).empty());
  EXPECT_EQ(expiries(events), 0u);
  EXPECT_TRUE(audits<audit::SessionExtended>().empty());
}

TEST_F(SessionTest, HugeDurationsSaturateInsteadOfOverflowing) {
  Policy policy;
  Entry e = make_entry("long");
  e.limits.max_run = Duration::max();
  policy.entries = {e};
  build(policy);
  launch("long", start_, mono(0));
  const auto& s = *engine->current_session();
  ASSERT_TRUE(s.deadline.has_value());
  // The wall deadline saturates at the engine's latest allowed instant instead of overflowing.
  EXPECT_EQ(s.deadline->unix_seconds(), session::kLatestWallDeadlineUnix);
  // The monotonic deadline also stays past the start instead of wrapping.
  EXPECT_GT(*s.deadline_mono, mono(0));
  EXPECT_EQ(expiries(tick_at(10)), 0u);
  EXPECT_EQ(engine->current_session()->state, SessionState::Running);

  const auto extended = engine->extend_current(Duration::max(), mono(20));
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(extended->unix_seconds(), session::kLatestWallDeadlineUnix);
  // The saturated instant falls in the year 9999.
  EXPECT_EQ(extended->to_rfc3339().substr(0, 4), "9999");
  EXPECT_EQ(expiries(tick_at(30)), 0u);
  // Cutting by the maximum hits the 5 s floor: mono(40) + 5 = mono(45).
  const auto reduced = engine->reduce_current(Duration::max(), mono(40));
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(engine->current_session()->deadline_mono, mono(45));
  EXPECT_EQ(*reduced, start_.add(secs(45))) << "a clamped wall deadline is derived afresh";
  // The expiry fires exactly at the floored deadline.
  EXPECT_EQ(expiries(tick_at(45)), 1u);
}

TEST_F(SessionTest, StopSettlesAndASecondStopFindsNothing) {
  build_game();
  const SessionPlan plan = launch("game", start_, mono(0));
  const auto stopped =
      engine->stop_current(end_reason::AdminStop{}, mono(90, 500'000'000), start_.add(secs(90)));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->entry_id, EntryId("game"));
  EXPECT_EQ(stopped->session_id, plan.session_id);
  EXPECT_EQ(stopped->reason, SessionEndReason(end_reason::AdminStop{}));
  // The session's duration keeps the half second.
  EXPECT_EQ(stopped->duration, (Duration{90, 500'000'000}));
  EXPECT_FALSE(engine->current_session().has_value());
  // Booked usage shows whole seconds: 90, not 90.5.
  EXPECT_EQ(*store->get_usage(EntryId("game"), start_.date), secs(90));
  const auto ended = audits<audit::SessionEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SessionEndReason(end_reason::AdminStop{}));
  EXPECT_EQ(ended[0].duration, (Duration{90, 500'000'000}));

  // With the slot empty a second stop returns nothing and writes no second record.
  EXPECT_FALSE(engine->stop_current(end_reason::AdminStop{}, mono(91), start_.add(secs(91))));
  EXPECT_EQ(audits<audit::SessionEnded>().size(), 1u);
}

TEST_F(SessionTest, ExitOfTheCurrentSessionEndsIt) {
  build_game();
  const SessionPlan plan = launch("game", start_, mono(0));
  const auto ended =
      engine->notify_session_exited(plan.session_id, 3, mono(100), start_.add(secs(100)));
  ASSERT_TRUE(ended.has_value());
  // The process exit code is kept in the end reason.
  EXPECT_EQ(ended->reason, SessionEndReason(end_reason::ProcessExited{3}));
  EXPECT_EQ(ended->duration, secs(100));
  EXPECT_EQ(ended->session_id, plan.session_id);
  EXPECT_FALSE(engine->current_session().has_value());

  // The same exit reported again finds no session.
  EXPECT_EQ(engine->notify_session_exited(plan.session_id, 0, mono(101), start_.add(secs(101))),
            std::nullopt)
      << "no session";
  EXPECT_EQ(audits<audit::SessionEnded>().size(), 1u);
}

TEST_F(SessionTest, ExitOfAnExpiringSessionIsAnExpiry) {
  build_game();
  const SessionPlan plan = launch("game", start_, mono(0));
  // A tick at exactly the deadline starts the expiry.
  EXPECT_EQ(expiries(tick_at(1800)), 1u);
  // An exit during Expiring is recorded as Expired rather than as a process exit.
  const auto ended = engine->notify_session_exited(plan.session_id, std::nullopt, mono(1801),
                                                   start_.add(secs(1801)));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, SessionEndReason(end_reason::Expired{}));
}

// A late exit of an old process must never end the session that runs now.
TEST_F(SessionTest, LateExitOfAnEarlierSessionChangesNothing) {
  build_game();
  const SessionPlan old_plan = launch("game", start_, mono(0));
  ASSERT_TRUE(engine->stop_current(end_reason::UserStop{}, mono(10), start_.add(secs(10))));
  const SessionPlan new_plan = launch("book", start_.add(secs(11)), mono(11));

  // An exit naming an earlier session is ignored.
  EXPECT_EQ(engine->notify_session_exited(old_plan.session_id, 0, mono(12), start_.add(secs(12))),
            std::nullopt);
  ASSERT_TRUE(engine->current_session().has_value());
  EXPECT_EQ(engine->current_session()->plan.session_id, new_plan.session_id);
  EXPECT_EQ(engine->current_session()->state, SessionState::Running);
  // The running session has booked no usage.
  EXPECT_EQ(*store->get_usage(EntryId("book"), start_.date), Duration::zero());
  EXPECT_EQ(audits<audit::SessionEnded>().size(), 1u);
}

TEST_F(SessionTest, ShutdownEndsAndSettlesTheSession) {
  Policy policy;
  Entry game = make_entry("game");
  // "game" has a 10 min cooldown and a gate. "book" earns tokens from use of "game" at twice the
  // time used.
  game.limits.cooldown = mins(10);
  game.tokens = make_gate();
  Entry book = make_entry("book");
  book.tokens = make_gate();
  book.tokens->from = {entry_subject("game")};
  book.tokens->earn_ratio = 2.0;
  policy.entries = {game, book};
  build(policy);
  give_tokens(entry_subject("game"), start_.date, 1000);
  const SessionPlan plan = launch("game", start_, mono(0));

  // The shutdown comes 120 s after start.
  const auto result = engine->shutdown_session(mono(120), start_.add(secs(120)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->reason, SessionEndReason(end_reason::ServiceShutdown{}));
  EXPECT_EQ(result->session_id, plan.session_id);
  EXPECT_FALSE(engine->current_session().has_value());
  EXPECT_EQ(*store->get_usage(EntryId("game"), start_.date), secs(120));
  // 120 s of play are spent from "game"'s 1000 s: 880 remain.
  EXPECT_EQ(balance(entry_subject("game"), start_.date).balance, secs(880));
  // "book" earns 2.0 × 120 = 240 s from that use.
  EXPECT_EQ(balance(entry_subject("book"), start_.date).balance, secs(240));
  // The cooldown runs from the end: 120 s + 10 min = 720 s after start.
  EXPECT_EQ(*store->get_cooldown_until(entry_subject("game")), start_.add(secs(720)));
  const auto ended = audits<audit::SessionEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SessionEndReason(end_reason::ServiceShutdown{}));

  // The process exit that follows the shutdown stop is not a second ending.
  EXPECT_EQ(engine->notify_session_exited(plan.session_id, 0, mono(121), start_.add(secs(121))),
            std::nullopt);
  // A second shutdown finds no session and books nothing more.
  EXPECT_EQ(engine->shutdown_session(mono(122), start_.add(secs(122))), std::nullopt);
  EXPECT_EQ(*store->get_usage(EntryId("game"), start_.date), secs(120));
}

// The running session survives a crash of the daemon in the store's snapshot:
// written at the start, with the program once attached, refreshed while it
// runs, and cleared only after the end's settlement.
TEST_F(SessionTest, SnapshotFollowsTheSessionsLife) {
  build_game();
  // Unwraps the store result, leaving the optional snapshot.
  auto snapshot = [&] { return *store->load_snapshot(); };
  EXPECT_EQ(snapshot(), std::nullopt);

  clock->set(mono(0), start_);
  const SessionPlan plan = *engine->request_launch(EntryId("game"), start_).plan();
  ASSERT_TRUE(engine->start_session(plan, start_, mono(0)));
  auto started = snapshot();
  ASSERT_TRUE(started && started->active_session);
  // The snapshot's time comes from the fixture clock, which was set just above.
  EXPECT_EQ(started->timestamp, start_);
  EXPECT_EQ(started->active_session->session_id, plan.session_id);
  EXPECT_EQ(started->active_session->entry_id, EntryId("game"));
  EXPECT_EQ(started->active_session->started_at, start_);
  EXPECT_EQ(started->active_session->deadline, start_.add(mins(30)));
  EXPECT_EQ(started->active_session->process, std::nullopt);

  // Only the start ticks (777) and kill key ("game") are checked later.
  kelvarin_host_api::handle::LeftoverSession program{
      4242, 4242, 777, "game", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt};
  clock->set(mono(2), start_.add(secs(2)));
  // Attaching along with the program description adds a process to the snapshot.
  ASSERT_TRUE(engine->attach_host_handle(HostSessionHandle{4242, 4242, plan.session_id}, program));
  auto attached = snapshot();
  ASSERT_TRUE(attached && attached->active_session && attached->active_session->process);
  EXPECT_EQ(attached->active_session->process->start_ticks, 777u);
  EXPECT_EQ(attached->active_session->process->kill_key, "game");
  EXPECT_EQ(attached->timestamp, start_.add(secs(2)));

  // Refreshed no later than every 30 s while it runs, not at every tick.
  tick_at(20);
  EXPECT_EQ(snapshot()->timestamp, start_.add(secs(2)));
  // 30 s since the last write, so it is rewritten.
  tick_at(32);
  EXPECT_EQ(snapshot()->timestamp, start_.add(secs(32)));
  tick_at(40);
  EXPECT_EQ(snapshot()->timestamp, start_.add(secs(32)));
  // A warning is written at once (the warnings issued are part of it).
  EXPECT_EQ(thresholds(tick_at(1500)), (std::vector<std::uint64_t>{300}));
  EXPECT_EQ(snapshot()->active_session->warnings_issued, (std::vector<std::uint64_t>{300}));

  // The stop writes a snapshot without a session, stamped with the stop time.
  ASSERT_TRUE(engine->stop_current(end_reason::UserStop{}, mono(1600), start_.add(secs(1600))));
  auto ended = snapshot();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->active_session, std::nullopt);
  EXPECT_EQ(ended->timestamp, start_.add(secs(1600)));
}

// A session an earlier run left unsettled is settled like any end: usage on
// the end's day, tokens, cooldowns, a session_ended record; and the snapshot
// is cleared.
TEST_F(SessionTest, RecoveredSessionIsSettledLikeAnyEnd) {
  Policy policy;
  Entry game = make_entry("game");
  game.limits.cooldown = mins(10);
  game.tokens = make_gate();
  policy.entries = {game};
  build(policy);
  // The tokens are on 7 June, the day the run ends.
  give_tokens(entry_subject("game"), day(2025, 6, 7), 1000);
  const auto session_id = SessionId::generate();
  // A snapshot from an earlier run: the session started at 23:50 on 6 June.
  const kelvarin_store::traits::SessionSnapshot left{
      session_id,   EntryId("game"), at(2025, 6, 6, 23, 50), std::nullopt, {},
      std::nullopt, std::nullopt};
  ASSERT_TRUE(store->save_snapshot({at(2025, 6, 6, 23, 55), left}));

  // Ended after midnight: the whole run counts for the day it ended.
  const auto recovered =
      engine->settle_recovered_session(left, at(2025, 6, 7, 0, 5), at(2025, 6, 7, 0, 6));
  EXPECT_EQ(recovered, (RecoveredSession{session_id, EntryId("game"), mins(15)}));
  EXPECT_EQ(*store->get_usage(EntryId("game"), day(2025, 6, 7)), mins(15));
  EXPECT_EQ(*store->get_usage(EntryId("game"), day(2025, 6, 6)), Duration::zero());
  // 1000 − 900 s of play leaves 100 s.
  EXPECT_EQ(balance(entry_subject("game"), day(2025, 6, 7)).balance, secs(100));
  // The cooldown runs 10 min from the recovered end: 00:05 + 10 min = 00:15.
  EXPECT_EQ(*store->get_cooldown_until(entry_subject("game")), at(2025, 6, 7, 0, 15));
  const auto ended = audits<audit::SessionEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].session_id, session_id);
  // A recovered session is recorded as ended by a service shutdown.
  EXPECT_EQ(ended[0].reason, SessionEndReason(end_reason::ServiceShutdown{}));
  EXPECT_EQ(ended[0].duration, mins(15));
  auto cleared = *store->load_snapshot();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->active_session, std::nullopt);

  // An end recorded before the start (a clock set back) records nothing.
  const auto backwards = engine->settle_recovered_session(
      left, at(2025, 6, 6, 23, 0), at(2025, 6, 7, 0, 7));
  // An end at 23:00 lies before the 23:50 start, so the duration is zero.
  EXPECT_EQ(backwards.duration, Duration::zero());
}

// The lines a session's life leaves in the log, with their levels and fields.
TEST_F(SessionTest, LogLinesOfASessionsLife) {
  build_game();
  kelvarin_testsupport::LogCapture logs;
  // Each line is a level, this target, a message, then key=value fields.
  const std::string target = " [kelvarin_core::engine] ";
  auto expect_line = [&](const std::string& line) { EXPECT_EQ(logs.count(line), 1u) << line; };

  tick_at(0);
  // The first tick's change goes from an empty set to both entries, listed in sorted order.
  expect_line("debug" + target +
              R"(Entry availability set changed previous={} current={"book", "game"})");

  const LaunchDecision d = engine->request_launch(EntryId("game"), start_);
  ASSERT_TRUE(d.approved());
  expect_line("debug" + target + "Launch approved entry_id=game max_duration_secs=1800");
  const std::string id = d.plan()->session_id.to_string();
  ASSERT_TRUE(engine->start_session(*d.plan(), start_, mono(0)).has_value());
  expect_line("info" + target + "Session started session_id=" + id +
              " entry_id=game deadline=2025-06-06T12:30:00Z");

  tick_at(1500);
  expect_line("info" + target + "Warning issued session_id=" + id +
              " threshold_seconds=300 remaining_secs=300");
  // Extending by 600.5 s moves 12:30 to 12:40:00.500; the log shows whole seconds.
  engine->extend_current(Duration{600, 500'000'000}, mono(1500));
  expect_line("info" + target + "Session extended session_id=" + id +
              " extended_by_secs=600 new_deadline=2025-06-06T12:40:00.500Z");
  // 12:40:00.500 − 120 s = 12:38:00.500; the monotonic deadline becomes 2280.5 s.
  engine->reduce_current(secs(120), mono(1500));
  expect_line("info" + target + "Session time reduced session_id=" + id +
              " reduced_by_secs=120 new_deadline=2025-06-06T12:38:00.500Z");

  // The tick at 2281 is half a second past the deadline, so 60 s is issued with nothing left,
  // together with the expiry.
  tick_at(2281);
  expect_line("info" + target + "Warning issued session_id=" + id +
              " threshold_seconds=60 remaining_secs=0");
  expect_line("info" + target + "Session expiring session_id=" + id);
  // An exit during Expiring ends the session as Expired, after 2290 s.
  ASSERT_TRUE(engine->notify_session_exited(d.plan()->session_id, std::nullopt, mono(2290),
                                            start_.add(secs(2290))));
  expect_line("info" + target + "Session ended session_id=" + id +
              " entry_id=game duration_secs=2290 reason=Expired");

  const LaunchDecision free = engine->request_launch(EntryId("book"), start_.add(secs(2300)));
  ASSERT_TRUE(free.approved());
  // "book" has no longest run, so it is approved as unlimited.
  expect_line("debug" + target + "Launch approved (unlimited) entry_id=book");
  const std::string book = free.plan()->session_id.to_string();
  ASSERT_TRUE(engine->start_session(*free.plan(), start_.add(secs(2300)), mono(2300)));
  expect_line("info" + target + "Session started (unlimited) session_id=" + book +
              " entry_id=book");
  ASSERT_TRUE(engine->stop_current(end_reason::UserStop{}, mono(2310), start_.add(secs(2310))));
  // An explicit stop logs "Session stopped" with its reason, unlike an exit.
  expect_line("info" + target + "Session stopped session_id=" + book + " reason=UserStop");
}

TEST_F(SessionTest, SessionInfoReadModel) {
  build_game();
  const SessionPlan plan = launch("game", start_, mono(0));
  tick_at(1500);
  // At mono(1600) 1800 − 1600 = 200 s are left.
  const auto info = engine->current_session()->to_session_info(mono(1600));
  EXPECT_EQ(info.session_id, plan.session_id);
  EXPECT_EQ(info.entry_id, EntryId("game"));
  EXPECT_EQ(info.label, "Label game");
  EXPECT_EQ(info.state, SessionState::Warned);
  EXPECT_EQ(info.started_at, start_);
  EXPECT_EQ(info.deadline, at(2025, 6, 6, 12, 30));
  EXPECT_EQ(info.time_remaining, secs(200));
  EXPECT_EQ(info.warnings_issued, std::vector<std::uint64_t>{300});
  EXPECT_TRUE(info.confirm_on_close);
}

}  // namespace
}  // namespace kelvarin_core::testing
