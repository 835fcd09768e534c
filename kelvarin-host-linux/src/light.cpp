/*
 * Finds an IIO ambient-light channel under a devices directory and turns its raw readings into
 * lux. IlluminanceDevice::detect picks a device directory that exposes in_illuminance_raw,
 * preferring one whose name file reads "als", and reads its scale and offset once.
 * LinuxLightSensor::create stores that result, and read_lux then reads the raw file again on each
 * call and applies (raw + offset) * scale through lux_of. A sensor is still returned when nothing
 * is found; its reads then fail as not available.
 */
#include "kelvarin_host_linux/light.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "kelvarin_util/log.h"
#include "kelvarin_util/text.h"
#include "sysfs_file.h"

namespace kelvarin_host_linux::light {
namespace {

namespace fs = std::filesystem;

const kelvarin_util::log::Target& light_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::light");
  return target;
}

}  // namespace

// Reads the file as a single float. Surrounding whitespace is trimmed, and the whole remaining
// text must be consumed. For example " +12.5\n" gives 12.5, while "12abc" or an empty file gives
// nullopt.
std::optional<float> read_f32(const fs::path& path) {
  auto text = detail::read_small_file(path);
  if (!text) return std::nullopt;
  std::string_view number = kelvarin_util::text::trim(*text);
  // from_chars takes a leading "-" but no "+".
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    // Only one leading sign is accepted, so "+-3" or "++3" is rejected rather than read as -3 or
    // 3.
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) return std::nullopt;
  }
  if (number.empty()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for a float reads as infinity, one too small as zero (strtof gives
  // exactly that; from_chars only reports the range error).
  if (ec == std::errc::result_out_of_range && end == number.data() + number.size())
    return std::strtof(std::string(number).c_str(), nullptr);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_name(const fs::path& dir) {
  auto text = detail::read_small_file(dir / "name");
  if (!text) return std::nullopt;
  return std::string(kelvarin_util::text::trim(*text));
}

// Falls back to the first candidate when no device is named "als". The name comes from the name
// file; otherwise the directory's last component is used if it is non-empty valid UTF-8; otherwise
// "illuminance".
std::optional<IlluminanceDevice> IlluminanceDevice::detect(const fs::path& devices_dir) {
  const auto candidates = detail::devices_with(devices_dir, {"in_illuminance_raw"});
  if (candidates.empty()) return std::nullopt;
  auto chosen = std::find_if(candidates.begin(), candidates.end(),
                             [](const fs::path& dir) { return read_name(dir) == "als"; });
  const fs::path& dir = chosen != candidates.end() ? *chosen : candidates.front();

  IlluminanceDevice device;
  device.path = dir;
  if (auto name = read_name(dir)) {
    device.name = *name;
  } else {
    const std::string last = dir.filename().string();
    device.name = !last.empty() && kelvarin_util::text::is_valid_utf8(last) ? last : "illuminance";
  }
  // Without scale or offset files the raw value is taken as lux unchanged (scale 1, offset 0).
  device.scale = read_f32(dir / "in_illuminance_scale").value_or(1.0f);
  device.offset = read_f32(dir / "in_illuminance_offset").value_or(0.0f);
  return device;
}

// Clamps NaN and negative results to 0. For example raw 10, offset -20, scale 0.5 gives -5, so 0
// is returned. Positive infinity passes through unchanged, and read_lux rejects it.
float lux_of(float raw, float offset, float scale) {
  const float lux = (raw + offset) * scale;
  if (std::isnan(lux) || lux < 0.0f) return 0.0f;
  return lux;
}

std::shared_ptr<LinuxLightSensor> LinuxLightSensor::create(const fs::path& devices_dir) {
  std::shared_ptr<LinuxLightSensor> sensor(new LinuxLightSensor());
  // Detection runs only here, so a sensor attached later is not picked up by this object.
  sensor->device_ = IlluminanceDevice::detect(devices_dir);
  if (const auto& device = sensor->device_) {
    sensor->capabilities_ = LightSensorCapabilities{device->name, true};
    light_log().info("Ambient light sensor initialized device={} scale={} offset={}", device->name,
                     device->scale, device->offset);
  } else {
    light_log().debug("No ambient light sensor (IIO illuminance channel) detected");
  }
  return sensor;
}

std::expected<float, LightSensorError> LinuxLightSensor::read_lux() {
  if (!device_) return std::unexpected(LightSensorError::not_available("No ambient light sensor"));
  const fs::path raw_path = device_->path / "in_illuminance_raw";
  auto raw = read_f32(raw_path);
  if (!raw)
    return std::unexpected(LightSensorError::backend("failed to read " + raw_path.string()));
  const float lux = lux_of(*raw, device_->offset, device_->scale);
  // Infinity can reach this point, for example when the raw file holds a number too large for a
  // float and read_f32 returns infinity.
  if (std::isinf(lux)) {
    light_log().warn("Ambient light sensor returned a non-finite reading lux={}", lux);
    return std::unexpected(LightSensorError::backend("non-finite lux reading"));
  }
  return lux;
}

}  // namespace kelvarin_host_linux::light
