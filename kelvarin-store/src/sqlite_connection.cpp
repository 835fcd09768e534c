/*
 * Keeps the store's data in one SQLite database file. It opens the file, brings an older schema up
 * to date, and offers typed reads and upserts for the audit log, per-day usage, token balances,
 * cooldowns, a single snapshot row, daily overrides and key/value settings. Queries go through
 * prepared(), which compiles each SQL text once and hands out a Prepared wrapper that resets the
 * cached statement when it goes away. Token operations that read and then write run inside a
 * TransactionGuard savepoint, so they work alone or inside a batch opened by begin_write.
 * init_schema has to run before the data methods touch the tables.
 */
#include "sqlite_connection.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "log.h"

namespace kelvarin_store::sqlite::detail {
namespace {

// Passed to the database constructor as the busy timeout in milliseconds: a locked database is
// retried for up to five seconds before the call fails.
constexpr int kBusyTimeoutMs = 5000;

// Every statement uses IF NOT EXISTS, so running this again on an existing file leaves its tables
// and indexes unchanged. That is also why renamed or added columns are handled by the steps in
// init_schema and not here.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    event_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS usage (
    entry_id TEXT NOT NULL,
    day TEXT NOT NULL,
    duration_secs INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (entry_id, day)
);
CREATE TABLE IF NOT EXISTS token_balances (
    subject TEXT PRIMARY KEY,
    balance_secs INTEGER NOT NULL DEFAULT 0,
    updated_day TEXT NOT NULL,
    ratcheted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS cooldowns (
    subject TEXT PRIMARY KEY,
    until TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshot (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    snapshot_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS daily_overrides (
    subject TEXT NOT NULL,
    date TEXT NOT NULL,
    availability INTEGER,
    quota_delta_seconds INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (subject, date)
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS token_settlements (
    key TEXT PRIMARY KEY,
    day TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_usage_day ON usage(day);
CREATE INDEX IF NOT EXISTS idx_overrides_date ON daily_overrides(date);
)sql";

// Strict column readers: a value of another storage class is an error of the
// row, not a silent zero or empty text.
const char* type_name(int type) {
  // Only used to word the mismatch error; any code not listed, SQLITE_NULL included, is reported
  // as Null.
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Throws with SQLITE_MISMATCH, so a badly typed cell fails the whole read like any other SQLite
// error and reaches the caller as an exception.
[[noreturn]] void wrong_type(const SQLite::Column& column) {
  throw SQLite::Exception(fmt::format("Invalid column type {} for column {}",
                                      type_name(column.getType()), column.getName()),
                          SQLITE_MISMATCH);
}

std::int64_t int_column(const SQLite::Column& column) {
  if (!column.isInteger()) wrong_type(column);
  return column.getInt64();
}

// NULL becomes an empty optional; any non-integer, non-null value still throws through int_column.
std::optional<std::int64_t> optional_int_column(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return int_column(column);
}

std::string text_column(const SQLite::Column& column) {
  if (!column.isText()) wrong_type(column);
  return column.getString();
}

// One operation's all-or-nothing unit, as a savepoint: on its own it is a
// transaction of its own; inside a batch of writes it joins the batch's
// transaction and undoes only its own changes when it fails. Whatever is
// still open when the guard goes away without a commit is undone; a failing
// undo is ignored.
class TransactionGuard {
 public:
  // Opening a savepoint outside a transaction starts one, and inside BEGIN IMMEDIATE it nests in
  // the batch. Because every guard uses the same name, an inner guard shadows an outer one until
  // it is released.
  explicit TransactionGuard(SQLite::Database& db) : db_(db) { db_.exec("SAVEPOINT operation"); }
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() {
    // Autocommit being on means no transaction is open any more, for example after an outer
    // rollback already discarded the savepoint. Then there is nothing to undo, and ROLLBACK TO
    // would only fail.
    if (done_ || sqlite3_get_autocommit(db_.getHandle()) != 0) return;
    // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then removes it, which
    // also ends the transaction when this savepoint started it. Errors are deliberately discarded
    // because a destructor must not throw.
    sqlite3_exec(db_.getHandle(), "ROLLBACK TO operation; RELEASE operation", nullptr, nullptr,
                 nullptr);
  }
  // If RELEASE throws, done_ stays false and the destructor still rolls back.
  void commit() {
    db_.exec("RELEASE operation");
    done_ = true;
  }

 private:
  SQLite::Database& db_;
  bool done_ = false;
};

}  // namespace

// Returns an empty count when there is no row, or when the row was last written on another day and
// carry_over is off. Otherwise a negative stored balance counts as zero. Example: a balance of -30
// stamped today gives 0 with its ratcheted flag; 120 stamped yesterday gives the empty count
// without carry_over, and 120 with it.
TokenCount counting_balance(const std::optional<TokenRow>& row, std::string_view today,
                            bool carry_over) {
  if (!row || !(carry_over || row->updated_day == today)) return {};
  return {std::max<std::int64_t>(row->balance_secs, 0), row->ratcheted};
}

// tryReset reports errors by return value instead of throwing. Resetting here is what lets the
// cached statement be stepped from the start by the next caller of prepared().
Connection::Prepared::~Prepared() {
  statement_.tryReset();
  try {
    // Clearing the bindings keeps a value bound by this use from leaking into a later use that
    // leaves a parameter unbound.
    statement_.clearBindings();
  } catch (const SQLite::Exception&) {
    // Only a statement already finalised can refuse; the next bind fails then.
  }
}

// The first call for a given SQL text compiles it and stores it in statements_. Later calls reuse
// that compiled statement, so one Prepared for a given text should be live at a time.
Connection::Prepared Connection::prepared(std::string_view sql) {
  auto& slot = statements_[sql];
  if (!slot) slot = std::make_unique<SQLite::Statement>(db_, std::string(sql));
  return Prepared(*slot);
}

// OPEN_URI lets the path be a file: URI with query options. OPEN_NOMUTEX drops SQLite's
// per-connection mutex, so this connection must be used from one thread at a time.
Connection::Connection(const std::string& path)
    : db_(path,
          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
          kBusyTimeoutMs) {
  // Turns on extended result codes, so exceptions carry the detailed code (for example a specific
  // busy or I/O variant) instead of only the primary one.
  sqlite3_extended_result_codes(db_.getHandle(), 1);
}

std::string Connection::use_write_ahead_log() {
  // Returns the mode SQLite actually reports. This can be something other than wal, for example
  // for an in-memory database, so callers can check whether the switch happened.
  std::string mode = db_.execAndGet("PRAGMA journal_mode=WAL").getString();
  // FULL syncs at each commit, trading write speed for durability of committed transactions under
  // WAL.
  db_.exec("PRAGMA synchronous=FULL");
  return mode;
}

std::int64_t Connection::batch_mark() {
  Prepared query = prepared("PRAGMA user_version");
  if (!query->executeStep()) return 0;
  return query->getColumn(0).getInt64();
}

void Connection::set_batch_mark(std::int64_t mark) {
  // A pragma takes no parameters; the mark is an integer formatted here.
  db_.exec("PRAGMA user_version = " + std::to_string(mark));
}

// ---- batches of reads ----

bool Connection::begin_read() noexcept {
  // Returning false tells the caller that this call opened nothing, so it must not call end_read.
  // An enclosing transaction is left to whoever opened it.
  if (sqlite3_get_autocommit(db_.getHandle()) == 0) return false;  // already in a transaction
  try {
    // A plain BEGIN is deferred: no lock is taken until the first read, and then a consistent view
    // is held until end_read.
    prepared("BEGIN")->exec();
    return true;
  } catch (...) {
    return false;
  }
}

void Connection::end_read() noexcept {
  try {
    // If the commit fails and the transaction is still open, it is rolled back so the connection
    // does not stay inside a read transaction.
    prepared("COMMIT")->exec();
  } catch (...) {
    if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
      sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
}

// ---- batches of writes ----

void Connection::begin_write() {
  // IMMEDIATE takes the write lock at once, so a conflicting writer fails here within the busy
  // timeout instead of partway through the batch.
  prepared("BEGIN IMMEDIATE")->exec();
}

void Connection::commit_write() {
  prepared("COMMIT")->exec();
}

// Safe to call with no transaction open; it does nothing when autocommit is already on.
void Connection::rollback_write() noexcept {
  if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
    sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// ---- start-up work ----

std::vector<std::string> Connection::column_names(std::string_view table) {
  std::vector<std::string> names;
  SQLite::Statement query(db_, fmt::format("PRAGMA table_info({})", table));
  while (true) {
    try {
      if (!query.executeStep()) break;
    } catch (const SQLite::Exception&) {
      break;  // a row that cannot be stepped to holds no column name
    }
    // Column 1 of table_info is the column's name.
    const SQLite::Column name = query.getColumn(1);
    if (name.isText()) names.push_back(name.getString());
  }
  return names;
}

// Handles databases whose key column is still called entry_id. A table with only entry_id is
// renamed in place. A table with neither column, or one that does not exist yet, is left alone.
void Connection::rename_legacy_key_column(std::string_view table) {
  const std::vector<std::string> names = column_names(table);
  const bool has_legacy = std::ranges::find(names, "entry_id") != names.end();
  if (!has_legacy) return;
  // If both columns are present, renaming would collide, so start-up stops with an error instead
  // of choosing which one to keep.
  if (std::ranges::find(names, "subject") != names.end()) {
    throw SQLite::Exception(
        fmt::format("cannot migrate table {}: it has both the legacy key column entry_id and "
                    "the column subject; remove one of them by hand",
                    table),
        SQLITE_ERROR);
  }
  db_.exec(fmt::format("ALTER TABLE {} RENAME COLUMN entry_id TO subject", table));
  sqlite_log().debug("Migrated legacy entry_id key column to subject table={}", table);
}

void Connection::add_missing_column(std::string_view table, std::string_view column,
                                    std::string_view declaration) {
  // Checks that the table exists first. A fresh database has no token_balances yet, and kSchema
  // will create it with the column already declared.
  Prepared exists = prepared("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  exists->bind(1, std::string(table));
  if (!exists->executeStep()) return;
  const std::vector<std::string> names = column_names(table);
  if (std::ranges::find(names, column) != names.end()) return;
  db_.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
  sqlite_log().debug("Added missing column table={} column={}", table, column);
}

void Connection::init_schema() {
  // Runs before kSchema: on an existing file the CREATE TABLE IF NOT EXISTS statements leave these
  // tables as they are, so their columns must be fixed here.
  for (std::string_view table : {"cooldowns", "daily_overrides", "token_balances"}) {
    rename_legacy_key_column(table);
  }
  add_missing_column("token_balances", "ratcheted", "INTEGER NOT NULL DEFAULT 0");
  db_.exec(kSchema);
  sqlite_log().debug("Store schema initialized");
}

// ---- audit ----

std::int64_t Connection::append_audit(const std::string& timestamp, const std::string& event_json) {
  Prepared insert = prepared("INSERT INTO audit_log (timestamp, event_json) VALUES (?, ?)");
  insert->bind(1, timestamp);
  insert->bind(2, event_json);
  insert->exec();
  // The row id of the insert just executed on this connection; AUTOINCREMENT keeps ids from being
  // reused after deletions.
  const std::int64_t id = db_.getLastInsertRowid();
  sqlite_log().debug("Audit event appended event_id={}", id);
  return id;
}

// Newest first by id. A negative limit is treated by SQLite as no limit.
std::vector<AuditRow> Connection::recent_audits(std::int64_t limit) {
  Prepared query =
      prepared("SELECT id, timestamp, event_json FROM audit_log ORDER BY id DESC LIMIT ?");
  query->bind(1, limit);
  std::vector<AuditRow> rows;
  while (query->executeStep()) {
    rows.push_back({int_column(query->getColumn(0)), text_column(query->getColumn(1)),
                    text_column(query->getColumn(2))});
  }
  return rows;
}

// ---- usage ----

std::int64_t Connection::usage(const std::string& entry_id, const std::string& day) {
  Prepared query = prepared("SELECT duration_secs FROM usage WHERE entry_id = ? AND day = ?");
  query->bind(1, entry_id);
  query->bind(2, day);
  // A missing row means no usage recorded for that day, reported as 0.
  if (!query->executeStep()) return 0;
  return int_column(query->getColumn(0));
}

void Connection::add_usage(const std::string& entry_id, const std::string& day, std::int64_t secs) {
  // The CASE saturates at the largest 64-bit integer instead of overflowing. Example: a stored
  // value of max-10 plus 20 meets max-10 > max-20, so the stored value becomes max.
  Prepared upsert = prepared(
      "INSERT INTO usage (entry_id, day, duration_secs)\n"
      "VALUES (?, ?, ?)\n"
      "ON CONFLICT(entry_id, day)\n"
      "DO UPDATE SET duration_secs = CASE\n"
      "WHEN duration_secs > 9223372036854775807 - excluded.duration_secs\n"
      "THEN 9223372036854775807\n"
      "ELSE duration_secs + excluded.duration_secs END");
  upsert->bind(1, entry_id);
  upsert->bind(2, day);
  upsert->bind(3, secs);
  upsert->exec();
  sqlite_log().debug("Usage added entry_id={} day={} added_secs={}", entry_id, day, secs);
}

// Both bounds are inclusive and compared as text, so the day strings must sort in date order for
// the range to mean a date range.
std::vector<std::pair<std::string, std::int64_t>> Connection::usage_range(
    const std::string& entry_id, const std::string& from, const std::string& to) {
  Prepared query = prepared(
      "SELECT day, duration_secs FROM usage WHERE entry_id = ? AND day >= ? "
      "AND day <= ? ORDER BY day ASC");
  query->bind(1, entry_id);
  query->bind(2, from);
  query->bind(3, to);
  std::vector<std::pair<std::string, std::int64_t>> rows;
  while (query->executeStep()) {
    rows.emplace_back(text_column(query->getColumn(0)), int_column(query->getColumn(1)));
  }
  return rows;
}

std::vector<std::pair<std::string, std::int64_t>> Connection::usage_for_day(
    const std::string& day) {
  Prepared query = prepared("SELECT entry_id, duration_secs FROM usage WHERE day = ?");
  query->bind(1, day);
  std::vector<std::pair<std::string, std::int64_t>> rows;
  while (query->executeStep()) {
    rows.emplace_back(text_column(query->getColumn(0)), int_column(query->getColumn(1)));
  }
  return rows;
}

// ---- token balances ----

std::optional<TokenRow> Connection::read_token_row(const std::string& subject) {
  Prepared query =
      prepared("SELECT balance_secs, updated_day, ratcheted FROM token_balances WHERE subject = ?");
  query->bind(1, subject);
  if (!query->executeStep()) return std::nullopt;
  // A ratcheted value of any non-zero integer reads as true.
  return TokenRow{int_column(query->getColumn(0)), text_column(query->getColumn(1)),
                  int_column(query->getColumn(2)) != 0};
}

// Replaces all three values of an existing row; nothing is accumulated here.
void Connection::write_token_row(const std::string& subject, std::int64_t balance_secs,
                                 const std::string& day, bool ratcheted) {
  Prepared upsert = prepared(
      "INSERT INTO token_balances (subject, balance_secs, updated_day, "
      "ratcheted)\n"
      "VALUES (?, ?, ?, ?)\n"
      "ON CONFLICT(subject)\n"
      "DO UPDATE SET\n"
      "balance_secs = excluded.balance_secs,\n"
      "updated_day = excluded.updated_day,\n"
      "ratcheted = excluded.ratcheted");
  upsert->bind(1, subject);
  upsert->bind(2, balance_secs);
  upsert->bind(3, day);
  upsert->bind(4, ratcheted ? 1 : 0);
  upsert->exec();
}

TokenCount Connection::token_state(const std::string& subject, const std::string& today,
                                   bool carry_over) {
  return counting_balance(read_token_row(subject), today, carry_over);
}

// The read, the adjustment and the write share one savepoint, so no other write on this
// connection's transaction can fall between them. The row is always restamped with today.
TokenCount Connection::adjust_token_balance(const std::string& subject, const std::string& today,
                                            bool carry_over, std::int64_t delta_secs) {
  TransactionGuard transaction(db_);
  const TokenCount current = counting_balance(read_token_row(subject), today, carry_over);
  const TokenCount stored = traits::adjusted_balance(current, delta_secs);
  write_token_row(subject, stored.balance_secs, today, stored.ratcheted);
  transaction.commit();
  sqlite_log().debug(
      "Token balance adjusted subject={} day={} delta_secs={} balance_secs={} ratcheted={}",
      subject, today, delta_secs, stored.balance_secs, stored.ratcheted);
  return stored;
}

void Connection::set_token_ratchet(const std::string& subject, const std::string& today,
                                   bool carry_over) {
  TransactionGuard transaction(db_);
  const std::optional<TokenRow> row = read_token_row(subject);
  const TokenCount current = counting_balance(row, today, carry_over);
  // Nothing changes when the counted balance is not positive or the row is already ratcheted.
  // Returning without commit lets the guard undo the empty savepoint.
  if (current.balance_secs <= 0 || current.ratcheted) return;  // the guard rolls back
  // Writes the raw stored balance, not the clamped count, with today's stamp, so a carried-over
  // row is moved to today.
  write_token_row(subject, row->balance_secs, today, true);
  transaction.commit();
  sqlite_log().debug("Token gate ratcheted open subject={} day={}", subject, today);
}

std::pair<TokenCount, bool> Connection::apply_token_settlement(
    const traits::TokenSettlement& settlement, const std::string& subject, const std::string& day,
    const std::string& forget_before) {
  TransactionGuard transaction(db_);
  // A keyed settlement is applied at most once: its key is recorded in token_settlements in the
  // same savepoint as the balance write.
  const bool keyed = !settlement.key.empty();  // empty: an administrator's adjustment
  if (keyed) {
    Prepared recorded = prepared("SELECT 1 FROM token_settlements WHERE key = ?");
    recorded->bind(1, settlement.key);
    // A key already recorded returns the current count and false without writing anything.
    if (recorded->executeStep()) {
      const TokenCount current =
          counting_balance(read_token_row(subject), day, settlement.carry_over);
      sqlite_log().debug("Token settlement already recorded key={}", settlement.key);
      return {current, false};  // the guard ends the transaction
    }
  }
  const TokenCount current = counting_balance(read_token_row(subject), day, settlement.carry_over);
  const TokenCount stored = traits::settled_balance(current, settlement);
  write_token_row(subject, stored.balance_secs, day, stored.ratcheted);
  if (keyed) {
    Prepared record = prepared("INSERT INTO token_settlements (key, day) VALUES (?, ?)");
    record->bind(1, settlement.key);
    record->bind(2, day);
    record->exec();
  }
  // Prunes records whose day sorts before forget_before. After that, a key from those days is no
  // longer recognised as already applied. This runs on every applied settlement, keyed or not.
  Prepared forget = prepared("DELETE FROM token_settlements WHERE day < ?");
  forget->bind(1, forget_before);
  forget->exec();
  transaction.commit();
  sqlite_log().debug(
      "Token settlement applied subject={} day={} key={} delta_secs={} balance_secs={} "
      "ratcheted={}",
      subject, day, settlement.key, settlement.delta_secs, stored.balance_secs, stored.ratcheted);
  return {stored, true};
}

// ---- cooldowns ----

std::optional<std::string> Connection::cooldown_until(const std::string& subject) {
  Prepared query = prepared("SELECT until FROM cooldowns WHERE subject = ?");
  query->bind(1, subject);
  if (!query->executeStep()) return std::nullopt;
  return text_column(query->getColumn(0));
}

void Connection::set_cooldown_until(const std::string& subject, const std::string& until) {
  Prepared upsert = prepared(
      "INSERT INTO cooldowns (subject, until)\n"
      "VALUES (?, ?)\n"
      "ON CONFLICT(subject)\n"
      "DO UPDATE SET until = excluded.until");
  upsert->bind(1, subject);
  upsert->bind(2, until);
  upsert->exec();
  sqlite_log().debug("Cooldown set subject={} until={}", subject, until);
}

void Connection::clear_cooldown(const std::string& subject) {
  Prepared remove = prepared("DELETE FROM cooldowns WHERE subject = ?");
  remove->bind(1, subject);
  remove->exec();
}

// Unlike the other readers, this one skips a badly typed row instead of throwing, so one damaged
// subject does not hide every other cooldown.
std::vector<std::pair<std::string, std::string>> Connection::cooldowns() {
  Prepared query = prepared("SELECT subject, until FROM cooldowns");
  std::vector<std::pair<std::string, std::string>> rows;
  while (query->executeStep()) {
    const SQLite::Column subject = query->getColumn(0);
    const SQLite::Column until = query->getColumn(1);
    // A row of another type is one subject's damage: it costs only that row.
    if (!subject.isText() || !until.isText()) continue;
    rows.emplace_back(subject.getString(), until.getString());
  }
  return rows;
}

// ---- snapshot ----

std::optional<std::string> Connection::snapshot_json() {
  // The CHECK (id = 1) in the schema keeps at most one snapshot row.
  Prepared query = prepared("SELECT snapshot_json FROM snapshot WHERE id = 1");
  if (!query->executeStep()) return std::nullopt;
  return text_column(query->getColumn(0));
}

void Connection::save_snapshot_json(const std::string& json) {
  Prepared upsert = prepared(
      "INSERT INTO snapshot (id, snapshot_json)\n"
      "VALUES (1, ?)\n"
      "ON CONFLICT(id)\n"
      "DO UPDATE SET snapshot_json = excluded.snapshot_json");
  upsert->bind(1, json);
  upsert->exec();
  sqlite_log().debug("Snapshot saved");
}

// A liveness probe: any failure, including a locked or broken database, reads as false instead of
// throwing.
bool Connection::answers() noexcept {
  try {
    Prepared query = prepared("SELECT 1");
    return query->executeStep();
  } catch (...) {
    return false;
  }
}

// ---- daily overrides ----

namespace {

// Stored integers other than 0 read as true; NULL means the override leaves availability unset.
std::optional<bool> optional_flag(const SQLite::Column& column) {
  const std::optional<std::int64_t> value = optional_int_column(column);
  if (!value) return std::nullopt;
  return *value != 0;
}

}  // namespace

std::optional<OverrideRow> Connection::daily_override(const std::string& subject,
                                                      const std::string& date) {
  Prepared query = prepared(
      "SELECT availability, quota_delta_seconds, created_at, updated_at FROM "
      "daily_overrides WHERE subject = ? AND date = ?");
  query->bind(1, subject);
  query->bind(2, date);
  if (!query->executeStep()) return std::nullopt;
  return OverrideRow{subject, optional_flag(query->getColumn(0)),
                     optional_int_column(query->getColumn(1)), text_column(query->getColumn(2)),
                     text_column(query->getColumn(3))};
}

std::string Connection::upsert_daily_override(const std::string& subject, const std::string& date,
                                              std::optional<bool> availability,
                                              std::optional<std::int64_t> quota_delta_seconds,
                                              const std::string& now) {
  // created_at is missing from the SET list, so a later upsert keeps the first creation time and
  // changes only updated_at and the two values.
  Prepared upsert = prepared(
      "INSERT INTO daily_overrides (subject, date, availability, quota_delta_seconds, "
      "created_at, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(subject, date) DO UPDATE SET\n"
      "availability = excluded.availability,\n"
      "quota_delta_seconds = excluded.quota_delta_seconds,\n"
      "updated_at = excluded.updated_at");
  upsert->bind(1, subject);
  upsert->bind(2, date);
  if (availability) {
    upsert->bind(3, *availability ? 1 : 0);
  } else {
    // Binding with no value stores NULL. Passing an empty optional therefore clears a value
    // previously set for that day instead of keeping it.
    upsert->bind(3);
  }
  if (quota_delta_seconds) {
    upsert->bind(4, *quota_delta_seconds);
  } else {
    upsert->bind(4);
  }
  upsert->bind(5, now);
  upsert->bind(6, now);
  upsert->exec();

  // Reads the row back because the upsert alone does not say whether the existing created_at or
  // the new one was kept.
  Prepared query =
      prepared("SELECT created_at FROM daily_overrides WHERE subject = ? AND date = ?");
  query->bind(1, subject);
  query->bind(2, date);
  if (!query->executeStep()) {
    throw SQLite::Exception("Query returned no rows", SQLITE_NOTFOUND);
  }
  std::string created_at = text_column(query->getColumn(0));
  sqlite_log().debug("Daily override upserted subject={} date={}", subject, date);
  return created_at;
}

bool Connection::clear_daily_override(const std::string& subject, const std::string& date) {
  Prepared remove = prepared("DELETE FROM daily_overrides WHERE subject = ? AND date = ?");
  remove->bind(1, subject);
  remove->bind(2, date);
  // exec returns the number of rows changed; with the (subject, date) key it is 0 or 1.
  const bool deleted = remove->exec() > 0;
  sqlite_log().debug("Daily override cleared subject={} date={} deleted={}", subject, date,
                     deleted);
  return deleted;
}

std::vector<OverrideRow> Connection::list_daily_overrides(const std::string& date) {
  Prepared query = prepared(
      "SELECT subject, availability, quota_delta_seconds, created_at, "
      "updated_at FROM daily_overrides WHERE date = ?");
  query->bind(1, date);
  std::vector<OverrideRow> rows;
  while (query->executeStep()) {
    rows.push_back({text_column(query->getColumn(0)), optional_flag(query->getColumn(1)),
                    optional_int_column(query->getColumn(2)), text_column(query->getColumn(3)),
                    text_column(query->getColumn(4))});
  }
  return rows;
}

// ---- settings ----

std::optional<std::string> Connection::setting(const std::string& key) {
  Prepared query = prepared("SELECT value FROM settings WHERE key = ?");
  query->bind(1, key);
  if (!query->executeStep()) return std::nullopt;
  return text_column(query->getColumn(0));
}

// Overwrites any previous value for the key.
void Connection::set_setting(const std::string& key, const std::string& value) {
  Prepared upsert = prepared(
      "INSERT INTO settings (key, value)\n"
      "VALUES (?, ?)\n"
      "ON CONFLICT(key)\n"
      "DO UPDATE SET value = excluded.value");
  upsert->bind(1, key);
  upsert->bind(2, value);
  upsert->exec();
}

}  // namespace kelvarin_store::sqlite::detail
