#include "kelvarin_store/sqlite.h"

#include <SQLiteCpp/Exception.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "log.h"
#include "sqlite_connection.h"

namespace kelvarin_store::sqlite {
namespace {

using detail::Connection;
using traits::DailyOverride;
using traits::Duration;
using traits::LimitSubject;
using traits::LocalDate;
using traits::LocalDateTime;
using traits::secs_duration;
using traits::whole_secs;

constexpr const char* kBrokenText =
    "the store is unusable: an earlier operation was interrupted while it held the connection";

std::string subject_text(const LimitSubject& subject) {
  return subject.to_string();
}

std::string day_text(const LocalDate& day) {
  return day.to_string();
}

// The text of a timestamp column: RFC 3339 with the offset always "+HH:MM".
std::string timestamp_text(const LocalDateTime& t) {
  return t.to_rfc3339_numeric_offset();
}

std::optional<LocalDateTime> read_timestamp(const std::string& text) {
  auto parsed = LocalDateTime::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Stored times that do not read count as now.
LocalDateTime timestamp_or_now(const std::string& text) {
  if (auto t = read_timestamp(text)) return *t;
  return kelvarin_util::time::now();
}

traits::TokenState token_state(traits::TokenCount count) {
  return {secs_duration(count.balance_secs), count.ratcheted};
}

DailyOverride make_override(LimitSubject subject, const LocalDate& day,
                            const detail::OverrideRow& row) {
  DailyOverride result;
  result.subject = std::move(subject);
  result.date = day;
  result.availability = row.availability;
  result.quota_delta_seconds = row.quota_delta_seconds;
  result.created_at = timestamp_or_now(row.created_at);
  result.updated_at = timestamp_or_now(row.updated_at);
  return result;
}

}  // namespace

struct SqliteStore::Impl {
  explicit Impl(const std::string& path) : connection(path) {}

  // Under the mutex: begins the batch's shared read unless one is open.
  void begin_shared_read() {
    if (shared_read || batches == 0) return;
    shared_read = connection.begin_read();
  }
  // Under the mutex: ends the shared read.
  void end_shared_read() {
    if (!shared_read) return;
    shared_read = false;
    connection.end_read();
  }

  // Recursive: a write batch holds it for its whole life while the
  // operations it makes take it again.
  std::recursive_mutex mutex;
  bool broken = false;
  int batches = 0;           // open ReadBatch objects
  bool shared_read = false;  // the batch's read-only transaction is open
  Connection connection;
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SqliteStore::~SqliteStore() = default;

StoreResult<std::shared_ptr<SqliteStore>> SqliteStore::open(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(StoreError::database("the database path contains a zero byte"));
  }
  try {
    auto impl = std::make_unique<Impl>(text);
    {
      std::lock_guard lock(impl->mutex);
      impl->connection.init_schema();
    }
    return std::shared_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError::database(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::database(e.what()));
  }
}

traits::ReadBatch SqliteStore::read_batch() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->batches;
  }
  return traits::ReadBatch([impl = impl_.get()] {
    std::lock_guard lock(impl->mutex);
    if (--impl->batches == 0) impl->end_shared_read();
  });
}

// The open batch: the store's mutex for the batch's thread, and the
// transaction its writes join.
class SqliteStore::Batch final : public traits::WriteBatch {
 public:
  Batch(Impl& impl, std::unique_lock<std::recursive_mutex> lock)
      : impl_(impl), lock_(std::move(lock)) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() override {
    if (open_) impl_.connection.rollback_write();
  }

  StoreResult<void> commit() override {
    if (!open_) return std::unexpected(StoreError::database("the write batch is not open"));
    open_ = false;
    try {
      impl_.connection.commit_write();
      return {};
    } catch (const SQLite::Exception& e) {
      impl_.connection.rollback_write();
      return std::unexpected(StoreError::database(e.what()));
    }
  }

 private:
  Impl& impl_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool open_ = true;
};

StoreResult<std::unique_ptr<traits::WriteBatch>> SqliteStore::write_batch() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->broken) return std::unexpected(StoreError::database(kBrokenText));
  impl_->end_shared_read();
  try {
    impl_->connection.begin_write();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError::database(e.what()));
  }
  return std::make_unique<Batch>(*impl_, std::move(lock));
}

template <class T, class Work>
StoreResult<T> SqliteStore::run(Access access, Work&& work) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->broken) return std::unexpected(StoreError::database(kBrokenText));
  if (access == Access::Write) {
    impl_->end_shared_read();
  } else {
    impl_->begin_shared_read();
  }
  try {
    return work(impl_->connection);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError::database(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(StoreError::serialization(e.what()));
  } catch (const std::exception& e) {
    impl_->broken = true;
    return std::unexpected(StoreError::database(std::string("operation interrupted: ") + e.what()));
  } catch (...) {
    impl_->broken = true;
    return std::unexpected(StoreError::database("operation interrupted"));
  }
}

