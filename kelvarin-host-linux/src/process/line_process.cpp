/*
 * Runs a child process and reads its standard output line by line on an asio executor. start
 * creates a close-on-exec pipe, spawns the child with stdout on the write end and stderr on
 * /dev/null, and keeps only the read end inside State. read_line waits for a newline, buffering at
 * most max_line bytes. State owns the child: destroying it closes the pipe, kills the child's
 * group and the child, then waits for the child.
 */
#include "kelvarin_host_linux/process/line_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "../raw_spawn.h"

namespace kelvarin_host_linux::process {

namespace asio = boost::asio;

struct LineProcess::State {
  State(asio::any_io_executor executor, pid_t child, int fd, std::size_t limit)
      : pid(child), stream(executor, fd), max_line(limit) {}
  ~State() {
    boost::system::error_code ignored;
    stream.close(ignored);
    // The child leads its own session, so its group holds whatever it started.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // The blocking wait after SIGKILL reaps the child so that no zombie remains; a wait
    // interrupted by a signal (EINTR) is retried.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  pid_t pid;
  asio::posix::stream_descriptor stream;
  // Passed as the limit of the dynamic buffer, so a line longer than this fails the read instead
  // of growing the buffer.
  std::size_t max_line;
  // Holds bytes read past the last returned newline; they carry over into the next call.
  std::string buffer;
  // Set once end of file is seen, so later calls return at once without reading.
  bool ended = false;
};

std::expected<LineProcess, std::string> LineProcess::start(asio::any_io_executor executor,
                                                           std::vector<std::string> args,
                                                           Environment env, std::size_t max_line) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends from leaking into programs started elsewhere.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(kelvarin_host_linux::detail::system_error_text(errno));
  kelvarin_util::fd::UniqueFd read_end(pipe_fds[0]);
  kelvarin_util::fd::UniqueFd write_end(pipe_fds[1]);
  // The child's error output is thrown away.
  kelvarin_util::fd::UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_out) return std::unexpected(kelvarin_host_linux::detail::system_error_text(errno));

  kelvarin_host_linux::detail::RawSpawn spec;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.stdout_fd = write_end.get();
  spec.stderr_fd = null_out.get();
  // It serves the daemon alone: a daemon that dies takes it along.
  spec.tied = true;
  auto child = kelvarin_host_linux::detail::spawn_raw(spec);
  if (!child) return std::unexpected(kelvarin_host_linux::detail::system_error_text(child.error()));
  // Only the child may hold the writing end, or the output would never end.
  write_end.reset();
  return LineProcess(
      std::make_unique<State>(std::move(executor), child->pid, read_end.release(), max_line));
}

LineProcess::LineProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineProcess::LineProcess(LineProcess&&) noexcept = default;
LineProcess& LineProcess::operator=(LineProcess&&) noexcept = default;
// Destroying the last owner of the State kills and reaps the child; a moved-from LineProcess holds
// no State.
LineProcess::~LineProcess() = default;

pid_t LineProcess::pid() const { return state_->pid; }

asio::awaitable<std::expected<std::optional<std::string>, boost::system::error_code>>
LineProcess::read_line() {
  State& state = *state_;
  // After end of file, every call returns an empty optional.
  if (state.ended) co_return std::optional<std::string>();
  auto [error, length] = co_await asio::async_read_until(
      state.stream, asio::dynamic_buffer(state.buffer, state.max_line), '\n',
      asio::as_tuple(asio::use_awaitable));
  if (!error) {
    // The length includes the '\n'. For example, a buffer "ab\ncd" with length 3 returns "ab" and
    // leaves "cd" for the next call.
    std::string line = state.buffer.substr(0, length - 1);
    state.buffer.erase(0, length);
    co_return std::optional<std::string>(std::move(line));
  }
  // At end of file, a trailing line without a newline is returned once; the following call sees
  // ended and returns empty.
  if (error == asio::error::eof) {
    state.ended = true;
    if (state.buffer.empty()) co_return std::optional<std::string>();
    std::string last = std::move(state.buffer);
    state.buffer.clear();
    co_return std::optional<std::string>(std::move(last));
  }
  // Other errors, including asio's not_found when max_line bytes arrive without a newline, go to
  // the caller, and the buffer is kept.
  co_return std::unexpected(error);
}

}  // namespace kelvarin_host_linux::process
