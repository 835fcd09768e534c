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
// thread. Reads are the forwarding base's: passed through untouched.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kelvarin_store/forwarding.h"

namespace kelvarin_store::write_count {

// The number of writing calls a WriteCountingStore has seen; only ever
// grows. Readers are handed this (not the store) and may read it from any
// thread.
class WriteCount {
 public:
  std::uint64_t generation() const { return count_.load(std::memory_order_acquire); }
  void raise() { count_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

class WriteCountingStore final : public forwarding::ForwardingStore {
 public:
  explicit WriteCountingStore(std::shared_ptr<traits::Store> inner);

  // The count, for the readers that watch it (the engine, the response
  // cache).
  const std::shared_ptr<WriteCount>& count() const { return writes_; }

  traits::StoreResult<std::unique_ptr<traits::WriteBatch>> write_batch() override;
  traits::StoreResult<void> append_audit(audit::AuditEvent event) override;
  traits::StoreResult<void> add_usage(const traits::EntryId& entry, const traits::LocalDate& day,
                                      traits::Duration used) override;
  traits::StoreResult<traits::TokenState> adjust_token_balance(const traits::LimitSubject& subject,
                                                               const traits::LocalDate& today,
                                                               bool carry_over,
                                                               std::int64_t delta_secs) override;
  traits::StoreResult<void> set_token_ratchet(const traits::LimitSubject& subject,
                                              const traits::LocalDate& today,
                                              bool carry_over) override;
  traits::StoreResult<void> set_cooldown_until(const traits::LimitSubject& subject,
                                               const traits::LocalDateTime& until) override;
  traits::StoreResult<void> clear_cooldown(const traits::LimitSubject& subject) override;
  traits::StoreResult<void> save_snapshot(const traits::StateSnapshot& snapshot) override;
  traits::StoreResult<traits::DailyOverride> upsert_daily_override(
      const traits::LimitSubject& subject, const traits::LocalDate& day,
      std::optional<bool> availability, std::optional<std::int64_t> quota_delta_seconds) override;
  traits::StoreResult<bool> clear_daily_override(const traits::LimitSubject& subject,
                                                 const traits::LocalDate& day) override;
  traits::StoreResult<void> set_setting(std::string_view key, std::string_view value) override;
  traits::StoreResult<traits::TokenSettlementOutcome> apply_token_settlement(
      const traits::TokenSettlement& settlement) override;

 private:
  // Raises the count after `result` was made and hands it on.
  template <class R>
  R counted(R result) {
    writes_->raise();
    return result;
  }

  // Shared with the write batches handed out and with the readers.
  std::shared_ptr<WriteCount> writes_;
};

}  // namespace kelvarin_store::write_count
