// Daily overrides, token balances and usage reports over the real engine and
// store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <thread>

#include "kelvarin_store/pending.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/runtime/loop_thread_check.h"
#include "service_fixture.h"

namespace kelvarin_management::testing {
namespace {

using kelvarin_management::service::today;
using kelvarin_store::StoreError;
using kelvarin_testsupport::FakeStore;

// Helpers that build dates and limit subjects for the tests below.
class LimitsTest : public ServiceTest {
 protected:
  // Dereferences the parsed date, so only valid calendar dates may be passed.
  LocalDate day(int y, unsigned m, unsigned d) { return *LocalDate::from_ymd(y, m, d); }
  // Subject text with a "group:" prefix names a group, as the unknown-group test shows. Any other
  // text names an entry.
  LimitSubject subject(const std::string& text) { return LimitSubject::from_str(text); }
};

// ---- overrides ----

TEST_F(LimitsTest, AnOverrideNeedsAtLeastOneOfItsTwoValues) {
  start(config(entry("a")));
  // With both values empty, the request is refused, nothing is stored and nothing is announced.
  auto r = run(service->upsert_override(subject("a"), today(), std::nullopt, std::nullopt));
  EXPECT_EQ(r.error(),
            ManagementError::bad_request(
                "At least one of 'availability' or 'quota_delta_seconds' must be provided"));
  EXPECT_TRUE(run(service->list_overrides(today()))->empty());
  EXPECT_TRUE(published.empty());
}

TEST_F(LimitsTest, UpsertingTwiceKeepsTheCreationTimeAndReplacesBothValues) {
  start(config(entry("a")));
  // The first upsert carries only the quota change of -600 seconds and announces one
  // state_changed.
  auto first = run(service->upsert_override(subject("a"), today(), std::nullopt, -600));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->availability, std::nullopt);
  EXPECT_EQ(first->quota_delta_seconds, -600);
  EXPECT_EQ(event_types(), std::vector<std::string>{"state_changed"});

  // The second upsert replaces both values rather than merging them. The -600 is dropped even
  // though only availability was given.
  auto second = run(service->upsert_override(subject("a"), today(), false, std::nullopt));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GE(second->updated_at, first->updated_at);
  EXPECT_EQ(second->availability, false);
  EXPECT_EQ(second->quota_delta_seconds, std::nullopt);
  EXPECT_EQ(run(service->get_override(subject("a"), today())).value(), std::optional(*second));
  EXPECT_EQ(run(service->list_overrides(today())), std::vector{*second});

  // The engine sees it: the entry is off today.
  const auto& state = last_event<events::payload::StateChanged>().snapshot;
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_FALSE(state.entries[0].enabled);
}

TEST_F(LimitsTest, OverridesForUnknownSubjectsAndOtherDaysAreKeptAsGiven) {
  start(config(entry("a")));
  // The date is not today, and the group is unknown to the policy. Both are still stored, and
  // today's list stays empty.
  const auto other = day(2031, 1, 2);
  ASSERT_TRUE(run(service->upsert_override(subject("group:nobody"), other, true, 60)).has_value());
  auto got = run(service->get_override(subject("group:nobody"), other));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->subject, LimitSubject::group(kelvarin_util::ids::GroupId("nobody")));
  EXPECT_TRUE(run(service->list_overrides(today()))->empty());
}

TEST_F(LimitsTest, DeletingAnnouncesOnlyWhenSomethingWasThere) {
  start(config(entry("a")));
  // Deleting a missing override returns false and publishes nothing.
  EXPECT_EQ(run(service->delete_override(subject("a"), today())), false);
  EXPECT_TRUE(published.empty());
  ASSERT_TRUE(run(service->upsert_override(subject("a"), today(), true, std::nullopt)).has_value());
  // Clears the upsert's event so the next check sees only what the delete announced.
  published.clear();
  EXPECT_EQ(run(service->delete_override(subject("a"), today())), true);
  EXPECT_EQ(event_types(), std::vector<std::string>{"state_changed"});
  EXPECT_EQ(run(service->get_override(subject("a"), today())).value(),
            std::optional<api::DailyOverride>());
}

TEST_F(LimitsTest, StoreFailuresAreInternalWithTheStoresTextAndChangeNothing) {
  // Putting the fake store in `store` before start makes the fixture use it instead of opening
  // SQLite.
  auto fake = std::make_shared<FakeStore>();
  store = fake;
  start(config(entry("a")));
  // Failures are switched on after start, so the set-up itself succeeds. Each error reads
  // "Database error: " followed by the store's text.
  fake->fail_all(StoreError::database("disk I/O error"));
  const auto error = ManagementError::internal("Database error: disk I/O error");
  EXPECT_EQ(run(service->list_overrides(today())).error(), error);
  EXPECT_EQ(run(service->get_override(subject("a"), today())).error(), error);
  EXPECT_EQ(run(service->upsert_override(subject("a"), today(), true, 1)).error(), error);
  EXPECT_EQ(run(service->delete_override(subject("a"), today())).error(), error);
  EXPECT_EQ(run(service->usage_entry(EntryId("a"), today(), today())).error(), error);
  EXPECT_EQ(run(service->usage_all(today(), today())).error(), error);
  EXPECT_TRUE(published.empty());
}

