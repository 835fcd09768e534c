// The value types that cross every boundary: read models of entries, groups,
// sessions and the service; reason codes and session end reasons; device and
// window values; the enumerations they use; and the launch data that the
// configuration hands to the engine and the host.
//
// All types are plain values with deep copies; build them anywhere, hand
// them to any task. Every type with a JSON form converts to both
// nlohmann::ordered_json (members in the declared order below; events and
// stored records) and nlohmann::json (sorted keys; method results) - see
// json_forms.h. Absent optional members are written as null, except the
// `group` and `tokens` members of EntryView and the `tokens` member of
// GroupView, which are left out. The largest of them (the views, the
// snapshot and what they hold) also have write_json hooks for the direct
// writer of json_writer.h, which gives the same text without building a
// generic value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvarin_api/json_forms.h"
#include "kelvarin_api/json_record.h"
#include "kelvarin_api/json_writer.h"
#include "kelvarin_api/strict_json.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/names.h"
#include "kelvarin_util/time.h"

namespace kelvarin_api::types {

using json_forms::JsonValue;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::GroupId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;

// A heap-held value with value semantics (deep copy, value equality), for
// the one recursive member (a group reason nests another reason).
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T& operator*() { return *ptr_; }
  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

// A JSON value held behind a pointer: the launch data carries configured
// JSON (a VM's or a media library's arguments, a custom entry's payload)
// without every user of these types compiling the JSON library. Copies are
// deep and == compares the values. It converts from and to
// `const nlohmann::json&`; a source that builds or reads the value includes
// <nlohmann/json.hpp> itself.
class OwnedJson {
 public:
  OwnedJson() noexcept;                // null
  OwnedJson(std::nullptr_t) noexcept;  // NOLINT: implicit on purpose; null
  OwnedJson(const nlohmann::json& value);  // NOLINT: implicit on purpose
  OwnedJson(nlohmann::json&& value);       // NOLINT: implicit on purpose
  OwnedJson(const OwnedJson& other);
  OwnedJson(OwnedJson&& other) noexcept;
  OwnedJson& operator=(const OwnedJson& other);
  OwnedJson& operator=(OwnedJson&& other) noexcept;
  ~OwnedJson();

  // The value; a moved-from or default value is null.
  const nlohmann::json& get() const;
  operator const nlohmann::json&() const { return get(); }  // NOLINT: implicit on purpose
  const nlohmann::json& operator*() const { return get(); }
  const nlohmann::json* operator->() const { return &get(); }
  bool is_null() const;

  friend bool operator==(const OwnedJson& a, const OwnedJson& b);

