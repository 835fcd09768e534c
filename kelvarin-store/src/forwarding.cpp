/*
 * Passes every Store call unchanged to the inner store and hands back its result. Decorators such
 * as PendingWritesStore and WriteCountingStore derive from it and override only the calls they
 * change; every other call still goes straight through.
 */
#include "kelvarin_store/forwarding.h"

#include <utility>

namespace kelvarin_store::forwarding {

using namespace traits;

// The inner store's batch is returned as it is, so reads made through it bypass any overrides a
// subclass adds.
ReadBatch ForwardingStore::read_batch() {
  return inner_->read_batch();
}

// The batch is the inner store's own, so its writes go straight to the inner store. A subclass
// that needs to see them has to override this.
StoreResult<std::unique_ptr<WriteBatch>> ForwardingStore::write_batch() {
  return inner_->write_batch();
}

// The inner store's mark, unchanged. PendingWritesStore reads the mark of its own inner store to
// tell which batches a read saw.
StoreResult<std::optional<std::uint32_t>> ForwardingStore::batch_mark() {
  return inner_->batch_mark();
}

StoreResult<void> ForwardingStore::append_audit(audit::AuditEvent event) {
  // The event is taken by value and moved on, so forwarding it costs no copy.
  return inner_->append_audit(std::move(event));
}

StoreResult<std::vector<audit::AuditEvent>> ForwardingStore::get_recent_audits(
    std::uint64_t limit) {
  return inner_->get_recent_audits(limit);
}

StoreResult<Duration> ForwardingStore::get_usage(const EntryId& entry, const LocalDate& day) {
  return inner_->get_usage(entry, day);
}

StoreResult<void> ForwardingStore::add_usage(const EntryId& entry, const LocalDate& day,
                                             Duration used) {
  // Forwarded as one call; how the amount is combined with stored usage is up to the inner store.
  return inner_->add_usage(entry, day, used);
}

StoreResult<TokenState> ForwardingStore::get_token_state(const LimitSubject& subject,
                                                         const LocalDate& today, bool carry_over) {
  // today and carry_over are passed through, so the inner store applies its own day rule.
  return inner_->get_token_state(subject, today, carry_over);
}

StoreResult<TokenState> ForwardingStore::adjust_token_balance(const LimitSubject& subject,
                                                              const LocalDate& today,
                                                              bool carry_over,
                                                              std::int64_t delta_secs) {
  // The new state comes back from the inner store in the same call.
  return inner_->adjust_token_balance(subject, today, carry_over, delta_secs);
}

StoreResult<void> ForwardingStore::set_token_ratchet(const LimitSubject& subject,
                                                     const LocalDate& today, bool carry_over) {
  return inner_->set_token_ratchet(subject, today, carry_over);
}

StoreResult<std::optional<LocalDateTime>> ForwardingStore::get_cooldown_until(
    const LimitSubject& subject) {
  return inner_->get_cooldown_until(subject);
}

StoreResult<void> ForwardingStore::set_cooldown_until(const LimitSubject& subject,
                                                      const LocalDateTime& until) {
  return inner_->set_cooldown_until(subject, until);
}

StoreResult<void> ForwardingStore::clear_cooldown(const LimitSubject& subject) {
  // Forwarded with no check that a cooldown exists; what happens then is up to the inner store.
  return inner_->clear_cooldown(subject);
}

StoreResult<std::vector<SubjectCooldown>> ForwardingStore::list_cooldowns() {
  return inner_->list_cooldowns();
}

StoreResult<std::optional<StateSnapshot>> ForwardingStore::load_snapshot() {
  return inner_->load_snapshot();
}

// The snapshot is passed by reference, with no copy here.
StoreResult<void> ForwardingStore::save_snapshot(const StateSnapshot& snapshot) {
  return inner_->save_snapshot(snapshot);
}

bool ForwardingStore::is_healthy() {
  // Only the inner store's own health is reported, since this base adds no state of its own.
  return inner_->is_healthy();
}

StoreResult<std::optional<DailyOverride>> ForwardingStore::get_daily_override(
    const LimitSubject& subject, const LocalDate& day) {
  return inner_->get_daily_override(subject, day);
}

StoreResult<DailyOverride> ForwardingStore::upsert_daily_override(
    const LimitSubject& subject, const LocalDate& day, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  // Both optional parts are passed through as given, so an empty one is left to the inner store.
  return inner_->upsert_daily_override(subject, day, availability, quota_delta_seconds);
}

StoreResult<bool> ForwardingStore::clear_daily_override(const LimitSubject& subject,
                                                        const LocalDate& day) {
  return inner_->clear_daily_override(subject, day);
}

StoreResult<std::vector<DailyOverride>> ForwardingStore::list_daily_overrides(
    const LocalDate& day) {
  return inner_->list_daily_overrides(day);
}

StoreResult<std::optional<std::string>> ForwardingStore::get_setting(std::string_view key) {
  return inner_->get_setting(key);
}

StoreResult<void> ForwardingStore::set_setting(std::string_view key, std::string_view value) {
  return inner_->set_setting(key, value);
}

StoreResult<std::vector<DayUsage>> ForwardingStore::get_usage_range(const EntryId& entry,
                                                                    const LocalDate& from,
                                                                    const LocalDate& to) {
  // The range bounds are passed as given; whether `from` and `to` count as inside the range is up
  // to the inner store.
  return inner_->get_usage_range(entry, from, to);
}

StoreResult<std::vector<EntryUsage>> ForwardingStore::get_all_usage_for_date(const LocalDate& day) {
  return inner_->get_all_usage_for_date(day);
}

StoreResult<TokenSettlementOutcome> ForwardingStore::apply_token_settlement(
    const TokenSettlement& settlement) {
  // The outcome, including whether the settlement was applied, is the inner store's.
  return inner_->apply_token_settlement(settlement);
}

}  // namespace kelvarin_store::forwarding
