/*
 * Picks and signals processes by executable name under a protective rule: daemon_name_kill_rule
 * fixes the uid, a start-time floor and the protected pids, select_name_kill_targets filters a
 * process scan through it, and kill_by_command signals what remains.
 */
#include "kelvarin_host_linux/process/name_kill.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "../log.h"
#include "proc_files.h"
#include "signal_word.h"

namespace kelvarin_host_linux::process {
using detail::read_stat;
using detail::signal_word;
using kelvarin_host_linux::detail::process_log;

NameKillRule daemon_name_kill_rule(uint64_t not_before_ticks) {
  NameKillRule rule;
  rule.uid = ::getuid();
  rule.not_before_ticks = not_before_ticks;
  rule.protected_pids.insert(1);
  uint32_t pid = static_cast<uint32_t>(::getpid());
  // Protects init and the daemon's ancestor chain; the walk ends at pid 1, on an unreadable stat,
  // or on a pid already in the set. Example: daemon 900 with parent 850 whose parent is 1 gives
  // {1, 900, 850}.
  while (pid > 1 && rule.protected_pids.insert(pid).second) {
    auto stat = read_stat(pid);
    if (!stat) break;
    pid = stat->ppid;
  }
  return rule;
}

bool executable_name_matches(std::string_view kill_key, const ProcessEntry& process) {
  auto slash = kill_key.rfind('/');
  // Only the key's last path component is compared, so "/usr/bin/foo" matches like "foo"; a key
  // ending in a slash matches nothing.
  std::string_view key = slash == std::string_view::npos ? kill_key : kill_key.substr(slash + 1);
  if (key.empty()) return false;
  if (!process.exe_name.empty() && process.exe_name == key) return true;
  constexpr std::size_t kCommLength = 15;
  // comm holds at most 15 characters, so longer keys are compared with the exe name only.
  return key.size() <= kCommLength && process.comm == key;
}

std::vector<uint32_t> select_name_kill_targets(std::string_view kill_key,
                                               std::span<const ProcessEntry> processes,
                                               const NameKillRule& rule) {
  std::vector<uint32_t> targets;
  for (const auto& process : processes) {
    if (rule.protected_pids.contains(process.pid)) continue;
    if (process.real_uid != rule.uid || process.effective_uid != rule.uid) continue;
    if (process.start_ticks < rule.not_before_ticks) continue;
    if (!executable_name_matches(kill_key, process)) continue;
    targets.push_back(process.pid);
  }
  return targets;
}

bool kill_by_command(std::string_view kill_key, int signal, const NameKillRule& rule) {
  auto& log = process_log();
  auto processes = scan_processes();
  auto targets = select_name_kill_targets(kill_key, processes, rule);
  std::string signalled;
  for (uint32_t pid : targets) {
    // Returns true only when some kill call succeeded; pids that vanished since the scan are
    // dropped without a log line.
    if (::kill(static_cast<pid_t>(pid), signal) == 0)
      signalled += (signalled.empty() ? "" : ",") + std::to_string(pid);
  }
  if (signalled.empty()) {
    log.debug("No processes found matching command name command={}", kill_key);
    return false;
  }
  log.info("Killed processes by command name command={} signal={} pids=[{}]", kill_key,
           signal_word(signal), signalled);
  return true;
}

}  // namespace kelvarin_host_linux::process
