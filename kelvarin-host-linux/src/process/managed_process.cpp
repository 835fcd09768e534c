#include "kelvarin_host_linux/process/managed_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "../log.h"
#include "../raw_spawn.h"
#include "kelvarin_host_linux/process/proc.h"
#include "kelvarin_host_linux/process/script_capture.h"
#include "kelvarin_util/text.h"
#include "kelvarin_util/unique_fd.h"
#include "signal_word.h"

namespace kelvarin_host_linux::process {
namespace internal = kelvarin_host_linux::detail;
using kelvarin_util::fd::UniqueFd;

namespace detail {

// One started child, shared by its ManagedProcess record and every pending wait.
struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;  // empty when the kernel offers no pidfd
  uint64_t start_ticks = 0;

  std::mutex mutex;
  bool reaped = false;
  int status = 0;

  Child(pid_t p, UniqueFd fd, uint64_t ticks) : pid(p), pidfd(std::move(fd)), start_ticks(ticks) {}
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

  ~Child() {
    pidfd.reset();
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

using detail::signal_word;
using internal::process_log;

void ensure_parent_dir(const std::filesystem::path& log_path) {
  auto dir = log_path.parent_path();
  if (dir.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    process_log().warn("Failed to create log directory path={} error={}", dir.string(),
                       error.message());
}

boost::asio::awaitable<std::expected<WaitStatus, std::string>> wait_for_child(
    std::shared_ptr<detail::Child> child) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> readable;
  if (child->pidfd) {
    // A copy of its own: the descriptor object closes what it holds.
    UniqueFd copy(::fcntl(child->pidfd.get(), F_DUPFD_CLOEXEC, 0));
    if (copy) {
      readable.emplace(executor, copy.get());
      (void)copy.release();
    }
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

kelvarin_host_api::handle::ExitStatus to_exit_status(const WaitStatus& status) {
  if (status.exited()) return {status.exit_code(), false, std::nullopt};
  if (status.signaled()) return {std::nullopt, true, status.signal()};
  return {-1, false, std::nullopt};
}

std::expected<ManagedProcess, SpawnError> ManagedProcess::spawn(SpawnRequest request) {
  auto& log = process_log();
  if (request.args.empty()) return std::unexpected(SpawnError{"Empty argv"});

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

  UniqueFd log_file;
  if (request.log_path && !capture) {
    ensure_parent_dir(*request.log_path);
    const int fd =
        ::open(request.log_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int open_error = errno;
    log_file.reset(fd);
    if (!log_file)
      log.warn("Failed to open log file, inheriting output path={} error={}",
               request.log_path->string(), internal::system_error_text(open_error));
    else
      log.info("Redirecting child output to log file path={}", request.log_path->string());
  }

  internal::RawSpawn raw{args, std::move(env), request.cwd, log_file.get(), log_file.get()};
  raw.tied = request.tied;
  auto started = internal::spawn_raw(raw);
  log_file.reset();
  if (!started)
    return std::unexpected(SpawnError{"Failed to spawn " + args[0] + ": " +
                                      internal::system_error_text(started.error())});

  uint64_t ticks = process_start_ticks(static_cast<uint32_t>(started->pid)).value_or(0);
  auto child = std::make_shared<detail::Child>(started->pid, std::move(started->pidfd), ticks);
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
  for (uint32_t descendant : descendants) ::kill(static_cast<pid_t>(descendant), signal);
  if (!descendants.empty()) {
    std::string list;
    for (uint32_t d : descendants) list += (list.empty() ? "" : ",") + std::to_string(d);
    log.debug("Sent {} to descendant processes descendants=[{}]", name, list);
  }
}

}  // namespace kelvarin_host_linux::process
