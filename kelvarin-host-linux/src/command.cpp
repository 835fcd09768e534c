#include "kelvarin_host_linux/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

std::expected<CommandResult, CommandError> run(const std::vector<std::string>& args,
                                               const process::Environment& env,
                                               std::chrono::milliseconds timeout,
                                               std::size_t max_output) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(
        CommandError{CommandError::Kind::start_failed, detail::system_error_text(errno)});
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(
        CommandError{CommandError::Kind::start_failed, detail::system_error_text(errno)});
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  // The child's ends are blocking like any ordinary standard output.
  ::fcntl(out_write.get(), F_SETFL, 0);
  ::fcntl(err_write.get(), F_SETFL, 0);

  detail::RawSpawn spec{args, env, std::nullopt, out_write.get(), err_write.get()};
  // A daemon killed while the command runs takes it along: nothing is left to hang past the
  // time limit with nobody to enforce it.
  spec.tied = true;
  auto started = detail::spawn_raw(spec);
  out_write.reset();
  err_write.reset();
  if (!started)
    return std::unexpected(
        CommandError{CommandError::Kind::start_failed, detail::system_error_text(started.error())});
  UniqueFd pidfd = std::move(started->pidfd);
  const pid_t pid = started->pid;

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      reap_blocking(pid, status);
      return std::unexpected(
          CommandError{CommandError::Kind::timed_out,
                       "timed out after " + std::to_string(timeout.count()) + " ms"});
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (out_read.get() >= 0) fds[count++] = {out_read.get(), POLLIN, 0};
    if (err_read.get() >= 0) fds[count++] = {err_read.get(), POLLIN, 0};
    if (pidfd.get() >= 0) fds[count++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd, wake up now and then to look for the exit.
    int wait_ms = pidfd.get() >= 0 ? static_cast<int>(left.count())
                                   : std::min<int>(static_cast<int>(left.count()), 20);
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR)
      return std::unexpected(
          CommandError{CommandError::Kind::wait_failed, detail::system_error_text(errno)});
    if (out_read.get() >= 0) drain(out_read, result.out, max_output);
    if (err_read.get() >= 0) drain(err_read, result.err, max_output);
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.status.raw = status;
      exited = true;
    } else if (done < 0 && errno != EINTR) {
      return std::unexpected(
          CommandError{CommandError::Kind::wait_failed, detail::system_error_text(errno)});
    }
  }
  // What the command wrote before it ended is in the pipes; a grandchild that still holds them
  // open must not keep us here, so only what is already there is read.
  if (out_read.get() >= 0) drain(out_read, result.out, max_output);
  if (err_read.get() >= 0) drain(err_read, result.err, max_output);
  return result;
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
