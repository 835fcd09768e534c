#include "kelvarin_store/pending.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kelvarin_util/log.h"
#include "kelvarin_util/variant.h"

namespace kelvarin_store::pending {
namespace {

using kelvarin_util::variant::Overloaded;
using traits::Duration;
using traits::LimitSubject;
using traits::LocalDate;
using traits::TokenCount;

const kelvarin_util::log::Target& pending_log() {
  static const kelvarin_util::log::Target target("kelvarin_store::pending");
  return target;
}

// A JSON error says the write itself cannot be stored: retrying it would
// fail the same way for ever and hold up everything behind it.
bool worth_retrying(const StoreError& error) {
  return error.kind() != StoreError::Kind::Serialization;
}

Duration add_secs(Duration stored, Duration more) {
  return traits::secs_duration(
      traits::saturating_add(traits::whole_secs(stored), traits::whole_secs(more)));
}

// The stored row as a settlement leaves it: its balance, ratchet and day.
struct TokenRow {
  TokenCount count;
  LocalDate day;
};

// The day rule of every store on a row.
TokenCount counting(const TokenRow& row, const LocalDate& today, bool carry_over) {
  if (!(carry_over || row.day == today)) return {};
  return {std::max<std::int64_t>(row.count.balance_secs, 0), row.count.ratcheted};
}

}  // namespace

PendingWritesStore::PendingWritesStore(std::shared_ptr<traits::Store> inner)
    : PendingWritesStore(std::move(inner), Options{}) {}

PendingWritesStore::PendingWritesStore(std::shared_ptr<traits::Store> inner, Options options)
    : inner_(std::move(inner)), options_(options) {}

PendingWritesStore::~PendingWritesStore() {
  std::lock_guard lock(mutex_);
  if (queue_.empty() || drain()) return;
  pending_log().error(
      "Store writes lost: kept writes could not be written before the store closed pending={} "
      "error={}",
      queue_.size(), waiting_on_ ? waiting_on_->message() : std::string("unknown"));
}

// ---- the queue ----

std::string PendingWritesStore::describe(const Write& write) {
  return std::visit(Overloaded{
                        [](const audit::AuditEvent& e) {
                          return fmt::format("write=audit type={}", audit::type_name(e.event));
                        },
                        [](const Usage& u) {
                          return fmt::format("write=usage entry_id={} day={} secs={}",
                                             u.entry.str(), u.day.to_string(), u.used.secs);
                        },
                        [](const Cooldown& c) {
                          return fmt::format("write=cooldown subject={} until={}",
                                             c.subject.to_string(), c.until.to_rfc3339());
                        },
                        [](const traits::TokenSettlement& s) {
                          return fmt::format(
                              "write=token_settlement subject={} day={} delta_secs={} key={}",
                              s.subject.to_string(), s.day.to_string(), s.delta_secs, s.key);
                        },
                        [](const traits::StateSnapshot&) { return std::string("write=snapshot"); },
                    },
                    write);
}

StoreResult<void> PendingWritesStore::write_through(const Write& write) {
  return std::visit(
      Overloaded{
          [&](const audit::AuditEvent& e) { return inner_->append_audit(e); },
          [&](const Usage& u) { return inner_->add_usage(u.entry, u.day, u.used); },
          [&](const Cooldown& c) { return inner_->set_cooldown_until(c.subject, c.until); },
          [&](const traits::TokenSettlement& s) -> StoreResult<void> {
            auto outcome = inner_->apply_token_settlement(s);
            if (!outcome) return std::unexpected(outcome.error());
            if (!outcome->applied) {
              pending_log().info(
                  "Kept token settlement was already recorded; not applied again subject={} "
                  "key={}",
                  s.subject.to_string(), s.key);
            }
            return {};
          },
          [&](const traits::StateSnapshot& s) { return inner_->save_snapshot(s); },
      },
      write);
}

void PendingWritesStore::keep(Write write) {
  queue_.push_back(std::move(write));
  if (queue_.size() <= options_.max_pending) return;
  const auto oldest_audit = std::find_if(queue_.begin(), queue_.end(), [](const Write& w) {
    return std::holds_alternative<audit::AuditEvent>(w);
  });
  if (oldest_audit == queue_.end()) return;  // only counts are kept: keep them all
  queue_.erase(oldest_audit);
  ++dropped_audits_;
  if (!logged_overflow_) {
    logged_overflow_ = true;
    pending_log().error(
        "Too many store writes kept; dropping the oldest kept audit records limit={}",
        options_.max_pending);
  }
}

void PendingWritesStore::log_failure(const Write& write, const StoreError& error) {
  const std::string text = error.message();
  if (logged_failure_ == text) return;  // the same failure again: said already
  logged_failure_ = text;
  pending_log().error("Store write failed; kept to retry {} error={} pending={}", describe(write),
                      text, queue_.size());
}

std::optional<StoreError> PendingWritesStore::wait_behind(Write&& write) {
  if (queue_.empty()) return std::nullopt;
  if (std::holds_alternative<traits::StateSnapshot>(write) &&
      std::holds_alternative<traits::StateSnapshot>(queue_.back())) {
    // Nothing was kept after that snapshot: the newer one takes its place.
    queue_.back() = std::move(write);
  } else {
    pending_log().debug("Store write kept behind earlier ones {} pending={}", describe(write),
                        queue_.size() + 1);
    keep(std::move(write));
  }
  return waiting_on_.value_or(StoreError::database("earlier writes wait to be retried"));
}

void PendingWritesStore::failed_now(Write&& write, const StoreError& error) {
  if (!worth_retrying(error)) {
    pending_log().error("Store write dropped; the store refuses it {} error={}", describe(write),
                        error.message());
    return;
  }
  waiting_on_ = error;
  next_retry_.reset();  // the retry interval starts at the next retry_pending
  keep(std::move(write));
  log_failure(queue_.back(), error);
}

bool PendingWritesStore::drain() {
  while (!queue_.empty()) {
    auto written = write_through(queue_.front());
    if (written) {
      queue_.pop_front();
      ++written_;
      continue;
    }
    if (!worth_retrying(written.error())) {
      pending_log().error("Store write dropped; the store refuses it {} error={}",
                          describe(queue_.front()), written.error().message());
      queue_.pop_front();
      continue;
    }
    waiting_on_ = written.error();
    log_failure(queue_.front(), written.error());
    return false;
  }
  if (logged_failure_) {
    pending_log().info("Store writes recovered; kept writes written written={} dropped_audits={}",
                       written_, dropped_audits_);
  }
  waiting_on_.reset();
  logged_failure_.reset();
  logged_overflow_ = false;
  dropped_audits_ = 0;
  written_ = 0;
  return true;
}

void PendingWritesStore::retry_pending(MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return;
  if (next_retry_ && now < *next_retry_) return;
  const bool first = !next_retry_;
  next_retry_ = now + options_.retry_interval;
  if (!first) drain();
}

bool PendingWritesStore::flush() {
  std::lock_guard lock(mutex_);
  return queue_.empty() || drain();
}

std::size_t PendingWritesStore::pending_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::optional<StoreError> PendingWritesStore::blocked_by_kept(const LimitSubject& subject,
                                                              bool tokens) {
  auto waits = [&] {
    return std::any_of(queue_.begin(), queue_.end(), [&](const Write& w) {
      if (tokens) {
        const auto* s = std::get_if<traits::TokenSettlement>(&w);
        return s && s->subject == subject;
      }
      const auto* c = std::get_if<Cooldown>(&w);
      return c && c->subject == subject;
    });
  };
  if (!waits() || drain() || !waits()) return std::nullopt;
  return waiting_on_.value_or(StoreError::database("earlier writes wait to be retried"));
}

// ---- kept writes ----

StoreResult<void> PendingWritesStore::append_audit(audit::AuditEvent event) {
  std::lock_guard lock(mutex_);
  if (auto waiting = wait_behind(Write(event))) return std::unexpected(*waiting);
  auto written = inner_->append_audit(event);
  if (!written) failed_now(Write(std::move(event)), written.error());
  return written;
}

StoreResult<void> PendingWritesStore::add_usage(const traits::EntryId& entry, const LocalDate& day,
                                                Duration used) {
  std::lock_guard lock(mutex_);
  if (auto waiting = wait_behind(Usage{entry, day, used})) return std::unexpected(*waiting);
  auto written = inner_->add_usage(entry, day, used);
  if (!written) failed_now(Usage{entry, day, used}, written.error());
  return written;
}

StoreResult<void> PendingWritesStore::set_cooldown_until(const LimitSubject& subject,
                                                         const traits::LocalDateTime& until) {
  std::lock_guard lock(mutex_);
  if (auto waiting = wait_behind(Cooldown{subject, until})) return std::unexpected(*waiting);
  auto written = inner_->set_cooldown_until(subject, until);
  if (!written) failed_now(Cooldown{subject, until}, written.error());
  return written;
}

StoreResult<traits::TokenSettlementOutcome> PendingWritesStore::apply_token_settlement(
    const traits::TokenSettlement& settlement) {
  std::lock_guard lock(mutex_);
  if (auto waiting = wait_behind(Write(settlement))) return std::unexpected(*waiting);
  auto outcome = inner_->apply_token_settlement(settlement);
  if (!outcome) failed_now(Write(settlement), outcome.error());
  return outcome;
}

StoreResult<void> PendingWritesStore::save_snapshot(const traits::StateSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (auto waiting = wait_behind(Write(snapshot))) return std::unexpected(*waiting);
  auto written = inner_->save_snapshot(snapshot);
  if (!written) failed_now(Write(snapshot), written.error());
  return written;
}

// ---- reads that see the kept writes ----

StoreResult<std::vector<audit::AuditEvent>> PendingWritesStore::get_recent_audits(
    std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  std::vector<audit::AuditEvent> records;
  for (auto it = queue_.rbegin(); it != queue_.rend() && records.size() < limit; ++it) {
    if (const auto* e = std::get_if<audit::AuditEvent>(&*it)) records.push_back(*e);
  }
  if (records.size() == limit) return records;
  auto stored = inner_->get_recent_audits(limit - records.size());
  if (!stored) return std::unexpected(stored.error());
  records.insert(records.end(), std::make_move_iterator(stored->begin()),
                 std::make_move_iterator(stored->end()));
  return records;
}

StoreResult<Duration> PendingWritesStore::get_usage(const traits::EntryId& entry,
                                                    const LocalDate& day) {
  std::lock_guard lock(mutex_);
  auto used = inner_->get_usage(entry, day);
  if (!used) return used;
  for (const Write& w : queue_) {
    const auto* u = std::get_if<Usage>(&w);
    if (u && u->entry == entry && u->day == day) *used = add_secs(*used, u->used);
  }
  return used;
}

StoreResult<std::vector<traits::DayUsage>> PendingWritesStore::get_usage_range(
    const traits::EntryId& entry, const LocalDate& from, const LocalDate& to) {
  std::lock_guard lock(mutex_);
  auto days = inner_->get_usage_range(entry, from, to);
  if (!days) return days;
  for (const Write& w : queue_) {
    const auto* u = std::get_if<Usage>(&w);
    if (!u || u->entry != entry || u->day < from || to < u->day) continue;
    auto at = std::lower_bound(
        days->begin(), days->end(), u->day,
        [](const traits::DayUsage& d, const LocalDate& day) { return d.first < day; });
    if (at != days->end() && at->first == u->day) {
      at->second = add_secs(at->second, u->used);
    } else {
      days->emplace(at, u->day, add_secs(Duration::zero(), u->used));
    }
  }
  return days;
}

StoreResult<std::vector<traits::EntryUsage>> PendingWritesStore::get_all_usage_for_date(
    const LocalDate& day) {
  std::lock_guard lock(mutex_);
  auto entries = inner_->get_all_usage_for_date(day);
  if (!entries) return entries;
  for (const Write& w : queue_) {
    const auto* u = std::get_if<Usage>(&w);
    if (!u || u->day != day) continue;
    auto at = std::find_if(entries->begin(), entries->end(),
                           [&](const traits::EntryUsage& e) { return e.first == u->entry; });
    if (at != entries->end()) {
      at->second = add_secs(at->second, u->used);
    } else {
      entries->emplace_back(u->entry, add_secs(Duration::zero(), u->used));
    }
  }
  return entries;
}

StoreResult<std::optional<traits::LocalDateTime>> PendingWritesStore::get_cooldown_until(
    const LimitSubject& subject) {
  std::lock_guard lock(mutex_);
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    const auto* c = std::get_if<Cooldown>(&*it);
    if (c && c->subject == subject) return std::optional<traits::LocalDateTime>(c->until);
  }
  return inner_->get_cooldown_until(subject);
}

