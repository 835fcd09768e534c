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

// The session running at the moment of a `StateSnapshot`.
struct SessionSnapshot {
  SessionId session_id;
  EntryId entry_id;
  LocalDateTime started_at;
  LocalDateTime deadline;
  std::vector<std::uint64_t> warnings_issued;  // thresholds already issued, in seconds

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// A record of the daemon's state at one moment; the store keeps at most one.
struct StateSnapshot {
  LocalDateTime timestamp;
  std::optional<SessionSnapshot> active_session;

  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// Compact JSON, members in declaration order, timestamps RFC 3339 ("Z" at a
// zero offset), an absent session as null. Never fails.
std::string write_snapshot_json(const StateSnapshot& snapshot);
// Members in any order, unknown members ignored, every member required but
// "active_session" (missing or null: none), a member twice is an error, the
// array form is accepted; timestamps with any offset come back in the local
// zone. The error is the reader's message.
std::expected<StateSnapshot, std::string> read_snapshot_json(std::string_view text);

// One (day, time used) pair of `get_usage_range`.
using DayUsage = std::pair<LocalDate, Duration>;
// One (entry, time used) pair of `get_all_usage_for_date`.
using EntryUsage = std::pair<EntryId, Duration>;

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
};

}  // namespace kelvarin_store::traits
