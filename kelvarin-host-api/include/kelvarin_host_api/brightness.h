// Screen backlight control. Held through std::shared_ptr; called from
// request handling and the automatic-brightness task at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "kelvarin_util/kind_error.h"

namespace kelvarin_host_api::brightness {

// The message templates are listed in the same order as these kinds, one "{}" each, filled with
// the error's text.
enum class BrightnessErrorKind : std::uint8_t { NotAvailable, Backend, OutOfRange, Io };
inline constexpr std::string_view kBrightnessErrorMessages[] = {
    "Brightness control not available: {}", "Backend error: {}", "Brightness out of range: {}",
    "IO error: {}"};

class BrightnessError
    : public kelvarin_util::kind_error::KindError<BrightnessErrorKind, kBrightnessErrorMessages> {
 public:
  using Kind = BrightnessErrorKind;
  static BrightnessError not_available(std::string text) {
    return {Kind::NotAvailable, std::move(text)};
  }
  static BrightnessError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  // The text is the decimal number, since uint8_t promotes to int in std::to_string: 150 gives
  // "Brightness out of range: 150".
  static BrightnessError out_of_range(std::uint8_t percent) {
    return {Kind::OutOfRange, std::to_string(percent)};
  }
  static BrightnessError io(std::error_code ec);  // the system's text; the code is not kept

 private:
  using KindError::KindError;
};

struct BrightnessCapabilities {
  std::optional<std::string> backend;  // the tool that sets the backlight
  std::optional<std::string> device;   // the backlight device
  bool available = false;
  friend bool operator==(const BrightnessCapabilities&, const BrightnessCapabilities&) = default;
};

struct BrightnessStatus {
  std::uint8_t percent = 0;  // 0-100
  friend bool operator==(const BrightnessStatus&, const BrightnessStatus&) = default;
};

// Each call returns an awaitable to co_await, whose result is the value or a BrightnessError.
class BrightnessController {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, BrightnessError>>;

  virtual ~BrightnessController() = default;
  virtual const BrightnessCapabilities& capabilities() const = 0;
  virtual Result<BrightnessStatus> get_status() = 0;
  // A std::uint8_t admits 101 to 255, beyond the 0-100 that BrightnessStatus holds; out_of_range
  // carries such a value.
  virtual Result<void> set_brightness(std::uint8_t percent) = 0;
};

}  // namespace kelvarin_host_api::brightness
