/*
 * Sends every Store operation unchanged to one shared inner store, so a derived store overrides
 * only the calls it alters and inherits plain forwarding for the rest. For example,
 * PendingWritesStore keeps get_setting, get_daily_override and list_daily_overrides from here, so
 * those reads reach the inner store directly. The inner store is fixed at construction and shared,
 * which keeps it alive as long as any store in front of it.
 */
#pragma once

// `ForwardingStore`: the base of the stores that sit in front of another one
// (the write count, the pending writes). Every operation goes to the inner
// store unchanged; a store built on it overrides only the operations it
// changes.
//
// Threads: as the inner store; the base adds no state.

#include <memory>

#include "kelvarin_store/traits.h"

namespace kelvarin_store::forwarding {

class ForwardingStore : public traits::Store {
 public:
  traits::ReadBatch read_batch() override;
  traits::StoreResult<std::unique_ptr<traits::WriteBatch>> write_batch() override;
  // Answers the inner store's mark. A derived store whose reads count writes the inner store has
  // not taken overrides this, as PendingWritesStore does by answering none.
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
  // Returns the inner store's health alone. A derived store that holds writes of its own must
  // override it to report them.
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
  // Keys and values are string_views, so the inner store must copy what it keeps past the call.
  traits::StoreResult<std::optional<std::string>> get_setting(std::string_view key) override;
  traits::StoreResult<void> set_setting(std::string_view key, std::string_view value) override;
  traits::StoreResult<std::vector<traits::DayUsage>> get_usage_range(
      const traits::EntryId& entry, const traits::LocalDate& from,
      const traits::LocalDate& to) override;
  traits::StoreResult<std::vector<traits::EntryUsage>> get_all_usage_for_date(
      const traits::LocalDate& day) override;
  // Forwarded unchanged, so any recognition of an already recorded settlement key is left to the
  // inner store.
  traits::StoreResult<traits::TokenSettlementOutcome> apply_token_settlement(
      const traits::TokenSettlement& settlement) override;

 protected:
  // Protected, so only a derived store can construct it. The pointer is moved in, so no extra
  // reference is taken.
  explicit ForwardingStore(std::shared_ptr<traits::Store> inner) : inner_(std::move(inner)) {}

  // Const, so the inner store can never be swapped out. Derived stores call it directly for the
  // operations they override.
  const std::shared_ptr<traits::Store> inner_;
};

}  // namespace kelvarin_store::forwarding
