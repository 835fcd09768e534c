#pragma once
// What a filtered command is kept from. The session's own tools can start programs outside the
// filter: the compositor's IPC socket, the user's service manager and session bus, and the
// daemon's socket all live in the user's runtime directory. The helper covers that directory
// with an empty one for the command, in which only what a program legitimately needs is bound
// back (the Wayland socket and the sound server's), and covers the compositor's and the session
// bus's sockets wherever else the environment names them. The sockets other programs of the user
// listen on in /tmp and /var/tmp are out of reach too: the command gets fresh ones, into which
// only the X server's socket directory and a runtime directory that lies there are carried.
// This header works out the paths from the command's environment; the helper checks each one
// before it mounts anything (it must be a directory or socket of the user's own). Pure value
// code.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin_firewall_helper {

struct HidingPlan {
  // Covered with an empty directory: "/run/user/<uid>", then XDG_RUNTIME_DIR when it is an
  // absolute path and another one (trailing slashes dropped).
  std::vector<std::string> runtime_dirs;
  // Paths relative to a covered directory that are bound back into the empty one when they are
  // sockets of the user's: the Wayland socket (WAYLAND_DISPLAY, by default "wayland-0"; an
  // absolute one counts when it lies directly in a covered directory), "pipewire-0" and
  // "pulse/native".
  std::vector<std::string> kept;
  // Covered wherever they are, when they are sockets of the user's: SWAYSOCK, I3SOCK and the
  // session bus's "unix:path=" addresses (absolute paths only).
  std::vector<std::string> sockets;
};

HidingPlan hiding_plan(const std::vector<std::pair<std::string, std::string>>& env, uint32_t uid);

// The socket paths of a D-Bus address list ("unix:path=/run/user/1000/bus;unix:abstract=x"):
// the "path" values of its "unix:" entries, with %XX escapes decoded. Abstract sockets have no
// path (and cannot be covered).
std::vector<std::string> bus_socket_paths(std::string_view address);

}  // namespace kelvarin_firewall_helper