StoreResult<void> SqliteStore::run_for_test(const std::function<void()>& work) {
  return run<void>([&](Connection&) -> StoreResult<void> {
    work();
    return {};
  });
}

// ---- audit ----

StoreResult<void> SqliteStore::append_audit(audit::AuditEvent event) {
  return run<void>([&](Connection& c) -> StoreResult<void> {
    c.append_audit(timestamp_text(event.timestamp), audit::write_json(event.event));
    return {};
  });
}

StoreResult<std::vector<audit::AuditEvent>> SqliteStore::get_recent_audits(std::uint64_t limit) {
  using Records = std::vector<audit::AuditEvent>;
  return run<Records>(Access::Read, [&](Connection& c) -> StoreResult<Records> {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    Records records;
    for (const detail::AuditRow& row :
         c.recent_audits(static_cast<std::int64_t>(std::min(limit, kMax)))) {
      auto event = audit::read_json(row.event_json);
      if (!event) return std::unexpected(StoreError::serialization(event.error()));
      records.push_back({row.id, timestamp_or_now(row.timestamp), std::move(*event)});
    }
    return records;
  });
}

// ---- usage ----

StoreResult<Duration> SqliteStore::get_usage(const traits::EntryId& entry, const LocalDate& day) {
  return run<Duration>(Access::Read, [&](Connection& c) -> StoreResult<Duration> {
    return secs_duration(c.usage(entry.str(), day_text(day)));
  });
}

StoreResult<void> SqliteStore::add_usage(const traits::EntryId& entry, const LocalDate& day,
                                         Duration used) {
  return run<void>([&](Connection& c) -> StoreResult<void> {
    c.add_usage(entry.str(), day_text(day), whole_secs(used));
    return {};
  });
}

StoreResult<std::vector<traits::DayUsage>> SqliteStore::get_usage_range(
    const traits::EntryId& entry, const LocalDate& from, const LocalDate& to) {
  using Days = std::vector<traits::DayUsage>;
  return run<Days>(Access::Read, [&](Connection& c) -> StoreResult<Days> {
    Days days;
    for (const auto& [day, secs] : c.usage_range(entry.str(), day_text(from), day_text(to))) {
      auto date = LocalDate::parse(day);
      if (!date) continue;  // a stored day that is no calendar date is left out
      days.emplace_back(*date, secs_duration(secs));
    }
    return days;
  });
}

StoreResult<std::vector<traits::EntryUsage>> SqliteStore::get_all_usage_for_date(
    const LocalDate& day) {
  using Entries = std::vector<traits::EntryUsage>;
  return run<Entries>(Access::Read, [&](Connection& c) -> StoreResult<Entries> {
    Entries entries;
    for (auto& [entry, secs] : c.usage_for_day(day_text(day))) {
      entries.emplace_back(traits::EntryId(std::move(entry)), secs_duration(secs));
    }
    return entries;
  });
}

// ---- token balances ----

StoreResult<traits::TokenState> SqliteStore::get_token_state(const LimitSubject& subject,
                                                             const LocalDate& today,
                                                             bool carry_over) {
  return run<traits::TokenState>(
      Access::Read, [&](Connection& c) -> StoreResult<traits::TokenState> {
        return token_state(c.token_state(subject_text(subject), day_text(today), carry_over));
      });
}

StoreResult<traits::TokenState> SqliteStore::adjust_token_balance(const LimitSubject& subject,
                                                                  const LocalDate& today,
                                                                  bool carry_over,
                                                                  std::int64_t delta_secs) {
  return run<traits::TokenState>([&](Connection& c) -> StoreResult<traits::TokenState> {
    return token_state(
        c.adjust_token_balance(subject_text(subject), day_text(today), carry_over, delta_secs));
  });
}

StoreResult<void> SqliteStore::set_token_ratchet(const LimitSubject& subject,
                                                 const LocalDate& today, bool carry_over) {
  return run<void>([&](Connection& c) -> StoreResult<void> {
    c.set_token_ratchet(subject_text(subject), day_text(today), carry_over);
    return {};
  });
}

StoreResult<traits::TokenSettlementOutcome> SqliteStore::apply_token_settlement(
    const traits::TokenSettlement& settlement) {
  using Outcome = traits::TokenSettlementOutcome;
  return run<Outcome>([&](Connection& c) -> StoreResult<Outcome> {
    const LocalDate forget_before = settlement.day.add_days(-traits::kTokenSettlementKeyDays);
    const auto [count, applied] =
        c.apply_token_settlement(settlement, subject_text(settlement.subject),
                                 day_text(settlement.day), day_text(forget_before));
    return Outcome{token_state(count), applied};
  });
}

// ---- cooldowns ----

StoreResult<std::optional<LocalDateTime>> SqliteStore::get_cooldown_until(
    const LimitSubject& subject) {
  using Until = std::optional<LocalDateTime>;
  return run<Until>(Access::Read, [&](Connection& c) -> StoreResult<Until> {
    const std::optional<std::string> text = c.cooldown_until(subject_text(subject));
    if (!text) return Until();
    return read_timestamp(*text);  // text that is no timestamp: no cooldown
  });
}