 private:
  std::unique_ptr<nlohmann::json> value_;  // empty: null
};

// ---- enumerations ----
// Each enumeration's values run from 0 in declaration order and have one
// table of names in that order (kelvarin_util/names.h), made known to the
// lookups below by a names_of() overload; a few have a debug_names_of() too.
// name(): the JSON / configuration name; debug_name(): the log form.

enum class EntryKindTag : std::uint8_t { Process, Snap, Steam, Flatpak, Vm, Media, Custom };
inline constexpr std::string_view kEntryKindTagNames[] = {"process", "snap",  "steam", "flatpak",
                                                          "vm",      "media", "custom"};
constexpr std::span<const std::string_view> names_of(EntryKindTag) {
  return kEntryKindTagNames;
}

enum class InputDeviceType : std::uint8_t { Mouse, Touch, Keyboard, Gamepad };
inline constexpr std::string_view kInputDeviceTypeNames[] = {"mouse", "touch", "keyboard",
                                                             "gamepad"};
constexpr std::span<const std::string_view> names_of(InputDeviceType) {
  return kInputDeviceTypeNames;
}

enum class SessionState : std::uint8_t { Launching, Running, Warned, Expiring, Ended };
inline constexpr std::string_view kSessionStateNames[] = {"launching", "running", "warned",
                                                          "expiring", "ended"};
constexpr std::span<const std::string_view> names_of(SessionState) {
  return kSessionStateNames;
}

enum class WarningSeverity : std::uint8_t { Info, Warn, Critical };
inline constexpr std::string_view kWarningSeverityNames[] = {"info", "warn", "critical"};
constexpr std::span<const std::string_view> names_of(WarningSeverity) {
  return kWarningSeverityNames;
}

enum class DisplayMode : std::uint8_t { SingleInternal, Mirror, ExternalOnly };
inline constexpr std::string_view kDisplayModeNames[] = {"single_internal", "mirror",
                                                         "external_only"};
constexpr std::span<const std::string_view> names_of(DisplayMode) {
  return kDisplayModeNames;
}

enum class WindowAction : std::uint8_t { Close, Hide, Show };
inline constexpr std::string_view kWindowActionNames[] = {"close", "hide", "show"};
constexpr std::span<const std::string_view> names_of(WindowAction) {
  return kWindowActionNames;
}

enum class StopMode : std::uint8_t { Graceful, Force };
inline constexpr std::string_view kStopModeNames[] = {"graceful", "force"};
constexpr std::span<const std::string_view> names_of(StopMode) {
  return kStopModeNames;
}

// Steam launch dialogs; no JSON form.
enum class InterstitialKind : std::uint8_t {
  CloudSync,
  ControllerRecommended,
  SteamInputIntro,
  ControllerRequired,
  VrRequired
};
inline constexpr std::string_view kInterstitialKindNames[] = {
    "cloud_sync", "controller_recommended", "steam_input_intro", "controller_required",
    "vr_required"};
constexpr std::span<const std::string_view> names_of(InterstitialKind) {
  return kInterstitialKindNames;
}

// Input-compatibility modes of an entry; no JSON form. The first three are
// touch-handling modes, the last two gamepad presets.
enum class InputCompatMode : std::uint8_t {
  TouchToMouse,
  TabletToTouch,
  DisableTouch,
  GamepadProductivity,
  GamepadGpd
};
inline constexpr std::string_view kInputCompatModeNames[] = {
    "touch_to_mouse", "tablet_to_touch", "disable_touch", "gamepad_productivity", "gamepad_gpd"};
constexpr std::span<const std::string_view> names_of(InputCompatMode) {
  return kInputCompatModeNames;
}

// How a browser entry's window is shown; no JSON form.
enum class BrowserMode : std::uint8_t { Kiosk, App, Windowed };
inline constexpr std::string_view kBrowserModeNames[] = {"kiosk", "app", "windowed"};
constexpr std::span<const std::string_view> names_of(BrowserMode) {
  return kBrowserModeNames;
}

inline constexpr std::string_view kEntryKindTagDebugNames[] = {
    "Process", "Snap", "Steam", "Flatpak", "Vm", "Media", "Custom"};
constexpr std::span<const std::string_view> debug_names_of(EntryKindTag) {
  return kEntryKindTagDebugNames;
}
inline constexpr std::string_view kInputDeviceTypeDebugNames[] = {"Mouse", "Touch", "Keyboard",
                                                                  "Gamepad"};
constexpr std::span<const std::string_view> debug_names_of(InputDeviceType) {
  return kInputDeviceTypeDebugNames;
}
inline constexpr std::string_view kDisplayModeDebugNames[] = {"SingleInternal", "Mirror",
                                                              "ExternalOnly"};
constexpr std::span<const std::string_view> debug_names_of(DisplayMode) {
  return kDisplayModeDebugNames;
}

template <class E>
concept NamedEnum = requires(E v) {
  names_of(v);
};
template <class E>
concept DebugNamedEnum = requires(E v) {
  debug_names_of(v);
};

// "process", "single_internal" …; "unknown" for a value cast from an
// integer beyond the enumeration.
template <NamedEnum E>
constexpr std::string_view name(E v) {
  return kelvarin_util::names::name_of(names_of(v), v);
}
// "Process", "SingleInternal" …
template <DebugNamedEnum E>
constexpr std::string_view debug_name(E v) {
  return kelvarin_util::names::name_of(debug_names_of(v), v);
}
// The value whose name equals `text` exactly (no trimming, case-sensitive).
template <NamedEnum E>
constexpr std::optional<E> from_name(std::string_view text) {
  return kelvarin_util::names::value_of<E>(names_of(E{}), text);
}

// from_name<InterstitialKind>(slug).
std::optional<InterstitialKind> interstitial_kind_from_slug(std::string_view slug);

// Readers of the request enumerations (management params): a string naming
// the value, or {"name":null}. Messages: "unknown variant `x`, expected
// `graceful` or `force`" (StopMode), "… expected one of `single_internal`,
// `mirror`, `external_only`" (DisplayMode), "… expected one of `close`,
// `hide`, `show`" (WindowAction); "invalid value: map, expected map with a
// single key"; "invalid type: {}, expected string or map".
strict_json::Result<DisplayMode> read_display_mode(const strict_json::Value& v);
strict_json::Result<WindowAction> read_window_action(const strict_json::Value& v);
strict_json::Result<StopMode> read_stop_mode(const strict_json::Value& v);

// ---- launch data (no JSON form) ----

struct ProcessKind {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> cwd;
  friend bool operator==(const ProcessKind&, const ProcessKind&) = default;
};
struct SnapKind {
  std::string snap_name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const SnapKind&, const SnapKind&) = default;
};
struct SteamKind {
  std::uint32_t app_id = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const SteamKind&, const SteamKind&) = default;
};
struct FlatpakKind {
  std::string app_id;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const FlatpakKind&, const FlatpakKind&) = default;
};
// The arguments of the VM and media kinds are generic JSON values. The
// special members live in types.cpp, where the JSON value type is complete,
// so that copying or destroying an entry's kind needs only its declaration.
using JsonArgs = std::map<std::string, nlohmann::json>;
struct VmKind {
  std::string driver;
  JsonArgs args;
  VmKind();
  VmKind(std::string driver, JsonArgs args);
  VmKind(const VmKind& other);
  VmKind(VmKind&& other) noexcept;
  VmKind& operator=(const VmKind& other);
  VmKind& operator=(VmKind&& other) noexcept;
  ~VmKind();
  friend bool operator==(const VmKind&, const VmKind&);
};
struct MediaKind {
  std::string library_id;
  JsonArgs args;
  MediaKind();
  MediaKind(std::string library_id, JsonArgs args);
  MediaKind(const MediaKind& other);
  MediaKind(MediaKind&& other) noexcept;
  MediaKind& operator=(const MediaKind& other);
  MediaKind& operator=(MediaKind&& other) noexcept;
  ~MediaKind();
  friend bool operator==(const MediaKind&, const MediaKind&);
};
struct CustomKind {
  std::string type_name;
  OwnedJson payload;  // null when none was configured
  friend bool operator==(const CustomKind&, const CustomKind&) = default;
};

