// The store in front of the database that keeps the writes it refuses: call
// order, retries with the writes' own values, reads that count kept writes,
// token settlements never applied twice, the log lines of an outage.

#include "kelvarin_store/pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"
#include "test_values.h"

namespace {

using namespace kelvarin_store;
using kelvarin_store::pending::PendingWritesStore;
using kelvarin_testsupport::FakeStore;
using kelvarin_testsupport::LogCapture;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::GroupId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;
using kelvarin_util::time::MonotonicInstant;
using Op = FakeStore::Op;
using test_values::game;
using test_values::kDay;
using test_values::kFull;
using test_values::mono;
using traits::TokenState;

// The day after kDay. The reads test expects kDay to print as 2024-03-02 and this day as
// 2024-03-03, so a kept settlement on this day carries a balance over from kDay.
const LocalDate kNextDay = *LocalDate::from_ymd(2024, 3, 3);

// The write operations the pending store keeps.
constexpr Op kKeptWrites[] = {Op::AppendAudit, Op::AddUsage, Op::SetCooldownUntil,
                              Op::ApplyTokenSettlement, Op::SaveSnapshot};

// Seconds are always zero, so at(9, i) inside a loop gives records one minute apart on the same
// day.
LocalDateTime at(unsigned hour, unsigned minute, const LocalDate& day = kDay) {
  return LocalDateTime::local_at(day, hour, minute, 0);
}

// A record made at a fixed moment, as if made then.
audit::AuditEvent record(audit::AuditEventType event, const LocalDateTime& made) {
  // Id 0 stands for a record the store has not given an id yet. The recent-audits test expects a
  // kept record to still report 0 and the stored one to report 1.
  return audit::AuditEvent{0, made, std::move(event)};
}

// The other two members are fixed, so two records built from the same client name compare equal.
// The dropped-records test relies on this when it checks which events reached the fake.
audit::AuditEventType connected(const std::string& client) {
  return audit::ClientConnected{client, "Shell", 1000};
}

// With the defaults this is an uncapped settlement on kDay for game(), with no ratchet_at and no
// carry-over. The key names the settlement, and the commit test expects a second send under the
// same key to leave the balance unchanged.
traits::TokenSettlement settlement(std::string key, std::int64_t delta,
                                   std::optional<std::int64_t> cap = std::nullopt,
                                   std::optional<std::int64_t> ratchet_at = std::nullopt,
                                   const LocalDate& day = kDay, bool carry_over = false,
                                   LimitSubject subject = game()) {
  // The aggregate order is key, subject, day, carry-over, delta, cap, ratchet_at, so a change to
  // TokenSettlement's member order must be followed here.
  return {std::move(key), std::move(subject), day, carry_over, delta, cap, ratchet_at};
}

// Without an active session, two snapshots differ only in their timestamp, so the time alone tells
// which one reached the fake.
traits::StateSnapshot snapshot_at(const LocalDateTime& t) {
  return {t, std::nullopt};
}

// Each test gets a fresh FakeStore shared with the PendingWritesStore in front of it. The test can
// then switch failures on and off on the fake and inspect what actually got through.
class PendingWrites : public ::testing::Test {
 protected:
  // Only the five kept kinds fail. Administrator operations such as AdjustTokenBalance,
  // ClearCooldown or SetSetting keep succeeding unless a test fails them itself.
  void fail_writes(const StoreError& error = kFull) {
    for (Op op : kKeptWrites) fake->fail(op, error);
  }
  // Sums the calls that reached the fake across the kept kinds; a total that does not grow proves
  // that waiting writes were not tried.
  std::size_t kept_write_calls() const {
    std::size_t calls = 0;
    for (Op op : kKeptWrites) calls += fake->calls(op);
    return calls;
  }

