// One run of the real kelvarind for a benchmark: a fresh state directory
// with a generated configuration, the daemon started on it, and what the
// kernel says about the process (CPU time, resident memory).
//
// The directory holds config.toml, data/ (the database), logs/, the socket,
// daemon.log (the daemon's standard output and error) and bin/, which comes
// first on the daemon's PATH: a do-nothing `swaymsg` (so that shutting the
// daemon down cannot log anybody out of a desktop) and a private copy of
// sleep that the launch entry runs (stopping a session also ends other
// processes of the same program name, so nothing else on the machine may
// share it).
//
// Not thread-safe; one owner thread. The destructor stops a daemon that still
// runs (SIGTERM, then SIGKILL after 10 s) and removes the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_bench/config_gen.h"
#include "kelvarin_bench/temp_dir.h"

namespace kelvarin_bench {

// A program started for a measurement: in a process group of its own, its
// output appended to `log_path`, stdin from /dev/null, `death_signal` sent
// to it when the benchmark dies. Returns once the exec happened, with the
// child's pid and the moment of the exec (the end of file of a pipe that
// the exec closes); throws when the program cannot be run (the child is
// reaped then).
struct Spawned {
  pid_t pid;
  std::chrono::steady_clock::time_point exec_at;
};
Spawned spawn_logged(std::vector<std::string> argv, std::vector<std::string> env,
                     const std::filesystem::path& log_path, int death_signal);

// CPU time and memory of a process and all its threads.
struct ProcessSample {
  double cpu_seconds = 0;   // user + system, from /proc/<pid>/stat (clock ticks)
  double run_seconds = 0;   // time on a CPU, summed over the threads' schedstat (ns)
  double rss_mib = 0;       // VmRSS
  double peak_rss_mib = 0;  // VmHWM
  // Wake-ups: voluntary context switches summed over the threads alive now.
  std::uint64_t wakeups = 0;
};
std::optional<ProcessSample> sample_process(pid_t pid);

class DaemonRun {
 public:
  // Lays out the directory; `options.state_dir`, `launch_command` and
  // `launch_args` are filled in here (the launch entry runs the private
  // sleep for an hour).
  DaemonRun(std::filesystem::path daemon_binary, config_gen::Options options);
  ~DaemonRun();
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path socket_path() const { return config_gen::socket_path(dir()); }
  std::filesystem::path db_path() const { return config_gen::data_dir(dir()) / "kelvarind.db"; }
  const config_gen::Options& options() const { return options_; }

  // Starts the daemon and waits until its socket accepts a connection.
  // Answers the time from the exec (the moment the new program replaced the
  // child) to the first accepted connect. Throws when the daemon exits or
  // does not listen within `timeout`.
  std::chrono::nanoseconds start(std::chrono::seconds timeout = std::chrono::seconds(60));
  // SIGTERM and wait for the exit (SIGKILL after `grace`); answers the exit
  // status as waitpid gives it, none when it had to be killed.
  std::optional<int> stop(std::chrono::seconds grace = std::chrono::seconds(10));

  pid_t pid() const { return pid_; }
  bool running();
  // The daemon's log so far.
  std::string log() const;

 private:
  std::filesystem::path binary_;
  config_gen::Options options_;
  TempDir dir_;
  std::filesystem::path sleep_;  // the launch entry's program
  pid_t pid_ = -1;
};

}  // namespace kelvarin_bench
