/*
 * Decides whether per-program firewall enforcement can work and applies it through a privileged
 * helper started with pkexec. The probe checks, in order, that the helper exists, that pkexec is
 * on PATH, that a usable cgroup2 hierarchy is mounted, and that pkcheck grants the action;
 * StatusCell keeps its outcome once per process. The mountinfo parser feeds both the hierarchy
 * check and the scope lookup, which maps a process's cgroup onto a mount and a slice directory.
 * apply_to_existing_scope polls for that scope from a coroutine, with each look and the helper run
 * on the blocking pool, then reports success or a typed failure.
 */
#include "kelvarin_host_linux/firewall.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kelvarin_host_linux/process/proc.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/text.h"
#include "log.h"

namespace kelvarin_host_linux::firewall {
namespace {

namespace asio = boost::asio;
using detail::process_log;

// Default first, then allow rules, then deny rules, each in the spec's order; both helper command
// lines use it, so they carry the same rule flags.
void append_rules(std::vector<std::string>& argv, const FirewallSpec& spec) {
  argv.push_back("--default");
  argv.push_back(spec.default_deny() ? "deny" : "allow");
  for (const auto& rule : spec.allow) {
    argv.push_back("--allow");
    argv.push_back(rule);
  }
  for (const auto& rule : spec.deny) {
    argv.push_back("--deny");
    argv.push_back(rule);
  }
}

std::string not_installed(const std::string& path) {
  return "kelvarin-firewall-helper not installed at " + path +
         " -- run scripts/integration-tests/setup-firewall-dev.sh (dev) or `kelvarin install "
         "firewall` (production), or set KELVARIN_FIREWALL_HELPER to its path";
}

std::string polkit_denies(const std::string& detail) {
  return "polkit denies non-prompted access to " + std::string(kPolkitAction) + ": " + detail +
         ". Install dist/polkit/50-kelvarin-firewall.rules and add this user to the "
         "`kelvarin-firewall` group (see scripts/integration-tests/setup-firewall-dev.sh).";
}

// Whether an executable `program` is in one of the directories of the environment's PATH (as
// the command runner will look for it).
bool on_path(const process::Environment& env, std::string_view program) {
  // Without PATH nothing is found.
  auto path = env.find("PATH");
  if (path == env.end()) return false;
  std::string_view dirs = path->second;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // An empty entry stands for the current directory: with PATH "/usr/bin::/bin" the middle entry
    // checks "./pkexec".
    const std::string candidate =
        (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

// The timeout is captured by value; each call blocks inside command::run, so the runner must be
// called off the loop thread.
CommandRunner runner_with_limit(std::chrono::milliseconds timeout) {
  return [timeout](const std::vector<std::string>& args, const process::Environment& env) {
    return command::run(args, env, timeout);
  };
}

std::string helper_path(const process::Environment& env) {
  auto it = env.find(kHelperPathVariable);
  // A value that is not valid UTF-8 is ignored and the default path used.
  if (it != env.end() && kelvarin_util::text::is_valid_utf8(it->second)) return it->second;
  return std::string(kDefaultHelperPath);
}

namespace {

// Why the helper would refuse every command on this hierarchy; none when it would run them.
std::optional<std::string> hierarchy_problem(const process::Environment& env,
                                             const std::vector<Cgroup2Mount>& mounts) {
  if (mounts.empty()) return "no cgroup2 hierarchy is mounted, so no program can be filtered";
  // Only the first cgroup2 mount listed decides; the variable overrides the check only when it is
  // exactly "1".
  if (mounts.front().nsdelegate) return std::nullopt;
  auto allow = env.find(std::string(kAllowWithoutNsdelegateVariable));
  if (allow != env.end() && allow->second == "1") return std::nullopt;
  return "the cgroup2 hierarchy is mounted without nsdelegate, so the helper refuses every "
         "filtered program (it could move itself out of its filter) -- mount it with nsdelegate "
         "(systemd does on a unified hierarchy; see docs/INSTALL.md)";
}

}  // namespace

EnforcementStatus probe(const process::Environment& env, const CommandRunner& run, pid_t self_pid,
                        const std::vector<Cgroup2Mount>& mounts) {
  const std::string helper = helper_path(env);
  // The error_code overload keeps a failed lookup from throwing.
  std::error_code error;
  // Anything that keeps the path from being looked up counts as not installed.
  if (!std::filesystem::exists(helper, error) || error)
    return EnforcementStatus::no(not_installed(helper));
  // Every filtered start goes through pkexec; without it each one would fail.
  if (!on_path(env, "pkexec"))
    return EnforcementStatus::no(
        "pkexec not found on PATH -- install it (Debian package pkexec, see "
        "scripts/install-deps and docs/INSTALL.md)");
  if (auto problem = hierarchy_problem(env, mounts)) return EnforcementStatus::no(*problem);

  // Asks polkit about this daemon's own pid, so the answer reflects this process's user and
  // groups.
  auto result = run(
      {"pkcheck", "--action-id", std::string(kPolkitAction), "--process", std::to_string(self_pid)},
      env);
  if (!result) {
    switch (result.error().kind) {
      case command::CommandError::Kind::start_failed:
        return EnforcementStatus::no(
            polkit_denies("could not exec pkcheck: " + result.error().message));
      case command::CommandError::Kind::timed_out:
        // A hung polkit must not hold up the daemon's start.
        return EnforcementStatus::no(polkit_denies("pkcheck timed out"));
      case command::CommandError::Kind::wait_failed:
        return EnforcementStatus::no(
            polkit_denies("could not wait for pkcheck: " + result.error().message));
    }
  }
  // A refusal exits non-zero; its decoded, trimmed standard error becomes the detail of the
  // message.
  if (!result->success()) {
    const std::string err = kelvarin_util::text::lossy_utf8(result->err);
    return EnforcementStatus::no(polkit_denies(std::string(kelvarin_util::text::trim(err))));
  }
  return EnforcementStatus::yes();
}

// call_once runs `probe` once even when several threads call at once; the others wait for it.
// status_ is fully written before set_ is raised under the mutex, so peek never sees set_ with a
// half-written status. If `probe` throws, the once flag stays unset and the next call probes
// again.
const EnforcementStatus& StatusCell::get(const std::function<EnforcementStatus()>& probe) {
  std::call_once(once_, [&] {
    status_ = probe();
    std::lock_guard lock(mutex_);
    set_ = true;
  });
  return status_;
}

std::optional<EnforcementStatus> StatusCell::peek() const {
  std::lock_guard lock(mutex_);
  if (!set_) return std::nullopt;
  return status_;
}

// A function-local static: one cell for the whole process, built on first use.
StatusCell& process_cell() {
  static StatusCell cell;
  return cell;
}

// Exit codes 129 to 192 follow the 128 + signal convention and are reported as a signal: exit 137
// reads as signal 9. Anything else is converted as an ordinary status.
kelvarin_host_api::handle::ExitStatus wrapped_exit_status(const process::WaitStatus& status) {
  if (status.exited() && status.exit_code() > 128 && status.exit_code() <= 128 + 64)
    return {std::nullopt, true, status.exit_code() - 128};
  return process::to_exit_status(status);
}

// Session "abc" gives "kelvarin-abc.scope".
std::string scope_name(std::string_view session_id) {
  return "kelvarin-" + std::string(session_id) + ".scope";
}

// Ends with "--", so the caller appends the program and its arguments after it; the helper
// receives the working directory and each environment entry as NAME=VALUE flags.
std::vector<std::string> apply_process_prefix(std::string_view helper, const FirewallSpec& spec,
                                              std::string_view scope, uint32_t uid, uint32_t gid,
                                              const process::Environment& env,
                                              const std::optional<std::string>& cwd) {
  std::vector<std::string> argv = {
      "pkexec",           "--keep-cwd", std::string(helper), "apply-process", "--scope-name",
      std::string(scope), "--uid",      std::to_string(uid), "--gid",         std::to_string(gid)};
  append_rules(argv, spec);
  if (cwd) {
    argv.push_back("--cwd");
    argv.push_back(kelvarin_util::text::lossy_utf8(*cwd));
  }
  // Environment keeps its names in ascending byte order.
  for (const auto& [name, value] : env) {
    argv.push_back("--env");
    argv.push_back(name + "=" + value);
  }
  argv.push_back("--");
  return argv;
}

// Unlike the process prefix, no "--" follows, since no program is started.
std::vector<std::string> apply_cgroup_argv(std::string_view helper,
                                           const std::filesystem::path& cgroup_path,
                                           const FirewallSpec& spec) {
  std::vector<std::string> argv = {"pkexec",       "--keep-cwd",    std::string(helper),
                                   "apply-cgroup", "--cgroup-path", cgroup_path.string()};
  append_rules(argv, spec);
  return argv;
}

namespace {

// A mountinfo path with its octal escapes ("\040" for a space) decoded.
std::string unescape_mount_path(std::string_view text) {
  // "a\040b" becomes "a b"; a backslash not followed by three octal digits is copied as it is.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto is_octal = [&](size_t at) { return text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(i + 1) && is_octal(i + 2) &&
        is_octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Optional fields vary in number, so each line is split at " - " and the fixed fields are read
// from both sides; lines that do not parse are skipped. Mounts keep mountinfo's order, which makes
// front() the first listed.
std::vector<Cgroup2Mount> cgroup2_mounts(std::string_view mountinfo) {
  std::vector<Cgroup2Mount> mounts;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    // id parent major:minor root mount-point options [optional fields] - type source options
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, super_options;
    if (!(tail >> type >> source >> super_options) || type != "cgroup2") continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    Cgroup2Mount mount{unescape_mount_path(root), unescape_mount_path(point), false};
    std::istringstream options(super_options);
    for (std::string option; std::getline(options, option, ',');)
      mount.nsdelegate = mount.nsdelegate || option == "nsdelegate";
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::vector<Cgroup2Mount> read_cgroup2_mounts() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return cgroup2_mounts(text.str());
}

std::optional<std::string> scope_in_slice(std::string_view cgroup,
                                          const std::vector<Cgroup2Mount>& mounts,
                                          const std::filesystem::path& slice_dir,
                                          std::string_view prefix) {
  // Only absolute hierarchy paths can be mapped.
  if (!cgroup.starts_with('/')) return std::nullopt;
  std::filesystem::path slice = slice_dir.lexically_normal();
  // A trailing slash leaves no filename after normalising; taking the parent makes the comparison
  // with a scope's parent work.
  if (!slice.has_filename()) slice = slice.parent_path();
  const std::filesystem::path hierarchy_path = std::filesystem::path(cgroup).lexically_normal();
  for (const auto& mount : mounts) {
    // The part of the cgroup's path below the mount's root, when the mount shows it.
    const std::filesystem::path root = std::filesystem::path(mount.root).lexically_normal();
    const std::filesystem::path below = hierarchy_path.lexically_relative(root);
    // Empty means the paths cannot be related; a leading ".." means the cgroup lies outside what
    // this mount shows.
    if (below.empty() || *below.begin() == "..") continue;
    const std::filesystem::path full = (mount.point / below).lexically_normal();
    // With cgroup "/user.slice/kelvarin-7.scope", a mount of root "/" at "/sys/fs/cgroup" and
    // slice_dir "/sys/fs/cgroup/user.slice/", `full` is
    // "/sys/fs/cgroup/user.slice/kelvarin-7.scope", a direct child of the slice.
    if (!full.has_filename() || full.parent_path() != slice) continue;
    std::string name = kelvarin_util::text::lossy_utf8(full.filename().native());
    constexpr std::string_view kSuffix = ".scope";
    // The size check rejects a name that is only prefix and suffix, such as "kelvarin-.scope".
    if (name.starts_with(prefix) && name.ends_with(kSuffix) &&
        name.size() > prefix.size() + kSuffix.size())
      return name;
  }
  return std::nullopt;
}

namespace {

// The path of the "0::" line of /proc/<pid>/cgroup; none when the process is gone.
std::optional<std::string> process_cgroup(uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(file, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> launched_scope(uint32_t pid, const std::vector<Cgroup2Mount>& mounts,
                                          const std::filesystem::path& slice_dir,
                                          std::string_view prefix) {
  // The process itself is checked before its descendants, and the first match wins; members that
  // have already gone are skipped.
  std::vector<uint32_t> tree = {pid};
  for (uint32_t descendant : process::get_descendant_pids(pid)) tree.push_back(descendant);
  for (uint32_t member : tree) {
    auto cgroup = process_cgroup(member);
    if (!cgroup) continue;
    if (auto scope = scope_in_slice(*cgroup, mounts, slice_dir, prefix)) return scope;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> wait_for_scope(ScopeLook look,
                                                           asio::any_io_executor pool,
                                                           std::chrono::milliseconds allowed,
                                                           std::chrono::milliseconds poll) {
  // At least one look always happens, even with a zero allowance; the deadline is checked only
  // after each look.
  const auto deadline = std::chrono::steady_clock::now() + allowed;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto scope = co_await kelvarin_util::runtime::run_blocking(pool, look)) co_return scope;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(poll);
    // A timer error is not acted on: the next look and deadline check still happen.
    auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
}

asio::awaitable<std::expected<std::string, ScopeFailure>> apply_to_existing_scope(
    ScopeTask task, asio::any_io_executor pool, CommandRunner run, process::Environment env) {
  auto& log = process_log();
  auto found = co_await wait_for_scope(task.look, pool, task.allowed, task.poll);
  // Not finding the scope leaves the scope name and message empty.
  if (!found) co_return std::unexpected(ScopeFailure{ScopeFailure::Kind::not_found, {}, {}});
  const std::string scope = *found;
  const std::filesystem::path cgroup = task.slice_dir / scope;

  // The job owns its command line, environment and runner, so they stay alive on the pool thread
  // while the coroutine is suspended.
  auto job = [argv = apply_cgroup_argv(task.helper, cgroup, task.spec), env = std::move(env),
              run = std::move(run)] { return run(argv, env); };
  auto result = co_await kelvarin_util::runtime::run_blocking(pool, std::move(job));
  // A start failure means pkexec never ran, which is reported apart from a helper that ran and
  // failed.
  if (!result && result.error().kind == command::CommandError::Kind::start_failed) {
    log.warn("Failed to run pkexec helper scope={} error={}", scope, result.error().message);
    co_return std::unexpected(
        ScopeFailure{ScopeFailure::Kind::not_started, scope, result.error().message});
  }
  // Other wait errors and any non-zero exit count as a failed helper, carrying either its standard
  // error or the error message.
  if (!result || !result->success()) {
    // A helper that hangs is killed at the time limit and reads as a failed helper.
    const std::string err =
        result ? kelvarin_util::text::lossy_utf8(result->err) : result.error().message;
    // Escaped, so that a line break in it cannot start a line of its own.
    log.warn("helper apply-cgroup failed scope={} stderr={}", scope,
             kelvarin_util::text::cut_for_log(err, 1024));
    co_return std::unexpected(ScopeFailure{ScopeFailure::Kind::helper_failed, scope, err});
  }
  log.info("Applied firewall (BPF) to scope scope={} cgroup={}", scope, cgroup.string());
  co_return scope;
}

}  // namespace kelvarin_host_linux::firewall
