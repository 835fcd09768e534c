// kelvarin-firewall-helper: puts a network filter on a program's cgroup. A program it starts
// itself also runs in pid and mount namespaces of its own, out of reach of the session's tools
// and of the sockets the user's other programs listen on in /tmp and /var/tmp (it gets fresh
// ones), any of which would start programs outside the filter (contain.h); a filter it puts on
// a runtime's own scope is removed once that scope is gone. It runs as root through pkexec on
// behalf of the daemon's user and trusts none of its arguments (see request.h for the command
// line). Only root can set its development variables: pkexec starts it with a clean environment.
//   KELVARIN_FIREWALL_CGROUP_ROOT     where the users' slices live (default /sys/fs/cgroup;
//                                     tests use a subtree of the cgroup2 mount)
//   KELVARIN_FIREWALL_NFT             the nft program (default /usr/sbin/nft)
//   KELVARIN_FIREWALL_NFT_TIMEOUT_MS  how long nft may take (default 30000)
//   KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE
//                                     "1": run commands even where the cgroup2 hierarchy lacks
//                                     nsdelegate (tests that do not check the confinement, on
//                                     machines whose mount cannot be changed)

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "contain.h"
#include "kelvarin_firewall_helper/hiding.h"
#include "kelvarin_firewall_helper/request.h"
#include "kelvarin_util/paths.h"
#include "kelvarin_util/unique_fd.h"

extern char** environ;

