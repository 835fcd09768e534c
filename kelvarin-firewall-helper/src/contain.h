#pragma once
// The mount namespace of a filtered command: what hiding.h plans, done. Called as root in the
// command's first process, after it has entered new mount and pid namespaces of its own and
// before it takes the user's ids. Nothing here reaches the host's mounts.

#include <cstdint>
#include <expected>
#include <string>

#include "kelvarin_firewall_helper/hiding.h"

namespace kelvarin_firewall_helper {

// Covers each runtime directory of `plan` that exists with an empty tmpfs owned by the user
// (mode 0700), binds back its kept sockets, covers the plan's other sockets with /dev/null, gives
// the command a fresh /tmp and a fresh /var/tmp of its own, and mounts a /proc that shows only
// the command's pid namespace (so no other process of the user, nor its root directory or its
// sockets through /proc, is within reach).
//
// The fresh /tmp and /var/tmp are new tmpfs mounts (root's, mode 1777, nosuid and nodev, the
// kernel's default size), one when /var/tmp leads to /tmp; a missing one is left missing. Of the
// host's, the command keeps only the X server's socket directory /tmp/.X11-unix (when it is a
// directory, not a link; bound read-only, nosuid and nodev: its sockets can be connected to, but
// nothing made there) and the runtime directories that lie below them: each is carried,
// covered as above with its kept sockets, to the same path in the fresh one. Every other socket
// there (a terminal multiplexer's, the compositor's "sway-ipc.<uid>.*.sock", another program's
// listener) and every file is out of its reach; what it writes there is its own and goes with
// its mount namespace.
//
// The paths are looked up with the user's filesystem ids (the caller has given the process the
// user's groups already): what the user cannot reach is skipped as a missing one is, so the
// answer tells nothing of what lies beyond the user's reach. Nothing is mounted over a path
// until the object found there is checked: a runtime directory must be a directory of `uid`'s,
// a socket a socket of `uid`'s; mounts go onto the opened object itself, so a path changed
// meanwhile cannot redirect them. A runtime directory that is there but not the user's own is
// an error (what it holds could not be hidden); a missing one, or a socket that is missing or
// not the user's, is skipped. The error is the reason.
//
// The process's current directory still lies in the host's view: the caller enters it again by
// its path afterwards.
std::expected<void, std::string> contain(const HidingPlan& plan, uint32_t uid, uint32_t gid);

}  // namespace kelvarin_firewall_helper
