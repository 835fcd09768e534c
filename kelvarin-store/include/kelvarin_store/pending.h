#pragma once

// `PendingWritesStore`: a `Store` in front of another one (the daemon's
// SqliteStore) that loses none of the writes the daemon makes on its own
// when the database cannot take them (disk full, file replaced or made
// read-only, data directory removed).
//
// Kept writes: append_audit, add_usage, set_cooldown_until,
// apply_token_settlement and save_snapshot. While nothing is pending each is
// written through at once. One that fails with a database error is logged
// at error level with the store's text ("Store write failed; kept to
// retry") and kept in memory; while anything is kept, every later write of
// these kinds is kept behind it without being tried, so the queue holds them
// in call order. Each kept write answers the error that keeps the queue
// waiting (the caller learns that it is not written yet); it is written
// later with its own arguments, so records keep their timestamps and usage
// its day. A write the store refuses for its content (a JSON error) would
// fail again on every retry: it is logged and dropped, never kept.
//
// retry_pending writes the queue in order, at most once per retry interval,
// and stops at the first failure; a retried token settlement whose key the
// store recorded already (its earlier commit took effect after all) is
// recognised by the store and not applied twice. The same failure again
// logs nothing more; a different one logs again; once the queue is empty
// after a failure one line says so ("Store writes recovered").
//
// A new snapshot replaces a kept snapshot only when that snapshot is the
// last write in the queue, so a snapshot never overtakes the writes kept
// before it.
//
// Reads see the kept writes as if they were written: get_usage,
// get_all_usage_for_date and get_usage_range add the kept usage of the same
// entry and day; get_cooldown_until answers the newest kept cooldown of the
// subject, and list_cooldowns does so for every subject with one;
// get_token_state applies the subject's kept settlements in order on the
// stored balance with the store's own rules; get_recent_audits puts the
// kept records (id 0) first. So quota, cooldowns and token gates count what
// the database has not taken yet. load_snapshot and every other read pass
// through (the forwarding base).
//
// Writes an administrator makes (overrides, settings, adjust_token_balance,
// set_token_ratchet, clear_cooldown, and a token settlement with an empty
// key: an adjustment applied whole) go through at once and answer their
// error to the caller. The token and cooldown ones must not overtake kept
// writes of the same subject: when such writes are kept they try the queue
// first and answer its error when it cannot be written.
//
// is_healthy is false while anything is kept. The queue holds at most
// `max_pending` writes; beyond that the oldest kept audit record is dropped
// (logged once per outage). On destruction the queue is tried once more and
// whatever is left is logged at error level as lost.
//
// The writer (start_writer .. stop_writer): the daemon's loop must not wait
// for the disk. While the writer runs, every kept write is queued and
// answered at once (success, or the error of an outage in progress), and a
// thread of this store writes the queue in call order, at most `max_batch`
// writes to one batch of the inner store (Store::write_batch: one flush of
// the disk for all of them). Reads count queued writes exactly as kept
// ones, and never twice: a write counts from the queue until the batch
// that holds it has committed, and the writer marks that while the inner
// store's batch still holds it. A failed batch is kept whole, logged as
// above, and tried again by retry_pending; a refused write inside a
// committed batch is dropped. A token settlement queued answers `applied`
// and the balance counted with it. The administrator's token and cooldown
// writes that must not overtake queued writes of their subject wait for the
// writer to write those first (answering its error when it cannot), and so
// does flush. stop_writer writes what is queued (one more try after a
// failure), ends the thread and goes back to writing at once; destruction
// stops the writer first.
//
// Threads: every member may be called from any thread; one mutex of this
// store guards the queue. Kept writes and reads hold it for the whole call,
// reads around their calls into the inner store (lock order: this store,
// then the inner one). The writer thread never holds it while it calls the
// inner store, and neither do the administrator's writes: they hold it only
// while they wait for the writer, and call the inner store after releasing
// it. The inner store must not call back.
//
// With the writer running, neither kept writes nor reads wait for the disk,
// as long as the inner store's reads wait for no write: reads go to its read
// side, which for a `SqliteStore` is a connection of its own only in
// write-ahead-log mode. Without that mode (see sqlite.h) its reads share the
// writer's connection and mutex, so a read waits for the batch the writer is
// committing and its flush to the disk.
//
// Waiting: the administrator's writes, flush, stop_writer, write_batch and
// every write made at once (no writer running) wait for the disk or for the
// writer. They must not run on the daemon's loop thread: in builds with
// thread checks each aborts there (kelvarin_util::runtime::check_off_loop).
// Callers on the loop run them on the blocking pool.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "kelvarin_store/forwarding.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/time.h"