StoreResult<traits::TokenState> PendingWritesStore::get_token_state(const LimitSubject& subject,
                                                                    const LocalDate& today,
                                                                    bool carry_over) {
  std::lock_guard lock(mutex_);
  std::optional<TokenRow> row;
  for (const Write& w : queue_) {
    const auto* s = std::get_if<traits::TokenSettlement>(&w);
    if (!s || s->subject != subject) continue;
    TokenCount before;
    if (!row) {
      // Every settlement writes the whole row, so the stored balance
      // matters only as the first kept settlement's day sees it.
      auto stored = inner_->get_token_state(subject, s->day, s->carry_over);
      if (!stored) return stored;
      before = {traits::whole_secs(stored->balance), stored->ratcheted};
    } else {
      before = counting(*row, s->day, s->carry_over);
    }
    row = TokenRow{traits::settled_balance(before, *s), s->day};
  }
  if (!row) return inner_->get_token_state(subject, today, carry_over);
  const TokenCount now = counting(*row, today, carry_over);
  return traits::TokenState{traits::secs_duration(now.balance_secs), now.ratcheted};
}

// ---- an administrator's writes: at once ----

StoreResult<traits::TokenState> PendingWritesStore::adjust_token_balance(
    const LimitSubject& subject, const LocalDate& today, bool carry_over, std::int64_t delta_secs) {
  std::lock_guard lock(mutex_);
  if (auto blocked = blocked_by_kept(subject, true)) return std::unexpected(*blocked);
  return inner_->adjust_token_balance(subject, today, carry_over, delta_secs);
}

