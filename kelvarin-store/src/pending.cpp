/*
 * A Store in front of another one that keeps audit, usage, cooldown, keyed token settlement and
 * snapshot writes in a numbered queue when the inner store fails, or whenever the background
 * writer is on, and writes them later in queue order. Reads ask the inner store, then add the kept
 * writes numbered above the place that read already saw, using the inner batch mark or
 * written_upto_ and retrying in consistent until the place holds still. The writer thread takes up
 * to max_batch kept writes at a time, writes them in one inner batch marked with the last one's
 * number, and commits. Administrator writes first wait until the subject's kept writes are stored.
 * mutex_ guards the queue state; work_ wakes the writer and done_ wakes callers that wait on it.
 */
#include "kelvarin_store/pending.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/loop_thread_check.h"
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

// Work that may wait for the disk or for the writer: never on the loop
// thread (see kelvarin_util::runtime::check_off_loop).
void off_loop(const char* what) {
  kelvarin_util::runtime::check_off_loop(what, "kelvarin_store::pending");
}

// A JSON error says the write itself cannot be stored: retrying it would
// fail the same way for ever and hold up everything behind it.
bool worth_retrying(const StoreError& error) {
  // Database, Io and NotFound errors are retried. A write that fails with one of those stays at
  // its place in the queue.
  return error.kind() != StoreError::Kind::Serialization;
}

// Adds the two amounts in whole seconds, saturating instead of overflowing.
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
  // A row from another day counts nothing unless carry_over is set: it gives a default TokenCount.
  // Otherwise a negative balance reads as zero, keeping the ratchet; for example -30 becomes 0.
  if (!(carry_over || row.day == today)) return {};
  return {std::max<std::int64_t>(row.count.balance_secs, 0), row.count.ratcheted};
}

}  // namespace

PendingWritesStore::PendingWritesStore(std::shared_ptr<traits::Store> inner)
    : PendingWritesStore(std::move(inner), Options{}) {}

PendingWritesStore::PendingWritesStore(std::shared_ptr<traits::Store> inner, Options options)
    : ForwardingStore(std::move(inner)), options_(options) {}

PendingWritesStore::~PendingWritesStore() {
  // The writer is stopped first, so the last drain runs on this thread with no batch in flight.
  stop_writer();
  std::lock_guard lock(mutex_);
  // Anything still left after the drain is lost with the store, and is logged with the count and
  // the last error.
  if (queue_.empty() || drain()) return;
  pending_log().error(
      "Store writes lost: kept writes could not be written before the store closed pending={} "
      "error={}",
      queue_.size(), waiting_on_ ? waiting_on_->message() : std::string("unknown"));
}

// ---- the queue ----

