#include "kelvarin_store/write_count.h"

#include <utility>

namespace kelvarin_store::write_count {

using namespace traits;

namespace {

// The inner store's batch; its commit and its end each count as a write
// (a batch dropped without a commit takes its writes back).
class CountedWriteBatch final : public WriteBatch {
 public:
  CountedWriteBatch(std::unique_ptr<WriteBatch> inner,
                    std::shared_ptr<std::atomic<std::uint64_t>> writes)
      : inner_(std::move(inner)), writes_(std::move(writes)) {}
  CountedWriteBatch(const CountedWriteBatch&) = delete;
  CountedWriteBatch& operator=(const CountedWriteBatch&) = delete;
  ~CountedWriteBatch() override {
    inner_.reset();
    writes_->fetch_add(1, std::memory_order_acq_rel);
  }

  StoreResult<void> commit() override {
    auto result = inner_->commit();
    writes_->fetch_add(1, std::memory_order_acq_rel);
    return result;
  }

  StoreResult<void> mark(std::uint32_t mark) override { return inner_->mark(mark); }

 private:
  std::unique_ptr<WriteBatch> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> writes_;
};

}  // namespace

WriteCountingStore::WriteCountingStore(std::shared_ptr<Store> inner)
    : inner_(std::move(inner)), writes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

StoreResult<std::optional<std::uint32_t>> WriteCountingStore::batch_mark() {
  return inner_->batch_mark();
}

ReadBatch WriteCountingStore::read_batch() {
  return inner_->read_batch();
}

StoreResult<std::unique_ptr<WriteBatch>> WriteCountingStore::write_batch() {
  auto batch = inner_->write_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::unique_ptr<WriteBatch>(
      std::make_unique<CountedWriteBatch>(std::move(*batch), writes_));
}

StoreResult<void> WriteCountingStore::append_audit(audit::AuditEvent event) {
  return counted(inner_->append_audit(std::move(event)));
}

StoreResult<std::vector<audit::AuditEvent>> WriteCountingStore::get_recent_audits(
    std::uint64_t limit) {
  return inner_->get_recent_audits(limit);
}

StoreResult<Duration> WriteCountingStore::get_usage(const EntryId& entry, const LocalDate& day) {
  return inner_->get_usage(entry, day);
}

StoreResult<void> WriteCountingStore::add_usage(const EntryId& entry, const LocalDate& day,
                                                Duration used) {
  return counted(inner_->add_usage(entry, day, used));
}

StoreResult<TokenState> WriteCountingStore::get_token_state(const LimitSubject& subject,
                                                            const LocalDate& today,
                                                            bool carry_over) {
  return inner_->get_token_state(subject, today, carry_over);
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

StoreResult<std::optional<LocalDateTime>> WriteCountingStore::get_cooldown_until(
    const LimitSubject& subject) {
  return inner_->get_cooldown_until(subject);
}

StoreResult<void> WriteCountingStore::set_cooldown_until(const LimitSubject& subject,
                                                         const LocalDateTime& until) {
  return counted(inner_->set_cooldown_until(subject, until));
}

StoreResult<void> WriteCountingStore::clear_cooldown(const LimitSubject& subject) {
  return counted(inner_->clear_cooldown(subject));
}

StoreResult<std::vector<SubjectCooldown>> WriteCountingStore::list_cooldowns() {
  return inner_->list_cooldowns();
}

StoreResult<std::optional<StateSnapshot>> WriteCountingStore::load_snapshot() {
  return inner_->load_snapshot();
}

StoreResult<void> WriteCountingStore::save_snapshot(const StateSnapshot& snapshot) {
  return counted(inner_->save_snapshot(snapshot));
}

bool WriteCountingStore::is_healthy() {
  return inner_->is_healthy();
}

StoreResult<std::optional<DailyOverride>> WriteCountingStore::get_daily_override(
    const LimitSubject& subject, const LocalDate& day) {
  return inner_->get_daily_override(subject, day);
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

StoreResult<std::vector<DailyOverride>> WriteCountingStore::list_daily_overrides(
    const LocalDate& day) {
  return inner_->list_daily_overrides(day);
}

StoreResult<std::optional<std::string>> WriteCountingStore::get_setting(std::string_view key) {
  return inner_->get_setting(key);
}

StoreResult<void> WriteCountingStore::set_setting(std::string_view key, std::string_view value) {
  return counted(inner_->set_setting(key, value));
}

StoreResult<std::vector<DayUsage>> WriteCountingStore::get_usage_range(const EntryId& entry,
                                                                       const LocalDate& from,
                                                                       const LocalDate& to) {
  return inner_->get_usage_range(entry, from, to);
}

StoreResult<std::vector<EntryUsage>> WriteCountingStore::get_all_usage_for_date(
    const LocalDate& day) {
  return inner_->get_all_usage_for_date(day);
}

StoreResult<TokenSettlementOutcome> WriteCountingStore::apply_token_settlement(
    const TokenSettlement& settlement) {
  return counted(inner_->apply_token_settlement(settlement));
}

}  // namespace kelvarin_store::write_count
