/*
 * Records each management operation's name and arguments as JSON in calls, then answers from
 * public fields the test set beforehand. Operations returning mgmt::Op fail with the configured
 * error when one is set; plain Awaitable operations ignore it and answer their field. Several
 * operations share one field, such as volume, brightness and usage, so each of them answers the
 * same canned value. Subscribers obtained through subscribe_events all share the event bus made on
 * the given executor.
 */
#include "kelvarin_testsupport/recording_service.h"

#include <utility>

namespace kelvarin_testsupport {

namespace api = kelvarin_api::types;
using nlohmann::json;

namespace {

// Maps an empty optional to JSON null and otherwise to its value, so recorded arguments keep
// absent apart from false or zero.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

RecordingManagementService::RecordingManagementService(boost::asio::any_io_executor executor)
    : event_bus(kelvarin_api::channels::make_event_bus(std::move(executor))) {}

// Appends in call order; nothing in this file removes entries, so calls holds every call since
// construction unless a test clears it.
void RecordingManagementService::record(std::string operation, json args) {
  calls.push_back({std::move(operation), std::move(args)});
}

// Drops the arguments, e.g. health() then launch(7) gives {"health", "launch"}.
std::vector<std::string> RecordingManagementService::operations() const {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.operation);
  return out;
}

// Answers `value`, or the configured error.
#define ANSWER(value)                             \
  do {                                            \
    if (error) co_return std::unexpected(*error); \
    co_return value;                              \
  } while (0)

mgmt::Awaitable<mgmt::HealthStatus> RecordingManagementService::health() {
  record("health");
  co_return health_status;
}

mgmt::Awaitable<mgmt::ServiceStateSnapshot> RecordingManagementService::service_state() {
  record("service_state");
  co_return state;
}

mgmt::Awaitable<std::vector<mgmt::EntryView>> RecordingManagementService::list_entries(
    mgmt::LocalDateTime at) {
  record("list_entries", {{"at", at}});
  co_return entries;
}

mgmt::Op<mgmt::EntryView> RecordingManagementService::get_entry(mgmt::EntryId id,
                                                                mgmt::LocalDateTime at) {
  record("get_entry", {{"id", id}, {"at", at}});
  // The call is recorded before the error check, so failed calls still appear in calls.
  ANSWER(entry);
}

mgmt::Awaitable<std::vector<mgmt::GroupView>> RecordingManagementService::list_groups(
    mgmt::LocalDateTime at) {
  record("list_groups", {{"at", at}});
  co_return groups;
}

mgmt::Awaitable<std::optional<mgmt::SessionInfo>> RecordingManagementService::current_session() {
  record("current_session");
  co_return session;
}

mgmt::Op<mgmt::LaunchOutcome> RecordingManagementService::launch(mgmt::EntryId id) {
  record("launch", {{"id", id}});
  ANSWER(launch_outcome);
}

mgmt::Op<void> RecordingManagementService::stop_current(mgmt::StopMode mode) {
  // Enums are recorded by api::name rather than as numbers, so tests match on the readable name.
  record("stop_current", {{"mode", api::name(mode)}});
  // ANSWER needs a value, so for Op<void> the error check is written out and success is an empty
  // expected.
  if (error) co_return std::unexpected(*error);
  co_return std::expected<void, mgmt::ManagementError>{};
}

mgmt::Op<std::optional<mgmt::LocalDateTime>> RecordingManagementService::extend_current(
    std::int64_t seconds) {
  record("extend_current", {{"seconds", seconds}});
  ANSWER(new_deadline);
}

mgmt::Op<std::vector<mgmt::DailyOverride>> RecordingManagementService::list_overrides(
    mgmt::LocalDate date) {
  record("list_overrides", {{"date", date}});
  ANSWER(overrides);
}

mgmt::Op<std::optional<mgmt::DailyOverride>> RecordingManagementService::get_override(
    mgmt::LimitSubject subject, mgmt::LocalDate date) {
  // The subject is recorded under the key "id", as in the other override and token operations.
  record("get_override", {{"id", subject}, {"date", date}});
  ANSWER(found_override);
}

mgmt::Op<mgmt::DailyOverride> RecordingManagementService::upsert_override(
    mgmt::LimitSubject subject, mgmt::LocalDate date, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  // An unset optional is recorded as null, e.g. availability unset and quota_delta_seconds 600
  // gives {"availability": null, "quota_delta_seconds": 600}.
  record("upsert_override", {{"id", subject},
                             {"date", date},
                             {"availability", opt(availability)},
                             {"quota_delta_seconds", opt(quota_delta_seconds)}});
  ANSWER(stored_override);
}

mgmt::Op<bool> RecordingManagementService::delete_override(mgmt::LimitSubject subject,
                                                           mgmt::LocalDate date) {
  record("delete_override", {{"id", subject}, {"date", date}});
  ANSWER(deleted);
}

mgmt::Op<mgmt::TokenStatus> RecordingManagementService::adjust_tokens(mgmt::LimitSubject subject,
                                                                      std::int64_t delta_seconds) {
  record("adjust_tokens", {{"id", subject}, {"delta_seconds", delta_seconds}});
  ANSWER(token_status);
}

mgmt::Op<std::vector<mgmt::UsageStat>> RecordingManagementService::usage_all(mgmt::LocalDate from,
                                                                             mgmt::LocalDate to) {
  record("usage_all", {{"from", from}, {"to", to}});
  ANSWER(usage);
}

mgmt::Op<std::vector<mgmt::UsageStat>> RecordingManagementService::usage_entry(mgmt::EntryId id,
                                                                               mgmt::LocalDate from,
                                                                               mgmt::LocalDate to) {
  record("usage_entry", {{"id", id}, {"from", from}, {"to", to}});
  // Shares the usage field with usage_all, so both answer the same list whatever the id or dates.
  ANSWER(usage);
}

mgmt::Op<mgmt::VolumeInfo> RecordingManagementService::get_volume() {
  record("get_volume");
  ANSWER(volume);
}

mgmt::Op<mgmt::VolumeInfo> RecordingManagementService::set_volume(std::uint8_t percent) {
  // Setters do not change volume: set_volume(80) still answers whatever the test put in volume.
  record("set_volume", {{"percent", percent}});
  ANSWER(volume);
}

mgmt::Op<mgmt::VolumeInfo> RecordingManagementService::set_mute(bool muted) {
  record("set_mute", {{"muted", muted}});
  ANSWER(volume);
}

mgmt::Op<mgmt::VolumeInfo> RecordingManagementService::volume_up(std::uint8_t step) {
  record("volume_up", {{"step", step}});
  ANSWER(volume);
}

mgmt::Op<mgmt::VolumeInfo> RecordingManagementService::volume_down(std::uint8_t step) {
  record("volume_down", {{"step", step}});
  ANSWER(volume);
}

mgmt::Op<mgmt::VolumeInfo> RecordingManagementService::toggle_mute() {
  record("toggle_mute");
  ANSWER(volume);
}

mgmt::Op<mgmt::BrightnessInfo> RecordingManagementService::get_brightness() {
  record("get_brightness");
  ANSWER(brightness);
}

mgmt::Op<mgmt::BrightnessInfo> RecordingManagementService::set_brightness(std::uint8_t percent) {
  record("set_brightness", {{"percent", percent}});
  ANSWER(brightness);
}

mgmt::Op<mgmt::BrightnessInfo> RecordingManagementService::brightness_up(std::uint8_t step) {
  record("brightness_up", {{"step", step}});
  ANSWER(brightness);
}

mgmt::Op<mgmt::BrightnessInfo> RecordingManagementService::brightness_down(std::uint8_t step) {
  record("brightness_down", {{"step", step}});
  ANSWER(brightness);
}

mgmt::Op<mgmt::BrightnessInfo> RecordingManagementService::set_auto_brightness(bool enabled) {
  record("set_auto_brightness", {{"enabled", enabled}});
  ANSWER(brightness);
}

mgmt::Op<mgmt::BrightnessInfo> RecordingManagementService::toggle_auto_brightness() {
  record("toggle_auto_brightness");
  ANSWER(brightness);
}

mgmt::Awaitable<double> RecordingManagementService::get_hud_scale() {
  record("get_hud_scale");
  co_return hud_scale;
}

mgmt::Awaitable<mgmt::DisplayState> RecordingManagementService::get_display_state() {
  record("get_display_state");
  co_return display;
}

mgmt::Awaitable<mgmt::DisplayState> RecordingManagementService::set_display_mode(
    mgmt::DisplayMode mode) {
  record("set_display_mode", {{"mode", api::name(mode)}});
  // The mode is only recorded; display is answered unchanged.
  co_return display;
}

mgmt::Awaitable<void> RecordingManagementService::ping() {
  record("ping");
  co_return;
}

mgmt::Op<std::uint64_t> RecordingManagementService::reload_config() {
  record("reload_config");
  // Answers entry_count, which is set apart from entries and need not match its size.
  ANSWER(entry_count);
}

mgmt::Awaitable<void> RecordingManagementService::logout() {
  record("logout");
  co_return;
}

mgmt::Op<std::vector<mgmt::WindowInfo>> RecordingManagementService::list_windows() {
  record("list_windows");
  ANSWER(windows);
}

mgmt::Op<void> RecordingManagementService::act_on_window(std::uint64_t id,
                                                         mgmt::WindowAction action) {
  record("act_on_window", {{"id", id}, {"action", api::name(action)}});
  if (error) co_return std::unexpected(*error);
  co_return std::expected<void, mgmt::ManagementError>{};
}

mgmt::EventReceiver RecordingManagementService::subscribe_events() {
  record("subscribe_events");
  // Records the subscription, then hands back a receiver from the shared bus.
  return event_bus.subscribe();
}

}  // namespace kelvarin_testsupport
