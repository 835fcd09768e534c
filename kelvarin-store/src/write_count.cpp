/*
 * Wraps another store so that its writes raise a shared write count. Every writing operation is
 * forwarded to the inner store, and its result is returned through `counted`. `write_batch` wraps
 * the inner batch in a `CountedWriteBatch`, which raises the same count after each commit and
 * again when it is destroyed. The count lives in a `shared_ptr` made by the constructor, so every
 * batch handed out shares it with the store.
 */
#include "kelvarin_store/write_count.h"

#include <utility>

namespace kelvarin_store::write_count {

using namespace traits;

namespace {

// The inner store's batch; its commit and its end each count as a write
// (a batch dropped without a commit takes its writes back).
class CountedWriteBatch final : public WriteBatch {
 public:
  // Takes ownership of the inner batch and holds its own reference to the store's count, so the
  // count outlives the store if the batch does.
  CountedWriteBatch(std::unique_ptr<WriteBatch> inner,
                    std::shared_ptr<WriteCount> writes)
      : inner_(std::move(inner)), writes_(std::move(writes)) {}
  CountedWriteBatch(const CountedWriteBatch&) = delete;
  CountedWriteBatch& operator=(const CountedWriteBatch&) = delete;
  // The inner batch is released first, so its end (its rollback when uncommitted) is done before
  // the count is raised. A committed batch therefore raises the count twice: once at commit, once
  // here.
  ~CountedWriteBatch() override {
    inner_.reset();
    writes_->raise();
  }

  // The count is raised whether or not the commit succeeded; the inner result is returned
  // unchanged.
  StoreResult<void> commit() override {
    auto result = inner_->commit();
    writes_->raise();
    return result;
  }

  // Setting the mark is forwarded without raising the count; only commit and destruction raise it.
  StoreResult<void> mark(std::uint32_t mark) override { return inner_->mark(mark); }

 private:
  std::unique_ptr<WriteBatch> inner_;
  std::shared_ptr<WriteCount> writes_;
};

}  // namespace

// Each counting store starts its own count; nothing is shared with other wrappers.
WriteCountingStore::WriteCountingStore(std::shared_ptr<Store> inner)
    : ForwardingStore(std::move(inner)), writes_(std::make_shared<WriteCount>()) {}

// An inner failure is returned as it is, and no wrapper is built, so nothing is counted.
StoreResult<std::unique_ptr<WriteBatch>> WriteCountingStore::write_batch() {
  auto batch = inner_->write_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  // The explicit conversion to a `unique_ptr` of the base type is the value type the result
  // carries.
  return std::unique_ptr<WriteBatch>(
      std::make_unique<CountedWriteBatch>(std::move(*batch), writes_));
}

StoreResult<void> WriteCountingStore::append_audit(audit::AuditEvent event) {
  return counted(inner_->append_audit(std::move(event)));
}

StoreResult<void> WriteCountingStore::add_usage(const EntryId& entry, const LocalDate& day,
                                                Duration used) {
  return counted(inner_->add_usage(entry, day, used));
}

StoreResult<TokenState> WriteCountingStore::adjust_token_balance(const LimitSubject& subject,
                                                                 const LocalDate& today,
                                                                 bool carry_over,
                                                                 std::int64_t delta_secs) {
  return counted(inner_->adjust_token_balance(subject, today, carry_over, delta_secs));
}

StoreResult<void> WriteCountingStore::set_token_ratchet(const LimitSubject& subject,
                                                        const LocalDate& today, bool carry_over) {
  return counted(inner_->set_token_ratchet(subject, today, carry_over));
}

StoreResult<void> WriteCountingStore::set_cooldown_until(const LimitSubject& subject,
                                                         const LocalDateTime& until) {
  return counted(inner_->set_cooldown_until(subject, until));
}

StoreResult<void> WriteCountingStore::clear_cooldown(const LimitSubject& subject) {
  return counted(inner_->clear_cooldown(subject));
}

StoreResult<void> WriteCountingStore::save_snapshot(const StateSnapshot& snapshot) {
  return counted(inner_->save_snapshot(snapshot));
}

StoreResult<DailyOverride> WriteCountingStore::upsert_daily_override(
    const LimitSubject& subject, const LocalDate& day, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  return counted(inner_->upsert_daily_override(subject, day, availability, quota_delta_seconds));
}

StoreResult<bool> WriteCountingStore::clear_daily_override(const LimitSubject& subject,
                                                           const LocalDate& day) {
  return counted(inner_->clear_daily_override(subject, day));
}

StoreResult<void> WriteCountingStore::set_setting(std::string_view key, std::string_view value) {
  return counted(inner_->set_setting(key, value));
}

// Forwarded like the other writes, with its outcome returned through `counted` unchanged.
StoreResult<TokenSettlementOutcome> WriteCountingStore::apply_token_settlement(
    const TokenSettlement& settlement) {
  return counted(inner_->apply_token_settlement(settlement));
}

}  // namespace kelvarin_store::write_count
