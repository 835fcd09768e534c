#include "kelvarin_host_linux/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "kelvarin_util/runtime/loop_thread_check.h"
#include "kelvarin_util/unique_fd.h"
#include "raw_spawn.h"

namespace kelvarin_host_linux::command {
namespace {

using kelvarin_util::fd::UniqueFd;

// Reads what is available, keeping at most `max_output` bytes; false once the pipe is at its
// end (or broken).
bool drain(UniqueFd& fd, std::string& into, std::size_t max_output) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = max_output > into.size() ? max_output - into.size() : 0;
      into.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

int reap_blocking(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

namespace {

// One command of a run: its pipes, its pid and what it wrote so far.
struct Running {
  UniqueFd out_read;
  UniqueFd err_read;
  UniqueFd pidfd;
  pid_t pid = -1;
  CommandResult result;
  std::optional<CommandError> error;  // set when it could not start or its end went wrong
  bool done = false;
};

CommandError system_failure(CommandError::Kind kind, int error) {
  return CommandError{kind, detail::system_error_text(error)};
}

// Starts one command with both output streams on pipes of ours; `done` with an error when
// it cannot start.
Running start_command(const CommandSpec& command) {
  Running running;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    running.error = system_failure(CommandError::Kind::start_failed, errno);
    running.done = true;
    return running;
  }
  running.out_read = UniqueFd(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    running.error = system_failure(CommandError::Kind::start_failed, errno);
    running.done = true;
    return running;
  }
  running.err_read = UniqueFd(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  // The child's ends are blocking like any ordinary standard output.
  ::fcntl(out_write.get(), F_SETFL, 0);
  ::fcntl(err_write.get(), F_SETFL, 0);

  detail::RawSpawn spec{command.args, command.env, std::nullopt, out_write.get(),
                        err_write.get()};
  // A daemon killed while the command runs takes it along, so the command does not run on
  // past its time limit with nobody to enforce it.
  spec.tied = true;
  auto started = detail::spawn_raw(spec);
  if (!started) {
    running.error = system_failure(CommandError::Kind::start_failed, started.error());
    running.done = true;
    return running;
  }
  running.pidfd = std::move(started->pidfd);
  running.pid = started->pid;
  return running;
}

// Kills a command that is still running with its whole group and reaps it.
void kill_and_reap(Running& running, CommandError error) {
  ::kill(-running.pid, SIGKILL);
  int status = 0;
  reap_blocking(running.pid, status);
  running.error = std::move(error);
  running.done = true;
}

}  // namespace

std::vector<std::vector<std::expected<CommandResult, CommandError>>> run_chains(
    const std::vector<std::vector<CommandSpec>>& chains, std::chrono::milliseconds timeout,
    std::size_t max_output) {
  // Waiting for a command to end stalls every client when it happens on the loop thread.
  kelvarin_util::runtime::check_off_loop("command::run_chains", "kelvarin_host_linux::command");
  // Every command started so far, each with its chain and its own deadline.
  struct Run {
    Running running;
    std::size_t chain;
    std::chrono::steady_clock::time_point deadline;
  };
  std::deque<Run> runs;
  std::vector<std::size_t> next(chains.size(), 0);  // each chain's next command
  auto start_next = [&](std::size_t chain) {
    while (next[chain] < chains[chain].size()) {
      runs.push_back({start_command(chains[chain][next[chain]++]), chain,
                      std::chrono::steady_clock::now() + timeout});
      // One that cannot start has ended already: the chain goes on.
      if (!runs.back().running.done) return;
    }
  };
  // A command has ended: its chain goes on unless it answered.
  auto ended = [&](const Run& run) {
    const bool answered = !run.running.error && run.running.result.success();
    if (!answered) start_next(run.chain);
  };
  for (std::size_t c = 0; c < chains.size(); ++c) start_next(c);

  const std::string timed_out = "timed out after " + std::to_string(timeout.count()) + " ms";
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> soonest;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      if (r.running.done) continue;
      if (r.deadline <= now) {
        kill_and_reap(r.running, CommandError{CommandError::Kind::timed_out, timed_out});
        ended(r);
        continue;
      }
      if (!soonest || r.deadline < *soonest) soonest = r.deadline;
    }
    if (!soonest) break;  // nothing runs any more
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*soonest - now) +
                std::chrono::milliseconds(1);
    fds.clear();
    bool every_pidfd = true;
    for (const Run& run : runs) {
      const Running& r = run.running;
      if (r.done) continue;
      if (r.out_read.get() >= 0) fds.push_back({r.out_read.get(), POLLIN, 0});
      if (r.err_read.get() >= 0) fds.push_back({r.err_read.get(), POLLIN, 0});
      if (r.pidfd.get() >= 0) {
        fds.push_back({r.pidfd.get(), POLLIN, 0});
      } else {
        every_pidfd = false;
      }
    }
    // Without a pidfd, wake up now and then to look for the exit.
    int wait_ms = every_pidfd ? static_cast<int>(left.count())
                              : std::min<int>(static_cast<int>(left.count()), 20);
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      for (Run& run : runs) {
        if (!run.running.done)
          kill_and_reap(run.running, system_failure(CommandError::Kind::wait_failed, error));
      }
      break;
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Running& r = runs[i].running;
      if (r.done) continue;
      if (r.out_read.get() >= 0) drain(r.out_read, r.result.out, max_output);
      if (r.err_read.get() >= 0) drain(r.err_read, r.result.err, max_output);
      int status = 0;
      pid_t exited = ::waitpid(r.pid, &status, WNOHANG);
      if (exited == r.pid) {
        r.result.status.raw = status;
        r.done = true;
        // What the command wrote before it ended is in the pipes; a grandchild that still
        // holds them open must not keep us here, so only what is already there is read.
        if (r.out_read.get() >= 0) drain(r.out_read, r.result.out, max_output);
        if (r.err_read.get() >= 0) drain(r.err_read, r.result.err, max_output);
        r.out_read.reset();
        r.err_read.reset();
        r.pidfd.reset();
        ended(runs[i]);
      } else if (exited < 0 && errno != EINTR) {
        r.error = system_failure(CommandError::Kind::wait_failed, errno);
        r.done = true;
        ended(runs[i]);
      }
    }
  }

  std::vector<std::vector<std::expected<CommandResult, CommandError>>> results(chains.size());
  for (Run& run : runs) {
    Running& r = run.running;
    if (r.error) {
      results[run.chain].emplace_back(std::unexpected(std::move(*r.error)));
    } else {
      results[run.chain].emplace_back(std::move(r.result));
    }
  }
  return results;
}

