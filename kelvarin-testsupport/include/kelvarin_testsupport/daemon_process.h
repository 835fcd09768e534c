#pragma once
// Running the real kelvarind in end-to-end tests.
//
// `DaemonTree` is a fresh temporary directory laid out as one daemon needs it:
//   config.toml   (written by the test)
//   data/         the data directory (not created: the daemon makes it)
//   run/kelvarind.sock
//   bin/          first on the daemon's PATH; scripts the test writes
//   home/         HOME and the XDG directories
// and removed with everything in it when the tree goes away.
//
// `DaemonProcess` starts the binary with an explicit argument vector and
// environment, its standard output and error going to files in the tree, and
// offers waits with generous deadlines on its log, its socket and its exit.
// The destructor kills a process that is still running (SIGKILL to its whole
// process group) and reaps it. Not thread-safe; use it from the test thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarin_testsupport::e2e {

using namespace std::chrono_literals;

// The deadline for anything a daemon does "soon" on a loaded machine.
inline constexpr std::chrono::milliseconds kPatience = 30s;

class DaemonTree {
 public:
  DaemonTree();
  // Outside /tmp and /var/tmp: for a daemon whose programs run inside a network filter, where
  // the programs in bin/ must still be found.
  explicit DaemonTree(OutsideTmp where);
  DaemonTree(const DaemonTree&) = delete;
  DaemonTree& operator=(const DaemonTree&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_path() const { return root() / "config.toml"; }
  std::filesystem::path data_dir() const { return root() / "data"; }
  std::filesystem::path db_path() const { return data_dir() / "kelvarind.db"; }
  std::filesystem::path socket_path() const { return root() / "run" / "kelvarind.sock"; }
  std::filesystem::path bin_dir() const { return root() / "bin"; }

  // Writes the configuration file (in place).
  void write_config(const std::string& toml) const;
  // Writes it to a temporary file beside it and renames that over it, as
  // editors save.
  void replace_config(const std::string& toml) const;
  // Writes an executable shell script into bin/ (for programs this machine
  // lacks or that a test watches) and returns its path.
  std::filesystem::path write_script(const std::string& name, const std::string& body) const;
  // A copy of a system program (such as /bin/sleep) in bin/ under a name no
  // other process on the machine has. Stopping a session also ends later
  // processes of the same program name, so tests that run in parallel each
  // launch their own copies.
  std::filesystem::path private_program(const std::filesystem::path& system_program) const;

 private:
  void make_layout() const;  // bin/ and home/ in the new directory

  TempDir dir_;
};

struct ExitStatus {
  std::optional<int> code;    // the exit status when it exited
  std::optional<int> signal;  // the signal when it was killed
  bool operator==(const ExitStatus&) const = default;
};

class DaemonProcess {
 public:
  // Starts `binary` with `args` (without the program name) in `output_dir`,
  // which also gets its standard output and error (daemon.out, daemon.err).
  // The environment is `env` alone (nothing inherited), so tests decide every
  // variable. A daemon started as another user needs an `output_dir` that
  // user may enter.
  DaemonProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env,
                const std::filesystem::path& output_dir);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // What the process has written so far.
  std::string out() const;
  std::string err() const;
  // The lines of standard output so far.
  std::vector<std::string> log_lines() const;

  // Waits until standard output holds `text` `count` times; false after the
  // deadline (or once the process has ended without it).
  bool wait_for_log(const std::string& text, std::size_t count = 1,
                    std::chrono::milliseconds timeout = kPatience);

  void signal(int number) const;

  // Waits for the exit; nullopt when it is still running after `timeout`.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = kPatience);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// The environment a daemon of `tree` gets in tests: PATH with the tree's bin/
// first, HOME and the XDG variables inside the tree, a fixed TZ and USER, and
// a system bus address where no bus listens.
std::map<std::string, std::string> daemon_environment(const DaemonTree& tree);

// Runs the daemon to its end with `args` and returns (status, stdout, stderr).
struct Finished {
  ExitStatus status;
  std::string out;
  std::string err;
};
Finished run_to_end(const std::filesystem::path& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& output_dir,
                    std::chrono::milliseconds timeout = kPatience);

// The live (not zombie) processes whose executable is `program`, leaving out a child that one
// of them forked and that has not yet run its exec.
std::vector<int> pids_running(const std::filesystem::path& program);

// Count of occurrences of `needle` in `haystack`.
std::size_t count_of(const std::string& haystack, const std::string& needle);

}  // namespace kelvarin_testsupport::e2e

namespace kelvarin_testsupport::e2e {

// Reading a daemon's database while it runs (or after), as a person with
// sqlite3 would. Each call opens the file read-only and waits up to 5 s for
// the daemon's write lock.

// Every audit record, oldest first: the stored JSON object of each.
std::vector<nlohmann::json> audit_records(const std::filesystem::path& db);
// Their "type" names, oldest first.
std::vector<std::string> audit_types(const std::filesystem::path& db);

struct UsageRow {
  std::string entry_id;
  std::string day;
  std::int64_t seconds = 0;
};
std::vector<UsageRow> usage_rows(const std::filesystem::path& db);

}  // namespace kelvarin_testsupport::e2e
