// The configuration file as it is written: one raw record per table, holding
// every value exactly as read. Reading applies no limits, resolves no
// cross-references and interprets no words; validation and the policy model
// do that afterwards.
//
// Every record reads from a table (header, array-of-tables element, dotted
// keys or inline table) or from an array of its values in field order. Keys
// that name no field are skipped at every level. Each field is required,
// defaulted (the member initialisers below hold the reader defaults) or
// optional (absent when not given; must be given in the array form).
//
// Thread-safety: plain values; reading is a pure function of the text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvarin_config::schema {

// Reader defaults that more than one place uses.
std::string default_severity();          // "warn"
std::string default_browser_mode();      // "kiosk"
std::string default_firewall_default();  // "deny"

struct RawWarningThreshold {
  std::uint64_t seconds_before = 0;  // required
  std::string severity = default_severity();
  std::optional<std::string> message;
  bool operator==(const RawWarningThreshold&) const = default;
};

struct RawAutoBrightnessConfig {
  bool enabled = false;
  std::optional<float> dim_lux;
  std::optional<float> bright_lux;
  std::optional<std::uint8_t> min_percent;
  std::optional<std::uint8_t> max_percent;
  std::optional<std::uint64_t> poll_interval_seconds;
  bool operator==(const RawAutoBrightnessConfig&) const = default;
};

struct RawVolumeConfig {
  std::optional<std::uint8_t> max_volume;
  std::optional<std::uint8_t> min_volume;
  bool allow_mute = true;
  bool allow_change = true;
  bool operator==(const RawVolumeConfig&) const = default;
};

struct RawBrightnessConfig {
  std::optional<std::uint8_t> max_brightness;
  std::optional<std::uint8_t> min_brightness;
  bool allow_change = true;
  // Key `auto` (a C++ keyword, hence the member name).
  std::optional<RawAutoBrightnessConfig> auto_brightness;
  bool operator==(const RawBrightnessConfig&) const = default;
};

struct RawInternetConfig {
  std::optional<std::string> check;
  std::optional<std::uint64_t> interval_seconds;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const RawInternetConfig&) const = default;
};

struct RawSteamConfig {
  std::optional<std::vector<std::string>> auto_dismiss_interstitials;
  bool allow_risky_dismiss = false;
  std::optional<std::uint64_t> launch_timeout_seconds;
  bool operator==(const RawSteamConfig&) const = default;
};

struct RawManagementApiConfig {
  bool enabled = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind;
  std::optional<std::uint64_t> bind_retry_seconds;
  std::optional<std::string> auth_token;  // a secret: never log it
  bool operator==(const RawManagementApiConfig&) const = default;
};

struct RawBleManagementConfig {
  bool enabled = false;
  std::optional<std::string> device_name;
  std::optional<std::filesystem::path> admin_record_path;
  std::optional<std::filesystem::path> reset_sentinel_path;
  std::optional<std::string> adapter;
  bool operator==(const RawBleManagementConfig&) const = default;
};

struct RawDisplayConfig {
  bool docking_enabled = true;
  bool mirror_audio = true;
  bool operator==(const RawDisplayConfig&) const = default;
};

struct RawServiceConfig {
  std::optional<std::filesystem::path> socket_path;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> data_dir;
  bool capture_child_output = false;
  std::optional<std::filesystem::path> child_log_dir;
  std::optional<std::vector<RawWarningThreshold>> default_warnings;
  std::optional<std::uint64_t> default_max_run_seconds;
  std::optional<std::uint64_t> cooldown_min_session_seconds;
  std::optional<RawVolumeConfig> volume;
  std::optional<RawBrightnessConfig> brightness;
  std::optional<RawInternetConfig> internet;
  std::optional<RawSteamConfig> steam;
  std::optional<RawManagementApiConfig> management_api;
  std::optional<RawBleManagementConfig> ble_management;
  std::optional<RawDisplayConfig> display;
  bool operator==(const RawServiceConfig&) const = default;
};

enum class RawInputCompat {
  TouchToMouse,
  TabletToTouch,
  DisableTouch,
  GamepadProductivity,
  GamepadGpd,
};

enum class RawInputDevice { Mouse, Touch, Keyboard, Gamepad };

struct RawInputCompatOptions {
  std::optional<float> gamepad_deadzone;
  std::optional<float> gamepad_mouse_speed;
  std::optional<float> gamepad_scroll_speed;
  bool operator==(const RawInputCompatOptions&) const = default;
};

struct RawEntryInternet {
  bool required = false;
  std::optional<std::string> check;
  bool operator==(const RawEntryInternet&) const = default;
};

struct RawFirewallConfig {
  // Key `default` (a C++ keyword, hence the member name).
  std::string default_verdict = default_firewall_default();
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const RawFirewallConfig&) const = default;
};

struct RawBrowserConfig {
  std::string profile_id;  // required
  std::string mode = default_browser_mode();
  std::optional<std::string> start_url;
  std::vector<std::string> url_allowlist;
  std::vector<std::string> url_blocklist;
  bool disable_dev_tools = true;
  bool disable_incognito = true;
  bool disable_extensions = true;
  bool wipe_on_exit = false;
  bool operator==(const RawBrowserConfig&) const = default;
};

using TextMap = std::map<std::string, std::string>;
using ValueMap = std::map<std::string, nlohmann::json>;

