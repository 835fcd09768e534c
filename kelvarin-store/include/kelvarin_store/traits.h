#pragma once

// The persistence interface of the daemon and the values that cross it.
//
// `Store` is held through `std::shared_ptr<Store>` by the core engine, the
// daemon and the management service; its one real implementation is
// `kelvarin_store::sqlite::SqliteStore`, a test double is
// `kelvarin_testsupport::FakeStore`. The store knows no policy: which day is
// today, whether a balance carries over and which subject is token-gated are
// decided by the caller and passed in.
//
// Threads: every operation may be called from any thread; implementations
// serialise them behind a mutex of their own, held for the whole operation,
// and never call out while holding it. Callers that hold the engine lock may
// call the store (lock order: engine, then store), never the reverse.
//
// Errors: every operation except `is_healthy` answers its result or a
// `StoreError`; nothing throws. The store never logs its failures.
//
// Durations: the store keeps whole seconds. A duration handed in loses its
// fraction; a duration handed out has zero nanoseconds.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_store/audit.h"
#include "kelvarin_store/error.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_store::traits {

using kelvarin_api::types::DailyOverride;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;

template <class T>
using StoreResult = std::expected<T, StoreError>;

// A subject's token balance after the day rule: the balance (never negative)
// and whether the gate has already opened for it.
struct TokenState {
  Duration balance;
  bool ratcheted = false;

  friend bool operator==(const TokenState&, const TokenState&) = default;
};

// Whole seconds as every Store keeps them, and the arithmetic on them.

// `d` in whole seconds, at most the largest int64.
std::int64_t whole_secs(Duration d);
// Stored seconds as a duration; a negative count reads as zero.
Duration secs_duration(std::int64_t secs);
// a + b, held at the int64 limits.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// A token balance in stored seconds.
struct TokenCount {
  std::int64_t balance_secs = 0;
  bool ratcheted = false;
};
// The balance `Store::adjust_token_balance` stores: `delta_secs` added to the
// counting balance (saturating), never below zero, the ratchet kept only
// while the result is above zero.
TokenCount adjusted_balance(TokenCount counting, std::int64_t delta_secs);

// The running program of a snapshot's session: enough for a later run of the
// daemon to find it again (the pid and the program's start time, so that a
// reused pid is never taken for it) and to run its kind's own stop step.
struct SessionProcess {
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  std::uint64_t start_ticks = 0;  // clock ticks since boot; 0: unknown
  std::string kill_key;
  std::optional<std::string> snap_name;
  std::optional<std::string> flatpak_app_id;
  std::optional<std::uint32_t> steam_app_id;

  friend bool operator==(const SessionProcess&, const SessionProcess&) = default;
};