StoreResult<void> SqliteStore::set_cooldown_until(const LimitSubject& subject,
                                                  const LocalDateTime& until) {
  return run<void>([&](Connection& c) -> StoreResult<void> {
    c.set_cooldown_until(subject_text(subject), timestamp_text(until));
    return {};
  });
}

StoreResult<std::vector<traits::SubjectCooldown>> SqliteStore::list_cooldowns() {
  using Cooldowns = std::vector<traits::SubjectCooldown>;
  return run<Cooldowns>(Access::Read, [&](Connection& c) -> StoreResult<Cooldowns> {
    Cooldowns cooldowns;
    for (const auto& [subject, text] : c.cooldowns()) {
      auto until = read_timestamp(text);
      if (!until) continue;  // text that is no timestamp: no cooldown
      cooldowns.emplace_back(LimitSubject::from_str(subject), *until);
    }
    return cooldowns;
  });
}

StoreResult<void> SqliteStore::clear_cooldown(const LimitSubject& subject) {
  return run<void>([&](Connection& c) -> StoreResult<void> {
    c.clear_cooldown(subject_text(subject));
    return {};
  });
}

// ---- snapshot ----

StoreResult<std::optional<traits::StateSnapshot>> SqliteStore::load_snapshot() {
  using Snapshot = std::optional<traits::StateSnapshot>;
  return run<Snapshot>(Access::Read, [&](Connection& c) -> StoreResult<Snapshot> {
    const std::optional<std::string> text = c.snapshot_json();
    if (!text) return Snapshot();
    auto snapshot = traits::read_snapshot_json(*text);
    if (!snapshot) return std::unexpected(StoreError::serialization(snapshot.error()));
    return Snapshot(std::move(*snapshot));
  });
}

StoreResult<void> SqliteStore::save_snapshot(const traits::StateSnapshot& snapshot) {
  return run<void>([&](Connection& c) -> StoreResult<void> {
    c.save_snapshot_json(traits::write_snapshot_json(snapshot));
    return {};
  });
}

bool SqliteStore::is_healthy() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->broken) {
    detail::sqlite_log().warn("Store lock poisoned");
    return false;
  }
  return impl_->connection.answers();
}

// ---- daily overrides ----

StoreResult<std::optional<DailyOverride>> SqliteStore::get_daily_override(
    const LimitSubject& subject, const LocalDate& day) {
  using Found = std::optional<DailyOverride>;
  return run<Found>(Access::Read, [&](Connection& c) -> StoreResult<Found> {
    const auto row = c.daily_override(subject_text(subject), day_text(day));
    if (!row) return Found();
    return make_override(subject, day, *row);
  });
}

StoreResult<DailyOverride> SqliteStore::upsert_daily_override(
    const LimitSubject& subject, const LocalDate& day, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  return run<DailyOverride>([&](Connection& c) -> StoreResult<DailyOverride> {
    const LocalDateTime now = kelvarin_util::time::now();
    const std::string created_at =
        c.upsert_daily_override(subject_text(subject), day_text(day), availability,
                                quota_delta_seconds, timestamp_text(now));
    DailyOverride result;
    result.subject = subject;
    result.date = day;
    result.availability = availability;
    result.quota_delta_seconds = quota_delta_seconds;
    result.created_at = timestamp_or_now(created_at);
    result.updated_at = now;
    return result;
  });
}

StoreResult<bool> SqliteStore::clear_daily_override(const LimitSubject& subject,
                                                    const LocalDate& day) {
  return run<bool>([&](Connection& c) -> StoreResult<bool> {
    return c.clear_daily_override(subject_text(subject), day_text(day));
  });
}

StoreResult<std::vector<DailyOverride>> SqliteStore::list_daily_overrides(const LocalDate& day) {
  using Overrides = std::vector<DailyOverride>;
  return run<Overrides>(Access::Read, [&](Connection& c) -> StoreResult<Overrides> {
    Overrides overrides;
    for (const detail::OverrideRow& row : c.list_daily_overrides(day_text(day))) {
      overrides.push_back(make_override(LimitSubject::from_str(row.subject), day, row));
    }
    return overrides;
  });
}

// ---- settings ----

StoreResult<std::optional<std::string>> SqliteStore::get_setting(std::string_view key) {
  using Value = std::optional<std::string>;
  return run<Value>(Access::Read, [&](Connection& c) -> StoreResult<Value> {
    return c.setting(std::string(key));
  });
}

StoreResult<void> SqliteStore::set_setting(std::string_view key, std::string_view value) {
  return run<void>([&](Connection& c) -> StoreResult<void> {
    c.set_setting(std::string(key), std::string(value));
    return {};
  });
}

}  // namespace kelvarin_store::sqlite
