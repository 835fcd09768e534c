// The behaviour every `Store` keeps, run against the SQLite store on a real
// file, against the test-support fake, so that tests of the store's callers
// that use the fake see the same rules, and against the stack of stores the
// daemon hands out (kelvarin_store::stack) on a real file with its writer
// running.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "kelvarin_store/sqlite.h"
#include "kelvarin_store/stack.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "test_values.h"

namespace {

using namespace kelvarin_store;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::GroupId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;
using test_values::day;
using traits::TokenState;

// Passed as a delta, kMax must leave a balance or usage total at kMax seconds instead of wrapping
// negative; the saturation tests compare against it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The smallest delta floors any balance at zero, so seed_tokens uses it to empty a row whatever it
// held.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The two days are adjacent, so a row written on kYesterday is stale for kToday and counts only
// when carry_over is asked.
const LocalDate kToday = day(2024, 3, 2);
const LocalDate kYesterday = day(2024, 3, 1);

// entry and group with the same id build different subjects; the cooldown tests rely on that.
LimitSubject entry(const char* id) {
  return LimitSubject::entry(EntryId(id));
}
LimitSubject group(const char* id) {
  return LimitSubject::group(GroupId(id));
}
// Gives the expected state as whole seconds plus the ratchet flag, in the form EXPECT_EQ compares
// with an answer.
TokenState tokens(std::uint64_t secs, bool ratcheted) {
  return {Duration::from_secs(secs), ratcheted};
}

// Each fixture builds its own factory, so each test opens an empty database in a fresh directory;
// the dir member is also what the empty-key test reads back with SQLite.
struct SqliteFactory {
  kelvarin_testsupport::TempDir dir;
  std::shared_ptr<traits::Store> make() {
    auto store = sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
    // open answers either a store or an error; throwing turns a failed open into a failure to
    // build the fixture, which gtest reports.
    if (!store) throw std::runtime_error(store.error().message());
    return *store;
  }
};

// Has no dir member, so the raw-file check guarded by the requires-clause in the empty-key test is
// compiled out for the fake.
struct FakeFactory {
  std::shared_ptr<traits::Store> make() {
    return std::make_shared<kelvarin_testsupport::FakeStore>();
  }
};

// The daemon's stack; `kWriter`: with its writer running (as from start-up
// to shutdown), else writing at once (as before and after).
template <bool kWriter>
struct StackFactory {
  // queues_writes looks for this member; only this factory declares it.
  static constexpr bool kWriterRuns = kWriter;
  kelvarin_testsupport::TempDir dir;
  std::shared_ptr<traits::Store> make() {
    auto file = sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
    if (!file) throw std::runtime_error(file.error().message());
    // The struct that daemon_store returns holds both the store callers get and the pending layer,
    // whose writer only this factory starts.
    auto stack = stack::daemon_store(*file);
    // The writer starts before the store is handed out, so in a DaemonStack test every call goes
    // through the queue from the first one.
    if (kWriter) stack.pending->start_writer();
    return stack.store;
  }
};

// While the stack's writer runs, two answers differ from the file's, as
// the pending store documents: a record not yet written reads with id 0,
// and a queued token settlement answers `applied` and counts until the
// writer finds its key recorded.
template <class Factory>
constexpr bool queues_writes() {
  // The requires-expression holds only for a factory with a static kWriterRuns, so Sqlite and Fake
  // answer false without declaring it, and StackFactory<false> answers false through its own
  // value.
  if constexpr (requires { Factory::kWriterRuns; }) {
    return Factory::kWriterRuns;
  } else {
    return false;
  }
}

// factory_ is declared before store_, so it is built first and make() can run in the initializer,
// and the store is released before the factory and its directory go.
template <class Factory>
class StoreContract : public ::testing::Test {
 protected:
  StoreContract() : store_(factory_.make()) {}