  std::shared_ptr<FakeStore> fake = std::make_shared<FakeStore>();
  // Built with default options; the limit test replaces this store with one given its own Options.
  std::unique_ptr<PendingWritesStore> store = std::make_unique<PendingWritesStore>(fake);
};

TEST_F(PendingWrites, FailedWritesAreKeptInCallOrderAndRetriedWithTheirOwnValues) {
  LogCapture logs;
  const SessionId session = SessionId::generate();
  const auto first_audit = record(connected("c1"), at(9, 0));
  const auto last_audit = record(
      audit::SessionEnded{session, EntryId("game"), kelvarin_api::types::end_reason::Expired{},
                          Duration::from_secs(61)},
      at(9, 5));
  fail_writes();

  // The first write is tried and fails; the later ones wait behind it
  // without being tried. Each answers the failure that keeps them waiting.
  auto answered = store->append_audit(first_audit);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), kFull);
  // Adds 61.9 s of usage. It reads back below as 61 s, so the fraction does not reach the stored
  // total.
  EXPECT_EQ(store->add_usage(EntryId("game"), kDay, Duration{61, 900'000'000}).error(), kFull);
  // An uncapped earn of 61 s on kDay; once written, it gives a balance of 61 s, not ratcheted.
  EXPECT_EQ(store->apply_token_settlement(settlement("s/game/earn", 61)).error(), kFull);
  EXPECT_EQ(store->set_cooldown_until(game(), at(9, 15)).error(), kFull);
  EXPECT_EQ(store->append_audit(last_audit).error(), kFull);
  EXPECT_EQ(store->save_snapshot(snapshot_at(at(9, 5))).error(), kFull);
  // All six writes are kept, the first one included, though only the first was tried.
  EXPECT_EQ(store->pending_count(), 6u);
  EXPECT_EQ(kept_write_calls(), 1u);

  // The database takes writes again, but the cooldown still fails: the
  // retry writes what comes before it, in order, and stops there.
  fake->succeed_all();
  fake->fail(Op::SetCooldownUntil, kFull);
  // With the default options a retry needs two mono steps after the call that started the
  // interval: mono(1) is too soon and mono(2) writes.
  store->retry_pending(mono(0));  // the first call after a failure starts the interval
  EXPECT_EQ(kept_write_calls(), 1u);
  store->retry_pending(mono(1));
  EXPECT_EQ(kept_write_calls(), 1u);
  // Writes the audit, the usage and the settlement, then the cooldown fails. The last record and
  // the snapshot would succeed, but they must not overtake the cooldown.
  store->retry_pending(mono(2));
  EXPECT_EQ(store->pending_count(), 3u) << "the cooldown, the last record and the snapshot";
  ASSERT_EQ(fake->audits().size(), 1u);
  // The record keeps the moment it was made at, not the moment it was written.
  EXPECT_EQ(fake->audits()[0].timestamp, at(9, 0));
  EXPECT_EQ(fake->audits()[0].event, first_audit.event);
  EXPECT_EQ(fake->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(61));
  EXPECT_EQ(fake->get_token_state(game(), kDay, false).value(),
            (TokenState{Duration::from_secs(61), false}));
  EXPECT_EQ(fake->get_cooldown_until(game()).value(), std::nullopt);
  EXPECT_EQ(fake->load_snapshot().value(), std::nullopt);

  // The next retry waits for the interval again.
  fake->succeed(Op::SetCooldownUntil);
  // This is one step after the failed retry at mono(2), so the interval counts from that retry and
  // nothing is tried. At mono(4) the three writes left go through.
  store->retry_pending(mono(3));
  EXPECT_EQ(store->pending_count(), 3u);
  store->retry_pending(mono(4));
  EXPECT_EQ(store->pending_count(), 0u);
  EXPECT_EQ(fake->get_cooldown_until(game()).value(), at(9, 15));
  ASSERT_EQ(fake->audits().size(), 2u);
  EXPECT_EQ(fake->audits()[1].timestamp, at(9, 5));
  EXPECT_EQ(fake->audits()[1].event, last_audit.event);
  EXPECT_EQ(fake->load_snapshot().value(), snapshot_at(at(9, 5)));
  // written=6 counts every kept write of the outage, including the three written by the earlier
  // retry.
  EXPECT_EQ(logs.count("info [kelvarin_store::pending] Store writes recovered; kept writes "
                       "written written=6 dropped_audits=0"),
            1u);

  // Nothing kept: writes go straight through again.
  ASSERT_TRUE(store->add_usage(EntryId("game"), kDay, Duration::from_secs(9)));
  // 61 stored plus 9 gives 70: the direct write adds to the stored total.
  EXPECT_EQ(fake->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(70));
}

