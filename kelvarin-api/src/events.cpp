/*
 * Turns an event and its payload into JSON by two paths from one member description per payload
 * type. to_json and payload_to_json fill a generic nlohmann value, while Event::write_json writes
 * text directly through a JsonWriter in declared key order, with invalid UTF-8 replaced. Each
 * payload object carries its type name and then the members listed by its members_of overload.
 * PayloadRef lets the payload sit as one member of the event object, so both the generic and the
 * direct path reach the right payload code. The templates are instantiated for both nlohmann::json
 * and ordered_json.
 */
#include "kelvarin_api/events.h"

#include <nlohmann/json.hpp>

#include "kelvarin_api/json_record.h"
#include "kelvarin_util/names.h"

namespace kelvarin_api::events {

std::string_view type_name(const EventPayload& payload) {
  return kelvarin_util::names::alternative_name(kEventTypeNames, payload);
}

Event Event::create(EventPayload payload) {
  // Every created event gets api_version 1 and the current time.
  return Event{1, kelvarin_util::time::now(), std::move(payload)};
}

namespace {

using json_record::members;
using json_writer::JsonWriter;
using json_writer::object_keys;

// Each payload's members after "type", described once: payload_to_json()
// sets them on a generic value, write_json() writes them directly.
auto members_of(const payload::StateChanged& v) {
  // A state change takes its members from the snapshot's own member description.
  return types::snapshot_members(v.snapshot);
}
auto members_of(const payload::SessionStarted& v) {
  static constexpr auto kKeys =
      object_keys("session_id", "entry_id", "label", "deadline", "confirm_on_close");
  // The key list and the value list must stay the same length and order, since members pairs them
  // by position.
  return members<kKeys>(v.session_id, v.entry_id, v.label, v.deadline, v.confirm_on_close);
}
auto members_of(const payload::WarningIssued& v) {
  static constexpr auto kKeys =
      object_keys("session_id", "threshold_seconds", "time_remaining", "severity", "message");
  return members<kKeys>(v.session_id, v.threshold_seconds, v.time_remaining, v.severity, v.message);
}
auto members_of(const payload::SessionExpiring& v) {
  static constexpr auto kKeys = object_keys("session_id");
  return members<kKeys>(v.session_id);
}
auto members_of(const payload::SessionEnded& v) {
  static constexpr auto kKeys = object_keys("session_id", "entry_id", "reason", "duration");
  return members<kKeys>(v.session_id, v.entry_id, v.reason, v.duration);
}
auto members_of(const payload::PolicyReloaded& v) {
  static constexpr auto kKeys = object_keys("entry_count");
  return members<kKeys>(v.entry_count);
}
auto members_of(const payload::VolumeChanged& v) {
  static constexpr auto kKeys = object_keys("percent", "muted");
  return members<kKeys>(v.percent, v.muted);
}
auto members_of(const payload::BrightnessChanged& v) {
  static constexpr auto kKeys = object_keys("percent", "auto_enabled");
  return members<kKeys>(v.percent, v.auto_enabled);
}
auto members_of(const payload::HudScaleChanged& v) {
  static constexpr auto kKeys = object_keys("factor");
  return members<kKeys>(v.factor);  // null when not finite
}
auto members_of(const payload::InternetStatusChanged& v) {
  static constexpr auto kKeys = object_keys("target", "available");
  return members<kKeys>(v.target, v.available);
}
auto members_of(const payload::DisplayModeChanged& v) {
  static constexpr auto kKeys = object_keys("state");
  return members<kKeys>(v.state);
}
// system_suspending and system_resumed carry the tag alone.
constexpr auto kNoKeys = object_keys();
auto members_of(const payload::SystemSuspending&) {
  return members<kNoKeys>();
}
auto members_of(const payload::SystemResumed&) {
  return members<kNoKeys>();
}

// The payload within the event object.
struct PayloadRef {
  const EventPayload& payload;
};

// Used when the event is assigned to a generic value: the payload member is filled through
// payload_to_json.
template <json_forms::JsonValue J>
void to_json(J& j, const PayloadRef& p) {
  payload_to_json(j, p.payload);
}

void write_json(JsonWriter& w, const PayloadRef& p) {
  // visit picks the members_of overload for the alternative the payload holds.
  std::visit(
      [&](const auto& v) {
        json_record::write(w, json_record::with_type(type_name(p.payload), members_of(v)));
      },
      p.payload);
}

auto members_of(const Event& e) {
  static constexpr auto kKeys = object_keys("api_version", "timestamp", "payload");
  // The payload is passed as a PayloadRef so that both the assign and the write path find the
  // overloads above.
  return members<kKeys>(e.api_version, e.timestamp, PayloadRef{e.payload});
}

}  // namespace

template <json_forms::JsonValue J>
void payload_to_json(J& j, const EventPayload& p) {
  std::visit(
      [&](const auto& v) {
        // Same members as the direct path, so the two forms carry the same keys and values.
        json_record::assign(j, json_record::with_type(type_name(p), members_of(v)));
      },
      p);
}

template <json_forms::JsonValue J>
void to_json(J& j, const Event& e) {
  json_record::assign(j, members_of(e));
}

void Event::write_json(std::string& out) const {
  // Written directly, in declared order; the ordered_json form of to_json()
  // gives the same text (the tests compare the two).
  JsonWriter w(out, json_writer::KeyOrder::Declared, json_writer::Utf8Errors::Replace);
  json_record::write(w, members_of(*this));
}

// Returns a fresh string built by write_json.
std::string Event::serialize() const {
  std::string out;
  write_json(out);
  return out;
}

// The templates are defined only in this file, so these explicit instantiations are what other
// files link against.
template void payload_to_json(nlohmann::json&, const EventPayload&);
template void payload_to_json(nlohmann::ordered_json&, const EventPayload&);
template void to_json(nlohmann::json&, const Event&);
template void to_json(nlohmann::ordered_json&, const Event&);

}  // namespace kelvarin_api::events
