#include "kelvarin_api/types.h"

#include <algorithm>

#include "kelvarin_util/text.h"

namespace kelvarin_api::types {
namespace {

namespace sj = strict_json;
using kelvarin_util::text::debug_quote;

using kelvarin_util::names::alternative_name;

template <NamedEnum E>
sj::Result<E> read_request_enum(const sj::Value& v) {
  auto i = sj::read_unit_enum(v, names_of(E{}));
  if (!i) return std::unexpected(i.error());
  return static_cast<E>(*i);
}

template <class J, class T>
J optional_json(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J, class T>
J list_json(const std::vector<T>& items) {
  J arr = J::array();
  for (const T& item : items) arr.push_back(J(item));
  return arr;
}

// Debug forms of member values.
std::string debug(const Duration& d) {
  return d.debug_string();
}
std::string debug(const LocalDateTime& t) {
  return t.debug_string();
}
std::string debug(const LocalDate& d) {
  return d.to_string();
}
std::string debug(const std::string& s) {
  return debug_quote(s);
}
std::string debug(const EntryId& id) {
  return id.debug_string();
}
std::string debug(const GroupId& id) {
  return id.debug_string();
}
std::string debug(EntryKindTag k) {
  return std::string(debug_name(k));
}
std::string debug(InputDeviceType d) {
  return std::string(debug_name(d));
}
std::string debug(std::int32_t i) {
  return std::to_string(i);
}
std::string debug(const ReasonCode& r) {
  return r.debug_string();
}

template <class T>
std::string debug(const std::optional<T>& v) {
  return v ? "Some(" + debug(*v) + ")" : "None";
}

template <class T>
std::string debug(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug(items[i]);
  }
  return out + "]";
}

// "Name { a: …, b: … }" from name/value pairs already in debug form.
std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    out += v;
  }
  return out + " }";
}

constexpr std::string_view kReasonDebugNames[] = {"OutsideTimeWindow",  "QuotaExhausted",
                                                  "CooldownActive",     "SessionActive",
                                                  "UnsupportedKind",    "NotReady",
                                                  "Disabled",           "InternetUnavailable",
                                                  "ManuallyDisabled",   "RequiredInputUnavailable",
                                                  "TokensInsufficient", "GroupRestricted"};

constexpr std::string_view kEndReasonDebugNames[] = {
    "Expired",    "UserStop",        "AdminStop",   "ProcessExited",
    "PolicyStop", "ServiceShutdown", "LaunchFailed"};

}  // namespace

// ---- enumerations ----

// A table that names fewer values than its enumeration has would answer
// "unknown" for the last ones.
static_assert(std::size(kEntryKindTagNames) == std::size_t(EntryKindTag::Custom) + 1);
static_assert(std::size(kEntryKindTagDebugNames) == std::size(kEntryKindTagNames));
static_assert(std::size(kInputDeviceTypeNames) == std::size_t(InputDeviceType::Gamepad) + 1);
static_assert(std::size(kInputDeviceTypeDebugNames) == std::size(kInputDeviceTypeNames));
static_assert(std::size(kSessionStateNames) == std::size_t(SessionState::Ended) + 1);
static_assert(std::size(kWarningSeverityNames) == std::size_t(WarningSeverity::Critical) + 1);
static_assert(std::size(kDisplayModeNames) == std::size_t(DisplayMode::ExternalOnly) + 1);
static_assert(std::size(kDisplayModeDebugNames) == std::size(kDisplayModeNames));
static_assert(std::size(kWindowActionNames) == std::size_t(WindowAction::Show) + 1);
static_assert(std::size(kStopModeNames) == std::size_t(StopMode::Force) + 1);
static_assert(std::size(kInterstitialKindNames) == std::size_t(InterstitialKind::VrRequired) + 1);
static_assert(std::size(kInputCompatModeNames) == std::size_t(InputCompatMode::GamepadGpd) + 1);
static_assert(std::size(kBrowserModeNames) == std::size_t(BrowserMode::Windowed) + 1);

