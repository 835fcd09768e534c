/*
 * Starts and supervises the daemon's child processes, and finds and stops other processes through
 * /proc, systemd user scopes and Steam environment markers. ManagedProcess::spawn builds the child
 * environment, can wrap the command in script for pty capture, and starts it with posix_spawn in a
 * new session, so its pid is also its process group id. It also opens a pidfd. The shared Child
 * record is reaped at most once under its mutex, and its cached status is served to try_wait and
 * to every pending async_wait. Start times read from /proc stat guard each signal against a pid
 * that has been reused. LeftoverProgram applies the same identity checks to programs from an
 * earlier daemon run.
 */
#include "kelvarin_host_linux/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kelvarin_host_api/errors.h"
#include "kelvarin_host_linux/command.h"
#include "kelvarin_util/text.h"
#include "log.h"
#include "spawn_internal.h"

extern char** environ;

namespace kelvarin_host_linux {
namespace detail {

// Maps an errno value to text through the generic error category.
std::string system_error_text(int error) {
  return kelvarin_host_api::errors::os_error_text(std::error_code(error, std::generic_category()));
}

namespace {

// Leaves error untouched for a missing or non-regular file and sets EACCES only for a regular file
// that is not executable. A later successful candidate still wins, but once set, EACCES is what
// resolve_program reports.
bool is_executable_file(const std::string& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (::access(path.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

// Frees the posix_spawn objects however spawn_raw leaves.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnObjects() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnObjects() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnObjects(const SpawnObjects&) = delete;
  SpawnObjects& operator=(const SpawnObjects&) = delete;
};

}  // namespace

// A program containing '/' is returned unchecked, and posix_spawn reports any problem with it.
// Otherwise each PATH entry is tried in order, and an empty entry means the current directory. For
// example, PATH "/a::/b" tries /a/x, ./x, then /b/x.
std::expected<std::string, int> resolve_program(const std::string& program,
                                                const process::Environment& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  auto path_it = env.find("PATH");
  std::string search = path_it != env.end() ? path_it->second : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  std::size_t start = 0;
  // The <= lets a trailing ':' or an empty PATH produce one last empty entry, which is tried as
  // ".".
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate, error)) return candidate;
    start = end + 1;
  }
  return std::unexpected(error);
}

// Errors come back as errno-style codes: EINVAL for empty args, the resolve_program code, or a
// posix_spawn* return code. argv and envp point into spec.args and env_strings, which outlive the
// posix_spawn call.
std::expected<RawChild, int> spawn_raw(const RawSpawn& spec) {
  if (spec.args.empty()) return std::unexpected(EINVAL);
  auto program = resolve_program(spec.args[0], spec.env);
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> env_strings;
  env_strings.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env_strings) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnObjects objects;
  // The child's stdin is always /dev/null. stdout and stderr are inherited unless a descriptor is
  // given.
  int rc = posix_spawn_file_actions_addopen(&objects.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.stdout_fd >= 0)
    rc = posix_spawn_file_actions_adddup2(&objects.actions, spec.stdout_fd, 1);
  if (rc == 0 && spec.stderr_fd >= 0)
    rc = posix_spawn_file_actions_adddup2(&objects.actions, spec.stderr_fd, 2);
  if (rc == 0 && spec.cwd)
    rc = posix_spawn_file_actions_addchdir_np(&objects.actions, spec.cwd->c_str());
  // Whatever the daemon has open, close-on-exec or not, stays out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&objects.actions, 3);
  if (rc != 0) return std::unexpected(rc);

  // The child starts with an empty signal mask and every signal at its default action, so the
  // daemon's blocked or ignored signals do not carry over. SETSID makes the child the leader of a
  // new session and process group, which is why its pid works as a pgid.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&objects.attributes, &none);
  posix_spawnattr_setsigdefault(&objects.attributes, &all);
  rc = posix_spawnattr_setflags(
      &objects.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program->c_str(), &objects.actions, &objects.attributes, argv.data(),
                   envp.data());
  if (rc != 0) return std::unexpected(rc);
  // The child is not reaped before we are done with it, so its pid cannot be reused here.
  // The raw system call: this glibc's <sys/pidfd.h> lacks C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return RawChild{pid, pidfd};
}

}  // namespace detail

namespace process {
namespace internal = kelvarin_host_linux::detail;

namespace detail {

// One started child, shared by its ManagedProcess record and every pending wait.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  // Start time from /proc stat taken right after spawn, or 0 if that read failed. signal_tree
  // compares against it after reaping.
  uint64_t start_ticks = 0;

