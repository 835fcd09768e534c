/*
 * Finds processes left behind and sends signals to them. LeftoverProgram::open checks that a pid
 * still has the expected start time and this real user, and opens a pidfd between two identical
 * checks, so the descriptor refers to the process that passed. signal_tree then signals that
 * process, its group when it leads one, and the descendants it has recorded. MarkedProcesses finds
 * this user's processes whose environment holds the session marker entry, and it can signal them
 * or report whether any still run. Both skip the pids that daemon_name_kill_rule(0) protects. Both
 * key what they remember by pid plus start ticks, so a reused pid with another start time is told
 * apart.
 */
#include "kelvarin_host_linux/process/leftover.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "../log.h"
#include "../raw_spawn.h"
#include "kelvarin_host_linux/process/name_kill.h"
#include "kelvarin_host_linux/process/proc.h"
#include "kelvarin_util/names.h"
#include "proc_files.h"
#include "signal_word.h"

namespace kelvarin_host_linux::process {
namespace internal = kelvarin_host_linux::detail;
using detail::has_ended;
using detail::read_stat;
using detail::read_uids;
using detail::signal_word;
using internal::process_log;
using kelvarin_util::fd::UniqueFd;

LeftoverProgram::Opened LeftoverProgram::open(uint32_t pid, uint32_t pgid, uint64_t start_ticks) {
  using enum Check;
  // Pid 0 names no process, so it is answered as gone at once.
  if (pid == 0) return {gone, nullptr};
  // Refuses protected pids and a program that leads this process's own group, so a signal to the
  // group can never reach the daemon's group.
  if (daemon_name_kill_rule(0).protected_pids.contains(pid) ||
      (pgid == pid && static_cast<pid_t>(pid) == ::getpgrp()))
    return {protected_process, nullptr};
  // Returns the first failing check in a fixed order: gone or ended, then another start time, then
  // another real user.
  auto look = [&]() -> Check {
    auto stat = read_stat(pid);
    if (!stat || has_ended(*stat)) return gone;
    if (stat->start_ticks != start_ticks) return other_start_time;
    uint32_t real = 0;
    uint32_t effective = 0;
    if (!read_uids(pid, real, effective) || real != ::getuid()) return other_user;
    return same_program;
  };
  if (Check first = look(); first != same_program) return {first, nullptr};
  const int opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process vanished between the first look and the open.
  if (opened < 0 && errno == ESRCH) return {gone, nullptr};
  UniqueFd pidfd(opened);
  // Looked at again with the descriptor held: it now surely names the process that passed.
  if (Check second = look(); second != same_program) return {second, nullptr};
  return {same_program, std::shared_ptr<LeftoverProgram>(
                            new LeftoverProgram(pid, pgid, start_ticks, std::move(pidfd)))};
}

LeftoverProgram::LeftoverProgram(uint32_t pid, uint32_t pgid, uint64_t start_ticks, UniqueFd pidfd)
    : pid_(pid), pgid_(pgid), start_ticks_(start_ticks), pidfd_(std::move(pidfd)) {}

LeftoverProgram::~LeftoverProgram() = default;

void LeftoverProgram::signal_tree(int signal) {
  auto& log = process_log();
  const std::string name = "SIG" + signal_word(signal);
  const auto leader = read_stat(pid_);
  const bool leader_runs = leader && !has_ended(*leader) && leader->start_ticks == start_ticks_;
  // Collect first: once the leader dies its children are re-parented and no longer found.
  if (leader_runs) {
    // Copied once per call, before the loop, rather than fetched for each descendant.
    const auto protected_pids = daemon_name_kill_rule(0).protected_pids;
    for (uint32_t pid : get_descendant_pids(pid_)) {
      // Pids that are already known are skipped, so the start time first recorded for them is
      // kept. The map only grows, which lets later calls still reach children after they have been
      // re-parented.
      if (protected_pids.contains(pid) || descendants_.contains(pid)) continue;
      if (auto ticks = process_start_ticks(pid)) descendants_.emplace(pid, *ticks);
    }
  }

  // A held pidfd keeps the signal on the original process even if its pid has been reused. Without
  // one, plain kill is used only while the leader is seen with the matching start time.
  if (pidfd_) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
  } else if (leader_runs) {
    ::kill(static_cast<pid_t>(pid_), signal);
  }

