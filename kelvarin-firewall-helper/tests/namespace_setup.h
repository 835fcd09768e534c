#pragma once
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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
// The processes in a cgroup (its cgroup.procs), as this process numbers them.
inline std::vector<pid_t> cgroup_pids(const std::filesystem::path& cgroup) {
  std::vector<pid_t> pids;
  std::ifstream procs(cgroup / "cgroup.procs");
  for (pid_t pid = 0; procs >> pid;) pids.push_back(pid);
  return pids;
}

// The parent of `pid` (from /proc/<pid>/stat); 0 when it is gone.
inline pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  pid_t parent = 0;
  std::istringstream rest(text.substr(close + 1));
  rest >> state >> parent;
  return parent;
}

// The process that started what runs in `scope`: the parent, outside the scope, of a process
// in it (the helper, for a filtered command's scope); 0 when there is none.
inline pid_t starter_of(const std::filesystem::path& scope) {
  const auto pids = cgroup_pids(scope);
  for (pid_t pid : pids)
    if (pid_t parent = parent_of(pid);
        parent > 0 && std::find(pids.begin(), pids.end(), parent) == pids.end())
      return parent;
  return 0;
}
}  // namespace kelvarin_firewall_helper::testing_ns
