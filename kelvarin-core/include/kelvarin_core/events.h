// What engine operations report back to the daemon. The daemon turns each
// CoreEvent into an API event and publishes it; `api_payload` gives the
// payload for every kind that maps one to one (all but
// AvailabilitySetChanged, which the daemon answers with a fresh state
// snapshot).
//
// Plain values; copy them freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kelvarin_api/events.h"
#include "kelvarin_api/types.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_core::events {

using kelvarin_api::types::SessionEndReason;
using kelvarin_api::types::WarningSeverity;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDateTime;

// A session was made the current one (CoreEngine::start_session).
struct SessionStarted {
  EntryId entry_id;
  std::string label;
  SessionId session_id;
  std::optional<LocalDateTime> deadline;  // none: unlimited
  bool confirm_on_close = false;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};

// The set of entries that may start now changed (CoreEngine::tick).
struct AvailabilitySetChanged {
  friend bool operator==(AvailabilitySetChanged, AvailabilitySetChanged) = default;
};

// One warning threshold was reached (CoreEngine::tick).
struct WarningIssued {
  SessionId session_id;
  std::uint64_t threshold_seconds = 0;
  Duration time_remaining;
  WarningSeverity severity = WarningSeverity::Warn;
  std::optional<std::string> message;
  friend bool operator==(const WarningIssued&, const WarningIssued&) = default;
};

// The deadline passed; the daemon stops the process (CoreEngine::tick, once
// per session).
struct SessionExpiring {
  SessionId session_id;
  friend bool operator==(const SessionExpiring&, const SessionExpiring&) = default;
};

// The current session ended and was settled (CoreEngine::notify_session_exited).
struct SessionEnded {
  EntryId entry_id;
  SessionEndReason reason;
  Duration duration;
  SessionId session_id;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};

// A new policy is in force (CoreEngine::reload_policy).
struct PolicyReloaded {
  std::uint64_t entry_count = 0;
  friend bool operator==(const PolicyReloaded&, const PolicyReloaded&) = default;
};

using CoreEvent = std::variant<SessionStarted, AvailabilitySetChanged, WarningIssued,
                               SessionExpiring, SessionEnded, PolicyReloaded>;

// The API payload of `event`; none for AvailabilitySetChanged.
std::optional<kelvarin_api::events::EventPayload> api_payload(const CoreEvent& event);

}  // namespace kelvarin_core::events