namespace kelvarin_firewall_helper {
namespace {

using kelvarin_util::fd::UniqueFd;

constexpr std::string_view kCgroupMount = "/sys/fs/cgroup";

void say(const std::string& text) {
  const std::string line = "kelvarin-firewall-helper: " + text + "\n";
  [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
}

int refuse(const std::string& reason) {
  say("refused: " + reason);
  return kExitRefused;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// The cgroup root with trailing slashes dropped, and its path below the cgroup2 mount (empty for
// the mount itself; none when it does not lie there, and then nothing can be filtered).
struct CgroupRoot {
  std::string path;
  std::optional<std::string> below_mount;
};

CgroupRoot cgroup_root() {
  std::string root = env_or("KELVARIN_FIREWALL_CGROUP_ROOT", kCgroupMount);
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  if (root == kCgroupMount) return {root, ""};
  if (!root.starts_with(std::string(kCgroupMount) + "/")) return {root, std::nullopt};
  std::string below = root.substr(kCgroupMount.size() + 1);
  if (!is_safe_relative_path(below)) return {root, std::nullopt};
  return {root, below};
}

std::vector<std::string> app_slice_components(uint32_t uid) {
  return {"user.slice", fmt::format("user-{}.slice", uid), fmt::format("user@{}.service", uid),
          "app.slice"};
}

// Opens `components` below `root` one by one, never following a link (the root itself is the
// administrator's and may be one). The error is the reason.
std::expected<UniqueFd, std::string> open_below(const std::string& root,
                                                const std::vector<std::string>& components) {
  UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("cannot open {}: {}", root, errno_text(errno)));
  std::string walked = root;
  for (const auto& component : components) {
    walked += "/" + component;
    UniqueFd next(
        openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR)
        return std::unexpected(
            fmt::format("{} is not a directory (links are not followed)", walked));
      return std::unexpected(fmt::format("cannot open {}: {}", walked, errno_text(error)));
    }
    dir = std::move(next);
  }
  return dir;
}

bool is_cgroup2(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

// Whether the cgroup2 hierarchy that holds `dir` treats cgroup namespaces as delegation
// boundaries (the super options of its mount hold "nsdelegate"). Without it a command in a
// cgroup namespace rooted at its scope can still move itself into a sibling cgroup its user
// owns. Every mount of the hierarchy shares the one superblock, so any of them tells.
bool has_nsdelegate(int dir) {
  struct stat st {};
  if (fstat(dir, &st) != 0) return false;
  const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, dev;
    fields >> id >> parent >> dev;
    const auto dash = line.find(" - ");
    if (dev != device || dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != "cgroup2") continue;
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');)
      if (option == "nsdelegate") return true;
    return false;
  }
  return false;
}

// How long nft may take. Nobody but root can stop this helper once pkexec has started it, so a
// hung nft must not hold it (and the daemon waiting for it) forever.
std::chrono::milliseconds nft_time_limit() {
  const auto ms = parse_id(env_or("KELVARIN_FIREWALL_NFT_TIMEOUT_MS", ""));
  return std::chrono::milliseconds(ms ? *ms : 30'000);
}

// Runs nft with `input` on its standard input, within nft_time_limit(); its messages go to our
// standard error, or nowhere when `quiet`. The input is in a memory file rather than a pipe, so
// nft cannot hold us up by not reading it.
bool run_nft(const std::string& input, bool quiet = false) {
  const std::string nft = env_or("KELVARIN_FIREWALL_NFT", "/usr/sbin/nft");
  UniqueFd script(memfd_create("kelvarin-nft-input", MFD_CLOEXEC));
  if (!script) {
    say("cannot make the input file for nft: " + errno_text(errno));
    return false;
  }
  for (size_t sent = 0; sent < input.size();) {
    const ssize_t n = write(script.get(), input.data() + sent, input.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      say("cannot write the input file for nft: " + errno_text(errno));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  lseek(script.get(), 0, SEEK_SET);
  const auto deadline = std::chrono::steady_clock::now() + nft_time_limit();
  const pid_t pid = fork();
  if (pid < 0) {
    say("cannot start nft: " + errno_text(errno));
    return false;
  }
  if (pid == 0) {
    dup2(script.get(), STDIN_FILENO);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, STDERR_FILENO);
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>("nft"), const_cast<char*>("-f"), const_cast<char*>("-"),
                          nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                          const_cast<char*>("LC_ALL=C"), nullptr};
    execve(nft.c_str(), argv, envp);
    const std::string line =
        fmt::format("kelvarin-firewall-helper: cannot run {}: {}\n", nft, errno_text(errno));
    [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
    _exit(127);
  }
  script.reset();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      say("cannot wait for nft: " + errno_text(errno));
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      say("nft did not finish in time and was stopped");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (quiet) return false;
  say(WIFEXITED(status) ? fmt::format("nft exited with status {}", WEXITSTATUS(status))
                        : fmt::format("nft was killed by signal {}", WTERMSIG(status)));
  return false;
}

// The relative path nft matches and the table name for a scope below `slice_components`.
struct Target {
  std::string relative;
  std::string table;
};

std::optional<Target> target_for(const CgroupRoot& root, const std::vector<std::string>& slice,
                                 const std::string& scope) {
  if (!root.below_mount) return std::nullopt;
  std::string relative = *root.below_mount;
  for (const auto& component : slice) relative += (relative.empty() ? "" : "/") + component;
  relative += "/" + scope;
  if (!is_safe_relative_path(relative)) return std::nullopt;
  return Target{relative, table_name(relative)};
}

bool write_file_at(int dir, const char* name, std::string_view text) {
  UniqueFd fd(openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool cgroup_populated(int scope_dir) {
  UniqueFd fd(openat(scope_dir, "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[256] = {};
  const ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
  return n > 0 && std::string_view(buffer, static_cast<size_t>(n)).find("populated 1") !=
                      std::string_view::npos;
}

// Kills whatever the command left behind in its scope, then removes the table and the scope.
// A leftover process must not outlive the filter, so the table goes only after the scope is
// empty. Problems are reported and the rest still done.
void clean_up(int slice_dir, int scope_dir, const std::string& scope, const std::string& table) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(10);
  if (cgroup_populated(scope_dir) && !write_file_at(scope_dir, "cgroup.kill", "1")) {
    // Kernels before 5.14 have no cgroup.kill: kill the listed processes one by one.
    UniqueFd procs(openat(scope_dir, "cgroup.procs", O_RDONLY | O_CLOEXEC));
    while (procs && cgroup_populated(scope_dir) && steady_clock::now() < deadline) {
      std::string text(4096, '\0');
      const ssize_t n = pread(procs.get(), text.data(), text.size(), 0);
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (auto pid = parse_id(text.substr(at, end - at)); pid && *pid > 0)
          kill(static_cast<pid_t>(*pid), SIGKILL);
        at = end == std::string::npos ? text.size() : end + 1;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  while (cgroup_populated(scope_dir) && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  if (cgroup_populated(scope_dir)) {
    say("processes of " + scope + " did not end; its filter stays in place");
    return;
  }
  if (!run_nft(delete_table(table))) say("could not remove the filter table " + table);
  while (unlinkat(slice_dir, scope.c_str(), AT_REMOVEDIR) != 0) {
    if (errno != EBUSY || steady_clock::now() >= deadline) {
      say("could not remove the cgroup " + scope + ": " + errno_text(errno));
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// The user's groups for the child, or the refusal.
std::expected<std::vector<gid_t>, std::string> user_groups(uint32_t uid, uint32_t gid) {
  const passwd* user = getpwuid(uid);
  if (!user) return std::unexpected(fmt::format("no user has uid {}", uid));
  const std::string name = user->pw_name;
  const gid_t primary = user->pw_gid;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  bool member = false;
  for (gid_t group : groups) member = member || group == gid;
  if (!member) return std::unexpected(fmt::format("user {} is not in group {}", name, gid));
  return groups;
}

[[noreturn]] void child_fail(int status, const std::string& what) {
  say(what);
  _exit(status);
}

// What a failure about `path` adds when the path lies in /tmp or /var/tmp (a relative one read
// from the current directory): those the command sees are fresh ones of its own, so a file
// there that the host shows is not there for it. Empty for other paths.
std::string own_tmp_note(const std::string& path) {
  // An absolute `path` replaces the directory; without one, a relative path stays relative and
  // gets no note.
  std::error_code no_cwd;
  if (!kelvarin_util::paths::in_tmp_or_var_tmp(std::filesystem::current_path(no_cwd) / path))
    return "";
  return " (a filtered program has a /tmp and /var/tmp of its own, without the host's files)";
}

// The command's process: its own signal mask and handling back, no descriptor of ours, the
// given environment; then the command.
[[noreturn]] void exec_command(const ApplyProcess& request, const sigset_t& original_mask) {
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  close_range(3, UINT_MAX, 0);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : request.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = request.command;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // execvp looks the command up along the PATH of the environment it is given.
  environ = envp.data();
  execvp(argv[0], argv.data());
  const int error = errno;
  // A bare name was looked for along PATH: no one path to speak of.
  const std::string& program = request.command[0];
  const std::string note = program.find('/') == std::string::npos ? "" : own_tmp_note(program);
  child_fail(error == ENOENT ? kExitCommandNotFound : kExitCannotExecute,
             fmt::format("cannot run {}: {}{}", program, errno_text(error), note));
}

// Enters `path` (the directory the helper was started in) in the command's view, or "/" when it
// is not there (nor reachable for the user), saying so.
void enter_inherited_directory(const std::optional<std::string>& path) {
  if (path && chdir(path->c_str()) == 0) return;
  say(path ? fmt::format("the current directory {} is not there for the command ({}); it starts "
                         "in /",
                         *path, errno_text(errno))
           : std::string("the current directory has no path; the command starts in /"));
  if (chdir("/") != 0)
    child_fail(kExitProcessFailed, "cannot change directory to /: " + errno_text(errno));
}

// The first process of the command's pid namespace, as the user: starts the command, hands it
// the signals the helper hands on, reaps whatever is orphaned in the namespace, and ends with the
// command's status (128 + N when signal N ended it). When it ends, the kernel ends every other
// process of the namespace.
[[noreturn]] void run_init(const ApplyProcess& request, const sigset_t& waited,
                           const sigset_t& original_mask) {
  const pid_t command = fork();
  if (command < 0) child_fail(kExitProcessFailed, "cannot fork: " + errno_text(errno));
  if (command == 0) exec_command(request, original_mask);
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&waited, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      // What the helper hands on. A signal to the process group (as a stop sends) has reached
      // the command already, and a second one could read as a second request.
      if (info.si_code == SI_QUEUE) kill(command, sig);
      continue;
    }
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(-1, &status, WNOHANG);
      if (done <= 0) break;
      if (done == command)
        _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
  }
}

// In the forked child, the first process of a new pid namespace: enter the scope, hide the
// session's sockets, become the user, then start the command below run_init.
[[noreturn]] void run_child(const ApplyProcess& request, int scope_dir,
                            const std::vector<gid_t>& groups, const sigset_t& waited,
                            const sigset_t& original_mask) {
  for (int sig : {SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
  // Without --cwd the command starts where the helper was started, found again by its path once
  // the command's mounts are in place: the directory held now may lie in the host's /tmp, which
  // the command must not reach through relative paths.
  std::optional<std::string> inherited_cwd;
  if (!request.cwd) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) && buffer[0] == '/') inherited_cwd = buffer;
  }
  if (!write_file_at(scope_dir, "cgroup.procs", "0"))
    child_fail(kExitProcessFailed, "cannot enter the scope's cgroup: " + errno_text(errno));
  // The user owns the slice around the scope, so the command could otherwise move itself into
  // an unfiltered sibling. From a cgroup namespace rooted at the scope it cannot, where the
  // hierarchy is mounted with nsdelegate (as systemd mounts it). Its mounts are its own from
  // here on; those of the host still reach it.
  if (unshare(CLONE_NEWCGROUP | CLONE_NEWNS) != 0)
    child_fail(kExitProcessFailed, "cannot confine the command to its scope: " + errno_text(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    child_fail(kExitProcessFailed,
               "cannot make the command's mounts its own: " + errno_text(errno));
  // The user's groups first: contain() looks the session's paths up as the user would.
  if (setgroups(groups.size(), groups.data()) != 0)
    child_fail(kExitProcessFailed, "cannot take the user's groups: " + errno_text(errno));
  // The session's own tools would start programs outside the filter: the command does not see
  // them, nor any process outside its namespace.
  if (auto contained = contain(hiding_plan(request.env, request.uid), request.uid, request.gid);
      !contained)
    child_fail(kExitProcessFailed,
               "cannot hide the session from the command: " + contained.error());
  if (setresgid(request.gid, request.gid, request.gid) != 0 ||
      setresuid(request.uid, request.uid, request.uid) != 0)
    child_fail(kExitProcessFailed, "cannot take the user's ids: " + errno_text(errno));
  if (getuid() != request.uid || geteuid() != request.uid || getgid() != request.gid ||
      getegid() != request.gid || setuid(0) == 0)
    child_fail(kExitProcessFailed, "the user's ids did not stick");
  // Nothing started inside the filter gains privileges: no setuid program, and so no pkexec
  // that could run this helper again to replace the filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    child_fail(kExitProcessFailed, "cannot forbid new privileges: " + errno_text(errno));
  if (request.cwd && chdir(request.cwd->c_str()) != 0) {
    const int error = errno;
    child_fail(kExitProcessFailed, fmt::format("cannot change directory to {}: {}{}", *request.cwd,
                                               errno_text(error), own_tmp_note(*request.cwd)));
  }
  if (!request.cwd) enter_inherited_directory(inherited_cwd);
  close_range(3, UINT_MAX, 0);
  run_init(request, waited, original_mask);
}

// Forks the command's first process into a new pid namespace; this process stays in its own
// (its later children, such as nft, too). The child's pid as this process sees it, or -1.
pid_t fork_into_new_pid_namespace() {
  UniqueFd own(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (!own || unshare(CLONE_NEWPID) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) return 0;
  const int error = errno;
  if (setns(own.get(), CLONE_NEWPID) != 0) {
    // Later forks would land in the new namespace, which ends with its first process.
    say("cannot return to the helper's own pid namespace: " + errno_text(errno));
    if (child > 0) kill(child, SIGKILL);
    return -1;
  }
  errno = error;
  return child;
}

int apply_process(const ApplyProcess& request, uint32_t caller) {
  if (request.uid != caller)
    return refuse(fmt::format("--uid {} is not the calling user {}", request.uid, caller));
  if (request.gid == 0) return refuse("--gid 0: nothing runs as root");
  auto groups = user_groups(request.uid, request.gid);
  if (!groups) return refuse(groups.error());
  if (geteuid() != 0) {
    say("must run as root (through pkexec)");
    return kExitProcessFailed;
  }
  const CgroupRoot root = cgroup_root();
  const auto slice = app_slice_components(request.uid);
  auto slice_dir = open_below(root.path, slice);
  if (!slice_dir) return refuse(slice_dir.error());
  if (!is_cgroup2(slice_dir->get()))
    return refuse("the user's app.slice is not a cgroup2 directory");
  if (!has_nsdelegate(slice_dir->get()) &&
      env_or("KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE", "") != "1")
    return refuse(
        "the cgroup2 hierarchy is mounted without nsdelegate, so the command could move itself "
        "out of its filtered scope; mount it with nsdelegate (systemd does)");
  auto target = target_for(root, slice, request.scope_name);
  if (!target) {
    say("the scope's cgroup path is not one nft can match (below " + std::string(kCgroupMount) +
        ", letters, digits and ._@:+- only)");
    return kExitProcessFailed;
  }

  // From here on, signals meant for the command wait until it runs and are then handed on to
  // it, so that a stop during setup still ends in the clean-up.
  sigset_t waited, original;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&waited, sig);
  sigprocmask(SIG_BLOCK, &waited, &original);

  if (mkdirat(slice_dir->get(), request.scope_name.c_str(), 0755) != 0) {
    if (errno == EEXIST) return refuse(request.scope_name + " exists already");
    say(fmt::format("cannot make the cgroup {}: {}", request.scope_name, errno_text(errno)));
    return kExitProcessFailed;
  }
  UniqueFd scope_dir(openat(slice_dir->get(), request.scope_name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!scope_dir || !run_nft(build_ruleset(target->table, target->relative, request.filter))) {
    // Fail closed: without its filter the command does not start. (nft loads all of its input
    // or nothing, so there is no table to remove.)
    say("the filter could not be loaded; the command was not started");
    unlinkat(slice_dir->get(), request.scope_name.c_str(), AT_REMOVEDIR);
    return kExitProcessFailed;
  }

  const pid_t child = fork_into_new_pid_namespace();
  if (child < 0) {
    say("cannot start the command in a pid namespace of its own: " + errno_text(errno));
    clean_up(slice_dir->get(), scope_dir.get(), request.scope_name, target->table);
    return kExitProcessFailed;
  }
  if (child == 0) run_child(request, scope_dir.get(), *groups, waited, original);

  int status = 0;
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&waited, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      // Queued, so that the command's first process tells it from a kill of the whole group.
      sigqueue(child, sig, sigval{});
      continue;
    }
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      say("cannot wait for the command: " + errno_text(errno));
      status = kExitProcessFailed << 8;
      break;
    }
  }
  clean_up(slice_dir->get(), scope_dir.get(), request.scope_name, target->table);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

constexpr std::string_view kWatcherName = "kfw-table-watch";  // at most 15 characters
constexpr int kMaxWatchers = 256;

// How many processes of root's are table watchers now.
int running_watchers() {
  int count = 0;
  UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = proc ? fdopendir(dup(proc.get())) : nullptr;
  if (!listing) return 0;
  while (const dirent* entry = readdir(listing)) {
    if (!parse_id(entry->d_name)) continue;
    UniqueFd comm(openat(proc.get(), (std::string(entry->d_name) + "/comm").c_str(),
                         O_RDONLY | O_CLOEXEC));
    struct stat st {};
    char name[32] = {};
    if (!comm || fstat(comm.get(), &st) != 0 || st.st_uid != 0) continue;
    const ssize_t n = read(comm.get(), name, sizeof name - 1);
    if (n > 0 && std::string_view(name, static_cast<size_t>(n)) == std::string(kWatcherName) + "\n")
      ++count;
  }
  closedir(listing);
  return count;
}

// Leaves a process of its own behind that removes `table` once the cgroup `scope` in
// `slice_dir` (the one `scope_stat` describes) is gone: a runtime's scope ends when its last
// process does, and the filter table with it, instead of piling up until the next boot. The
// process holds none of the caller's descriptors, so pkexec and the daemon see this helper end
// now; it looks once a second and takes nothing from anyone.
void remove_table_when_gone(UniqueFd slice_dir, const std::string& scope,
                            const struct stat& scope_stat, const std::string& table) {
  // A user who makes scopes by the thousand gets no more root processes than this: the tables
  // of scopes beyond it stay until the next boot.
  if (running_watchers() >= kMaxWatchers) {
    say(fmt::format("{} scopes are watched already; the filter table of {} stays until the next "
                    "boot",
                    kMaxWatchers, scope));
    return;
  }
  const pid_t first = fork();
  if (first < 0) {
    say("cannot watch " + scope + " (" + errno_text(errno) +
        "); its filter table stays until the next boot");
    return;
  }
  if (first > 0) {
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  setsid();
  if (fork() != 0) _exit(0);
  prctl(PR_SET_NAME, kWatcherName.data(), 0, 0, 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
  dup2(slice_dir.get(), 3);
  close_range(4, UINT_MAX, 0);
  [[maybe_unused]] auto ignored = chdir("/");
  for (;;) {
    struct stat now {};
    if (fstatat(3, scope.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_ino != scope_stat.st_ino || now.st_dev != scope_stat.st_dev)
      break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  run_nft(delete_table(table), true);
  _exit(0);
}

int apply_cgroup(const ApplyCgroup& request, uint32_t caller) {
  const CgroupRoot root = cgroup_root();
  const auto slice = app_slice_components(caller);
  std::string slice_path = root.path == "/" ? "" : root.path;
  for (const auto& component : slice) slice_path += "/" + component;
  const std::string& path = request.cgroup_path;
  const std::string scope =
      path.starts_with(slice_path + "/") ? path.substr(slice_path.size() + 1) : std::string();
  if (!is_scope_component(scope))
    return refuse(
        fmt::format("--cgroup-path must be a .scope directly in {}, got \"{}\"", slice_path, path));
  // A session's own scope got its filter from apply-process; nothing may put another on it.
  if (scope.starts_with("kelvarin-"))
    return refuse(fmt::format("{} is the scope of a filtered command", scope));
  std::vector<std::string> components = slice;
  components.push_back(scope);
  auto scope_dir = open_below(root.path, components);
  if (!scope_dir) return refuse(scope_dir.error());
  if (!is_cgroup2(scope_dir->get())) return refuse(path + " is not a cgroup2 directory");
  if (geteuid() != 0) {
    say("must run as root (through pkexec)");
    return kExitCgroupFailed;
  }
  auto target = target_for(root, slice, scope);
  if (!target) {
    say("the cgroup path is not one nft can match (below " + std::string(kCgroupMount) + ")");
    return kExitCgroupFailed;
  }
  // A filter in force is never replaced: a program inside it could otherwise loosen it. The
  // check gives the reason; "create" in the load closes the gap between check and load.
  if (run_nft(list_table(target->table), true))
    return refuse(path + " has a filter already; a filter in force is not replaced");
  if (!run_nft(build_ruleset(target->table, target->relative, request.filter, Existing::refuse))) {
    say("the filter could not be loaded for " + path);
    return kExitCgroupFailed;
  }
  auto slice_dir = open_below(root.path, slice);
  struct stat scope_stat {};
  if (!slice_dir || fstat(scope_dir->get(), &scope_stat) != 0)
    say("cannot watch " + path + "; its filter table stays until the next boot");
  else
    remove_table_when_gone(std::move(*slice_dir), scope, scope_stat, target->table);
  return 0;
}

int run(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a caller gone from our standard error must not stop the clean-up
  signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap children behind our back
  std::vector<std::string> args(argv + 1, argv + argc);
  auto request = parse_request(args);
  if (!request) return refuse(request.error());
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  if (!pkexec_uid) return refuse("PKEXEC_UID is not set: the helper runs only through pkexec");
  auto caller = parse_id(pkexec_uid);
  if (!caller) return refuse(fmt::format("PKEXEC_UID \"{}\" is not a user id", pkexec_uid));
  if (*caller == 0) return refuse("the calling user is root: nothing runs as root");
  if (auto* process = std::get_if<ApplyProcess>(&*request)) return apply_process(*process, *caller);
  return apply_cgroup(std::get<ApplyCgroup>(*request), *caller);
}

}  // namespace
}  // namespace kelvarin_firewall_helper

int main(int argc, char** argv) {
  return kelvarin_firewall_helper::run(argc, argv);
}
