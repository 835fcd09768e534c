#pragma once
// Internal: the one place where children are started, shared by ManagedProcess and the
// command runner. Blocking; callable from any thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kelvarin_host_linux/process/environment.h"
#include "kelvarin_util/unique_fd.h"

namespace kelvarin_host_linux::detail {

struct RawSpawn {
  std::vector<std::string> args;  // args[0] is the program as given
  process::Environment env;       // the whole environment of the child
  std::optional<std::filesystem::path> cwd;
  int stdout_fd = -1;  // -1: inherited from the daemon; still the caller's after the start
  int stderr_fd = -1;  // -1: inherited from the daemon; still the caller's after the start
  // false: the child stays in the caller's session and process group.
  bool new_session = true;
  // true: the child is tied to the daemon and gets SIGKILL when the daemon ends, however it
  // ends (a crash, SIGKILL). The start then goes through fork on the one thread of tied
  // starts, which lives as long as the process (the kernel signals the child when the thread
  // that forked it ends, not the process).
  bool tied = false;
};

struct RawChild {
  pid_t pid = -1;
  kelvarin_util::fd::UniqueFd pidfd;  // empty when the kernel offers no pidfd
};

// Resolves the program: a name with a "/" as it is, else the first executable regular file
// named so in the PATH of `env` (or "/usr/local/bin:/usr/bin:/bin" when PATH is unset).
// Returns errno (ENOENT, EACCES) on failure.
std::expected<std::string, int> resolve_program(const std::string& program,
                                                const process::Environment& env);

// Starts the child (in a new session unless told otherwise) with standard input from
// /dev/null, every descriptor above 2 closed, an empty signal mask and default dispositions.
// Returns errno on failure (also for a missing program, a missing working directory or an exec
// error). The caller reaps the child by its pid.
//
// Every child started here is recorded (pid and start time) until it is seen gone: the children
// the daemon adopts as a subreaper are told apart from its own by that record (see adopted.h).
std::expected<RawChild, int> spawn_raw(const RawSpawn& spec);

// While held no start can be under way, so a child of the process that is not recorded is an
// adopted one. Starts run on the loop thread: hold it only for a final check of candidates
// found without it (a child seen mid-start is recorded once this is held), never for a scan.
std::unique_lock<std::shared_mutex> hold_starts();
// Whether `pid`, now a child with start time `start_ticks`, was started here (final only under
// hold_starts).
bool started_here(pid_t pid, uint64_t start_ticks);
// Drops the records of children that are gone (reaped by their starter): no process under the
// pid, or one that is not this process's child or started at another time.
void forget_gone();

// The operating system's text for an errno value.
std::string system_error_text(int error);

}  // namespace kelvarin_host_linux::detail
