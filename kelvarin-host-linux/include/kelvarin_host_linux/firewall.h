#pragma once
// What the daemon knows of the privileged firewall helper: where it is installed, whether polkit
// lets this user run it without a prompt (probed once per daemon process), the command line that
// starts a new program inside a filtered scope, and the task that attaches a filter to a scope a
// snap or flatpak runtime creates for itself.
//
// The helper does the filtering; the daemon reaches it through `pkexec` and relies only on its
// command lines: "apply-process" runs the command after "--" as the given user and group, in the
// given directory, with exactly the given environment, inside a new filtered scope (and pid and
// mount namespaces of its own that hide the session's sockets), and lives as long as that
// command; "apply-cgroup" attaches a filter to an existing cgroup and exits with
// success only when it did, writing why not to its standard error.
//
// Threading: the argument builders and `helper_path` are pure. `probe` blocks its thread while
// pkcheck runs (the command runner carries the time limit). `StatusCell::get` may be called from
// any thread; the probe runs once and concurrent callers wait for that one result.
// `apply_to_existing_scope` is a coroutine on the loop: its waits use a steady timer, and the
// look for the scope (a /proc scan) and the helper run on the thread pool.
//
// Log lines use the target "kelvarin_host_linux::process".

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_linux/command.h"
#include "kelvarin_host_linux/process/environment.h"
#include "kelvarin_host_linux/process/managed_process.h"