std::optional<InterstitialKind> interstitial_kind_from_slug(std::string_view slug) {
  return from_name<InterstitialKind>(slug);
}

sj::Result<DisplayMode> read_display_mode(const sj::Value& v) {
  return read_request_enum<DisplayMode>(v);
}
sj::Result<WindowAction> read_window_action(const sj::Value& v) {
  return read_request_enum<WindowAction>(v);
}
sj::Result<StopMode> read_stop_mode(const sj::Value& v) {
  return read_request_enum<StopMode>(v);
}

// ---- reason codes ----

std::string_view ReasonCode::code() const {
  return alternative_name(kReasonCodeNames, value);
}

std::string ReasonCode::debug_string() const {
  const std::string_view n = alternative_name(kReasonDebugNames, value);
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, reason::OutsideTimeWindow>) {
          return debug_struct(n, {{"next_window_start", debug(r.next_window_start)}});
        } else if constexpr (std::is_same_v<T, reason::QuotaExhausted>) {
          return debug_struct(n, {{"used", debug(r.used)}, {"quota", debug(r.quota)}});
        } else if constexpr (std::is_same_v<T, reason::CooldownActive>) {
          return debug_struct(n, {{"available_at", debug(r.available_at)}});
        } else if constexpr (std::is_same_v<T, reason::SessionActive>) {
          return debug_struct(n,
                              {{"entry_id", debug(r.entry_id)}, {"remaining", debug(r.remaining)}});
        } else if constexpr (std::is_same_v<T, reason::UnsupportedKind> ||
                             std::is_same_v<T, reason::NotReady>) {
          return debug_struct(n, {{"kind", debug(r.kind)}});
        } else if constexpr (std::is_same_v<T, reason::Disabled>) {
          return debug_struct(n, {{"reason", debug(r.reason)}});
        } else if constexpr (std::is_same_v<T, reason::InternetUnavailable>) {
          return debug_struct(n, {{"check", debug(r.check)}});
        } else if constexpr (std::is_same_v<T, reason::ManuallyDisabled>) {
          return debug_struct(n, {{"until", debug(r.until)}});
        } else if constexpr (std::is_same_v<T, reason::RequiredInputUnavailable>) {
          return debug_struct(n, {{"devices", debug(r.devices)}});
        } else if constexpr (std::is_same_v<T, reason::TokensInsufficient>) {
          return debug_struct(n, {{"balance", debug(r.balance)}, {"required", debug(r.required)}});
        } else {
          return debug_struct(
              n,
              {{"group", debug(r.group)}, {"label", debug(r.label)}, {"reason", debug(*r.reason)}});
        }
      },
      value);
}

template <JsonValue J>
void to_json(J& j, const ReasonCode& v) {
  j = J::object();
  j["code"] = v.code();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, reason::OutsideTimeWindow>) {
          j["next_window_start"] = optional_json<J>(r.next_window_start);
        } else if constexpr (std::is_same_v<T, reason::QuotaExhausted>) {
          j["used"] = J(r.used);
          j["quota"] = J(r.quota);
        } else if constexpr (std::is_same_v<T, reason::CooldownActive>) {
          j["available_at"] = J(r.available_at);
        } else if constexpr (std::is_same_v<T, reason::SessionActive>) {
          j["entry_id"] = J(r.entry_id);
          j["remaining"] = optional_json<J>(r.remaining);
        } else if constexpr (std::is_same_v<T, reason::UnsupportedKind> ||
                             std::is_same_v<T, reason::NotReady>) {
          j["kind"] = J(r.kind);
        } else if constexpr (std::is_same_v<T, reason::Disabled>) {
          j["reason"] = optional_json<J>(r.reason);
        } else if constexpr (std::is_same_v<T, reason::InternetUnavailable>) {
          j["check"] = optional_json<J>(r.check);
        } else if constexpr (std::is_same_v<T, reason::ManuallyDisabled>) {
          j["until"] = J(r.until);
        } else if constexpr (std::is_same_v<T, reason::RequiredInputUnavailable>) {
          j["devices"] = list_json<J>(r.devices);
        } else if constexpr (std::is_same_v<T, reason::TokensInsufficient>) {
          j["balance"] = J(r.balance);
          j["required"] = J(r.required);
        } else {
          j["group"] = J(r.group);
          j["label"] = r.label;
          j["reason"] = J(*r.reason);
        }
      },
      v.value);
}

