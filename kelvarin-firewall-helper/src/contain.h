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
// (mode 0700), binds back its kept sockets, covers the plan's other sockets and the compositor
// sockets that sway puts in /tmp for this user ("sway-ipc.<uid>.*.sock") with /dev/null, and
// mounts a /proc that shows only the command's pid namespace (so no other process of the user,
// nor its root directory or its sockets through /proc, is within reach).
//
// The paths are looked up with the user's filesystem ids (the caller has given the process the
// user's groups already): what the user cannot reach is skipped as a missing one is, so the
// answer tells nothing of what lies beyond the user's reach. Nothing is mounted over a path
// until the object found there is checked: a runtime directory must be a directory of `uid`'s,
// a socket a socket of `uid`'s; mounts go onto the opened object itself, so a path changed
// meanwhile cannot redirect them. A runtime directory that is there but not the user's own is
// an error (what it holds could not be hidden); a missing one, or a socket that is missing or
// not the user's, is skipped. The error is the reason.
std::expected<void, std::string> contain(const HidingPlan& plan, uint32_t uid, uint32_t gid);

}  // namespace kelvarin_firewall_helper