  // Puts a token row in place through the interface: `secs` written on `on`,
  // ratcheted when asked.
  void seed_tokens(const LimitSubject& subject, std::int64_t secs, const LocalDate& on,
                   bool ratcheted) {
    // A kMin delta with carry_over floors whatever row is there at zero and dates it `on`;
    // reaching zero also clears the ratchet, so every seed starts from 0 and open.
    ASSERT_TRUE(store_->adjust_token_balance(subject, on, true, kMin));  // to zero
    // The row now carries `on`, so carry_over false keeps it, and adding secs to zero gives
    // exactly secs.
    ASSERT_TRUE(store_->adjust_token_balance(subject, on, false, secs));
    if (ratcheted) {
      // set_token_ratchet writes nothing on a zero balance, so a ratcheted seed needs secs above
      // zero or the check below fails.
      ASSERT_TRUE(store_->set_token_ratchet(subject, on, false));
    }
    // Reading on `on` without carry-over proves the row is dated that day. An ASSERT here returns
    // only from this helper; the calling test goes on.
    ASSERT_EQ(store_->get_token_state(subject, on, false).value(),
              tokens(static_cast<std::uint64_t>(secs), ratcheted));
  }

  Factory factory_;
  std::shared_ptr<traits::Store> store_;
};

using Factories = ::testing::Types<SqliteFactory, FakeFactory, StackFactory<true>,
                                   StackFactory<false>>;
// gtest calls GetName once per type in Factories to name each instantiation in its output; any
// type other than the first three reaches the last line and is named DaemonStackWritingAtOnce, so
// a new factory needs its own branch.
class FactoryNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, SqliteFactory>) return "Sqlite";
    if (std::is_same_v<T, FakeFactory>) return "Fake";
    return std::is_same_v<T, StackFactory<true>> ? "DaemonStack" : "DaemonStackWritingAtOnce";
  }
};
// Every TYPED_TEST below runs once per factory, each with a fresh fixture and so an empty store.
TYPED_TEST_SUITE(StoreContract, Factories, FactoryNames);

TYPED_TEST(StoreContract, UsageAddsWholeSecondsPerEntryAndDay) {
  auto& store = *this->store_;
  EXPECT_EQ(store.get_usage(EntryId("paint"), kToday).value(), Duration::zero());
  ASSERT_TRUE(store.add_usage(EntryId("paint"), kToday, Duration::from_secs(90)));
  // 45 900 ms adds only 45 s: with the 90 s before it the total is 135, not 136, so a fraction of
  // a second is dropped, not rounded.
  ASSERT_TRUE(store.add_usage(EntryId("paint"), kToday, Duration::from_millis(45'900)));
  // Yesterday's 10 s and chess's 7 s are written beside paint's today to show totals are kept per
  // entry and per day.
  ASSERT_TRUE(store.add_usage(EntryId("paint"), kYesterday, Duration::from_secs(10)));
  ASSERT_TRUE(store.add_usage(EntryId("chess"), kToday, Duration::from_secs(7)));
  EXPECT_EQ(store.get_usage(EntryId("paint"), kToday).value(), Duration::from_secs(135));
  EXPECT_EQ(store.get_usage(EntryId("chess"), kYesterday).value(), Duration::zero());

  auto all = store.get_all_usage_for_date(kToday).value();
  // The contract leaves the listing's order open, so it is sorted before comparing.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<traits::EntryUsage>{{EntryId("chess"), Duration::from_secs(7)},
                                                  {EntryId("paint"), Duration::from_secs(135)}}));
  // A date with no usage answers an empty list, not an error.
  EXPECT_TRUE(store.get_all_usage_for_date(day(2024, 3, 3))->empty());

  // The daily total saturates instead of overflowing.
  ASSERT_TRUE(store.add_usage(EntryId("forever"), kToday, Duration::max()));
  // One second past the stored maximum leaves the total at kMax seconds instead of wrapping.
  ASSERT_TRUE(store.add_usage(EntryId("forever"), kToday, Duration::from_secs(1)));
  EXPECT_EQ(store.get_usage(EntryId("forever"), kToday).value(),
            Duration::from_secs(static_cast<std::uint64_t>(kMax)));
}

TYPED_TEST(StoreContract, UsageRangeIsInclusiveAndAscending) {
  auto& store = *this->store_;
  // Days go in as 5, 1, 3, 9, so the ascending answer shows the store sorts; day 9 lies outside
  // the range and chess's day 3 is another entry, so neither is listed.
  for (unsigned d : {5u, 1u, 3u, 9u}) {
    ASSERT_TRUE(store.add_usage(EntryId("paint"), day(2024, 3, d), Duration::from_secs(d * 60)));
  }
  ASSERT_TRUE(store.add_usage(EntryId("chess"), day(2024, 3, 3), Duration::from_secs(1)));
  const auto range =
      store.get_usage_range(EntryId("paint"), day(2024, 3, 1), day(2024, 3, 5)).value();
  EXPECT_EQ(range, (std::vector<traits::DayUsage>{{day(2024, 3, 1), Duration::from_secs(60)},
                                                  {day(2024, 3, 3), Duration::from_secs(180)},
                                                  {day(2024, 3, 5), Duration::from_secs(300)}}));
  // A range whose start is after its end answers empty rather than being swapped or refused.
  EXPECT_TRUE(store.get_usage_range(EntryId("paint"), day(2024, 3, 9), day(2024, 3, 1))->empty());
}

