// What only the SQLite store shows: the text forms in the columns, stored
// data it must tolerate or refuse, its log lines, transactions, concurrency
// and the broken-store rule.

#include "kelvarin_store/sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "kelvarin_api/types.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_store::sqlite {

// Reaches the store's private frame to interrupt an operation abnormally.
struct SqliteStoreTestAccess {
  static StoreResult<void> run(SqliteStore& store, const std::function<void()>& work) {
    return store.run_for_test(work);
  }
};

namespace {

using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::GroupId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;
using ::testing::HasSubstr;

LocalDate day(int y, unsigned m, unsigned d) {
  return *LocalDate::from_ymd(y, m, d);
}
const LocalDate kToday = day(2024, 3, 2);

// A moment given with its own offset, whatever the machine's zone is.
LocalDateTime with_offset(unsigned hour, std::int32_t offset_seconds) {
  LocalDateTime t;
  t.date = kToday;
  t.hour = static_cast<std::uint8_t>(hour);
  t.offset_seconds = offset_seconds;
  return t;
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  SqliteStoreTest() {
    auto opened = SqliteStore::open(path_);
    if (!opened) throw std::runtime_error(opened.error().message());
    store_ = *opened;
  }

  // A second, plain connection to the same file, to look at and damage rows.
  SQLite::Database raw() const { return SQLite::Database(path_.string(), SQLite::OPEN_READWRITE); }
  std::string text(const std::string& sql) const {
    SQLite::Database db = raw();
    SQLite::Statement query(db, sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).getString();
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "kelvarind.db";
  std::shared_ptr<SqliteStore> store_;
};

TEST_F(SqliteStoreTest, TimestampColumnsUseNumericOffsetsAndJsonUsesZ) {
  const LimitSubject paint = LimitSubject::entry(EntryId("paint"));
  ASSERT_TRUE(store_->set_cooldown_until(paint, with_offset(18, 0)));
  EXPECT_EQ(text("SELECT until FROM cooldowns"), "2024-03-02T18:00:00+00:00");
  ASSERT_TRUE(store_->set_cooldown_until(paint, with_offset(18, -5 * 3600)));
  EXPECT_EQ(text("SELECT until FROM cooldowns"), "2024-03-02T18:00:00-05:00");

  audit::AuditEvent record{
      0, with_offset(9, 0),
      audit::SessionExtended{SessionId::generate(), Duration::from_secs(60), with_offset(10, 0)}};
  ASSERT_TRUE(store_->append_audit(record));
  EXPECT_EQ(text("SELECT timestamp FROM audit_log"), "2024-03-02T09:00:00+00:00");
  EXPECT_THAT(text("SELECT event_json FROM audit_log"),
              HasSubstr(R"("new_deadline":"2024-03-02T10:00:00Z")"));

  traits::StateSnapshot snapshot{with_offset(11, 0), std::nullopt};
  ASSERT_TRUE(store_->save_snapshot(snapshot));
  EXPECT_EQ(text("SELECT snapshot_json FROM snapshot"),
            R"({"timestamp":"2024-03-02T11:00:00Z","active_session":null})");

  ASSERT_TRUE(store_->upsert_daily_override(paint, kToday, true, std::nullopt));
  const std::string created = text("SELECT created_at FROM daily_overrides");
  EXPECT_THAT(created, ::testing::MatchesRegex(R"(.*[+-][0-9][0-9]:[0-9][0-9])"));
  EXPECT_EQ(text("SELECT date FROM daily_overrides"), "2024-03-02");
}

TEST_F(SqliteStoreTest, EveryAuditKindRoundTripsWithDatabaseIds) {
  namespace end_reason = kelvarin_api::types::end_reason;
  const SessionId session = SessionId::generate();
  const std::vector<audit::AuditEventType> kinds = {
      audit::ServiceStarted{},
      audit::ServiceStopped{},
      audit::PolicyLoaded{12},
      audit::SessionStarted{session, EntryId("paint"), "Paint", with_offset(19, 3600)},
      audit::SessionStarted{session, EntryId("paint"), "Paint", std::nullopt},
      audit::WarningIssued{session, 300},
      audit::SessionEnded{session, EntryId("paint"), end_reason::ProcessExited{std::nullopt},
                          Duration::from_secs(1800)},
      audit::SessionEnded{session, EntryId("paint"), end_reason::LaunchFailed{"no such file"},
                          Duration::zero()},
      audit::TokensAdjusted{LimitSubject::group(GroupId("games")), -300, Duration::from_secs(600)},
      audit::LaunchDenied{EntryId("chess"), {"Disabled { reason: None }"}},
      audit::SessionExtended{session, Duration::from_secs(600), with_offset(20, -7200)},
      audit::ConfigReloaded{false},
      audit::ClientConnected{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "Admin", 0},
      audit::ClientDisconnected{"7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      audit::ConnectionsRefused{std::nullopt, 12, 2500},
  };
  std::vector<audit::AuditEvent> appended;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The record's own id never reaches the database.
    audit::AuditEvent record{42, with_offset(static_cast<unsigned>(i), 5400), kinds[i]};
    ASSERT_TRUE(store_->append_audit(record));
    record.id = static_cast<std::int64_t>(i) + 1;
    appended.insert(appended.begin(), record);
  }
  auto back = store_->get_recent_audits(100);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, appended);
}

TEST_F(SqliteStoreTest, RowsAsStored) {
  ASSERT_TRUE(store_->add_usage(EntryId("paint"), kToday, Duration::from_millis(45'900)));
  EXPECT_EQ(text("SELECT duration_secs || ' ' || day FROM usage"), "45 2024-03-02");

  // A zero adjustment still writes today's row.
  const LimitSubject games = LimitSubject::group(GroupId("games"));
  ASSERT_TRUE(store_->adjust_token_balance(games, kToday, false, 0));
  EXPECT_EQ(text("SELECT subject || ' ' || balance_secs || ' ' || updated_day || ' ' || ratcheted "
                 "FROM token_balances"),
            "group:games 0 2024-03-02 0");

  ASSERT_TRUE(store_->upsert_daily_override(games, kToday, std::nullopt, -1800));
  EXPECT_EQ(text("SELECT subject || ' ' || quota_delta_seconds || ' ' || "
                 "COALESCE(availability, 'NULL') FROM daily_overrides"),
            "group:games -1800 NULL");
}

TEST_F(SqliteStoreTest, ToleratesDamagedTextWhereItMay) {
  {
    SQLite::Database db = raw();
    db.exec(R"sql(
      INSERT INTO cooldowns VALUES ('paint', 'tomorrow-ish'), ('chess', 42),
                                   ('group:games', '2024-03-02T18:00:00+02:00');
      INSERT INTO token_balances VALUES ('debt', -40, '2024-03-02', 1);
      INSERT INTO daily_overrides VALUES ('group:games', '2024-03-02', 1, NULL, 'garbage', 'x');
      INSERT INTO daily_overrides VALUES ('group:', '2024-03-02', 7, NULL,
                                          '2024-03-01T10:00:00+00:00', '2024-03-01T10:00:00Z');
      INSERT INTO usage VALUES ('paint', '2024-02-01', 60), ('paint', '2024-02-30', 999),
                               ('paint', '2024-03-31', 120), ('paint', '2024-04-01', 5);
      INSERT INTO audit_log (timestamp, event_json) VALUES ('not a time', '{"type":"service_stopped"}');
    )sql");
  }
  EXPECT_EQ(store_->get_cooldown_until(LimitSubject::from_str("paint")).value(), std::nullopt);
  // The listing leaves out only the rows that do not read.
  EXPECT_EQ(store_->list_cooldowns().value(),
            (std::vector<traits::SubjectCooldown>{
                {LimitSubject::group(GroupId("games")),
                 *LocalDateTime::parse_rfc3339("2024-03-02T18:00:00+02:00")}}));
  EXPECT_EQ(store_->get_token_state(LimitSubject::from_str("debt"), kToday, false).value(),
            (traits::TokenState{Duration::zero(), true}));
  // Spending from a negative stored balance starts from zero.
  EXPECT_EQ(
      store_->adjust_token_balance(LimitSubject::from_str("debt"), kToday, false, 100).value(),
      (traits::TokenState{Duration::from_secs(100), true}));

  const LocalDateTime before = kelvarin_util::time::now();
  auto games = store_->get_daily_override(LimitSubject::group(GroupId("games")), kToday);
  ASSERT_TRUE(games && *games);
  EXPECT_LE(before, (*games)->created_at);  // unreadable times read as now
  EXPECT_LE(before, (*games)->updated_at);

  auto listed = store_->list_daily_overrides(kToday).value();
  ASSERT_EQ(listed.size(), 2u);
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.subject.id() < b.subject.id(); });
  EXPECT_EQ(listed[0].subject, LimitSubject::group(GroupId("")));
  EXPECT_EQ(listed[0].availability, true);  // any non-zero value is true
  EXPECT_EQ(listed[1].subject, LimitSubject::group(GroupId("games")));

  // February 30 sorts inside the range as text but is no date.
  auto range = store_->get_usage_range(EntryId("paint"), day(2024, 2, 1), day(2024, 3, 31));
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_EQ(*range, (std::vector<traits::DayUsage>{{day(2024, 2, 1), Duration::from_secs(60)},
                                                   {day(2024, 3, 31), Duration::from_secs(120)}}));

  auto audits = store_->get_recent_audits(10);
  ASSERT_TRUE(audits);
  ASSERT_EQ(audits->size(), 1u);
  EXPECT_LE(before, (*audits)[0].timestamp);
  EXPECT_EQ((*audits)[0].event, audit::AuditEventType(audit::ServiceStopped{}));
}

TEST_F(SqliteStoreTest, RefusesRowsItCannotRead) {
  ASSERT_TRUE(store_->append_audit(audit::AuditEvent::make(audit::ServiceStarted{})));
  {
    SQLite::Database db = raw();
    db.exec(
        "INSERT INTO audit_log (timestamp, event_json) VALUES "
        "('2024-03-02T10:00:00+00:00', '{\"type\":\"session_paused\"}');"
        "INSERT INTO usage VALUES ('paint', '2024-03-02', 'lots');"
        "INSERT INTO snapshot VALUES (1, '{\"active_session\":null}');");
  }
  auto audits = store_->get_recent_audits(10);
  ASSERT_FALSE(audits);
  EXPECT_EQ(audits.error().kind(), StoreError::Kind::Serialization);
  EXPECT_THAT(audits.error().message(),
              HasSubstr("Serialization error: unknown variant `session_paused`"));

  auto usage = store_->get_usage(EntryId("paint"), kToday);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().kind(), StoreError::Kind::Database);
  EXPECT_FALSE(store_->get_all_usage_for_date(kToday));

  auto snapshot = store_->load_snapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), StoreError::serialization("missing field `timestamp`"));
}

