// Sound volume control. Held through std::shared_ptr; called from request
// handling and daemon tasks at once; implementations guard their own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "kelvarin_util/kind_error.h"

namespace kelvarin_host_api::volume {

enum class VolumeErrorKind : std::uint8_t { NotAvailable, Backend, OutOfRange, Io };
inline constexpr std::string_view kVolumeErrorMessages[] = {
    "Volume control not available: {}", "Backend error: {}", "Volume out of range: {}",
    "IO error: {}"};

class VolumeError
    : public kelvarin_util::kind_error::KindError<VolumeErrorKind, kVolumeErrorMessages> {
 public:
  using Kind = VolumeErrorKind;
  static VolumeError not_available(std::string text) {
    return {Kind::NotAvailable, std::move(text)};
  }
  static VolumeError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static VolumeError out_of_range(std::uint8_t percent) {
    return {Kind::OutOfRange, std::to_string(percent)};
  }
  static VolumeError io(std::error_code ec);  // the system's text; the code is not kept

 private:
  using KindError::KindError;
};

struct VolumeCapabilities {
  std::optional<std::string> backend;  // the sound back end in use
  bool available = false;
  bool supports_mute = false;
  std::uint8_t max_volume = 100;  // the highest percent set_volume accepts
  friend bool operator==(const VolumeCapabilities&, const VolumeCapabilities&) = default;
};

struct VolumeStatus {
  std::uint8_t percent = 0;  // 0-100
  bool muted = false;
  friend bool operator==(const VolumeStatus&, const VolumeStatus&) = default;
};

class VolumeController {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, VolumeError>>;

  virtual ~VolumeController() = default;
  // Fixed when the controller was made.
  virtual const VolumeCapabilities& capabilities() const = 0;
  virtual Result<VolumeStatus> get_status() = 0;
  virtual Result<void> set_volume(std::uint8_t percent) = 0;
  // Reads the status and sets current + step (saturating), capped at
  // capabilities().max_volume. A failed read is returned and nothing is set.
  virtual Result<void> volume_up(std::uint8_t step);
  // Reads the status and sets current - step, not below 0, capped at
  // capabilities().max_volume like volume_up.
  virtual Result<void> volume_down(std::uint8_t step);
  virtual Result<void> toggle_mute() = 0;
  virtual Result<void> set_mute(bool muted) = 0;
};

}  // namespace kelvarin_host_api::volume
