// The one session the engine runs: the plan it was approved with, its clocks
// and deadlines, the warnings already given, and the read model built from it.
//
// Plain values. The engine owns the active session; callers read it (for the
// host handle, the deadline, the read model) but change it only through the
// engine. Deadlines are measured on the monotonic clock; the wall-clock
// deadline is kept for display, records and events.
//
// Deadline arithmetic saturates: a deadline never lies beyond
// kLatestWallDeadline on the wall clock nor beyond the largest monotonic
// instant, however large the duration added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_host_api/handle.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_core::session {

using kelvarin_api::types::SessionEndReason;
using kelvarin_api::types::SessionInfo;
using kelvarin_api::types::SessionState;
using kelvarin_api::types::WarningThreshold;
using kelvarin_host_api::handle::HostSessionHandle;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDateTime;
using kelvarin_util::time::MonotonicInstant;

// The latest wall-clock moment a deadline or a cooldown end may take:
// 9999-12-30T23:59:59 UTC, which stays within year 9999 (what RFC 3339 text
// can hold) in every UTC offset.
inline constexpr std::int64_t kLatestWallDeadlineUnix = 253'402'214'399;

// `from` plus `d`, in the local offset in effect at the result; saturates at
// kLatestWallDeadlineUnix (a moment already beyond it is returned unchanged).
LocalDateTime saturating_wall_add(const LocalDateTime& from, Duration d);
// `from` minus `d`; saturates at the Unix epoch.
LocalDateTime saturating_wall_sub(const LocalDateTime& from, Duration d);

// An approved launch, made by CoreEngine::request_launch.
struct SessionPlan {
  EntryId entry_id;
  std::string label;                       // the entry's label at approval
  std::vector<WarningThreshold> warnings;  // the entry's warnings, configuration order
  std::optional<Duration> max_duration;    // none: unlimited
  SessionId session_id;                    // a fresh random UUID
  bool confirm_on_close = false;
  // The throw-away browser profile the host wipes when the program ends (set by the launch
  // before the session starts): kept in the snapshot so that a later run wipes it after a crash.
  std::optional<std::string> wipe_profile;
  friend bool operator==(const SessionPlan&, const SessionPlan&) = default;
};

// The running session.
struct ActiveSession {
  SessionPlan plan;                            // as approved; a reload never changes it
  std::vector<std::uint64_t> warnings_issued;  // thresholds given, issue order, no repeats
  std::optional<HostSessionHandle> host_handle;
  // The running program's identity, kept in the durable snapshot so that a
  // later run can stop it after a crash; none until known.
  std::optional<kelvarin_host_api::handle::LeftoverSession> process;
  MonotonicInstant started_at_mono;
  LocalDateTime started_at;
  std::optional<MonotonicInstant> deadline_mono;  // none: unlimited
  std::optional<LocalDateTime> deadline;          // present exactly when deadline_mono is
  SessionState state = SessionState::Launching;   // never Ended: an ended session is removed

  // A session in state launching, started at `now` / `mono_now`, with both
  // deadlines `plan.max_duration` later when the plan has one.
  static ActiveSession start(SessionPlan plan, const LocalDateTime& now, MonotonicInstant mono_now);

  // Time left at `mono_now` (zero once the deadline passed); none when
  // unlimited.
  std::optional<Duration> remaining(MonotonicInstant mono_now) const;
  // Time run up to `mono_now` (zero when the reading lies before the start).
  Duration elapsed(MonotonicInstant mono_now) const;
  bool has_issued(std::uint64_t threshold_seconds) const;

  // The read model at `mono_now`.
  SessionInfo to_session_info(MonotonicInstant mono_now) const;
};

// What CoreEngine::stop_current and CoreEngine::shutdown_session answer.
struct StopResult {
  EntryId entry_id;
  SessionEndReason reason;
  Duration duration;  // monotonic run time
  SessionId session_id;
  friend bool operator==(const StopResult&, const StopResult&) = default;
};

}  // namespace kelvarin_core::session
