#include "kelvarin_store/sqlite.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvarin_util/runtime/loop_thread_check.h"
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
  explicit Impl(const std::string& path) : file(path), connection(path) {}

  // Opens the read connection once the file is in write-ahead-log mode
  // (a database in memory has one connection only: reads take the writer's).
  void open_reader(bool write_ahead_log) {
    if (write_ahead_log) reader.emplace(file);
  }

  // Whether a read goes to the writer's connection: with one connection,
  // and on the thread of an open write batch, which reads its own writes.
  bool reads_on_writer() const {
    return !reader || batch_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // The connection of the read side and the mutex that guards it and the
  // batches' shared read.
  Connection& read_side() { return reader ? *reader : connection; }
  std::unique_lock<std::recursive_mutex> lock_read_side() {
    return std::unique_lock(reader ? read_mutex : mutex);
  }

  // Under the read side's mutex: begins the batch's shared read unless one
  // is open.
  void begin_shared_read() {
    if (shared_read || batches == 0) return;
    shared_read = read_side().begin_read();
  }
  // Under the read side's mutex: ends the shared read.
  void end_shared_read() {
    if (!shared_read) return;
    shared_read = false;
    read_side().end_read();
  }
  // After a write has committed (the writer's mutex held): a batch's shared
  // read begins again at the next read, so it sees the write.
  void after_write() {
    auto lock = lock_read_side();
    end_shared_read();
  }

  std::string file;
  // The writer's side. Recursive: a write batch holds it for its whole life
  // while the operations it makes take it again. Lock order: this, then
  // read_mutex.
  std::recursive_mutex mutex;
  std::atomic<bool> broken{false};
  Connection connection;
  // The thread of the open write batch; none when no batch is open.
  std::atomic<std::thread::id> batch_thread{};
  // The read side: its own connection and mutex, which no writer holds
  // while it writes; its reads see what was committed last (the write-ahead
  // log keeps the writer's open transaction out of their sight).
  std::recursive_mutex read_mutex;
  int batches = 0;           // open ReadBatch objects
  bool shared_read = false;  // the batch's read-only transaction is open
  std::optional<Connection> reader;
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
      const std::string journal = impl->connection.use_write_ahead_log();
      const bool write_ahead_log = journal == "wal";
      if (!write_ahead_log && journal != "memory") {
        // Without the log there is one connection: reads take the writer's
        // mutex and wait for its batches and their flush to the disk.
        detail::sqlite_log().warn(
            "Store file not in write-ahead-log mode; reads wait for writes path={} "
            "journal_mode={}",
            text, journal);
      }
      impl->connection.init_schema();
      // Marks of an earlier run mean nothing to this one's writer.
      if (impl->connection.batch_mark() != 0) impl->connection.set_batch_mark(0);
      impl->open_reader(write_ahead_log);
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
    auto lock = impl_->lock_read_side();
    ++impl_->batches;
  }
  return traits::ReadBatch([impl = impl_.get()] {
    auto lock = impl->lock_read_side();
    if (--impl->batches == 0) impl->end_shared_read();
  });
}

// The open batch: the writer's mutex for the batch's thread, and the
// transaction its writes join.
class SqliteStore::Batch final : public traits::WriteBatch {
 public:
  Batch(Impl& impl, std::unique_lock<std::recursive_mutex> lock)
      : impl_(impl), lock_(std::move(lock)) {
    impl_.batch_thread.store(std::this_thread::get_id(), std::memory_order_release);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() override {
    if (open_) impl_.connection.rollback_write();
    impl_.batch_thread.store(std::thread::id(), std::memory_order_release);
  }

  StoreResult<void> commit() override {
    if (!open_) return std::unexpected(StoreError::database("the write batch is not open"));
    open_ = false;
    try {
      impl_.connection.commit_write();
    } catch (const SQLite::Exception& e) {
      impl_.connection.rollback_write();
      return std::unexpected(StoreError::database(e.what()));
    }
    impl_.after_write();
    return {};
  }

  StoreResult<void> mark(std::uint32_t mark) override {
    if (!open_) return std::unexpected(StoreError::database("the write batch is not open"));
    try {
      impl_.connection.set_batch_mark(static_cast<std::int64_t>(mark & 0x7fff'ffffU));
      return {};
    } catch (const SQLite::Exception& e) {
      return std::unexpected(StoreError::database(e.what()));
    }
  }

 private:
  Impl& impl_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool open_ = true;
};

StoreResult<std::unique_ptr<traits::WriteBatch>> SqliteStore::write_batch() {
  kelvarin_util::runtime::check_off_loop("SqliteStore::write_batch", "kelvarin_store::sqlite");
  std::unique_lock lock(impl_->mutex);
  if (impl_->broken) return std::unexpected(StoreError::database(kBrokenText));
  if (!impl_->reader) impl_->end_shared_read();  // one connection: the read must not hold it up
  try {
    impl_->connection.begin_write();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError::database(e.what()));
  }
  return std::make_unique<Batch>(*impl_, std::move(lock));
}

StoreResult<std::optional<std::uint32_t>> SqliteStore::batch_mark() {
  using Mark = std::optional<std::uint32_t>;
  return run<Mark>(Access::Read, [&](Connection& c) -> StoreResult<Mark> {
    return Mark(static_cast<std::uint32_t>(c.batch_mark() & 0x7fff'ffff));
  });
}

template <class T, class Work>
StoreResult<T> SqliteStore::run(Access access, Work&& work) {
  // A read takes the read side only (on a batch's thread: the writer's); a
  // write the writer's side, and the read side after it has committed.
  // A write waits for the writer's side (and for its flush to the disk).
  if (access == Access::Write) {
    kelvarin_util::runtime::check_off_loop("SqliteStore: a write", "kelvarin_store::sqlite");
  }
  const bool on_writer = access == Access::Write || impl_->reads_on_writer();
  std::unique_lock<std::recursive_mutex> lock =
      on_writer ? std::unique_lock(impl_->mutex) : impl_->lock_read_side();
  if (impl_->broken) return std::unexpected(StoreError::database(kBrokenText));
  Connection& connection = on_writer ? impl_->connection : impl_->read_side();
  if (!impl_->reader) {
    // One connection: a read joins the batch's shared read; a write ends it
    // first so that it does not hold up the write.
    if (access == Access::Read) {
      impl_->begin_shared_read();
    } else {
      impl_->end_shared_read();
    }
  } else if (!on_writer) {
    impl_->begin_shared_read();
  }
  try {
    auto result = work(connection);
    // Inside a write batch nothing is committed yet.
    if (access == Access::Write && sqlite3_get_autocommit(connection.database().getHandle()) != 0) {
      impl_->after_write();
    }
    return result;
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
  auto lock = impl_->lock_read_side();
  if (impl_->broken) {
    detail::sqlite_log().warn("Store lock poisoned");
    return false;
  }
  return impl_->read_side().answers();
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