// The seed is 500 s, ratcheted, dated yesterday. Without carry-over it reads as 0 and open, so the
// ratchet is dropped with the balance; with carry-over both are kept.
TYPED_TEST(StoreContract, TokenDayRule) {
  auto& store = *this->store_;
  const LimitSubject games = group("games");
  this->seed_tokens(games, 500, kYesterday, true);
  // A row written yesterday counts only with carry-over.
  EXPECT_EQ(store.get_token_state(games, kToday, false).value(), tokens(0, false));
  EXPECT_EQ(store.get_token_state(games, kToday, true).value(), tokens(500, true));
  // Nothing stored: zero and open.
  EXPECT_EQ(store.get_token_state(entry("none"), kToday, true).value(), tokens(0, false));
}

TYPED_TEST(StoreContract, AdjustTokenBalance) {
  // Worked rows: 300 s spent by 500 floors at 0 and clears the ratchet, while spending 100 leaves
  // 200 still ratcheted; 5 + kMin floors at 0.
  const struct {
    const char* name;
    std::int64_t seed;  // < 0: no row
    bool seed_yesterday;
    bool seed_ratcheted;
    bool carry_over;
    std::int64_t delta;
    TokenState answer;
  } cases[] = {
      {"stale row without carry-over starts from zero", 500, true, false, false, 60,
       tokens(60, false)},
      {"stale row with carry-over keeps its balance", 500, true, false, true, 60,
       tokens(560, false)},
      {"spending everything clears the ratchet", 300, false, true, false, -500, tokens(0, false)},
      {"spending part keeps the ratchet", 300, false, true, false, -100, tokens(200, true)},
      {"stale ratchet is not kept without carry-over", 300, true, true, false, 100,
       tokens(100, false)},
      {"zero on a missing row", -1, false, false, false, 0, tokens(0, false)},
      {"largest delta on zero", -1, false, false, false, kMax,
       tokens(static_cast<std::uint64_t>(kMax), false)},
      {"smallest delta floors at zero", 5, false, true, false, kMin, tokens(0, false)},
  };
  // Each case names its own subject after itself, so rows seeded by earlier cases in the same
  // fixture never meet it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitSubject subject = entry(c.name);
    if (c.seed >= 0) {
      this->seed_tokens(subject, c.seed, c.seed_yesterday ? kYesterday : kToday, c.seed_ratcheted);
    }
    // The answer is the state after the adjustment, the same the read below sees.
    auto answer = this->store_->adjust_token_balance(subject, kToday, c.carry_over, c.delta);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.answer);
    // The row now carries today, so it counts without carry-over.
    EXPECT_EQ(this->store_->get_token_state(subject, kToday, false).value(), c.answer);
  }
}

// kMax, then +1 and +kMax, all stay at kMax; subtracting kMax then lands exactly on 0, which shows
// the stored balance held kMax and not a wrapped value.
TYPED_TEST(StoreContract, AdjustTokenBalanceSaturates) {
  auto& store = *this->store_;
  const LimitSubject subject = entry("rich");
  ASSERT_TRUE(store.adjust_token_balance(subject, kToday, false, kMax));
  auto more = store.adjust_token_balance(subject, kToday, false, 1);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, tokens(static_cast<std::uint64_t>(kMax), false));
  EXPECT_EQ(store.adjust_token_balance(subject, kToday, false, kMax).value(),
            tokens(static_cast<std::uint64_t>(kMax), false));
  EXPECT_EQ(store.adjust_token_balance(subject, kToday, false, -kMax).value(), tokens(0, false));
}

