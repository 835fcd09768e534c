#pragma once
// The Bluetooth pairing passkey on the device's own screen: the overlay program
// "kelvarin-pairing-display" (found through the daemon's PATH), run as a child with the passkey,
// the peer's address and the method on its command line, and killed to take it away. At most
// one overlay runs; a new `show` replaces the old one.
//
// Threading: `show` and `hide` block the calling thread while they start, kill or reap the
// child (short), so they belong on the daemon's blocking pool, never the loop thread (the BLE
// pairing agent runs both there). Any thread may call them, one at a time (a mutex is held
// across each call, so two overlapping shows still leave one overlay). The overlay is a tied
// child (kelvarin_host_linux::command::start_tied, in the daemon's process group): it gets
// SIGKILL when the daemon ends, however it ends, whichever thread started it. The passkey is
// passed on the overlay's command line (readable in /proc by any local user while the overlay
// runs) and never logged. Destroying the display kills and reaps the overlay. Log target
// "kelvarind::pairing_display".

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_host_api/pairing.h"

namespace kelvarin_devices::pairing_display {

using kelvarin_host_api::pairing::PairingDisplayHandle;
using kelvarin_host_api::pairing::PairingMethod;

inline constexpr const char* kOverlayProgram = "kelvarin-pairing-display";

// "kelvarin-pairing-display" "--passkey" <decimal> "--device" <device> "--method" <method>.
std::vector<std::string> overlay_command(const std::string& device, std::uint32_t passkey,
                                         PairingMethod method);

class SwayPairingDisplay : public kelvarin_host_api::pairing::PairingDisplay {
 public:
  SwayPairingDisplay() = default;
  ~SwayPairingDisplay() override;
  SwayPairingDisplay(const SwayPairingDisplay&) = delete;
  SwayPairingDisplay& operator=(const SwayPairingDisplay&) = delete;

  PairingDisplayHandle show(const std::string& device, std::uint32_t passkey,
                            PairingMethod method) override;
  void hide(PairingDisplayHandle handle) override;

  // The running overlay's process id, if any (for the daemon's own checks and tests).
  std::optional<pid_t> overlay_pid();

 private:
  struct Overlay {
    PairingDisplayHandle handle = 0;
    pid_t pid = -1;
  };
  // Kills and reaps the overlay in the slot, if any; the caller holds `mutex_`.
  void stop_locked();

  std::mutex mutex_;
  std::optional<Overlay> slot_;
  PairingDisplayHandle next_handle_ = 1;
};

}  // namespace kelvarin_devices::pairing_display
