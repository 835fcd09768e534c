// Showing a Bluetooth pairing passkey on the device's own screen. The BLE
// pairing agent calls it; the daemon implements it with an overlay program.
// Held through std::shared_ptr and called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin_host_api::pairing {

enum class PairingMethod : std::uint8_t {
  Compare = 0,  // numeric comparison: the phone shows the same number, its user confirms
  Enter = 1,    // passkey entry: the phone's user types the number shown here
};

// The text the overlay gets with --method: "compare" or "enter".
constexpr std::string_view method_text(PairingMethod method) {
  return method == PairingMethod::Compare ? "compare" : "enter";
}

// Identifies one overlay shown by `show`. 0 is never handed out.
using PairingDisplayHandle = std::uint64_t;

class PairingDisplay {
 public:
  virtual ~PairingDisplay() = default;
  // Takes any overlay still on screen away, then shows the passkey for
  // `device` (the peer's address, as given). Never fails: a failure is
  // logged and pairing goes on without a visual. Blocks the caller while
  // the overlay starts. Returns the handle of this overlay, also when it
  // could not be started (a later hide with it then does nothing).
  virtual PairingDisplayHandle show(const std::string& device, std::uint32_t passkey,
                                    PairingMethod method) = 0;
  // Takes the overlay off the screen if it is the one `handle` showed; does
  // nothing when a later show has replaced it (two pairings overlapping) or
  // when it is already gone. Blocks while the overlay is stopped.
  virtual void hide(PairingDisplayHandle handle) = 0;
};

}  // namespace kelvarin_host_api::pairing
