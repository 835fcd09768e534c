#pragma once
// The overlay's command line, read into a request, and the texts the overlay shows. The daemon
// is the only caller and always passes the same seven words:
//
//   kelvarin-pairing-display --passkey N --device TEXT --method compare|enter
//
// N is the passkey in plain decimal digits (0 to 999999, no sign, no leading zeros); TEXT is the
// peer as the daemon names it (any bytes, possibly empty). Anything else is refused with the
// usage text. Pure value code.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvarin_pairing_display {

// Exit statuses of the program.
inline constexpr int kExitUsage = 2;       // the command line was refused
inline constexpr int kExitNoDisplay = 1;   // no Wayland compositor with layer surfaces to draw on

inline constexpr std::string_view kUsage =
    "usage: kelvarin-pairing-display --passkey <0..999999> --device <text> "
    "--method compare|enter";

// The longest passkey a Bluetooth pairing uses (six decimal digits).
inline constexpr std::uint32_t kMaxPasskey = 999999;

// Device text longer than this many characters is cut (an address takes 17).
inline constexpr std::size_t kMaxDeviceChars = 48;

enum class Method { Compare, Enter };

struct Request {
  std::uint32_t passkey = 0;
  std::string device;  // exactly as given
  Method method = Method::Compare;
};

// Reads the arguments after the program name; the error says which word is wrong.
std::expected<Request, std::string> parse_arguments(std::span<const std::string_view> args);

// The passkey as the phone shows it: six digits, zero-padded (42 -> "000042").
std::string passkey_text(std::uint32_t passkey);

// The device text as one line of valid UTF-8 for display: invalid bytes become U+FFFD, control
// characters (line breaks, tabs, escapes) become spaces, and beyond kMaxDeviceChars characters
// it is cut and ends in "…". The result is plain text, never markup.
std::string device_line(std::string_view device);

// What the person at the device does with the number.
std::string_view instruction(Method method);

}  // namespace kelvarin_pairing_display