// The `kind` table of an entry, chosen by its `type` key.
struct RawEntryKind {
  struct Process {
    std::string command;
    std::vector<std::string> args;
    TextMap env;
    std::optional<std::filesystem::path> cwd;
    bool operator==(const Process&) const = default;
  };
  struct Snap {
    std::string snap_name;
    std::optional<std::string> command;
    std::vector<std::string> args;
    TextMap env;
    bool operator==(const Snap&) const = default;
  };
  struct Steam {
    std::uint32_t app_id = 0;
    std::vector<std::string> args;
    TextMap env;
    bool operator==(const Steam&) const = default;
  };
  struct Flatpak {
    std::string app_id;
    std::vector<std::string> args;
    TextMap env;
    bool operator==(const Flatpak&) const = default;
  };
  struct Vm {
    std::string driver;
    ValueMap args;  // TOML values as JSON; nan and infinities become null
    bool operator==(const Vm&) const = default;
  };
  struct Media {
    std::string library_id;
    ValueMap args;
    bool operator==(const Media&) const = default;
  };
  struct Custom {
    std::string type_name;
    std::optional<nlohmann::json> payload;
    bool operator==(const Custom&) const = default;
  };

  std::variant<Process, Snap, Steam, Flatpak, Vm, Media, Custom> value;
  bool operator==(const RawEntryKind&) const = default;
};

// `days` of a window: one preset word, or a list of day names.
struct RawDays {
  struct Preset {
    std::string text;
    bool operator==(const Preset&) const = default;
  };
  struct List {
    std::vector<std::string> names;
    bool operator==(const List&) const = default;
  };
  std::variant<Preset, List> value;
  bool operator==(const RawDays&) const = default;
};

struct RawTimeWindow {
  RawDays days;       // required
  std::string start;  // required, "HH:MM" as written
  std::string end;    // required
  bool operator==(const RawTimeWindow&) const = default;
};

struct RawAvailability {
  std::vector<RawTimeWindow> windows;
  bool always = false;
  bool operator==(const RawAvailability&) const = default;
};

struct RawLimits {
  std::optional<std::uint64_t> max_run_seconds;
  std::optional<std::uint64_t> daily_quota_seconds;
  std::optional<std::uint64_t> cooldown_seconds;
  std::optional<std::uint64_t> cooldown_min_session_seconds;
  bool operator==(const RawLimits&) const = default;
};

struct RawTokens {
  std::vector<std::string> from;
  std::optional<double> earn_ratio;
  std::optional<std::uint64_t> minimum_seconds;
  std::optional<std::uint64_t> max_balance_seconds;
  bool carry_over = false;
  bool operator==(const RawTokens&) const = default;
};

struct RawGroup {
  std::string id;     // required
  std::string label;  // required
  std::optional<RawAvailability> availability;
  std::optional<RawLimits> limits;
  std::optional<RawTokens> tokens;
  bool operator==(const RawGroup&) const = default;
};

struct RawEntry {
  std::string id;     // required
  std::string label;  // required
  std::optional<std::string> icon;
  RawEntryKind kind;  // required
  std::optional<RawAvailability> availability;
  std::optional<RawLimits> limits;
  std::optional<RawTokens> tokens;
  std::optional<std::string> group;
  std::optional<std::vector<RawWarningThreshold>> warnings;
  std::optional<RawVolumeConfig> volume;
  std::optional<RawBrightnessConfig> brightness;
  bool disabled = false;
  std::optional<std::string> disabled_reason;
  std::optional<RawEntryInternet> internet;
  std::optional<RawFirewallConfig> firewall;
  std::optional<RawBrowserConfig> browser;
  std::vector<RawInputCompat> input_compat;
  std::optional<RawInputCompatOptions> input_compat_options;
  std::vector<RawInputDevice> requires_input;
  bool xwayland_native_resolution = false;
  bool confirm_on_close = true;
  bool operator==(const RawEntry&) const = default;
};

struct RawConfig {
  std::uint32_t config_version = 0;  // required
  RawServiceConfig service;          // key `service`, alias `daemon`
  std::vector<RawEntry> entries;
  std::vector<RawGroup> groups;
  bool operator==(const RawConfig&) const = default;
};

// Line and column of a problem, both counted from 1 (the column in
// characters).
struct TextPosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool operator==(const TextPosition&) const = default;
};

// The first problem met while reading the text: a TOML syntax error (a key
// or table defined twice among them) or a value that does not fit its
// record. `text` is the full report: the position, the offending line with a
// marker under the offending part, and the message; where no position is
// known, the message and the key path. The value of an `auth_token` never
// appears in a quoted line: it is shown as ***.
struct TomlError {
  std::string message;  // e.g. "missing field `id`"
  std::string key;      // dotted key path, e.g. "entries[0].kind"
  std::optional<TextPosition> position;
  std::string text;
  bool operator==(const TomlError&) const = default;
};

// The reading step: parses `text` as one TOML document and reads it into a
// RawConfig, stopping at the first problem. Text that is not well-formed
// UTF-8 is refused before it is parsed ("stream did not contain valid
// UTF-8", no position).
std::expected<RawConfig, TomlError> read_raw_config(std::string_view text);

// Names as written in the file ("touch_to_mouse", "gamepad", ...).
std::string_view to_string(RawInputCompat mode);
std::string_view to_string(RawInputDevice device);

// Every record the reader knows, with the keys of its fields (aliases
// included) in declared order, and for the entry kinds the `type` word that
// selects it. For the reference document of the file and its test; the
// reader itself does not use it. Constant data; any thread.
struct KnownRecord {
  std::string record;  // "struct RawServiceConfig"
  std::string kind;    // the entry kind's `type` word; empty for the other records
  std::vector<std::string> keys;
};
std::vector<KnownRecord> known_records();

}  // namespace kelvarin_config::schema