// A failing write inside the token transaction leaves the row as it was and
// no transaction open behind it.
TEST_F(SqliteStoreTest, FailedTokenWriteRollsBack) {
  const LimitSubject paint = LimitSubject::entry(EntryId("paint"));
  ASSERT_TRUE(store_->adjust_token_balance(paint, kToday, false, 300));
  raw().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON token_balances "
      "BEGIN SELECT RAISE(ABORT, 'balance frozen'); END");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = store_->adjust_token_balance(paint, kToday, false, 60);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), StoreError::database("balance frozen"));
  }
  // Another connection can take the write lock at once: nothing was left open.
  SQLite::Database other = raw();
  other.exec("DROP TRIGGER refuse");
  EXPECT_EQ(store_->get_token_state(paint, kToday, false).value(),
            (traits::TokenState{Duration::from_secs(300), false}));
  EXPECT_EQ(store_->adjust_token_balance(paint, kToday, false, 60).value(),
            (traits::TokenState{Duration::from_secs(360), false}));
}

// A settlement and the record of its key stand or fall together: when the
// key cannot be recorded the balance stays as it was, so the retry applies
// it once; once recorded, a retry changes nothing.
TEST_F(SqliteStoreTest, TokenSettlementAndItsKeyCommitTogether) {
  const LimitSubject paint = LimitSubject::entry(EntryId("paint"));
  ASSERT_TRUE(store_->adjust_token_balance(paint, kToday, false, 300));
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON token_settlements "
      "BEGIN SELECT RAISE(ABORT, 'keys frozen'); END");
  const traits::TokenSettlement deposit{"s1/paint/earn", paint, kToday, false, 500, 600, 100};
  auto failed = store_->apply_token_settlement(deposit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StoreError::database("keys frozen"));
  EXPECT_EQ(text("SELECT balance_secs || '/' || ratcheted FROM token_balances"), "300/0");

  SQLite::Database other = raw();  // takes the write lock at once: nothing left open
  other.exec("DROP TRIGGER refuse");
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(store_->apply_token_settlement(deposit));
  }
  EXPECT_EQ(text("SELECT balance_secs || '/' || ratcheted FROM token_balances"), "600/1");
  EXPECT_EQ(text("SELECT key || ' ' || day FROM token_settlements"), "s1/paint/earn 2024-03-02");
}

