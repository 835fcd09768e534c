#pragma once

// `WriteCountingStore`: a `Store` in front of another one that counts the
// calls that may change what the store holds, so that a reader can tell
// cheaply whether anything was written since it last looked (the management
// service's response cache keeps its answers until the count moves).
//
// Every writing operation raises the count once it has returned, whether it
// succeeded or not (a failed write may still have changed something, and a
// kept write counts for the readers at once): append_audit, add_usage,
// adjust_token_balance, set_token_ratchet, set_cooldown_until,
// clear_cooldown, save_snapshot, upsert_daily_override,
// clear_daily_override, set_setting, apply_token_settlement, and a write
// batch's commit and end (a batch dropped without a commit takes its writes
// back). Reads pass through untouched.
//
// Threads: as the inner store; the count is atomic and may be read from any
// thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kelvarin_store/traits.h"

namespace kelvarin_store::write_count {

class WriteCountingStore final : public traits::Store {
 public:
  explicit WriteCountingStore(std::shared_ptr<traits::Store> inner);

  // The number of writing calls so far; only ever grows.
  std::uint64_t write_generation() const { return writes_->load(std::memory_order_acquire); }
  // The store every call goes to.
  const std::shared_ptr<traits::Store>& inner() const { return inner_; }

  traits::ReadBatch read_batch() override;
  traits::StoreResult<std::unique_ptr<traits::WriteBatch>> write_batch() override;
  traits::StoreResult<std::optional<std::uint32_t>> batch_mark() override;
  traits::StoreResult<void> append_audit(audit::AuditEvent event) override;
  traits::StoreResult<std::vector<audit::AuditEvent>> get_recent_audits(
      std::uint64_t limit) override;
  traits::StoreResult<traits::Duration> get_usage(const traits::EntryId& entry,
                                                  const traits::LocalDate& day) override;
  traits::StoreResult<void> add_usage(const traits::EntryId& entry, const traits::LocalDate& day,
                                      traits::Duration used) override;
  traits::StoreResult<traits::TokenState> get_token_state(const traits::LimitSubject& subject,
                                                          const traits::LocalDate& today,
                                                          bool carry_over) override;
  traits::StoreResult<traits::TokenState> adjust_token_balance(const traits::LimitSubject& subject,
                                                               const traits::LocalDate& today,
                                                               bool carry_over,
                                                               std::int64_t delta_secs) override;
  traits::StoreResult<void> set_token_ratchet(const traits::LimitSubject& subject,
                                              const traits::LocalDate& today,
                                              bool carry_over) override;
  traits::StoreResult<std::optional<traits::LocalDateTime>> get_cooldown_until(
      const traits::LimitSubject& subject) override;
  traits::StoreResult<void> set_cooldown_until(const traits::LimitSubject& subject,
                                               const traits::LocalDateTime& until) override;
  traits::StoreResult<void> clear_cooldown(const traits::LimitSubject& subject) override;
  traits::StoreResult<std::vector<traits::SubjectCooldown>> list_cooldowns() override;
  traits::StoreResult<std::optional<traits::StateSnapshot>> load_snapshot() override;
  traits::StoreResult<void> save_snapshot(const traits::StateSnapshot& snapshot) override;
  bool is_healthy() override;
  traits::StoreResult<std::optional<traits::DailyOverride>> get_daily_override(
      const traits::LimitSubject& subject, const traits::LocalDate& day) override;
  traits::StoreResult<traits::DailyOverride> upsert_daily_override(
      const traits::LimitSubject& subject, const traits::LocalDate& day,
      std::optional<bool> availability, std::optional<std::int64_t> quota_delta_seconds) override;
  traits::StoreResult<bool> clear_daily_override(const traits::LimitSubject& subject,
                                                 const traits::LocalDate& day) override;
  traits::StoreResult<std::vector<traits::DailyOverride>> list_daily_overrides(
      const traits::LocalDate& day) override;
  traits::StoreResult<std::optional<std::string>> get_setting(std::string_view key) override;
  traits::StoreResult<void> set_setting(std::string_view key, std::string_view value) override;
  traits::StoreResult<std::vector<traits::DayUsage>> get_usage_range(
      const traits::EntryId& entry, const traits::LocalDate& from,
      const traits::LocalDate& to) override;
  traits::StoreResult<std::vector<traits::EntryUsage>> get_all_usage_for_date(
      const traits::LocalDate& day) override;
  traits::StoreResult<traits::TokenSettlementOutcome> apply_token_settlement(
      const traits::TokenSettlement& settlement) override;

 private:
  // Raises the count after `result` was made and hands it on.
  template <class R>
  R counted(R result) {
    writes_->fetch_add(1, std::memory_order_acq_rel);
    return result;
  }

  std::shared_ptr<traits::Store> inner_;
  // Shared with the write batches handed out, which may outlive no store
  // but count their end.
  std::shared_ptr<std::atomic<std::uint64_t>> writes_;
};

}  // namespace kelvarin_store::write_count