TEST_F(PendingWrites, AnOutageLogsEachDistinctFailureOnceAndItsEndOnce) {
  LogCapture logs;
  fake->fail(Op::AppendAudit, kFull);
  // Only the first append reaches the fake; the other two wait behind it untried.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store->append_audit(record(connected("c"), at(9, i))));
  // Retries run at mono 2, 4, 6, 8 and 10. The one at 2 only starts the interval, and the other
  // four each try the head record and fail, which with the first try makes five calls.
  for (int i = 1; i <= 5; ++i) store->retry_pending(mono(2 * i));
  EXPECT_EQ(fake->calls(Op::AppendAudit), 5u) << "the first try and four retries";
  // The same error on every try is logged once for the whole outage.
  EXPECT_EQ(logs.count("Store write failed"), 1u);

  fake->fail(Op::AppendAudit, StoreError::database("disk I/O error"));
  // This retry tries again and meets a new error, which gets its own line; the retry at 14 repeats
  // that error and logs nothing.
  store->retry_pending(mono(12));
  store->retry_pending(mono(14));
  EXPECT_EQ(logs.count("Store write failed"), 2u);
  EXPECT_EQ(logs.count("error=Database error: disk I/O error"), 1u);

  fake->succeed_all();
  // All three records go through in one retry.
  store->retry_pending(mono(16));
  EXPECT_EQ(fake->audits().size(), 3u);
  EXPECT_EQ(logs.count("Store writes recovered"), 1u);
  // Nothing is waiting, so no second recovery line is written.
  store->retry_pending(mono(18));
  EXPECT_EQ(logs.count("Store writes recovered"), 1u);

  // A later outage is a new one.
  fake->fail(Op::AppendAudit, kFull);
  // After a recovery, the next failure counts as a new outage and is logged again.
  EXPECT_FALSE(store->append_audit(record(connected("d"), at(10, 0))));
  EXPECT_EQ(logs.count("Store write failed"), 3u);
}

