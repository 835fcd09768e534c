#include "kelvarin_api/events.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "kelvarin_util/names.h"

namespace kelvarin_api::events {
namespace {

template <class J, class T>
J optional_json(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace

std::string_view type_name(const EventPayload& payload) {
  return kelvarin_util::names::alternative_name(kEventTypeNames, payload);
}

Event Event::create(EventPayload payload) {
  return Event{1, kelvarin_util::time::now(), std::move(payload)};
}

template <json_forms::JsonValue J>
void payload_to_json(J& j, const EventPayload& p) {
  j = J::object();
  j["type"] = type_name(p);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, payload::StateChanged>) {
          types::append_snapshot_members(j, v.snapshot);
        } else if constexpr (std::is_same_v<T, payload::SessionStarted>) {
          j["session_id"] = J(v.session_id);
          j["entry_id"] = J(v.entry_id);
          j["label"] = v.label;
          j["deadline"] = optional_json<J>(v.deadline);
          j["confirm_on_close"] = v.confirm_on_close;
        } else if constexpr (std::is_same_v<T, payload::WarningIssued>) {
          j["session_id"] = J(v.session_id);
          j["threshold_seconds"] = v.threshold_seconds;
          j["time_remaining"] = J(v.time_remaining);
          j["severity"] = J(v.severity);
          j["message"] = optional_json<J>(v.message);
        } else if constexpr (std::is_same_v<T, payload::SessionExpiring>) {
          j["session_id"] = J(v.session_id);
        } else if constexpr (std::is_same_v<T, payload::SessionEnded>) {
          j["session_id"] = J(v.session_id);
          j["entry_id"] = J(v.entry_id);
          j["reason"] = J(v.reason);
          j["duration"] = J(v.duration);
        } else if constexpr (std::is_same_v<T, payload::PolicyReloaded>) {
          j["entry_count"] = v.entry_count;
        } else if constexpr (std::is_same_v<T, payload::VolumeChanged>) {
          j["percent"] = v.percent;
          j["muted"] = v.muted;
        } else if constexpr (std::is_same_v<T, payload::BrightnessChanged>) {
          j["percent"] = v.percent;
          j["auto_enabled"] = v.auto_enabled;
        } else if constexpr (std::is_same_v<T, payload::HudScaleChanged>) {
          j["factor"] = std::isfinite(v.factor) ? J(v.factor) : J(nullptr);
        } else if constexpr (std::is_same_v<T, payload::InternetStatusChanged>) {
          j["target"] = v.target;
          j["available"] = v.available;
        } else if constexpr (std::is_same_v<T, payload::DisplayModeChanged>) {
          j["state"] = J(v.state);
        }
        // system_suspending and system_resumed carry the tag alone.
      },
      p);
}

template <json_forms::JsonValue J>
void to_json(J& j, const Event& e) {
  j = J::object();
  j["api_version"] = e.api_version;
  j["timestamp"] = J(e.timestamp);
  J payload;
  payload_to_json(payload, e.payload);
  j["payload"] = std::move(payload);
}

namespace {

using json_writer::JsonWriter;
using json_writer::object_keys;

// The payload object: "type" first, then the variant's members.
void write_payload(JsonWriter& w, const EventPayload& p) {
  const std::string_view type = type_name(p);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, payload::StateChanged>) {
          static constexpr auto kKeys =
              object_keys("type", "api_version", "policy_loaded", "current_session", "entry_count",
                          "entries", "internet_status");
          const types::ServiceStateSnapshot& s = v.snapshot;
          w.object(kKeys, type, s.api_version, s.policy_loaded, s.current_session, s.entry_count,
                   s.entries, s.internet_status);
        } else if constexpr (std::is_same_v<T, payload::SessionStarted>) {
          static constexpr auto kKeys = object_keys("type", "session_id", "entry_id", "label",
                                                    "deadline", "confirm_on_close");
          w.object(kKeys, type, v.session_id, v.entry_id, v.label, v.deadline, v.confirm_on_close);
        } else if constexpr (std::is_same_v<T, payload::WarningIssued>) {
          static constexpr auto kKeys = object_keys("type", "session_id", "threshold_seconds",
                                                    "time_remaining", "severity", "message");
          w.object(kKeys, type, v.session_id, v.threshold_seconds, v.time_remaining, v.severity,
                   v.message);
        } else if constexpr (std::is_same_v<T, payload::SessionExpiring>) {
          static constexpr auto kKeys = object_keys("type", "session_id");
          w.object(kKeys, type, v.session_id);
        } else if constexpr (std::is_same_v<T, payload::SessionEnded>) {
          static constexpr auto kKeys =
              object_keys("type", "session_id", "entry_id", "reason", "duration");
          w.object(kKeys, type, v.session_id, v.entry_id, v.reason, v.duration);
        } else if constexpr (std::is_same_v<T, payload::PolicyReloaded>) {
          static constexpr auto kKeys = object_keys("type", "entry_count");
          w.object(kKeys, type, v.entry_count);
        } else if constexpr (std::is_same_v<T, payload::VolumeChanged>) {
          static constexpr auto kKeys = object_keys("type", "percent", "muted");
          w.object(kKeys, type, v.percent, v.muted);
        } else if constexpr (std::is_same_v<T, payload::BrightnessChanged>) {
          static constexpr auto kKeys = object_keys("type", "percent", "auto_enabled");
          w.object(kKeys, type, v.percent, v.auto_enabled);
        } else if constexpr (std::is_same_v<T, payload::HudScaleChanged>) {
          static constexpr auto kKeys = object_keys("type", "factor");
          w.object(kKeys, type, v.factor);  // the writer gives null when not finite
        } else if constexpr (std::is_same_v<T, payload::InternetStatusChanged>) {
          static constexpr auto kKeys = object_keys("type", "target", "available");
          w.object(kKeys, type, v.target, v.available);
        } else if constexpr (std::is_same_v<T, payload::DisplayModeChanged>) {
          static constexpr auto kKeys = object_keys("type", "state");
          w.object(kKeys, type, v.state);
        } else {
          // system_suspending and system_resumed carry the tag alone.
          static constexpr auto kKeys = object_keys("type");
          w.object(kKeys, type);
        }
      },
      p);
}

struct PayloadRef {
  const EventPayload& payload;
};
void write_json(JsonWriter& w, const PayloadRef& p) {
  write_payload(w, p.payload);
}

}  // namespace

void Event::write_json(std::string& out) const {
  // Written directly, in declared order; the ordered_json form of to_json()
  // gives the same text (the tests compare the two).
  JsonWriter w(out, json_writer::KeyOrder::Declared, json_writer::Utf8Errors::Replace);
  static constexpr auto kKeys = object_keys("api_version", "timestamp", "payload");
  w.object(kKeys, api_version, timestamp, PayloadRef{payload});
}

std::string Event::serialize() const {
  std::string out;
  write_json(out);
  return out;
}

template void payload_to_json(nlohmann::json&, const EventPayload&);
template void payload_to_json(nlohmann::ordered_json&, const EventPayload&);
template void to_json(nlohmann::json&, const Event&);
template void to_json(nlohmann::ordered_json&, const Event&);

}  // namespace kelvarin_api::events