// ---- tokens ----

const std::string kGated =
    entry("earner") + entry("gated", "tokens = { from = [\"earner\"], max_balance_seconds = 600 }");

TEST_F(LimitsTest, AdjustingABalanceAppliesTheCapAndAnnouncesTheState) {
  start(config(kGated));
  auto added = run(service->adjust_tokens(subject("gated"), 120));
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(added->balance, Duration::from_secs(120));
  EXPECT_EQ(added->max_balance, Duration::from_secs(600));
  EXPECT_EQ(event_types(), std::vector<std::string>{"state_changed"});

  // 120 + 5000 is capped at 600. Then 600 - 10000 stops at zero instead of going negative.
  auto capped = run(service->adjust_tokens(subject("gated"), 5000));
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->balance, Duration::from_secs(600));
  auto spent = run(service->adjust_tokens(subject("gated"), -10000));
  ASSERT_TRUE(spent.has_value());
  EXPECT_EQ(spent->balance, Duration::zero());
}

// With the store's writer stalled (another batch holds the file's writer
// side, as a long flush would), an administrator's adjustment waits for it
// on the pool without the engine lock: reads on the loop answer meanwhile.
// Once the writer goes on, the adjustment comes after the subject's
// settlement queued before it. The test's thread is marked as the loop
// thread, so a wait for the store on it would abort.
TEST_F(LimitsTest, TheLoopAnswersWhileATokenAdjustmentWaitsForAStalledWriter) {
  auto opened = kelvarin_store::sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
  ASSERT_TRUE(opened.has_value());
  sqlite = *opened;
  // Writes made through this store are queued for its writer thread, while reads still reach
  // SQLite.
  auto pending = std::make_shared<kelvarin_store::pending::PendingWritesStore>(sqlite);
  store = pending;
  boost::asio::thread_pool blocking(1);
  // Setting the pool before start hands the service this one-thread blocking pool.
  pool = blocking.get_executor();
  start(config(kGated));
  // The writer is started only after start has built the service.
  pending->start_writer();
  const kelvarin_util::runtime::LoopThreadMark loop_thread;

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // The holder thread takes SQLite's write batch and keeps it until released, so the queued writer
  // cannot go on.
  std::thread holder([&] {
    auto batch = sqlite->write_batch();
    held = true;
    kelvarin_testsupport::wait_until([&] { return release.load(); }, std::chrono::seconds(60));
  });
  // Nothing is queued until the batch is held, so the settlement below cannot slip in first.
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return held.load(); }));
  // A session's settlement, queued behind the stalled writer.
  ASSERT_TRUE(pending->apply_token_settlement(
      {"s1/gated/earn", subject("gated"), today(), false, 30, std::nullopt, std::nullopt}));

  std::optional<kelvarin_api::types::TokenStatus> adjusted;
  bool ended = false;
  std::exception_ptr thrown;
  // The adjustment is spawned on io and does not wait here. It begins when the loop next runs,
  // inside the reads below.
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<DefaultManagementService> service,
         std::optional<kelvarin_api::types::TokenStatus>& out)
          -> boost::asio::awaitable<void> {
        // The service and the output slot are taken as coroutine parameters, which are copied into
        // its frame. A lambda's captures would die with the temporary lambda while the coroutine
        // is still suspended.
        auto answer = co_await service->adjust_tokens(LimitSubject::from_str("gated"), 120);
        if (answer) out = *answer;
      }(service, adjusted),
      [&](std::exception_ptr error) { ended = true; thrown = error; });

  // Reads through the engine lock and the store, on the loop, while the
  // adjustment waits.
  const auto entries = run(service->list_entries(clock->wall_now()));
  const auto state = run(service->service_state());
  const auto health = run(service->health());
  // If the adjustment has no answer yet after three answered reads, it was still waiting behind
  // the writer.
  const bool waiting = !adjusted.has_value();
  release = true;
  // Joining ensures the batch has been dropped, so the writer can go on.
  holder.join();
  // Runs the loop until the adjustment finishes, giving up after 30 seconds.
  ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return ended; }, std::chrono::seconds(30)));
  ASSERT_FALSE(thrown);
  ASSERT_TRUE(adjusted.has_value());

  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(state.entries.size(), 2u);
  EXPECT_TRUE(health.store_ok);
  EXPECT_TRUE(waiting) << "the adjustment could not be written while the writer was held";
  // The settlement's 30 plus the adjustment's 120 gives 150, so the settlement was applied first.
  EXPECT_EQ(adjusted->balance, Duration::from_secs(150)) << "the settlement, then the adjustment";
  EXPECT_EQ(sqlite->get_token_state(subject("gated"), today(), false).value().balance,
            Duration::from_secs(150));
}

