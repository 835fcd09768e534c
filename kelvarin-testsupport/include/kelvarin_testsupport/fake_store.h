#pragma once

// `FakeStore`: an in-memory `Store` for tests of the store's callers (the
// engine's best-effort writes, the management service, the daemon).
//
// It keeps the same rules as the SQLite store: whole seconds, the token day
// rule with saturation and the ratchet, overrides that keep their first
// `created_at`, usage ranges in day order, token settlements applied once per
// key. Each operation can be told to fail with a given error (`fail`), for a
// number of calls or until `succeed`; a failing operation changes nothing.
// A write can also be told to fail after it has applied its change
// (`fail_after_applying`), as a commit whose outcome is unknown does. Every
// call is counted, failing or not.
//
// Thread-safe: every member takes the fake's own mutex. A write batch holds
// it for the batch's thread; its writes apply at once, its commit does
// nothing and a batch dropped without a commit takes nothing back.

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kelvarin_store/traits.h"

namespace kelvarin_testsupport {

using kelvarin_store::StoreError;
namespace store = kelvarin_store::traits;

class FakeStore final : public store::Store {
 public:
  // The operations in interface order.
  enum class Op : std::size_t {
    AppendAudit,
    GetRecentAudits,
    GetUsage,
    AddUsage,
    GetTokenState,
    AdjustTokenBalance,
    SetTokenRatchet,
    GetCooldownUntil,
    SetCooldownUntil,
    ClearCooldown,
    ListCooldowns,
    LoadSnapshot,
    SaveSnapshot,
    IsHealthy,
    GetDailyOverride,
    UpsertDailyOverride,
    ClearDailyOverride,
    ListDailyOverrides,
    GetSetting,
    SetSetting,
    GetUsageRange,
    GetAllUsageForDate,
    ApplyTokenSettlement,
    WriteBatch,  // opening a batch; a failure opens none
  };
  static constexpr std::size_t kOpCount = 24;

  // `op` answers `error` for the next `times` calls (all calls when none).
  // For `IsHealthy` the error only makes it answer false.
  void fail(Op op, StoreError error, std::optional<std::size_t> times = std::nullopt);
  // The write `op` (append_audit, add_usage, set_cooldown_until,
  // save_snapshot or apply_token_settlement) applies its change and then
  // answers `error`, for the next `times` calls (all calls when none).
  void fail_after_applying(Op op, StoreError error,
                           std::optional<std::size_t> times = std::nullopt);
  // Every operation fails with `error` until `succeed_all`.
  void fail_all(StoreError error);
  void succeed(Op op);
  void succeed_all();
  // How often `op` was called, failing calls included.
  std::size_t calls(Op op) const;

  // The records appended so far, oldest first, with their ids.
  std::vector<kelvarin_store::audit::AuditEvent> audits() const;

  store::StoreResult<void> append_audit(kelvarin_store::audit::AuditEvent event) override;
  store::StoreResult<std::vector<kelvarin_store::audit::AuditEvent>> get_recent_audits(
      std::uint64_t limit) override;
  store::StoreResult<store::Duration> get_usage(const store::EntryId& entry,
                                                const store::LocalDate& day) override;
  store::StoreResult<void> add_usage(const store::EntryId& entry, const store::LocalDate& day,
                                     store::Duration used) override;
  store::StoreResult<store::TokenState> get_token_state(const store::LimitSubject& subject,
                                                        const store::LocalDate& today,
                                                        bool carry_over) override;
  store::StoreResult<store::TokenState> adjust_token_balance(const store::LimitSubject& subject,
                                                             const store::LocalDate& today,
                                                             bool carry_over,
                                                             std::int64_t delta_secs) override;
  store::StoreResult<void> set_token_ratchet(const store::LimitSubject& subject,
                                             const store::LocalDate& today,
                                             bool carry_over) override;
  store::StoreResult<std::optional<store::LocalDateTime>> get_cooldown_until(
      const store::LimitSubject& subject) override;
  store::StoreResult<void> set_cooldown_until(const store::LimitSubject& subject,
                                              const store::LocalDateTime& until) override;
  store::StoreResult<void> clear_cooldown(const store::LimitSubject& subject) override;
  store::StoreResult<std::vector<store::SubjectCooldown>> list_cooldowns() override;
  store::StoreResult<std::optional<store::StateSnapshot>> load_snapshot() override;
  store::StoreResult<void> save_snapshot(const store::StateSnapshot& snapshot) override;
  bool is_healthy() override;
  store::StoreResult<std::unique_ptr<store::WriteBatch>> write_batch() override;
  store::StoreResult<std::optional<store::DailyOverride>> get_daily_override(
      const store::LimitSubject& subject, const store::LocalDate& day) override;
  store::StoreResult<store::DailyOverride> upsert_daily_override(
      const store::LimitSubject& subject, const store::LocalDate& day,
      std::optional<bool> availability, std::optional<std::int64_t> quota_delta_seconds) override;
  store::StoreResult<bool> clear_daily_override(const store::LimitSubject& subject,
                                                const store::LocalDate& day) override;
  store::StoreResult<std::vector<store::DailyOverride>> list_daily_overrides(
      const store::LocalDate& day) override;
  store::StoreResult<std::optional<std::string>> get_setting(std::string_view key) override;
  store::StoreResult<void> set_setting(std::string_view key, std::string_view value) override;
  store::StoreResult<std::vector<store::DayUsage>> get_usage_range(
      const store::EntryId& entry, const store::LocalDate& from,
      const store::LocalDate& to) override;
  store::StoreResult<std::vector<store::EntryUsage>> get_all_usage_for_date(
      const store::LocalDate& day) override;
  store::StoreResult<store::TokenSettlementOutcome> apply_token_settlement(
      const store::TokenSettlement& settlement) override;

 private:
  struct Failure {
    StoreError error;
    std::optional<std::size_t> remaining;
    bool after_applying = false;
  };
  struct TokenRow {
    std::int64_t balance_secs = 0;
    store::LocalDate updated_day;
    bool ratcheted = false;
  };

  // Counts the call and answers the failure to give before applying, if any.
  // Holds no lock.
  std::optional<StoreError> enter(Op op);
  // The failure to give after applying, if any. Holds no lock.
  std::optional<StoreError> leave(Op op);
  store::TokenState counting(const store::LimitSubject& subject, const store::LocalDate& today,
                             bool carry_over) const;

  mutable std::recursive_mutex mutex_;
  std::array<std::optional<Failure>, kOpCount> failures_;
  std::array<std::size_t, kOpCount> calls_{};

  std::vector<kelvarin_store::audit::AuditEvent> audits_;
  std::map<std::pair<std::string, store::LocalDate>, std::int64_t> usage_;
  std::map<std::string, TokenRow> tokens_;
  std::map<std::string, store::LocalDateTime> cooldowns_;
  std::optional<store::StateSnapshot> snapshot_;
  std::map<std::pair<std::string, store::LocalDate>, store::DailyOverride> overrides_;
  std::map<std::string, std::string, std::less<>> settings_;
  std::map<std::string, store::LocalDate> settlement_keys_;  // key -> its day
};

}  // namespace kelvarin_testsupport