TEST_F(PendingWrites, ReadsCountKeptWritesAsTheStoreWillOnceWritten) {
  // Already stored: some usage, a cooldown and a ratcheted balance.
  ASSERT_TRUE(fake->add_usage(EntryId("game"), kDay, Duration::from_secs(100)));
  ASSERT_TRUE(fake->add_usage(EntryId("paint"), kDay, Duration::from_secs(7)));
  ASSERT_TRUE(fake->add_usage(EntryId("game"), kNextDay, Duration::from_secs(3)));
  ASSERT_TRUE(fake->set_cooldown_until(game(), at(8, 0)));
  ASSERT_TRUE(fake->set_cooldown_until(LimitSubject::entry(EntryId("paint")), at(7, 0)));
  // Stores an earn of 100 s for game on kDay with ratchet_at 50.
  ASSERT_TRUE(fake->apply_token_settlement(settlement("s0/game/earn", 100, std::nullopt, 50)));
  const LimitSubject games = LimitSubject::group(GroupId("games"));
  // Stores a group balance of 40 s on kDay with carry-over set.
  ASSERT_TRUE(fake->apply_token_settlement(
      settlement("s0/group:games/earn", 40, std::nullopt, std::nullopt, kDay, true, games)));

  fail_writes();
  // Keeps 50.5 s of usage. With the stored 100 s and the 1 s kept below, game reads 151 s on kDay.
  EXPECT_FALSE(store->add_usage(EntryId("game"), kDay, Duration{50, 500'000'000}));
  EXPECT_FALSE(store->add_usage(EntryId("chess"), kDay, Duration::from_secs(20)));
  // Kept usage on the day before kDay, which falls inside the range read below.
  EXPECT_FALSE(
      store->add_usage(EntryId("game"), *LocalDate::from_ymd(2024, 3, 1), Duration::from_secs(5)));
  EXPECT_FALSE(store->set_cooldown_until(game(), at(11, 0)));
  EXPECT_FALSE(store->set_cooldown_until(game(), at(10, 0)));  // the newest counts, earlier or not
  EXPECT_FALSE(store->set_cooldown_until(games, at(12, 0)));   // a subject only kept
  // 100 plus 80 is 180, capped at 150; the expected answers show the balance ratcheted from here
  // on.
  EXPECT_FALSE(store->apply_token_settlement(settlement("s1/game/earn", 80, 150, 50)));
  EXPECT_FALSE(store->apply_token_settlement(settlement("s1/game/charge", -30)));
  // A charge of 50 on kNextDay with carry-over: the 120 s carried from kDay minus 50 gives 70 s on
  // kNextDay, and the ratchet is kept.
  EXPECT_FALSE(store->apply_token_settlement(
      settlement("s2/game/charge", -50, std::nullopt, std::nullopt, kNextDay, true)));
  // For the group, the 40 s carried from kDay plus 25 gives 65 s on kNextDay.
  EXPECT_FALSE(store->apply_token_settlement(
      settlement("s1/group:games/earn", 25, std::nullopt, std::nullopt, kNextDay, true, games)));
  EXPECT_FALSE(store->add_usage(EntryId("game"), kDay, Duration::from_secs(1)));

  // Every read the engine and the reports make, asked before and after the
  // kept writes reach the store: the answers are the same.
  auto reads = [&](traits::Store& s) {
    std::vector<std::string> out;
    out.push_back(s.get_usage(EntryId("game"), kDay).value().debug_string());
    out.push_back(s.get_usage(EntryId("chess"), kDay).value().debug_string());
    auto all = s.get_all_usage_for_date(kDay).value();
    // Sorted so that the comparison does not depend on the order in which a store returns its
    // rows.
    std::sort(all.begin(), all.end());
    for (const auto& [entry, used] : all) out.push_back(entry.str() + "=" + used.debug_string());
    const auto range =
        s.get_usage_range(EntryId("game"), *LocalDate::from_ymd(2024, 3, 1), kNextDay).value();
    // The range includes both of its ends, so all three days appear, each with its own total.
    for (const auto& [day, used] : range) {
      out.push_back(day.to_string() + "=" + used.debug_string());
    }
    out.push_back(s.get_cooldown_until(game()).value()->to_rfc3339());
    auto cooldowns = s.list_cooldowns().value();
    std::sort(cooldowns.begin(), cooldowns.end());
    for (const auto& [subject, until] : cooldowns) {
      out.push_back(subject.to_string() + " until " + until.to_rfc3339());
    }
    // Each day and carry flag is asked for both subjects. Once a balance has moved on to kNextDay,
    // asking for kDay gives 0ns, and on kNextDay the carry flag changes nothing in the expected
    // answers.
    for (const auto& [subject, day, carry] :
         {std::tuple{game(), kDay, false}, std::tuple{game(), kNextDay, false},
          std::tuple{game(), kNextDay, true}, std::tuple{games, kDay, false},
          std::tuple{games, kNextDay, true}, std::tuple{games, kNextDay, false}}) {
      const TokenState t = s.get_token_state(subject, day, carry).value();
      out.push_back(subject.to_string() + "@" + day.to_string() + (carry ? "+" : "") + "=" +
                    t.balance.debug_string() + (t.ratcheted ? " ratcheted" : ""));
    }
    return out;
  };
  // Read through the pending store while every kept write still fails, so each answer combines the
  // fake's rows with the kept writes.
  const std::vector<std::string> kept = reads(*store);
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "151s", "20s", "chess=20s", "game=151s", "paint=7s", "2024-03-01=5s",
                      "2024-03-02=151s", "2024-03-03=3s", at(10, 0).to_rfc3339(),
                      "game until " + at(10, 0).to_rfc3339(),
                      "paint until " + at(7, 0).to_rfc3339(),
                      "group:games until " + at(12, 0).to_rfc3339(),
                      "game@2024-03-02=0ns", "game@2024-03-03=70s ratcheted",
                      "game@2024-03-03+=70s ratcheted", "group:games@2024-03-02=0ns",
                      "group:games@2024-03-03+=65s", "group:games@2024-03-03=65s"}))
      << "game: 100 + 80 capped at 150, ratcheted, -30 = 120 on the 2nd, carried over to the "
         "3rd and charged 50 there";

  fake->succeed_all();
  // flush writes every kept write; the snapshot test shows it answers false while a kept write
  // still fails.
  ASSERT_TRUE(store->flush());
  // The fake alone now gives the same answers, so the combined reads matched what the writes
  // produce once written.
  EXPECT_EQ(reads(*fake), kept);
  EXPECT_EQ(reads(*store), kept);
}