// How an entry is started; the alternatives follow EntryKindTag's order.
struct EntryKind {
  std::variant<ProcessKind, SnapKind, SteamKind, FlatpakKind, VmKind, MediaKind, CustomKind> value;
  EntryKindTag tag() const { return static_cast<EntryKindTag>(value.index()); }
  friend bool operator==(const EntryKind&, const EntryKind&) = default;
};

// The one program whose start applies an entry's browser settings (its policy file, profile and
// flags): this flatpak. Every other kind or app starts without them.
inline constexpr std::string_view kBrowserPolicyFlatpakId = "com.google.Chrome";
inline bool takes_browser_policy(const EntryKind& kind) {
  const auto* flatpak = std::get_if<FlatpakKind>(&kind.value);
  return flatpak != nullptr && flatpak->app_id == kBrowserPolicyFlatpakId;
}

// One warning point of a session.
struct WarningThreshold {
  std::uint64_t seconds_before = 0;
  std::optional<std::string> message;
  WarningSeverity severity = WarningSeverity::Warn;
  friend bool operator==(const WarningThreshold&, const WarningThreshold&) = default;
};

// Tuning of the gamepad modes.
struct InputCompatOptions {
  std::optional<float> gamepad_deadzone;
  std::optional<float> gamepad_mouse_speed;
  std::optional<float> gamepad_scroll_speed;
  friend bool operator==(const InputCompatOptions&, const InputCompatOptions&) = default;
};

// ---- reason codes ----

struct ReasonCode;

namespace reason {
struct OutsideTimeWindow {
  std::optional<LocalDateTime> next_window_start;
  friend bool operator==(const OutsideTimeWindow&, const OutsideTimeWindow&) = default;
};
struct QuotaExhausted {
  Duration used;
  Duration quota;
  friend bool operator==(const QuotaExhausted&, const QuotaExhausted&) = default;
};
struct CooldownActive {
  LocalDateTime available_at;
  friend bool operator==(const CooldownActive&, const CooldownActive&) = default;
};
struct SessionActive {
  EntryId entry_id;
  std::optional<Duration> remaining;
  friend bool operator==(const SessionActive&, const SessionActive&) = default;
};
struct UnsupportedKind {
  EntryKindTag kind;
  friend bool operator==(const UnsupportedKind&, const UnsupportedKind&) = default;
};
struct NotReady {
  EntryKindTag kind;
  friend bool operator==(const NotReady&, const NotReady&) = default;
};
struct Disabled {
  std::optional<std::string> reason;
  friend bool operator==(const Disabled&, const Disabled&) = default;
};
struct InternetUnavailable {
  std::optional<std::string> check;
  friend bool operator==(const InternetUnavailable&, const InternetUnavailable&) = default;
};
struct ManuallyDisabled {
  LocalDate until;
  friend bool operator==(const ManuallyDisabled&, const ManuallyDisabled&) = default;
};
struct RequiredInputUnavailable {
  std::vector<InputDeviceType> devices;
  friend bool operator==(const RequiredInputUnavailable&,
                         const RequiredInputUnavailable&) = default;
};
struct TokensInsufficient {
  Duration balance;
  Duration required;
  friend bool operator==(const TokensInsufficient&, const TokensInsufficient&) = default;
};
struct GroupRestricted {
  GroupId group;
  std::string label;
  Box<ReasonCode> reason;
  friend bool operator==(const GroupRestricted&, const GroupRestricted&) = default;
};
}  // namespace reason

