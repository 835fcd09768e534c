/*
 * In-memory store fake guarded by one recursive mutex. Each operation takes the lock and passes
 * through `enter`, which counts the call per Op. A failure can be injected to fire before any
 * state changes (`fail`) or after the change is applied (`fail_after_applying`); the latter
 * reports an error for a write that actually took effect. A failure can be limited to a number of
 * calls, after which it clears itself. `write_batch` returns a batch that holds the lock until
 * destroyed. Because the mutex is recursive, the owning thread can keep calling store operations
 * while other threads wait.
 */
#include "kelvarin_testsupport/fake_store.h"

#include <algorithm>

namespace kelvarin_testsupport {

using store::Duration;
using store::LocalDate;
using store::saturating_add;
using store::secs_duration;
using store::whole_secs;

// ---- failure control ----

void FakeStore::fail(Op op, StoreError error, std::optional<std::size_t> times) {
  std::lock_guard lock(mutex_);
  // Replaces any failure already set for this op. A `times` of nullopt fails every call until
  // `succeed` clears it.
  failures_[static_cast<std::size_t>(op)] = Failure{std::move(error), times};
}

void FakeStore::fail_after_applying(Op op, StoreError error, std::optional<std::size_t> times) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(op)] = Failure{std::move(error), times, true};
}

void FakeStore::fail_all(StoreError error) {
  std::lock_guard lock(mutex_);
  // Sets an unlimited before-applying failure on every op, including IsHealthy and WriteBatch.
  for (auto& failure : failures_) failure = Failure{error, std::nullopt};
}

void FakeStore::succeed(Op op) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(op)].reset();
}

void FakeStore::succeed_all() {
  std::lock_guard lock(mutex_);
  for (auto& failure : failures_) failure.reset();
}

std::size_t FakeStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

std::vector<kelvarin_store::audit::AuditEvent> FakeStore::audits() const {
  std::lock_guard lock(mutex_);
  return audits_;
}

std::optional<StoreError> FakeStore::enter(Op op) {
  const auto slot = static_cast<std::size_t>(op);
  // Every call is counted, whether or not it then fails.
  ++calls_[slot];
  std::optional<Failure>& failure = failures_[slot];
  // After-applying failures are left for `leave`, so the operation proceeds and mutates state.
  if (!failure || failure->after_applying) return std::nullopt;
  StoreError error = failure->error;
  // Counts down limited failures. A count of 2 fails two calls, then the slot clears and later
  // calls succeed.
  if (failure->remaining && --*failure->remaining == 0) failure.reset();
  return error;
}

std::optional<StoreError> FakeStore::leave(Op op) {
  std::optional<Failure>& failure = failures_[static_cast<std::size_t>(op)];
  // Unlike `enter`, this does not count the call again; it only fires failures marked
  // after_applying.
  if (!failure || !failure->after_applying) return std::nullopt;
  StoreError error = failure->error;
  if (failure->remaining && --*failure->remaining == 0) failure.reset();
  return error;
}

// The lock declared here lasts for the rest of the calling function, covering both the state
// change and `leave`.
#define KELVARIN_FAKE_ENTER(op) \
  std::lock_guard lock(mutex_); \
  if (auto failure = enter(op)) return std::unexpected(*failure)

// Before the answer of a write that has applied its change.
#define KELVARIN_FAKE_LEAVE(op) \
  if (auto failure = leave(op)) return std::unexpected(*failure)

// ---- batches of writes ----