TEST_F(PendingWrites, KeptRecordsAreTheNewestOfTheRecentAudits) {
  // Stored directly, so this record gets id 1 from the fake.
  ASSERT_TRUE(store->append_audit(record(audit::PolicyLoaded{1}, at(8, 0))));
  fail_writes();
  EXPECT_FALSE(store->append_audit(record(audit::PolicyLoaded{2}, at(8, 1))));
  // A kept usage between the two records is not an audit and does not appear among them.
  EXPECT_FALSE(store->add_usage(EntryId("game"), kDay, Duration::from_secs(1)));
  EXPECT_FALSE(store->append_audit(record(audit::PolicyLoaded{3}, at(8, 2))));
  // Results come newest first, so the two kept records come before the stored one.
  auto recent = store->get_recent_audits(10).value();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].event, audit::AuditEventType(audit::PolicyLoaded{3}));
  EXPECT_EQ(recent[1].event, audit::AuditEventType(audit::PolicyLoaded{2}));
  EXPECT_EQ(recent[1].id, 0) << "not stored yet";
  EXPECT_EQ(recent[2].id, 1);
  // The count limit applies after the kept records are merged in.
  EXPECT_EQ(store->get_recent_audits(1).value().size(), 1u);
}

TEST_F(PendingWrites, ASettlementWhoseCommitTookEffectIsNotAppliedAgain) {
  // The commit went through, but the store could not tell.
  fake->fail_after_applying(Op::ApplyTokenSettlement, kFull, 1);
  // 600 is under the cap of 1000 and past ratchet_at 300, so the fake holds 600 s, ratcheted.
  auto answered = store->apply_token_settlement(settlement("s1/game/earn", 600, 1000, 300));
  ASSERT_FALSE(answered);
  // The store saw a failure, so the settlement stays kept even though the fake applied it.
  EXPECT_EQ(store->pending_count(), 1u);
  EXPECT_EQ(fake->get_token_state(game(), kDay, false).value(),
            (TokenState{Duration::from_secs(600), true}));

  ASSERT_TRUE(store->flush());
  // The flush sends the same settlement again under the same key, yet the balance checked below
  // stays 600 s.
  EXPECT_EQ(fake->calls(Op::ApplyTokenSettlement), 2u);
  EXPECT_EQ(fake->get_token_state(game(), kDay, false).value(),
            (TokenState{Duration::from_secs(600), true}));
}

TEST_F(PendingWrites, ANewSnapshotReplacesAKeptOneOnlyAtTheEndOfTheQueue) {
  fail_writes();
  // This snapshot was tried and failed, so it heads the queue.
  EXPECT_FALSE(store->save_snapshot(snapshot_at(at(9, 0))));
  // Replaces the 9:00 snapshot, which was last in the queue, so the count stays at 1.
  EXPECT_FALSE(store->save_snapshot(snapshot_at(at(9, 1))));
  EXPECT_EQ(store->pending_count(), 1u);
  EXPECT_FALSE(store->add_usage(EntryId("game"), kDay, Duration::from_secs(60)));
  // The 9:01 snapshot is no longer last, because a usage sits behind it, so this one is queued
  // after the usage.
  EXPECT_FALSE(store->save_snapshot(snapshot_at(at(9, 2))));  // behind the usage
  // Replaces the 9:02 snapshot, which is now last, leaving 9:01, the usage and 9:03.
  EXPECT_FALSE(store->save_snapshot(snapshot_at(at(9, 3))));
  EXPECT_EQ(store->pending_count(), 3u);

  // Written in that order: the snapshot of 9:01 before the usage, the one of
  // 9:03 after it.
  fake->succeed_all();
  fake->fail(Op::AddUsage, kFull);
  // The 9:01 snapshot is written, then the usage fails and stops the flush, which answers false.
  EXPECT_FALSE(store->flush());
  EXPECT_EQ(fake->load_snapshot().value(), snapshot_at(at(9, 1)));
  fake->succeed_all();
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(fake->load_snapshot().value(), snapshot_at(at(9, 3)));
  // The 9:00 and 9:02 snapshots were replaced before any retry and never sent again.
  EXPECT_EQ(fake->calls(Op::SaveSnapshot), 3u) << "the first try, then 9:01 and 9:03";
}

