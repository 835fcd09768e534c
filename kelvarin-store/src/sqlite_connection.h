#pragma once

// The store's one SQLite connection and the statements it runs, on text,
// integers and flags only. `SqliteStore` owns one `Connection` behind its
// mutex and converts typed values to and from the text forms used here.
//
// Every member throws `SQLite::Exception` on a failure of SQLite or of a result
// column that does not have the expected type; nothing else is thrown on
// purpose. Callers hold the store mutex for the whole call. Values are always
// bound as parameters; the only names spliced into SQL text are the fixed table
// and column names of the schema.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvarin_store/traits.h"

namespace kelvarin_store::sqlite::detail {

struct AuditRow {
  std::int64_t id = 0;
  std::string timestamp;
  std::string event_json;
};

struct TokenRow {
  std::int64_t balance_secs = 0;
  std::string updated_day;
  bool ratcheted = false;
};

// The balance and ratchet that a caller sees after the day rule.
using traits::TokenCount;

struct OverrideRow {
  std::string subject;
  std::optional<bool> availability;
  std::optional<std::int64_t> quota_delta_seconds;
  std::string created_at;
  std::string updated_at;
};

// The day rule shared by the three token operations: a stored row counts when
// balances carry over or it was last written today; a counting row gives its
// balance (never below zero) and its ratchet, anything else zero and open.
TokenCount counting_balance(const std::optional<TokenRow>& row, std::string_view today,
                            bool carry_over);

class Connection {
 public:
  // Opens (creating when missing) the file at `path`, which SQLite reads as a
  // URI when it begins "file:". The busy timeout is 5 s. Does not touch the
  // schema; call `init_schema` next.
  explicit Connection(const std::string& path);

  // The start-up work: legacy key columns renamed, `ratcheted` added, then
  // every missing table and index created. Idempotent.
  void init_schema();
  void rename_legacy_key_column(std::string_view table);
  void add_missing_column(std::string_view table, std::string_view column,
                          std::string_view declaration);

  std::int64_t append_audit(const std::string& timestamp, const std::string& event_json);
  std::vector<AuditRow> recent_audits(std::int64_t limit);

  std::int64_t usage(const std::string& entry_id, const std::string& day);
  void add_usage(const std::string& entry_id, const std::string& day, std::int64_t secs);
  std::vector<std::pair<std::string, std::int64_t>> usage_range(const std::string& entry_id,
                                                                const std::string& from,
                                                                const std::string& to);
  std::vector<std::pair<std::string, std::int64_t>> usage_for_day(const std::string& day);

  std::optional<TokenRow> read_token_row(const std::string& subject);
  void write_token_row(const std::string& subject, std::int64_t balance_secs,
                       const std::string& day, bool ratcheted);
  TokenCount token_state(const std::string& subject, const std::string& today, bool carry_over);
  TokenCount adjust_token_balance(const std::string& subject, const std::string& today,
                                  bool carry_over, std::int64_t delta_secs);
  void set_token_ratchet(const std::string& subject, const std::string& today, bool carry_over);
  // One settlement step in one transaction with the record of its key (see
  // traits::TokenSettlement), keys dated before `forget_before` deleted in
  // the same transaction. A recorded key changes nothing: the second value
  // is then false and the first the counting balance of `day`.
  std::pair<TokenCount, bool> apply_token_settlement(const traits::TokenSettlement& settlement,
                                                     const std::string& subject,
                                                     const std::string& day,
                                                     const std::string& forget_before);

  std::optional<std::string> cooldown_until(const std::string& subject);
  void set_cooldown_until(const std::string& subject, const std::string& until);
  void clear_cooldown(const std::string& subject);
  // Every (subject, until) row whose two values are text.
  std::vector<std::pair<std::string, std::string>> cooldowns();

  std::optional<std::string> snapshot_json();
  void save_snapshot_json(const std::string& json);

  // Puts the file in write-ahead-log mode with every commit flushed to the
  // disk before it returns; answers the journal mode in force then: "wal",
  // "memory" for a database in memory (which keeps its own journal), or the
  // file's earlier mode when SQLite could not switch it (no shared memory
  // for the log, as with the "nolock" and "unix-none" file opens).
  std::string use_write_ahead_log();

  // The header's user version: the mark of the last writer batch committed
  // (see traits::WriteBatch::mark).
  std::int64_t batch_mark();
  void set_batch_mark(std::int64_t mark);

  // True when the database answers "SELECT 1"; never throws.
  bool answers() noexcept;

  std::optional<OverrideRow> daily_override(const std::string& subject, const std::string& date);
  // Inserts or updates the override and answers the stored `created_at` text.
  std::string upsert_daily_override(const std::string& subject, const std::string& date,
                                    std::optional<bool> availability,
                                    std::optional<std::int64_t> quota_delta_seconds,
                                    const std::string& now);
  bool clear_daily_override(const std::string& subject, const std::string& date);
  std::vector<OverrideRow> list_daily_overrides(const std::string& date);

  std::optional<std::string> setting(const std::string& key);
  void set_setting(const std::string& key, const std::string& value);

  SQLite::Database& database() { return db_; }

  // A read-only transaction of a batch of reads (SqliteStore::read_batch):
  // begins one when none is open (false when it could not); commits it, and
  // rolls it back when the commit fails. Never throw.
  bool begin_read() noexcept;
  void end_read() noexcept;

  // The transaction of a batch of writes (SqliteStore::write_batch): begins
  // it, taking the database's write lock at once; commits it; rolls it back
  // when one is open (never throws).
  void begin_write();
  void commit_write();
  void rollback_write() noexcept;

 private:
  // A statement of the cache in use. When the guard goes away the statement
  // is reset (a query gives up its read of the database) and its parameters
  // are cleared, so nothing carries over to the next use.
  class Prepared {
   public:
    explicit Prepared(SQLite::Statement& statement) : statement_(statement) {}
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared();
    SQLite::Statement* operator->() { return &statement_; }

   private:
    SQLite::Statement& statement_;
  };

  // The statement for `sql`, compiled on its first use and kept for the life
  // of the connection: every evaluation of the engine runs the same few
  // queries for every entry, and compiling them again each time cost more
  // than running them. `sql` must be a string literal.
  Prepared prepared(std::string_view sql);

  std::vector<std::string> column_names(std::string_view table);

  SQLite::Database db_;
  // Declared after db_: the statements are finalised before the connection
  // closes.
  std::unordered_map<std::string_view, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace kelvarin_store::sqlite::detail
