// Stand-ins for device controllers this build does not drive yet (sound
// volume, backlight, ambient light sensor): each reports itself unavailable
// in its capabilities and answers every operation with a NotAvailable error,
// so the management service refuses device requests with a clear message
// instead of pretending. Stateless; any thread.
#pragma once

#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/light.h"
#include "kelvarin_host_api/volume.h"

namespace kelvarind::absent_devices {

class AbsentVolumeController final : public kelvarin_host_api::volume::VolumeController {
 public:
  const kelvarin_host_api::volume::VolumeCapabilities& capabilities() const override;
  Result<kelvarin_host_api::volume::VolumeStatus> get_status() override;
  Result<void> set_volume(std::uint8_t percent) override;
  Result<void> toggle_mute() override;
  Result<void> set_mute(bool muted) override;
};

class AbsentBrightnessController final
    : public kelvarin_host_api::brightness::BrightnessController {
 public:
  const kelvarin_host_api::brightness::BrightnessCapabilities& capabilities() const override;
  Result<kelvarin_host_api::brightness::BrightnessStatus> get_status() override;
  Result<void> set_brightness(std::uint8_t percent) override;
};

class AbsentLightSensor final : public kelvarin_host_api::light::LightSensor {
 public:
  const kelvarin_host_api::light::LightSensorCapabilities& capabilities() const override;
  std::expected<float, kelvarin_host_api::light::LightSensorError> read_lux() override;
};

}  // namespace kelvarind::absent_devices