  // Only a group the program leads is its own. While it runs it must still be in it; once it
  // has gone, the number stays taken as long as the group has members, and a process under it
  // with another start time means the group has emptied and the number went to someone else.
  if (pgid_ == pid_ && (!leader_runs || leader->pgrp == pgid_)) {
    auto ticks = process_start_ticks(pgid_);
    // The group is signalled when no process holds the number, meaning the leader is gone but
    // members remain, or when the holder has the leader's start time.
    if (!ticks || *ticks == start_ticks_) {
      // ESRCH only means the group has no members left, so only other errors are logged.
      if (::kill(-static_cast<pid_t>(pgid_), signal) == 0)
        log.debug("Sent {} to process group pgid={}", name, pgid_);
      else if (errno != ESRCH)
        log.debug("Failed to send {} to process group pgid={} error={}", name, pgid_,
                  internal::system_error_text(errno));
    }
  }

  // Collects pids as a comma list, for example "412,415", so that one log line covers them all.
  std::string signalled;
  for (const auto& [pid, ticks] : descendants_) {
    // Descendants that are gone, or whose pid now has another start time, are skipped.
    if (!process_running(pid, ticks)) continue;
    if (::kill(static_cast<pid_t>(pid), signal) == 0)
      signalled += (signalled.empty() ? "" : ",") + std::to_string(pid);
  }
  if (!signalled.empty())
    log.debug("Sent {} to descendant processes descendants=[{}]", name, signalled);
}

// Counts only the leader and the recorded descendants, each with its recorded start time; group
// members never recorded here are not looked at.
bool LeftoverProgram::running() const {
  if (process_running(pid_, start_ticks_)) return true;
  return std::any_of(descendants_.begin(), descendants_.end(),
                     [](const auto& entry) { return process_running(entry.first, entry.second); });
}

// The whole "NAME=session_id" entry is kept so that a process's environment can be matched against
// it.
MarkedProcesses::MarkedProcesses(std::string_view session_id)
    : entry_(std::string(kSessionMarkerVariable) + "=" + std::string(session_id)) {}

void MarkedProcesses::scan() {
  const auto protected_pids = daemon_name_kill_rule(0).protected_pids;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (uint32_t pid : detail::list_pids()) {
    // Pids already found are skipped and none are ever removed, so repeated scans build up the
    // set.
    if (pid == self || protected_pids.contains(pid) || found_.contains(pid)) continue;
    uint32_t real = 0;
    uint32_t effective = 0;
    // Only processes whose real uid equals this process's are considered.
    if (!read_uids(pid, real, effective) || real != ::getuid()) continue;
    const auto before = read_stat(pid);
    if (!before || has_ended(*before)) continue;
    if (!detail::environ_has(pid, entry_)) continue;
    // Read again: the environment read must belong to the process whose start time is kept.
    const auto after = read_stat(pid);
    if (!after || after->start_ticks != before->start_ticks) continue;
    found_.emplace(pid, before->start_ticks);
  }
}

void MarkedProcesses::signal_all(int signal) {
  // Rescans first, so processes started since the last call are signalled too.
  scan();
  const std::string signalled = detail::signal_known(found_, signal);
  if (!signalled.empty())
    process_log().debug("Sent SIG{} to processes of the session pids=[{}]", signal_word(signal),
                        signalled);
}

bool MarkedProcesses::running() const {
  return detail::any_known_running(found_);
}

std::string_view to_string(LeftoverProgram::Check check) {
  return kelvarin_util::names::name_of(kLeftoverCheckNames, check);
}

}  // namespace kelvarin_host_linux::process