namespace {

// Writes are applied to the maps immediately, so `commit` has nothing to do. The batch exists only
// to hold the store lock for its lifetime.
class FakeBatch final : public store::WriteBatch {
 public:
  explicit FakeBatch(std::unique_lock<std::recursive_mutex> lock) : lock_(std::move(lock)) {}
  store::StoreResult<void> commit() override { return {}; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace

store::StoreResult<std::unique_ptr<store::WriteBatch>> FakeStore::write_batch() {
  // A unique_lock is used so ownership can move into the batch. On an injected failure it unlocks
  // when the function returns.
  std::unique_lock lock(mutex_);
  if (auto failure = enter(Op::WriteBatch)) return std::unexpected(*failure);
  return std::make_unique<FakeBatch>(std::move(lock));
}

// ---- audit ----

store::StoreResult<void> FakeStore::append_audit(kelvarin_store::audit::AuditEvent event) {
  KELVARIN_FAKE_ENTER(Op::AppendAudit);
  // Ids are 1-based positions in `audits_`. An after-applying failure still leaves the event
  // stored with its id.
  event.id = static_cast<std::int64_t>(audits_.size()) + 1;
  audits_.push_back(std::move(event));
  KELVARIN_FAKE_LEAVE(Op::AppendAudit);
  return {};
}

store::StoreResult<std::vector<kelvarin_store::audit::AuditEvent>> FakeStore::get_recent_audits(
    std::uint64_t limit) {
  KELVARIN_FAKE_ENTER(Op::GetRecentAudits);
  std::vector<kelvarin_store::audit::AuditEvent> records;
  // Walks from the newest event backwards, returning at most `limit` events newest-first; a limit
  // of 0 yields an empty list.
  for (auto it = audits_.rbegin(); it != audits_.rend() && records.size() < limit; ++it) {
    records.push_back(*it);
  }
  return records;
}

// ---- usage ----

store::StoreResult<Duration> FakeStore::get_usage(const store::EntryId& entry,
                                                  const LocalDate& day) {
  KELVARIN_FAKE_ENTER(Op::GetUsage);
  auto it = usage_.find({entry.str(), day});
  // A missing row reads as zero rather than an error.
  return it == usage_.end() ? Duration::zero() : secs_duration(it->second);
}

store::StoreResult<void> FakeStore::add_usage(const store::EntryId& entry, const LocalDate& day,
                                              Duration used) {
  KELVARIN_FAKE_ENTER(Op::AddUsage);
  // `operator[]` creates a zero row on first use. The sum saturates instead of overflowing.
  std::int64_t& secs = usage_[{entry.str(), day}];
  secs = saturating_add(secs, whole_secs(used));
  KELVARIN_FAKE_LEAVE(Op::AddUsage);
  return {};
}

store::StoreResult<std::vector<store::DayUsage>> FakeStore::get_usage_range(
    const store::EntryId& entry, const LocalDate& from, const LocalDate& to) {
  KELVARIN_FAKE_ENTER(Op::GetUsageRange);
  std::vector<store::DayUsage> days;
  for (const auto& [key, secs] : usage_) {  // ordered by entry, then day
    // Both bounds are inclusive, and results come out in ascending day order. If `from` is after
    // `to`, nothing matches.
    if (key.first == entry.str() && from <= key.second && key.second <= to) {
      days.emplace_back(key.second, secs_duration(secs));
    }
  }
  return days;
}

store::StoreResult<std::vector<store::EntryUsage>> FakeStore::get_all_usage_for_date(
    const LocalDate& day) {
  KELVARIN_FAKE_ENTER(Op::GetAllUsageForDate);
  std::vector<store::EntryUsage> entries;
  for (const auto& [key, secs] : usage_) {
    // Results follow the map order of the entry string.
    if (key.second == day) entries.emplace_back(store::EntryId(key.first), secs_duration(secs));
  }
  return entries;
}

// ---- token balances ----

store::TokenState FakeStore::counting(const store::LimitSubject& subject, const LocalDate& today,
                                      bool carry_over) const {
  auto it = tokens_.find(subject.to_string());
  // A stored balance counts only if carry-over is on or the row was updated today. A row last
  // written yesterday, read with carry_over false, yields a default TokenState.
  if (it == tokens_.end() || !(carry_over || it->second.updated_day == today)) return {};
  return {secs_duration(it->second.balance_secs), it->second.ratcheted};
}

store::StoreResult<store::TokenState> FakeStore::get_token_state(const store::LimitSubject& subject,
                                                                 const LocalDate& today,
                                                                 bool carry_over) {
  KELVARIN_FAKE_ENTER(Op::GetTokenState);
  return counting(subject, today, carry_over);
}

store::StoreResult<store::TokenState> FakeStore::adjust_token_balance(
    const store::LimitSubject& subject, const LocalDate& today, bool carry_over,
    std::int64_t delta_secs) {
  KELVARIN_FAKE_ENTER(Op::AdjustTokenBalance);
  const store::TokenState current = counting(subject, today, carry_over);
  const store::TokenCount stored =
      store::adjusted_balance({whole_secs(current.balance), current.ratcheted}, delta_secs);
  // The row is stamped with today, so later same-day reads count it even without carry-over.
  tokens_[subject.to_string()] = TokenRow{stored.balance_secs, today, stored.ratcheted};
  return store::TokenState{secs_duration(stored.balance_secs), stored.ratcheted};
}

store::StoreResult<void> FakeStore::set_token_ratchet(const store::LimitSubject& subject,
                                                      const LocalDate& today, bool carry_over) {
  KELVARIN_FAKE_ENTER(Op::SetTokenRatchet);
  const store::TokenState current = counting(subject, today, carry_over);
  // Does nothing when there is no counted balance or it is already ratcheted. Otherwise the row is
  // re-stamped with today so the ratchet stays counted.
  if (current.balance.is_zero() || current.ratcheted) return {};
  TokenRow& row = tokens_[subject.to_string()];
  row.updated_day = today;
  row.ratcheted = true;
  return {};
}

store::StoreResult<store::TokenSettlementOutcome> FakeStore::apply_token_settlement(
    const store::TokenSettlement& settlement) {
  KELVARIN_FAKE_ENTER(Op::ApplyTokenSettlement);
  const bool keyed = !settlement.key.empty();  // empty: an administrator's adjustment
  // A repeated key returns the current counted state with false. Nothing changes, and neither
  // pruning nor an after-applying failure happens.
  if (keyed && settlement_keys_.contains(settlement.key)) {
    return store::TokenSettlementOutcome{
        counting(settlement.subject, settlement.day, settlement.carry_over), false};
  }
  const store::TokenState current =
      counting(settlement.subject, settlement.day, settlement.carry_over);
  const store::TokenCount stored =
      store::settled_balance({whole_secs(current.balance), current.ratcheted}, settlement);
  tokens_[settlement.subject.to_string()] =
      TokenRow{stored.balance_secs, settlement.day, stored.ratcheted};
  // Keyed settlements remember the day they applied, which drives the pruning below.
  if (keyed) settlement_keys_.insert_or_assign(settlement.key, settlement.day);
  const LocalDate forget_before = settlement.day.add_days(-store::kTokenSettlementKeyDays);
  // Keys dated before the window are forgotten, so replaying one after that applies again. With a
  // 7-day window and a settlement on the 10th, keys from the 2nd and earlier are erased.
  std::erase_if(settlement_keys_, [&](const auto& key) { return key.second < forget_before; });
  KELVARIN_FAKE_LEAVE(Op::ApplyTokenSettlement);
  return store::TokenSettlementOutcome{
      store::TokenState{secs_duration(stored.balance_secs), stored.ratcheted}, true};
}

// ---- cooldowns ----

store::StoreResult<std::optional<store::LocalDateTime>> FakeStore::get_cooldown_until(
    const store::LimitSubject& subject) {
  KELVARIN_FAKE_ENTER(Op::GetCooldownUntil);
  auto it = cooldowns_.find(subject.to_string());
  // An absent cooldown is an empty optional, not an error.
  if (it == cooldowns_.end()) return std::optional<store::LocalDateTime>();
  return std::optional<store::LocalDateTime>(it->second);
}

store::StoreResult<void> FakeStore::set_cooldown_until(const store::LimitSubject& subject,
                                                       const store::LocalDateTime& until) {
  KELVARIN_FAKE_ENTER(Op::SetCooldownUntil);
  cooldowns_.insert_or_assign(subject.to_string(), until);
  KELVARIN_FAKE_LEAVE(Op::SetCooldownUntil);
  return {};
}

store::StoreResult<void> FakeStore::clear_cooldown(const store::LimitSubject& subject) {
  KELVARIN_FAKE_ENTER(Op::ClearCooldown);
  cooldowns_.erase(subject.to_string());
  return {};
}

store::StoreResult<std::vector<store::SubjectCooldown>> FakeStore::list_cooldowns() {
  KELVARIN_FAKE_ENTER(Op::ListCooldowns);
  std::vector<store::SubjectCooldown> cooldowns;
  cooldowns.reserve(cooldowns_.size());
  for (const auto& [subject, until] : cooldowns_) {
    // Subjects are parsed back from their stored strings and listed in string order.
    cooldowns.emplace_back(store::LimitSubject::from_str(subject), until);
  }
  return cooldowns;
}

// ---- snapshot and health ----

store::StoreResult<std::optional<store::StateSnapshot>> FakeStore::load_snapshot() {
  KELVARIN_FAKE_ENTER(Op::LoadSnapshot);
  // Stays nullopt until a snapshot has been saved.
  return snapshot_;
}

store::StoreResult<void> FakeStore::save_snapshot(const store::StateSnapshot& snapshot) {
  KELVARIN_FAKE_ENTER(Op::SaveSnapshot);
  snapshot_ = snapshot;
  KELVARIN_FAKE_LEAVE(Op::SaveSnapshot);
  return {};
}

bool FakeStore::is_healthy() {
  std::lock_guard lock(mutex_);
  // Goes through `enter`, so health checks are counted and consume limited failures. An
  // after-applying failure never makes the store unhealthy.
  return !enter(Op::IsHealthy).has_value();
}

// ---- daily overrides ----

store::StoreResult<std::optional<store::DailyOverride>> FakeStore::get_daily_override(
    const store::LimitSubject& subject, const LocalDate& day) {
  KELVARIN_FAKE_ENTER(Op::GetDailyOverride);
  auto it = overrides_.find({subject.to_string(), day});
  if (it == overrides_.end()) return std::optional<store::DailyOverride>();
  return std::optional<store::DailyOverride>(it->second);
}

store::StoreResult<store::DailyOverride> FakeStore::upsert_daily_override(
    const store::LimitSubject& subject, const LocalDate& day, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  KELVARIN_FAKE_ENTER(Op::UpsertDailyOverride);
  // `created_at` is set only on first insert, while `updated_at` and every other field are
  // overwritten on each call. A nullopt argument therefore clears a previously set value.
  const store::LocalDateTime now = kelvarin_util::time::now();
  auto [it, inserted] = overrides_.try_emplace({subject.to_string(), day});
  store::DailyOverride& stored = it->second;
  if (inserted) stored.created_at = now;
  stored.subject = subject;
  stored.date = day;
  stored.availability = availability;
  stored.quota_delta_seconds = quota_delta_seconds;
  stored.updated_at = now;
  return stored;
}

store::StoreResult<bool> FakeStore::clear_daily_override(const store::LimitSubject& subject,
                                                         const LocalDate& day) {
  KELVARIN_FAKE_ENTER(Op::ClearDailyOverride);
  // Returns true only when a row was actually removed.
  return overrides_.erase({subject.to_string(), day}) > 0;
}

store::StoreResult<std::vector<store::DailyOverride>> FakeStore::list_daily_overrides(
    const LocalDate& day) {
  KELVARIN_FAKE_ENTER(Op::ListDailyOverrides);
  std::vector<store::DailyOverride> overrides;
  for (const auto& [key, stored] : overrides_) {
    if (key.second == day) overrides.push_back(stored);
  }
  return overrides;
}

// ---- settings ----

store::StoreResult<std::optional<std::string>> FakeStore::get_setting(std::string_view key) {
  KELVARIN_FAKE_ENTER(Op::GetSetting);
  auto it = settings_.find(key);
  if (it == settings_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

store::StoreResult<void> FakeStore::set_setting(std::string_view key, std::string_view value) {
  KELVARIN_FAKE_ENTER(Op::SetSetting);
  // Overwrites any existing value for the key.
  settings_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

#undef KELVARIN_FAKE_ENTER
#undef KELVARIN_FAKE_LEAVE

}  // namespace kelvarin_testsupport
