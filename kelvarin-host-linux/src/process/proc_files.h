#pragma once
// Internal: reading the files of /proc that the process layer looks at. Every call reads afresh
// and blocks; a process that is gone (or a file that cannot be read) gives nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_host_linux::process::detail {

// The whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The numeric entries of /proc.
std::vector<uint32_t> list_pids();

struct StatFields {
  std::string comm;
  char state = '?';
  uint32_t ppid = 0;
  uint32_t pgrp = 0;
  uint64_t start_ticks = 0;
};

// "/proc/<pid>/stat"; nothing when it is gone or does not parse.
std::optional<StatFields> read_stat(uint32_t pid);

// The real and effective user id from "/proc/<pid>/status"; false when unreadable.
bool read_uids(uint32_t pid, uint32_t& real, uint32_t& effective);

// Whether "/proc/<pid>/environ" holds `entry` ("NAME=value") as one of its entries.
bool environ_has(uint32_t pid, std::string_view entry);

// The cgroup v2 path of the process ("/user.slice/…"); nothing when unreadable.
std::optional<std::string> cgroup_path(uint32_t pid);

// Signals each process of `known` (pid -> start time) that still runs with that start time;
// the pids signalled, comma-separated.
std::string signal_known(const std::map<uint32_t, uint64_t>& known, int signal);
// Whether a process of `known` still runs with its start time.
bool any_known_running(const std::map<uint32_t, uint64_t>& known);

// 'Z': ended, waiting for its parent to collect it; 'X' (and the old 'x'): being removed.
inline bool has_ended(const StatFields& stat) {
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x';
}

}  // namespace kelvarin_host_linux::process::detail
