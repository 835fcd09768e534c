#pragma once
// Running a short external command (systemctl, swaymsg, ...) to completion with a time limit,
// and starting a child that lives only as long as the daemon.
//
// `run` blocks the calling thread until the command has ended or its time is up; code on the
// loop thread calls it on the shared thread pool. Called on the daemon's marked loop thread
// it is a programming error: builds with thread checks log it and abort
// (kelvarin_util::runtime::check_off_loop). Starting a child (`start_tied`, a managed
// process) waits for no command and is fine there. The command starts in a session of its own
// with standard input from /dev/null and no descriptor of the daemon; at the time limit its
// whole process group is killed and it is reaped, so nothing is left behind. Like every helper
// child of the daemon (`start_tied`, tied ManagedProcess, LineProcess, sidecars) it is started
// tied: it gets SIGKILL when the daemon ends, however it ends (a setuid program, pkexec, drops
// that tie at its exec; a command's own children are not tied, only the time limit's group
// kill reaches them). A tied start forks on the one thread that starts tied children, rather
// than spawning from the calling thread: fine for commands run now and then, not for one run
// many times a second.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "kelvarin_host_linux/process/managed_process.h"

namespace kelvarin_host_linux::command {

struct CommandResult {
  process::WaitStatus status;
  std::string out;  // standard output (at most `max_output` bytes are kept)
  std::string err;  // standard error (at most `max_output` bytes are kept)

  bool success() const { return status.exited() && status.exit_code() == 0; }
};

struct CommandError {
  enum class Kind {
    start_failed,  // the program could not be started (message: the system error)
    timed_out,     // killed at the time limit (message: "timed out after {ms} ms")
    wait_failed,   // the exit could not be collected (message: the system error)
  };
  Kind kind;
  std::string message;
};

// Runs `args` (element 0 = program, found through env's PATH unless it holds a "/") with
// exactly the environment `env`. Output beyond `max_output` bytes per stream is read and dropped.
inline constexpr std::size_t kDefaultMaxOutput = 1 << 20;
std::expected<CommandResult, CommandError> run(const std::vector<std::string>& args,
                                               const process::Environment& env,
                                               std::chrono::milliseconds timeout,
                                               std::size_t max_output = kDefaultMaxOutput);

// One command of `run_all`: its argument vector and its whole environment, as for `run`.
struct CommandSpec {
  std::vector<std::string> args;
  process::Environment env;
};

// Runs every command at once, each as `run` would, and waits until all have ended or the time
// limit (counted from each one's start, so about the same moment for all) is up. Answers one
// result per command, in the order given. Blocks the calling thread for the longest of them,
// not their sum.
std::vector<std::expected<CommandResult, CommandError>> run_all(
    const std::vector<CommandSpec>& commands, std::chrono::milliseconds timeout,
    std::size_t max_output = kDefaultMaxOutput);

// Runs chains of commands side by side. A chain runs its commands one after another and
// stops at the first that exits 0: the next is started only when the one before could not
// start, exited otherwise, or was killed at its time limit (each command has its own, counted
// from its start). Answers, per chain in the order given, the results of the commands it
// ran, in order (the last the one that answered, if one did). Blocks the calling thread
// until every chain has ended.
std::vector<std::vector<std::expected<CommandResult, CommandError>>> run_chains(
    const std::vector<std::vector<CommandSpec>>& chains, std::chrono::milliseconds timeout,
    std::size_t max_output = kDefaultMaxOutput);

// Starts `args` (found as for `run`) with exactly the environment `env`, standard input from
// /dev/null, standard output and error the caller's, in the caller's session and process group,
// and returns once it runs: the child gets SIGKILL when the daemon ends, however it ends.
// Answers its pid (the caller kills and reaps it) or the errno of the failed start (ENOENT,
// EACCES for a program not found). Blocks only while the child starts.
std::expected<pid_t, int> start_tied(const std::vector<std::string>& args,
                                     const process::Environment& env);

}  // namespace kelvarin_host_linux::command