namespace kelvarin_store::pending {

using kelvarin_util::time::MonotonicInstant;
using traits::StoreResult;

class PendingWritesStore final : public forwarding::ForwardingStore {
 public:
  struct Options {
    // The least time between two retries of the queue.
    traits::Duration retry_interval = traits::Duration::from_secs(2);
    // The most writes kept; beyond it the oldest kept audit record goes.
    std::size_t max_pending = 10'000;
    // The most queued writes the writer puts in one batch.
    std::size_t max_batch = 256;
  };

  explicit PendingWritesStore(std::shared_ptr<traits::Store> inner);
  PendingWritesStore(std::shared_ptr<traits::Store> inner, Options options);
  ~PendingWritesStore() override;
  PendingWritesStore(const PendingWritesStore&) = delete;
  PendingWritesStore& operator=(const PendingWritesStore&) = delete;

  // Writes the kept writes in order when the retry interval has passed since
  // the last try (the first call after a failure only starts the interval),
  // stopping at the first failure. `now` is a monotonic reading; the daemon
  // calls this at every tick of its main loop.
  void retry_pending(MonotonicInstant now);
  // Writes the kept writes now, whatever the interval; true when none is
  // left.
  bool flush();
  // How many writes are kept or queued.
  std::size_t pending_count() const;

  // Starts the writer thread (nothing when it runs).
  void start_writer();
  // Writes what is queued, ends the writer thread and writes at once from
  // then on (nothing when no writer runs).
  void stop_writer();

  // The inner store's batch: the writes that go through at once join it;
  // kept writes follow their own rule.
  StoreResult<std::unique_ptr<traits::WriteBatch>> write_batch() override;
  // None: the reads of this store count the queued writes, so a mark of the
  // inner store's says nothing about them.
  StoreResult<std::optional<std::uint32_t>> batch_mark() override;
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
  StoreResult<traits::DailyOverride> upsert_daily_override(
      const traits::LimitSubject& subject, const traits::LocalDate& day,
      std::optional<bool> availability, std::optional<std::int64_t> quota_delta_seconds) override;
  StoreResult<bool> clear_daily_override(const traits::LimitSubject& subject,
                                         const traits::LocalDate& day) override;
  StoreResult<void> set_setting(std::string_view key, std::string_view value) override;
  StoreResult<std::vector<traits::DayUsage>> get_usage_range(const traits::EntryId& entry,
                                                             const traits::LocalDate& from,
                                                             const traits::LocalDate& to) override;
  StoreResult<std::vector<traits::EntryUsage>> get_all_usage_for_date(
      const traits::LocalDate& day) override;
  StoreResult<traits::TokenSettlementOutcome> apply_token_settlement(
      const traits::TokenSettlement& settlement) override;

 private:
  struct Usage {
    traits::EntryId entry;
    traits::LocalDate day;
    traits::Duration used;
  };
  struct Cooldown {
    traits::LimitSubject subject;
    traits::LocalDateTime until;
  };
  using Write = std::variant<audit::AuditEvent, Usage, Cooldown, traits::TokenSettlement,
                             traits::StateSnapshot>;
  // A write in the queue and its place in call order (from 1).
  struct Kept {
    std::uint64_t seq = 0;
    Write write;
  };
  // What the writer's try of a batch came to.
  struct BatchOutcome {
    std::optional<StoreError> error;                            // none: committed
    std::uint64_t failed_seq = 0;                               // the write the error belongs to
    std::vector<std::pair<std::uint64_t, StoreError>> refused;  // dropped for their content
  };

