// Ambient light sensor. Both operations are immediate (no awaiting).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace kelvarin_host_api::light {

class LightSensorError {
 public:
  enum class Kind : std::uint8_t {
    NotAvailable,  // "Ambient light sensor not available: {0}"
    Backend,       // "Backend error: {0}"
    Io,            // "IO error: {0}"
  };
  static LightSensorError not_available(std::string text) {
    return {Kind::NotAvailable, std::move(text)};
  }
  static LightSensorError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static LightSensorError io(std::error_code ec);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  friend bool operator==(const LightSensorError&, const LightSensorError&) = default;

 private:
  LightSensorError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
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
