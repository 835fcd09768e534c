/*
 * Shows a pairing passkey by launching an external overlay program, and kills that program when
 * hidden. SwayPairingDisplay keeps at most one overlay in a mutex-guarded slot. Each show kills
 * the current overlay first and returns a new handle. hide acts only when given the handle of the
 * overlay still in the slot, so a stale hide cannot remove a newer overlay.
 */
#include "kelvarin_devices/pairing_display.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/os_error.h"

namespace kelvarin_devices::pairing_display {
namespace {

const kelvarin_util::log::Target& pairing_log() {
  static const kelvarin_util::log::Target target("kelvarind::pairing_display");
  return target;
}

}  // namespace

std::vector<std::string> overlay_command(const std::string& device, std::uint32_t passkey,
                                         PairingMethod method) {
  // The passkey is passed in decimal without padding, so 42 becomes "42".
  return {kOverlayProgram,
          "--passkey",
          std::to_string(passkey),
          "--device",
          device,
          "--method",
          std::string(kelvarin_host_api::pairing::method_text(method))};
}

SwayPairingDisplay::~SwayPairingDisplay() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

PairingDisplayHandle SwayPairingDisplay::show(const std::string& device, std::uint32_t passkey,
                                              PairingMethod method) {
  // Held through the whole call, so overlapping shows cannot leave two overlays.
  std::lock_guard lock(mutex_);
  stop_locked();
  // A handle is issued even when spawning fails, so a later hide with it simply finds nothing to
  // stop.
  const PairingDisplayHandle handle = next_handle_++;
  // In the daemon's process group, its environment and output; killed when the daemon ends.
  auto started = kelvarin_host_linux::command::start_tied(
      overlay_command(device, passkey, method),
      kelvarin_host_linux::process::current_environment());
  if (!started) {
    pairing_log().error(
        "Failed to spawn 'kelvarin-pairing-display' for pairing overlay; pairing will proceed "
        "without an on-device visual error={}",
        kelvarin_util::os_error::text(started.error()));
    return handle;
  }
  pairing_log().info("Spawned pairing-display overlay pid={} device={} method={}", *started, device,
                     kelvarin_host_api::pairing::method_text(method));
  slot_ = Overlay{handle, *started};
  return handle;
}

void SwayPairingDisplay::hide(PairingDisplayHandle handle) {
  std::lock_guard lock(mutex_);
  if (slot_ && slot_->handle == handle) stop_locked();
}

std::optional<pid_t> SwayPairingDisplay::overlay_pid() {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->pid;
}

// The caller must hold mutex_. The slot is cleared before the kill, so even a failed kill forgets
// the overlay. waitpid reaps the child, retrying when interrupted.
void SwayPairingDisplay::stop_locked() {
  if (!slot_) return;
  const pid_t pid = slot_->pid;
  slot_.reset();
  // An overlay that ended by itself is a zombie until reaped here; the kill still succeeds.
  if (::kill(pid, SIGKILL) != 0) {
    pairing_log().warn("Failed to kill pairing-display overlay error={}",
                       kelvarin_util::os_error::text(errno));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pairing_log().debug("Pairing-display overlay terminated");
}

}  // namespace kelvarin_devices::pairing_display