  // Guards reaped and status so that concurrent try_reap calls never both call waitpid on the same
  // pid.
  std::mutex mutex;
  bool reaped = false;
  int status = 0;

  Child(pid_t p, int fd, uint64_t ticks) : pid(p), pidfd(fd), start_ticks(ticks) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Nothing while the child runs; its raw status once it has ended; errno when waitpid fails.
  std::expected<std::optional<int>, int> try_reap() {
    std::lock_guard lock(mutex);
    if (reaped) return status;
    for (;;) {
      int raw = 0;
      pid_t result = ::waitpid(pid, &raw, WNOHANG);
      if (result == pid) {
        reaped = true;
        status = raw;
        return raw;
      }
      if (result == 0) return std::nullopt;
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        // Someone else collected it (SIGCHLD ignored, or a foreign wait-for-any). The status
        // is lost; report it as neither an exit nor a signal.
        reaped = true;
        // 0x7f makes WIFEXITED false and WIFSIGNALED false, so to_exit_status turns it into code
        // -1 with no signal.
        status = 0x7f;
        return status;
      }
      return std::unexpected(errno);
    }
  }

  bool is_reaped() {
    std::lock_guard lock(mutex);
    return reaped;
  }

  // Closes the pidfd first. An unreaped child is checked once with WNOHANG; if that call collects
  // it, nothing more is needed. If it is still running, a detached thread blocks in waitpid so it
  // does not linger as a zombie.
  ~Child() {
    if (pidfd >= 0) ::close(pidfd);
    if (reaped) return;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == 0) {
      // Still running and nobody is left to wait for it: collect it when it ends.
      try {
        std::thread([pid = pid] {
          int ignored = 0;
          while (::waitpid(pid, &ignored, 0) == -1 && errno == EINTR) {
          }
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the child stays a zombie until the daemon exits.
      }
    }
  }
};

}  // namespace detail

namespace {

using internal::process_log;

// Every signal other than kSigkill is worded "TERM".
std::string signal_word(int signal) {
  return signal == kSigkill ? "KILL" : "TERM";
}

// Reads the whole file through a stream and returns nullopt if it cannot be opened or a read error
// occurs.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

// Rejects empty text, signs and trailing characters. This is how non-numeric /proc entries such as
// "self" are skipped.
std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The numeric entries of /proc.
std::vector<uint32_t> list_pids() {
  std::vector<uint32_t> pids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    if (auto pid = parse_u32(it->path().filename().native())) pids.push_back(*pid);
  }
  return pids;
}

struct StatFields {
  std::string comm;
  char state = '?';
  uint32_t ppid = 0;
  uint32_t pgrp = 0;
  uint64_t start_ticks = 0;
};

// "/proc/<pid>/stat": "pid (comm) state ppid ... starttime(22) ...". The name may hold ")".
std::optional<StatFields> read_stat(uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (close + 2 > text->size()) return std::nullopt;
  StatFields fields;
  fields.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 2));
  std::vector<std::string> parts;
  for (std::string part; rest >> part;) parts.push_back(part);
  // parts[0] is field 3 (state), parts[1] field 4 (ppid), parts[19] field 22 (starttime).
  if (parts.size() < 20) return std::nullopt;
  fields.state = parts[0].front();
  auto ppid = parse_u32(parts[1]);
  if (!ppid) return std::nullopt;
  fields.ppid = *ppid;
  fields.pgrp = parse_u32(parts[2]).value_or(0);
  auto [end, error] =
      std::from_chars(parts[19].data(), parts[19].data() + parts[19].size(), fields.start_ticks);
  if (error != std::errc()) return std::nullopt;
  return fields;
}

// The Uid line holds real, effective, saved and filesystem ids; only the first two are read.
// Returns false if the file is unreadable or has no such line.
bool read_uids(uint32_t pid, uint32_t& real, uint32_t& effective) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    return static_cast<bool>(fields >> real >> effective);
  }
  return false;
}

