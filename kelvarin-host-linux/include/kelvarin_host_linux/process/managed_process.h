#pragma once
// One entry's child: started in a session of its own from an argument vector and an explicit
// environment, its exit awaited on the Asio loop through a pidfd, reaped by its own pid, and
// signalled together with its process group and descendants.
//
// Threading: `spawn`, `try_wait` and the signalling calls are synchronous and block the calling
// thread (a start, a /proc scan); code on the loop thread runs them on the shared thread pool.
// `async_wait` is awaited on an Asio executor. A ManagedProcess may be used from several threads
// at once; each child is reaped exactly once, by whichever call sees it first.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_host_api/handle.h"
#include "kelvarin_host_linux/process/environment.h"
#include "kelvarin_host_linux/process/signals.h"

namespace kelvarin_host_linux::process {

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
  // A helper that serves the daemon alone (not an entry's program): it gets SIGKILL when the
  // daemon ends, however it ends.
  bool tied = false;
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

}  // namespace kelvarin_host_linux::process
