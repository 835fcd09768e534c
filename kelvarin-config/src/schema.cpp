/*
 * Reads TOML configuration text into a RawConfig tree. Each record type is described once by a
 * RecordSpec: its expected-type name plus a list of fields, each with a key, a presence, a member
 * pointer and a reader. A generic reader walks those specs, and read_as lets one spec nest
 * another. The entry kind is a tagged union and is read by hand: either from a table with a "type"
 * key, or from an array whose first item names the kind. read_raw_config checks the text is UTF-8,
 * parses it, reads the root against the RawConfig spec and turns any failure into a TomlError.
 * known_records lists each record's name and accepted keys from the same specs.
 */
#include "kelvarin_config/schema.h"

#include <array>

#include "kelvarin_util/text.h"
#include "names.h"
#include "reader.h"

namespace kelvarin_config::schema {

// Each of these returns a fixed text, and each call hands back a new std::string that the caller
// owns.
std::string default_severity() {
  return "warn";
}
std::string default_browser_mode() {
  return "kiosk";
}
std::string default_firewall_default() {
  return "deny";
}

namespace detail {
namespace {

// The reader's messages use the words of the JSON readers.
namespace sj = kelvarin_api::strict_json;

// Short names for the three presences, so each row of the field tables stays on one line.
constexpr Presence kRequired = Presence::Required;
constexpr Presence kDefaulted = Presence::Defaulted;
constexpr Presence kOptional = Presence::Optional;

// This template is only declared; every record read through read_as needs an explicit
// specialization below. Under C++ rules, a specialization must be declared before any spec that
// uses it through read_as. That is why nested records always appear above their users.
template <class R>
const RecordSpec<R>& spec_of();

// A nested record of type R, in any of its forms.
template <class R>
Read<R> read_as(const Value& value, Cursor& cursor) {
  // Used as the reader in field tables wherever a member is itself a record or a list of records.
  return read_record(spec_of<R>(), value, cursor);
}

// Built once at namespace scope and passed by value into the field tables; the width given to
// read_uint picks the integer type of each member.
const auto read_strings = list_of<std::string>(read_string);
const auto read_u8 = read_uint<std::uint8_t>;
const auto read_u16 = read_uint<std::uint16_t>;
const auto read_u32 = read_uint<std::uint32_t>;
const auto read_u64 = read_uint<std::uint64_t>;

// A single string becomes a Preset. An array becomes a List only if every item is a string, so an
// empty array gives a List with no names. For ["mon", 3], the loop stops at 3 and falls through to
// the error below.
Read<RawDays> read_days(const Value& value, Cursor& cursor) {
  if (value.is_string()) return RawDays{RawDays::Preset{value.as_string()}};
  if (value.is_array()) {
    RawDays::List list;
    bool all_text = true;
    for (const Value& item : value.as_array()) {
      if (!item.is_string()) {
        all_text = false;
        break;
      }
      list.names.push_back(item.as_string());
    }
    if (all_text) return RawDays{std::move(list)};
  }
  // Every other shape ends here, including a number, a table or a mixed array, with one message
  // that names no item.
  return std::unexpected(
      fault_at(value, cursor, "data did not match any variant of untagged enum RawDays"));
}

// The first string is the spec's expected name, used in messages and by known_records. The order
// of the rows is also the positional order when a record is written as an array.
template <>
const RecordSpec<RawWarningThreshold>& spec_of() {
  using R = RawWarningThreshold;
  // A function-local static is built once, on the first call, and shared by every later read; the
  // returned reference stays valid for the rest of the program.
  static const RecordSpec<R> spec{
      "struct RawWarningThreshold",
      {
          field("seconds_before", kRequired, &R::seconds_before, read_u64),
          field("severity", kDefaulted, &R::severity, read_string),
          field("message", kOptional, &R::message, read_string),
      }};
  return spec;
}

template <>
const RecordSpec<RawAutoBrightnessConfig>& spec_of() {
  using R = RawAutoBrightnessConfig;
  static const RecordSpec<R> spec{
      "struct RawAutoBrightnessConfig",
      {
          field("enabled", kDefaulted, &R::enabled, read_bool),
          field("dim_lux", kOptional, &R::dim_lux, read_f32),
          field("bright_lux", kOptional, &R::bright_lux, read_f32),
          field("min_percent", kOptional, &R::min_percent, read_u8),
          field("max_percent", kOptional, &R::max_percent, read_u8),
          field("poll_interval_seconds", kOptional, &R::poll_interval_seconds, read_u64),
      }};
  return spec;
}

template <>
const RecordSpec<RawVolumeConfig>& spec_of() {
  using R = RawVolumeConfig;
  static const RecordSpec<R> spec{
      "struct RawVolumeConfig",
      {
          field("max_volume", kOptional, &R::max_volume, read_u8),
          field("min_volume", kOptional, &R::min_volume, read_u8),
          field("allow_mute", kDefaulted, &R::allow_mute, read_bool),
          field("allow_change", kDefaulted, &R::allow_change, read_bool),
      }};
  return spec;
}

template <>
const RecordSpec<RawBrightnessConfig>& spec_of() {
  using R = RawBrightnessConfig;
  static const RecordSpec<R> spec{
      "struct RawBrightnessConfig",
      {
          field("max_brightness", kOptional, &R::max_brightness, read_u8),
          field("min_brightness", kOptional, &R::min_brightness, read_u8),
          field("allow_change", kDefaulted, &R::allow_change, read_bool),
          field("auto", kDefaulted, &R::auto_brightness, read_as<RawAutoBrightnessConfig>),
      }};
  return spec;
}

template <>
const RecordSpec<RawInternetConfig>& spec_of() {
  using R = RawInternetConfig;
  static const RecordSpec<R> spec{
      "struct RawInternetConfig",
      {
          field("check", kOptional, &R::check, read_string),
          field("interval_seconds", kOptional, &R::interval_seconds, read_u64),
          field("timeout_ms", kOptional, &R::timeout_ms, read_u64),
      }};
  return spec;
}

template <>
const RecordSpec<RawSteamConfig>& spec_of() {
  using R = RawSteamConfig;
  static const RecordSpec<R> spec{
      "struct RawSteamConfig",
      {
          field("auto_dismiss_interstitials", kOptional, &R::auto_dismiss_interstitials,
                read_strings),
          field("allow_risky_dismiss", kDefaulted, &R::allow_risky_dismiss, read_bool),
          field("launch_timeout_seconds", kOptional, &R::launch_timeout_seconds, read_u64),
      }};
  return spec;
}

// auth_token is the fifth row, position 4. secrets_in reads that position when management_api is
// written as an array, so reordering these rows would change which value it hides.
template <>
const RecordSpec<RawManagementApiConfig>& spec_of() {
  using R = RawManagementApiConfig;
  static const RecordSpec<R> spec{
      "struct RawManagementApiConfig",
      {
          field("enabled", kDefaulted, &R::enabled, read_bool),
          field("port", kOptional, &R::port, read_u16),
          field("bind", kOptional, &R::bind, read_string),
          field("bind_retry_seconds", kOptional, &R::bind_retry_seconds, read_u64),
          field("auth_token", kOptional, &R::auth_token, read_string),
      }};
  return spec;
}

template <>
const RecordSpec<RawBleManagementConfig>& spec_of() {
  using R = RawBleManagementConfig;
  static const RecordSpec<R> spec{
      "struct RawBleManagementConfig",
      {
          field("enabled", kDefaulted, &R::enabled, read_bool),
          field("device_name", kOptional, &R::device_name, read_string),
          field("admin_record_path", kOptional, &R::admin_record_path, read_path),
          field("reset_sentinel_path", kOptional, &R::reset_sentinel_path, read_path),
          field("adapter", kOptional, &R::adapter, read_string),
      }};
  return spec;
}

template <>
const RecordSpec<RawDisplayConfig>& spec_of() {
  using R = RawDisplayConfig;
  static const RecordSpec<R> spec{
      "struct RawDisplayConfig",
      {
          field("docking_enabled", kDefaulted, &R::docking_enabled, read_bool),
          field("mirror_audio", kDefaulted, &R::mirror_audio, read_bool),
      }};
  return spec;
}

template <>
const RecordSpec<RawServiceConfig>& spec_of() {
  using R = RawServiceConfig;
  static const RecordSpec<R> spec{
      "struct RawServiceConfig",
      {
          field("socket_path", kOptional, &R::socket_path, read_path),
          field("log_dir", kOptional, &R::log_dir, read_path),
          field("data_dir", kOptional, &R::data_dir, read_path),
          field("capture_child_output", kDefaulted, &R::capture_child_output, read_bool),
          field("child_log_dir", kOptional, &R::child_log_dir, read_path),
          field("default_warnings", kOptional, &R::default_warnings,
                list_of<RawWarningThreshold>(read_as<RawWarningThreshold>)),
          field("default_max_run_seconds", kOptional, &R::default_max_run_seconds, read_u64),
          field("cooldown_min_session_seconds", kOptional, &R::cooldown_min_session_seconds,
                read_u64),
          field("volume", kDefaulted, &R::volume, read_as<RawVolumeConfig>),
          field("brightness", kDefaulted, &R::brightness, read_as<RawBrightnessConfig>),
          field("internet", kDefaulted, &R::internet, read_as<RawInternetConfig>),
          field("steam", kDefaulted, &R::steam, read_as<RawSteamConfig>),
          field("management_api", kDefaulted, &R::management_api, read_as<RawManagementApiConfig>),
          field("ble_management", kOptional, &R::ble_management, read_as<RawBleManagementConfig>),
          field("display", kDefaulted, &R::display, read_as<RawDisplayConfig>),
      }};
  return spec;
}

template <>
const RecordSpec<RawInputCompatOptions>& spec_of() {
  using R = RawInputCompatOptions;
  static const RecordSpec<R> spec{
      "struct RawInputCompatOptions",
      {
          field("gamepad_deadzone", kOptional, &R::gamepad_deadzone, read_f32),
          field("gamepad_mouse_speed", kOptional, &R::gamepad_mouse_speed, read_f32),
          field("gamepad_scroll_speed", kOptional, &R::gamepad_scroll_speed, read_f32),
      }};
  return spec;
}

template <>
const RecordSpec<RawEntryInternet>& spec_of() {
  using R = RawEntryInternet;
  static const RecordSpec<R> spec{"struct RawEntryInternet",
                                  {
                                      field("required", kDefaulted, &R::required, read_bool),
                                      field("check", kOptional, &R::check, read_string),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawFirewallConfig>& spec_of() {
  using R = RawFirewallConfig;
  static const RecordSpec<R> spec{
      "struct RawFirewallConfig",
      {
          field("default", kDefaulted, &R::default_verdict, read_string),
          field("allow", kDefaulted, &R::allow, read_strings),
          field("deny", kDefaulted, &R::deny, read_strings),
      }};
  return spec;
}

template <>
const RecordSpec<RawBrowserConfig>& spec_of() {
  using R = RawBrowserConfig;
  static const RecordSpec<R> spec{
      "struct RawBrowserConfig",
      {
          field("profile_id", kRequired, &R::profile_id, read_string),
          field("mode", kDefaulted, &R::mode, read_string),
          field("start_url", kOptional, &R::start_url, read_string),
          field("url_allowlist", kDefaulted, &R::url_allowlist, read_strings),
          field("url_blocklist", kDefaulted, &R::url_blocklist, read_strings),
          field("disable_dev_tools", kDefaulted, &R::disable_dev_tools, read_bool),
          field("disable_incognito", kDefaulted, &R::disable_incognito, read_bool),
          field("disable_extensions", kDefaulted, &R::disable_extensions, read_bool),
          field("wipe_on_exit", kDefaulted, &R::wipe_on_exit, read_bool),
      }};
  return spec;
}

// Entry kinds.

template <>
const RecordSpec<RawEntryKind::Process>& spec_of() {
  using R = RawEntryKind::Process;
  // In the array form of a kind, these rows give the positions after the tag. For Process the
  // array reads as [tag, command, args, env, cwd].
  static const RecordSpec<R> spec{"struct variant RawEntryKind::Process",
                                  {
                                      field("command", kRequired, &R::command, read_string),
                                      field("args", kDefaulted, &R::args, read_strings),
                                      field("env", kDefaulted, &R::env, read_text_map),
                                      field("cwd", kOptional, &R::cwd, read_path),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawEntryKind::Snap>& spec_of() {
  using R = RawEntryKind::Snap;
  static const RecordSpec<R> spec{"struct variant RawEntryKind::Snap",
                                  {
                                      field("snap_name", kRequired, &R::snap_name, read_string),
                                      field("command", kOptional, &R::command, read_string),
                                      field("args", kDefaulted, &R::args, read_strings),
                                      field("env", kDefaulted, &R::env, read_text_map),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawEntryKind::Steam>& spec_of() {
  using R = RawEntryKind::Steam;
  static const RecordSpec<R> spec{"struct variant RawEntryKind::Steam",
                                  {
                                      field("app_id", kRequired, &R::app_id, read_u32),
                                      field("args", kDefaulted, &R::args, read_strings),
                                      field("env", kDefaulted, &R::env, read_text_map),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawEntryKind::Flatpak>& spec_of() {
  using R = RawEntryKind::Flatpak;
  static const RecordSpec<R> spec{"struct variant RawEntryKind::Flatpak",
                                  {
                                      field("app_id", kRequired, &R::app_id, read_string),
                                      field("args", kDefaulted, &R::args, read_strings),
                                      field("env", kDefaulted, &R::env, read_text_map),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawEntryKind::Vm>& spec_of() {
  using R = RawEntryKind::Vm;
  static const RecordSpec<R> spec{"struct variant RawEntryKind::Vm",
                                  {
                                      field("driver", kRequired, &R::driver, read_string),
                                      field("args", kDefaulted, &R::args, read_value_map),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawEntryKind::Media>& spec_of() {
  using R = RawEntryKind::Media;
  static const RecordSpec<R> spec{"struct variant RawEntryKind::Media",
                                  {
                                      field("library_id", kRequired, &R::library_id, read_string),
                                      field("args", kDefaulted, &R::args, read_value_map),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawEntryKind::Custom>& spec_of() {
  using R = RawEntryKind::Custom;
  static const RecordSpec<R> spec{"struct variant RawEntryKind::Custom",
                                  {
                                      field("type_name", kRequired, &R::type_name, read_string),
                                      field("payload", kDefaulted, &R::payload, read_free_value),
                                  }};
  return spec;
}

// The `type` value: the index of the kind it names.
Read<std::size_t> read_kind_name(const Value& value, Cursor& cursor) {
  if (!value.is_string()) {
    // Arrays and tables are named "sequence" and "map" in this message; any other type is named by
    // describe.
    std::string found = value.is_array() ? "sequence" : value.is_table() ? "map" : describe(value);
    return std::unexpected(fault_at(value, cursor, sj::invalid_type(found, "variant identifier")));
  }
  const std::string& name = value.as_string();
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (name == kKindNames[i]) return i;
  }
  // An unknown name gives a message that lists every accepted name from kKindNames.
  return std::unexpected(fault_at(value, cursor, sj::unknown_variant(name, kKindNames)));
}

using KindKeys = std::vector<std::pair<std::string_view, const Value*>>;
using KindValues = std::vector<const Value*>;

// The fields of kind K, from set-aside keys or from the array's values.
template <class K>
Read<RawEntryKind> read_kind_fields(const KindKeys* keys, const KindValues* values,
                                    const Value& whole, Cursor& cursor) {
  const RecordSpec<K>& spec = spec_of<K>();
  Read<K> got = keys != nullptr ? read_fields_from_keys(spec, *keys, whole, cursor)
                                : read_fields_from_values(spec, *values, whole, cursor, 1);
  if (!got) return std::unexpected(std::move(got.error()));
  // The length check runs only after the fields have read cleanly, so a bad field is reported
  // before a length fault. For Vm, an array holding the tag, a driver, args and one extra item
  // leaves 3 values for 2 fields. That gives invalid_length(3, "2 elements in sequence").
  if (values != nullptr && values->size() > spec.fields.size()) {
    return std::unexpected(
        fault_at(whole, cursor,
                 sj::invalid_length(values->size(),
                                    std::to_string(spec.fields.size()) + " elements in sequence")));
  }
  return RawEntryKind{std::move(*got)};
}

// The case numbers must follow the order of kKindNames. read_kind_name only returns positions
// inside that table, and known_records places Custom at 6, so default is reached only for 6.
Read<RawEntryKind> read_kind_by_index(std::size_t index, const KindKeys* keys,
                                      const KindValues* values, const Value& whole,
                                      Cursor& cursor) {
  switch (index) {
    case 0:
      return read_kind_fields<RawEntryKind::Process>(keys, values, whole, cursor);
    case 1:
      return read_kind_fields<RawEntryKind::Snap>(keys, values, whole, cursor);
    case 2:
      return read_kind_fields<RawEntryKind::Steam>(keys, values, whole, cursor);
    case 3:
      return read_kind_fields<RawEntryKind::Flatpak>(keys, values, whole, cursor);
    case 4:
      return read_kind_fields<RawEntryKind::Vm>(keys, values, whole, cursor);
    case 5:
      return read_kind_fields<RawEntryKind::Media>(keys, values, whole, cursor);
    default:
      return read_kind_fields<RawEntryKind::Custom>(keys, values, whole, cursor);
  }
}

Read<RawEntryKind> read_kind_variant(std::size_t index, const KindKeys* keys,
                                     const KindValues* values, const Value& whole, Cursor& cursor) {
  // The kind's keys were set aside before they were read: every problem
  // with them is reported at the kind value as a whole.
  const Value* outer_anchor = cursor.anchor;
  // The result is stored before the old anchor is put back, so the outer anchor is restored after
  // both success and failure.
  cursor.anchor = &whole;
  Read<RawEntryKind> got = read_kind_by_index(index, keys, values, whole, cursor);
  cursor.anchor = outer_anchor;
  return got;
}

// Accepts a table with a "type" key or an array whose first item is the type name; any other value
// is an invalid type.
Read<RawEntryKind> read_entry_kind(const Value& value, Cursor& cursor) {
  if (value.is_table()) {
    std::optional<std::size_t> index;
    KindKeys rest;
    // Every key other than "type" is set aside, in table order, and read only after the tag is
    // known, because the tag decides which spec applies.
    for (const auto& [key, item] : value.as_table()) {
      if (key != "type") {
        rest.emplace_back(key, &item);
        continue;
      }
      // The path step lasts only for this iteration, so a bad tag is reported at "type" and the
      // keys set aside are not.
      PathStep step(cursor, key);
      auto name = read_kind_name(item, cursor);
      if (!name) return std::unexpected(std::move(name.error()));
      index = *name;
    }
    // A table with no "type" key fails at the whole value, before any of its other keys are read.
    if (!index) return std::unexpected(fault_at(value, cursor, sj::missing_field("type")));
    return read_kind_variant(*index, &rest, nullptr, value, cursor);
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    // An empty array has no tag, so it gets the same missing "type" message as a table without
    // one.
    if (items.empty()) {
      return std::unexpected(fault_at(value, cursor, sj::missing_field("type")));
    }
    std::size_t index = 0;
    {
      PathStep step(cursor, index_part(0));
      auto name = read_kind_name(items[0], cursor);
      if (!name) return std::unexpected(std::move(name.error()));
      index = *name;
    }
    // Only the items after the tag are handed on; the tag at position 0 is never read as a field.
    KindValues rest = array_values(value, 1);
    return read_kind_variant(index, nullptr, &rest, value, cursor);
  }
  return std::unexpected(invalid_type(value, cursor, "internally tagged enum RawEntryKind"));
}

template <>
const RecordSpec<RawTimeWindow>& spec_of() {
  using R = RawTimeWindow;
  static const RecordSpec<R> spec{"struct RawTimeWindow",
                                  {
                                      field("days", kRequired, &R::days, read_days),
                                      field("start", kRequired, &R::start, read_string),
                                      field("end", kRequired, &R::end, read_string),
                                  }};
  return spec;
}

template <>
const RecordSpec<RawAvailability>& spec_of() {
  using R = RawAvailability;
  static const RecordSpec<R> spec{
      "struct RawAvailability",
      {
          field("windows", kDefaulted, &R::windows, list_of<RawTimeWindow>(read_as<RawTimeWindow>)),
          field("always", kDefaulted, &R::always, read_bool),
      }};
  return spec;
}

template <>
const RecordSpec<RawLimits>& spec_of() {
  using R = RawLimits;
  static const RecordSpec<R> spec{
      "struct RawLimits",
      {
          field("max_run_seconds", kOptional, &R::max_run_seconds, read_u64),
          field("daily_quota_seconds", kOptional, &R::daily_quota_seconds, read_u64),
          field("cooldown_seconds", kOptional, &R::cooldown_seconds, read_u64),
          field("cooldown_min_session_seconds", kOptional, &R::cooldown_min_session_seconds,
                read_u64),
      }};
  return spec;
}

template <>
const RecordSpec<RawTokens>& spec_of() {
  using R = RawTokens;
  static const RecordSpec<R> spec{
      "struct RawTokens",
      {
          field("from", kDefaulted, &R::from, read_strings),
          field("earn_ratio", kOptional, &R::earn_ratio, read_f64),
          field("minimum_seconds", kOptional, &R::minimum_seconds, read_u64),
          field("max_balance_seconds", kOptional, &R::max_balance_seconds, read_u64),
          field("carry_over", kDefaulted, &R::carry_over, read_bool),
      }};
  return spec;
}

template <>
const RecordSpec<RawGroup>& spec_of() {
  using R = RawGroup;
  static const RecordSpec<R> spec{
      "struct RawGroup",
      {
          field("id", kRequired, &R::id, read_string),
          field("label", kRequired, &R::label, read_string),
          field("availability", kDefaulted, &R::availability, read_as<RawAvailability>),
          field("limits", kDefaulted, &R::limits, read_as<RawLimits>),
          field("tokens", kDefaulted, &R::tokens, read_as<RawTokens>),
      }};
  return spec;
}

template <>
const RecordSpec<RawEntry>& spec_of() {
  using R = RawEntry;
  const auto warnings = list_of<RawWarningThreshold>(read_as<RawWarningThreshold>);
  static const RecordSpec<R> spec{
      "struct RawEntry",
      {
          field("id", kRequired, &R::id, read_string),
          field("label", kRequired, &R::label, read_string),
          field("icon", kOptional, &R::icon, read_string),
          field("kind", kRequired, &R::kind, read_entry_kind),
          field("availability", kDefaulted, &R::availability, read_as<RawAvailability>),
          field("limits", kDefaulted, &R::limits, read_as<RawLimits>),
          field("tokens", kDefaulted, &R::tokens, read_as<RawTokens>),
          field("group", kDefaulted, &R::group, read_string),
          field("warnings", kDefaulted, &R::warnings, warnings),
          field("volume", kDefaulted, &R::volume, read_as<RawVolumeConfig>),
          field("brightness", kDefaulted, &R::brightness, read_as<RawBrightnessConfig>),
          field("disabled", kDefaulted, &R::disabled, read_bool),
          field("disabled_reason", kOptional, &R::disabled_reason, read_string),
          field("internet", kDefaulted, &R::internet, read_as<RawEntryInternet>),
          field("firewall", kDefaulted, &R::firewall, read_as<RawFirewallConfig>),
          field("browser", kDefaulted, &R::browser, read_as<RawBrowserConfig>),
          field("input_compat", kDefaulted, &R::input_compat, deserialize_input_compat_list),
          field("input_compat_options", kDefaulted, &R::input_compat_options,
                read_as<RawInputCompatOptions>),
          field("requires_input", kDefaulted, &R::requires_input, deserialize_input_device_list),
          field("xwayland_native_resolution", kDefaulted, &R::xwayland_native_resolution,
                read_bool),
          field("confirm_on_close", kDefaulted, &R::confirm_on_close, read_bool),
      }};
  return spec;
}

template <>
const RecordSpec<RawConfig>& spec_of() {
  using R = RawConfig;
  static const RecordSpec<R> spec{
      "struct RawConfig",
      {
          field("config_version", kRequired, &R::config_version, read_u32),
          field("service", kDefaulted, &R::service, read_as<RawServiceConfig>, "daemon"),
          field("entries", kDefaulted, &R::entries, list_of<RawEntry>(read_as<RawEntry>)),
          field("groups", kDefaulted, &R::groups, list_of<RawGroup>(read_as<RawGroup>)),
      }};
  return spec;
}

// The auth_token values of the document, so that no error quotes them even
// where the line itself does not name the key (the array form).
std::vector<std::string> secrets_in(const Value& root) {
  std::vector<std::string> out;
  if (!root.is_table()) return out;
  for (const char* service_key : {"service", "daemon"}) {
    const Value* service = root.find(service_key);
    if (service == nullptr || !service->is_table()) continue;
    const Value* api = service->find("management_api");
    if (api == nullptr) continue;
    const Value& v = *api;
    if (v.is_table()) {
      const Value* token = v.find("auth_token");
      if (token != nullptr && token->is_string()) out.push_back(token->as_string());
    } else if (v.is_array() && v.as_array().size() > 4 && v.as_array()[4].is_string()) {
      out.push_back(v.as_array()[4].as_string());
    }
  }
  return out;
}

template <class R>
KnownRecord known(std::string kind = {}) {
  const RecordSpec<R>& spec = spec_of<R>();
  KnownRecord record{spec.expected, std::move(kind), {}};
  for (const auto& field : spec.fields) {
    record.keys.emplace_back(field.key);
    if (!field.alias.empty()) record.keys.emplace_back(field.alias);
  }
  return record;
}

}  // namespace
}  // namespace detail

// Builds a new list on each call from the same specs the reader uses, so a key added to a spec
// shows up here too. Each entry-kind record is tagged with kKindNames in the order
// read_kind_by_index uses.
std::vector<KnownRecord> known_records() {
  using namespace detail;
  return {
      known<RawConfig>(),
      known<RawServiceConfig>(),
      known<RawWarningThreshold>(),
      known<RawVolumeConfig>(),
      known<RawBrightnessConfig>(),
      known<RawAutoBrightnessConfig>(),
      known<RawInternetConfig>(),
      known<RawSteamConfig>(),
      known<RawManagementApiConfig>(),
      known<RawBleManagementConfig>(),
      known<RawDisplayConfig>(),
      known<RawGroup>(),
      known<RawEntry>(),
      known<RawEntryKind::Process>(std::string(kKindNames[0])),
      known<RawEntryKind::Snap>(std::string(kKindNames[1])),
      known<RawEntryKind::Steam>(std::string(kKindNames[2])),
      known<RawEntryKind::Flatpak>(std::string(kKindNames[3])),
      known<RawEntryKind::Vm>(std::string(kKindNames[4])),
      known<RawEntryKind::Media>(std::string(kKindNames[5])),
      known<RawEntryKind::Custom>(std::string(kKindNames[6])),
      known<RawAvailability>(),
      known<RawTimeWindow>(),
      known<RawLimits>(),
      known<RawTokens>(),
      known<RawEntryInternet>(),
      known<RawFirewallConfig>(),
      known<RawBrowserConfig>(),
      known<RawInputCompatOptions>(),
  };
}

// Parse failures are returned as they are. Failures found while reading fields go through
// to_toml_error, along with the text and the auth_token values. Any std::exception thrown during
// parsing or reading becomes a TomlError; other exception types are not caught.
std::expected<RawConfig, TomlError> read_raw_config(std::string_view text) {
  using namespace detail;
  // Text that is not UTF-8 gets one fixed message, whoever called, before
  // the TOML parser sees it.
  if (!kelvarin_util::text::is_valid_utf8(text)) {
    // The same text fills both message fields of the TomlError; the other two are left empty.
    const std::string message = "stream did not contain valid UTF-8";
    return std::unexpected(TomlError{message, "", std::nullopt, message});
  }
  try {
    auto parsed = parse_document(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Value& root = *parsed;
    Cursor cursor;
    // The cursor starts with its root set and nothing else; the readers below move its path and
    // anchor as they descend.
    cursor.root = &root;
    // The root is read by key, like a table, using table_keys(root); RawConfig is never read in
    // the array form.
    auto got = read_fields_from_keys(spec_of<RawConfig>(), table_keys(root), root, cursor);
    if (!got) return std::unexpected(to_toml_error(got.error(), text, secrets_in(root)));
    return std::move(*got);
  } catch (const std::exception& error) {
    // what() fills both message fields here, as in the UTF-8 case.
    return std::unexpected(TomlError{error.what(), "", std::nullopt, error.what()});
  }
}

}  // namespace kelvarin_config::schema