// Empty when the exe link cannot be read, for example for kernel threads. The " (deleted)" suffix
// is stripped so that a program whose binary was replaced still matches by name.
std::string exe_name(uint32_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return {};
  std::string name = target.filename().native();
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

// Failure is only logged. The later open, or script itself, then fails on its own.
void ensure_parent_dir(const std::filesystem::path& log_path) {
  auto dir = log_path.parent_path();
  if (dir.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    process_log().warn("Failed to create log directory path={} error={}", dir.string(),
                       error.message());
}

// The pidfd is duplicated so the stream_descriptor owns and closes its own copy, leaving Child's
// descriptor open for other waiters. Each pass tries a reap, then sleeps until the pidfd turns
// readable (the child exited) or the timer fires. Without a pidfd it polls every 100 ms. Errors
// from either wait are absorbed by as_tuple, and the loop simply re-checks.
boost::asio::awaitable<std::expected<WaitStatus, std::string>> wait_for_child(
    std::shared_ptr<detail::Child> child) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> readable;
  if (child->pidfd >= 0) {
    int fd = ::fcntl(child->pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) readable.emplace(executor, fd);
  }
  asio::steady_timer timer(executor);
  for (;;) {
    auto reaped = child->try_reap();
    if (!reaped) co_return std::unexpected(internal::system_error_text(reaped.error()));
    if (*reaped) co_return WaitStatus{**reaped};
    if (readable) {
      // The timer only guards against a readiness edge consumed before this wait was armed.
      timer.expires_after(std::chrono::seconds(1));
      co_await (readable->async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment

const std::array<std::string_view, 49>& inherited_variable_names() {
  static const std::array<std::string_view, 49> names = {
      "PATH",
      "HOME",
      "USER",
      "SHELL",
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "XDG_RUNTIME_DIR",
      "XDG_SESSION_TYPE",
      "XDG_SESSION_DESKTOP",
      "XDG_CURRENT_DESKTOP",
      "XAUTHORITY",
      "XDG_DATA_HOME",
      "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME",
      "XDG_STATE_HOME",
      "XDG_DATA_DIRS",
      "XDG_CONFIG_DIRS",
      "SNAP",
      "SNAP_USER_DATA",
      "SNAP_USER_COMMON",
      "SNAP_REAL_HOME",
      "SNAP_NAME",
      "SNAP_INSTANCE_NAME",
      "SNAP_ARCH",
      "SNAP_VERSION",
      "SNAP_REVISION",
      "SNAP_COMMON",
      "SNAP_DATA",
      "SNAP_LIBRARY_PATH",
      "LANG",
      "LANGUAGE",
      "LC_ALL",
      "DBUS_SESSION_BUS_ADDRESS",
      "LIBGL_ALWAYS_SOFTWARE",
      "__GLX_VENDOR_LIBRARY_NAME",
      "VK_ICD_FILENAMES",
      "MESA_LOADER_DRIVER_OVERRIDE",
      "PULSE_SERVER",
      "PULSE_COOKIE",
      "GTK_MODULES",
      "GIO_EXTRA_MODULES",
      "GSETTINGS_SCHEMA_DIR",
      "GSETTINGS_BACKEND",
      "SSL_CERT_FILE",
      "SSL_CERT_DIR",
      "CURL_CA_BUNDLE",
      "REQUESTS_CA_BUNDLE",
      "DESKTOP_SESSION",
      "GNOME_DESKTOP_SESSION_ID",
  };
  return names;
}

// Skips entries with no '=' or an empty name. With duplicate names the first one is kept, since
// emplace does not overwrite.
Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    env.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return env;
}

// Precedence from lowest to highest: allow-listed daemon variables, then the two fixed values,
// then KELVARIN_WAYLAND_DISPLAY as WAYLAND_DISPLAY, then every entry_env value. Daemon values that
// are not valid UTF-8 are dropped.
Environment build_inherited_env(const Environment& entry_env, const Environment& daemon_env) {
  Environment env;
  for (auto name : inherited_variable_names()) {
    auto it = daemon_env.find(name);
    if (it != daemon_env.end() && kelvarin_util::text::is_valid_utf8(it->second))
      env.insert_or_assign(it->first, it->second);
  }
  env.insert_or_assign("_JAVA_AWT_WM_NONREPARENTING", "1");
  env.insert_or_assign("PASSWORD_STORE", "gnome");
  if (auto it = daemon_env.find("KELVARIN_WAYLAND_DISPLAY");
      it != daemon_env.end() && kelvarin_util::text::is_valid_utf8(it->second))
    env.insert_or_assign("WAYLAND_DISPLAY", it->second);
  for (const auto& [name, value] : entry_env) env.insert_or_assign(name, value);
  return env;
}

// ---------------------------------------------------------------------------------------------
// Script capture

std::string shell_quote(std::string_view arg) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
  };
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), plain)) return std::string(arg);
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'')
      quoted += "'\\''";
    else if (c == '!')
      quoted += "'\\!'";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