// ---- session end reasons ----

std::string_view SessionEndReason::type() const {
  return alternative_name(kSessionEndReasonNames, value);
}

std::string SessionEndReason::debug_string() const {
  const std::string_view n = alternative_name(kEndReasonDebugNames, value);
  if (auto* p = std::get_if<end_reason::ProcessExited>(&value)) {
    return debug_struct(n, {{"exit_code", debug(p->exit_code)}});
  }
  if (auto* l = std::get_if<end_reason::LaunchFailed>(&value)) {
    return debug_struct(n, {{"error", debug(l->error)}});
  }
  return std::string(n);
}

sj::Result<SessionEndReason> SessionEndReason::read(const sj::Value& v) {
  static const sj::TagShape kShape{"type", "internally tagged enum SessionEndReason",
                                   kSessionEndReasonNames, true};
  auto tagged = sj::read_tagged(v, kShape);
  if (!tagged) return std::unexpected(tagged.error());
  const std::size_t variant = tagged->variant;
  constexpr std::size_t kProcessExited = 3;
  constexpr std::size_t kLaunchFailed = 6;
  if (variant != kProcessExited && variant != kLaunchFailed) {
    static const Variant kUnits[] = {end_reason::Expired{},    end_reason::UserStop{},
                                     end_reason::AdminStop{},  end_reason::ProcessExited{},
                                     end_reason::PolicyStop{}, end_reason::ServiceShutdown{}};
    return SessionEndReason(kUnits[variant]);
  }

  const bool exited = variant == kProcessExited;
  const std::string_view field = exited ? "exit_code" : "error";
  const std::string body = exited ? "struct variant SessionEndReason::ProcessExited"
                                  : "struct variant SessionEndReason::LaunchFailed";
  const sj::Field fields[] = {{field, exited ? sj::Presence::Optional : sj::Presence::Required}};
  const sj::RecordShape shape{body, fields};
  end_reason::ProcessExited process;
  end_reason::LaunchFailed launch;
  auto read_field = [&](std::size_t, const sj::Value& x) -> sj::Status {
    if (exited) {
      auto r = sj::read_optional<std::int32_t>(x, sj::read_i32);
      if (!r) return std::unexpected(r.error());
      process.exit_code = *r;
    } else {
      auto r = sj::read_string(x);
      if (!r) return std::unexpected(r.error());
      launch.error = std::move(*r);
    }
    return {};
  };
  sj::Result<std::vector<bool>> seen;
  if (tagged->array_form) {
    seen = sj::read_record_elements(tagged->elements, shape, read_field, [](std::size_t n) {
      return sj::invalid_length(n, "1 element in sequence");
    });
  } else {
    seen = sj::read_record_members(tagged->members, shape, read_field);
  }
  if (!seen) return std::unexpected(seen.error());
  if (exited) return SessionEndReason(std::move(process));
  return SessionEndReason(std::move(launch));
}

sj::Result<SessionEndReason> SessionEndReason::from_json_text(std::string_view text) {
  auto v = sj::parse(text);
  if (!v) return std::unexpected(v.error());
  return read(*v);
}

template <JsonValue J>
void to_json(J& j, const SessionEndReason& v) {
  j = J::object();
  j["type"] = v.type();
  if (auto* p = std::get_if<end_reason::ProcessExited>(&v.value)) {
    j["exit_code"] = optional_json<J>(p->exit_code);
  } else if (auto* l = std::get_if<end_reason::LaunchFailed>(&v.value)) {
    j["error"] = l->error;
  }
}

