#pragma once
#include <fstream>
#include <string>

#include "kelvarin_host_linux/command.h"

namespace kelvarin_firewall_helper::testing_ns {
// Empty once the test process runs in its own mount and network namespace; else why not.
std::string& namespace_problem();

// Whether the cgroup2 hierarchy treats cgroup namespaces as delegation boundaries.
inline bool cgroup2_has_nsdelegate() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - cgroup2 ");
    if (dash != std::string::npos && line.find("nsdelegate", dash) != std::string::npos)
      return true;
  }
  return false;
}

// The exit status of a command run to its end; -1000 - N when signal N killed it.
inline int exit_code(const kelvarin_host_linux::command::CommandResult& result) {
  if (result.status.exited()) return result.status.exit_code();
  return -1000 - result.status.signal();
}
}  // namespace kelvarin_firewall_helper::testing_ns