// Why an entry or a group may not start now. JSON: {"code": name, members…}.
struct ReasonCode {
  using Variant =
      std::variant<reason::OutsideTimeWindow, reason::QuotaExhausted, reason::CooldownActive,
                   reason::SessionActive, reason::UnsupportedKind, reason::NotReady,
                   reason::Disabled, reason::InternetUnavailable, reason::ManuallyDisabled,
                   reason::RequiredInputUnavailable, reason::TokensInsufficient,
                   reason::GroupRestricted>;
  Variant value;

  template <class T>
  requires std::constructible_from<Variant, T&&> ReasonCode(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // "quota_exhausted" …
  std::string_view code() const;
  // QuotaExhausted { used: 3600s, quota: 3600s } - the audit text of a denial.
  std::string debug_string() const;
  friend bool operator==(const ReasonCode&, const ReasonCode&) = default;
};
inline constexpr std::string_view kReasonCodeNames[] = {"outside_time_window",
                                                        "quota_exhausted",
                                                        "cooldown_active",
                                                        "session_active",
                                                        "unsupported_kind",
                                                        "not_ready",
                                                        "disabled",
                                                        "internet_unavailable",
                                                        "manually_disabled",
                                                        "required_input_unavailable",
                                                        "tokens_insufficient",
                                                        "group_restricted"};

// ---- session end reasons ----

namespace end_reason {
struct Expired {
  friend bool operator==(Expired, Expired) = default;
};
struct UserStop {
  friend bool operator==(UserStop, UserStop) = default;
};
struct AdminStop {
  friend bool operator==(AdminStop, AdminStop) = default;
};
struct ProcessExited {
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const ProcessExited&, const ProcessExited&) = default;
};
struct PolicyStop {
  friend bool operator==(PolicyStop, PolicyStop) = default;
};
struct ServiceShutdown {
  friend bool operator==(ServiceShutdown, ServiceShutdown) = default;
};
struct LaunchFailed {
  std::string error;
  friend bool operator==(const LaunchFailed&, const LaunchFailed&) = default;
};
}  // namespace end_reason

// Why a session ended. JSON: {"type": name, members…}.
struct SessionEndReason {
  using Variant = std::variant<end_reason::Expired, end_reason::UserStop, end_reason::AdminStop,
                               end_reason::ProcessExited, end_reason::PolicyStop,
                               end_reason::ServiceShutdown, end_reason::LaunchFailed>;
  Variant value;