  // "write=usage entry_id=... day=..." for log lines.
  static std::string describe(const Write& write);
  // The write to the inner store, as its caller made it.
  StoreResult<void> write_through(const Write& write);

  // The rest holds the mutex, but for the writer's batch.
  // A kept write: queued for the writer, kept behind earlier ones, or written
  // now; answers as the write itself answers.
  StoreResult<void> keep_or_write(Write write);
  // When writes are kept, keeps `write` behind them (a snapshot right after
  // a kept snapshot replaces it) and answers the error they wait on; none
  // when it may be tried now.
  std::optional<StoreError> wait_behind(Write&& write);
  // A write tried now failed with `error`: kept, or dropped when the store
  // refuses it for its content; logged.
  void failed_now(Write&& write, const StoreError& error);
  // Appends to the queue (a snapshot right after a snapshot the writer has
  // not taken replaces it), dropping the oldest kept audit record beyond the
  // limit that the writer has not taken.
  void keep(Write write);
  // The error line of a failure, once while the failure stays the same.
  void log_failure(const Write& write, const StoreError& error);
  // The queue in order until the first failure; true when it is empty.
  bool drain();
  // When a kept write of the token balance (`tokens`) or the cooldown of
  // `subject` waits, the queue is written first; the error when such a
  // write still waits.
  std::optional<StoreError> blocked_by_kept(std::unique_lock<std::mutex>& lock,
                                            const traits::LimitSubject& subject, bool tokens);
  // blocked_by_kept under a lock of its own, released when it answers.
  std::optional<StoreError> wait_for_subject(const traits::LimitSubject& subject, bool tokens);
  // Asks the writer for a try now and waits until `done` holds or a try
  // after the request has failed.
  template <class Done>
  void wait_for_writer(std::unique_lock<std::mutex>& lock, Done done);
  // Answers `read(after)` computed so that it counts the queued writes with
  // a place above `after` and the inner store holds exactly those up to it.
  template <class Read>
  auto consistent(Read read);
  // The place of the last write of the last batch the inner store's reads
  // see now, from its batch mark; none when it keeps no marks, cannot say,
  // or no batch of this store's writer is marked yet.
  std::optional<std::uint64_t> marked_upto();

  // The writer thread.
  void write_queue();
  // Writes `batch` to one batch of the inner store; holds no mutex of ours.
  BatchOutcome write_batch_now(const std::vector<Kept>& batch);
  // Takes the outcome of the batch that ends at `last` into the queue.
  void finish_batch(std::uint64_t last, BatchOutcome outcome);
  // Logs the end of an outage once the queue is empty after one.
  void note_recovered();

  Options options_;

  mutable std::mutex mutex_;
  std::deque<Kept> queue_;
  std::uint64_t next_seq_ = 1;
  // Every write up to this place is in the inner store or dropped. Set by
  // the writer while the inner store's batch still holds it; read by readers
  // on both sides of an inner read.
  std::atomic<std::uint64_t> written_upto_{0};
  // The writer's batch in flight ends here: those writes stay as they are.
  std::uint64_t taken_upto_ = 0;
  // The failure that keeps the queue waiting (answered to writes kept behind it).
  std::optional<StoreError> waiting_on_;
  // The failure text logged last in this outage; none outside an outage.
  std::optional<std::string> logged_failure_;
  bool logged_overflow_ = false;
  std::size_t dropped_audits_ = 0;
  std::size_t written_ = 0;  // kept writes written in this outage
  // When the next retry may run; none: set by the next retry_pending call.
  std::optional<MonotonicInstant> next_retry_;

  // The writer.
  bool writer_on_ = false;
  bool stopping_ = false;
  bool retry_now_ = false;     // try the queue although an outage waits
  std::uint64_t batches_ = 0;  // batches tried, for waiters
  std::condition_variable work_;
  std::condition_variable done_;
  std::thread writer_;
};

}  // namespace kelvarin_store::pending
