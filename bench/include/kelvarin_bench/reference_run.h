// One run of a reference program of the ratio benchmark: started like the
// daemon (its own directory, output to a log there, stopped if the
// benchmark dies), timed from its exec to the moment it is ready.
//
// Not thread-safe; one owner thread. The destructor kills a program that
// still runs and removes the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvarin_bench/temp_dir.h"

namespace kelvarin_bench {

class ReferenceRun {
 public:
  ReferenceRun() = default;
  ~ReferenceRun();
  ReferenceRun(const ReferenceRun&) = delete;
  ReferenceRun& operator=(const ReferenceRun&) = delete;

  // A directory of the run's own, for its socket or files.
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs `argv` (argv[0] the program's path) and waits until `ready`
  // answers true; answers the time from the exec to then. Throws when the
  // program exits first or is not ready within `timeout`.
  std::chrono::nanoseconds start(std::vector<std::string> argv, const std::function<bool()>& ready,
                                 std::chrono::seconds timeout = std::chrono::seconds(30));
  // SIGTERM (then SIGKILL after 5 s) and reap.
  void stop();

  pid_t pid() const { return pid_; }
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Whether a Unix socket at `path` / TCP 127.0.0.1:`port` accepts a
// connection now.
bool unix_socket_accepts(const std::filesystem::path& path);
bool tcp_port_accepts(std::uint16_t port);

}  // namespace kelvarin_bench