// The session running at the moment of a `StateSnapshot`.
struct SessionSnapshot {
  SessionId session_id;
  EntryId entry_id;
  LocalDateTime started_at;
  std::optional<LocalDateTime> deadline;       // none: the session has no limit
  std::vector<std::uint64_t> warnings_issued;  // thresholds already issued, in seconds
  // None until the program runs (and in snapshots written before it was kept).
  std::optional<SessionProcess> process;
  // The throw-away browser profile to wipe when the session ends; recorded before the program
  // starts. None: nothing to wipe (and in snapshots written before it was kept).
  std::optional<std::string> wipe_profile;

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// A record of the daemon's state at one moment; the store keeps at most one.
struct StateSnapshot {
  LocalDateTime timestamp;
  std::optional<SessionSnapshot> active_session;

  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// Compact JSON, members in declaration order, timestamps RFC 3339 ("Z" at a
// zero offset), an absent session, deadline or process as null. The process
// is written as {"pid","pgid","start_ticks","kill_key","snap_name",
// "flatpak_app_id","steam_app_id"}, absent kind identities as null, and the
// session's "wipe_profile" after it (null: none). Never fails.
std::string write_snapshot_json(const StateSnapshot& snapshot);
// Members in any order, unknown members ignored, every member required but
// "active_session" (missing or null: none) and the session's "process" and
// "wipe_profile" (missing or null: none; snapshots of earlier versions have
// none); a
// "deadline" of null is a session without a limit; a member twice is an
// error, the array form is accepted; timestamps with any offset come back in
// the local zone. The error is the reader's message.
std::expected<StateSnapshot, std::string> read_snapshot_json(std::string_view text);

// One (day, time used) pair of `get_usage_range`.
using DayUsage = std::pair<LocalDate, Duration>;
// One (entry, time used) pair of `get_all_usage_for_date`.
using EntryUsage = std::pair<EntryId, Duration>;
// One (subject, cooldown end) pair of `list_cooldowns`.
using SubjectCooldown = std::pair<LimitSubject, LocalDateTime>;

// A run of reads kept together (Store::read_batch). Move-only; when it goes
// away the store gives the database back.
class ReadBatch {
 public:
  ReadBatch() = default;
  explicit ReadBatch(std::function<void()> end) : end_(std::move(end)) {}
  ReadBatch(ReadBatch&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  ReadBatch& operator=(ReadBatch&&) = delete;
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;
  ~ReadBatch() {
    if (end_) end_();
  }

 private:
  std::function<void()> end_;
};

// A run of writes made durable together (Store::write_batch). While it is
// open the thread that opened it holds the store's writing side: other
// threads' writes wait until it goes away (a store that reads apart from its
// writer, as SqliteStore does, answers reads meanwhile from what was
// committed before). Its writes take effect for this thread at once, but
// reach the disk only with `commit`; a batch that goes away without a
// successful commit takes them all back, as far as the store can.
class WriteBatch {
 public:
  virtual ~WriteBatch() = default;
  // Makes the batch's writes durable, all or none. Call it once.
  virtual StoreResult<void> commit() = 0;
  // Records `mark` (below 2^31) with the batch's writes, so that a reader
  // learns from the store itself which batch its reads saw
  // (Store::batch_mark). The default records nothing.
  virtual StoreResult<void> mark(std::uint32_t mark) {
    (void)mark;
    return {};
  }
};

// One step of a token gate's settlement at a session's end, applied as a
// whole: the delta (a deposit, or a charge when negative) on the counting
// balance of `day`, then the cap, then the ratchet; the row then carries
// `day`. `key` names the step once and for all (the engine: the settlement,
// the gate's subject and the step): a store that has recorded the key
// already applies nothing, so a step retried after a commit whose outcome
// was unknown is not counted twice. Keys are forgotten some weeks after
// their day (kTokenSettlementKeyDays). An empty key is an administrator's
// adjustment (the delta, its cap and ratchet in one step): it is always
// applied and nothing is recorded for it.
struct TokenSettlement {
  std::string key;
  LimitSubject subject;
  LocalDate day;
  bool carry_over = false;
  std::int64_t delta_secs = 0;
  // A balance above this after the delta is brought down to it.
  std::optional<std::int64_t> max_balance_secs;
  // A balance above zero and at least this after the cap is marked
  // ratcheted.
  std::optional<std::int64_t> ratchet_at_secs;

  friend bool operator==(const TokenSettlement&, const TokenSettlement&) = default;
};

// What `Store::apply_token_settlement` answers.
struct TokenSettlementOutcome {
  // The subject's balance after the call, by the day rule on the
  // settlement's day and `carry_over`.
  TokenState state;
  // False when the key was recorded already and nothing changed.
  bool applied = false;

  friend bool operator==(const TokenSettlementOutcome&, const TokenSettlementOutcome&) = default;
};

// How many days a settlement key is kept after its day: a settlement dated
// more than this before the one being applied is forgotten.
inline constexpr std::int64_t kTokenSettlementKeyDays = 35;

// The balance a settlement stores, from the counting balance of its day:
// adjusted_balance by the delta; above `max_balance_secs` (never below zero)
// it comes down to it, the ratchet kept only while that is above zero; then
// a balance above zero and at least `ratchet_at_secs` is ratcheted. The same
// as adjust_token_balance, a second adjust_token_balance for the cap and
// set_token_ratchet one after the other.
TokenCount settled_balance(TokenCount counting, const TokenSettlement& settlement);

class Store {
 public:
  virtual ~Store() = default;

  // -- batches of reads --
  // Until the returned batch goes away, reads may share one read of the
  // database instead of taking it and giving it back around every call: the
  // engine reads a few values for every entry at every tick, and that
  // hand-over cost more than the reads. A write meanwhile ends the shared
  // read first, so writes behave exactly as without a batch. Batches may
  // nest; the batch must not outlive the store. The default shares nothing.
  virtual ReadBatch read_batch() { return {}; }

  // -- batches of writes --
  // Opens a batch of writes (see WriteBatch) for the calling thread: the
  // writes it makes until the batch commits are written with one flush of
  // the disk instead of one each. A write that fails inside a batch may have
  // spoiled the whole batch: drop the batch without committing. The batch
  // must not outlive the store.
  virtual StoreResult<std::unique_ptr<WriteBatch>> write_batch() = 0;
  // The mark of the last committed batch that a read made now sees
  // (WriteBatch::mark), zero before any; none when the store keeps no marks.
  // A store keeps none when its reads wait for a batch's commit.
  virtual StoreResult<std::optional<std::uint32_t>> batch_mark() {
    return std::optional<std::uint32_t>();
  }

  // -- audit trail (append-only) --
  // Stores the record; the database assigns its id, which is not handed back.
  virtual StoreResult<void> append_audit(audit::AuditEvent event) = 0;
  // At most `limit` records, newest first, each with its row id. A stored
  // record that does not read fails the whole call (`Serialization`).
  virtual StoreResult<std::vector<audit::AuditEvent>> get_recent_audits(std::uint64_t limit) = 0;