StoreResult<void> PendingWritesStore::set_token_ratchet(const LimitSubject& subject,
                                                        const LocalDate& today, bool carry_over) {
  std::lock_guard lock(mutex_);
  if (auto blocked = blocked_by_kept(subject, true)) return std::unexpected(*blocked);
  return inner_->set_token_ratchet(subject, today, carry_over);
}

StoreResult<void> PendingWritesStore::clear_cooldown(const LimitSubject& subject) {
  std::lock_guard lock(mutex_);
  if (auto blocked = blocked_by_kept(subject, false)) return std::unexpected(*blocked);
  return inner_->clear_cooldown(subject);
}

StoreResult<traits::DailyOverride> PendingWritesStore::upsert_daily_override(
    const LimitSubject& subject, const LocalDate& day, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  return inner_->upsert_daily_override(subject, day, availability, quota_delta_seconds);
}

StoreResult<bool> PendingWritesStore::clear_daily_override(const LimitSubject& subject,
                                                           const LocalDate& day) {
  return inner_->clear_daily_override(subject, day);
}

StoreResult<void> PendingWritesStore::set_setting(std::string_view key, std::string_view value) {
  return inner_->set_setting(key, value);
}

// ---- reads that pass through ----

traits::ReadBatch PendingWritesStore::read_batch() {
  return inner_->read_batch();
}

StoreResult<std::optional<traits::StateSnapshot>> PendingWritesStore::load_snapshot() {
  return inner_->load_snapshot();
}

bool PendingWritesStore::is_healthy() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && inner_->is_healthy();
}

StoreResult<std::optional<traits::DailyOverride>> PendingWritesStore::get_daily_override(
    const LimitSubject& subject, const LocalDate& day) {
  return inner_->get_daily_override(subject, day);
}

StoreResult<std::vector<traits::DailyOverride>> PendingWritesStore::list_daily_overrides(
    const LocalDate& day) {
  return inner_->list_daily_overrides(day);
}

StoreResult<std::optional<std::string>> PendingWritesStore::get_setting(std::string_view key) {
  return inner_->get_setting(key);
}

}  // namespace kelvarin_store::pending