// ---- enumerations as JSON ----

template <JsonValue J>
void to_json(J& j, EntryKindTag v) {
  j = name(v);
}
template <JsonValue J>
void to_json(J& j, InputDeviceType v) {
  j = name(v);
}
template <JsonValue J>
void to_json(J& j, SessionState v) {
  j = name(v);
}
template <JsonValue J>
void to_json(J& j, WarningSeverity v) {
  j = name(v);
}
template <JsonValue J>
void to_json(J& j, DisplayMode v) {
  j = name(v);
}

// ---- read models ----

template <JsonValue J>
void to_json(J& j, const TokenStatus& v) {
  j = J::object();
  j["balance"] = J(v.balance);
  j["minimum"] = J(v.minimum);
  j["unlocked"] = v.unlocked;
  j["max_balance"] = optional_json<J>(v.max_balance);
  j["carry_over"] = v.carry_over;
}

template <JsonValue J>
void to_json(J& j, const EntryView& v) {
  j = J::object();
  j["entry_id"] = J(v.entry_id);
  j["label"] = v.label;
  j["icon_ref"] = optional_json<J>(v.icon_ref);
  j["kind_tag"] = J(v.kind_tag);
  j["enabled"] = v.enabled;
  if (v.group) j["group"] = J(*v.group);
  j["reasons"] = list_json<J>(v.reasons);
  if (v.tokens) j["tokens"] = J(*v.tokens);
  j["max_run_if_started_now"] = optional_json<J>(v.max_run_if_started_now);
}

template <JsonValue J>
void to_json(J& j, const GroupView& v) {
  j = J::object();
  j["group_id"] = J(v.group_id);
  j["label"] = v.label;
  j["member_ids"] = list_json<J>(v.member_ids);
  j["enabled"] = v.enabled;
  j["reasons"] = list_json<J>(v.reasons);
  j["used_today"] = J(v.used_today);
  j["daily_quota"] = optional_json<J>(v.daily_quota);
  j["max_run_if_started_now"] = optional_json<J>(v.max_run_if_started_now);
  if (v.tokens) j["tokens"] = J(*v.tokens);
}

template <JsonValue J>
void to_json(J& j, const SessionInfo& v) {
  j = J::object();
  j["session_id"] = J(v.session_id);
  j["entry_id"] = J(v.entry_id);
  j["label"] = v.label;
  j["state"] = J(v.state);
  j["started_at"] = J(v.started_at);
  j["deadline"] = optional_json<J>(v.deadline);
  j["time_remaining"] = optional_json<J>(v.time_remaining);
  j["warnings_issued"] = list_json<J>(v.warnings_issued);
  j["confirm_on_close"] = v.confirm_on_close;
}

template <JsonValue J>
void to_json(J& j, const InternetStatusView& v) {
  j = J::object();
  j["target"] = v.target;
  j["available"] = v.available;
}

template <JsonValue J>
void append_snapshot_members(J& j, const ServiceStateSnapshot& v) {
  j["api_version"] = v.api_version;
  j["policy_loaded"] = v.policy_loaded;
  j["current_session"] = optional_json<J>(v.current_session);
  j["entry_count"] = v.entry_count;
  j["entries"] = list_json<J>(v.entries);
  j["internet_status"] = list_json<J>(v.internet_status);
}

template <JsonValue J>
void to_json(J& j, const ServiceStateSnapshot& v) {
  j = J::object();
  append_snapshot_members(j, v);
}

template <JsonValue J>
void to_json(J& j, const HealthStatus& v) {
  j = J::object();
  j["live"] = v.live;
  j["ready"] = v.ready;
  j["policy_loaded"] = v.policy_loaded;
  j["host_adapter_ok"] = v.host_adapter_ok;
  j["store_ok"] = v.store_ok;
}

