/*
 * Turns the raw, as-written configuration into the policy the service runs on. It fills in
 * defaults, trims and lower-cases words, maps enumerations by value, and logs doubtful settings as
 * warnings instead of refusing them. Policy::from_raw converts the service settings first, because
 * the default warnings, the default max run and the minimum session feed every Group::from_raw and
 * Entry::from_raw. One icon index serves all entries. index() then builds id-to-position maps, and
 * get_entry and get_group use them only while the list sizes still match; otherwise they scan the
 * list.
 */
#include "kelvarin_config/policy.h"

#include <algorithm>
#include <utility>

#include "kelvarin_config/validation.h"
#include "kelvarin_util/paths.h"
#include "log.h"
#include "text.h"

namespace kelvarin_config::policy {

namespace api = kelvarin_api::types;
using schema::RawEntryKind;

namespace {

Duration seconds(std::uint64_t n) {
  return Duration::from_secs(n);
}

// Absent or 0: none; N: N seconds.
std::optional<Duration> zero_is_none(std::optional<std::uint64_t> n) {
  if (!n || *n == 0) return std::nullopt;
  return seconds(*n);
}

// `owner`: "entry" or "group", and `id` its id, for the log.
AvailabilityPolicy convert_availability(const std::optional<schema::RawAvailability>& raw,
                                        std::string_view owner, std::string_view id) {
  // With no availability section the default AvailabilityPolicy is returned, and is_available
  // treats its empty window list as always open.
  AvailabilityPolicy out;
  if (!raw) return out;
  for (const auto& window : raw->windows) {
    // Every window goes through convert_time_window, so unreadable days or times have already
    // fallen back to their defaults when the equal-ends check runs.
    out.windows.push_back(convert_time_window(window));
    const TimeWindow& added = out.windows.back();
    // Such a window is valid and never open; someone who wrote 00:00-00:00 meant a whole day.
    if (added.start_hour == added.end_hour && added.start_minute == added.end_minute)
      detail::policy_log().warn(
          "A window whose start equals its end is never open (a whole day is 00:00-12:00 and "
          "12:00-00:00) {}={} start={} end={}",
          owner, id, window.start, window.end);
  }
  out.always = raw->always;
  return out;
}

// `max_run_when_absent` is used only when the file omits max_run_seconds; an explicit 0 turns the
// limit off even when a default exists. Groups pass nullopt here and entries pass the service's
// default_max_run.
LimitsPolicy convert_limits(const std::optional<schema::RawLimits>& raw,
                            std::optional<Duration> max_run_when_absent, Duration min_session) {
  schema::RawLimits limits = raw.value_or(schema::RawLimits{});
  LimitsPolicy out;
  // Example: with a default of 3600 s, no max_run_seconds gives 3600 s, max_run_seconds = 0 gives
  // none, and 900 gives 900 s.
  out.max_run = limits.max_run_seconds ? zero_is_none(limits.max_run_seconds) : max_run_when_absent;
  out.daily_quota = zero_is_none(limits.daily_quota_seconds);
  // Unlike max run and quota, a cooldown of 0 is kept as a zero Duration, not turned into none.
  if (limits.cooldown_seconds) out.cooldown = seconds(*limits.cooldown_seconds);
  // An entry's or group's own minimum session overrides the service-wide `min_session` passed in.
  out.cooldown_min_session = limits.cooldown_min_session_seconds
                                 ? seconds(*limits.cooldown_min_session_seconds)
                                 : min_session;
  return out;
}

VolumeRestrictions convert_volume(const schema::RawVolumeConfig& raw) {
  VolumeRestrictions out;
  out.max_volume = raw.max_volume;
  out.min_volume = raw.min_volume;
  out.allow_mute = raw.allow_mute;
  out.allow_change = raw.allow_change;
  return out;
}

BrightnessRestrictions convert_brightness(const schema::RawBrightnessConfig& raw) {
  BrightnessRestrictions out;
  out.max_brightness = raw.max_brightness;
  out.min_brightness = raw.min_brightness;
  out.allow_change = raw.allow_change;
  return out;
}

// Takes the raw kind by value so each overload can move strings, vectors and maps out of it. The
// resulting alternative mirrors the raw one, and a Custom kind without a payload gets a JSON null.
EntryKind convert_kind(RawEntryKind raw) {
  struct Convert {
    EntryKind operator()(RawEntryKind::Process& k) const {
      return {api::ProcessKind{std::move(k.command), std::move(k.args), std::move(k.env),
                               std::move(k.cwd)}};
    }
    EntryKind operator()(RawEntryKind::Snap& k) const {
      return {api::SnapKind{std::move(k.snap_name), std::move(k.command), std::move(k.args),
                            std::move(k.env)}};
    }
    EntryKind operator()(RawEntryKind::Steam& k) const {
      return {api::SteamKind{k.app_id, std::move(k.args), std::move(k.env)}};
    }
    EntryKind operator()(RawEntryKind::Flatpak& k) const {
      return {api::FlatpakKind{std::move(k.app_id), std::move(k.args), std::move(k.env)}};
    }
    EntryKind operator()(RawEntryKind::Vm& k) const {
      return {api::VmKind{std::move(k.driver), std::move(k.args)}};
    }
    EntryKind operator()(RawEntryKind::Media& k) const {
      return {api::MediaKind{std::move(k.library_id), std::move(k.args)}};
    }
    EntryKind operator()(RawEntryKind::Custom& k) const {
      return {api::CustomKind{std::move(k.type_name),
                              k.payload ? std::move(*k.payload) : nlohmann::json(nullptr)}};
    }
  };
  return std::visit(Convert{}, raw.value);
}

// Any default_verdict other than "allow" (compared after ASCII lower-casing, without trimming)
// means Deny, so a misspelt word denies by default.
FirewallPolicy convert_firewall(const schema::RawFirewallConfig& raw) {
  FirewallPolicy out;
  out.default_verdict = text::ascii_lower(raw.default_verdict) == "allow" ? FirewallDefault::Allow
                                                                          : FirewallDefault::Deny;
  // A rule that validation::parse_firewall_rule accepts is stored in the form it returns. An
  // unparsable rule is kept trimmed, as written, not dropped.
  auto stored = [](const std::string& rule) {
    auto parsed = validation::parse_firewall_rule(rule);
    return parsed ? *parsed : std::string(text::trim(rule));
  };
  for (const auto& rule : raw.allow) out.allow.push_back(stored(rule));
  for (const auto& rule : raw.deny) out.deny.push_back(stored(rule));
  return out;
}

// A filtered entry whose program, working directory or file to open lies in /tmp or /var/tmp
// cannot work: the firewall helper starts the program with a fresh, empty /tmp and /var/tmp of
// its own. Said when the file is read; otherwise the first word of it is the helper's "cannot
// run" in the session's output, about a file that is plainly there. Only the kinds the helper
// starts by path are looked at: a snap or flatpak is filtered in the scope its runtime makes,
// a filtered Steam game is refused, and a bare command name is found along PATH.
void warn_of_own_tmp(const EntryKind& kind, const std::string& entry_id) {
  // `written`: the value as the file gives it, for the line.
  auto check = [&entry_id](std::string_view what, const std::string& written,
                           std::string_view path) {
    if (!kelvarin_util::paths::in_tmp_or_var_tmp(path)) return;
    detail::policy_log().warn(
        "The entry's {} lies in /tmp or /var/tmp; a filtered program has a /tmp and /var/tmp "
        "of its own, without the host's files entry={} path={}",
        what, entry_id, text::debug_quote(written));
  };
  if (const auto* process = std::get_if<api::ProcessKind>(&kind.value)) {
    check("program", process->command, process->command);
    if (process->cwd) check("working directory", process->cwd->string(), process->cwd->string());
  } else if (const auto* vm = std::get_if<api::VmKind>(&kind.value)) {
    check("program", vm->driver, vm->driver);
  } else if (const auto* media = std::get_if<api::MediaKind>(&kind.value)) {
    // A file, folder or address; a file:// address names a path too.
    std::string_view path = media->library_id;
    if (path.starts_with("file:///")) path.remove_prefix(std::string_view("file://").size());
    check("file to open", media->library_id, path);
  }
}

// The profile id, start URL and list items are trimmed, and empty list items are kept.
BrowserPolicy convert_browser(const schema::RawBrowserConfig& raw) {
  BrowserPolicy out;
  out.profile_id = std::string(text::trim(raw.profile_id));
  // Mode words are trimmed and lower-cased. Anything but "app" or "windowed", an empty mode
  // included, means Kiosk.
  std::string mode = text::ascii_lower(text::trim(raw.mode));
  out.mode = mode == "app"        ? BrowserMode::App
             : mode == "windowed" ? BrowserMode::Windowed
                                  : BrowserMode::Kiosk;
  if (raw.start_url) out.start_url = std::string(text::trim(*raw.start_url));
  for (const auto& item : raw.url_allowlist) out.url_allowlist.emplace_back(text::trim(item));
  for (const auto& item : raw.url_blocklist) out.url_blocklist.emplace_back(text::trim(item));
  out.disable_dev_tools = raw.disable_dev_tools;
  out.disable_incognito = raw.disable_incognito;
  out.disable_extensions = raw.disable_extensions;
  out.wipe_on_exit = raw.wipe_on_exit;
  return out;
}

// A check text that fails to parse is dropped without a word here, leaving no check, the same as
// when none is written.
std::optional<InternetCheckTarget> parse_check(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = InternetCheckTarget::parse(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// These three touch modes exclude one another. convert_input_compat treats every other mode as a
// gamepad preset, of which it also keeps one.
bool is_touch_mode(InputCompatMode mode) {
  return mode == InputCompatMode::TouchToMouse || mode == InputCompatMode::TabletToTouch ||
         mode == InputCompatMode::DisableTouch;
}

// The first mode of each family wins, and later ones are logged and skipped; written order is
// otherwise kept. Example: [touch_to_mouse, disable_touch, gamepad_gpd] keeps touch_to_mouse and
// gamepad_gpd.
std::vector<InputCompatMode> convert_input_compat(const std::vector<schema::RawInputCompat>& raw,
                                                  const std::string& entry_id) {
  std::vector<InputCompatMode> out;
  bool have_touch = false;
  bool have_gamepad = false;
  for (schema::RawInputCompat item : raw) {
    // The raw names and the modes share one order.
    auto mode = static_cast<InputCompatMode>(static_cast<std::uint8_t>(item));
    if (is_touch_mode(mode)) {
      if (have_touch) {
        detail::policy_log().warn(
            "input_compat has multiple touch-handling modes (touch_to_mouse, tablet_to_touch, "
            "disable_touch), which are mutually exclusive; ignoring the later one entry={}",
            entry_id);
        continue;
      }
      have_touch = true;
    } else {
      if (have_gamepad) {
        detail::policy_log().warn(
            "Multiple gamepad input_compat presets configured; ignoring extras entry={}", entry_id);
        continue;
      }
      have_gamepad = true;
    }
    out.push_back(mode);
  }
  return out;
}

// Sorted by enumeration value and de-duplicated, so ["gamepad", "mouse", "mouse"] becomes mouse,
// gamepad; written order does not survive.
std::vector<InputDeviceType> convert_requires_input(
    const std::vector<schema::RawInputDevice>& raw) {
  std::vector<InputDeviceType> out;
  for (schema::RawInputDevice item : raw) {
    out.push_back(static_cast<InputDeviceType>(static_cast<std::uint8_t>(item)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Used only when the service section has no default_warnings at all. A list written empty in the
// file stays empty.
std::vector<WarningThreshold> builtin_warnings() {
  return {
      WarningThreshold{300, "5 minutes remaining", WarningSeverity::Info},
      WarningThreshold{60, "1 minute remaining", WarningSeverity::Warn},
      WarningThreshold{10, "10 seconds remaining!", WarningSeverity::Critical},
  };
}

// Called only for an enabled management_api. The port defaults to 7890 and the bind address to
// loopback. bind_retry defaults to 300 s, and an explicit 0 leaves it unset.
ManagementApiConfig convert_management_api(const schema::RawManagementApiConfig& raw) {
  ManagementApiConfig out;
  out.port = raw.port.value_or(7890);
  out.bind = "127.0.0.1";
  if (raw.bind) {
    // A valid address is stored in the canonical form validation returns, not as written.
    if (auto address = validation::canonical_ip_address(*raw.bind)) {
      out.bind = *address;
    } else {
      // Not an address: keep the loopback default, but make the mistake visible.
      detail::policy_log().warn(
          "management_api.bind is not an IP address; binding to 127.0.0.1 bind={}",
          text::debug_quote(*raw.bind));
    }
  }
  out.bind_retry = raw.bind_retry_seconds ? zero_is_none(raw.bind_retry_seconds) : seconds(300);
  out.auth_token = raw.auth_token;
  return out;
}

}  // namespace

// No windows means no restriction; otherwise any one window that contains `now` is enough.
bool AvailabilityPolicy::is_available(const LocalDateTime& now) const {
  if (always || windows.empty()) return true;
  return std::any_of(windows.begin(), windows.end(),
                     [&](const TimeWindow& window) { return window.contains(now); });
}

// Gives nullopt both when unrestricted and when no window is open now. With several windows, the
// first in file order that reports a remaining time answers, not the longest.
std::optional<Duration> AvailabilityPolicy::remaining_in_window(const LocalDateTime& now) const {
  if (always || windows.empty()) return std::nullopt;
  for (const TimeWindow& window : windows) {
    if (auto remaining = window.remaining_duration(now)) return remaining;
  }
  return std::nullopt;
}

// Sources are sorted and de-duplicated before LimitSubject::from_str, so a repeated source counts
// once and written order is lost. Defaults: earn ratio 1.0 and minimum 0 s; a max balance that is
// absent or 0 means no cap.
TokensPolicy convert_tokens(const schema::RawTokens& raw) {
  std::vector<std::string> from = raw.from;
  std::sort(from.begin(), from.end());
  from.erase(std::unique(from.begin(), from.end()), from.end());
  TokensPolicy out;
  for (const std::string& source : from) out.from.push_back(LimitSubject::from_str(source));
  out.earn_ratio = raw.earn_ratio.value_or(1.0);
  out.minimum = seconds(raw.minimum_seconds.value_or(0));
  out.max_balance = zero_is_none(raw.max_balance_seconds);
  out.carry_over = raw.carry_over;
  return out;
}

// The severity word is Unicode lower-cased but not trimmed. Anything other than "info" or
// "critical", an empty word included, becomes Warn.
WarningThreshold convert_warning(schema::RawWarningThreshold raw) {
  std::string word = text::unicode_lower(raw.severity);
  WarningSeverity severity = word == "info"       ? WarningSeverity::Info
                             : word == "critical" ? WarningSeverity::Critical
                                                  : WarningSeverity::Warn;
  return WarningThreshold{raw.seconds_before, std::move(raw.message), severity};
}

// Unparsable parts fall back instead of failing. Days fall back to 127, the start to 00:00 and the
// end to 23:59, so a window with an unreadable start still opens at midnight.
TimeWindow convert_time_window(const schema::RawTimeWindow& raw) {
  TimeWindow out;
  out.days = validation::parse_days(raw.days).value_or(127);
  auto start = validation::parse_time(raw.start).value_or(validation::HourMinute{0, 0});
  auto end = validation::parse_time(raw.end).value_or(validation::HourMinute{23, 59});
  out.start_hour = start.hour;
  out.start_minute = start.minute;
  out.end_hour = end.hour;
  out.end_minute = end.minute;
  return out;
}

// A group gets no default max run, so its max run comes only from its own limits section.
Group Group::from_raw(schema::RawGroup raw, Duration min_session) {
  Group out;
  out.id = GroupId(std::move(raw.id));
  out.label = std::move(raw.label);
  out.availability = convert_availability(raw.availability, "group", out.id.str());
  out.limits = convert_limits(raw.limits, std::nullopt, min_session);
  if (raw.tokens) out.tokens = convert_tokens(*raw.tokens);
  return out;
}

Entry Entry::from_raw(schema::RawEntry raw, const std::vector<WarningThreshold>& default_warnings,
                      std::optional<Duration> default_max_run, Duration min_session,
                      icon::IconIndex& icons) {
  Entry out;
  // The kind is converted first because warn_of_own_tmp, takes_browser_policy and icon
  // autodetection all read out.kind.
  out.kind = convert_kind(std::move(raw.kind));
  out.availability = convert_availability(raw.availability, "entry", raw.id);
  out.limits = convert_limits(raw.limits, default_max_run, min_session);
  if (raw.tokens) out.tokens = convert_tokens(*raw.tokens);
  if (raw.group) out.group = GroupId(std::move(*raw.group));
  // An entry's own warning list replaces the defaults entirely, even when it is empty.
  if (raw.warnings) {
    for (auto& warning : *raw.warnings) out.warnings.push_back(convert_warning(std::move(warning)));
  } else {
    out.warnings = default_warnings;
  }
  if (raw.internet) {
    out.internet.required = raw.internet->required;
    // A check that does not parse leaves check empty while `required` still applies.
    out.internet.check = parse_check(raw.internet->check);
  }
  if (raw.firewall) {
    out.firewall = convert_firewall(*raw.firewall);
    // The /tmp and /var/tmp warning is given only for entries that have a firewall section.
    warn_of_own_tmp(out.kind, raw.id);
  }
  if (raw.browser) {
    out.browser = convert_browser(*raw.browser);
    // Said when the file is read, not only when the child starts the entry: a browser entry
    // that is not the one supported program runs unfiltered.
    if (!api::takes_browser_policy(out.kind)) {
      detail::policy_log().warn(
          "Browser policy is only supported for the {} flatpak; this entry starts without it "
          "entry={}",
          api::kBrowserPolicyFlatpakId, raw.id);
    }
  }
  out.input_compat = convert_input_compat(raw.input_compat, raw.id);
  if (raw.input_compat_options) {
    out.input_compat_options.gamepad_deadzone = raw.input_compat_options->gamepad_deadzone;
    out.input_compat_options.gamepad_mouse_speed = raw.input_compat_options->gamepad_mouse_speed;
    out.input_compat_options.gamepad_scroll_speed = raw.input_compat_options->gamepad_scroll_speed;
  }
  out.requires_input = convert_requires_input(raw.requires_input);
  if (raw.volume) out.volume = convert_volume(*raw.volume);
  if (raw.brightness) out.brightness = convert_brightness(*raw.brightness);
  // raw.id is moved only here, after every call above has passed it to the log; moving it earlier
  // would log an empty id.
  out.id = EntryId(std::move(raw.id));
  out.label = std::move(raw.label);
  out.disabled = raw.disabled;
  out.disabled_reason = std::move(raw.disabled_reason);
  out.xwayland_native_resolution = raw.xwayland_native_resolution;
  out.confirm_on_close = raw.confirm_on_close;
  // The shared index is consulted only for entries without an icon of their own.
  out.icon = raw.icon ? std::move(raw.icon) : icons.autodetect(out.kind);
  return out;
}

Policy Policy::from_raw(schema::RawConfig raw) {
  // The one-argument form searches for icons in the places the environment gives.
  return from_raw(std::move(raw), icon::IconSearch::from_environment());
}

Policy Policy::from_raw(schema::RawConfig raw, const icon::IconSearch& icons) {
  schema::RawServiceConfig& s = raw.service;
  Policy policy;
  ServiceConfig& out = policy.service;

  // Service settings come first: the default warnings, default max run and minimum session are
  // handed to every group and entry below.
  if (s.default_warnings) {
    for (auto& warning : *s.default_warnings) {
      out.default_warnings.push_back(convert_warning(std::move(warning)));
    }
  } else {
    out.default_warnings = builtin_warnings();
  }
  // Defaults: the max run is 3600 s when absent and none when 0, and the minimum session is 120 s
  // when absent.
  out.default_max_run =
      s.default_max_run_seconds ? zero_is_none(s.default_max_run_seconds) : seconds(3600);
  Duration min_session = seconds(s.cooldown_min_session_seconds.value_or(120));

  if (s.volume) out.volume = convert_volume(*s.volume);
  if (s.brightness) out.brightness = convert_brightness(*s.brightness);
  // Auto-brightness is read only inside a brightness section. Missing fields take kDefaultDimLux,
  // kDefaultBrightLux, 15, 100 and a 3 s poll interval.
  if (s.brightness && s.brightness->auto_brightness) {
    const auto& a = *s.brightness->auto_brightness;
    out.auto_brightness.enabled = a.enabled;
    out.auto_brightness.dim_lux = a.dim_lux.value_or(kDefaultDimLux);
    out.auto_brightness.bright_lux = a.bright_lux.value_or(kDefaultBrightLux);
    out.auto_brightness.min_percent = a.min_percent.value_or(15);
    out.auto_brightness.max_percent = a.max_percent.value_or(100);
    out.auto_brightness.poll_interval = seconds(a.poll_interval_seconds.value_or(3));
  }

  for (auto& group : raw.groups)
    policy.groups.push_back(Group::from_raw(std::move(group), min_session));
  // One index for the whole load: the desktop files are read once, not once
  // for every entry without an icon.
  icon::IconIndex icon_index(icons);
  policy.entries.reserve(raw.entries.size());
  for (auto& entry : raw.entries) {
    policy.entries.push_back(Entry::from_raw(std::move(entry), out.default_warnings,
                                             out.default_max_run, min_session, icon_index));
  }

  out.log_dir = s.log_dir ? *s.log_dir : kelvarin_util::paths::default_log_dir();
  // child_log_dir defaults under the resolved log_dir, so a custom log_dir moves the session logs
  // with it.
  out.child_log_dir = s.child_log_dir ? *s.child_log_dir : out.log_dir / "sessions";

  // Interval and timeout keep the values ServiceConfig was constructed with unless the file gives
  // them.
  if (s.internet) {
    out.internet.check = parse_check(s.internet->check);
    if (s.internet->interval_seconds)
      out.internet.interval = seconds(*s.internet->interval_seconds);
    if (s.internet->timeout_ms)
      out.internet.timeout = Duration::from_millis(*s.internet->timeout_ms);
  }

  if (s.steam && s.steam->launch_timeout_seconds) {
    out.steam.launch_timeout = seconds(*s.steam->launch_timeout_seconds);
  }
  // Slugs that name no interstitial kind are skipped without a word. An explicit list, even an
  // empty one, replaces the default of CloudSync and ControllerRecommended.
  if (s.steam && s.steam->auto_dismiss_interstitials) {
    for (const std::string& slug : *s.steam->auto_dismiss_interstitials) {
      if (auto kind = api::interstitial_kind_from_slug(slug))
        out.steam.auto_dismiss_interstitials.insert(*kind);
    }
  } else {
    out.steam.auto_dismiss_interstitials = {InterstitialKind::CloudSync,
                                            InterstitialKind::ControllerRecommended};
  }

  if (s.management_api && s.management_api->enabled) {
    out.management_api = convert_management_api(*s.management_api);
  }

  // data_dir is resolved before the BLE block, whose default record and sentinel paths lie under
  // it.
  out.data_dir = s.data_dir ? *s.data_dir : kelvarin_util::paths::default_data_dir();

  if (s.ble_management && s.ble_management->enabled) {
    const auto& b = *s.ble_management;
    BleManagementConfig ble;
    ble.device_name = b.device_name.value_or("kelvarin");
    ble.admin_record_path = b.admin_record_path.value_or(out.data_dir / "admin.toml");
    ble.reset_sentinel_path = b.reset_sentinel_path.value_or(out.data_dir / ".factory-reset-ble");
    if (b.adapter) {
      // An adapter name that is blank after trimming counts as not given.
      std::string adapter(text::trim(*b.adapter));
      if (!adapter.empty()) ble.adapter = std::move(adapter);
    }
    out.ble_management = std::move(ble);
  }

  if (s.display) out.display = DisplayConfig{s.display->docking_enabled, s.display->mirror_audio};
  out.socket_path =
      s.socket_path ? *s.socket_path : kelvarin_util::paths::socket_path_without_env();
  out.capture_child_output = s.capture_child_output;
  // index() runs last, once entries and groups are final. If the lists later change size,
  // get_entry and get_group fall back to scanning.
  policy.index();
  return policy;
}

// Rebuilt from scratch each time. try_emplace keeps the first position of a duplicate id, matching
// the scan's first-match rule. The recorded counts let lookups notice a list that grew or shrank
// since.
void Policy::index() {
  ids = PolicyIndex{};
  ids.entries.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) ids.entries.try_emplace(entries[i].id.value, i);
  ids.groups.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) ids.groups.try_emplace(groups[i].id.value, i);
  ids.entry_count = entries.size();
  ids.group_count = groups.size();
  ids.built = true;
}

namespace {

// The first item of `list` whose id is `id`: through the index when it fits
// the list, else by a scan.
template <class Item, class Id>
const Item* find_by_id(const std::vector<Item>& list, const Id& id,
                       const std::unordered_map<std::string, std::size_t>& index,
                       bool index_fits) {
  if (index_fits) {
    const auto found = index.find(id.value);
    if (found == index.end()) return nullptr;
    // The index was built for a list of this size; the id at its place
    // confirms it.
    if (const Item& item = list[found->second]; item.id == id) return &item;
  }
  // Reached when the index does not fit the list or its slot holds another id. An id missing from
  // a fitting index has already returned nullptr without a scan.
  for (const Item& item : list) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

const Entry* Policy::get_entry(const EntryId& id) const {
  return find_by_id(entries, id, ids.entries, ids.built && ids.entry_count == entries.size());
}

const Group* Policy::get_group(const GroupId& id) const {
  return find_by_id(groups, id, ids.groups, ids.built && ids.group_count == groups.size());
}

const Group* Policy::group_of(const Entry& entry) const {
  if (!entry.group) return nullptr;
  return get_group(*entry.group);
}

// Group subjects are looked up among groups and all others among entries. An owner that exists but
// has no tokens section also gives nullptr.
const TokensPolicy* Policy::tokens_of(const LimitSubject& subject) const {
  if (subject.is_group()) {
    const Group* group = get_group(GroupId(subject.id()));
    return group != nullptr && group->tokens ? &*group->tokens : nullptr;
  }
  const Entry* entry = get_entry(EntryId(subject.id()));
  return entry != nullptr && entry->tokens ? &*entry->tokens : nullptr;
}

}  // namespace kelvarin_config::policy