std::string PendingWritesStore::describe(const Write& write) {
  // Used only in log lines, to say which write was kept, dropped or failed.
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

// Sends one kept write to the inner store.
StoreResult<void> PendingWritesStore::write_through(const Write& write) {
  return std::visit(
      Overloaded{
          [&](const audit::AuditEvent& e) { return inner_->append_audit(e); },
          [&](const Usage& u) { return inner_->add_usage(u.entry, u.day, u.used); },
          [&](const Cooldown& c) { return inner_->set_cooldown_until(c.subject, c.until); },
          [&](const traits::TokenSettlement& s) -> StoreResult<void> {
            auto outcome = inner_->apply_token_settlement(s);
            if (!outcome) return std::unexpected(outcome.error());
            // A settlement whose key the store already has reports applied == false. This counts
            // as success, so a retried settlement is never applied twice.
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
  // A newer snapshot replaces the last kept one only if that one is still last and the writer has
  // not taken it (seq > taken_upto_). If it had been taken, finish_batch would pop it as written
  // and the newer snapshot would never reach the store.
  if (std::holds_alternative<traits::StateSnapshot>(write) && !queue_.empty() &&
      std::holds_alternative<traits::StateSnapshot>(queue_.back().write) &&
      queue_.back().seq > taken_upto_) {
    // Nothing was kept after that snapshot: the newer one takes its place.
    queue_.back().write = std::move(write);
    return;
  }
  // Numbers only grow, so the queue stays sorted by seq. Readers and written_upto_ rely on this
  // order.
  queue_.push_back(Kept{next_seq_++, std::move(write)});
  if (queue_.size() <= options_.max_pending) return;
  // Above max_pending, the oldest audit not taken by the writer is dropped. For example, with
  // max_pending 3, a fourth write removes the oldest such audit. Other writes are never dropped,
  // so the queue can stay above the limit.
  const auto oldest_audit = std::find_if(queue_.begin(), queue_.end(), [&](const Kept& k) {
    return k.seq > taken_upto_ && std::holds_alternative<audit::AuditEvent>(k.write);
  });
  if (oldest_audit == queue_.end()) return;  // only counts are kept: keep them all
  queue_.erase(oldest_audit);
  ++dropped_audits_;
  // Said once per failure period; note_recovered clears the flag.
  if (!logged_overflow_) {
    logged_overflow_ = true;
    pending_log().error(
        "Too many store writes kept; dropping the oldest kept audit records limit={}",
        options_.max_pending);
  }
}

void PendingWritesStore::log_failure(const Write& write, const StoreError& error) {
  const std::string text = error.message();
  // Compared by message text, so a failure that repeats logs once until a different error or a
  // recovery.
  if (logged_failure_ == text) return;  // the same failure again: said already
  logged_failure_ = text;
  pending_log().error("Store write failed; kept to retry {} error={} pending={}", describe(write),
                      text, queue_.size());
}

std::optional<StoreError> PendingWritesStore::wait_behind(Write&& write) {
  // With an empty queue nothing is kept and `write` is left untouched, so the caller may write it
  // at once.
  if (queue_.empty()) return std::nullopt;
  pending_log().debug("Store write kept behind earlier ones {} pending={}", describe(write),
                      queue_.size() + 1);
  keep(std::move(write));
  // The write is kept but the caller still gets an error: the last failure if there is one, or
  // else a generic database error.
  return waiting_on_.value_or(StoreError::database("earlier writes wait to be retried"));
}

void PendingWritesStore::failed_now(Write&& write, const StoreError& error) {
  // A write the store refuses is dropped, not kept, so it cannot block the queue.
  if (!worth_retrying(error)) {
    pending_log().error("Store write dropped; the store refuses it {} error={}", describe(write),
                        error.message());
    return;
  }
  waiting_on_ = error;
  // Cleared so the next retry_pending only arms the timer and the first retry comes a whole
  // interval later.
  next_retry_.reset();  // the retry interval starts at the next retry_pending
  keep(std::move(write));
  log_failure(queue_.back().write, error);
}

// Writes kept writes front to back on the caller's thread, under mutex_. It stops at the first
// retryable failure, leaving that write at the front, and returns true only if the queue emptied.
bool PendingWritesStore::drain() {
  if (!queue_.empty()) off_loop("PendingWritesStore::drain");
  while (!queue_.empty()) {
    Kept& front = queue_.front();
    auto written = write_through(front.write);
    if (written) {
      // Advanced after each write, so blocked_by_kept and consistent count what is already stored.
      written_upto_.store(front.seq, std::memory_order_release);
      queue_.pop_front();
      ++written_;
      continue;
    }
    if (!worth_retrying(written.error())) {
      pending_log().error("Store write dropped; the store refuses it {} error={}",
                          describe(front.write), written.error().message());
      // Refused writes also move the written place forward, since they leave the queue for good.
      written_upto_.store(front.seq, std::memory_order_release);
      queue_.pop_front();
      continue;
    }
    waiting_on_ = written.error();
    log_failure(front.write, written.error());
    return false;
  }
  // The error is cleared only once every kept write is stored.
  waiting_on_.reset();
  note_recovered();
  return true;
}

void PendingWritesStore::note_recovered() {
  // The summary is logged only after a failure was logged. The counters then reset for the next
  // failure period.
  if (logged_failure_) {
    pending_log().info("Store writes recovered; kept writes written written={} dropped_audits={}",
                       written_, dropped_audits_);
  }
  logged_failure_.reset();
  logged_overflow_ = false;
  dropped_audits_ = 0;
  written_ = 0;
}

void PendingWritesStore::retry_pending(MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  // When the writer runs and nothing is failing, the writer handles the queue by itself.
  if (queue_.empty() || (writer_on_ && !waiting_on_)) return;
  if (next_retry_ && now < *next_retry_) return;
  // The first call after a failure only sets the time. For example, with a 5 s interval and a call
  // at t+1, the retry comes at the first call at or after t+6.
  const bool first = !next_retry_;
  next_retry_ = now + options_.retry_interval;
  if (first) return;
  if (writer_on_) {
    // retry_now_ lets the writer past its wait even though waiting_on_ is set.
    retry_now_ = true;
    work_.notify_one();
  } else {
    drain();
  }
}

bool PendingWritesStore::flush() {
  // Checked before the queue is looked at: a call on the loop is wrong even
  // when the queue happens to be empty.
  off_loop("PendingWritesStore::flush");
  std::unique_lock lock(mutex_);
  // Returns true only when nothing is left kept.
  if (queue_.empty()) return true;
  if (!writer_on_) return drain();
  // Returns early if a batch fails after the ask or the writer stops, so the final check can
  // report false.
  wait_for_writer(lock, [&] { return queue_.empty(); });
  return queue_.empty();
}

std::size_t PendingWritesStore::pending_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

template <class Done>
void PendingWritesStore::wait_for_writer(std::unique_lock<std::mutex>& lock, Done done) {
  off_loop("PendingWritesStore::wait_for_writer");
  // Remembers how many batches had finished when asked. Only a failure in a later batch releases
  // the wait early, so a waiter does not hang on a failing store.
  const std::uint64_t asked_at = batches_;
  retry_now_ = true;
  work_.notify_one();
  // Also released when the writer stops, since stop_writer notifies done_ after clearing
  // writer_on_.
  done_.wait(lock, [&] { return done() || (waiting_on_ && batches_ > asked_at) || !writer_on_; });
}

std::optional<StoreError> PendingWritesStore::blocked_by_kept(std::unique_lock<std::mutex>& lock,
                                                              const LimitSubject& subject,
                                                              bool tokens) {
  auto waits = [&] {
    const std::uint64_t written = written_upto_.load(std::memory_order_acquire);
    return std::any_of(queue_.begin(), queue_.end(), [&](const Kept& k) {
      // Writes at or below written_upto_ are already in the store, though they may still sit in
      // the queue until finish_batch pops them.
      if (k.seq <= written) return false;
      if (tokens) {
        const auto* s = std::get_if<traits::TokenSettlement>(&k.write);
        return s && s->subject == subject;
      }
      const auto* c = std::get_if<Cooldown>(&k.write);
      return c && c->subject == subject;
    });
  };
  if (!waits()) return std::nullopt;
  if (writer_on_) {
    wait_for_writer(lock, [&] { return !waits(); });
  } else {
    // With no writer, the kept writes are written on this thread.
    drain();
  }
  if (!waits()) return std::nullopt;
  return waiting_on_.value_or(StoreError::database("earlier writes wait to be retried"));
}

// ---- the writer ----

void PendingWritesStore::start_writer() {
  std::lock_guard lock(mutex_);
  // Calling this again while the writer runs does nothing.
  if (writer_on_) return;
  writer_on_ = true;
  stopping_ = false;
  writer_ = std::thread([this] { write_queue(); });
}

void PendingWritesStore::stop_writer() {
  {
    std::lock_guard lock(mutex_);
    if (!writer_on_) return;
    off_loop("PendingWritesStore::stop_writer");
    stopping_ = true;
    work_.notify_one();
  }
  // Joined outside the lock, because the writer needs mutex_ to finish its batch and leave.
  writer_.join();
  std::lock_guard lock(mutex_);
  writer_on_ = false;
  stopping_ = false;
  retry_now_ = false;
  // Wakes any wait_for_writer, which returns once writer_on_ is false.
  done_.notify_all();
}

void PendingWritesStore::write_queue() {
  std::unique_lock lock(mutex_);
  bool failed_while_stopping = false;
  for (;;) {
    // Wakes to stop, or when there is work and either no failure is pending or a retry was asked
    // for.
    work_.wait(lock,
               [&] { return stopping_ || (!queue_.empty() && (!waiting_on_ || retry_now_)); });
    // Once a batch fails during stopping, no more batches are tried. The writer leaves, and the
    // destructor's drain gets the rest.
    if (queue_.empty() || failed_while_stopping) {
      if (stopping_) break;
      continue;
    }
    retry_now_ = false;
    std::vector<Kept> batch;
    // Copies of the front writes, so the queue can take new ones while the lock is let go.
    for (auto it = queue_.begin(); it != queue_.end() && batch.size() < options_.max_batch; ++it) {
      batch.push_back(*it);
    }
    // Marks these writes as in flight, so keep neither drops them as overflow nor replaces a
    // snapshot among them.
    taken_upto_ = batch.back().seq;
    lock.unlock();
    // The inner writes run without mutex_, so callers can keep writes and read meanwhile.
    BatchOutcome outcome = write_batch_now(batch);
    lock.lock();
    if (outcome.error && stopping_) failed_while_stopping = true;
    finish_batch(batch.back().seq, std::move(outcome));
    // Counted after every batch, failed or not; wait_for_writer compares against this.
    ++batches_;
    done_.notify_all();
  }
}

PendingWritesStore::BatchOutcome PendingWritesStore::write_batch_now(
    const std::vector<Kept>& batch) {
  BatchOutcome outcome;
  // Opens an inner batch so the whole group commits together or not at all. failed_seq names the
  // write that failed, or the batch's first one when opening, marking or committing fails.
  auto opened = inner_->write_batch();
  if (!opened) {
    outcome.error = opened.error();
    outcome.failed_seq = batch.front().seq;
    return outcome;
  }
  for (const Kept& k : batch) {
    auto written = write_through(k.write);
    if (written) continue;
    // A refused write is skipped and noted; the rest of the batch goes on.
    if (!worth_retrying(written.error())) {
      outcome.refused.emplace_back(k.seq, written.error());
      continue;
    }
    // The batch goes away uncommitted: none of it is written.
    outcome.error = written.error();
    outcome.failed_seq = k.seq;
    return outcome;
  }
  // The mark keeps the low 31 bits of the last number; for example, 0x8000'0005 marks as 5.
  if (auto marked = (*opened)->mark(static_cast<std::uint32_t>(batch.back().seq & 0x7fff'ffffU));
      !marked) {
    outcome.error = marked.error();
    outcome.failed_seq = batch.front().seq;
    return outcome;
  }
  if (auto committed = (*opened)->commit(); !committed) {
    outcome.error = committed.error();
    outcome.failed_seq = batch.front().seq;
    return outcome;
  }
  // Still inside the inner store's batch: no reader sees the writes in the
  // store before it sees them gone from the queue's count.
  written_upto_.store(batch.back().seq, std::memory_order_release);
  return outcome;
}

void PendingWritesStore::finish_batch(std::uint64_t last, BatchOutcome outcome) {
  // Nothing is in flight any more, so keep may again replace or drop any kept write.
  taken_upto_ = 0;
  if (outcome.error) {
    // On failure nothing is popped: the whole batch stays queued to be written again.
    const auto failed = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Kept& k) { return k.seq == outcome.failed_seq; });
    waiting_on_ = *outcome.error;
    next_retry_.reset();  // the retry interval starts at the next retry_pending
    if (failed != queue_.end()) log_failure(failed->write, *outcome.error);
    return;
  }
  // Refused writes are logged here; the pop below drops them along with the written ones.
  for (const auto& [seq, error] : outcome.refused) {
    const auto refused =
        std::find_if(queue_.begin(), queue_.end(), [&](const Kept& k) { return k.seq == seq; });
    if (refused == queue_.end()) continue;
    pending_log().error("Store write dropped; the store refuses it {} error={}",
                        describe(refused->write), error.message());
  }
  std::size_t written = 0;
  // Pops everything through the batch's last number, which is the whole batch, since kept writes
  // are only ever added at the back.
  while (!queue_.empty() && queue_.front().seq <= last) {
    queue_.pop_front();
    ++written;
  }
  waiting_on_.reset();
  // Counts only during a failure period, and leaves out refused writes, for the recovery summary.
  if (logged_failure_) written_ += written - outcome.refused.size();
  if (queue_.empty()) note_recovered();
}

std::optional<std::uint64_t> PendingWritesStore::marked_upto() {
  auto mark = inner_->batch_mark();
  if (!mark || !mark->has_value()) return std::nullopt;
  // The mark keeps the low 31 bits of the place of the batch's last write;
  // the place is at most the newest one given out.
  constexpr std::uint64_t kSpan = std::uint64_t{1} << 31;
  const std::uint64_t newest = next_seq_ - 1;
  // Takes the high bits from the newest number given out and the low 31 from the mark. For
  // example, with newest 0x8000'0003 and mark 0x7fff'fffe, this gives 0xffff'fffe, which is above
  // newest, so it steps back one span to 0x7fff'fffe.
  std::uint64_t place = (newest & ~(kSpan - 1)) | (**mark & (kSpan - 1));
  if (place > newest) place = place >= kSpan ? place - kSpan : 0;
  return place;
}

template <class Read>
auto PendingWritesStore::consistent(Read read) {
  for (;;) {
    // A store that reads apart from the writer tells which batches its
    // reads saw: the same mark before and after the reads means they all
    // saw the same batches (marks only grow, and only the writer's batches
    // set them).
    if (const auto before = marked_upto()) {
      // The read skips kept writes at or below `before`, since the store already holds them.
      auto result = read(*before);
      if (marked_upto() == before) return result;
      continue;
    }
    // Otherwise its reads wait for the writer's commit, which marks the
    // place before it lets them go.
    const std::uint64_t before = written_upto_.load(std::memory_order_acquire);
    auto result = read(before);
    if (written_upto_.load(std::memory_order_acquire) == before) return result;
  }
}

// ---- kept writes ----

StoreResult<void> PendingWritesStore::keep_or_write(Write write) {
  // With the writer on, every write is kept and the writer is woken. A pending failure is still
  // reported, though the write stays kept.
  if (writer_on_) {
    keep(std::move(write));
    work_.notify_one();
    if (waiting_on_) return std::unexpected(*waiting_on_);
    return {};
  }
  if (auto waiting = wait_behind(std::move(write))) return std::unexpected(*waiting);
  off_loop("PendingWritesStore: a write at once");
  // wait_behind moves from `write` only when it keeps it, and then returns an error, so `write` is
  // intact here.
  auto written = write_through(write);
  if (!written) failed_now(std::move(write), written.error());
  return written;
}

StoreResult<void> PendingWritesStore::append_audit(audit::AuditEvent event) {
  std::lock_guard lock(mutex_);
  return keep_or_write(Write(std::move(event)));
}

StoreResult<void> PendingWritesStore::add_usage(const traits::EntryId& entry, const LocalDate& day,
                                                Duration used) {
  std::lock_guard lock(mutex_);
  return keep_or_write(Usage{entry, day, used});
}

StoreResult<void> PendingWritesStore::set_cooldown_until(const LimitSubject& subject,
                                                         const traits::LocalDateTime& until) {
  std::lock_guard lock(mutex_);
  return keep_or_write(Cooldown{subject, until});
}

StoreResult<traits::TokenSettlementOutcome> PendingWritesStore::apply_token_settlement(
    const traits::TokenSettlement& settlement) {
  // An empty key means the settlement is never kept. It waits for the subject's kept settlements,
  // then goes to the inner store with no mutex of ours held.
  if (settlement.key.empty()) {
    // An administrator's adjustment: through at once, behind the subject's
    // queued writes.
    off_loop("PendingWritesStore::apply_token_settlement");
    if (auto blocked = wait_for_subject(settlement.subject, true)) {
      return std::unexpected(*blocked);
    }
    return inner_->apply_token_settlement(settlement);
  }
  std::unique_lock lock(mutex_);
  if (writer_on_) {
    if (auto kept = keep_or_write(Write(settlement)); !kept) return std::unexpected(kept.error());
    // Unlocked first because get_token_state takes mutex_ itself. The reply is the state with the
    // kept settlement counted in, reported as applied.
    lock.unlock();
    auto state = get_token_state(settlement.subject, settlement.day, settlement.carry_over);
    if (!state) return std::unexpected(state.error());
    return traits::TokenSettlementOutcome{*state, true};
  }
  if (auto waiting = wait_behind(Write(settlement))) return std::unexpected(*waiting);
  off_loop("PendingWritesStore: a write at once");
  auto outcome = inner_->apply_token_settlement(settlement);
  // On a retryable error the settlement is kept for retry, but the caller still sees the error.
  if (!outcome) failed_now(Write(settlement), outcome.error());
  return outcome;
}

StoreResult<void> PendingWritesStore::save_snapshot(const traits::StateSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  return keep_or_write(Write(snapshot));
}

// ---- reads that see the kept writes ----
// Each counts the kept writes with a place above the one the inner read saw
// (see consistent).

StoreResult<std::vector<audit::AuditEvent>> PendingWritesStore::get_recent_audits(
    std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  using Records = StoreResult<std::vector<audit::AuditEvent>>;
  return consistent([&](std::uint64_t after) -> Records {
    std::vector<audit::AuditEvent> records;
    // Newest kept audits come first, walking back from the end. A limit of 0 returns an empty list
    // without asking the inner store.
    for (auto it = queue_.rbegin(); it != queue_.rend() && records.size() < limit; ++it) {
      // Everything older is already in the store, so the walk stops here.
      if (it->seq <= after) break;
      if (const auto* e = std::get_if<audit::AuditEvent>(&it->write)) records.push_back(*e);
    }
    if (records.size() == limit) return records;
    // Only the count still missing is asked of the inner store, and those records are appended
    // after the kept ones.
    auto stored = inner_->get_recent_audits(limit - records.size());
    if (!stored) return std::unexpected(stored.error());
    records.insert(records.end(), std::make_move_iterator(stored->begin()),
                   std::make_move_iterator(stored->end()));
    return records;
  });
}

StoreResult<Duration> PendingWritesStore::get_usage(const traits::EntryId& entry,
                                                    const LocalDate& day) {
  std::lock_guard lock(mutex_);
  return consistent([&](std::uint64_t after) {
    auto used = inner_->get_usage(entry, day);
    if (!used) return used;
    for (const Kept& k : queue_) {
      const auto* u = std::get_if<Usage>(&k.write);
      // Each kept usage of this entry and day not yet seen by the read adds to the stored amount.
      if (k.seq > after && u && u->entry == entry && u->day == day) {
        *used = add_secs(*used, u->used);
      }
    }
    return used;
  });
}

StoreResult<std::vector<traits::DayUsage>> PendingWritesStore::get_usage_range(
    const traits::EntryId& entry, const LocalDate& from, const LocalDate& to) {
  std::lock_guard lock(mutex_);
  return consistent([&](std::uint64_t after) {
    auto days = inner_->get_usage_range(entry, from, to);
    if (!days) return days;
    for (const Kept& k : queue_) {
      const auto* u = std::get_if<Usage>(&k.write);
      if (k.seq <= after || !u || u->entry != entry || u->day < from || to < u->day) continue;
      // Relies on the inner list being sorted by day. A day missing from it is inserted at its
      // place, so the order holds.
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
  });
}

StoreResult<std::vector<traits::EntryUsage>> PendingWritesStore::get_all_usage_for_date(
    const LocalDate& day) {
  std::lock_guard lock(mutex_);
  return consistent([&](std::uint64_t after) {
    auto entries = inner_->get_all_usage_for_date(day);
    if (!entries) return entries;
    for (const Kept& k : queue_) {
      const auto* u = std::get_if<Usage>(&k.write);
      if (k.seq <= after || !u || u->day != day) continue;
      auto at = std::find_if(entries->begin(), entries->end(),
                             [&](const traits::EntryUsage& e) { return e.first == u->entry; });
      if (at != entries->end()) {
        at->second = add_secs(at->second, u->used);
      } else {
        // An entry with only kept usage is appended after the stored ones.
        entries->emplace_back(u->entry, add_secs(Duration::zero(), u->used));
      }
    }
    return entries;
  });
}

StoreResult<std::optional<traits::LocalDateTime>> PendingWritesStore::get_cooldown_until(
    const LimitSubject& subject) {
  std::lock_guard lock(mutex_);
  using Until = StoreResult<std::optional<traits::LocalDateTime>>;
  return consistent([&](std::uint64_t after) -> Until {
    // Walks from the newest kept write, so the last kept cooldown of the subject wins over the
    // stored one.
    for (auto it = queue_.rbegin(); it != queue_.rend() && it->seq > after; ++it) {
      const auto* c = std::get_if<Cooldown>(&it->write);
      if (c && c->subject == subject) return std::optional<traits::LocalDateTime>(c->until);
    }
    return inner_->get_cooldown_until(subject);
  });
}

StoreResult<std::vector<traits::SubjectCooldown>> PendingWritesStore::list_cooldowns() {
  std::lock_guard lock(mutex_);
  using Cooldowns = StoreResult<std::vector<traits::SubjectCooldown>>;
  return consistent([&](std::uint64_t after) -> Cooldowns {
    // The newest kept cooldown of each subject, as get_cooldown_until finds it.
    std::map<LimitSubject, traits::LocalDateTime> kept;
    for (const Kept& k : queue_) {
      const auto* c = std::get_if<Cooldown>(&k.write);
      if (k.seq > after && c) kept.insert_or_assign(c->subject, c->until);
    }
    auto cooldowns = inner_->list_cooldowns();
    // Returns the stored list unchanged when it failed or nothing is kept.
    if (!cooldowns || kept.empty()) return cooldowns;
    for (auto& [subject, until] : *cooldowns) {
      if (auto it = kept.find(subject); it != kept.end()) {
        until = it->second;
        kept.erase(it);
      }
    }
    for (auto& [subject, until] : kept) cooldowns->emplace_back(subject, until);
    return cooldowns;
  });
}

StoreResult<traits::TokenState> PendingWritesStore::get_token_state(const LimitSubject& subject,
                                                                    const LocalDate& today,
                                                                    bool carry_over) {
  std::lock_guard lock(mutex_);
  return consistent([&](std::uint64_t after) -> StoreResult<traits::TokenState> {
    // Replays the subject's kept settlements in queue order on top of the stored row, then applies
    // the day rule for today. For example, a final row from yesterday, read with carry_over false,
    // gives a default count.
    std::optional<TokenRow> row;
    for (const Kept& k : queue_) {
      const auto* s = std::get_if<traits::TokenSettlement>(&k.write);
      if (k.seq <= after || !s || s->subject != subject) continue;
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
    // With no kept settlement for the subject, the inner store answers directly.
    if (!row) return inner_->get_token_state(subject, today, carry_over);
    const TokenCount now = counting(*row, today, carry_over);
    return traits::TokenState{traits::secs_duration(now.balance_secs), now.ratcheted};
  });
}

StoreResult<std::optional<traits::StateSnapshot>> PendingWritesStore::load_snapshot() {
  std::lock_guard lock(mutex_);
  using Found = StoreResult<std::optional<traits::StateSnapshot>>;
  return consistent([&](std::uint64_t after) -> Found {
    // The newest kept snapshot is returned before the stored one.
    for (auto it = queue_.rbegin(); it != queue_.rend() && it->seq > after; ++it) {
      if (const auto* s = std::get_if<traits::StateSnapshot>(&it->write)) {
        return std::optional<traits::StateSnapshot>(*s);
      }
    }
    return inner_->load_snapshot();
  });
}

// ---- an administrator's writes: at once ----
// Each first waits, holding this store's mutex only while it waits, until
// the queued writes of its subject are written; then it calls the inner
// store with no mutex of ours held, so reads go on meanwhile.

std::optional<StoreError> PendingWritesStore::wait_for_subject(const LimitSubject& subject,
                                                               bool tokens) {
  // The lock is held only while waiting and is let go on return, before the caller calls the inner
  // store.
  std::unique_lock lock(mutex_);
  return blocked_by_kept(lock, subject, tokens);
}

StoreResult<traits::TokenState> PendingWritesStore::adjust_token_balance(
    const LimitSubject& subject, const LocalDate& today, bool carry_over, std::int64_t delta_secs) {
  off_loop("PendingWritesStore::adjust_token_balance");
  if (auto blocked = wait_for_subject(subject, true)) return std::unexpected(*blocked);
  return inner_->adjust_token_balance(subject, today, carry_over, delta_secs);
}

StoreResult<void> PendingWritesStore::set_token_ratchet(const LimitSubject& subject,
                                                        const LocalDate& today, bool carry_over) {
  off_loop("PendingWritesStore::set_token_ratchet");
  if (auto blocked = wait_for_subject(subject, true)) return std::unexpected(*blocked);
  return inner_->set_token_ratchet(subject, today, carry_over);
}

StoreResult<void> PendingWritesStore::clear_cooldown(const LimitSubject& subject) {
  off_loop("PendingWritesStore::clear_cooldown");
  if (auto blocked = wait_for_subject(subject, false)) return std::unexpected(*blocked);
  return inner_->clear_cooldown(subject);
}

StoreResult<traits::DailyOverride> PendingWritesStore::upsert_daily_override(
    const LimitSubject& subject, const LocalDate& day, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  off_loop("PendingWritesStore::upsert_daily_override");
  // No daily override is ever kept, so there is nothing to wait for.
  return inner_->upsert_daily_override(subject, day, availability, quota_delta_seconds);
}

StoreResult<bool> PendingWritesStore::clear_daily_override(const LimitSubject& subject,
                                                           const LocalDate& day) {
  off_loop("PendingWritesStore::clear_daily_override");
  return inner_->clear_daily_override(subject, day);
}

StoreResult<void> PendingWritesStore::set_setting(std::string_view key, std::string_view value) {
  off_loop("PendingWritesStore::set_setting");
  // Settings are never kept either, so this goes straight to the inner store.
  return inner_->set_setting(key, value);
}

// ---- batches and health ----

StoreResult<std::optional<std::uint32_t>> PendingWritesStore::batch_mark() {
  // Reports no mark of its own. The inner store's mark is read only through marked_upto.
  return std::optional<std::uint32_t>();
}

StoreResult<std::unique_ptr<traits::WriteBatch>> PendingWritesStore::write_batch() {
  off_loop("PendingWritesStore::write_batch");
  // The inner batch is handed out as it is, so its writes do not pass through the queue.
  return inner_->write_batch();
}

bool PendingWritesStore::is_healthy() {
  std::lock_guard lock(mutex_);
  // Healthy only with no pending failure, with the writer on or nothing kept, and with a healthy
  // inner store.
  return !waiting_on_ && (writer_on_ || queue_.empty()) && inner_->is_healthy();
}

}  // namespace kelvarin_store::pending
