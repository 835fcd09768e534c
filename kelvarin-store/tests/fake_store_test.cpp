// The failure controls of the test-support fake (its rules are covered by
// the store contract tests).

#include "kelvarin_testsupport/fake_store.h"

#include <gtest/gtest.h>

namespace {

using kelvarin_store::StoreError;
using kelvarin_testsupport::FakeStore;
using kelvarin_util::ids::EntryId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using Op = FakeStore::Op;

const LocalDate kDay = *LocalDate::from_ymd(2024, 3, 2);

TEST(FakeStore, FailsAsToldAndChangesNothingWhileFailing) {
  FakeStore store;
  const StoreError locked = StoreError::database("database is locked");
  // Fails the next two calls only; the third succeeds.
  store.fail(Op::AddUsage, locked, 2);
  for (int i = 0; i < 2; ++i) {
    auto failed = store.add_usage(EntryId("paint"), kDay, Duration::from_secs(60));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), locked);
  }
  // Neither failed call changed anything, so usage is still zero.
  EXPECT_EQ(store.get_usage(EntryId("paint"), kDay).value(), Duration::zero());
  ASSERT_TRUE(store.add_usage(EntryId("paint"), kDay, Duration::from_secs(60)));  // used up
  EXPECT_EQ(store.get_usage(EntryId("paint"), kDay).value(), Duration::from_secs(60));
  // Calls are counted whether they fail or not: three adds, and two usage reads (the ones above).
  EXPECT_EQ(store.calls(Op::AddUsage), 3u);
  EXPECT_EQ(store.calls(Op::GetUsage), 2u);

  // Without a count the failure lasts until `succeed`, here through three attempts.
  store.fail(Op::AppendAudit, locked);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(store.append_audit(
        kelvarin_store::audit::AuditEvent::make(kelvarin_store::audit::ServiceStarted{})));
  }
  EXPECT_TRUE(store.audits().empty());
  store.succeed(Op::AppendAudit);
  ASSERT_TRUE(store.append_audit(
      kelvarin_store::audit::AuditEvent::make(kelvarin_store::audit::ServiceStarted{})));
  ASSERT_EQ(store.audits().size(), 1u);
  // The failed appends used up no id, so the first stored record gets 1.
  EXPECT_EQ(store.audits()[0].id, 1);
}

TEST(FakeStore, FailAfterApplyingKeepsTheChange) {
  FakeStore store;
  // The change is stored although the call reports failure. Usage goes to 60 after the failed
  // call, then to 61.
  store.fail_after_applying(Op::AddUsage, StoreError::database("disk I/O error"), 1);
  EXPECT_FALSE(store.add_usage(EntryId("paint"), kDay, Duration::from_secs(60)));
  EXPECT_EQ(store.get_usage(EntryId("paint"), kDay).value(), Duration::from_secs(60));
  ASSERT_TRUE(store.add_usage(EntryId("paint"), kDay, Duration::from_secs(1)));  // used up
  EXPECT_EQ(store.get_usage(EntryId("paint"), kDay).value(), Duration::from_secs(61));
}

TEST(FakeStore, FailAllReachesEveryOperation) {
  FakeStore store;
  // Affects every operation, the health check included, until `succeed_all`.
  store.fail_all(StoreError::database("disk I/O error"));
  const auto subject = kelvarin_util::ids::LimitSubject::from_str("paint");
  EXPECT_FALSE(store.is_healthy());
  EXPECT_FALSE(store.get_token_state(subject, kDay, false));
  EXPECT_FALSE(store.adjust_token_balance(subject, kDay, false, 5));
  EXPECT_FALSE(store.get_cooldown_until(subject));
  EXPECT_FALSE(store.upsert_daily_override(subject, kDay, true, std::nullopt));
  EXPECT_FALSE(store.get_setting("k"));
  EXPECT_FALSE(store.get_usage_range(EntryId("paint"), kDay, kDay));
  store.succeed_all();
  EXPECT_TRUE(store.is_healthy());
  // Once restored, an unknown subject answers the default token state, even with carry-over on.
  EXPECT_EQ(store.get_token_state(subject, kDay, true).value(),
            kelvarin_store::traits::TokenState{});
  EXPECT_EQ(store.get_daily_override(subject, kDay).value(), std::nullopt);
}

}  // namespace
