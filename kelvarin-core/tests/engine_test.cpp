/*
 * Checks the engine's lifecycle outside of settlement. This covers the initial policy audit, the
 * setters for environment facts and the changed flag they return, and policy reloads. For reloads,
 * the running session must stay as it is and moved group memberships must be seen at once. It also
 * checks how the engine behaves over a store whose reads and writes fail. Most tests use the
 * `EngineTest` fixture; the failure tests build their own `CoreEngine` over a `FakeStore`.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"

namespace kelvarin_core::testing {
namespace {

using kelvarin_api::types::EntryKindTag;
using kelvarin_testsupport::FakeStore;
using kelvarin_testsupport::LogCapture;

// No members of its own: it only names the fixture for this file's tests.
class CoreEngineTest : public EngineTest {};

TEST_F(CoreEngineTest, FreshEngineIsIdleAndAuditsThePolicy) {
  Policy policy;
  policy.entries = {make_entry("a"), make_entry("b")};
  LogCapture logs;
  build(policy);
  EXPECT_TRUE(logs.contains("info [kelvarin_core::engine] Core engine initialized entry_count=2"));
  EXPECT_FALSE(engine->current_session().has_value());
  // An internet target that was never reported counts as unavailable.
  EXPECT_FALSE(engine->internet_available(*InternetCheckTarget::parse("https://x.example")));
  const auto loaded = audits<audit::PolicyLoaded>();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].entry_count, 2u);
}

TEST_F(CoreEngineTest, EnvironmentInputsAnswerWhetherTheyChanged) {
  build(Policy{});
  // Readiness: the first report is a change even when it says ready.
  EXPECT_TRUE(engine->set_kind_readiness(EntryKindTag::Steam, true));
  EXPECT_FALSE(engine->set_kind_readiness(EntryKindTag::Steam, true));
  EXPECT_TRUE(engine->set_kind_readiness(EntryKindTag::Steam, false));
  EXPECT_TRUE(engine->set_kind_readiness(EntryKindTag::Flatpak, true));

  const auto lower = *InternetCheckTarget::parse("https://probe.example");
  // Targets are compared as parsed, so an upper-case scheme is a separate target with no status of
  // its own.
  const auto upper = *InternetCheckTarget::parse("HTTPS://probe.example");
  EXPECT_TRUE(engine->set_internet_status(lower, false));
  EXPECT_FALSE(engine->set_internet_status(lower, false));
  EXPECT_TRUE(engine->set_internet_status(lower, true));
  EXPECT_TRUE(engine->internet_available(lower));
  EXPECT_FALSE(engine->internet_available(upper)) << "another spelling is another target";

  // The first connected-input report counts as a change even when the set is empty.
  EXPECT_TRUE(engine->set_connected_inputs({}));
  EXPECT_FALSE(engine->set_connected_inputs({}));
  EXPECT_TRUE(engine->set_connected_inputs({InputDeviceType::Mouse}));
  EXPECT_FALSE(engine->set_connected_inputs({InputDeviceType::Mouse}));
  EXPECT_TRUE(engine->set_connected_inputs({InputDeviceType::Touch}));
}

TEST_F(CoreEngineTest, ReloadLeavesTheRunningSessionAlone) {
  Policy policy;
  Entry game = make_entry("game");
  game.limits.max_run = mins(30);
  game.warnings = {WarningThreshold{60, std::nullopt, WarningSeverity::Warn}};
  policy.entries = {game};
  build(policy);
  engine->set_kind_readiness(EntryKindTag::Steam, false);
  const LocalDateTime start = at(2025, 6, 6, 12, 0);
  launch("game", start, mono(0));
  const ActiveSession before = *engine->current_session();

  Policy next;
  Entry shorter = make_entry("game");
  shorter.label = "Renamed";
  shorter.limits.max_run = mins(5);
  next.entries = {shorter, make_entry("b"), make_entry("c")};
  LogCapture logs;
  // The new policy cuts `max_run` to 5 minutes and renames the entry. The running session must
  // keep its plan and both of its deadlines as they were computed at launch.
  const auto reloaded = engine->reload_policy(next);
  EXPECT_EQ(reloaded.entry_count, 3u);
  EXPECT_TRUE(logs.contains("Policy reloaded entry_count=3"));
  EXPECT_EQ(engine->policy().entries.size(), 3u);
  const ActiveSession& after = *engine->current_session();
  EXPECT_EQ(after.plan, before.plan);
  EXPECT_EQ(after.deadline, before.deadline);
  EXPECT_EQ(after.deadline_mono, before.deadline_mono);
  // Each reload writes its own `PolicyLoaded` audit, on top of the one written at build.
  EXPECT_EQ(audits<audit::PolicyLoaded>().size(), 2u);
  // The environment facts survive too.
  EXPECT_FALSE(engine->set_kind_readiness(EntryKindTag::Steam, false));
}

// The engine keeps each entry's group at hand per policy; a reload that
// moves an entry into another group (or out of every group) must be seen by
// the tick and by every evaluation at once.
TEST_F(CoreEngineTest, AReloadMovesEntriesBetweenGroups) {
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  const Group closed = make_group("closed");
  const Group open = make_group("open");
  // The closed group's manual off-day is stored before the engine is built. Only the group
  // membership decides whether it reaches `game`.
  override_day(group_subject("closed"), now.date, false, std::nullopt);
  Entry game = make_entry("game");
  game.group = GroupId("open");
  Policy first;
  first.groups = {closed, open};
  first.entries = {game, make_entry("free")};
  build(first);
  EXPECT_TRUE(view("game", now).enabled);
  // The second tick argument is wall time. Every tick in this test uses the same `now`, so only
  // the reloads change what it reports.
  EXPECT_EQ(engine->tick(mono(0), now).size(), 1u) << "the first tick reports the set";

  // Same ids, other order, the entry now in the closed group.
  Policy second;
  second.groups = {open, closed};
  game.group = GroupId("closed");
  second.entries = {make_entry("free"), game};
  engine->reload_policy(second);
  // The reason is wrapped by `in_group` with the group it came from.
  EXPECT_EQ(view("game", now).reasons,
            (std::vector<ReasonCode>{in_group(closed, reason::ManuallyDisabled{now.date})}));
  EXPECT_EQ(engine->tick(mono(1), now).size(), 1u) << "game left the available set";
  // An entry that is not the policy's own (a copy) is evaluated the same.
  Entry copy = game;
  // A copy is evaluated by its `group` field, not by identity with the policy's entry.
  EXPECT_FALSE(engine->evaluate_entry(copy, now).enabled);

  // Out of every group: available again.
  Policy third;
  third.groups = {closed};
  game.group.reset();
  third.entries = {game};
  engine->reload_policy(third);
  EXPECT_TRUE(view("game", now).enabled);
  EXPECT_EQ(engine->tick(mono(2), now).size(), 1u) << "game is back, free is gone";
  // An unchanged set makes the tick report nothing.
  EXPECT_TRUE(engine->tick(mono(3), now).empty());
}

TEST_F(CoreEngineTest, StoreThatFailsEverythingStillLetsTheEngineWork) {
  auto fake = std::make_shared<FakeStore>();
  // Every store operation fails, including the audit appends, so `fake->audits()` stays empty.
  fake->fail_all(kelvarin_store::StoreError::database("disk I/O error"));
  Policy policy;
  Entry game = make_entry("game");
  game.limits.daily_quota = mins(10);
  game.limits.cooldown = mins(1);
  game.tokens = make_gate();
  Entry free = make_entry("free");
  policy.entries = {game, free};
  const LocalDateTime now = at(2025, 6, 6, 12, 0);

  LogCapture logs;
  CoreEngine eng(policy, fake, HostCapabilities::linux_full(), clock);
  // Reloading over a failing store still goes through.
  eng.reload_policy(policy);
  // A failed balance read closes the gate; failed usage and cooldown reads
  // count as nothing stored.
  const EntryView game_view = eng.evaluate_entry(policy.entries[0], now);
  // The unreadable balance is reported as 0 of 0 with the gate closed. Quota and cooldown raise no
  // reason, because their failed reads count as nothing stored.
  EXPECT_EQ(
      game_view.reasons,
      (std::vector<ReasonCode>{reason::TokensInsufficient{Duration::zero(), Duration::zero()}}));
  EXPECT_TRUE(
      logs.contains("Failed to read token balance; treating the gate as locked subject=game "
                    "error=Database error: disk I/O error"));

  const auto decision = eng.request_launch(EntryId("free"), now);
  ASSERT_TRUE(decision.approved());
  ASSERT_TRUE(eng.start_session(*decision.plan(), now, mono(0)).has_value());
  // The tick reports nothing while the session runs.
  EXPECT_TRUE(eng.tick(mono(1), now.add(secs(1))).empty()) << "nothing is available while it runs";
  const auto ended =
      eng.notify_session_exited(decision.plan()->session_id, 0, mono(5), now.add(secs(5)));
  ASSERT_TRUE(ended.has_value());
  // The duration comes from the monotonic times, 0 to 5 s, even though none of it could be stored.
  EXPECT_EQ(ended->duration, secs(5));
  EXPECT_TRUE(fake->audits().empty());
  EXPECT_FALSE(eng.current_session().has_value());
}

// The evaluation reads the balance ten times a second: while the database
// stays unreadable one warning per subject says so, the first read that
// succeeds again says how many failed, and a new outage warns again.
TEST_F(CoreEngineTest, AnUnreadableBalanceIsWarnedOncePerOutage) {
  // Two gated entries let the test show that outages are tracked per subject.
  auto fake = std::make_shared<FakeStore>();
  Policy policy;
  Entry game = make_entry("game");
  game.tokens = make_gate();
  Entry chess = make_entry("chess");
  chess.tokens = make_gate();
  policy.entries = {game, chess};
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  CoreEngine eng(policy, fake, HostCapabilities::linux_full(), clock);
  const std::string warning = "Failed to read token balance; treating the gate as locked";

  LogCapture logs;
  fake->fail(FakeStore::Op::GetTokenState, kelvarin_store::StoreError::database("disk I/O error"));
  // 10 rounds over 2 entries make 20 failed reads, but only one warning per subject.
  for (int i = 0; i < 10; ++i) {
    for (const Entry& e : policy.entries) (void)eng.evaluate_entry(e, now);
  }
  EXPECT_EQ(logs.count(warning), 2u);
  EXPECT_TRUE(logs.contains(warning + " subject=game error=Database error: disk I/O error"));
  EXPECT_TRUE(logs.contains(warning + " subject=chess error=Database error: disk I/O error"));
  EXPECT_EQ(logs.count("Token balance readable again"), 0u);

  fake->succeed(FakeStore::Op::GetTokenState);
  for (int i = 0; i < 3; ++i) (void)eng.evaluate_entry(policy.entries[0], now);
  // The count covers only this subject's failures, 10 of the 20, and is logged once, on the first
  // good read.
  EXPECT_EQ(logs.count("Token balance readable again subject=game failed_reads=10"), 1u);
  EXPECT_EQ(logs.count("Token balance readable again"), 1u) << "chess was not read since";

  fake->fail(FakeStore::Op::GetTokenState, kelvarin_store::StoreError::database("disk I/O error"));
  // After recovery, a new outage for the same subject warns again, which makes two warnings for
  // `game` in total.
  for (int i = 0; i < 3; ++i) (void)eng.evaluate_entry(policy.entries[0], now);
  EXPECT_EQ(logs.count(warning + " subject=game"), 2u);
}
}  // namespace
}  // namespace kelvarin_core::testing