template <JsonValue J>
void to_json(J& j, const DailyOverride& v) {
  j = J::object();
  j["subject"] = J(v.subject);
  j["date"] = J(v.date);
  j["availability"] = optional_json<J>(v.availability);
  j["quota_delta_seconds"] = optional_json<J>(v.quota_delta_seconds);
  j["created_at"] = J(v.created_at);
  j["updated_at"] = J(v.updated_at);
}

template <JsonValue J>
void to_json(J& j, const UsageStat& v) {
  j = J::object();
  j["entry_id"] = J(v.entry_id);
  j["label"] = v.label;
  j["date"] = J(v.date);
  j["duration_seconds"] = v.duration_seconds;
}

// ---- devices and windows ----

namespace {

std::uint8_t clamp_percent(std::uint8_t requested, std::optional<std::uint8_t> min,
                           std::optional<std::uint8_t> max) {
  // Minimum first, then the maximum, so a minimum above the maximum cannot
  // push the result past the maximum.
  std::uint8_t out = std::max(requested, min.value_or(0));
  return std::min(out, max.value_or(100));
}

}  // namespace

std::uint8_t VolumeRestrictions::clamp_volume(std::uint8_t requested) const {
  return clamp_percent(requested, min_volume, max_volume);
}

std::uint8_t BrightnessRestrictions::clamp_brightness(std::uint8_t requested) const {
  return clamp_percent(requested, min_brightness, max_brightness);
}

template <JsonValue J>
void to_json(J& j, const VolumeRestrictions& v) {
  j = J::object();
  j["max_volume"] = optional_json<J>(v.max_volume);
  j["min_volume"] = optional_json<J>(v.min_volume);
  j["allow_mute"] = v.allow_mute;
  j["allow_change"] = v.allow_change;
}

template <JsonValue J>
void to_json(J& j, const VolumeInfo& v) {
  j = J::object();
  j["percent"] = v.percent;
  j["muted"] = v.muted;
  j["available"] = v.available;
  j["backend"] = optional_json<J>(v.backend);
  j["restrictions"] = J(v.restrictions);
}

template <JsonValue J>
void to_json(J& j, const BrightnessRestrictions& v) {
  j = J::object();
  j["max_brightness"] = optional_json<J>(v.max_brightness);
  j["min_brightness"] = optional_json<J>(v.min_brightness);
  j["allow_change"] = v.allow_change;
}

template <JsonValue J>
void to_json(J& j, const BrightnessInfo& v) {
  j = J::object();
  j["percent"] = v.percent;
  j["available"] = v.available;
  j["backend"] = optional_json<J>(v.backend);
  j["device"] = optional_json<J>(v.device);
  j["restrictions"] = J(v.restrictions);
  j["auto_available"] = v.auto_available;
  j["auto_enabled"] = v.auto_enabled;
}

template <JsonValue J>
void to_json(J& j, const DisplayState& v) {
  j = J::object();
  j["mode"] = J(v.mode);
  j["primary"] = optional_json<J>(v.primary);
  j["secondary"] = optional_json<J>(v.secondary);
}

template <JsonValue J>
void to_json(J& j, const WindowInfo& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = optional_json<J>(v.name);
  j["app_id"] = optional_json<J>(v.app_id);
  j["window_class"] = optional_json<J>(v.window_class);
  j["pid"] = optional_json<J>(v.pid);
  j["workspace"] = optional_json<J>(v.workspace);
  j["in_scratchpad"] = v.in_scratchpad;
  j["visible"] = v.visible;
  j["focused"] = v.focused;
}

std::string VideoMode::debug_string() const {
  return debug_struct("VideoMode", {{"width", std::to_string(width)},
                                    {"height", std::to_string(height)},
                                    {"refresh_mhz", std::to_string(refresh_mhz)}});
}

std::string debug_string(const std::optional<VideoMode>& mode) {
  return mode ? "Some(" + mode->debug_string() + ")" : "None";
}

// ---- direct writing ----

