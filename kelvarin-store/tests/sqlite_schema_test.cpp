// Opening the database: fresh files, the legacy layout, repeated opens and
// files that cannot be used.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kelvarin_store/sqlite.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "test_values.h"

namespace {

using kelvarin_store::StoreError;
using kelvarin_store::sqlite::SqliteStore;
using kelvarin_store::test_values::day;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every row of a table as text, "col=value|col=value", ordered.
std::vector<std::string> dump_table(SQLite::Database& db, const std::string& table) {
  // Rows are sorted by the first two columns so dumps compare equal whatever the insertion order;
  // every table dumped has at least two columns.
  SQLite::Statement query(db, "SELECT * FROM " + table + " ORDER BY 1, 2");
  std::vector<std::string> rows;
  while (query.executeStep()) {
    std::string row;
    for (int i = 0; i < query.getColumnCount(); ++i) {
      const SQLite::Column column = query.getColumn(i);
      if (i > 0) row += "|";
      // Each cell carries its column name, so a renamed column shows up in the dump even when the
      // values are unchanged.
      row += std::string(column.getName()) + "=" + (column.isNull() ? "NULL" : column.getString());
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> columns(SQLite::Database& db, const std::string& table) {
  // Column 1 of table_info is the column name, and rows come in declaration order, which the
  // ElementsAre checks rely on.
  SQLite::Statement query(db, "PRAGMA table_info(" + table + ")");
  std::vector<std::string> names;
  while (query.executeStep()) names.push_back(query.getColumn(1).getString());
  return names;
}

// The whole schema: every table and index with its SQL text.
std::map<std::string, std::string> schema(SQLite::Database& db) {
  // COALESCE is needed because automatic indexes have no SQL text and would otherwise read as
  // NULL.
  SQLite::Statement query(db, "SELECT name, COALESCE(sql, '') FROM sqlite_master");
  std::map<std::string, std::string> objects;
  while (query.executeStep())
    objects[query.getColumn(0).getString()] = query.getColumn(1).getString();
  return objects;
}

std::map<std::string, std::vector<std::string>> dump_all(const std::filesystem::path& path) {
  // Opened read-only, so dumping cannot change the file being compared.
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  std::map<std::string, std::vector<std::string>> all;
  for (const char* table : {"audit_log", "usage", "token_balances", "cooldowns", "snapshot",
                            "daily_overrides", "settings"}) {
    all[table] = dump_table(db, table);
  }
  return all;
}

// A database as an earlier version of the store left it: the key column of
// cooldowns, daily_overrides and token_balances is still "entry_id" and
// token_balances has no "ratcheted".
void write_legacy_database(const std::filesystem::path& path) {
  // The rows include a group subject, a NULL availability and a NULL quota delta, so the migration
  // must carry each of these over.
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(R"sql(
    CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
                            event_json TEXT NOT NULL);
    CREATE TABLE usage (entry_id TEXT NOT NULL, day TEXT NOT NULL,
                        duration_secs INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (entry_id, day));
    CREATE TABLE token_balances (entry_id TEXT PRIMARY KEY, balance_secs INTEGER NOT NULL DEFAULT 0,
                                 updated_day TEXT NOT NULL);
    CREATE TABLE cooldowns (entry_id TEXT PRIMARY KEY, until TEXT NOT NULL);
    CREATE TABLE snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), snapshot_json TEXT NOT NULL);
    CREATE TABLE daily_overrides (entry_id TEXT NOT NULL, date TEXT NOT NULL,
                                  availability INTEGER, quota_delta_seconds INTEGER,
                                  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
                                  PRIMARY KEY (entry_id, date));
    CREATE INDEX idx_overrides_date ON daily_overrides(date);

    INSERT INTO audit_log (timestamp, event_json)
        VALUES ('2024-03-01T08:00:00+01:00', '{"type":"service_started"}');
    INSERT INTO usage VALUES ('paint', '2024-03-01', 1200), ('chess', '2024-03-01', 300);
    INSERT INTO token_balances VALUES ('minecraft', 900, '2024-03-01'),
                                      ('group:games', 60, '2024-02-29');
    INSERT INTO cooldowns VALUES ('minecraft', '2024-03-01T10:00:00+01:00');
    INSERT INTO daily_overrides VALUES
        ('group:games', '2024-03-01', 0, NULL, '2024-03-01T07:00:00+01:00',
         '2024-03-01T07:30:00+01:00'),
        ('paint', '2024-03-01', NULL, -600, '2024-03-01T07:00:00+01:00',
         '2024-03-01T07:00:00+01:00');
  )sql");
}

TEST(SqliteSchema, FreshFileGetsEveryTableAndIndex) {
  TempDir dir;
  LogCapture logs;
  // Opening a file that does not exist creates it.
  auto store = SqliteStore::open(dir.path() / "kelvarind.db");
  ASSERT_TRUE(store) << store.error().message();

  SQLite::Database db((dir.path() / "kelvarind.db").string(), SQLite::OPEN_READONLY);
  const auto objects = schema(db);
  // The list includes the token_settlements table and all three indexes.
  for (const char* name : {"audit_log", "usage", "token_balances", "cooldowns", "snapshot",
                           "daily_overrides", "settings", "token_settlements",
                           "idx_audit_timestamp", "idx_usage_day", "idx_overrides_date"}) {
    EXPECT_TRUE(objects.contains(name)) << name;
  }
  EXPECT_THAT(columns(db, "token_balances"),
              ElementsAre("subject", "balance_secs", "updated_day", "ratcheted"));
  EXPECT_THAT(columns(db, "daily_overrides"),
              ElementsAre("subject", "date", "availability", "quota_delta_seconds", "created_at",
                          "updated_at"));
  // A fresh file logs its initialization but logs no migration and no column repair.
  EXPECT_EQ(logs.count("Store schema initialized"), 1u);
  EXPECT_EQ(logs.count("Migrated legacy"), 0u);
  EXPECT_EQ(logs.count("Added missing column"), 0u);
}

TEST(SqliteSchema, LegacyLayoutMigratesWithEveryRowAndSecondOpenChangesNothing) {
  TempDir dir;
  const auto path = dir.path() / "kelvarind.db";
  write_legacy_database(path);
  std::map<std::string, std::vector<std::string>> before;
  {
    // This connection closes before the store opens, so the before dumps show the file exactly as
    // written.
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    for (const char* table :
         {"token_balances", "cooldowns", "daily_overrides", "usage", "audit_log"}) {
      before[table] = dump_table(db, table);
    }
  }

  {
    LogCapture logs;
    auto store = SqliteStore::open(path);
    ASSERT_TRUE(store) << store.error().message();
    // cooldowns, daily_overrides and token_balances are migrated; usage keeps entry_id, as checked
    // below.
    EXPECT_EQ(logs.count("Migrated legacy entry_id key column to subject"), 3u);
    EXPECT_TRUE(logs.contains("Migrated legacy entry_id key column to subject table=cooldowns"));
    EXPECT_TRUE(logs.contains("table=daily_overrides"));
    EXPECT_TRUE(logs.contains("Added missing column table=token_balances column=ratcheted"));
    EXPECT_EQ(logs.count("Store schema initialized"), 1u);

    // The rows read back through the store under their new key column.
    const LocalDate march1 = day(2024, 3, 1);
    // The legacy row holds 900 s with updated_day 2024-03-01, so reading that day without
    // carry-over gives 900 s, not ratcheted.
    auto tokens = (*store)->get_token_state(LimitSubject::from_str("minecraft"), march1, false);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->balance, Duration::from_secs(900));
    EXPECT_FALSE(tokens->ratcheted);
    auto cooldown = (*store)->get_cooldown_until(LimitSubject::from_str("minecraft"));
    ASSERT_TRUE(cooldown && *cooldown);
    EXPECT_EQ(**cooldown, *LocalDateTime::parse_rfc3339("2024-03-01T10:00:00+01:00"));
    auto games = (*store)->get_daily_override(LimitSubject::from_str("group:games"), march1);
    ASSERT_TRUE(games && *games);
    // Availability 0 reads as false, and the NULL quota delta reads as nullopt.
    EXPECT_EQ((*games)->availability, false);
    EXPECT_EQ((*games)->quota_delta_seconds, std::nullopt);
    EXPECT_EQ((*games)->created_at, *LocalDateTime::parse_rfc3339("2024-03-01T07:00:00+01:00"));
    EXPECT_EQ((*games)->updated_at, *LocalDateTime::parse_rfc3339("2024-03-01T07:30:00+01:00"));
  }

  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  for (const char* table : {"token_balances", "cooldowns", "daily_overrides"}) {
    EXPECT_EQ(columns(db, table).front(), "subject") << table;
  }
  EXPECT_THAT(columns(db, "usage"), ElementsAre("entry_id", "day", "duration_secs"));
  // The keys of applied token settlements get their table too.
  EXPECT_THAT(columns(db, "token_settlements"), ElementsAre("key", "day"));
  // Same rows, the key column renamed and every balance ratcheted 0.
  auto renamed = [](std::vector<std::string> rows, const std::string& suffix = "") {
    for (std::string& row : rows) {
      // 9 is the length of "entry_id="; because that is the first column, the first match is the
      // key.
      row.replace(row.find("entry_id="), 9, "subject=");
      row += suffix;
    }
    return rows;
  };
  // The added ratcheted column comes last, with 0 in every row.
  EXPECT_EQ(dump_table(db, "token_balances"), renamed(before.at("token_balances"), "|ratcheted=0"));
  EXPECT_EQ(dump_table(db, "cooldowns"), renamed(before.at("cooldowns")));
  EXPECT_EQ(dump_table(db, "daily_overrides"), renamed(before.at("daily_overrides")));
  EXPECT_EQ(dump_table(db, "usage"), before.at("usage"));
  EXPECT_EQ(dump_table(db, "audit_log"), before.at("audit_log"));
  // The composite key follows the rename.
  EXPECT_THAT(schema(db).at("daily_overrides"), HasSubstr("PRIMARY KEY (subject, date)"));