TEST_F(PendingWrites, AnAdministratorsWritesAnswerAtOnceAndNeverOvertakeKeptOnes) {
  const LimitSubject other = LimitSubject::entry(EntryId("paint"));
  fail_writes();
  EXPECT_FALSE(store->apply_token_settlement(settlement("s1/game/earn", 500)));
  EXPECT_FALSE(store->set_cooldown_until(game(), at(9, 0)));

  // The kept writes still fail: the same subject's balance and cooldown
  // cannot be changed before them; other subjects and overrides go through.
  auto blocked = store->adjust_token_balance(game(), kDay, false, -100);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kFull);
  EXPECT_FALSE(store->set_token_ratchet(game(), kDay, false));
  EXPECT_FALSE(store->clear_cooldown(game()));
  EXPECT_EQ(fake->calls(Op::AdjustTokenBalance), 0u);
  EXPECT_EQ(fake->calls(Op::ClearCooldown), 0u);
  // Another subject has nothing kept and goes through: 0 plus 50 gives 50.
  EXPECT_EQ(store->adjust_token_balance(other, kDay, false, 50).value(),
            (TokenState{Duration::from_secs(50), false}));
  // Overrides are not held back, even for a subject that has kept writes.
  EXPECT_TRUE(store->upsert_daily_override(game(), kDay, true, std::nullopt));
  fake->fail(Op::SetSetting, kFull);
  // A failed administrator write answers with its own error.
  EXPECT_EQ(store->set_setting("auto_brightness_enabled", "true").error(), kFull);
  EXPECT_EQ(store->pending_count(), 2u) << "an administrator's failed write is not kept";

  // Once the database takes writes, the kept ones go first.
  fake->succeed_all();
  // The kept writes are written first: 500 earned, then minus 100 gives 400.
  EXPECT_EQ(store->adjust_token_balance(game(), kDay, false, -100).value(),
            (TokenState{Duration::from_secs(400), false}));
  EXPECT_EQ(store->pending_count(), 0u);
  ASSERT_TRUE(store->clear_cooldown(game()));
  // The 9:00 cooldown arrived with the flush and is cleared after it, in call order.
  EXPECT_EQ(fake->get_cooldown_until(game()).value(), std::nullopt);
}

TEST_F(PendingWrites, AWriteTheStoreRefusesForItsContentIsDroppedNotKept) {
  fake->fail(Op::AppendAudit, StoreError::serialization("invalid UTF-8 byte"));
  // A serialization error means the store refuses the content itself, so the write is dropped
  // instead of waiting.
  EXPECT_FALSE(store->append_audit(record(connected("c"), at(9, 0))));
  EXPECT_EQ(store->pending_count(), 0u);
  // Nothing waits behind it.
  ASSERT_TRUE(store->add_usage(EntryId("game"), kDay, Duration::from_secs(5)));
  EXPECT_EQ(fake->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(5));
}

TEST_F(PendingWrites, BeyondTheLimitTheOldestKeptAuditRecordsGo) {
  LogCapture logs;
  // The second option is the limit on kept writes, here 3; the error table's log line prints it as
  // limit=.
  store = std::make_unique<PendingWritesStore>(
      fake, PendingWritesStore::Options{Duration::from_secs(2), 3});
  fail_writes();
  EXPECT_FALSE(store->append_audit(record(connected("c1"), at(9, 0))));
  EXPECT_FALSE(store->add_usage(EntryId("game"), kDay, Duration::from_secs(60)));
  EXPECT_FALSE(store->append_audit(record(connected("c2"), at(9, 1))));
  EXPECT_FALSE(store->append_audit(record(connected("c3"), at(9, 2))));
  EXPECT_FALSE(store->append_audit(record(connected("c4"), at(9, 3))));
  // Five kept writes exceed the limit of 3. The two oldest audit records, c1 and c2, go and the
  // usage stays.
  EXPECT_EQ(store->pending_count(), 3u);
  EXPECT_EQ(logs.count("Too many store writes kept"), 1u) << "said once, for two records dropped";

  fake->succeed_all();
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(fake->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(60));
  std::vector<audit::AuditEventType> written;
  for (const auto& e : fake->audits()) written.push_back(e.event);
  EXPECT_EQ(written, (std::vector<audit::AuditEventType>{connected("c3"), connected("c4")}));
  // Three writes were written and two records were dropped.
  EXPECT_TRUE(logs.contains("written=3 dropped_audits=2"));
}

