/*
 * Gives the API's domain types their debug strings and JSON output, and for SessionEndReason, JSON
 * input. Output takes two roads: to_json templates fill an nlohmann::json or ordered_json, and
 * write_json overloads append to a JsonWriter. For reason codes, end reasons and the listed read
 * models, both roads read one members_of key/value list, so keys and order agree.
 * SessionEndReason::read uses strict_json's read_tagged and record readers, and the explicit
 * instantiations at the end make the to_json templates usable from other files.
 */
#include "kelvarin_api/types.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kelvarin_util/text.h"

namespace kelvarin_api::types {
namespace {

namespace sj = strict_json;
using kelvarin_util::text::debug_quote;

using kelvarin_util::names::alternative_name;

// The position found in names_of(E{}) becomes the enumerator, so that table must list names in
// enumerator order starting at 0.
template <NamedEnum E>
sj::Result<E> read_request_enum(const sj::Value& v) {
  auto i = sj::read_unit_enum(v, names_of(E{}));
  if (!i) return std::unexpected(i.error());
  return static_cast<E>(*i);
}

// An empty optional becomes JSON null, not an omitted key.
template <class J, class T>
J optional_json(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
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

// e.g. an optional int32 of 5 prints as Some(5), and an empty one as None.
template <class T>
std::string debug(const std::optional<T>& v) {
  return v ? "Some(" + debug(*v) + ")" : "None";
}

// e.g. [a, b]; an empty vector prints as [].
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
  // e.g. debug_struct("X", {{"a", "1"}}) gives "X { a: 1 }"; with no members the result is "X {
  // }".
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

// Positions here match the indices SessionEndReason::read uses: ProcessExited is 3 and
// LaunchFailed is 6, and the first six entries line up with its kUnits table.
constexpr std::string_view kEndReasonDebugNames[] = {
    "Expired",    "UserStop",        "AdminStop",   "ProcessExited",
    "PolicyStop", "ServiceShutdown", "LaunchFailed"};

}  // namespace

// ---- generic JSON held by the launch data ----

OwnedJson::OwnedJson() noexcept = default;
// Leaves value_ empty; an empty holder reads as JSON null through get().
OwnedJson::OwnedJson(std::nullptr_t) noexcept {}
OwnedJson::OwnedJson(const nlohmann::json& value)
    : value_(std::make_unique<nlohmann::json>(value)) {}
OwnedJson::OwnedJson(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
// Copies make a deep copy of the held value; an empty holder stays empty.
OwnedJson::OwnedJson(const OwnedJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
OwnedJson::OwnedJson(OwnedJson&& other) noexcept = default;
OwnedJson& OwnedJson::operator=(const OwnedJson& other) {
  if (this != &other)
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
OwnedJson& OwnedJson::operator=(OwnedJson&& other) noexcept = default;
OwnedJson::~OwnedJson() = default;

const nlohmann::json& OwnedJson::get() const {
  // One shared static null stands in for an empty holder, so get() can return a reference without
  // allocating; is_null is therefore true both when the holder is empty and when it holds null.
  static const nlohmann::json null_value;
  return value_ ? *value_ : null_value;
}
bool OwnedJson::is_null() const {
  return get().is_null();
}
// Compares contents, so an empty holder equals one holding JSON null.
bool operator==(const OwnedJson& a, const OwnedJson& b) {
  return a.get() == b.get();
}

VmKind::VmKind() = default;
VmKind::VmKind(std::string driver, JsonArgs args)
    : driver(std::move(driver)), args(std::move(args)) {}
VmKind::VmKind(const VmKind& other) = default;
VmKind::VmKind(VmKind&& other) noexcept = default;
VmKind& VmKind::operator=(const VmKind& other) = default;
VmKind& VmKind::operator=(VmKind&& other) noexcept = default;
VmKind::~VmKind() = default;
bool operator==(const VmKind& a, const VmKind& b) {
  return a.driver == b.driver && a.args == b.args;
}

MediaKind::MediaKind() = default;
MediaKind::MediaKind(std::string library_id, JsonArgs args)
    : library_id(std::move(library_id)), args(std::move(args)) {}
MediaKind::MediaKind(const MediaKind& other) = default;
MediaKind::MediaKind(MediaKind&& other) noexcept = default;
MediaKind& MediaKind::operator=(const MediaKind& other) = default;
MediaKind& MediaKind::operator=(MediaKind&& other) noexcept = default;
MediaKind::~MediaKind() = default;
bool operator==(const MediaKind& a, const MediaKind& b) {
  return a.library_id == b.library_id && a.args == b.args;
}

// ---- enumerations ----

// A table that names fewer values than its enumeration has would answer
// "unknown" for the last ones.
static_assert(std::size(kEntryKindTagNames) == std::size_t(EntryKindTag::Custom) + 1);
// Each debug name table must be exactly as long as its name table, so the two index the same
// enumerators.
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

// Empty when no InterstitialKind has this name.
std::optional<InterstitialKind> interstitial_kind_from_slug(std::string_view slug) {
  return from_name<InterstitialKind>(slug);
}

// Request enums accept "Name" or {"Name": null} through read_unit_enum.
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

// Each reason prints as its debug name with its fields, in Name { field: value } form. The last
// branch takes every type not tested above, which with these tables is GroupRestricted; its reason
// is dereferenced, so it has to be set.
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

// Each reason's members after "code", described once for both roads.
namespace {

using json_record::members;
using json_writer::object_keys;

// members<kKeys> takes the keys and values in the same order; both to_json and write_json below
// read this list.
auto members_of(const reason::OutsideTimeWindow& r) {
  static constexpr auto kKeys = object_keys("next_window_start");
  return members<kKeys>(r.next_window_start);
}
auto members_of(const reason::QuotaExhausted& r) {
  static constexpr auto kKeys = object_keys("used", "quota");
  return members<kKeys>(r.used, r.quota);
}
auto members_of(const reason::CooldownActive& r) {
  static constexpr auto kKeys = object_keys("available_at");
  return members<kKeys>(r.available_at);
}
auto members_of(const reason::SessionActive& r) {
  static constexpr auto kKeys = object_keys("entry_id", "remaining");
  return members<kKeys>(r.entry_id, r.remaining);
}
// Shared by UnsupportedKind and NotReady, which both carry only kind.
constexpr auto kKindKeys = object_keys("kind");
auto members_of(const reason::UnsupportedKind& r) {
  return members<kKindKeys>(r.kind);
}
auto members_of(const reason::NotReady& r) {
  return members<kKindKeys>(r.kind);
}
auto members_of(const reason::Disabled& r) {
  static constexpr auto kKeys = object_keys("reason");
  return members<kKeys>(r.reason);
}
auto members_of(const reason::InternetUnavailable& r) {
  static constexpr auto kKeys = object_keys("check");
  return members<kKeys>(r.check);
}
auto members_of(const reason::ManuallyDisabled& r) {
  static constexpr auto kKeys = object_keys("until");
  return members<kKeys>(r.until);
}
auto members_of(const reason::RequiredInputUnavailable& r) {
  static constexpr auto kKeys = object_keys("devices");
  return members<kKeys>(r.devices);
}
auto members_of(const reason::TokensInsufficient& r) {
  static constexpr auto kKeys = object_keys("balance", "required");
  return members<kKeys>(r.balance, r.required);
}
auto members_of(const reason::GroupRestricted& r) {
  static constexpr auto kKeys = object_keys("group", "label", "reason");
  // Dereferenced, so a GroupRestricted must hold its inner reason to be written.
  return members<kKeys>(r.group, r.label, *r.reason);
}

}  // namespace

// with_tag<kCodeTag> puts the code() name ahead of the reason's own members; e.g. a QuotaExhausted
// becomes an object with code, used and quota.
template <JsonValue J>
void to_json(J& j, const ReasonCode& v) {
  std::visit(
      [&](const auto& r) {
        json_record::assign(j,
                            json_record::with_tag<json_record::kCodeTag>(v.code(), members_of(r)));
      },
      v.value);
}

// ---- session end reasons ----

std::string_view SessionEndReason::type() const {
  return alternative_name(kSessionEndReasonNames, value);
}

// Unit reasons print their bare name; ProcessExited with exit code 1 prints as ProcessExited {
// exit_code: Some(1) }.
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

// Accepts the tag under "type" as a name or, since accept_index is true, as a variant index,
// either in object form or as an array led by the tag. Unit reasons return as soon as the tag is
// read, so their other members or elements are not examined.
sj::Result<SessionEndReason> SessionEndReason::read(const sj::Value& v) {
  static const sj::TagShape kShape{"type", "internally tagged enum SessionEndReason",
                                   kSessionEndReasonNames, true};
  auto tagged = sj::read_tagged(v, kShape);
  if (!tagged) return std::unexpected(tagged.error());
  const std::size_t variant = tagged->variant;
  // Indices into kSessionEndReasonNames; they must stay equal to the positions of those two names
  // there.
  constexpr std::size_t kProcessExited = 3;
  constexpr std::size_t kLaunchFailed = 6;
  if (variant != kProcessExited && variant != kLaunchFailed) {
    // Indexed by variant. Slot 3 only keeps the positions aligned, since index 3 takes the struct
    // road below.
    static const Variant kUnits[] = {end_reason::Expired{},    end_reason::UserStop{},
                                     end_reason::AdminStop{},  end_reason::ProcessExited{},
                                     end_reason::PolicyStop{}, end_reason::ServiceShutdown{}};
    return SessionEndReason(kUnits[variant]);
  }

  const bool exited = variant == kProcessExited;
  const std::string_view field = exited ? "exit_code" : "error";
  const std::string body = exited ? "struct variant SessionEndReason::ProcessExited"
                                  : "struct variant SessionEndReason::LaunchFailed";
  // ProcessExited's exit_code is Optional, so an object holding only the tag leaves exit_code at
  // its default, while LaunchFailed's error is Required. In array form a field is still needed by
  // position: an array holding only the ProcessExited tag gives "invalid length 0, expected struct
  // variant SessionEndReason::ProcessExited with 1 element".
  const sj::Field fields[] = {{field, exited ? sj::Presence::Optional : sj::Presence::Required}};
  const sj::RecordShape shape{body, fields};
  end_reason::ProcessExited process;
  end_reason::LaunchFailed launch;
  // The field index is ignored because each shape has one field; exited picks which object gets
  // the value.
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
    // Extra elements after the field get a fixed wording; e.g. two values after the tag give
    // "invalid length 2, expected 1 element in sequence".
    seen = sj::read_record_elements(tagged->elements, shape, read_field, [](std::size_t n) {
      return sj::invalid_length(n, "1 element in sequence");
    });
  } else {
    seen = sj::read_record_members(tagged->members, shape, read_field);
  }
  // Any record error comes back as is, e.g. a LaunchFailed without its field gives "missing field
  // `error`".
  if (!seen) return std::unexpected(seen.error());
  if (exited) return SessionEndReason(std::move(process));
  return SessionEndReason(std::move(launch));
}

// Parse errors are returned unchanged; reading starts only on a complete Value.
sj::Result<SessionEndReason> SessionEndReason::from_json_text(std::string_view text) {
  auto v = sj::parse(text);
  if (!v) return std::unexpected(v.error());
  return read(*v);
}

// Each end reason's members after "type"; the others carry the tag alone.
namespace {

auto members_of(const end_reason::ProcessExited& r) {
  static constexpr auto kKeys = object_keys("exit_code");
  return members<kKeys>(r.exit_code);
}
auto members_of(const end_reason::LaunchFailed& r) {
  static constexpr auto kKeys = object_keys("error");
  return members<kKeys>(r.error);
}
template <class T>
requires std::is_empty_v<T>
auto members_of(const T&) {
  return json_record::no_members();
}

}  // namespace

// with_type puts the type() name first, so a ProcessExited comes out with type, then exit_code.
template <JsonValue J>
void to_json(J& j, const SessionEndReason& v) {
  std::visit(
      [&](const auto& r) {
        json_record::assign(j, json_record::with_type(v.type(), members_of(r)));
      },
      v.value);
}

// ---- enumerations as JSON ----

template <JsonValue J>
void to_json(J& j, EntryKindTag v) {
  // Enumerations are written as their names from name(), the same strings write_json uses below.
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

// The read models the direct writer writes too list their members once
// (json_record.h); both roads read the list.
namespace {

using json_writer::omitted_when_absent;

// Keys appear in this order on both roads through the hooks defined by KELVARIN_RECORD_HOOKS.
auto members_of(const TokenStatus& v) {
  static constexpr auto kKeys =
      object_keys("balance", "minimum", "unlocked", "max_balance", "carry_over");
  return members<kKeys>(v.balance, v.minimum, v.unlocked, v.max_balance, v.carry_over);
}

// "group" and "tokens" are left out when absent.
auto members_of(const EntryView& v) {
  // e.g. an EntryView with neither group nor tokens lists only the other seven keys.
  static constexpr auto kKeys = object_keys("entry_id", "label", "icon_ref", "kind_tag", "enabled",
                                            "group", "reasons", "tokens", "max_run_if_started_now");
  return members<kKeys>(v.entry_id, v.label, v.icon_ref, v.kind_tag, v.enabled,
                        omitted_when_absent(v.group), v.reasons, omitted_when_absent(v.tokens),
                        v.max_run_if_started_now);
}

// "tokens" is left out when absent.
auto members_of(const GroupView& v) {
  static constexpr auto kKeys =
      object_keys("group_id", "label", "member_ids", "enabled", "reasons", "used_today",
                  "daily_quota", "max_run_if_started_now", "tokens");
  return members<kKeys>(v.group_id, v.label, v.member_ids, v.enabled, v.reasons, v.used_today,
                        v.daily_quota, v.max_run_if_started_now, omitted_when_absent(v.tokens));
}

auto members_of(const SessionInfo& v) {
  static constexpr auto kKeys =
      object_keys("session_id", "entry_id", "label", "state", "started_at", "deadline",
                  "time_remaining", "warnings_issued", "confirm_on_close");
  return members<kKeys>(v.session_id, v.entry_id, v.label, v.state, v.started_at, v.deadline,
                        v.time_remaining, v.warnings_issued, v.confirm_on_close);
}

auto members_of(const InternetStatusView& v) {
  static constexpr auto kKeys = object_keys("target", "available");
  return members<kKeys>(v.target, v.available);
}

auto members_of(const ServiceStateSnapshot& v) {
  // Takes its list from snapshot_members rather than from a local key table.
  return snapshot_members(v);
}

auto members_of(const DisplayState& v) {
  static constexpr auto kKeys = object_keys("mode", "primary", "secondary");
  return members<kKeys>(v.mode, v.primary, v.secondary);
}

}  // namespace

// Both hooks of each record whose members are listed above.
#define KELVARIN_RECORD_HOOKS(T)               \
  template <JsonValue J>                       \
  void to_json(J& j, const T& v) {             \
    json_record::assign(j, members_of(v));     \
  }                                            \
  void write_json(JsonWriter& w, const T& v) { \
    json_record::write(w, members_of(v));      \
  }

// Each expansion defines a to_json template and a write_json overload for T from the same
// members_of, so the two outputs cannot differ in keys.
KELVARIN_RECORD_HOOKS(TokenStatus)
KELVARIN_RECORD_HOOKS(EntryView)
KELVARIN_RECORD_HOOKS(GroupView)
KELVARIN_RECORD_HOOKS(SessionInfo)
KELVARIN_RECORD_HOOKS(InternetStatusView)
KELVARIN_RECORD_HOOKS(ServiceStateSnapshot)
KELVARIN_RECORD_HOOKS(DisplayState)
#undef KELVARIN_RECORD_HOOKS

template <JsonValue J>
void to_json(J& j, const HealthStatus& v) {
  // Built key by key on the to_json road; all five keys always appear.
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
  // Empty optionals are written as null rather than left out.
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

// Absent bounds mean 0 and 100. E.g. 150 with no maximum gives 100, and 50 with minimum 90 and
// maximum 80 gives 90, then 80.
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
  // The nested restrictions object comes from the VolumeRestrictions to_json above.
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
  // Prints the three numbers in decimal, e.g. VideoMode { width: 1920, height: 1080, refresh_mhz:
  // 60000 }.
  return debug_struct("VideoMode", {{"width", std::to_string(width)},
                                    {"height", std::to_string(height)},
                                    {"refresh_mhz", std::to_string(refresh_mhz)}});
}

// Uses the same Some/None wrapping as the optional debug helper above.
std::string debug_string(const std::optional<VideoMode>& mode) {
  return mode ? "Some(" + mode->debug_string() + ")" : "None";
}

// ---- direct writing ----

void write_json(JsonWriter& w, EntryKindTag v) {
  // These are the same names as the enum to_json forms, so both roads agree.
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

// Uses the same tag and members_of list as the to_json form above, so the direct writer's keys and
// order match it.
void write_json(JsonWriter& w, const ReasonCode& v) {
  std::visit(
      [&](const auto& r) {
        json_record::write(w,
                           json_record::with_tag<json_record::kCodeTag>(v.code(), members_of(r)));
      },
      v.value);
}

void write_json(JsonWriter& w, const SessionEndReason& v) {
  std::visit(
      [&](const auto& r) {
        json_record::write(w, json_record::with_type(v.type(), members_of(r)));
      },
      v.value);
}

// ---- instantiations for both roads ----

#define KELVARIN_JSON_FORM(T)                \
  template void to_json(nlohmann::json&, T); \
  template void to_json(nlohmann::ordered_json&, T);

// The to_json templates are defined only in this file, so these explicit instantiations for
// nlohmann::json and ordered_json are what other files link against; a type used elsewhere but not
// listed here fails to link.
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

}  // namespace kelvarin_api::types