  // -- usage, keyed by the plain entry id --
  // Zero when nothing was recorded.
  virtual StoreResult<Duration> get_usage(const EntryId& entry, const LocalDate& day) = 0;
  // Adds the whole seconds of `used` to the entry's total for the day.
  virtual StoreResult<void> add_usage(const EntryId& entry, const LocalDate& day,
                                      Duration used) = 0;

  // -- token balances, keyed by subject --
  // The day rule: a stored balance counts when `carry_over` is true or it was
  // last written on `today`; otherwise it reads as zero and not ratcheted.
  virtual StoreResult<TokenState> get_token_state(const LimitSubject& subject,
                                                  const LocalDate& today, bool carry_over) = 0;
  // Adds `delta_secs` (negative to spend) to the counting balance, saturating;
  // never stores less than zero; keeps the ratchet only while the new balance
  // is above zero; the row then carries `today`. Answers the stored state.
  virtual StoreResult<TokenState> adjust_token_balance(const LimitSubject& subject,
                                                       const LocalDate& today, bool carry_over,
                                                       std::int64_t delta_secs) = 0;
  // Marks a counting, positive, not yet ratcheted balance as ratcheted (and
  // moves its day to `today`); otherwise changes nothing.
  virtual StoreResult<void> set_token_ratchet(const LimitSubject& subject, const LocalDate& today,
                                              bool carry_over) = 0;

  // -- cooldowns, keyed by subject --
  // None when there is no cooldown or its stored text is not a timestamp.
  virtual StoreResult<std::optional<LocalDateTime>> get_cooldown_until(
      const LimitSubject& subject) = 0;
  // Replaces the subject's cooldown end, earlier or later.
  virtual StoreResult<void> set_cooldown_until(const LimitSubject& subject,
                                               const LocalDateTime& until) = 0;
  virtual StoreResult<void> clear_cooldown(const LimitSubject& subject) = 0;
  // Every subject's cooldown end, ended or not, in no promised order: what
  // get_cooldown_until answers for each subject, read at once (the engine
  // needs them all at every tick). A stored end that is not a timestamp is
  // left out, as get_cooldown_until reads it as none.
  virtual StoreResult<std::vector<SubjectCooldown>> list_cooldowns() = 0;

  // -- the one state snapshot --
  virtual StoreResult<std::optional<StateSnapshot>> load_snapshot() = 0;
  virtual StoreResult<void> save_snapshot(const StateSnapshot& snapshot) = 0;

  // True when the database answers a trivial query. Never fails.
  virtual bool is_healthy() = 0;

  // -- daily overrides, keyed by subject and day --
  virtual StoreResult<std::optional<DailyOverride>> get_daily_override(const LimitSubject& subject,
                                                                       const LocalDate& day) = 0;
  // Inserts or replaces both optional values (none clears a stored value);
  // an existing override keeps its `created_at`. Answers the override stored.
  virtual StoreResult<DailyOverride> upsert_daily_override(
      const LimitSubject& subject, const LocalDate& day, std::optional<bool> availability,
      std::optional<std::int64_t> quota_delta_seconds) = 0;
  // True when a stored override was deleted.
  virtual StoreResult<bool> clear_daily_override(const LimitSubject& subject,
                                                 const LocalDate& day) = 0;
  // Every override of the day, in no promised order.
  virtual StoreResult<std::vector<DailyOverride>> list_daily_overrides(const LocalDate& day) = 0;

  // -- settings: small runtime switches --
  virtual StoreResult<std::optional<std::string>> get_setting(std::string_view key) = 0;
  virtual StoreResult<void> set_setting(std::string_view key, std::string_view value) = 0;

  // -- usage reports --
  // The entry's days from `from` to `to` inclusive, ascending; stored days
  // that are no calendar date are left out.
  virtual StoreResult<std::vector<DayUsage>> get_usage_range(const EntryId& entry,
                                                             const LocalDate& from,
                                                             const LocalDate& to) = 0;
  // Every entry's use on the day, in no promised order.
  virtual StoreResult<std::vector<EntryUsage>> get_all_usage_for_date(const LocalDate& day) = 0;

  // -- token settlement --
  // Applies the settlement in one transaction together with the record of
  // its key (see TokenSettlement); a recorded key changes nothing and
  // answers `applied` false. On a failure nothing of it is applied, as far
  // as the store can tell: a commit whose outcome is unknown may have
  // applied it, and a retry with the same key is then recognised.
  virtual StoreResult<TokenSettlementOutcome> apply_token_settlement(
      const TokenSettlement& settlement) = 0;
};

}  // namespace kelvarin_store::traits