TEST_F(PendingWrites, HealthAndTheLastTryOnDestruction) {
  // The store is healthy while nothing is waiting.
  EXPECT_TRUE(store->is_healthy());
  fail_writes();
  EXPECT_FALSE(store->add_usage(EntryId("game"), kDay, Duration::from_secs(60)));
  EXPECT_FALSE(store->is_healthy()) << "writes are waiting";

  LogCapture logs;
  fake->succeed_all();
  // Destruction makes a last try at the kept writes, and here it succeeds.
  store.reset();
  EXPECT_EQ(fake->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(60));
  EXPECT_FALSE(logs.contains("Store writes lost"));
  // A last try that fails too: the "Store writes lost" line of the table below.
}

// The error lines of the pending store, whole: what happens, and the one line it writes.
TEST_F(PendingWrites, ErrorLines) {
  // The prefix of every error line: its level and its source.
  const std::string e = "error [kelvarin_store::pending] ";
  struct Case {
    std::string what;
    std::function<void(const std::shared_ptr<FakeStore>&, std::unique_ptr<PendingWritesStore>&)>
        happen;
    std::string line;
  };
  // Each happen closure leaves the store with kept or dropped writes. Each line is expected
  // exactly once among the captured lines.
  const Case cases[] = {
      {"a write fails and is kept",
       [](const auto& f, auto& s) {
         f->fail(Op::AppendAudit, kFull);
         EXPECT_FALSE(s->append_audit(record(connected("c1"), at(9, 0))));
       },
       e + "Store write failed; kept to retry write=audit type=client_connected "
           "error=Database error: database or disk is full pending=1"},
      {"the store refuses a write for what it holds",
       [](const auto& f, auto& s) {
         f->fail(Op::AppendAudit, StoreError::serialization("invalid UTF-8 byte"));
         EXPECT_FALSE(s->append_audit(record(connected("c"), at(9, 0))));
       },
       e + "Store write dropped; the store refuses it write=audit type=client_connected "
           "error=Serialization error: invalid UTF-8 byte"},
      {"more writes kept than the limit",
       [](const auto& f, auto& s) {
         // Replaced through the reference so that the loop destroys this store, the one with limit
         // 1.
         s = std::make_unique<PendingWritesStore>(
             f, PendingWritesStore::Options{Duration::from_secs(2), 1});
         f->fail(Op::AppendAudit, kFull);
         EXPECT_FALSE(s->append_audit(record(connected("c1"), at(9, 0))));
         // The second record goes over the limit of 1, so the first is dropped.
         EXPECT_FALSE(s->append_audit(record(connected("c2"), at(9, 1))));
       },
       e + "Too many store writes kept; dropping the oldest kept audit records limit=1"},
      {"kept writes are left when the store closes",
       [](const auto& f, auto& s) {
         f->fail(Op::AddUsage, kFull);
         EXPECT_FALSE(s->add_usage(EntryId("game"), kDay, Duration::from_secs(5)));
         // Destroyed while the usage still fails, so the last try fails and the loss is logged
         // with the last error.
         s.reset();
       },
       e + "Store writes lost: kept writes could not be written before the store closed "
           "pending=1 error=Database error: database or disk is full"},
  };
  for (const Case& c : cases) {
    // A fresh fake and store for each case, so no failure or kept write carries into the next
    // case.
    auto fake_store = std::make_shared<FakeStore>();
    auto pending = std::make_unique<PendingWritesStore>(fake_store);
    // Capture covers the store's destruction, so lines logged from its destructor are counted.
    LogCapture logs;
    c.happen(fake_store, pending);
    // Where happen already destroyed the store, the pointer is null and this reset does nothing.
    pending.reset();
    // On a miss, prints every captured line for comparison.
    EXPECT_EQ(logs.count(c.line), 1u) << c.what << "\n" << ::testing::PrintToString(logs.lines());
  }
}

}  // namespace
