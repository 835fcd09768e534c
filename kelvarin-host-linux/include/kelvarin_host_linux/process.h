#pragma once
// Operating-system processes of launched entries.
//
// What lives here: starting one entry's child in a session of its own from an argument vector
// and an explicit environment (`ManagedProcess::spawn`), awaiting its exit on the Asio loop
// through a pidfd and reaping it by its own pid, signalling it together with its process group
// and descendants, the name kill under a strict rule (`kill_by_command`), the systemd scope
// kills of snaps and flatpaks, and the /proc scans that find a Steam game's processes.
//
// Threading: everything except `ManagedProcess::async_wait` is synchronous and blocks the
// calling thread (scope kills wait for `systemctl`, scans read one file per process). Code on
// the loop thread runs those calls on the shared thread pool. `ManagedProcess` may be used from
// several threads at once; each child is reaped exactly once, by whichever call sees it first.

#include <sys/types.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_host_api/handle.h"

namespace kelvarin_host_linux::process {

// Signals cross the host's modules as plain numbers.
inline constexpr int kSigterm = 15;
inline constexpr int kSigkill = 9;

// Environment variables, name to value, in ascending byte order of the names.
using Environment = std::map<std::string, std::string, std::less<>>;

// ---------------------------------------------------------------------------------------------
// Child environment

// The 49 names a child may take over from the daemon's environment, in their fixed order.
const std::array<std::string_view, 49>& inherited_variable_names();

// The daemon's own environment as it is now (every NAME=VALUE entry of `environ`).
Environment current_environment();

// The complete environment of an entry's child: the allow-listed names of `daemon_env` whose
// values are valid UTF-8, then "_JAVA_AWT_WM_NONREPARENTING"="1" and "PASSWORD_STORE"="gnome",
// then WAYLAND_DISPLAY from the daemon's KELVARIN_WAYLAND_DISPLAY when that is set (even when
// empty), then every pair of `entry_env`, each step replacing what came before.
Environment build_inherited_env(const Environment& entry_env, const Environment& daemon_env);

// ---------------------------------------------------------------------------------------------
// Script capture (a snap or flatpak with an output log runs under `script`, which gives it a
// pseudo-terminal and writes what it prints to the log)

// One argument quoted for a POSIX shell: unchanged when it is not empty and holds only ASCII
// letters, digits and "+,-./=_"; otherwise in single quotes, each ' written as '\'' and each !
// as '\!' (closed, escaped, reopened); the empty argument becomes ''.
std::string shell_quote(std::string_view arg);

// The argument vector that runs `args` under `script`: "script", "-q", "-e", "-c", the quoted
// arguments joined by single spaces, and the log path. "-e" makes `script` exit with the
// child's status. The child's environment must hold SHELL=/bin/sh (ManagedProcess::spawn sets
// it), so the line is read by the shell whose quoting rules it was written for.
std::vector<std::string> script_capture_args(std::span<const std::string> args,
                                             const std::filesystem::path& log_path);

// ---------------------------------------------------------------------------------------------
// Starting and supervising a child

// The raw status from waitpid.
struct WaitStatus {
  int raw = 0;

  bool exited() const;
  int exit_code() const;  // meaningful when exited()
  bool signaled() const;
  int signal() const;  // meaningful when signaled()
};

// The host boundary's form of a wait status: an exit gives its code, a signal its number,
// anything else code -1.
kelvarin_host_api::handle::ExitStatus to_exit_status(const WaitStatus& status);

struct SpawnRequest {
  // Element 0 is the program: a path when it holds a "/", else found through the PATH of the
  // child's environment. Must not be empty.
  std::vector<std::string> args;
  // The entry's own variables, laid over the inherited environment.
  Environment env;
  std::optional<std::filesystem::path> cwd;
  // Output log; absent = the child inherits the daemon's standard output and error.
  std::optional<std::filesystem::path> log_path;
  // The snap name, or for a flatpak its app id. With a log path it selects script capture.
  std::optional<std::string> scope_owner;
  // The daemon environment to filter; absent = the live one (current_environment()).
  std::optional<Environment> daemon_env;
};

struct SpawnError {
  std::string message;  // "Empty argv" or "Failed to spawn {program}: {system error}"
};

namespace detail {
struct Child;
}

// One started child. Move-only. The record never signals anything by itself; when the last
// record and every pending wait of an unreaped child are gone, the child is still reaped (in
// the background if it still runs), so no zombie is ever left behind.
class ManagedProcess {
 public:
  // Starts the child: new session (pgid = sid = pid), standard input from /dev/null, output to
  // the log (or under `script`, see SpawnRequest), every descriptor of the daemon above 2
  // closed, default signal dispositions and an empty signal mask. Log-file problems are logged
  // and leave the output inherited; only a failed start is an error.
  static std::expected<ManagedProcess, SpawnError> spawn(SpawnRequest request);

