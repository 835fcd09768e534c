#include "kelvarin_host_linux/process/remains.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "../log.h"
#include "../raw_spawn.h"
#include "kelvarin_host_linux/process/leftover.h"
#include "kelvarin_host_linux/process/name_kill.h"
#include "kelvarin_host_linux/process/proc.h"
#include "proc_files.h"
#include "signal_word.h"

namespace kelvarin_host_linux::process {
namespace {

bool is_subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

std::string_view last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Candidate {
  uint32_t pid;
  detail::StatFields stat;
};

}  // namespace

SessionRemains::SessionRemains(uint32_t pgid, std::string_view session_id, uint64_t since_ticks,
                               std::vector<std::string> scope_prefixes)
    : pgid_(pgid),
      marker_(std::string(kSessionMarkerVariable) + "=" + std::string(session_id)),
      since_ticks_(since_ticks),
      scope_prefixes_(std::move(scope_prefixes)) {}

void SessionRemains::scan() {
  const auto protected_pids = daemon_name_kill_rule(0).protected_pids;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const bool adopts = is_subreaper();
  const auto own_cgroup = adopts ? detail::cgroup_path(self) : std::nullopt;
  auto in_session_cgroup = [&](uint32_t pid) {
    const auto path = detail::cgroup_path(pid);
    if (!path) return false;
    if (own_cgroup && *path == *own_cgroup) return true;
    const std::string_view name = last_part(*path);
    return std::any_of(scope_prefixes_.begin(), scope_prefixes_.end(),
                       [&](const std::string& prefix) { return name.starts_with(prefix); });
  };
  std::vector<Candidate> others;
  // Children that belong only as adopted ones: one may be a start under way on the loop
  // thread, not yet recorded; they are checked again once no start is (below).
  std::vector<Candidate> adopted_only;
  auto take = [&](const Candidate& c) { found_.emplace(c.pid, c.stat.start_ticks); };
  for (uint32_t pid : detail::list_pids()) {
    if (pid == self || protected_pids.contains(pid)) continue;
    auto stat = detail::read_stat(pid);
    if (!stat || detail::has_ended(*stat)) continue;
    uint32_t real = 0;
    uint32_t effective = 0;
    if (!detail::read_uids(pid, real, effective) || real != ::getuid()) continue;
    const Candidate candidate{pid, *stat};
    if (found_.contains(pid)) {
      if (found_[pid] != stat->start_ticks) continue;  // a reused number
      others.push_back(candidate);
      continue;
    }
    const bool adopted =
        adopts && stat->ppid == self && stat->start_ticks >= since_ticks_ &&
        !kelvarin_host_linux::detail::started_here(static_cast<pid_t>(pid), stat->start_ticks) &&
        in_session_cgroup(pid);
    const bool marked = stat->pgrp == pgid_ || detail::environ_has(pid, marker_);
    if (marked || adopted) {
      // Read again: what was read must belong to the process whose start time is kept.
      const auto after = detail::read_stat(pid);
      if (!after || after->start_ticks != stat->start_ticks) continue;
      if (marked)
        take(candidate);
      else
        adopted_only.push_back(candidate);
      continue;
    }
    others.push_back(candidate);
  }
  if (!adopted_only.empty()) {
    // Held only for this check: a start that was under way during the scan has recorded its
    // child by now, and the scan itself never kept the loop thread from starting one.
    auto starts = kelvarin_host_linux::detail::hold_starts();
    for (const Candidate& c : adopted_only) {
      if (kelvarin_host_linux::detail::started_here(static_cast<pid_t>(c.pid),
                                                    c.stat.start_ticks))
        others.push_back(c);
      else
        take(c);
    }
  }
  // Descendants of what was found, however deep.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Candidate& c : others) {
      if (found_.contains(c.pid) || !found_.contains(c.stat.ppid)) continue;
      take(c);
      grew = true;
    }
  }
}

void SessionRemains::signal_all(int signal) {
  scan();
  const std::string signalled = detail::signal_known(found_, signal);
  if (!signalled.empty())
    kelvarin_host_linux::detail::process_log().debug(
        "Sent SIG{} to what the session left running pids=[{}]", detail::signal_word(signal),
        signalled);
}

bool SessionRemains::running() const {
  return detail::any_known_running(found_);
}

}  // namespace kelvarin_host_linux::process
