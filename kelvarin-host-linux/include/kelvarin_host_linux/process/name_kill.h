#pragma once
// The name kill: the last resort of a stop for a program that handed itself over to another
// process (not its descendant). It signals processes by their executable's name, never by
// command line, and only those a strict rule allows. `kill_by_command` and
// `daemon_name_kill_rule` read /proc and block the calling thread; the rest is pure.

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "kelvarin_host_linux/process/proc.h"

namespace kelvarin_host_linux::process {

// Who a name kill may touch: processes whose real and effective user id are `uid`, that
// started at or after `not_before_ticks`, and that are none of `protected_pids`.
struct NameKillRule {
  uint32_t uid = 0;
  uint64_t not_before_ticks = 0;
  std::set<uint32_t> protected_pids{};
};

// The rule for the daemon: its real user id, the given start time, and itself, its ancestors
// and pid 1 protected.
NameKillRule daemon_name_kill_rule(uint64_t not_before_ticks);

// Whether a process's executable name is exactly the kill key's: the key's last path component
// equals the executable's last path component, or equals the kernel's short name when it fits
// in it (15 bytes; this covers scripts, whose executable is their interpreter).
bool executable_name_matches(std::string_view kill_key, const ProcessEntry& process);

// The processes of `processes` that a name kill with `kill_key` under `rule` signals.
std::vector<uint32_t> select_name_kill_targets(std::string_view kill_key,
                                               std::span<const ProcessEntry> processes,
                                               const NameKillRule& rule);

// Signals every process selected by `select_name_kill_targets` over a fresh /proc scan. True
// when at least one process was signalled. Never matches command lines.
bool kill_by_command(std::string_view kill_key, int signal, const NameKillRule& rule);

}  // namespace kelvarin_host_linux::process