  const auto schema_after_first = schema(db);
  // Schema and rows are captured here so the test can show that a second open changes neither.
  const auto rows_after_first = dump_all(path);
  {
    LogCapture logs;
    auto again = SqliteStore::open(path);
    ASSERT_TRUE(again) << again.error().message();
    // A second open still logs initialization but finds nothing to migrate.
    EXPECT_EQ(logs.count("Store schema initialized"), 1u);
    EXPECT_EQ(logs.count("Migrated legacy"), 0u);
    EXPECT_EQ(logs.count("Added missing column"), 0u);
  }
  EXPECT_EQ(schema(db), schema_after_first);
  EXPECT_EQ(dump_all(path), rows_after_first);
}

TEST(SqliteSchema, TableWithBothKeyColumnsFailsNamingTheTable) {
  TempDir dir;
  const auto path = dir.path() / "kelvarind.db";
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // daily_overrides has both entry_id and subject, so its rename cannot go ahead.
    db.exec(
        "CREATE TABLE cooldowns (entry_id TEXT PRIMARY KEY, until TEXT NOT NULL);"
        "CREATE TABLE daily_overrides (entry_id TEXT, subject TEXT, date TEXT NOT NULL,"
        " availability INTEGER, quota_delta_seconds INTEGER, created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL);");
  }
  auto store = SqliteStore::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Database);
  EXPECT_THAT(store.error().message(), HasSubstr("daily_overrides"));
  EXPECT_THAT(store.error().message(), HasSubstr("entry_id"));
  // The step before the failure stays done; the failing table is untouched.
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  // cooldowns was migrated before daily_overrides failed, and it stays migrated.
  EXPECT_EQ(columns(db, "cooldowns").front(), "subject");
  EXPECT_THAT(columns(db, "daily_overrides"), ::testing::Contains("entry_id"));
}

