// Ambient light sensor. Both operations are immediate (no awaiting).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "kelvarin_util/kind_error.h"

namespace kelvarin_host_api::light {

enum class LightSensorErrorKind : std::uint8_t { NotAvailable, Backend, Io };
inline constexpr std::string_view kLightSensorErrorMessages[] = {
    "Ambient light sensor not available: {}", "Backend error: {}", "IO error: {}"};

class LightSensorError
    : public kelvarin_util::kind_error::KindError<LightSensorErrorKind, kLightSensorErrorMessages> {
 public:
  using Kind = LightSensorErrorKind;
  static LightSensorError not_available(std::string text) {
    return {Kind::NotAvailable, std::move(text)};
  }
  static LightSensorError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static LightSensorError io(std::error_code ec);  // the system's text; the code is not kept

 private:
  using KindError::KindError;
};

struct LightSensorCapabilities {
  std::optional<std::string> device;  // the sensor's name
  bool available = false;
  friend bool operator==(const LightSensorCapabilities&, const LightSensorCapabilities&) = default;
};

class LightSensor {
 public:
  virtual ~LightSensor() = default;
  virtual const LightSensorCapabilities& capabilities() const = 0;
  // The illuminance in lux, never negative.
  virtual std::expected<float, LightSensorError> read_lux() = 0;
};

}  // namespace kelvarin_host_api::light
