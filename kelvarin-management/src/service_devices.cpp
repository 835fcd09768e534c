// Volume, brightness, HUD scale, display mode and windows.
#include <algorithm>
#include <utility>

#include "kelvarin_core/engine.h"
#include "kelvarin_management/service.h"
#include "log.h"

namespace kelvarin_management::service {

namespace events = kelvarin_api::events;
using kelvarin_core::engine::CoreEngine;

namespace {

// Entry of the session now running, or null when there is no session or its plan's entry id is not
// found in the current policy; callers here hold the engine lock.
const kelvarin_config::policy::Entry* running_entry(const CoreEngine& engine) {
  const auto& session = engine.current_session();
  if (!session) return nullptr;
  return engine.policy().get_entry(session->plan.entry_id);
}

template <class E>
ManagementError device_failure(const E& error) {
  return ManagementError::internal(error.message());
}

const char* const kVolumeForbidden = "Volume changes are not allowed";
const char* const kMuteForbidden = "Mute toggle is not allowed";
const char* const kBrightnessForbidden = "Brightness changes are not allowed";

}  // namespace

VolumeRestrictions resolve_volume_restrictions(const CoreEngine& engine) {
  const auto* entry = running_entry(engine);
  // An entry's restrictions, when set, replace the service-wide ones as a whole; fields are not
  // merged.
  if (entry && entry->volume) return *entry->volume;
  return engine.policy().service.volume;
}

BrightnessRestrictions resolve_brightness_restrictions(const CoreEngine& engine) {
  const auto* entry = running_entry(engine);
  // Same rule as volume: a running entry's brightness restrictions win over the service defaults.
  if (entry && entry->brightness) return *entry->brightness;
  return engine.policy().service.brightness;
}

Awaitable<VolumeRestrictions> DefaultManagementService::volume_restrictions() {
  // The lock is dropped on return, so the device call that follows runs without it, and the
  // restrictions may change in between.
  auto lock = co_await parts_.engine_lock->lock();
  co_return resolve_volume_restrictions(*parts_.engine);
}

Awaitable<BrightnessRestrictions> DefaultManagementService::brightness_restrictions() {
  auto lock = co_await parts_.engine_lock->lock();
  co_return resolve_brightness_restrictions(*parts_.engine);
}

// ---- volume ----

Op<VolumeInfo> DefaultManagementService::get_volume() {
  VolumeRestrictions restrictions = co_await volume_restrictions();
  auto status = co_await parts_.volume->get_status();
  if (!status) co_return std::unexpected(device_failure(status.error()));
  const auto& caps = parts_.volume->capabilities();
  co_return VolumeInfo{status->percent, status->muted, caps.available, caps.backend,
                       std::move(restrictions)};
}

Op<VolumeInfo> DefaultManagementService::broadcast_volume_change() {
  // The level is re-read from the device after a change, so the event and the answer carry what
  // the device reports, not what was requested.
  auto status = co_await parts_.volume->get_status();
  if (!status) co_return std::unexpected(device_failure(status.error()));
  publish(events::payload::VolumeChanged{status->percent, status->muted});
  // Restrictions are read after publishing, under a separate engine lock.
  VolumeRestrictions restrictions = co_await volume_restrictions();
  const auto& caps = parts_.volume->capabilities();
  co_return VolumeInfo{status->percent, status->muted, caps.available, caps.backend,
                       std::move(restrictions)};
}

Op<VolumeInfo> DefaultManagementService::set_volume(std::uint8_t percent) {
  const VolumeRestrictions restrictions = co_await volume_restrictions();
  if (!restrictions.allow_change) {
    co_return std::unexpected(ManagementError::forbidden(kVolumeForbidden));
  }
  // A requested percent outside the allowed range is clamped rather than refused.
  auto set = co_await parts_.volume->set_volume(restrictions.clamp_volume(percent));
  if (!set) co_return std::unexpected(device_failure(set.error()));
  co_return co_await broadcast_volume_change();
}

Op<VolumeInfo> DefaultManagementService::volume_up(std::uint8_t step) {
  const VolumeRestrictions restrictions = co_await volume_restrictions();
  if (!restrictions.allow_change) {
    co_return std::unexpected(ManagementError::forbidden(kVolumeForbidden));
  }
  // A relative step stays inside the administrator's bounds like an
  // absolute one, so the target is computed here and set as a level.
  auto status = co_await parts_.volume->get_status();
  if (!status) co_return std::unexpected(device_failure(status.error()));
  // The device's max_volume caps the raise, with a negative value treated as 0; e.g. level 90,
  // step 20 and max 100 give 100 before clamp_volume.
  const int ceiling = parts_.volume->capabilities().max_volume;
  const int raised = std::min(int{status->percent} + int{step}, std::max(ceiling, 0));
  // Capping at 255 keeps the cast to uint8_t from wrapping when max_volume is above that.
  const auto target = restrictions.clamp_volume(static_cast<std::uint8_t>(std::min(raised, 255)));
  auto set = co_await parts_.volume->set_volume(target);
  if (!set) co_return std::unexpected(device_failure(set.error()));
  co_return co_await broadcast_volume_change();
}

Op<VolumeInfo> DefaultManagementService::volume_down(std::uint8_t step) {
  const VolumeRestrictions restrictions = co_await volume_restrictions();
  if (!restrictions.allow_change) {
    co_return std::unexpected(ManagementError::forbidden(kVolumeForbidden));
  }
  auto status = co_await parts_.volume->get_status();
  if (!status) co_return std::unexpected(device_failure(status.error()));
  // Floored at 0 so the cast cannot wrap: level 5 and step 10 give 0 before clamp_volume.
  const int lowered = std::max(int{status->percent} - int{step}, 0);
  const auto target = restrictions.clamp_volume(static_cast<std::uint8_t>(lowered));
  auto set = co_await parts_.volume->set_volume(target);
  if (!set) co_return std::unexpected(device_failure(set.error()));
  co_return co_await broadcast_volume_change();
}

Op<VolumeInfo> DefaultManagementService::set_mute(bool muted) {
  const VolumeRestrictions restrictions = co_await volume_restrictions();
  // Mute is gated by allow_mute alone; allow_change is not checked.
  if (!restrictions.allow_mute)
    co_return std::unexpected(ManagementError::forbidden(kMuteForbidden));
  auto set = co_await parts_.volume->set_mute(muted);
  if (!set) co_return std::unexpected(device_failure(set.error()));
  co_return co_await broadcast_volume_change();
}

Op<VolumeInfo> DefaultManagementService::toggle_mute() {
  const VolumeRestrictions restrictions = co_await volume_restrictions();
  if (!restrictions.allow_mute)
    co_return std::unexpected(ManagementError::forbidden(kMuteForbidden));
  // The backend flips the state itself; the new state reaches the caller through the re-read in
  // broadcast_volume_change.
  auto toggled = co_await parts_.volume->toggle_mute();
  if (!toggled) co_return std::unexpected(device_failure(toggled.error()));
  co_return co_await broadcast_volume_change();
}

// ---- brightness ----

Awaitable<std::pair<bool, bool>> DefaultManagementService::auto_status() {
  // Without a light sensor, auto-brightness reports unavailable and disabled, and its shared state
  // is neither locked nor read.
  if (!parts_.light_sensor) co_return std::pair{false, false};
  // Auto-brightness state has its own mutex, separate from the engine lock.
  auto lock = co_await parts_.auto_brightness->mutex.lock();
  co_return std::pair{true, parts_.auto_brightness->state.enabled};
}

Op<BrightnessInfo> DefaultManagementService::get_brightness() {
  BrightnessRestrictions restrictions = co_await brightness_restrictions();
  const auto [auto_available, auto_enabled] = co_await auto_status();
  auto status = co_await parts_.brightness->get_status();
  const auto& caps = parts_.brightness->capabilities();
  // A status failure is an error only when the device claims a backlight; otherwise it is answered
  // as unavailable at 0 percent.
  if (!status && caps.available) co_return std::unexpected(device_failure(status.error()));
  // A device without a backlight answers, showing it has none.
  const std::uint8_t percent = status ? status->percent : 0;
  const bool available = status ? caps.available : false;
  co_return BrightnessInfo{
      percent,        available,   caps.backend, caps.device, std::move(restrictions),
      auto_available, auto_enabled};
}

Op<BrightnessInfo> DefaultManagementService::broadcast_brightness_change() {
  auto status = co_await parts_.brightness->get_status();
  // Unlike get_brightness, any status failure here is an error.
  if (!status) co_return std::unexpected(device_failure(status.error()));
  const auto [auto_available, auto_enabled] = co_await auto_status();
  // The event carries the auto-enabled flag read just before it.
  publish(events::payload::BrightnessChanged{status->percent, auto_enabled});
  BrightnessRestrictions restrictions = co_await brightness_restrictions();
  const auto& caps = parts_.brightness->capabilities();
  co_return BrightnessInfo{status->percent,         caps.available, caps.backend, caps.device,
                           std::move(restrictions), auto_available, auto_enabled};
}

Awaitable<void> DefaultManagementService::register_manual_override() {
  // The current lux is stored as manual_override only when a sensor exists and auto-brightness is
  // enabled.
  if (!parts_.light_sensor) co_return;
  auto lock = co_await parts_.auto_brightness->mutex.lock();
  auto& state = parts_.auto_brightness->state;
  if (!state.enabled) co_return;
  auto lux = parts_.light_sensor->read_lux();
  // A failed lux read is logged at debug and dropped, so the brightness change still succeeds and
  // broadcasts.
  if (!lux) {
    detail::service_log().debug("auto-brightness: manual-override lux read failed error={}",
                                lux.error().message());
    co_return;
  }
  state.manual_override = *lux;
}

Op<BrightnessInfo> DefaultManagementService::set_brightness(std::uint8_t percent) {
  const BrightnessRestrictions restrictions = co_await brightness_restrictions();
  if (!restrictions.allow_change) {
    co_return std::unexpected(ManagementError::forbidden(kBrightnessForbidden));
  }
  auto set = co_await parts_.brightness->set_brightness(restrictions.clamp_brightness(percent));
  if (!set) co_return std::unexpected(device_failure(set.error()));
  // Recorded after the device accepted the new level and before the broadcast; a failed set
  // records nothing.
  co_await register_manual_override();
  co_return co_await broadcast_brightness_change();
}

Op<BrightnessInfo> DefaultManagementService::brightness_up(std::uint8_t step) {
  // The current level comes from get_brightness, so a device without a backlight starts from 0
  // rather than failing here.
  auto current = co_await get_brightness();
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Capped at 100; e.g. 95 plus 10 sends 100, and set_brightness then checks allow_change and
  // clamps it.
  const int raised = std::min(int{current->percent} + int{step}, 100);
  co_return co_await set_brightness(static_cast<std::uint8_t>(raised));
}

Op<BrightnessInfo> DefaultManagementService::brightness_down(std::uint8_t step) {
  auto current = co_await get_brightness();
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Floored at 0, e.g. 3 minus 5 sends 0; restrictions are applied by set_brightness.
  const int lowered = std::max(int{current->percent} - int{step}, 0);
  co_return co_await set_brightness(static_cast<std::uint8_t>(lowered));
}

// ---- display and windows ----

Awaitable<double> DefaultManagementService::get_hud_scale() {
  co_return co_await parts_.hidpi->factor();
}

Awaitable<DisplayState> DefaultManagementService::get_display_state() {
  co_return co_await parts_.display->state();
}

Awaitable<DisplayState> DefaultManagementService::set_display_mode(DisplayMode mode) {
  // Display mode changes check no restrictions and publish no event; the display's resulting state
  // is returned.
  co_return co_await parts_.display->set_mode(mode);
}

Op<std::vector<WindowInfo>> DefaultManagementService::list_windows() {
  // Window listing and window actions go to the host without restriction checks or events.
  auto windows = co_await parts_.host->list_windows();
  if (!windows) co_return std::unexpected(device_failure(windows.error()));
  co_return std::move(*windows);
}

Op<void> DefaultManagementService::act_on_window(std::uint64_t id, WindowAction action) {
  auto done = co_await parts_.host->act_on_window(id, action);
  if (!done) co_return std::unexpected(device_failure(done.error()));
  // An empty expected signals success with no value.
  co_return std::expected<void, ManagementError>{};
}

}  // namespace kelvarin_management::service