// An unknown group and an unknown entry are reported as not found. An entry without a token gate
// is unprocessable, and nothing is announced.
TEST_F(LimitsTest, TokenErrorsNameTheSubject) {
  start(config(kGated));
  EXPECT_EQ(run(service->adjust_tokens(subject("group:nope"), 60)).error(),
            ManagementError::not_found("No entry or group 'group:nope'"));
  EXPECT_EQ(run(service->adjust_tokens(subject("missing"), 60)).error(),
            ManagementError::not_found("No entry or group 'missing'"));
  EXPECT_EQ(
      run(service->adjust_tokens(subject("earner"), 60)).error(),
      ManagementError::unprocessable("'earner' has no token gate, so it has no balance to adjust"));
  EXPECT_TRUE(published.empty());
}

// ---- usage ----

TEST_F(LimitsTest, UsageRowsAreSortedByDateThenEntryId) {
  // The entries are declared as b, a, ab, and usage is added later day first, so the report's
  // order cannot come from insertion order.
  start(config(entry("b") + entry("a") + entry("ab")));
  const auto d1 = day(2025, 6, 1);
  const auto d2 = day(2025, 6, 2);
  for (const auto* id : {"b", "a", "ab"}) {
    ASSERT_TRUE(store->add_usage(EntryId(id), d2, Duration::from_secs(60)).has_value());
    ASSERT_TRUE(store->add_usage(EntryId(id), d1, Duration::from_secs(30)).has_value());
  }
  // Usage of an id the policy no longer has is not reported.
  ASSERT_TRUE(store->add_usage(EntryId("gone"), d1, Duration::from_secs(5)).has_value());

  auto rows = run(service->usage_all(d1, d2));
  ASSERT_TRUE(rows.has_value());
  // The rows are ordered by date, then by id as text, so "a" comes before "ab", which comes before
  // "b".
  const std::vector<api::UsageStat> expected = {
      {EntryId("a"), "Label a", d1, 30},   {EntryId("ab"), "Label ab", d1, 30},
      {EntryId("b"), "Label b", d1, 30},   {EntryId("a"), "Label a", d2, 60},
      {EntryId("ab"), "Label ab", d2, 60}, {EntryId("b"), "Label b", d2, 60}};
  EXPECT_EQ(*rows, expected);

  // A one-day range returns only that day's three rows. Reports publish no events.
  auto single = run(service->usage_all(d2, d2));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->size(), 3u);
  EXPECT_TRUE(published.empty());
}

// Both usage calls reject a range whose start is after its end.
TEST_F(LimitsTest, AReversedRangeIsABadRequest) {
  start(config(entry("a")));
  const auto error = ManagementError::bad_request("`from` must not be after `to`");
  EXPECT_EQ(run(service->usage_all(day(2025, 6, 2), day(2025, 6, 1))).error(), error);
  EXPECT_EQ(run(service->usage_entry(EntryId("a"), day(2025, 6, 2), day(2025, 6, 1))).error(),
            error);
}

TEST_F(LimitsTest, UsageOfOneEntryNeedsTheEntryInThePolicy) {
  start(config(entry("a")));
  const auto d1 = day(2025, 6, 1);
  ASSERT_TRUE(store->add_usage(EntryId("gone"), d1, Duration::from_secs(5)).has_value());
  // Usage stored for an id the policy lacks is not found, even though the store has rows for it.
  EXPECT_EQ(run(service->usage_entry(EntryId("gone"), d1, d1)).error(),
            ManagementError::not_found("No entry with id 'gone'"));
  // A known entry with no usage yields an empty list, not an error.
  EXPECT_EQ(run(service->usage_entry(EntryId("a"), d1, d1)), std::vector<api::UsageStat>{});
  ASSERT_TRUE(store->add_usage(EntryId("a"), d1, Duration::from_secs(75)).has_value());
  // A range wider than the stored days returns just the one day that has usage.
  EXPECT_EQ(run(service->usage_entry(EntryId("a"), d1, day(2025, 6, 30))),
            (std::vector<api::UsageStat>{{EntryId("a"), "Label a", d1, 75}}));
}

}  // namespace
}  // namespace kelvarin_management::testing