  template <class T>
  requires std::constructible_from<Variant, T&&> SessionEndReason(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  std::string_view type() const;  // "process_exited" …
  // Expired, ProcessExited { exit_code: Some(0) }, LaunchFailed { error: "…" }.
  std::string debug_string() const;

  // Reads an object {"type": …, members} (tag anywhere) or an array [tag,
  // members…]; a non-negative integer tag selects the variant by position.
  // Members of variants that have none are ignored, unknown members too.
  // Messages: "invalid type: {}, expected internally tagged enum
  // SessionEndReason"; "missing field `type`"; "duplicate field `type`";
  // "unknown variant `x`, expected one of `expired`, …"; "invalid value:
  // integer `7`, expected variant index 0 <= i < 7"; "invalid type: {},
  // expected variant identifier"; "duplicate field `exit_code`"; "missing
  // field `error`"; "duplicate field `error`"; "invalid length 0, expected
  // struct variant SessionEndReason::ProcessExited with 1 element" (or
  // LaunchFailed); "invalid length {n}, expected 1 element in sequence";
  // a wrong exit_code or error value: the typed reader's message.
  static strict_json::Result<SessionEndReason> read(const strict_json::Value& v);
  // parse() then read().
  static strict_json::Result<SessionEndReason> from_json_text(std::string_view text);

  friend bool operator==(const SessionEndReason&, const SessionEndReason&) = default;
};
inline constexpr std::string_view kSessionEndReasonNames[] = {
    "expired",     "user_stop",        "admin_stop",   "process_exited",
    "policy_stop", "service_shutdown", "launch_failed"};

// ---- read models ----

struct TokenStatus {
  Duration balance;
  Duration minimum;
  bool unlocked = false;
  std::optional<Duration> max_balance;  // null when uncapped
  bool carry_over = false;
  friend bool operator==(const TokenStatus&, const TokenStatus&) = default;
};

struct EntryView {
  EntryId entry_id;
  std::string label;
  std::optional<std::string> icon_ref;
  EntryKindTag kind_tag = EntryKindTag::Process;
  bool enabled = false;
  std::optional<GroupId> group;  // left out when absent
  std::vector<ReasonCode> reasons;
  std::optional<TokenStatus> tokens;  // left out when absent
  std::optional<Duration> max_run_if_started_now;
  friend bool operator==(const EntryView&, const EntryView&) = default;
};

struct GroupView {
  GroupId group_id;
  std::string label;
  std::vector<EntryId> member_ids;
  bool enabled = false;
  std::vector<ReasonCode> reasons;
  Duration used_today;
  std::optional<Duration> daily_quota;
  std::optional<Duration> max_run_if_started_now;
  std::optional<TokenStatus> tokens;  // left out when absent
  friend bool operator==(const GroupView&, const GroupView&) = default;
};

struct SessionInfo {
  SessionId session_id;
  EntryId entry_id;
  std::string label;
  SessionState state = SessionState::Launching;
  LocalDateTime started_at;
  std::optional<LocalDateTime> deadline;
  std::optional<Duration> time_remaining;
  std::vector<std::uint64_t> warnings_issued;
  bool confirm_on_close = false;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct InternetStatusView {
  std::string target;
  bool available = false;
  friend bool operator==(const InternetStatusView&, const InternetStatusView&) = default;
};

struct ServiceStateSnapshot {
  std::uint32_t api_version = 1;
  bool policy_loaded = false;
  std::optional<SessionInfo> current_session;
  std::uint64_t entry_count = 0;
  std::vector<EntryView> entries;
  std::vector<InternetStatusView> internet_status;
  friend bool operator==(const ServiceStateSnapshot&, const ServiceStateSnapshot&) = default;
};

struct HealthStatus {
  bool live = false;
  bool ready = false;
  bool policy_loaded = false;
  bool host_adapter_ok = false;
  bool store_ok = false;
  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

struct DailyOverride {
  LimitSubject subject;
  LocalDate date;
  std::optional<bool> availability;
  std::optional<std::int64_t> quota_delta_seconds;
  LocalDateTime created_at;
  LocalDateTime updated_at;
  friend bool operator==(const DailyOverride&, const DailyOverride&) = default;
};

struct UsageStat {
  EntryId entry_id;
  std::string label;
  LocalDate date;
  std::uint64_t duration_seconds = 0;
  friend bool operator==(const UsageStat&, const UsageStat&) = default;
};

// ---- devices and windows ----

struct VolumeRestrictions {
  std::optional<std::uint8_t> max_volume;  // absent: 100
  std::optional<std::uint8_t> min_volume;  // absent: 0
  bool allow_mute = false;
  bool allow_change = false;

  // The requested percent raised to the minimum, then lowered to the
  // maximum: when a minimum exceeds the maximum, the maximum wins. Does not
  // look at allow_change / allow_mute.
  std::uint8_t clamp_volume(std::uint8_t requested) const;
  friend bool operator==(const VolumeRestrictions&, const VolumeRestrictions&) = default;
};

struct VolumeInfo {
  std::uint8_t percent = 0;
  bool muted = false;
  bool available = false;
  std::optional<std::string> backend;
  VolumeRestrictions restrictions;
  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

struct BrightnessRestrictions {
  std::optional<std::uint8_t> max_brightness;  // absent: 100
  std::optional<std::uint8_t> min_brightness;  // absent: 0
  bool allow_change = false;

