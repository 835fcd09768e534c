#pragma once
// A long-lived child whose standard output is read line by line on the loop: started from an
// argument vector in a session of its own, standard input and standard error on /dev/null.
// Dropping the object kills the child's process group (SIGKILL) and reaps the child, so a
// watcher that is replaced or shut down leaves neither a running child nor a zombie. The child
// is tied to the daemon: it gets SIGKILL when the daemon ends, however it ends.
//
// Threading: start() blocks briefly (the spawn); read_line() runs on the executor given to
// start(), one read at a time. A read waiting for a line can be cancelled (e.g. by racing it
// against a shutdown flag); the bytes read so far stay for the next read.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::process {

class LineProcess {
 public:
  // Starts args[0] (resolved through the PATH of `env`) with `env` as its whole environment.
  // The error is the system's text for why the child could not be started.
  static std::expected<LineProcess, std::string> start(boost::asio::any_io_executor executor,
                                                       std::vector<std::string> args,
                                                       Environment env,
                                                       std::size_t max_line = 1 << 20);

  LineProcess(LineProcess&&) noexcept;
  LineProcess& operator=(LineProcess&&) noexcept;
  ~LineProcess();

  // The next line without its "\n"; a last line without a newline comes as a line too.
  // std::nullopt once the output has ended. An error when reading fails or a line grows past
  // `max_line` bytes.
  boost::asio::awaitable<std::expected<std::optional<std::string>, boost::system::error_code>>
  read_line();

  pid_t pid() const;

 private:
  struct State;
  explicit LineProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvarin_host_linux::process
