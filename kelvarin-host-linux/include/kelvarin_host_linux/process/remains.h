#pragma once
// What a session's program left running when it ended by itself: a launcher or wrapper script
// that starts the real program in the background and exits (`bash -c "game & exit 0"`), with or
// without setsid. Nothing a session started may outlive it, so these are stopped as a stop or
// the recovery of a crashed run stops them, and the session ends once they are gone.
//
// A process of the daemon's real user (never the daemon, its ancestors or pid 1) belongs to the
// session when it
//   1. is in the process group the program led;
//   2. carries the session's marker in its environment (see leftover.h);
//   3. is a child the daemon adopted as a subreaper (see adopted.h; only while this process is
//      one) that started no earlier than the program and runs in the daemon's own cgroup or in
//      one of the session's scopes (`scope_prefixes`): what a double fork or an `env -i`
//      leaves, which neither of the rules above finds;
//   4. or descends from a process found so.
// Each is known by its pid and start time, so a reused pid is never signalled. Once found, a
// process stays known until it ends.
//
// Blocking (reads /proc, each process's environment included); not for use from two threads at
// once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_host_linux::process {

class SessionRemains {
 public:
  // `pgid`: the group the program led; `since_ticks`: the program's start time; a scope counts
  // when its cgroup directory's name starts with one of `scope_prefixes`.
  SessionRemains(uint32_t pgid, std::string_view session_id, uint64_t since_ticks,
                 std::vector<std::string> scope_prefixes);

  // Looks through /proc for processes of the session not yet known, then signals every known
  // one that still runs.
  void signal_all(int signal);
  // Whether a known one still runs.
  bool running() const;
  // How many were found so far.
  std::size_t found() const { return found_.size(); }

 private:
  void scan();

  uint32_t pgid_;
  std::string marker_;  // "KELVARIN_SESSION_ID=<id>"
  uint64_t since_ticks_;
  std::vector<std::string> scope_prefixes_;
  std::map<uint32_t, uint64_t> found_;  // pid -> start ticks when found
};

}  // namespace kelvarin_host_linux::process