TYPED_TEST(StoreContract, SetTokenRatchet) {
  auto& store = *this->store_;
  // Writes nothing for a zero balance, a missing row or a stale row without carry-over.
  this->seed_tokens(entry("zero"), 0, kToday, false);
  this->seed_tokens(entry("stale"), 500, kYesterday, false);
  // Each call answers success even though it writes nothing; "missing" still has no row
  // afterwards.
  for (const char* id : {"zero", "missing", "stale"}) {
    ASSERT_TRUE(store.set_token_ratchet(entry(id), kToday, false)) << id;
  }
  EXPECT_EQ(store.get_token_state(entry("zero"), kToday, false).value(), tokens(0, false));
  // Reading "missing" with carry-over still gives zero, so set_token_ratchet created no row.
  EXPECT_EQ(store.get_token_state(entry("missing"), kToday, true).value(), tokens(0, false));
  // The stale row keeps 500 and stays open; read as of yesterday it is unchanged, so it was not
  // moved to today.
  EXPECT_EQ(store.get_token_state(entry("stale"), kToday, true).value(), tokens(500, false));
  EXPECT_EQ(store.get_token_state(entry("stale"), kYesterday, false).value(), tokens(500, false));

  // One second is enough.
  this->seed_tokens(entry("one"), 1, kToday, false);
  ASSERT_TRUE(store.set_token_ratchet(entry("one"), kToday, false));
  EXPECT_EQ(store.get_token_state(entry("one"), kToday, false).value(), tokens(1, true));
  // Already ratcheted: stays so.
  ASSERT_TRUE(store.set_token_ratchet(entry("one"), kToday, false));
  EXPECT_EQ(store.get_token_state(entry("one"), kToday, false).value(), tokens(1, true));

  // With carry-over a stale row opens and moves to today.
  ASSERT_TRUE(store.set_token_ratchet(entry("stale"), kToday, true));
  EXPECT_EQ(store.get_token_state(entry("stale"), kToday, false).value(), tokens(500, true));
}

TYPED_TEST(StoreContract, Cooldowns) {
  auto& store = *this->store_;
  const LimitSubject paint = entry("paint");
  EXPECT_EQ(store.get_cooldown_until(paint).value(), std::nullopt);
  // 18:00 at +02:00 is 16:00 UTC, still after 12:00 UTC; reading it back equal shows the half
  // second and the offset survive the store.
  const LocalDateTime later = *LocalDateTime::parse_rfc3339("2024-03-02T18:00:00.5+02:00");
  const LocalDateTime earlier = *LocalDateTime::parse_rfc3339("2024-03-02T12:00:00Z");
  ASSERT_TRUE(store.set_cooldown_until(paint, later));
  EXPECT_EQ(store.get_cooldown_until(paint).value(), later);
  ASSERT_TRUE(store.set_cooldown_until(paint, earlier));  // an earlier end replaces it too
  EXPECT_EQ(store.get_cooldown_until(paint).value(), earlier);
  // A group with the paint entry's id is another subject and has no cooldown.
  EXPECT_EQ(store.get_cooldown_until(group("paint")).value(), std::nullopt);
  ASSERT_TRUE(store.clear_cooldown(paint));
  EXPECT_EQ(store.get_cooldown_until(paint).value(), std::nullopt);
  EXPECT_TRUE(store.clear_cooldown(paint));  // nothing to delete is fine
}

TYPED_TEST(StoreContract, CooldownsAreListedTogetherAsEachReadsThem) {
  auto& store = *this->store_;
  EXPECT_TRUE(store.list_cooldowns().value().empty());
  const LocalDateTime ended = *LocalDateTime::parse_rfc3339("2024-03-01T08:00:00Z");
  const LocalDateTime later = *LocalDateTime::parse_rfc3339("2024-03-02T18:00:00.5+02:00");
  ASSERT_TRUE(store.set_cooldown_until(entry("paint"), ended));
  ASSERT_TRUE(store.set_cooldown_until(group("paint"), later));  // the same id, another subject
  ASSERT_TRUE(store.set_cooldown_until(entry("chess"), later));
  ASSERT_TRUE(store.set_cooldown_until(entry("chess"), ended));  // replaced, listed once
  ASSERT_TRUE(store.set_cooldown_until(entry("clock"), later));
  // clock's cooldown is set and then cleared, so it must not be listed.
  ASSERT_TRUE(store.clear_cooldown(entry("clock")));

  auto listed = store.list_cooldowns().value();
  // The listing's order is open, so it is sorted before comparing; one entry per subject shows a
  // replaced cooldown is not listed twice.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<traits::SubjectCooldown>{
                        {entry("chess"), ended}, {entry("paint"), ended}, {group("paint"), later}}))
      << "ended cooldowns are listed too: the caller compares with its own clock";
  // Each listed end must match the per-subject read, so the listing and get_cooldown_until agree.
  for (const auto& [subject, until] : listed) {
    EXPECT_EQ(store.get_cooldown_until(subject).value(), until) << subject.to_string();
  }
}