  ManagedProcess(ManagedProcess&&) noexcept;
  ManagedProcess& operator=(ManagedProcess&&) noexcept;
  ManagedProcess(const ManagedProcess&) = delete;
  ManagedProcess& operator=(const ManagedProcess&) = delete;
  ~ManagedProcess();

  uint32_t pid() const;
  uint32_t pgid() const;  // equal to pid(): the child leads its own session
  // The program exactly as started (element 0 of the final arguments; "script" under capture).
  const std::string& command() const;
  const std::optional<std::string>& scope_owner() const;
  // The child's start time in clock ticks since boot, as /proc/<pid>/stat gives it.
  uint64_t start_ticks() const;

  // Reaps the child without blocking when it has ended. Nothing while it runs; the system
  // error text when waitpid fails. Once reaped, every later call answers the same status.
  std::expected<std::optional<WaitStatus>, std::string> try_wait();

  // Awaits the child's exit on the current executor (pidfd readiness, with a slow timer as a
  // safety net) and reaps it. Must be awaited from a coroutine running on an Asio executor.
  boost::asio::awaitable<std::expected<WaitStatus, std::string>> async_wait() const;

  // SIGTERM, resp. SIGKILL, to the child's process group and to every descendant (the
  // descendants are collected before the group is signalled, so none is lost to re-parenting).
  // Never fails; a group that no longer exists is silent, other errors are logged at debug.
  void terminate() const;
  void kill() const;
  void signal_tree(int signal) const;

 private:
  ManagedProcess(std::shared_ptr<detail::Child> child, std::string command,
                 std::optional<std::string> scope_owner);

  std::shared_ptr<detail::Child> child_;
  std::string command_;
  std::optional<std::string> scope_owner_;
};

// ---------------------------------------------------------------------------------------------
// /proc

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

// ---------------------------------------------------------------------------------------------
// Programs left running by an earlier run of the daemon

// A program that an earlier run of the daemon started and that outlived that run (the daemon
// crashed or was killed). It is not a child of this run: nothing here reaps it, its end is seen
// through /proc (a zombie counts as ended), and it is signalled only while it provably is the
// recorded process. Blocking (reads /proc); not for use from two threads at once.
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
  LeftoverProgram(uint32_t pid, uint32_t pgid, uint64_t start_ticks, int pidfd);

  uint32_t pid_;
  uint32_t pgid_;
  uint64_t start_ticks_;
  int pidfd_;                                // -1 when the kernel offers no pidfd
  std::map<uint32_t, uint64_t> descendants_;  // pid -> start ticks when found
};

std::string_view to_string(LeftoverProgram::Check check);

// ---------------------------------------------------------------------------------------------
// Name kill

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

// ---------------------------------------------------------------------------------------------
// systemd scopes of snaps and flatpaks

struct ScopeKillSettings {
  // The user's application slice, where snap and flatpak create their transient scopes.
  std::filesystem::path app_slice_dir;
  // Environment for `systemctl --user` (the daemon's; it needs the user's bus address).
  Environment command_env;
  std::chrono::milliseconds command_timeout{10'000};
};

// "/sys/fs/cgroup/user.slice/user-{uid}.slice/user@{uid}.service/app.slice" for the daemon's
// real user id.
std::filesystem::path default_app_slice_dir();

// Scope names in `slice_dir` that start with `prefix` and end with ".scope", sorted.
std::vector<std::string> matching_scopes(const std::filesystem::path& slice_dir,
                                         std::string_view prefix);

// "snap.{name}.{name}-" and "app-flatpak-{app_id}-".
std::string snap_scope_prefix(std::string_view snap_name);
std::string flatpak_scope_prefix(std::string_view app_id);

// Sends `signal` (15 or 9) to every matching scope with `systemctl --user kill --signal=...`.
// True when systemctl succeeded for at least one scope.
bool kill_snap_cgroup(std::string_view snap_name, int signal, const ScopeKillSettings& settings);
bool kill_flatpak_cgroup(std::string_view app_id, int signal, const ScopeKillSettings& settings);

// ---------------------------------------------------------------------------------------------
// Steam

// Whether a process environment (NUL-separated NAME=VALUE pieces) names the Steam app: a piece
// equal to "SteamAppId=", "SteamAppID=" or "STEAM_APP_ID=" followed by the decimal id.
bool environ_names_steam_app(std::string_view environ_bytes, uint32_t app_id);

// Processes whose environment names the app (every readable /proc/<pid>/environ).
std::vector<uint32_t> find_steam_game_pids(uint32_t app_id);

// Sends `signal` to every process of `find_steam_game_pids`, ignoring errors. True when any
// process was found.
bool kill_steam_game_processes(uint32_t app_id, int signal);

// True when a process whose short name is "steamwebhelper" exists.
bool steam_webhelper_running();

}  // namespace kelvarin_host_linux::process