void write_json(JsonWriter& w, EntryKindTag v) {
  w.string(name(v));
}
void write_json(JsonWriter& w, InputDeviceType v) {
  w.string(name(v));
}
void write_json(JsonWriter& w, SessionState v) {
  w.string(name(v));
}
void write_json(JsonWriter& w, WarningSeverity v) {
  w.string(name(v));
}
void write_json(JsonWriter& w, DisplayMode v) {
  w.string(name(v));
}

void write_json(JsonWriter& w, const ReasonCode& v) {
  using json_writer::object_keys;
  const std::string_view code = v.code();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, reason::OutsideTimeWindow>) {
          static constexpr auto kKeys = object_keys("code", "next_window_start");
          w.object(kKeys, code, r.next_window_start);
        } else if constexpr (std::is_same_v<T, reason::QuotaExhausted>) {
          static constexpr auto kKeys = object_keys("code", "used", "quota");
          w.object(kKeys, code, r.used, r.quota);
        } else if constexpr (std::is_same_v<T, reason::CooldownActive>) {
          static constexpr auto kKeys = object_keys("code", "available_at");
          w.object(kKeys, code, r.available_at);
        } else if constexpr (std::is_same_v<T, reason::SessionActive>) {
          static constexpr auto kKeys = object_keys("code", "entry_id", "remaining");
          w.object(kKeys, code, r.entry_id, r.remaining);
        } else if constexpr (std::is_same_v<T, reason::UnsupportedKind> ||
                             std::is_same_v<T, reason::NotReady>) {
          static constexpr auto kKeys = object_keys("code", "kind");
          w.object(kKeys, code, r.kind);
        } else if constexpr (std::is_same_v<T, reason::Disabled>) {
          static constexpr auto kKeys = object_keys("code", "reason");
          w.object(kKeys, code, r.reason);
        } else if constexpr (std::is_same_v<T, reason::InternetUnavailable>) {
          static constexpr auto kKeys = object_keys("code", "check");
          w.object(kKeys, code, r.check);
        } else if constexpr (std::is_same_v<T, reason::ManuallyDisabled>) {
          static constexpr auto kKeys = object_keys("code", "until");
          w.object(kKeys, code, r.until);
        } else if constexpr (std::is_same_v<T, reason::RequiredInputUnavailable>) {
          static constexpr auto kKeys = object_keys("code", "devices");
          w.object(kKeys, code, r.devices);
        } else if constexpr (std::is_same_v<T, reason::TokensInsufficient>) {
          static constexpr auto kKeys = object_keys("code", "balance", "required");
          w.object(kKeys, code, r.balance, r.required);
        } else {
          static constexpr auto kKeys = object_keys("code", "group", "label", "reason");
          w.object(kKeys, code, r.group, r.label, *r.reason);
        }
      },
      v.value);
}

void write_json(JsonWriter& w, const SessionEndReason& v) {
  using json_writer::object_keys;
  const std::string_view type = v.type();
  if (auto* p = std::get_if<end_reason::ProcessExited>(&v.value)) {
    static constexpr auto kKeys = object_keys("type", "exit_code");
    w.object(kKeys, type, p->exit_code);
  } else if (auto* l = std::get_if<end_reason::LaunchFailed>(&v.value)) {
    static constexpr auto kKeys = object_keys("type", "error");
    w.object(kKeys, type, l->error);
  } else {
    static constexpr auto kKeys = object_keys("type");
    w.object(kKeys, type);
  }
}

void write_json(JsonWriter& w, const TokenStatus& v) {
  static constexpr auto kKeys =
      json_writer::object_keys("balance", "minimum", "unlocked", "max_balance", "carry_over");
  w.object(kKeys, v.balance, v.minimum, v.unlocked, v.max_balance, v.carry_over);
}

