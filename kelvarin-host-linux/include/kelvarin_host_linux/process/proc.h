#pragma once
// What /proc tells about processes: one scan of every process, a process's start time, its
// descendants, and whether a given process still runs. Every call reads /proc afresh and blocks
// the calling thread (one or more files per process); a process that goes away while it is read
// is skipped, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin_host_linux::process {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t real_uid = 0;
  uint32_t effective_uid = 0;
  uint64_t start_ticks = 0;
  std::string comm{};      // the kernel's short name (at most 15 bytes)
  std::string exe_name{};  // last component of /proc/<pid>/exe; empty when unreadable
};

// One pass over /proc; unreadable processes are skipped.
std::vector<ProcessEntry> scan_processes();

// Reads the start time (clock ticks since boot) of a process; nothing when it is gone.
std::optional<uint64_t> process_start_ticks(uint32_t pid);

// Every process below `root` (children, grandchildren, ...) in depth-first discovery order,
// root excluded. Processes re-parented away from the tree are not found.
std::vector<uint32_t> get_descendant_pids(uint32_t root);

// Whether a process with this pid and start time exists and has not ended (a zombie has).
bool process_running(uint32_t pid, uint64_t start_ticks);

}  // namespace kelvarin_host_linux::process
