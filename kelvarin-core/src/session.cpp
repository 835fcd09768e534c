/*
 * Starts and queries an active session, keeping a wall-clock and a monotonic copy of both the
 * start and the deadline. The wall values are only stored and copied into SessionInfo. Remaining
 * and elapsed time are measured only on the monotonic values. The wall deadline is clamped between
 * the Unix epoch and kLatestWallDeadlineUnix by the two saturating helpers. Warnings already
 * issued are kept as threshold seconds and searched linearly.
 */
#include "kelvarin_core/session.h"

#include <algorithm>

namespace kelvarin_core::session {

// A start at or past kLatestWallDeadlineUnix comes back unchanged. A duration reaching beyond the
// ceiling yields exactly the ceiling with 0 ns. With 10 s of room from a time with 0 ns, adding 10
// s lands on the ceiling through add, while adding 10 s 1 ns saturates.
LocalDateTime saturating_wall_add(const LocalDateTime& from, Duration d) {
  const std::int64_t start = from.unix_seconds();
  if (start >= kLatestWallDeadlineUnix) return from;
  const std::uint64_t room = static_cast<std::uint64_t>(kLatestWallDeadlineUnix - start);
  // Past the ceiling, or so close that the nanoseconds would carry over it.
  if (d.secs > room || (d.secs == room && from.nanos + d.nanos > 0)) {
    return LocalDateTime::from_unix(kLatestWallDeadlineUnix, 0);
  }
  return from.add(d);
}

// Mirrors the add with the epoch as floor. A start at or before 0 is returned unchanged.
// Subtracting the whole span back to 0, or more, gives 0 with 0 ns. Equal seconds with nanoseconds
// above the start's also clamp.
LocalDateTime saturating_wall_sub(const LocalDateTime& from, Duration d) {
  const std::int64_t start = from.unix_seconds();
  if (start <= 0) return from;
  const std::uint64_t room = static_cast<std::uint64_t>(start);
  if (d.secs > room || (d.secs == room && d.nanos > from.nanos)) {
    return LocalDateTime::from_unix(0, 0);
  }
  return from.sub(d);
}

ActiveSession ActiveSession::start(SessionPlan plan, const LocalDateTime& now,
                                   MonotonicInstant mono_now) {
  ActiveSession session;
  session.started_at = now;
  session.started_at_mono = mono_now;
  // Without a maximum duration both deadlines stay empty, and remaining() then reports none. The
  // plan is moved only after max_duration has been read.
  if (plan.max_duration) {
    session.deadline = saturating_wall_add(now, *plan.max_duration);
    session.deadline_mono = mono_now.add(*plan.max_duration);
  }
  session.plan = std::move(plan);
  return session;
}

std::optional<Duration> ActiveSession::remaining(MonotonicInstant mono_now) const {
  if (!deadline_mono) return std::nullopt;
  // Past the deadline this gives zero rather than a negative span. The running-session test
  // expects Duration::zero() 4000 s into a 30-minute run.
  return deadline_mono->saturating_duration_until(mono_now);
}

Duration ActiveSession::elapsed(MonotonicInstant mono_now) const {
  return mono_now.duration_since(started_at_mono);
}

bool ActiveSession::has_issued(std::uint64_t threshold_seconds) const {
  return std::find(warnings_issued.begin(), warnings_issued.end(), threshold_seconds) !=
         warnings_issued.end();
}

// Only time_remaining is computed at mono_now. Every other field is a copy of stored session
// state.
SessionInfo ActiveSession::to_session_info(MonotonicInstant mono_now) const {
  SessionInfo info;
  info.session_id = plan.session_id;
  info.entry_id = plan.entry_id;
  info.label = plan.label;
  info.state = state;
  info.started_at = started_at;
  info.deadline = deadline;
  info.time_remaining = remaining(mono_now);
  info.warnings_issued = warnings_issued;
  info.confirm_on_close = plan.confirm_on_close;
  return info;
}

}  // namespace kelvarin_core::session
