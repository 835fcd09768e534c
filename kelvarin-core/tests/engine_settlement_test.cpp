/*
 * Checks what the engine does when a session ends: usage is booked, token gates are charged and
 * fed, cooldowns start, and audits are written. Most tests launch a session through the fixture's
 * `run_session`, which drives `launch` and then `notify_session_exited`, and then read balances,
 * usage and cooldown deadlines back from the store. Tests that must count or fail store calls
 * build their own `CoreEngine` over a `FakeStore`, which can also be wrapped in a
 * `PendingWritesStore`. Two tests call `settle_session_end` directly, with no launch, to show that
 * the token steps are keyed by the session.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kelvarin_store/pending.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"

namespace kelvarin_core::testing {
namespace {

using kelvarin_testsupport::FakeStore;
using kelvarin_testsupport::LogCapture;

// Fixture for the settlement tests. Every case anchors its times to `start_`, so the token and
// usage days it reads back match the day the session settles on.
class SettlementTest : public EngineTest {
 protected:
  const LocalDateTime start_ = at(2025, 6, 6, 12, 0);

  // Runs one session of `id` for `run` (monotonic time) and ends it by a
  // process exit.
  void run_session(const std::string& id, Duration run, LocalDateTime begin) {
    // The monotonic clock starts at zero for each session. `run` therefore sets both the measured
    // length and, through `begin.add(run)`, the wall-clock end.
    const SessionPlan plan = launch(id, begin, mono(0));
    const auto ended =
        engine->notify_session_exited(plan.session_id, 0, mono(0) + run, begin.add(run));
    ASSERT_TRUE(ended.has_value());
  }
  // Most cases need only one session per store, so this overload starts it at `start_`.
  void run_session(const std::string& id, Duration run) { run_session(id, run, start_); }
};

// One row of the earning table. Durations are in whole seconds, `starting_balance` is put on the
// game gate before the run, and `minimum` is the gate's threshold. `ratcheted` is the ratchet flag
// the game gate must show afterwards.
struct EarnCase {
  const char* name;
  double ratio;
  Duration run;
  std::optional<std::uint64_t> max_balance;
  std::int64_t starting_balance;
  std::uint64_t minimum;
  std::uint64_t expected_balance;
  bool ratcheted;
};

TEST_F(SettlementTest, EarningWithRatiosCapsAndRatchet) {
  // Worked rows. 61.9 s at 0.5 earns 30 s, and 1 s at 0.5 earns 0. 3500 + 300 is clipped to the
  // 3600 cap. A balance of 1800 against a minimum of 1800 ratchets, but 1799 does not. In the rows
  // shown, the flag is set only when something is deposited, so the negative-ratio row keeps its
  // 50 s unratcheted. The 1e300 row stops at INT64_MAX seconds instead of overflowing.
  const EarnCase cases[] = {
      {"half of 61.9 s", 0.5, Duration{61, 900'000'000}, std::nullopt, 0, 0, 30, true},
      {"half of 1 s earns nothing", 0.5, secs(1), std::nullopt, 0, 0, 0, false},
      {"double", 2.0, secs(100), std::nullopt, 0, 0, 200, true},
      {"capped at 3600", 1.0, secs(300), 3600, 3500, 0, 3600, true},
      {"exactly the minimum ratchets", 1.0, secs(1800), std::nullopt, 0, 1800, 1800, true},
      {"one short of the minimum", 1.0, secs(1799), std::nullopt, 0, 1800, 1799, false},
      {"a negative ratio earns nothing", -1.0, secs(100), std::nullopt, 50, 0, 50, false},
      {"a huge ratio saturates", 1e300, secs(10), std::nullopt, 0, 0,
       static_cast<std::uint64_t>(INT64_MAX), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty store, so that balances and ratchets from the previous row do not
    // carry over.
    fresh_store();
    Policy policy;
    Entry book = make_entry("book");
    Entry game = make_entry("game");
    game.tokens = make_gate(secs(c.minimum));
    game.tokens->from = {entry_subject("book")};
    game.tokens->earn_ratio = c.ratio;
    if (c.max_balance) game.tokens->max_balance = secs(*c.max_balance);
    policy.entries = {book, game};
    build(policy);
    // A zero starting balance is skipped, so no token write happens before the session.
    if (c.starting_balance) give_tokens(entry_subject("game"), start_.date, c.starting_balance);

    run_session("book", c.run);
    const TokenState state = balance(entry_subject("game"), start_.date);
    EXPECT_EQ(state.balance, secs(c.expected_balance));
    EXPECT_EQ(state.ratcheted, c.ratcheted);
    // The session's own entry has no gate, so the time it earns goes only to the gate that names
    // it in `from`.
    EXPECT_EQ(balance(entry_subject("book"), start_.date).balance, Duration::zero());
  }
}

// 1 s at a 0.5 ratio earns nothing. The `FakeStore` call count shows that such a settlement makes
// no store write at all, not even a zero deposit.
TEST_F(SettlementTest, NoDepositCallWhenNothingIsEarned) {
  auto fake = std::make_shared<FakeStore>();
  Policy policy;
  Entry book = make_entry("book");
  Entry game = make_entry("game");
  game.tokens = make_gate();
  game.tokens->from = {entry_subject("book")};
  game.tokens->earn_ratio = 0.5;
  policy.entries = {book, game};
  CoreEngine eng(policy, fake, HostCapabilities::linux_full(), clock);
  const auto plan = *eng.request_launch(EntryId("book"), start_).plan();
  ASSERT_TRUE(eng.start_session(plan, start_, mono(0)).has_value());
  // Monotonic and wall time both advance by one second, so the measured run is exactly 1 s.
  ASSERT_TRUE(eng.notify_session_exited(plan.session_id, 0, mono(1), start_.add(secs(1))));
  EXPECT_EQ(fake->calls(FakeStore::Op::ApplyTokenSettlement), 0u);
}

// The entry gate and its group's gate are both charged for one run.
TEST_F(SettlementTest, ChargesWholeSecondsToTheEntryAndGroupGates) {
  Policy policy;
  Group g = make_group("games");
  g.tokens = make_gate();
  Entry game = make_entry("game");
  game.group = g.id;
  game.tokens = make_gate();
  policy.entries = {game};
  policy.groups = {g};
  build(policy);
  give_tokens(entry_subject("game"), start_.date, 1000);
  give_tokens(group_subject("games"), start_.date, 1000);

  // 61.9 s is charged and booked as 61 whole seconds: 1000 − 61 = 939 on each gate, and 61 s of
  // usage.
  run_session("game", Duration{61, 900'000'000});
  EXPECT_EQ(balance(entry_subject("game"), start_.date).balance, secs(939));
  EXPECT_EQ(balance(group_subject("games"), start_.date).balance, secs(939));
  EXPECT_EQ(*store->get_usage(EntryId("game"), start_.date), secs(61));
}

TEST_F(SettlementTest, ChargeNeverGoesBelowZeroAndClearsTheRatchet) {
  Policy policy;
  Entry game = make_entry("game");
  game.tokens = make_gate(secs(100));
  policy.entries = {game};
  build(policy);
  give_tokens(entry_subject("game"), start_.date, 100);
  ASSERT_TRUE(store->set_token_ratchet(entry_subject("game"), start_.date, false).has_value());
  // The balance caps the run at 100 s, but the process ran longer before
  // its exit was seen.
  run_session("game", secs(150));
  EXPECT_EQ(balance(entry_subject("game"), start_.date), (TokenState{Duration::zero(), false}));
}

// A day forced on for the group stops all charging for the session, while earning still happens.
// The entry gate rewards itself, and the `book` gate is fed from the group.
TEST_F(SettlementTest, ForcedDayIsNotChargedButStillEarns) {
  Policy policy;
  Group g = make_group("games");
  g.tokens = make_gate();
  Entry game = make_entry("game");
  game.group = g.id;
  game.tokens = make_gate();
  game.tokens->from = {entry_subject("game")};  // rewards itself
  Entry book = make_entry("book");
  book.tokens = make_gate();
  book.tokens->from = {group_subject("games")};
  policy.entries = {game, book};
  policy.groups = {g};
  build(policy);
  give_tokens(entry_subject("game"), start_.date, 1000);
  give_tokens(group_subject("games"), start_.date, 1000);
  override_day(group_subject("games"), start_.date, true, std::nullopt);

  // 100 s earns 100 s with the gates built here. The game gate goes 1000 → 1100 with no charge,
  // the group stays at 1000, and `book` gets 100.
  run_session("game", secs(100));
  EXPECT_EQ(balance(entry_subject("game"), start_.date).balance, secs(1100))
      << "earned, not charged";
  EXPECT_EQ(balance(group_subject("games"), start_.date).balance, secs(1000));
  EXPECT_EQ(balance(entry_subject("book"), start_.date).balance, secs(100));

  // Without the override the self-rewarding gate earns first, then pays.
  ASSERT_TRUE(store->clear_daily_override(group_subject("games"), start_.date).has_value());
  // The second session starts ten minutes later, after the first has ended at 100 s. Without the
  // override, the game gate earns 100 and then pays 100, so it stays at 1100, while the group pays
  // 100 and drops to 900.
  run_session("game", secs(100), start_.add(mins(10)));
  EXPECT_EQ(balance(entry_subject("game"), start_.date).balance, secs(1100));
  EXPECT_EQ(balance(group_subject("games"), start_.date).balance, secs(900));
}

// `run` is the session length in seconds. `starts` says whether the entry's own cooldown is
// expected to begin.
struct CooldownCase {
  const char* name;
  std::uint64_t run;
  bool starts;
};

// The entry and its group each have their own minimum session length for starting a cooldown. 299
// s is below the entry's 300 s, but both rows clear the group's 100 s.
TEST_F(SettlementTest, CooldownThresholds) {
  const CooldownCase cases[] = {
      {"299 s is too short", 299, false},
      {"300 s starts it", 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    Policy policy;
    Group g = make_group("games");
    g.limits.cooldown = mins(20);
    g.limits.cooldown_min_session = secs(100);
    Entry game = make_entry("game");
    game.group = g.id;
    game.limits.cooldown = secs(600);
    game.limits.cooldown_min_session = secs(300);
    policy.entries = {game};
    policy.groups = {g};
    build(policy);
    LogCapture logs;
    run_session("game", secs(c.run));
    const LocalDateTime end = start_.add(secs(c.run));
    EXPECT_EQ(logs.count("Session too short to start a cooldown"), c.starts ? 0u : 1u);
    if (!c.starts) {
      // The log line carries the measured seconds and the threshold. Here that is 299 against 300.
      EXPECT_TRUE(logs.contains("subject=game duration_secs=299 min_session_secs=300"));
      EXPECT_EQ(*store->get_cooldown_until(entry_subject("game")), std::nullopt);
    } else {
      // The cooldown runs from the session's wall-clock end: end + 600 s.
      EXPECT_EQ(*store->get_cooldown_until(entry_subject("game")), end.add(secs(600)));
    }
    // The group's own threshold is lower: its cooldown starts both times.
    EXPECT_EQ(*store->get_cooldown_until(group_subject("games")), end.add(mins(20)));
    // One second after the end, the entry is closed in both rows. Where the entry's own cooldown
    // did not start, the group's cooldown alone keeps it closed.
    clock->set(mono(c.run), end.add(secs(1)));
    EXPECT_FALSE(view("game", end.add(secs(1))).enabled);
  }
}

// A zero cooldown is still written, with the end itself as its deadline.
TEST_F(SettlementTest, ZeroCooldownEndsAtTheMomentOfTheEnd) {
  Policy policy;
  Entry game = make_entry("game");
  game.limits.cooldown = Duration::zero();
  policy.entries = {game};
  build(policy);
  run_session("game", secs(30));
  const LocalDateTime end = start_.add(secs(30));
  EXPECT_EQ(*store->get_cooldown_until(entry_subject("game")), end);
  // The entry is already open at that deadline, so a cooldown does not hold at its own end
  // instant.
  EXPECT_TRUE(view("game", end).enabled);
}

// Adding `Duration::max()` to the end is clamped to `session::kLatestWallDeadlineUnix` instead of
// wrapping. The entry then stays closed.
TEST_F(SettlementTest, HugeCooldownSaturatesAtTheLatestDeadline) {
  Policy policy;
  Entry game = make_entry("game");
  game.limits.cooldown = Duration::max();
  policy.entries = {game};
  build(policy);
  run_session("game", secs(30));
  const auto until = *store->get_cooldown_until(entry_subject("game"));
  ASSERT_TRUE(until.has_value());
  EXPECT_EQ(until->unix_seconds(), session::kLatestWallDeadlineUnix);
  EXPECT_FALSE(view("game", start_.add(secs(60))).enabled);
}

TEST_F(SettlementTest, UsageCountsOnTheDayTheSessionEnds) {
  Policy policy;
  Entry game = make_entry("game");
  game.limits.daily_quota = mins(60);
  policy.entries = {game};
  build(policy);
  // The session starts at 23:50 and runs 30 minutes, so it ends at 00:20 on the next day. All 30
  // minutes are booked to the end day, and nothing to the start day.
  run_session("game", mins(30), at(2025, 6, 6, 23, 50));
  EXPECT_EQ(*store->get_usage(EntryId("game"), day(2025, 6, 6)), Duration::zero());
  EXPECT_EQ(*store->get_usage(EntryId("game"), day(2025, 6, 7)), mins(30));
  // On the end day the 60-minute quota has 30 minutes used, leaving 30 minutes as the longest run.
  EXPECT_EQ(view("game", at(2025, 6, 7, 0, 30)).max_run_if_started_now, mins(30));
}

// The entry is removed from the policy while its session runs. At the exit its usage and the
// `SessionEnded` audit are still written, but its gate is not charged, `book` earns nothing from
// it, and no cooldown starts.
TEST_F(SettlementTest, EntryRemovedByAReloadStillGetsUsageButNoTokensOrCooldown) {
  Policy policy;
  Entry game = make_entry("game");
  game.limits.cooldown = mins(10);
  game.tokens = make_gate();
  Entry book = make_entry("book");
  book.tokens = make_gate();
  book.tokens->from = {entry_subject("game")};
  policy.entries = {game, book};
  build(policy);
  give_tokens(entry_subject("game"), start_.date, 1000);
  const SessionPlan plan = launch("game", start_, mono(0));

  Policy without_game;
  without_game.entries = {book};
  engine->reload_policy(without_game);
  ASSERT_TRUE(engine->notify_session_exited(plan.session_id, 0, mono(60), start_.add(secs(60))));
  EXPECT_EQ(*store->get_usage(EntryId("game"), start_.date), secs(60));
  EXPECT_EQ(audits<audit::SessionEnded>().size(), 1u);
  EXPECT_EQ(balance(entry_subject("game"), start_.date).balance, secs(1000));
  EXPECT_EQ(balance(entry_subject("book"), start_.date).balance, Duration::zero());
  EXPECT_EQ(*store->get_cooldown_until(entry_subject("game")), std::nullopt);
}

// Exit code −1, with equal start and end times on both clocks, gives a zero-length run. That run
// still makes one token settlement call, carrying a zero charge. Because no minimum session is
// set, the one-minute cooldown starts from the end.
TEST_F(SettlementTest, ZeroSecondSessionMakesAZeroChargeAndStartsUnthresholdedCooldowns) {
  auto fake = std::make_shared<FakeStore>();
  Policy policy;
  Entry game = make_entry("game");
  game.tokens = make_gate();
  game.limits.cooldown = mins(1);
  policy.entries = {game};
  CoreEngine eng(policy, fake, HostCapabilities::linux_full(), clock);
  ASSERT_TRUE(fake->adjust_token_balance(entry_subject("game"), start_.date, false, 50));
  const auto plan = *eng.request_launch(EntryId("game"), start_).plan();
  ASSERT_TRUE(eng.start_session(plan, start_, mono(0)).has_value());
  // The end wall time is `start_`, so the cooldown deadline below is `start_` + 1 minute.
  ASSERT_TRUE(eng.notify_session_exited(plan.session_id, -1, mono(0), start_));
  EXPECT_EQ(fake->calls(FakeStore::Op::ApplyTokenSettlement), 1u) << "the zero charge";
  EXPECT_EQ(*fake->get_usage(EntryId("game"), start_.date), Duration::zero());
  EXPECT_EQ(*fake->get_cooldown_until(entry_subject("game")), start_.add(mins(1)));
}

// Every token settlement write fails. Both the spend and the deposit are logged, and the rest of
// the settlement goes on.
TEST_F(SettlementTest, FailingTokenWritesAreLoggedAndSettlementGoesOn) {
  auto fake = std::make_shared<FakeStore>();
  Policy policy;
  Entry game = make_entry("game");
  game.tokens = make_gate();
  game.limits.cooldown = mins(1);
  Entry book = make_entry("book");
  book.tokens = make_gate();
  book.tokens->from = {entry_subject("game")};
  policy.entries = {game, book};
  CoreEngine eng(policy, fake, HostCapabilities::linux_full(), clock);
  // The balance is set directly in the fake store, before the engine reads it, so the session is
  // allowed to launch.
  ASSERT_TRUE(fake->adjust_token_balance(entry_subject("game"), start_.date, false, 500));
  const auto plan = *eng.request_launch(EntryId("game"), start_).plan();
  ASSERT_TRUE(eng.start_session(plan, start_, mono(0)).has_value());

  LogCapture logs;
  fake->fail(FakeStore::Op::ApplyTokenSettlement,
             kelvarin_store::StoreError::database("disk full"));
  ASSERT_TRUE(eng.notify_session_exited(plan.session_id, 0, mono(60), start_.add(secs(60))));
  EXPECT_TRUE(
      logs.contains("Failed to spend token balance subject=game error=Database error: disk full"));
  EXPECT_TRUE(logs.contains("Failed to bank earned tokens subject=book"));
  // The session ends at 60 s and the cooldown is one minute, so the deadline is `start_` + 120 s.
  // The cooldown is written even though the token writes failed.
  EXPECT_EQ(*fake->get_cooldown_until(entry_subject("game")), start_.add(secs(120)));
  // Only the token writes fail here, so all three audits reach the fake store.
  EXPECT_EQ(fake->audits().size(), 3u) << "policy_loaded, session_started, session_ended";
}

// Each token step of a settlement is keyed by the session: settling the
// same session a second time (a retry, or a later run that finds it
// unsettled) moves no token twice; another session does.
TEST_F(SettlementTest, TokensOfASessionMoveOnceHoweverOftenItIsSettled) {
  // The `book` gate pays and the `game` gate earns, both from sessions of `book`. 100 s moves 100
  // s each way.
  Policy policy;
  Entry book = make_entry("book");
  book.tokens = make_gate();
  Entry game = make_entry("game");
  game.tokens = make_gate();
  game.tokens->from = {entry_subject("book")};
  policy.entries = {book, game};
  build(policy);
  give_tokens(entry_subject("book"), start_.date, 1000);
  const SessionId session = SessionId::generate();
  for (int i = 0; i < 2; ++i) {
    // Both calls pass the same `SessionId`.
    engine->settle_session_end(session, EntryId("book"), secs(100), start_, start_.date);
  }
  EXPECT_EQ(balance(entry_subject("book"), start_.date).balance, secs(900));
  EXPECT_EQ(balance(entry_subject("game"), start_.date).balance, secs(100));
  // A new id counts as a different session, so another 100 s moves: 900 → 800 and 100 → 200.
  engine->settle_session_end(SessionId::generate(), EntryId("book"), secs(100), start_,
                             start_.date);
  EXPECT_EQ(balance(entry_subject("book"), start_.date).balance, secs(800));
  EXPECT_EQ(balance(entry_subject("game"), start_.date).balance, secs(200));
}

// The daemon's store keeps the writes the database refuses: until they are
// written, evaluation counts them as if they were - the quota is not handed
// back, the cooldown holds and the tokens earned open their gate.
TEST_F(SettlementTest, WritesKeptByThePendingStoreCountUntilWritten) {
  using kelvarin_store::StoreError;
  auto fake = std::make_shared<FakeStore>();
  // The engine writes through the pending store, and `fake` is the database underneath. Reading
  // `fake` directly shows what has really been written.
  auto pending = std::make_shared<kelvarin_store::pending::PendingWritesStore>(fake);
  Policy policy;
  Entry book = make_entry("book");
  // `book` has a 120 s quota and a 10-minute cooldown. The game gate opens at 60 s and is fed from
  // `book`.
  book.limits.daily_quota = secs(120);
  book.limits.cooldown = mins(10);
  Entry game = make_entry("game");
  game.tokens = make_gate(secs(60));
  game.tokens->from = {entry_subject("book")};
  policy.entries = {book, game};
  CoreEngine eng(policy, pending, HostCapabilities::linux_full(), clock);
  const auto plan = *eng.request_launch(EntryId("book"), start_).plan();
  ASSERT_TRUE(eng.start_session(plan, start_, mono(0)).has_value());

  const StoreError full = StoreError::database("database or disk is full");
  // Failing these four operations makes every write of the settlement land in the pending store.
  for (auto op : {FakeStore::Op::AddUsage, FakeStore::Op::ApplyTokenSettlement,
                  FakeStore::Op::SetCooldownUntil, FakeStore::Op::AppendAudit}) {
    fake->fail(op, full);
  }
  LogCapture logs;
  const LocalDateTime end = start_.add(secs(120));
  ASSERT_TRUE(eng.notify_session_exited(plan.session_id, 0, mono(120), end));
  // The usage write is logged exactly once as kept to retry, together with the store's error text.
  EXPECT_EQ(logs.count("error [kelvarin_store::pending] Store write failed; kept to retry "
                       "write=usage entry_id=book day=2025-06-06 secs=120 "
                       "error=Database error: database or disk is full"),
            1u);
  // The engine's own deposit log still reports the failure, even though the pending store keeps
  // that write for a retry.
  EXPECT_TRUE(logs.contains(
      "Failed to bank earned tokens subject=game error=Database error: database or disk is full"));
  // At least four writes are kept: usage, deposit, cooldown and the `session_ended` audit.
  EXPECT_GE(pending->pending_count(), 4u) << "usage, deposit, cooldown, session_ended";
  EXPECT_EQ(*fake->get_usage(EntryId("book"), start_.date), Duration::zero());

  // Evaluates one second after the end, at monotonic 121. The 120 s session has used the whole
  // quota and started the cooldown. The game gate holds the 120 s earned, which is above its 60 s
  // minimum and so unlocked. The same expectations must hold whether the writes are still kept or
  // already written.
  auto check_views = [&] {
    const LocalDateTime now = end.add(secs(1));
    clock->set(mono(121), now);
    const EntryView b = eng.evaluate_entry(*eng.policy().get_entry(EntryId("book")), now);
    EXPECT_EQ(b.reasons, (std::vector<ReasonCode>{reason::CooldownActive{end.add(mins(10))},
                                                  reason::QuotaExhausted{secs(120), secs(120)}}));
    const EntryView g = eng.evaluate_entry(*eng.policy().get_entry(EntryId("game")), now);
    EXPECT_TRUE(g.enabled);
    ASSERT_TRUE(g.tokens.has_value());
    EXPECT_EQ(g.tokens->balance, secs(120));
    EXPECT_TRUE(g.tokens->unlocked);
  };
  {
    SCOPED_TRACE("kept");
    check_views();
  }

  // Once failures stop, `flush` writes the kept operations into the fake store. Afterwards the
  // fake holds the same values the views already showed.
  fake->succeed_all();
  ASSERT_TRUE(pending->flush());
  EXPECT_EQ(*fake->get_usage(EntryId("book"), start_.date), secs(120));
  EXPECT_EQ(*fake->get_cooldown_until(entry_subject("book")), end.add(mins(10)));
  EXPECT_EQ(*fake->get_token_state(entry_subject("game"), start_.date, false),
            (TokenState{secs(120), true}));
  ASSERT_FALSE(fake->audits().empty());
  EXPECT_EQ(audit::type_name(fake->audits().back().event), "session_ended");
  {
    SCOPED_TRACE("written");
    check_views();
  }
}

}  // namespace
}  // namespace kelvarin_core::testing