  // As VolumeRestrictions::clamp_volume: minimum first, the maximum wins.
  std::uint8_t clamp_brightness(std::uint8_t requested) const;
  friend bool operator==(const BrightnessRestrictions&, const BrightnessRestrictions&) = default;
};

struct BrightnessInfo {
  std::uint8_t percent = 0;
  bool available = false;
  std::optional<std::string> backend;
  std::optional<std::string> device;
  BrightnessRestrictions restrictions;
  bool auto_available = false;
  bool auto_enabled = false;
  friend bool operator==(const BrightnessInfo&, const BrightnessInfo&) = default;
};

struct DisplayState {
  DisplayMode mode = DisplayMode::SingleInternal;
  std::optional<std::string> primary;
  std::optional<std::string> secondary;
  friend bool operator==(const DisplayState&, const DisplayState&) = default;
};

struct WindowInfo {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> app_id;
  std::optional<std::string> window_class;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> workspace;
  bool in_scratchpad = false;
  bool visible = false;
  bool focused = false;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// A display output mode; no JSON form.
struct VideoMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  // VideoMode { width: 1920, height: 1080, refresh_mhz: 60000 }
  std::string debug_string() const;
  friend bool operator==(const VideoMode&, const VideoMode&) = default;
};
// None, or Some(VideoMode { … }).
std::string debug_string(const std::optional<VideoMode>& mode);

// ---- JSON forms ----

template <JsonValue J>
void to_json(J& j, EntryKindTag v);
template <JsonValue J>
void to_json(J& j, InputDeviceType v);
template <JsonValue J>
void to_json(J& j, SessionState v);
template <JsonValue J>
void to_json(J& j, WarningSeverity v);
template <JsonValue J>
void to_json(J& j, DisplayMode v);
template <JsonValue J>
void to_json(J& j, const ReasonCode& v);
template <JsonValue J>
void to_json(J& j, const SessionEndReason& v);
template <JsonValue J>
void to_json(J& j, const TokenStatus& v);
template <JsonValue J>
void to_json(J& j, const EntryView& v);
template <JsonValue J>
void to_json(J& j, const GroupView& v);
template <JsonValue J>
void to_json(J& j, const SessionInfo& v);
template <JsonValue J>
void to_json(J& j, const InternetStatusView& v);
template <JsonValue J>
void to_json(J& j, const ServiceStateSnapshot& v);
template <JsonValue J>
void to_json(J& j, const HealthStatus& v);
template <JsonValue J>
void to_json(J& j, const DailyOverride& v);
template <JsonValue J>
void to_json(J& j, const UsageStat& v);
template <JsonValue J>
void to_json(J& j, const VolumeRestrictions& v);
template <JsonValue J>
void to_json(J& j, const VolumeInfo& v);
template <JsonValue J>
void to_json(J& j, const BrightnessRestrictions& v);
template <JsonValue J>
void to_json(J& j, const BrightnessInfo& v);
template <JsonValue J>
void to_json(J& j, const DisplayState& v);
template <JsonValue J>
void to_json(J& j, const WindowInfo& v);

// The members of a snapshot, for both roads (json_record.h); the
// state_changed event's payload carries them after "type".
inline auto snapshot_members(const ServiceStateSnapshot& v) {
  static constexpr auto kKeys =
      json_writer::object_keys("api_version", "policy_loaded", "current_session", "entry_count",
                               "entries", "internet_status");
  return json_record::members<kKeys>(v.api_version, v.policy_loaded, v.current_session,
                                     v.entry_count, v.entries, v.internet_status);
}

// ---- direct writing (json_writer.h): the text dump() gives of the to_json
// form above, in the writer's key order ----

using json_writer::JsonWriter;
void write_json(JsonWriter& w, EntryKindTag v);
void write_json(JsonWriter& w, InputDeviceType v);
void write_json(JsonWriter& w, SessionState v);
void write_json(JsonWriter& w, WarningSeverity v);
void write_json(JsonWriter& w, DisplayMode v);
void write_json(JsonWriter& w, const ReasonCode& v);
void write_json(JsonWriter& w, const SessionEndReason& v);
void write_json(JsonWriter& w, const TokenStatus& v);
void write_json(JsonWriter& w, const EntryView& v);
void write_json(JsonWriter& w, const GroupView& v);
void write_json(JsonWriter& w, const SessionInfo& v);
void write_json(JsonWriter& w, const InternetStatusView& v);
void write_json(JsonWriter& w, const ServiceStateSnapshot& v);
void write_json(JsonWriter& w, const DisplayState& v);

}  // namespace kelvarin_api::types
