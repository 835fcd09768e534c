/*
 * Implements the volume, brightness and light-sensor interfaces for a build that drives none of
 * these devices. Each capabilities() returns a fixed record, and every query or command fails with
 * a not_available error that carries one of three fixed reasons. The objects hold no state, so
 * every call gives the same answer whatever came before it.
 */
#include "kelvarind/absent_devices.h"

namespace kelvarind::absent_devices {

namespace volume = kelvarin_host_api::volume;
namespace brightness = kelvarin_host_api::brightness;
namespace light = kelvarin_host_api::light;

namespace {
// One reason text per device kind, shared by every failing call of that kind.
constexpr const char* kNoSound = "no sound back end is driven by this build";
constexpr const char* kNoBacklight = "no backlight is driven by this build";
constexpr const char* kNoSensor = "no light sensor is read by this build";
}  // namespace

const volume::VolumeCapabilities& AbsentVolumeController::capabilities() const {
  // Built once on the first call and returned by reference, so the reference stays valid for the
  // rest of the program.
  static const volume::VolumeCapabilities caps{std::nullopt, false, false, 100};
  return caps;
}
AbsentVolumeController::Result<volume::VolumeStatus> AbsentVolumeController::get_status() {
  // co_return makes this a coroutine, as the interface expects; it awaits nothing before yielding
  // the error.
  co_return std::unexpected(volume::VolumeError::not_available(kNoSound));
}
AbsentVolumeController::Result<void> AbsentVolumeController::set_volume(std::uint8_t) {
  // The requested level is ignored and nothing is stored.
  co_return std::unexpected(volume::VolumeError::not_available(kNoSound));
}
AbsentVolumeController::Result<void> AbsentVolumeController::toggle_mute() {
  co_return std::unexpected(volume::VolumeError::not_available(kNoSound));
}
AbsentVolumeController::Result<void> AbsentVolumeController::set_mute(bool) {
  co_return std::unexpected(volume::VolumeError::not_available(kNoSound));
}

const brightness::BrightnessCapabilities& AbsentBrightnessController::capabilities() const {
  static const brightness::BrightnessCapabilities caps{std::nullopt, std::nullopt, false};
  return caps;
}
AbsentBrightnessController::Result<brightness::BrightnessStatus>
AbsentBrightnessController::get_status() {
  co_return std::unexpected(brightness::BrightnessError::not_available(kNoBacklight));
}
AbsentBrightnessController::Result<void> AbsentBrightnessController::set_brightness(std::uint8_t) {
  co_return std::unexpected(brightness::BrightnessError::not_available(kNoBacklight));
}

const light::LightSensorCapabilities& AbsentLightSensor::capabilities() const {
  static const light::LightSensorCapabilities caps{std::nullopt, false};
  return caps;
}
// Unlike the controllers' methods, the sensor read is not a coroutine and returns the error
// directly.
std::expected<float, light::LightSensorError> AbsentLightSensor::read_lux() {
  return std::unexpected(light::LightSensorError::not_available(kNoSensor));
}

}  // namespace kelvarind::absent_devices