namespace kelvarin_host_linux::firewall {

using kelvarin_host_api::traits::FirewallSpec;

// The environment variable naming the helper, and where it is installed otherwise.
inline constexpr std::string_view kHelperPathVariable = "KELVARIN_FIREWALL_HELPER";
inline constexpr std::string_view kDefaultHelperPath = "/usr/libexec/kelvarin-firewall-helper";
inline constexpr std::string_view kPolkitAction = "org.kelvarin.firewall.apply-process";
// How long a runtime's own scope may take to appear, and how often the slice is listed.
inline constexpr std::chrono::milliseconds kScopeWait{5'000};
inline constexpr std::chrono::milliseconds kScopePoll{100};

// Whether filtered entries can be filtered; the reason when not.
struct EnforcementStatus {
  std::optional<std::string> unavailable_reason;

  bool available() const { return !unavailable_reason.has_value(); }
  static EnforcementStatus yes() { return {}; }
  static EnforcementStatus no(std::string reason) { return {std::move(reason)}; }
  friend bool operator==(const EnforcementStatus&, const EnforcementStatus&) = default;
};

// Runs a command to its end (element 0 found through the environment's PATH) with the time
// limit the caller chose. `command::run` with a fixed limit is the real one.
using CommandRunner = std::function<std::expected<command::CommandResult, command::CommandError>(
    const std::vector<std::string>& args, const process::Environment& env)>;

// The real runner: `command::run` with `timeout`.
CommandRunner runner_with_limit(std::chrono::milliseconds timeout);

// The helper's path: KELVARIN_FIREWALL_HELPER of `env` when it is set and valid UTF-8 (even when
// empty), else the default path.
std::string helper_path(const process::Environment& env);

// One mount of the cgroup2 hierarchy as /proc/self/mountinfo lists it.
struct Cgroup2Mount {
  std::string root;             // the hierarchy's directory shown there ("/" for all of it)
  std::filesystem::path point;  // where it is mounted
  bool nsdelegate = false;      // the hierarchy's super options hold "nsdelegate"
  friend bool operator==(const Cgroup2Mount&, const Cgroup2Mount&) = default;
};

// The cgroup2 mounts of a mountinfo text, in its order (octal escapes such as "\040" in paths
// decoded). Pure.
std::vector<Cgroup2Mount> cgroup2_mounts(std::string_view mountinfo);

// The cgroup2 mounts of this process's mount namespace. Reads /proc/self/mountinfo.
std::vector<Cgroup2Mount> read_cgroup2_mounts();

// The variable with which a test tells the probe that the helper is set to run commands where
// the hierarchy lacks nsdelegate (the helper's own root-only setting of the same name). Only a
// statement about the helper: the helper decides for itself.
inline constexpr std::string_view kAllowWithoutNsdelegateVariable =
    "KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE";

// Whether this user may run the helper without a prompt and the helper will run commands: the
// helper must exist at helper_path(env), pkexec must be on the PATH of `env`, the cgroup2
// hierarchy (`mounts`, every mount of it shares its options) must be mounted with nsdelegate,
// without which the helper refuses every command (unless `env` sets
// kAllowWithoutNsdelegateVariable to "1"), and `pkcheck --action-id <action> --process
// <self_pid>` must succeed; pkcheck is run only when the rest holds. Blocks while pkcheck runs.
EnforcementStatus probe(const process::Environment& env, const CommandRunner& run, pid_t self_pid,
                        const std::vector<Cgroup2Mount>& mounts);

// A status computed at most once. The daemon shares one per process (`process_cell`); tests make
// their own. Any thread; callers that arrive while the probe runs wait for its result.
class StatusCell {
 public:
  // The status, running `probe` if this is the first call.
  const EnforcementStatus& get(const std::function<EnforcementStatus()>& probe);
  // The status when it has been computed; none before (never runs anything).
  std::optional<EnforcementStatus> peek() const;

 private:
  std::once_flag once_;
  EnforcementStatus status_;
  mutable std::mutex mutex_;  // guards `set_` for peek
  bool set_ = false;
};

// The one cell of this daemon process: installing or fixing the helper while the daemon runs
// takes effect at its next start.
StatusCell& process_cell();

// The end of a wrapped program, from the exit of the helper that ran it: the helper exits with
// its command's status, or 128 + N when the command was killed by signal N (1 to 64), which is
// reported as that signal. The helper's own failures (125 to 127) stay exit codes.
kelvarin_host_api::handle::ExitStatus wrapped_exit_status(const process::WaitStatus& status);

// "kelvarin-{session id}.scope": the scope a wrapped program runs in.
std::string scope_name(std::string_view session_id);

// The command line that precedes a wrapped program's own: pkexec --keep-cwd <helper>
// apply-process --scope-name <scope> --uid <uid> --gid <gid> --default deny|allow, then
// "--allow" <rule> per allowed rule and "--deny" <rule> per denied rule in list order, "--cwd"
// <dir> when a directory is given, "--env" NAME=VALUE per variable of `env` (names in ascending
// byte order) and "--". The environment is visible to every local user in the process list and
// pkexec's system log line, so only the child's inherited environment may be passed.
std::vector<std::string> apply_process_prefix(std::string_view helper, const FirewallSpec& spec,
                                              std::string_view scope, uint32_t uid, uint32_t gid,
                                              const process::Environment& env,
                                              const std::optional<std::string>& cwd);

// pkexec --keep-cwd <helper> apply-cgroup --cgroup-path <path> --default deny|allow, then the
// rules as above (no environment, no "--").
std::vector<std::string> apply_cgroup_argv(std::string_view helper,
                                           const std::filesystem::path& cgroup_path,
                                           const FirewallSpec& spec);

// The scope named by `cgroup` (the path of the "0::" line of /proc/<pid>/cgroup) when, seen
// through one of `mounts` that shows it, that cgroup lies directly in `slice_dir` and its name
// starts with `prefix` and ends with ".scope"; none otherwise. Every mount is tried, so a second
// mount of the hierarchy (or one of a subtree) does not hide the one the slice is seen through.
// Pure.
std::optional<std::string> scope_in_slice(std::string_view cgroup,
                                          const std::vector<Cgroup2Mount>& mounts,
                                          const std::filesystem::path& slice_dir,
                                          std::string_view prefix);

// The scope the launched program runs in: the first of `pid` and then its descendants (in
// discovery order) whose cgroup is a scope of `prefix` in `slice_dir` (see scope_in_slice).
// Another instance's scope of the same app is never taken, since only the launched tree is
// looked at. None while no process of the tree sits in one. Scans /proc: blocks.
std::optional<std::string> launched_scope(uint32_t pid, const std::vector<Cgroup2Mount>& mounts,
                                          const std::filesystem::path& slice_dir,
                                          std::string_view prefix);

// Looks for the scope (run on the pool) until it is found: every `poll` until `allowed` has
// passed. The look comes before the deadline test, so the last look is the first one made at or
// after the deadline.
using ScopeLook = std::function<std::optional<std::string>()>;
boost::asio::awaitable<std::optional<std::string>> wait_for_scope(
    ScopeLook look, boost::asio::any_io_executor pool, std::chrono::milliseconds allowed,
    std::chrono::milliseconds poll = kScopePoll);

// Why a runtime's scope stayed unfiltered.
struct ScopeFailure {
  enum class Kind {
    not_found,     // no matching scope within the time allowed
    not_started,   // pkexec could not be run (detail: the system error)
    helper_failed  // the helper exited unsuccessfully or timed out (detail: its stderr)
  };
  Kind kind;
  std::string scope;  // empty for not_found
  std::string detail;
};

struct ScopeTask {
  std::filesystem::path slice_dir;  // the user's application slice
  std::string prefix;               // "snap.{name}.{name}-" or "app-flatpak-{id}-"
  FirewallSpec spec;
  std::string helper;  // helper_path of the daemon environment
  // Finds the launched program's scope: launched_scope for its pid (tests give their own).
  ScopeLook look;
  std::chrono::milliseconds allowed = kScopeWait;
  std::chrono::milliseconds poll = kScopePoll;
};

// Waits until `task.look` finds the launched program's scope and attaches the filter to it
// through `pkexec ... apply-cgroup` (run on `pool` with `run`). Returns the scope's name, or why it
// stayed unfiltered. Logs "Failed to run pkexec helper" (scope, error) and "helper apply-cgroup
// failed" (scope, stderr) at warn level, "Applied firewall (BPF) to scope" (scope, cgroup) at info
// level; a scope not found is not logged here.
boost::asio::awaitable<std::expected<std::string, ScopeFailure>> apply_to_existing_scope(
    ScopeTask task, boost::asio::any_io_executor pool, CommandRunner run, process::Environment env);

}  // namespace kelvarin_host_linux::firewall