TYPED_TEST(StoreContract, Snapshot) {
  auto& store = *this->store_;
  // Before any save there is no snapshot, not an empty one.
  EXPECT_EQ(store.load_snapshot().value(), std::nullopt);
  const auto t = *LocalDateTime::parse_rfc3339("2024-03-02T18:00:00+01:00");
  traits::StateSnapshot first{
      t, traits::SessionSnapshot{
             SessionId::generate(),
             EntryId("paint"),
             t,
             t.add_seconds(600),
             {60},
             traits::SessionProcess{41, 41, 9000, "paint", std::nullopt, std::nullopt, 70},
             "/home/kid/profiles/kid"}};
  ASSERT_TRUE(store.save_snapshot(first));
  EXPECT_EQ(store.load_snapshot().value(), first);
  // The second snapshot has no session, so loading it back equal shows a save replaces the whole
  // snapshot instead of merging into the one with a session.
  traits::StateSnapshot second{t.add_seconds(5), std::nullopt};
  ASSERT_TRUE(store.save_snapshot(second));
  EXPECT_EQ(store.load_snapshot().value(), second);
}

TYPED_TEST(StoreContract, DailyOverrides) {
  auto& store = *this->store_;
  const LimitSubject games = group("games");
  EXPECT_EQ(store.get_daily_override(games, kToday).value(), std::nullopt);

  // The clock is read before the upsert, so created_at must not be earlier.
  const LocalDateTime before = kelvarin_util::time::now();
  auto first = store.upsert_daily_override(games, kToday, false, -1800);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->subject, games);
  EXPECT_EQ(first->date, kToday);
  EXPECT_EQ(first->availability, false);
  EXPECT_EQ(first->quota_delta_seconds, -1800);
  EXPECT_LE(before, first->created_at);
  // On the first insert both stamps are equal.
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_EQ(store.get_daily_override(games, kToday).value(), *first);

  // A second upsert keeps created_at, renews updated_at and replaces both
  // values; none clears a stored one.
  auto second = store.upsert_daily_override(games, kToday, std::nullopt, 600);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, first->created_at);
  // updated_at must be strictly later, so the renewed stamp has to differ from the first one.
  EXPECT_GT(second->updated_at, first->updated_at);
  EXPECT_EQ(second->availability, std::nullopt);
  EXPECT_EQ(second->quota_delta_seconds, 600);
  EXPECT_EQ(store.get_daily_override(games, kToday).value(), *second);

  ASSERT_TRUE(store.upsert_daily_override(entry("paint"), kToday, true, std::nullopt));
  // Yesterday's override for paint is not listed for today, so the list has two rows, not three.
  ASSERT_TRUE(store.upsert_daily_override(entry("paint"), kYesterday, true, std::nullopt));
  auto listed = store.list_daily_overrides(kToday).value();
  ASSERT_EQ(listed.size(), 2u);
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.subject < b.subject; });
  // After sorting by subject, entry("paint") comes before group("games"), so entries order before
  // groups.
  EXPECT_EQ(listed[0].subject, entry("paint"));
  EXPECT_EQ(listed[0].availability, true);
  EXPECT_EQ(listed[1], *second);

  // clear answers whether a row was removed: true the first time, false once it is gone.
  EXPECT_EQ(store.clear_daily_override(games, kToday).value(), true);
  EXPECT_EQ(store.clear_daily_override(games, kToday).value(), false);
  EXPECT_EQ(store.get_daily_override(games, kToday).value(), std::nullopt);
  // Only the games override was cleared; paint's today row remains.
  EXPECT_EQ(store.list_daily_overrides(kToday)->size(), 1u);
}

TYPED_TEST(StoreContract, Settings) {
  auto& store = *this->store_;
  EXPECT_EQ(store.get_setting("auto_brightness_enabled").value(), std::nullopt);
  ASSERT_TRUE(store.set_setting("auto_brightness_enabled", "true"));
  // A second set on the same key replaces the value instead of failing or keeping the first.
  ASSERT_TRUE(store.set_setting("auto_brightness_enabled", "false"));
  EXPECT_EQ(store.get_setting("auto_brightness_enabled").value(), "false");
}