TEST_F(SqliteStoreTest, ConcurrentAdjustmentsAllApply) {
  const LimitSubject shared = LimitSubject::group(GroupId("games"));
  constexpr int kPerThread = 200;
  auto spend = [&](std::int64_t delta) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(store_->adjust_token_balance(shared, kToday, false, delta));
    }
  };
  ASSERT_TRUE(store_->adjust_token_balance(shared, kToday, false, 10'000));
  std::thread a(spend, 3);
  std::thread b(spend, -1);
  a.join();
  b.join();
  EXPECT_EQ(store_->get_token_state(shared, kToday, false)->balance,
            Duration::from_secs(10'000 + 2 * kPerThread));
}

TEST_F(SqliteStoreTest, InterruptedOperationBreaksTheStore) {
  ASSERT_TRUE(store_->set_setting("k", "v"));
  LogCapture logs;
  auto interrupted = SqliteStoreTestAccess::run(*store_, [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind(), StoreError::Kind::Database);

  // From now on nothing touches the database.
  auto read = store_->get_setting("k");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StoreError::Kind::Database);
  EXPECT_FALSE(store_->set_setting("k", "w"));
  EXPECT_FALSE(store_->append_audit(audit::AuditEvent::make(audit::ServiceStopped{})));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'k'"), "v");
  EXPECT_EQ(text("SELECT COUNT(*) FROM audit_log"), "0");

  EXPECT_FALSE(store_->is_healthy());
  EXPECT_TRUE(logs.contains("warning [kelvarin_store::sqlite] Store lock poisoned"));

  // A SQLite error is an ordinary failure and leaves the store usable.
  TempDir other_dir;
  auto other = SqliteStore::open(other_dir.path() / "kelvarind.db");
  ASSERT_TRUE(other);
  auto sql_error =
      SqliteStoreTestAccess::run(**other, [] { throw SQLite::Exception("constraint failed", 19); });
  EXPECT_EQ(sql_error.error(), StoreError::database("constraint failed"));
  EXPECT_TRUE((*other)->is_healthy());
  EXPECT_TRUE((*other)->set_setting("k", "v"));
}

// ---- batches of reads ----

// Whether another connection can write right now, without waiting.
bool other_connection_can_write(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);  // no busy timeout
  try {
    db.exec(
        "INSERT INTO settings (key, value) VALUES ('probe', 'x') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// Inside a batch the reads share one read of the file: a write another
// process commits meanwhile shows only once the last nested batch has ended.
TEST_F(SqliteStoreTest, ReadBatchSharesOneReadUntilItsLastNestedBatchEnds) {
  const auto probe = [&] { return store_->get_setting("probe").value(); };
  ASSERT_TRUE(store_->set_setting("probe", "before"));
  {
    auto outer = store_->read_batch();
    {
      auto inner = store_->read_batch();
      EXPECT_EQ(probe(), "before");
      ASSERT_TRUE(other_connection_can_write(path_)) << "a read never blocks a writer";
      EXPECT_EQ(probe(), "before") << "the batch keeps its first read";
    }
    EXPECT_EQ(probe(), "before");
  }
  EXPECT_EQ(probe(), "x");
}

// The file is a write-ahead log, so a read on another thread goes on while a
// batch holds the writer and sees what was committed before it; the batch's
// own thread reads its writes.
TEST_F(SqliteStoreTest, ReadsGoOnWhileABatchHoldsTheWriter) {
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  const EntryId paint("paint");
  ASSERT_TRUE(store_->add_usage(paint, kToday, Duration::from_secs(30)));
  auto batch = store_->write_batch();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(store_->add_usage(paint, kToday, Duration::from_secs(60)));

  std::atomic<bool> done{false};
  StoreResult<Duration> seen = Duration::zero();
  bool healthy = false;
  std::thread other([&] {
    seen = store_->get_usage(paint, kToday);
    healthy = store_->is_healthy();
    done = true;
  });
  const bool answered =
      kelvarin_testsupport::wait_until([&] { return done.load(); }, std::chrono::seconds(10));
  EXPECT_EQ(store_->get_usage(paint, kToday).value(), Duration::from_secs(90));
  ASSERT_TRUE((*batch)->commit());
  batch->reset();
  other.join();

  EXPECT_TRUE(answered) << "the read waited for the batch";
  EXPECT_EQ(seen.value(), Duration::from_secs(30));
  EXPECT_TRUE(healthy);
  std::thread([&] { seen = store_->get_usage(paint, kToday); }).join();
  EXPECT_EQ(seen.value(), Duration::from_secs(90)) << "the commit is seen from every thread";
}

// A file SQLite cannot put in write-ahead-log mode (a "nolock" open has no
// shared memory for the log) still works, on one connection, and the open
// says that its reads now wait for writes. The usual file and a database in
// memory (one connection by nature) say nothing.
TEST(SqliteStoreOpen, WarnsWhenTheFileCannotBeAWriteAheadLog) {
  TempDir dir;
  LogCapture logs;
  const std::string warning =
      "warning [kelvarin_store::sqlite] Store file not in write-ahead-log mode; reads wait for "
      "writes";
  ASSERT_TRUE(SqliteStore::open(dir.path() / "usual.db"));
  ASSERT_TRUE(SqliteStore::open(":memory:"));
  EXPECT_EQ(logs.count(warning), 0u);

  const std::string uri = "file:" + (dir.path() / "nolock.db").string() + "?nolock=1";
  auto one_connection = SqliteStore::open(uri);
  ASSERT_TRUE(one_connection) << one_connection.error().message();
  EXPECT_EQ(logs.count(warning + " path=" + uri + " journal_mode=delete"), 1u);
  ASSERT_TRUE((*one_connection)->add_usage(EntryId("paint"), kToday, Duration::from_secs(30)));
  EXPECT_EQ((*one_connection)->get_usage(EntryId("paint"), kToday).value(),
            Duration::from_secs(30));
}

TEST_F(SqliteStoreTest, WriteInsideABatchIsStoredAtOnceAndReadBack) {
  auto batch = store_->read_batch();
  ASSERT_TRUE(store_->get_usage(EntryId("paint"), kToday));
  ASSERT_TRUE(store_->add_usage(EntryId("paint"), kToday, Duration::from_secs(90)));
  // Committed on its own, before the batch ends.
  EXPECT_EQ(text("SELECT duration_secs FROM usage"), "90");
  EXPECT_TRUE(other_connection_can_write(path_));
  auto used = store_->get_usage(EntryId("paint"), kToday);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, Duration::from_secs(90));
  // The token transaction runs inside the batch too.
  const LimitSubject subject = LimitSubject::entry(EntryId("paint"));
  ASSERT_TRUE(store_->adjust_token_balance(subject, kToday, false, 30));
  auto state = store_->get_token_state(subject, kToday, false);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->balance, Duration::from_secs(30));
}

// A batch of writes holds the database from its start, stores its writes
// only at the commit and takes them all back when dropped; an operation
// that fails inside it undoes only its own changes.
TEST_F(SqliteStoreTest, WriteBatchCommitsAllOrNothing) {
  const LimitSubject paint = LimitSubject::entry(EntryId("paint"));
  const traits::TokenSettlement s1{"s1/paint/earn", paint, kToday, false, 120, std::nullopt,
                                   std::nullopt};
  {
    auto batch = store_->write_batch();
    ASSERT_TRUE(batch);
    EXPECT_FALSE(other_connection_can_write(path_)) << "the batch takes the write lock at once";
    ASSERT_TRUE(store_->add_usage(EntryId("paint"), kToday, Duration::from_secs(90)));
    ASSERT_TRUE(store_->apply_token_settlement(s1));
    ASSERT_TRUE(store_->append_audit(audit::AuditEvent::make(audit::PolicyLoaded{3})));
    EXPECT_EQ(store_->get_usage(EntryId("paint"), kToday).value(), Duration::from_secs(90))
        << "the batch's own thread reads its writes";
    EXPECT_EQ(text("SELECT COUNT(*) FROM usage"), "0") << "nothing stored before the commit";
    ASSERT_TRUE((*batch)->commit());
  }
  EXPECT_EQ(text("SELECT duration_secs FROM usage"), "90");
  EXPECT_EQ(text("SELECT key FROM token_settlements"), "s1/paint/earn");
  EXPECT_EQ(text("SELECT COUNT(*) FROM audit_log"), "1");

  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON audit_log "
      "BEGIN SELECT RAISE(ABORT, 'audits frozen'); END");
  const traits::TokenSettlement s2{"s2/paint/earn", paint, kToday, false, 30, std::nullopt,
                                   std::nullopt};
  {
    auto batch = store_->write_batch();
    ASSERT_TRUE(batch);
    ASSERT_TRUE(store_->add_usage(EntryId("paint"), kToday, Duration::from_secs(10)));
    ASSERT_TRUE(store_->apply_token_settlement(s2));
    EXPECT_EQ(store_->append_audit(audit::AuditEvent::make(audit::PolicyLoaded{4})).error(),
              StoreError::database("audits frozen"));
    // Dropped without a commit.
  }
  EXPECT_TRUE(other_connection_can_write(path_));
  EXPECT_EQ(text("SELECT duration_secs FROM usage"), "90");
  EXPECT_EQ(text("SELECT COUNT(*) FROM token_settlements"), "1");

  {
    auto batch = store_->write_batch();
    ASSERT_TRUE(batch);
    ASSERT_TRUE(store_->add_usage(EntryId("paint"), kToday, Duration::from_secs(5)));
    ASSERT_FALSE(store_->append_audit(audit::AuditEvent::make(audit::PolicyLoaded{5})));
    ASSERT_TRUE(store_->apply_token_settlement(s2));
    ASSERT_TRUE((*batch)->commit());
  }
  EXPECT_EQ(text("SELECT duration_secs FROM usage"), "95");
  EXPECT_EQ(text("SELECT balance_secs FROM token_balances"), "150");
  EXPECT_EQ(text("SELECT COUNT(*) FROM audit_log"), "1");
}

}  // namespace
}  // namespace kelvarin_store::sqlite
