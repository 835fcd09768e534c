#pragma once
// A ManagementService that records every call and answers what the test put
// in its public settings, for tests of the transports (dispatcher, local
// requests, HTTP, BLE) that must see which operation ran with which
// arguments, and that nothing ran for a refused request. Loop thread only.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_api/events.h"
#include "kelvarin_management/service.h"

namespace kelvarin_testsupport {

namespace mgmt = kelvarin_management::service;

class RecordingManagementService : public mgmt::ManagementService {
 public:
  // The event bus that subscribe_events hands receivers of (capacity 256).
  explicit RecordingManagementService(boost::asio::any_io_executor executor);

  // One call: the operation's name and its arguments as a JSON object in
  // their JSON forms ({"id":"a","at":"2025-06-01T10:00:00+02:00"}; enums by
  // name, absent optionals as null).
  struct Call {
    std::string operation;
    nlohmann::json args;
  };
  std::vector<Call> calls;

  // Settings: what every call answers. When `error` is set, every operation
  // that can fail fails with it (the others answer as usual).
  std::optional<mgmt::ManagementError> error;
  mgmt::HealthStatus health_status{true, true, true, true, true};
  mgmt::ServiceStateSnapshot state;
  std::vector<mgmt::EntryView> entries;
  mgmt::EntryView entry;
  std::vector<mgmt::GroupView> groups;
  std::optional<mgmt::SessionInfo> session;
  mgmt::LaunchOutcome launch_outcome{mgmt::LaunchOutcome::Denied{}};
  std::optional<mgmt::LocalDateTime> new_deadline;
  std::vector<mgmt::DailyOverride> overrides;
  std::optional<mgmt::DailyOverride> found_override;
  mgmt::DailyOverride stored_override;
  bool deleted = false;
  mgmt::TokenStatus token_status;
  std::vector<mgmt::UsageStat> usage;
  mgmt::VolumeInfo volume;
  mgmt::BrightnessInfo brightness;
  double hud_scale = 1.0;
  mgmt::DisplayState display;
  std::uint64_t entry_count = 0;
  std::vector<mgmt::WindowInfo> windows;
  kelvarin_api::channels::EventBus event_bus;

  // The names of the operations called so far, in order.
  std::vector<std::string> operations() const;

  mgmt::Awaitable<mgmt::HealthStatus> health() override;
  mgmt::Awaitable<mgmt::ServiceStateSnapshot> service_state() override;
  mgmt::Awaitable<std::vector<mgmt::EntryView>> list_entries(mgmt::LocalDateTime at) override;
  mgmt::Op<mgmt::EntryView> get_entry(mgmt::EntryId id, mgmt::LocalDateTime at) override;
  mgmt::Awaitable<std::vector<mgmt::GroupView>> list_groups(mgmt::LocalDateTime at) override;
  mgmt::Awaitable<std::optional<mgmt::SessionInfo>> current_session() override;
  mgmt::Op<mgmt::LaunchOutcome> launch(mgmt::EntryId id) override;
  mgmt::Op<void> stop_current(mgmt::StopMode mode) override;
  mgmt::Op<std::optional<mgmt::LocalDateTime>> extend_current(std::int64_t seconds) override;
  mgmt::Op<std::vector<mgmt::DailyOverride>> list_overrides(mgmt::LocalDate date) override;
  mgmt::Op<std::optional<mgmt::DailyOverride>> get_override(mgmt::LimitSubject subject,
                                                            mgmt::LocalDate date) override;
  mgmt::Op<mgmt::DailyOverride> upsert_override(
      mgmt::LimitSubject subject, mgmt::LocalDate date, std::optional<bool> availability,
      std::optional<std::int64_t> quota_delta_seconds) override;
  mgmt::Op<bool> delete_override(mgmt::LimitSubject subject, mgmt::LocalDate date) override;
  mgmt::Op<mgmt::TokenStatus> adjust_tokens(mgmt::LimitSubject subject,
                                            std::int64_t delta_seconds) override;
  mgmt::Op<std::vector<mgmt::UsageStat>> usage_all(mgmt::LocalDate from,
                                                   mgmt::LocalDate to) override;
  mgmt::Op<std::vector<mgmt::UsageStat>> usage_entry(mgmt::EntryId id, mgmt::LocalDate from,
                                                     mgmt::LocalDate to) override;
  mgmt::Op<mgmt::VolumeInfo> get_volume() override;
  mgmt::Op<mgmt::VolumeInfo> set_volume(std::uint8_t percent) override;
  mgmt::Op<mgmt::VolumeInfo> set_mute(bool muted) override;
  mgmt::Op<mgmt::VolumeInfo> volume_up(std::uint8_t step) override;
  mgmt::Op<mgmt::VolumeInfo> volume_down(std::uint8_t step) override;
  mgmt::Op<mgmt::VolumeInfo> toggle_mute() override;
  mgmt::Op<mgmt::BrightnessInfo> get_brightness() override;
  mgmt::Op<mgmt::BrightnessInfo> set_brightness(std::uint8_t percent) override;
  mgmt::Op<mgmt::BrightnessInfo> brightness_up(std::uint8_t step) override;
  mgmt::Op<mgmt::BrightnessInfo> brightness_down(std::uint8_t step) override;
  mgmt::Op<mgmt::BrightnessInfo> set_auto_brightness(bool enabled) override;
  mgmt::Op<mgmt::BrightnessInfo> toggle_auto_brightness() override;
  mgmt::Awaitable<double> get_hud_scale() override;
  mgmt::Awaitable<mgmt::DisplayState> get_display_state() override;
  mgmt::Awaitable<mgmt::DisplayState> set_display_mode(mgmt::DisplayMode mode) override;
  mgmt::Awaitable<void> ping() override;
  mgmt::Op<std::uint64_t> reload_config() override;
  mgmt::Awaitable<void> logout() override;
  mgmt::Op<std::vector<mgmt::WindowInfo>> list_windows() override;
  mgmt::Op<void> act_on_window(std::uint64_t id, mgmt::WindowAction action) override;
  mgmt::EventReceiver subscribe_events() override;

 private:
  void record(std::string operation, nlohmann::json args = nlohmann::json::object());
};

}  // namespace kelvarin_testsupport