TYPED_TEST(StoreContract, AuditTrailNewestFirst) {
  auto& store = *this->store_;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(store.append_audit(audit::AuditEvent::make(audit::PolicyLoaded{n})));
  }
  // With events 1 to 3 appended, a limit of 2 answers 3 then 2, newest first.
  auto recent = store.get_recent_audits(2);
  ASSERT_TRUE(recent) << recent.error().message();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].event, audit::AuditEventType(audit::PolicyLoaded{3}));
  EXPECT_EQ((*recent)[1].event, audit::AuditEventType(audit::PolicyLoaded{2}));
  // With the writer running, records not yet written read with id 0, so the rising-id check runs
  // only where writes are not queued.
  if (!queues_writes<TypeParam>()) {  // records not yet written have no id
    EXPECT_GT((*recent)[0].id, (*recent)[1].id);
    EXPECT_GT((*recent)[1].id, 0);
  }
  // A limit above the count answers all three; a limit of 0 answers none.
  EXPECT_EQ(store.get_recent_audits(100)->size(), 3u);
  EXPECT_TRUE(store.get_recent_audits(0)->empty());
  EXPECT_TRUE(store.is_healthy());
}

TYPED_TEST(StoreContract, TokenSettlementRules) {
  const std::optional<std::int64_t> none;
  // Worked rows: 3500 + 300 = 3800 is capped to 3600; 100 + 900 = 1000 is capped to 500, below
  // ratchet_at 600, so it stays open; 1799 stays one short of 1800; a zero charge on yesterday's
  // 500 without carry-over starts from 0, so the row becomes today's 0.
  const struct {
    const char* name;
    std::int64_t seed;  // < 0: no row
    bool seed_yesterday;
    bool seed_ratcheted;
    bool carry_over;
    std::int64_t delta;
    std::optional<std::int64_t> cap;
    std::optional<std::int64_t> ratchet_at;
    TokenState answer;
  } cases[] = {
      {"deposit capped", 3500, false, false, false, 300, 3600, none, tokens(3600, false)},
      {"the cap keeps the ratchet", 3000, false, true, false, 1000, 3600, none, tokens(3600, true)},
      {"a cap of zero clears the ratchet", 10, false, true, false, 5, 0, none, tokens(0, false)},
      {"the minimum reached exactly ratchets", -1, false, false, false, 1800, none, 1800,
       tokens(1800, true)},
      {"one short of the minimum", -1, false, false, false, 1799, none, 1800, tokens(1799, false)},
      {"the ratchet looks at the capped balance", 100, false, false, false, 900, 500, 600,
       tokens(500, false)},
      {"nothing ratchets at zero", -1, false, false, false, 0, none, 0, tokens(0, false)},
      {"a charge floors at zero and clears the ratchet", 100, false, true, false, -150, none, none,
       tokens(0, false)},
      {"stale row without carry-over starts from zero", 500, true, false, false, 60, none, none,
       tokens(60, false)},
      {"stale row with carry-over keeps its balance", 500, true, false, true, 60, none, none,
       tokens(560, false)},
      {"a zero charge writes today's row", 500, true, true, false, 0, none, none, tokens(0, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitSubject subject = entry(c.name);
    if (c.seed >= 0) {
      this->seed_tokens(subject, c.seed, c.seed_yesterday ? kYesterday : kToday, c.seed_ratcheted);
    }
    // The key is built from the case name, so no case is taken for a retry of another's key.
    const traits::TokenSettlement settlement{
        std::string("s1/") + c.name, subject, kToday, c.carry_over, c.delta, c.cap, c.ratchet_at};
    auto outcome = this->store_->apply_token_settlement(settlement);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, (traits::TokenSettlementOutcome{c.answer, true}));
    // The row now carries today, whatever it carried before.
    EXPECT_EQ(this->store_->get_token_state(subject, kToday, false).value(), c.answer);
    // With carry-over a row counts whatever its date, so reading as of yesterday still sees the
    // state just written.
    EXPECT_EQ(this->store_->get_token_state(subject, kYesterday, true).value(), c.answer);
  }
}

TYPED_TEST(StoreContract, TokenSettlementIsAppliedOncePerKey) {
  // With queued writes a repeated key answers applied and counts until the writer finds it
  // recorded, so the checks below would not hold.
  if (queues_writes<TypeParam>()) {
    GTEST_SKIP() << "a queued settlement answers applied and counts until it is written";
  }
  auto& store = *this->store_;
  const LimitSubject games = group("games");
  const traits::TokenSettlement deposit{"s1/group:games/earn", games, kToday, false, 600,
                                        std::nullopt, 300};
  // 600 s reaches ratchet_at 300, so the deposit answers 600, ratcheted, and applied.
  ASSERT_EQ(store.apply_token_settlement(deposit).value(),
            (traits::TokenSettlementOutcome{tokens(600, true), true}));
  // The same step again changes nothing and answers the balance as it is.
  ASSERT_TRUE(store.adjust_token_balance(games, kToday, false, -100));
  EXPECT_EQ(store.apply_token_settlement(deposit).value(),
            (traits::TokenSettlementOutcome{tokens(500, true), false}));
  EXPECT_EQ(store.get_token_state(games, kToday, false).value(), tokens(500, true));
  // Another key is another step.
  traits::TokenSettlement charge = deposit;
  charge.key = "s1/group:games/charge";
  charge.delta_secs = -200;
  // A new key applies: 500 - 200 = 300, still above zero, so the ratchet stays.
  EXPECT_EQ(store.apply_token_settlement(charge).value(),
            (traits::TokenSettlementOutcome{tokens(300, true), true}));

  // Keys are forgotten once a settlement is dated more than the kept days
  // after theirs; younger keys stay.
  const LocalDate later = kToday.add_days(traits::kTokenSettlementKeyDays + 1);
  traits::TokenSettlement recent = deposit;
  recent.key = "s2/group:games/earn";
  recent.day = kToday.add_days(1);
  ASSERT_TRUE(store.apply_token_settlement(recent).value().applied);
  traits::TokenSettlement much_later = deposit;
  much_later.key = "s3/group:games/earn";
  // later is exactly kTokenSettlementKeyDays after recent's day (kToday + 1), not more, so
  // recent's key is kept while the deposit's key, dated kToday, is forgotten.
  much_later.day = later;
  ASSERT_TRUE(store.apply_token_settlement(much_later).value().applied);
  // The forgotten key applies again as a new step.
  EXPECT_TRUE(store.apply_token_settlement(deposit).value().applied) << "forgotten";
  EXPECT_FALSE(store.apply_token_settlement(recent).value().applied) << "still kept";
}

// The administrator's adjustment is a settlement with the empty key: never
// taken for a retry, whether the writer runs or not, and never recorded as a
// key.
TYPED_TEST(StoreContract, AnAdjustmentWithTheEmptyKeyIsAppliedEveryTime) {
  auto& store = *this->store_;
  const LimitSubject games = group("games");
  // Worked: 0 + 600 = 600, at least 300, so ratcheted; again 1200 is capped to 1000; then -900
  // leaves 100, above zero, so the ratchet stays.
  const traits::TokenSettlement adjustment{"", games, kToday, false, 600, 1000, 300};
  EXPECT_EQ(store.apply_token_settlement(adjustment).value(),
            (traits::TokenSettlementOutcome{tokens(600, true), true}));
  EXPECT_EQ(store.apply_token_settlement(adjustment).value(),
            (traits::TokenSettlementOutcome{tokens(1000, true), true}))
      << "applied again, up to the cap";
  traits::TokenSettlement charge = adjustment;
  charge.delta_secs = -900;
  EXPECT_EQ(store.apply_token_settlement(charge).value(),
            (traits::TokenSettlementOutcome{tokens(100, true), true}));
  EXPECT_EQ(store.get_token_state(games, kToday, false).value(), tokens(100, true));

  // The requires-clause holds only for factories with a dir, meaning a real file: Sqlite and both
  // stacks.
  if constexpr (requires(TypeParam factory) { factory.dir; }) {
    // A separate read-only connection shows what reached the file, independent of what the store
    // under test answers.
    SQLite::Database file((this->factory_.dir.path() / "kelvarind.db").string(),
                          SQLite::OPEN_READONLY);
    // An empty token_settlements table shows the empty key was never recorded, even after three
    // applications.
    EXPECT_EQ(file.execAndGet("SELECT COUNT(*) FROM token_settlements").getInt(), 0)
        << "no key recorded";
    EXPECT_EQ(file.execAndGet("SELECT balance_secs FROM token_balances WHERE subject = "
                              "'group:games'")
                  .getInt64(),
              100)
        << "written through at once";
  }
}

}  // namespace