TEST(SqliteSchema, FileThatIsNotADatabaseFails) {
  TempDir dir;
  const auto path = dir.path() / "kelvarind.db";
  std::ofstream(path) << "this is a text file, long enough to have a first page header......\n"
                      << std::string(200, 'x');
  auto store = SqliteStore::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Database);
  // The message is SQLite's own wording for a file whose header is not a database header.
  EXPECT_EQ(store.error().message(), "Database error: file is not a database");
}

TEST(SqliteSchema, UnusablePathsFail) {
  TempDir dir;
  // The parent directory does not exist, and open does not create it.
  auto missing_dir = SqliteStore::open(dir.path() / "no-such-dir" / "kelvarind.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), StoreError::Kind::Database);

  using namespace std::string_literals;
  // A path with an embedded NUL byte fails. No file named after the part before the NUL appears,
  // so the path is not cut short at the NUL.
  auto zero_byte = SqliteStore::open(dir.path().string() + "/kelvarind\0.db"s);
  ASSERT_FALSE(zero_byte);
  EXPECT_EQ(zero_byte.error().kind(), StoreError::Kind::Database);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kelvarind"));
}

// Another process that holds the write lock makes a write wait the busy
// timeout and fail; reads go on meanwhile (the file is a write-ahead log).
TEST(SqliteSchema, ExclusiveLockOfAnotherProcessFailsAfterBusyTimeout) {
  TempDir dir;
  const auto path = dir.path() / "kelvarind.db";
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store);

  // locked tells the parent that the child holds the lock; release lets the child go.
  int locked[2];
  int release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the child: it opens its own connection and takes the write lock.
  if (child == 0) {
    close(locked[0]);
    close(release[1]);
    int status = 1;
    try {
      SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
      db.exec("BEGIN EXCLUSIVE");
      char ready = 'x';
      // The child signals only after BEGIN EXCLUSIVE has succeeded, so the parent never times a
      // write against an unlocked file.
      if (write(locked[1], &ready, 1) == 1) {
        char ignored;
        (void)!read(release[0], &ignored, 1);  // until the parent closes its end
        status = 0;
      }
    } catch (...) {
    }
    // _exit skips the test framework's handlers in the child. The status is 0 only when the lock
    // was held until released, and the process exit frees the lock.
    _exit(status);
  }
  close(locked[1]);
  close(release[0]);
  char ready = 0;
  // Blocks until the child holds the lock.
  ASSERT_EQ(read(locked[0], &ready, 1), 1) << "the child could not lock the database";

  // Reads while the lock is held. From here on in this test, this name shadows ::read.
  const auto read = (*store)->get_setting("probe");
  const auto start = std::chrono::steady_clock::now();
  const auto written = (*store)->set_setting("probe", "x");
  // The time spent in the write, checked against the busy timeout below.
  const auto waited = std::chrono::steady_clock::now() - start;

  // Closing the write end ends the child's read, so the child exits and frees the lock before the
  // parent reaps it.
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(locked[0]);

  EXPECT_TRUE(read) << "a read does not wait for another process's write lock";
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), StoreError::Kind::Database);
  EXPECT_THAT(written.error().message(), HasSubstr("database is locked"));
  // The write gave up only after waiting at least 4.5 s.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
