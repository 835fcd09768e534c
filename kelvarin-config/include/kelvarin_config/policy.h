// The policy: the validated, immutable picture of one configuration file,
// every default resolved. Built once per load by Policy::from_raw (through
// kelvarin_config::parse_config) and then only read.
//
// Ownership and threads: plain values. Nothing changes after construction,
// so any number of readers may read one policy at once; its owner (the core
// engine) replaces it whole on reload. Queries by id go through an index of
// the ids built with the policy (Policy::index); ids compare byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_config/icon.h"
#include "kelvarin_config/internet.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

// The records the policy is converted from (kelvarin_config/schema.h, which
// the readers of the file and the conversion include); users of a policy
// need only their names.
namespace kelvarin_config::schema {
struct RawConfig;
struct RawEntry;
struct RawGroup;
struct RawTimeWindow;
struct RawTokens;
struct RawWarningThreshold;
}  // namespace kelvarin_config::schema

namespace kelvarin_config::policy {

using kelvarin_api::types::BrightnessRestrictions;
using kelvarin_api::types::BrowserMode;
using kelvarin_api::types::EntryKind;
using kelvarin_api::types::InputCompatMode;
using kelvarin_api::types::InputCompatOptions;
using kelvarin_api::types::InputDeviceType;
using kelvarin_api::types::InterstitialKind;
using kelvarin_api::types::VolumeRestrictions;
using kelvarin_api::types::WarningSeverity;
using kelvarin_api::types::WarningThreshold;
using kelvarin_config::internet::InternetCheckTarget;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::GroupId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDateTime;
using kelvarin_util::time::TimeWindow;

// The light levels of the automatic-brightness curve where the
// configuration does not give them.
inline constexpr float kDefaultDimLux = 10.0f;
inline constexpr float kDefaultBrightLux = 1000.0f;

struct AutoBrightnessConfig {
  bool enabled = false;
  float dim_lux = kDefaultDimLux;
  float bright_lux = kDefaultBrightLux;
  std::uint8_t min_percent = 15;
  std::uint8_t max_percent = 100;
  Duration poll_interval = Duration::from_secs(3);
  bool operator==(const AutoBrightnessConfig&) const = default;
};

struct InternetConfig {
  std::optional<InternetCheckTarget> check;  // none: no service-wide check
  Duration interval = Duration::from_secs(10);
  Duration timeout = Duration::from_millis(1500);
  bool operator==(const InternetConfig&) const = default;
};

struct SteamConfig {
  std::set<InterstitialKind> auto_dismiss_interstitials;  // no order of its own
  Duration launch_timeout = Duration::from_secs(30);
  bool operator==(const SteamConfig&) const = default;
};

struct ManagementApiConfig {
  std::uint16_t port = 7890;
  std::string bind = "127.0.0.1";  // an IP address in canonical text form
  std::optional<Duration> bind_retry = Duration::from_secs(300);  // none: no limit
  std::optional<std::string> auth_token;                          // a secret: never log it
  bool operator==(const ManagementApiConfig&) const = default;
};

struct BleManagementConfig {
  std::string device_name = "kelvarin";
  std::filesystem::path admin_record_path;
  std::filesystem::path reset_sentinel_path;
  std::optional<std::string> adapter;
  bool operator==(const BleManagementConfig&) const = default;
};

struct DisplayConfig {
  bool docking_enabled = true;
  bool mirror_audio = true;
  bool operator==(const DisplayConfig&) const = default;
};

struct ServiceConfig {
  std::filesystem::path socket_path;
  std::filesystem::path log_dir;
  std::filesystem::path data_dir;
  std::filesystem::path child_log_dir;
  bool capture_child_output = false;
  std::vector<WarningThreshold> default_warnings;
  std::optional<Duration> default_max_run;  // none: no limit
  VolumeRestrictions volume;
  BrightnessRestrictions brightness;
  AutoBrightnessConfig auto_brightness;
  InternetConfig internet;
  SteamConfig steam;
  std::optional<ManagementApiConfig> management_api;  // present only when enabled
  std::optional<BleManagementConfig> ble_management;  // present only when enabled
  DisplayConfig display;
  bool operator==(const ServiceConfig&) const = default;
};

struct LimitsPolicy {
  std::optional<Duration> max_run;      // none: no limit
  std::optional<Duration> daily_quota;  // none: no quota (never a zero quota)
  std::optional<Duration> cooldown;     // a configured 0 is a zero-second cooldown
  Duration cooldown_min_session;        // shorter sessions start no cooldown
  bool operator==(const LimitsPolicy&) const = default;
};

struct AvailabilityPolicy {
  std::vector<TimeWindow> windows;  // configuration order
  bool always = false;

  // True when `always`, when no window is configured, or when some window
  // contains the moment.
  bool is_available(const LocalDateTime& now) const;
  // None when `always` or no window is configured; else the remaining time
  // of the first window (in configuration order) that contains the moment,
  // none when no window does.
  std::optional<Duration> remaining_in_window(const LocalDateTime& now) const;

