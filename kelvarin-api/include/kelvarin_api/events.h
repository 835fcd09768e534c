// Events: what every listening client is told when something changes.
//
// An Event is made with Event::create (version 1, stamped with the local
// time of its making) and written with serialize()/write_json(): compact
// JSON, every object's members in declared order:
//   {"api_version":1,"timestamp":"…","payload":{"type":"…",…}}
// Events are immutable values once built; a published one is shared by all
// its readers (kelvarin_api::channels::PublishedEvent), not copied.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin_api/types.h"

namespace kelvarin_api::events {

using types::Duration;
using types::EntryId;
using types::LocalDateTime;
using types::SessionId;

namespace payload {
// The state shown to clients changed. Its members stand in the payload
// itself, after "type".
struct StateChanged {
  types::ServiceStateSnapshot snapshot;
  friend bool operator==(const StateChanged&, const StateChanged&) = default;
};
struct SessionStarted {
  SessionId session_id;
  EntryId entry_id;
  std::string label;
  std::optional<LocalDateTime> deadline;
  bool confirm_on_close = false;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct WarningIssued {
  SessionId session_id;
  std::uint64_t threshold_seconds = 0;
  Duration time_remaining;
  types::WarningSeverity severity = types::WarningSeverity::Warn;
  std::optional<std::string> message;
  friend bool operator==(const WarningIssued&, const WarningIssued&) = default;
};
struct SessionExpiring {
  SessionId session_id;
  friend bool operator==(const SessionExpiring&, const SessionExpiring&) = default;
};
struct SessionEnded {
  SessionId session_id;
  EntryId entry_id;
  types::SessionEndReason reason = types::end_reason::Expired{};
  Duration duration;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
struct PolicyReloaded {
  std::uint64_t entry_count = 0;
  friend bool operator==(const PolicyReloaded&, const PolicyReloaded&) = default;
};
struct VolumeChanged {
  std::uint8_t percent = 0;
  bool muted = false;
  friend bool operator==(const VolumeChanged&, const VolumeChanged&) = default;
};
struct BrightnessChanged {
  std::uint8_t percent = 0;
  bool auto_enabled = false;
  friend bool operator==(const BrightnessChanged&, const BrightnessChanged&) = default;
};
// Written with the fewest digits that read back, an integral value keeping
// ".0"; a factor that is not finite is written as null.
struct HudScaleChanged {
  double factor = 1.0;
  friend bool operator==(const HudScaleChanged&, const HudScaleChanged&) = default;
};
struct InternetStatusChanged {
  std::string target;
  bool available = false;
  friend bool operator==(const InternetStatusChanged&, const InternetStatusChanged&) = default;
};
struct DisplayModeChanged {
  types::DisplayState state;
  friend bool operator==(const DisplayModeChanged&, const DisplayModeChanged&) = default;
};
struct SystemSuspending {
  friend bool operator==(SystemSuspending, SystemSuspending) = default;
};
struct SystemResumed {
  friend bool operator==(SystemResumed, SystemResumed) = default;
};
}  // namespace payload

using EventPayload =
    std::variant<payload::StateChanged, payload::SessionStarted, payload::WarningIssued,
                 payload::SessionExpiring, payload::SessionEnded, payload::PolicyReloaded,
                 payload::VolumeChanged, payload::BrightnessChanged, payload::HudScaleChanged,
                 payload::InternetStatusChanged, payload::DisplayModeChanged,
                 payload::SystemSuspending, payload::SystemResumed>;

inline constexpr std::string_view kEventTypeNames[] = {
    "state_changed",     "session_started",         "warning_issued",       "session_expiring",
    "session_ended",     "policy_reloaded",         "volume_changed",       "brightness_changed",
    "hud_scale_changed", "internet_status_changed", "display_mode_changed", "system_suspending",
    "system_resumed"};

// The payload's "type": "state_changed" …
std::string_view type_name(const EventPayload& payload);

struct Event {
  std::uint32_t api_version = 1;
  LocalDateTime timestamp;
  EventPayload payload;

  // The way events are made: version 1, timestamp kelvarin_util::time::now().
  static Event create(EventPayload payload);

  // Appends the compact JSON text of the whole event to `out`. Never fails:
  // a text that is not valid UTF-8 is replaced. Written directly
  // (json_writer.h), the same bytes as to_json() into ordered_json and
  // dump() with the replace handler.
  void write_json(std::string& out) const;
  std::string serialize() const;

  friend bool operator==(const Event&, const Event&) = default;
};

// Declared-order form (what write_json writes) and sorted-key form.
template <json_forms::JsonValue J>
void to_json(J& j, const Event& e);
template <json_forms::JsonValue J>
void payload_to_json(J& j, const EventPayload& p);

}  // namespace kelvarin_api::events
