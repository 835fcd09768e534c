#pragma once

// `SqliteStore`: the `Store` on one SQLite database file ("kelvarind.db").
//
// `open` creates the file when it is missing, renames the legacy key column
// "entry_id" of `cooldowns`, `daily_overrides` and `token_balances` to
// "subject", adds `token_balances.ratcheted` when missing and creates every
// missing table and index (so an earlier file gains `token_settlements`, the
// keys of applied token settlements). A table that holds both the legacy and the new key
// column stops the start-up with a `Database` error naming the table.
//
// The file is kept in write-ahead-log mode, every commit flushed to the disk
// before it returns (synchronous FULL). The store owns two connections, each
// behind its own mutex: writes go to the writer's connection and run one at
// a time (a write batch holds it for its whole life); reads go to a read
// connection that no write holds, and see what was committed last, never the
// open transaction of a batch. So a read never waits for a batch's writes or
// its flush to the disk, but only in write-ahead-log mode: a database in
// memory, and a file SQLite cannot put in that mode (no shared memory for
// the log, as with a "nolock" URI; `open` logs a warn line "Store file not
// in write-ahead-log mode; reads wait for writes"), have one connection,
// which reads and writes share behind one mutex, so there a read waits for
// a batch and its flush to the disk. A statement that meets a database
// locked by another process waits up to 5 s, then fails with `Database`
// ("database is locked"). Values are always bound as parameters. Writes
// and write batches wait for the disk: never on the daemon's loop thread (in
// builds with thread checks they abort there, see
// kelvarin_util::runtime::check_off_loop); reads may run there (they wait
// for no write only in write-ahead-log mode, see above).
//
// Batches: see read_batch. While one is open the store keeps a read-only
// transaction across reads on the read connection; a write that commits ends
// it, so the next read sees the write.
//
// Broken store: when an operation is interrupted by anything other than a
// SQLite or JSON error (the connection's state is then unknown), the store
// counts as broken from then on: every operation answers a `Database` error
// without touching the database and `is_healthy` answers false (with a warn
// line "Store lock poisoned").

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "kelvarin_store/traits.h"

namespace kelvarin_store::sqlite {

using traits::StoreResult;

class SqliteStore final : public traits::Store {
 public:
  // Opens (creating when missing) the database at `path` and runs the
  // start-up work. The directory must exist. A path with a zero byte fails.
  static StoreResult<std::shared_ptr<SqliteStore>> open(const std::filesystem::path& path);

  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  StoreResult<void> append_audit(audit::AuditEvent event) override;
  StoreResult<std::vector<audit::AuditEvent>> get_recent_audits(std::uint64_t limit) override;
  StoreResult<traits::Duration> get_usage(const traits::EntryId& entry,
                                          const traits::LocalDate& day) override;
  StoreResult<void> add_usage(const traits::EntryId& entry, const traits::LocalDate& day,
                              traits::Duration used) override;
  StoreResult<traits::TokenState> get_token_state(const traits::LimitSubject& subject,
                                                  const traits::LocalDate& today,
                                                  bool carry_over) override;
  StoreResult<traits::TokenState> adjust_token_balance(const traits::LimitSubject& subject,
                                                       const traits::LocalDate& today,
                                                       bool carry_over,
                                                       std::int64_t delta_secs) override;
  StoreResult<void> set_token_ratchet(const traits::LimitSubject& subject,
                                      const traits::LocalDate& today, bool carry_over) override;
  StoreResult<std::optional<traits::LocalDateTime>> get_cooldown_until(
      const traits::LimitSubject& subject) override;
  StoreResult<void> set_cooldown_until(const traits::LimitSubject& subject,
                                       const traits::LocalDateTime& until) override;
  StoreResult<void> clear_cooldown(const traits::LimitSubject& subject) override;
  StoreResult<std::vector<traits::SubjectCooldown>> list_cooldowns() override;
  StoreResult<std::optional<traits::StateSnapshot>> load_snapshot() override;
  StoreResult<void> save_snapshot(const traits::StateSnapshot& snapshot) override;
  bool is_healthy() override;
  StoreResult<std::optional<traits::DailyOverride>> get_daily_override(
      const traits::LimitSubject& subject, const traits::LocalDate& day) override;
  StoreResult<traits::DailyOverride> upsert_daily_override(
      const traits::LimitSubject& subject, const traits::LocalDate& day,
      std::optional<bool> availability, std::optional<std::int64_t> quota_delta_seconds) override;
  StoreResult<bool> clear_daily_override(const traits::LimitSubject& subject,
                                         const traits::LocalDate& day) override;
  StoreResult<std::vector<traits::DailyOverride>> list_daily_overrides(
      const traits::LocalDate& day) override;
  StoreResult<std::optional<std::string>> get_setting(std::string_view key) override;
  StoreResult<void> set_setting(std::string_view key, std::string_view value) override;
  StoreResult<std::vector<traits::DayUsage>> get_usage_range(const traits::EntryId& entry,
                                                             const traits::LocalDate& from,
                                                             const traits::LocalDate& to) override;
  StoreResult<std::vector<traits::EntryUsage>> get_all_usage_for_date(
      const traits::LocalDate& day) override;
  StoreResult<traits::TokenSettlementOutcome> apply_token_settlement(
      const traits::TokenSettlement& settlement) override;
  // While a batch is open, the first read begins a read-only transaction
  // that later reads share; a committed write, or the end of the last batch,
  // ends it.
  traits::ReadBatch read_batch() override;
  // One transaction (BEGIN IMMEDIATE) around the batch's writes; each
  // operation inside keeps its own all-or-nothing rule within it.
  StoreResult<std::unique_ptr<traits::WriteBatch>> write_batch() override;
  // The mark is the header's user version, set back to zero by `open`.
  StoreResult<std::optional<std::uint32_t>> batch_mark() override;

 private:
  struct Impl;
  class Batch;
  friend struct SqliteStoreTestAccess;  // defined by the store's own tests only

  explicit SqliteStore(std::unique_ptr<Impl> impl);

  enum class Access : std::uint8_t { Read, Write };
  // Runs `work` under the mutex with the error mapping and the broken mark.
  // A read joins the batch's shared read; a write ends it first.
  template <class T, class Work>
  StoreResult<T> run(Access access, Work&& work);
  template <class T, class Work>
  StoreResult<T> run(Work&& work) {
    return run<T>(Access::Write, std::forward<Work>(work));
  }
  // The same frame for arbitrary work on the connection; the tests use it to
  // interrupt an operation abnormally.
  StoreResult<void> run_for_test(const std::function<void()>& work);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarin_store::sqlite