std::vector<std::expected<CommandResult, CommandError>> run_all(
    const std::vector<CommandSpec>& commands, std::chrono::milliseconds timeout,
    std::size_t max_output) {
  std::vector<std::vector<CommandSpec>> chains;
  chains.reserve(commands.size());
  for (const CommandSpec& command : commands) chains.push_back({command});
  auto ran = run_chains(chains, timeout, max_output);
  std::vector<std::expected<CommandResult, CommandError>> results;
  results.reserve(ran.size());
  for (auto& chain : ran) results.push_back(std::move(chain.front()));
  return results;
}

std::expected<CommandResult, CommandError> run(const std::vector<std::string>& args,
                                               const process::Environment& env,
                                               std::chrono::milliseconds timeout,
                                               std::size_t max_output) {
  auto results = run_all({CommandSpec{args, env}}, timeout, max_output);
  return std::move(results.front());
}

std::expected<pid_t, int> start_tied(const std::vector<std::string>& args,
                                     const process::Environment& env) {
  detail::RawSpawn spec;
  spec.args = args;
  spec.env = env;
  spec.new_session = false;
  spec.tied = true;
  auto started = detail::spawn_raw(spec);
  if (!started) return std::unexpected(started.error());
  return started->pid;
}

}  // namespace kelvarin_host_linux::command
