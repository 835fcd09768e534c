#pragma once
// The ambient light sensor: an illuminance channel of the kernel's industrial-I/O devices,
// found once with its calibration (scale, offset), each reading turned into lux.
//
// `create` blocks briefly (a directory scan, a few sysfs reads). `read_lux` is one short sysfs
// read that any thread may call at any time; nothing changes after `create` (a sensor that
// appears later needs a new instance). Log target "kelvarin_host_linux::light".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvarin_host_api/light.h"

namespace kelvarin_host_linux::light {

using kelvarin_host_api::light::LightSensorCapabilities;
using kelvarin_host_api::light::LightSensorError;

inline const std::filesystem::path kIioDevicesDir = "/sys/bus/iio/devices";

// The file's text, trimmed, as a decimal floating-point number (fractions, exponents, and the
// words for infinity and NaN accepted); none when the file cannot be read or holds no number.
std::optional<float> read_f32(const std::filesystem::path& path);

// "<dir>/name", trimmed (possibly empty); none when it cannot be read.
std::optional<std::string> read_name(const std::filesystem::path& dir);

struct IlluminanceDevice {
  std::string name;
  std::filesystem::path path;
  float scale = 1.0f;   // "in_illuminance_scale", 1 when missing or no number
  float offset = 0.0f;  // "in_illuminance_offset", 0 when missing or no number

  // Among the entries of `devices_dir` with a regular file "in_illuminance_raw", in path
  // order: the first whose name file says "als", else the first.
  static std::optional<IlluminanceDevice> detect(const std::filesystem::path& devices_dir);
};

// (raw + offset) x scale, negative and NaN results giving 0. Positive infinity stays.
float lux_of(float raw, float offset, float scale);

class LinuxLightSensor : public kelvarin_host_api::light::LightSensor {
 public:
  static std::shared_ptr<LinuxLightSensor> create(
      const std::filesystem::path& devices_dir = kIioDevicesDir);

  const LightSensorCapabilities& capabilities() const override { return capabilities_; }
  std::expected<float, LightSensorError> read_lux() override;

  const std::optional<IlluminanceDevice>& device() const { return device_; }

 private:
  LinuxLightSensor() = default;

  LightSensorCapabilities capabilities_;
  std::optional<IlluminanceDevice> device_;
};

}  // namespace kelvarin_host_linux::light
