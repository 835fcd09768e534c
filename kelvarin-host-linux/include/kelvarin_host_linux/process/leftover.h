#pragma once
// A program that an earlier run of the daemon started and that outlived that run (the daemon
// crashed or was killed). It is not a child of this run: nothing here reaps it, its end is seen
// through /proc (a zombie counts as ended), and it is signalled only while it provably is the
// recorded process. Blocking (reads /proc); not for use from two threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kelvarin_util/unique_fd.h"

namespace kelvarin_host_linux::process {

class LeftoverProgram {
 public:
  // What `open` found under the recorded pid.
  enum class Check {
    same_program,       // the recorded program, still running
    gone,               // no process under the pid (or only a zombie)
    other_start_time,   // the pid names a program with another start time: a reused pid
    other_user,         // the process's real user id is not the daemon's (or is unreadable)
    protected_process,  // the daemon itself, one of its ancestors, pid 1, or the daemon's group
  };
  struct Opened {
    Check check = Check::gone;
    std::shared_ptr<LeftoverProgram> program;  // set for same_program only
  };

  // Looks at `pid`: the recorded program when a process runs there with `start_ticks` under the
  // daemon's real user id and is not protected. From then on a pidfd of it is held, so a signal
  // to it can never reach a later process under the same number.
  static Opened open(uint32_t pid, uint32_t pgid, uint64_t start_ticks);

  LeftoverProgram(const LeftoverProgram&) = delete;
  LeftoverProgram& operator=(const LeftoverProgram&) = delete;
  ~LeftoverProgram();

  uint32_t pid() const { return pid_; }

  // Sends `signal` to the program; to its process group when it leads it (pgid equal to pid)
  // and the number is not taken by another program since; and to its descendants: those found
  // now (while the program runs) and those found by earlier calls that still run with the start
  // time seen then.
  void signal_tree(int signal);
  // Whether the program or a descendant found by `signal_tree` still runs.
  bool running() const;

 private:
  LeftoverProgram(uint32_t pid, uint32_t pgid, uint64_t start_ticks,
                  kelvarin_util::fd::UniqueFd pidfd);

  uint32_t pid_;
  uint32_t pgid_;
  uint64_t start_ticks_;
  kelvarin_util::fd::UniqueFd pidfd_;         // empty when the kernel offers no pidfd
  std::map<uint32_t, uint64_t> descendants_;  // pid -> start ticks when found
};

// The variable every entry's program gets in its environment, naming its session. Children
// inherit it, so a later run can find whatever a session started even when it never learnt a
// pid (the daemon died between the start and the record of it).
inline constexpr std::string_view kSessionMarkerVariable = "KELVARIN_SESSION_ID";

// The processes that carry one session's marker ("KELVARIN_SESSION_ID=<id>") in their
// environment, under the daemon's real user, never the daemon, its ancestors or pid 1. Each is
// known by its pid and start time, so a reused pid is never signalled. Blocking (reads /proc);
// not for use from two threads at once.
class MarkedProcesses {
 public:
  explicit MarkedProcesses(std::string_view session_id);
  // Looks through /proc for marked processes not yet known, then signals every known one
  // that still runs.
  void signal_all(int signal);
  // Whether a known one still runs.
  bool running() const;
  // How many were found so far.
  std::size_t found() const { return found_.size(); }

 private:
  void scan();

  std::string entry_;                   // "KELVARIN_SESSION_ID=<id>"
  std::map<uint32_t, uint64_t> found_;  // pid -> start ticks when found
};

// How a check reads in the supervisor's log lines, in the order of Check.
inline constexpr std::string_view kLeftoverCheckNames[] = {
    "same program", "gone", "another start time", "another user",
    "the daemon, an ancestor of it or pid 1"};
// "same program", "gone" …
std::string_view to_string(LeftoverProgram::Check check);

}  // namespace kelvarin_host_linux::process