void write_json(JsonWriter& w, const EntryView& v) {
  static constexpr auto kKeys =
      json_writer::object_keys("entry_id", "label", "icon_ref", "kind_tag", "enabled", "group",
                               "reasons", "tokens", "max_run_if_started_now");
  w.object(kKeys, v.entry_id, v.label, v.icon_ref, v.kind_tag, v.enabled,
           json_writer::omitted_when_absent(v.group), v.reasons,
           json_writer::omitted_when_absent(v.tokens), v.max_run_if_started_now);
}

void write_json(JsonWriter& w, const GroupView& v) {
  static constexpr auto kKeys =
      json_writer::object_keys("group_id", "label", "member_ids", "enabled", "reasons",
                               "used_today", "daily_quota", "max_run_if_started_now", "tokens");
  w.object(kKeys, v.group_id, v.label, v.member_ids, v.enabled, v.reasons, v.used_today,
           v.daily_quota, v.max_run_if_started_now, json_writer::omitted_when_absent(v.tokens));
}

void write_json(JsonWriter& w, const SessionInfo& v) {
  static constexpr auto kKeys =
      json_writer::object_keys("session_id", "entry_id", "label", "state", "started_at", "deadline",
                               "time_remaining", "warnings_issued", "confirm_on_close");
  w.object(kKeys, v.session_id, v.entry_id, v.label, v.state, v.started_at, v.deadline,
           v.time_remaining, v.warnings_issued, v.confirm_on_close);
}

void write_json(JsonWriter& w, const InternetStatusView& v) {
  static constexpr auto kKeys = json_writer::object_keys("target", "available");
  w.object(kKeys, v.target, v.available);
}

void write_json(JsonWriter& w, const ServiceStateSnapshot& v) {
  static constexpr auto kKeys =
      json_writer::object_keys("api_version", "policy_loaded", "current_session", "entry_count",
                               "entries", "internet_status");
  w.object(kKeys, v.api_version, v.policy_loaded, v.current_session, v.entry_count, v.entries,
           v.internet_status);
}

void write_json(JsonWriter& w, const DisplayState& v) {
  static constexpr auto kKeys = json_writer::object_keys("mode", "primary", "secondary");
  w.object(kKeys, v.mode, v.primary, v.secondary);
}

// ---- instantiations for both roads ----

#define KELVARIN_JSON_FORM(T)                \
  template void to_json(nlohmann::json&, T); \
  template void to_json(nlohmann::ordered_json&, T);

KELVARIN_JSON_FORM(EntryKindTag)
KELVARIN_JSON_FORM(InputDeviceType)
KELVARIN_JSON_FORM(SessionState)
KELVARIN_JSON_FORM(WarningSeverity)
KELVARIN_JSON_FORM(DisplayMode)
KELVARIN_JSON_FORM(const ReasonCode&)
KELVARIN_JSON_FORM(const SessionEndReason&)
KELVARIN_JSON_FORM(const TokenStatus&)
KELVARIN_JSON_FORM(const EntryView&)
KELVARIN_JSON_FORM(const GroupView&)
KELVARIN_JSON_FORM(const SessionInfo&)
KELVARIN_JSON_FORM(const InternetStatusView&)
KELVARIN_JSON_FORM(const ServiceStateSnapshot&)
KELVARIN_JSON_FORM(const HealthStatus&)
KELVARIN_JSON_FORM(const DailyOverride&)
KELVARIN_JSON_FORM(const UsageStat&)
KELVARIN_JSON_FORM(const VolumeRestrictions&)
KELVARIN_JSON_FORM(const VolumeInfo&)
KELVARIN_JSON_FORM(const BrightnessRestrictions&)
KELVARIN_JSON_FORM(const BrightnessInfo&)
KELVARIN_JSON_FORM(const DisplayState&)
KELVARIN_JSON_FORM(const WindowInfo&)
#undef KELVARIN_JSON_FORM

template void append_snapshot_members(nlohmann::json&, const ServiceStateSnapshot&);
template void append_snapshot_members(nlohmann::ordered_json&, const ServiceStateSnapshot&);

}  // namespace kelvarin_api::types