// util-linux script: -q suppresses its banner, -e makes it exit with the child's status, and -c
// runs the joined command line. The typescript is written to log_path.
std::vector<std::string> script_capture_args(std::span<const std::string> args,
                                             const std::filesystem::path& log_path) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += shell_quote(arg);
  }
  return {"script", "-q", "-e", "-c", line, log_path.string()};
}

// ---------------------------------------------------------------------------------------------
// WaitStatus

bool WaitStatus::exited() const {
  return WIFEXITED(raw);
}
int WaitStatus::exit_code() const {
  return WEXITSTATUS(raw);
}
bool WaitStatus::signaled() const {
  return WIFSIGNALED(raw);
}
int WaitStatus::signal() const {
  return WTERMSIG(raw);
}

// A status that is neither an exit nor a signal, such as 0x7f from try_reap, is reported as code
// -1.
kelvarin_host_api::handle::ExitStatus to_exit_status(const WaitStatus& status) {
  if (status.exited()) return {status.exit_code(), false, std::nullopt};
  if (status.signaled()) return {std::nullopt, true, status.signal()};
  return {-1, false, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// ManagedProcess

std::expected<ManagedProcess, SpawnError> ManagedProcess::spawn(SpawnRequest request) {
  auto& log = process_log();
  if (request.args.empty()) return std::unexpected(SpawnError{"Empty argv"});

  // An explicit daemon_env replaces the process environment, both for inheritance and for the
  // KELVARIN_WAYLAND_DISPLAY check below.
  Environment daemon_env =
      request.daemon_env ? std::move(*request.daemon_env) : current_environment();
  Environment env = build_inherited_env(request.env, daemon_env);
  std::vector<std::string> args = std::move(request.args);

  const bool capture = request.scope_owner.has_value() && request.log_path.has_value();
  if (capture) {
    ensure_parent_dir(*request.log_path);
    args = script_capture_args(args, *request.log_path);
    // `script` hands the joined line to $SHELL -c; it was quoted for a POSIX shell.
    env.insert_or_assign("SHELL", "/bin/sh");
    log.info("Using script to capture snap output via pty log_path={}", request.log_path->string());
  }

  if (auto it = daemon_env.find("KELVARIN_WAYLAND_DISPLAY");
      it != daemon_env.end() && kelvarin_util::text::is_valid_utf8(it->second))
    log.debug("Using KELVARIN_WAYLAND_DISPLAY override for child process display={}", it->second);

  int log_fd = -1;
  if (request.log_path && !capture) {
    ensure_parent_dir(*request.log_path);
    // Truncates any earlier log. O_CLOEXEC applies only to the daemon's descriptor; the dup2 into
    // fds 1 and 2 in the child clears the flag there.
    log_fd = ::open(request.log_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log_fd < 0)
      log.warn("Failed to open log file, inheriting output path={} error={}",
               request.log_path->string(), internal::system_error_text(errno));
    else
      log.info("Redirecting child output to log file path={}", request.log_path->string());
  }

  internal::RawSpawn raw{args, std::move(env), request.cwd, log_fd, log_fd};
  auto started = internal::spawn_raw(raw);
  // Closed on both success and failure: the child holds its own copies, and the daemon does not
  // keep the file open.
  if (log_fd >= 0) ::close(log_fd);
  if (!started)
    return std::unexpected(SpawnError{"Failed to spawn " + args[0] + ": " +
                                      internal::system_error_text(started.error())});

  // A failed read leaves 0, and signal_tree then treats any later live process under this pid as a
  // different one.
  uint64_t ticks = process_start_ticks(static_cast<uint32_t>(started->pid)).value_or(0);
  auto child = std::make_shared<detail::Child>(started->pid, started->pidfd, ticks);
  // pgid is logged as the pid because the child leads its own group through POSIX_SPAWN_SETSID.
  log.info("Process spawned pid={} pgid={} program={} snap={}", started->pid, started->pid, args[0],
           request.scope_owner.value_or("none"));
  return ManagedProcess(std::move(child), args[0], std::move(request.scope_owner));
}

ManagedProcess::ManagedProcess(std::shared_ptr<detail::Child> child, std::string command,
                               std::optional<std::string> scope_owner)
    : child_(std::move(child)),
      command_(std::move(command)),
      scope_owner_(std::move(scope_owner)) {}

ManagedProcess::ManagedProcess(ManagedProcess&&) noexcept = default;
ManagedProcess& ManagedProcess::operator=(ManagedProcess&&) noexcept = default;
ManagedProcess::~ManagedProcess() = default;

uint32_t ManagedProcess::pid() const {
  return static_cast<uint32_t>(child_->pid);
}
uint32_t ManagedProcess::pgid() const {
  return static_cast<uint32_t>(child_->pid);
}
const std::string& ManagedProcess::command() const {
  return command_;
}
const std::optional<std::string>& ManagedProcess::scope_owner() const {
  return scope_owner_;
}
uint64_t ManagedProcess::start_ticks() const {
  return child_->start_ticks;
}

std::expected<std::optional<WaitStatus>, std::string> ManagedProcess::try_wait() {
  auto reaped = child_->try_reap();
  if (!reaped) return std::unexpected(internal::system_error_text(reaped.error()));
  if (!*reaped) return std::nullopt;
  return WaitStatus{**reaped};
}

boost::asio::awaitable<std::expected<WaitStatus, std::string>> ManagedProcess::async_wait() const {
  // A free coroutine with the shared child as a parameter: the frame keeps the child alive even
  // when this record is moved or dropped while the wait is pending.
  return wait_for_child(child_);
}

void ManagedProcess::terminate() const {
  signal_tree(kSigterm);
}
void ManagedProcess::kill() const {
  signal_tree(kSigkill);
}

// Signals the whole group with kill(-pid), then each descendant found before that, so children
// that moved to another group or session are still reached. ESRCH means the group is gone and is
// not logged. If the child is reaped and no process holds its pid, the group is still signalled,
// since members may remain.
void ManagedProcess::signal_tree(int signal) const {
  auto& log = process_log();
  const std::string name = "SIG" + signal_word(signal);
  const pid_t pid = child_->pid;
  if (child_->is_reaped()) {
    // Once reaped, the number is free again unless the group still has members. A live process
    // under that number with another start time means the old group is empty and the number
    // now belongs to someone else.
    auto ticks = process_start_ticks(static_cast<uint32_t>(pid));
    if (ticks && *ticks != child_->start_ticks) return;
  }
  // Collect first: once the leader dies its children are re-parented and no longer found.
  auto descendants = get_descendant_pids(static_cast<uint32_t>(pid));
  if (::kill(-pid, signal) == 0) {
    log.debug("Sent {} to process group pgid={}", name, pid);
  } else if (errno != ESRCH) {
    log.debug("Failed to send {} to process group pgid={} error={}", name, pid,
              internal::system_error_text(errno));
  }
  // Results are ignored. A descendant still in the group receives the signal twice.
  for (uint32_t descendant : descendants) ::kill(static_cast<pid_t>(descendant), signal);
  if (!descendants.empty()) {
    std::string list;
    for (uint32_t d : descendants) list += (list.empty() ? "" : ",") + std::to_string(d);
    log.debug("Sent {} to descendant processes descendants=[{}]", name, list);
  }
}

// ---------------------------------------------------------------------------------------------
// /proc

std::vector<ProcessEntry> scan_processes() {
  std::vector<ProcessEntry> entries;
  for (uint32_t pid : list_pids()) {
    auto stat = read_stat(pid);
    if (!stat) continue;
    ProcessEntry entry;
    entry.pid = pid;
    entry.ppid = stat->ppid;
    entry.start_ticks = stat->start_ticks;
    entry.comm = stat->comm;
    if (!read_uids(pid, entry.real_uid, entry.effective_uid)) continue;
    entry.exe_name = exe_name(pid);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<uint64_t> process_start_ticks(uint32_t pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

// Takes one snapshot of pid/ppid pairs and walks it depth-first; the root itself is never
// included. For example, with root 10 and pairs (11,10), (12,11), (13,10), the result is
// [11,13,12]. The duplicate check and the root check stop the walk from looping on an inconsistent
// snapshot.
std::vector<uint32_t> get_descendant_pids(uint32_t root) {
  std::vector<std::pair<uint32_t, uint32_t>> parents;  // (pid, ppid), /proc order
  for (uint32_t pid : list_pids()) {
    if (auto stat = read_stat(pid)) parents.emplace_back(pid, stat->ppid);
  }
  std::vector<uint32_t> result;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    uint32_t parent = stack.back();
    stack.pop_back();
    for (const auto& [pid, ppid] : parents) {
      if (ppid != parent || pid == root) continue;
      if (std::find(result.begin(), result.end(), pid) != result.end()) continue;
      result.push_back(pid);
      stack.push_back(pid);
    }
  }
  return result;
}

namespace {

// 'Z': ended, waiting for its parent to collect it; 'X' (and the old 'x'): being removed.
bool has_ended(const StatFields& stat) {
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x';
}

}  // namespace

// False when stat is unreadable, when the process is a zombie or being removed, or when its start
// time differs.
bool process_running(uint32_t pid, uint64_t start_ticks) {
  auto stat = read_stat(pid);
  return stat && !has_ended(*stat) && stat->start_ticks == start_ticks;
}

// ---------------------------------------------------------------------------------------------
// Programs left running by an earlier run of the daemon

LeftoverProgram::Opened LeftoverProgram::open(uint32_t pid, uint32_t pgid, uint64_t start_ticks) {
  using enum Check;
  // The protected set holds pid 1, the daemon and its ancestors. The leader of the daemon's own
  // process group is protected as well.
  if (pid == 0) return {gone, nullptr};
  if (daemon_name_kill_rule(0).protected_pids.contains(pid) ||
      (pgid == pid && static_cast<pid_t>(pid) == ::getpgrp()))
    return {protected_process, nullptr};
  auto look = [&]() -> Check {
    auto stat = read_stat(pid);
    if (!stat || has_ended(*stat)) return gone;
    if (stat->start_ticks != start_ticks) return other_start_time;
    uint32_t real = 0;
    uint32_t effective = 0;
    // Only the real uid must match the daemon's; the effective uid is not checked here.
    if (!read_uids(pid, real, effective) || real != ::getuid()) return other_user;
    return same_program;
  };
  if (Check first = look(); first != same_program) return {first, nullptr};
  // pidfd_open failing with an error other than ESRCH is tolerated. The program is then returned
  // with pidfd -1, and signal_tree falls back to kill after re-checking the start time.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ESRCH) return {gone, nullptr};
  // Looked at again with the descriptor held: it now surely names the process that passed.
  if (Check second = look(); second != same_program) {
    if (pidfd >= 0) ::close(pidfd);
    return {second, nullptr};
  }
  return {same_program,
          std::shared_ptr<LeftoverProgram>(new LeftoverProgram(pid, pgid, start_ticks, pidfd))};
}

LeftoverProgram::LeftoverProgram(uint32_t pid, uint32_t pgid, uint64_t start_ticks, int pidfd)
    : pid_(pid), pgid_(pgid), start_ticks_(start_ticks), pidfd_(pidfd) {}

LeftoverProgram::~LeftoverProgram() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// descendants_ grows across calls and records each pid with its start time. Children found during
// a TERM are therefore still reached by a later KILL after the leader has died and they have been
// re-parented. Descendants in the daemon's protected set are never recorded.
void LeftoverProgram::signal_tree(int signal) {
  auto& log = process_log();
  const std::string name = "SIG" + signal_word(signal);
  const auto leader = read_stat(pid_);
  const bool leader_runs = leader && !has_ended(*leader) && leader->start_ticks == start_ticks_;
  // Collect first: once the leader dies its children are re-parented and no longer found.
  if (leader_runs) {
    const auto protected_pids = daemon_name_kill_rule(0).protected_pids;
    for (uint32_t pid : get_descendant_pids(pid_)) {
      if (protected_pids.contains(pid) || descendants_.contains(pid)) continue;
      if (auto ticks = process_start_ticks(pid)) descendants_.emplace(pid, *ticks);
    }
  }

  // pidfd_send_signal reaches exactly the opened process even if its number is reused. Without a
  // pidfd, kill is used only when the start time still matches.
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
  } else if (leader_runs) {
    ::kill(static_cast<pid_t>(pid_), signal);
  }

  // Only a group the program leads is its own. While it runs it must still be in it; once it
  // has gone, the number stays taken as long as the group has members, and a process under it
  // with another start time means the group has emptied and the number went to someone else.
  if (pgid_ == pid_ && (!leader_runs || leader->pgrp == pgid_)) {
    auto ticks = process_start_ticks(pgid_);
    if (!ticks || *ticks == start_ticks_) {
      if (::kill(-static_cast<pid_t>(pgid_), signal) == 0)
        log.debug("Sent {} to process group pgid={}", name, pgid_);
      else if (errno != ESRCH)
        log.debug("Failed to send {} to process group pgid={} error={}", name, pgid_,
                  internal::system_error_text(errno));
    }
  }

  std::string signalled;
  for (const auto& [pid, ticks] : descendants_) {
    // Skips recorded descendants that have ended or whose pid now belongs to a process with
    // another start time.
    if (!process_running(pid, ticks)) continue;
    if (::kill(static_cast<pid_t>(pid), signal) == 0)
      signalled += (signalled.empty() ? "" : ",") + std::to_string(pid);
  }
  if (!signalled.empty())
    log.debug("Sent {} to descendant processes descendants=[{}]", name, signalled);
}

// True while the leader or any descendant recorded by signal_tree still runs. Before the first
// signal_tree call, only the leader counts.
bool LeftoverProgram::running() const {
  if (process_running(pid_, start_ticks_)) return true;
  return std::any_of(descendants_.begin(), descendants_.end(), [](const auto& entry) {
    return process_running(entry.first, entry.second);
  });
}

std::string_view to_string(LeftoverProgram::Check check) {
  switch (check) {
    case LeftoverProgram::Check::same_program:
      return "same program";
    case LeftoverProgram::Check::gone:
      return "gone";
    case LeftoverProgram::Check::other_start_time:
      return "another start time";
    case LeftoverProgram::Check::other_user:
      return "another user";
    case LeftoverProgram::Check::protected_process:
      return "the daemon, an ancestor of it or pid 1";
  }
  // Reached only for values outside the enumerators.
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Name kill

NameKillRule daemon_name_kill_rule(uint64_t not_before_ticks) {
  NameKillRule rule;
  rule.uid = ::getuid();
  rule.not_before_ticks = not_before_ticks;
  rule.protected_pids.insert(1);
  uint32_t pid = static_cast<uint32_t>(::getpid());
  while (pid > 1 && rule.protected_pids.insert(pid).second) {
    auto stat = read_stat(pid);
    if (!stat) break;
    pid = stat->ppid;
  }
  return rule;
}

// Only the key's last path component is compared; for example "/usr/bin/foo" compares as "foo",
// and "foo/" gives an empty key and never matches. An exact exe name match wins. comm is compared
// only for keys of at most 15 characters, the length the kernel keeps for comm.
bool executable_name_matches(std::string_view kill_key, const ProcessEntry& process) {
  auto slash = kill_key.rfind('/');
  std::string_view key = slash == std::string_view::npos ? kill_key : kill_key.substr(slash + 1);
  if (key.empty()) return false;
  if (!process.exe_name.empty() && process.exe_name == key) return true;
  constexpr std::size_t kCommLength = 15;
  return key.size() <= kCommLength && process.comm == key;
}

// Real and effective uid must both equal the rule's uid. Processes started before not_before_ticks
// are skipped.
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

// Returns true only if at least one kill call succeeded. Matches that failed to be signalled are
// not logged.
bool kill_by_command(std::string_view kill_key, int signal, const NameKillRule& rule) {
  auto& log = process_log();
  auto processes = scan_processes();
  auto targets = select_name_kill_targets(kill_key, processes, rule);
  std::string signalled;
  for (uint32_t pid : targets) {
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

// ---------------------------------------------------------------------------------------------
// Scopes

std::filesystem::path default_app_slice_dir() {
  // The app.slice of this uid's systemd user manager under the unified cgroup hierarchy.
  auto uid = std::to_string(::getuid());
  return "/sys/fs/cgroup/user.slice/user-" + uid + ".slice/user@" + uid + ".service/app.slice";
}

// Sorted so the scopes are signalled in a stable order. An unreadable directory yields an empty
// list.
std::vector<std::string> matching_scopes(const std::filesystem::path& slice_dir,
                                         std::string_view prefix) {
  std::vector<std::string> scopes;
  std::error_code error;
  for (std::filesystem::directory_iterator it(slice_dir, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().native();
    if (name.starts_with(prefix) && name.ends_with(".scope")) scopes.push_back(std::move(name));
  }
  std::sort(scopes.begin(), scopes.end());
  return scopes;
}

// For example "foo" gives "snap.foo.foo-".
std::string snap_scope_prefix(std::string_view snap_name) {
  return "snap." + std::string(snap_name) + "." + std::string(snap_name) + "-";
}

// For example "org.example.App" gives "app-flatpak-org.example.App-".
std::string flatpak_scope_prefix(std::string_view app_id) {
  return "app-flatpak-" + std::string(app_id) + "-";
}

namespace {

// `kind` is "snap" or "flatpak", `owner_field` the log field naming the owner.
bool kill_scopes(std::string_view kind, std::string_view owner_field, std::string_view owner,
                 const std::string& prefix, int signal, const ScopeKillSettings& settings) {
  auto& log = process_log();
  const std::string Kind = kind == "snap" ? "Snap" : "Flatpak";
  std::error_code error;
  if (!std::filesystem::exists(settings.app_slice_dir, error)) {
    log.debug("{} cgroup base path doesn't exist path={}", Kind, settings.app_slice_dir.string());
    return false;
  }
  const std::string word = signal_word(signal);
  // A kill is worded as such; the graceful TERM that a stop sends first says what it sent.
  const bool kill = signal == kSigkill;
  bool signalled = false;
  for (const auto& scope : matching_scopes(settings.app_slice_dir, prefix)) {
    auto result = command::run({"systemctl", "--user", "kill", "--signal=" + word, scope},
                               settings.command_env, settings.command_timeout);
    if (!result) {
      log.warn("Failed to run systemctl scope={} error={}", scope, result.error().message);
    } else if (!result->success()) {
      // Trailing whitespace, such as the final newline, is trimmed from stderr before logging.
      std::string_view err = result->err;
      while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back())))
        err.remove_suffix(1);
      log.warn("systemctl kill command failed scope={} stderr={}", scope, err);
    } else {
      if (kill)
        log.info("Killed {} scope via systemctl SIGKILL scope={}", kind, scope);
      else
        log.info("Sent SIG{} to {} scope via systemctl scope={}", word, kind, scope);
      signalled = true;
    }
  }
  if (signalled) {
    if (kill)
      log.info("Killed {} scope(s) via systemctl SIGKILL {}={}", kind, owner_field, owner);
    else
      log.info("Sent SIG{} to {} scope(s) via systemctl {}={}", word, kind, owner_field, owner);
    return true;
  }
  log.debug("No {} scope found to kill {}={}", kind, owner_field, owner);
  return false;
}

}  // namespace

bool kill_snap_cgroup(std::string_view snap_name, int signal, const ScopeKillSettings& settings) {
  return kill_scopes("snap", "snap", snap_name, snap_scope_prefix(snap_name), signal, settings);
}

bool kill_flatpak_cgroup(std::string_view app_id, int signal, const ScopeKillSettings& settings) {
  return kill_scopes("flatpak", "app_id", app_id, flatpak_scope_prefix(app_id), signal, settings);
}

// ---------------------------------------------------------------------------------------------
// Steam

bool environ_names_steam_app(std::string_view environ_bytes, uint32_t app_id) {
  const std::string id = std::to_string(app_id);
  const std::array<std::string, 3> markers = {"SteamAppId=" + id, "SteamAppID=" + id,
                                              "STEAM_APP_ID=" + id};
  std::size_t start = 0;
  while (start < environ_bytes.size()) {
    std::size_t end = environ_bytes.find('\0', start);
    if (end == std::string_view::npos) end = environ_bytes.size();
    auto piece = environ_bytes.substr(start, end - start);
    if (std::find(markers.begin(), markers.end(), piece) != markers.end()) return true;
    start = end + 1;
  }
  return false;
}

std::vector<uint32_t> find_steam_game_pids(uint32_t app_id) {
  std::vector<uint32_t> pids;
  const auto self = static_cast<uint32_t>(::getpid());
  for (uint32_t pid : list_pids()) {
    // The daemon is never a game, whatever its own environment says.
    if (pid == self) continue;
    // Processes whose environ cannot be read are skipped.
    auto environ_bytes = read_file("/proc/" + std::to_string(pid) + "/environ");
    if (environ_bytes && environ_names_steam_app(*environ_bytes, app_id)) pids.push_back(pid);
  }
  return pids;
}

// Returns true whenever any process matched, whether or not the kill calls succeeded.
bool kill_steam_game_processes(uint32_t app_id, int signal) {
  auto pids = find_steam_game_pids(app_id);
  for (uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), signal);
  return !pids.empty();
}

bool steam_webhelper_running() {
  for (uint32_t pid : list_pids()) {
    auto comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm) continue;
    std::string_view name(*comm);
    // comm ends with a newline, so it is trimmed on both sides before the exact comparison.
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
      name.remove_suffix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
      name.remove_prefix(1);
    if (name == "steamwebhelper") return true;
  }
  return false;
}

}  // namespace process
}  // namespace kelvarin_host_linux
