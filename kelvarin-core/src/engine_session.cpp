// Launching and the running session: the decision, the start, the host
// handle, the tick (availability, warnings, expiry), extending, reducing and
// ending the session.
#include <algorithm>

#include "engine_pass.h"
#include "engine_rules.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_store/write_count.h"
#include "log.h"

namespace kelvarin_core::engine {

namespace audit = kelvarin_store::audit;
namespace reason = kelvarin_api::types::reason;
namespace end_reason = kelvarin_api::types::end_reason;
using detail::engine_log;
using kelvarin_api::types::SessionState;

namespace {

// A session always keeps at least this long after a reduction.
constexpr Duration kMinimumAfterReduce = Duration::from_secs(5);

// Deadline text for log lines; an unlimited session logs "none".
std::string deadline_text(const std::optional<LocalDateTime>& deadline) {
  return deadline ? deadline->to_rfc3339() : std::string("none");
}

}  // namespace

// Only decides; nothing is started and no session state changes. An unknown id is denied without
// an audit record, a disabled entry is denied with its reasons and an audit record of their text,
// and an approved plan carries a fresh session id and the entry's current maximum run, where none
// means unlimited.
LaunchDecision CoreEngine::request_launch(const EntryId& entry_id, const LocalDateTime& now) {
  const Entry* entry = policy_.get_entry(entry_id);
  if (!entry) {
    return {LaunchDecision::Denied{{reason::Disabled{std::string("Entry not found")}}}};
  }
  EntryView view = evaluate_entry(*entry, now);
  if (!view.enabled) {
    std::vector<std::string> texts;
    texts.reserve(view.reasons.size());
    for (const auto& r : view.reasons) texts.push_back(r.debug_string());
    append_audit(audit::LaunchDenied{entry_id, std::move(texts)});
    return {LaunchDecision::Denied{std::move(view.reasons)}};
  }
  SessionPlan plan{entry_id,
                   entry->label,
                   entry->warnings,
                   view.max_run_if_started_now,
                   SessionId::generate(),
                   entry->confirm_on_close,
                   std::nullopt};
  if (plan.max_duration) {
    engine_log().debug("Launch approved entry_id={} max_duration_secs={}", entry_id.value,
                       plan.max_duration->secs);
  } else {
    engine_log().debug("Launch approved (unlimited) entry_id={}", entry_id.value);
  }
  return {LaunchDecision::Approved{std::move(plan)}};
}

// Only one session may run at a time: a second start is refused with the active session's ids and
// nothing is written. A successful start bumps the generation so the next tick re-evaluates
// availability, and saves a snapshot so a restarted service can settle the session.
std::expected<events::SessionStarted, SessionSlotBusy> CoreEngine::start_session(
    SessionPlan plan, const LocalDateTime& now, MonotonicInstant mono_now) {
  if (current_session_) {
    engine_log().info(
        "Session start refused: another session is active session_id={} active_session_id={}",
        plan.session_id.to_string(), current_session_->plan.session_id.to_string());
    return std::unexpected(
        SessionSlotBusy{current_session_->plan.session_id, current_session_->plan.entry_id});
  }
  ActiveSession session = ActiveSession::start(std::move(plan), now, mono_now);
  const SessionPlan& p = session.plan;
  append_audit(audit::SessionStarted{p.session_id, p.entry_id, p.label, session.deadline});
  if (session.deadline) {
    engine_log().info("Session started session_id={} entry_id={} deadline={}",
                      p.session_id.to_string(), p.entry_id.value, session.deadline->to_rfc3339());
  } else {
    engine_log().info("Session started (unlimited) session_id={} entry_id={}",
                      p.session_id.to_string(), p.entry_id.value);
  }
  // Built before the move below, because `p` refers into the local session.
  events::SessionStarted started{p.entry_id, p.label, p.session_id, session.deadline,
                                 p.confirm_on_close};
  current_session_ = std::move(session);
  ++generation_;
  save_snapshot(now, mono_now);
  return started;
}

// A handle whose session id is not the current session's is refused and changes nothing. The saved
// snapshot keeps the leftover process details so a later run still has them after a restart.
bool CoreEngine::attach_host_handle(HostSessionHandle handle,
                                    std::optional<kelvarin_host_api::handle::LeftoverSession> process) {
  if (!current_session_ || current_session_->plan.session_id != handle.session_id) {
    engine_log().info("Host handle belongs to no current session session_id={}",
                      handle.session_id.to_string());
    return false;
  }
  current_session_->host_handle = std::move(handle);
  current_session_->process = std::move(process);
  current_session_->state = SessionState::Running;
  ++generation_;
  save_snapshot(clock_->wall_now(), clock_->monotonic_now());
  return true;
}

// Writes the current session, or its absence, as the persisted state; the store's result is
// ignored. snapshot_written_mono_ records when a session was last written, so tick can rewrite it
// every kSnapshotRefresh.
void CoreEngine::save_snapshot(const LocalDateTime& now, MonotonicInstant mono_now) {
  kelvarin_store::traits::StateSnapshot snapshot{now, std::nullopt};
  if (current_session_) {
    const ActiveSession& session = *current_session_;
    std::optional<kelvarin_store::traits::SessionProcess> process;
    if (const auto& p = session.process) {
      process = kelvarin_store::traits::SessionProcess{
          p->pid,      p->pgid,           p->start_ticks, p->kill_key,
          p->snap_name, p->flatpak_app_id, p->steam_app_id};
    }
    snapshot.active_session = kelvarin_store::traits::SessionSnapshot{
        session.plan.session_id, session.plan.entry_id, session.started_at,       session.deadline,
        session.warnings_issued, std::move(process),    session.plan.wipe_profile};
    snapshot_written_mono_ = mono_now;
  } else {
    snapshot_written_mono_.reset();
  }
  (void)store_->save_snapshot(snapshot);
}

std::vector<CoreEvent> CoreEngine::tick(MonotonicInstant mono_now, const LocalDateTime& now) {
  std::vector<CoreEvent> out;

  // Availability is re-evaluated only when availability_may_have_changed says it may have;
  // otherwise the last set stands and no event is emitted.
  if (availability_may_have_changed(now)) {
    // Taken before the reads: a write meanwhile makes the next tick look
    // again.
    const std::uint64_t writes = write_count_ ? write_count_->generation() : 0;
    // The ids are compared where they stand; they are copied only when the
    // set has changed.
    std::vector<const EntryId*> available;
    std::optional<AvailabilityBasis> basis;
    {
      // The pass is scoped so its shared database read ends before the results are compared and
      // logged.
      Pass pass(*store_);
      for (const Entry& entry : policy_.entries) {
        if (evaluate(entry, now, mono_now, pass, Detail::EnabledOnly).enabled) {
          available.push_back(&entry.id);
        }
      }
      ++availability_passes_;
      // The basis is kept only when store writes can be counted and every read succeeded;
      // otherwise it stays none and the next tick evaluates again.
      if (write_count_ && !pass.read_failed) {
        basis = AvailabilityBasis{generation_, writes, now, std::nullopt};
        if (pass.cooldowns.value) {
          for (const auto& [subject, until] : *pass.cooldowns.value) {
            // The earliest cooldown end still in the future: with ends at 10:00 and 10:30 and now
            // at 10:05, the basis gets 10:30, and the cooldown that already ended is ignored.
            if (until > now && (!basis->next_cooldown_end || until < *basis->next_cooldown_end)) {
              basis->next_cooldown_end = until;
            }
          }
        }
      }
    }
    availability_basis_ = std::move(basis);
    auto by_id = [](const EntryId* a, const EntryId* b) { return *a < *b; };
    auto same_id = [](const EntryId* a, const EntryId* b) { return *a == *b; };
    // Sorting and removing duplicates puts the pointers in the same order as the std::set
    // last_available_, so an element-wise comparison is enough to detect a change.
    std::sort(available.begin(), available.end(), by_id);
    available.erase(std::unique(available.begin(), available.end(), same_id), available.end());
    const bool unchanged = std::equal(available.begin(), available.end(), last_available_.begin(),
                                      last_available_.end(),
                                      [](const EntryId* a, const EntryId& b) { return *a == b; });
    // The stored set is replaced and one AvailabilitySetChanged event is emitted; the event itself
    // carries no ids.
    if (!unchanged) {
      std::set<EntryId> current;
      for (const EntryId* id : available) current.insert(current.end(), *id);
      engine_log().debug("Entry availability set changed previous={} current={}",
                         detail::format_ids(last_available_), detail::format_ids(current));
      last_available_ = std::move(current);
      out.emplace_back(events::AvailabilitySetChanged{});
    }
  }

  if (!current_session_) return out;
  ActiveSession& session = *current_session_;
  const SessionPlan& plan = session.plan;
  // A snapshot is due when none has been written for this session or the last one is at least
  // kSnapshotRefresh old.
  bool snapshot_due = !snapshot_written_mono_ ||
                      mono_now.duration_since(*snapshot_written_mono_) >= kSnapshotRefresh;

  // Warnings apply only to sessions with a deadline and a planned maximum.
  if (session.deadline_mono && plan.max_duration) {
    const Duration remaining = *session.remaining(mono_now);
    // Due thresholds in plan order; a threshold configured twice is given once.
    std::vector<std::uint64_t> due;
    for (const auto& w : plan.warnings) {
      const Duration before = Duration::from_secs(w.seconds_before);
      // A threshold is due when it is shorter than the whole plan, the remaining time has reached
      // it and it was not issued before. With a 30-minute plan and warnings at 300 and 60 s, a
      // late tick at 50 s remaining gives both in plan order, while a 3600 s warning is never
      // given.
      if (before < *plan.max_duration && before >= remaining &&
          !session.has_issued(w.seconds_before) &&
          std::find(due.begin(), due.end(), w.seconds_before) == due.end()) {
        due.push_back(w.seconds_before);
      }
    }
    for (std::uint64_t s : due) {
      // When a threshold value is configured twice, the first such warning supplies the severity
      // and message.
      const auto& threshold = *std::find_if(plan.warnings.begin(), plan.warnings.end(),
                                            [&](const auto& w) { return w.seconds_before == s; });
      session.warnings_issued.push_back(s);
      ++generation_;
      // Only a Running session becomes Warned; an Expiring session keeps its state.
      if (session.state == SessionState::Running) session.state = SessionState::Warned;
      append_audit(audit::WarningIssued{plan.session_id, s});
      engine_log().info("Warning issued session_id={} threshold_seconds={} remaining_secs={}",
                        plan.session_id.to_string(), s, remaining.secs);
      out.emplace_back(events::WarningIssued{plan.session_id, s, remaining, threshold.severity,
                                             threshold.message});
    }
    // Issued warnings are written at once, so a restart from the snapshot does not give them
    // again.
    if (!due.empty()) snapshot_due = true;
  }

  // Expiry is signalled once; later ticks past the deadline see Expiring and emit nothing. The
  // session is not ended here: it ends when its exit is reported, and that exit is then recorded
  // as Expired.
  if (session.deadline_mono && mono_now >= *session.deadline_mono &&
      session.state != SessionState::Expiring) {
    session.state = SessionState::Expiring;
    ++generation_;
    engine_log().info("Session expiring session_id={}", plan.session_id.to_string());
    out.emplace_back(events::SessionExpiring{plan.session_id});
  }
  if (snapshot_due) save_snapshot(now, mono_now);
  return out;
}

// Returns true when there is no basis or write counter, when the generation or the store's write
// count has moved, when the date, hour, minute or offset differs or the clock went back, or when
// the earliest pending cooldown end has been reached.
bool CoreEngine::availability_may_have_changed(const LocalDateTime& now) const {
  if (!availability_basis_ || !write_count_) return true;
  const AvailabilityBasis& basis = *availability_basis_;
  if (basis.generation != generation_ || basis.store_writes != write_count_->generation()) {
    return true;
  }
  // Windows test the local weekday and the minute; the day keys what the
  // store holds for it. Any other minute, or a clock set back, looks again.
  const LocalDateTime& then = basis.evaluated_at;
  if (now < then || now.date != then.date || now.hour != then.hour || now.minute != then.minute ||
      now.offset_seconds != then.offset_seconds) {
    return true;
  }
  // For example, a basis taken at 10:05:10 with a cooldown ending at 10:05:30 is re-evaluated by a
  // tick at 10:05:40, even within the same minute.
  return basis.next_cooldown_end && now >= *basis.next_cooldown_end;
}

// Callers check that a session is current. It is moved out and cleared first, and the generation
// is bumped, so that availability is evaluated again after the usage and cooldowns written here.
StopResult CoreEngine::end_current(SessionEndReason reason, MonotonicInstant mono_now,
                                   const LocalDateTime& now) {
  ActiveSession session = std::move(*current_session_);
  current_session_.reset();
  ++generation_;
  // Measured on the monotonic clock, so a wall-clock change during the session does not alter the
  // usage charged.
  const Duration duration = session.elapsed(mono_now);
  const LocalDate today = now.date;
  // The whole session counts for the day on which it ends.
  (void)store_->add_usage(session.plan.entry_id, today, duration);
  settle_session_end(session.plan.session_id, session.plan.entry_id, duration, now, today);
  append_audit(
      audit::SessionEnded{session.plan.session_id, session.plan.entry_id, reason, duration});
  // Cleared only after the settlement's writes, so that a crash in between
  // leaves the session to be settled by the next run rather than lost.
  save_snapshot(now, mono_now);
  return StopResult{session.plan.entry_id, std::move(reason), duration, session.plan.session_id};
}

// Settles a session found in a snapshot from an earlier run, recorded as a service shutdown. Its
// length comes from wall time and is clamped at zero, so an end time of 900 against a start of
// 1000 counts 0 s. The snapshot is cleared only when no session is running now, so a session
// started since then is not erased.
RecoveredSession CoreEngine::settle_recovered_session(
    const kelvarin_store::traits::SessionSnapshot& session, const LocalDateTime& ended_at,
    const LocalDateTime& now) {
  const std::int64_t run = ended_at.unix_seconds() - session.started_at.unix_seconds();
  const Duration duration = Duration::from_secs(run > 0 ? static_cast<std::uint64_t>(run) : 0);
  const LocalDate day = ended_at.date;
  (void)store_->add_usage(session.entry_id, day, duration);
  settle_session_end(session.session_id, session.entry_id, duration, ended_at, day);
  append_audit(audit::SessionEnded{session.session_id, session.entry_id,
                                   SessionEndReason(end_reason::ServiceShutdown{}), duration});
  if (!current_session_) {
    (void)store_->save_snapshot(kelvarin_store::traits::StateSnapshot{now, std::nullopt});
  }
  return RecoveredSession{session.session_id, session.entry_id, duration};
}

std::optional<StopResult> CoreEngine::stop_current(SessionEndReason reason,
                                                   MonotonicInstant mono_now,
                                                   const LocalDateTime& now) {
  // Without a current session nothing is written and none is returned.
  if (!current_session_) return std::nullopt;
  StopResult result = end_current(std::move(reason), mono_now, now);
  engine_log().info("Session stopped session_id={} reason={}", result.session_id.to_string(),
                    result.reason.debug_string());
  return result;
}

std::optional<StopResult> CoreEngine::shutdown_session(MonotonicInstant mono_now,
                                                       const LocalDateTime& now) {
  // Ends any current session with the ServiceShutdown reason; returns none when there is none.
  return stop_current(end_reason::ServiceShutdown{}, mono_now, now);
}

std::optional<events::SessionEnded> CoreEngine::notify_session_exited(
    const SessionId& ended, std::optional<std::int32_t> exit_code, MonotonicInstant mono_now,
    const LocalDateTime& now) {
  if (!current_session_) return std::nullopt;
  // An exit reported for an older session is ignored, so it cannot end a newer one.
  if (current_session_->plan.session_id != ended) {
    engine_log().info(
        "Exit of a session that is no longer current ignored session_id={} current_session_id={}",
        ended.to_string(), current_session_->plan.session_id.to_string());
    return std::nullopt;
  }
  // A session already marked Expiring by tick ends as Expired; otherwise the process exit and its
  // code are the reason.
  SessionEndReason reason = current_session_->state == SessionState::Expiring
                                ? SessionEndReason(end_reason::Expired{})
                                : SessionEndReason(end_reason::ProcessExited{exit_code});
  StopResult result = end_current(std::move(reason), mono_now, now);
  engine_log().info("Session ended session_id={} entry_id={} duration_secs={} reason={}",
                    result.session_id.to_string(), result.entry_id.value, result.duration.secs,
                    result.reason.debug_string());
  return events::SessionEnded{std::move(result.entry_id), std::move(result.reason), result.duration,
                              result.session_id};
}

// Only sessions with a deadline can be extended; an unlimited one returns none. Both deadlines
// move by the same amount, and the wall deadline saturates instead of overflowing. The session
// state is left as it is.
std::optional<LocalDateTime> CoreEngine::extend_current(Duration by, MonotonicInstant mono_now) {
  if (!current_session_ || !current_session_->deadline_mono || !current_session_->deadline) {
    return std::nullopt;
  }
  ActiveSession& session = *current_session_;
  session.deadline_mono = session.deadline_mono->add(by);
  session.deadline = session::saturating_wall_add(*session.deadline, by);
  ++generation_;
  // Thresholds that now lie ahead again are given again when reached.
  const Duration remaining = *session.remaining(mono_now);
  // For example, with warnings at 300 and 60 s already issued and 50 s left, an extension of 600 s
  // leaves 650 s, so both warnings are forgotten and given again.
  std::erase_if(session.warnings_issued,
                [&](std::uint64_t s) { return Duration::from_secs(s) < remaining; });
  append_audit(audit::SessionExtended{session.plan.session_id, by, *session.deadline});
  engine_log().info("Session extended session_id={} extended_by_secs={} new_deadline={}",
                    session.plan.session_id.to_string(), by.secs, session.deadline->to_rfc3339());
  save_snapshot(clock_->wall_now(), mono_now);
  return session.deadline;
}

// The new remaining time is the old one minus `by`, but never below kMinimumAfterReduce. With 120
// s left, reducing by 100 leaves 20 s; reducing by 118 leaves 5 s, a cut of 115 s. A session with
// only 3 s left is lengthened to 5 s.
std::optional<LocalDateTime> CoreEngine::reduce_current(Duration by, MonotonicInstant mono_now) {
  if (!current_session_ || !current_session_->deadline_mono || !current_session_->deadline) {
    return std::nullopt;
  }
  ActiveSession& session = *current_session_;
  const Duration remaining = *session.remaining(mono_now);
  Duration left = remaining - by;  // saturates at zero
  // At exactly the floor the value is unchanged; the comparison only matters below it.
  if (left <= kMinimumAfterReduce) left = kMinimumAfterReduce;
  session.deadline_mono = mono_now.add(left);
  ++generation_;
  const Duration cut = remaining - left;  // zero when the floor lengthened the rest
  if (session.deadline->unix_seconds() >= session::kLatestWallDeadlineUnix) {
    // The wall deadline was clamped and no longer mirrors the monotonic one:
    // derive it from the start instead of moving the clamped value.
    session.deadline = session::saturating_wall_add(
        session.started_at, session.deadline_mono->duration_since(session.started_at_mono));
  } else {
    // Otherwise the wall deadline moves back by exactly the monotonic cut, so the two deadlines
    // stay the same distance apart as before.
    session.deadline = session::saturating_wall_sub(*session.deadline, cut);
  }
  engine_log().info("Session time reduced session_id={} reduced_by_secs={} new_deadline={}",
                    session.plan.session_id.to_string(), cut.secs, deadline_text(session.deadline));
  save_snapshot(clock_->wall_now(), mono_now);
  return session.deadline;
}

}  // namespace kelvarin_core::engine