  bool operator==(const AvailabilityPolicy&) const = default;
};

struct TokensPolicy {
  std::vector<LimitSubject> from;  // sorted by configured text, no repeats
  double earn_ratio = 1.0;
  Duration minimum;
  std::optional<Duration> max_balance;  // none: no cap
  bool carry_over = false;
  bool operator==(const TokensPolicy&) const = default;
};

enum class FirewallDefault : std::uint8_t { Allow, Deny };

struct FirewallPolicy {
  FirewallDefault default_verdict = FirewallDefault::Deny;  // key `default`
  std::vector<std::string> allow;                           // stored rule texts, file order
  std::vector<std::string> deny;
  bool operator==(const FirewallPolicy&) const = default;
};

struct BrowserPolicy {
  std::string profile_id;
  BrowserMode mode = BrowserMode::Kiosk;
  std::optional<std::string> start_url;
  std::vector<std::string> url_allowlist;
  std::vector<std::string> url_blocklist;
  bool disable_dev_tools = true;
  bool disable_incognito = true;
  bool disable_extensions = true;
  bool wipe_on_exit = false;
  bool operator==(const BrowserPolicy&) const = default;
};

struct EntryInternetPolicy {
  bool required = false;
  std::optional<InternetCheckTarget> check;  // none: the service-wide check serves
  bool operator==(const EntryInternetPolicy&) const = default;
};

struct Entry {
  EntryId id;
  std::string label;
  std::optional<std::string> icon;
  EntryKind kind;
  AvailabilityPolicy availability;
  LimitsPolicy limits;
  std::optional<TokensPolicy> tokens;
  std::optional<GroupId> group;
  std::vector<WarningThreshold> warnings;  // empty: none
  std::optional<VolumeRestrictions> volume;
  std::optional<BrightnessRestrictions> brightness;
  bool disabled = false;
  std::optional<std::string> disabled_reason;
  EntryInternetPolicy internet;
  std::optional<FirewallPolicy> firewall;
  std::optional<BrowserPolicy> browser;
  std::vector<InputCompatMode> input_compat;  // at most one touch mode and one preset
  InputCompatOptions input_compat_options;
  std::vector<InputDeviceType> requires_input;  // mouse, touch, keyboard, gamepad order
  bool xwayland_native_resolution = false;
  bool confirm_on_close = true;

  LimitSubject subject() const { return LimitSubject::entry(id); }

  // Cannot fail: validation has accepted the record. Logs a warning for
  // every input-compatibility mode it drops.
  static Entry from_raw(schema::RawEntry raw, const std::vector<WarningThreshold>& default_warnings,
                        std::optional<Duration> default_max_run, Duration min_session,
                        icon::IconIndex& icons);

  bool operator==(const Entry&) const = default;
};

struct Group {
  GroupId id;
  std::string label;
  AvailabilityPolicy availability;
  LimitsPolicy limits;  // no service default for max_run
  std::optional<TokensPolicy> tokens;

  LimitSubject subject() const { return LimitSubject::group(id); }

  static Group from_raw(schema::RawGroup raw, Duration min_session);

  bool operator==(const Group&) const = default;
};

// Where each id stands in a policy's lists, so that a lookup by id does not
// scan them: the position of the first entry and the first group of each id,
// and the sizes of the lists it was built for. It is worked out from the
// lists, so it takes no part in comparisons.
struct PolicyIndex {
  std::unordered_map<std::string, std::size_t> entries;
  std::unordered_map<std::string, std::size_t> groups;
  std::size_t entry_count = 0;
  std::size_t group_count = 0;
  bool built = false;

  friend bool operator==(const PolicyIndex&, const PolicyIndex&) { return true; }
};

struct Policy {
  ServiceConfig service;
  std::vector<Entry> entries;  // file order
  std::vector<Group> groups;   // file order; members are the entries naming the group
  // Built by from_raw and `index`. Lookups use it while the lists have the
  // sizes it was built for; a policy put together by hand, or whose lists
  // grew or shrank since, is searched from the start instead. Change an id
  // in place only with a new `index()` after.
  PolicyIndex ids;

  // Converts a RawConfig that validation has accepted. Reads the environment
  // for default paths and desktop files for icons (from `icons`).
  static Policy from_raw(schema::RawConfig raw, const icon::IconSearch& icons);
  static Policy from_raw(schema::RawConfig raw);

  // (Re)builds `ids` from the lists as they are now.
  void index();

  // The first entry or group of the id, in file order; nullptr when none.
  const Entry* get_entry(const EntryId& id) const;
  const Group* get_group(const GroupId& id) const;
  const Group* group_of(const Entry& entry) const;
  // The own gate of the entry or group the subject names; never inherited.
  const TokensPolicy* tokens_of(const LimitSubject& subject) const;

  bool operator==(const Policy&) const = default;
};

// Conversions of single records (validated).
TokensPolicy convert_tokens(const schema::RawTokens& raw);
WarningThreshold convert_warning(schema::RawWarningThreshold raw);
TimeWindow convert_time_window(const schema::RawTimeWindow& raw);

}  // namespace kelvarin_config::policy
