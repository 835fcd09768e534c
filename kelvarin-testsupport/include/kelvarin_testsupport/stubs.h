#pragma once
// Stub executables for tests: programs this machine lacks (snap, flatpak, xdg-open, systemctl,
// VM drivers) and entry programs, placed on a PATH directory of their own. Each stub records
// how it was started (argument vector, environment, process ids, descriptors) as one JSON file
// and then behaves as its `StubBehaviour` says.
//
// A `StubDir` owns a fresh temporary directory (bin/ and records/) and removes it when it goes
// away. Not thread-safe; use it from the test's own thread.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin_testsupport::stubs {

struct StubBehaviour {
  int exit_code = 0;
  int run_ms = 0;  // -1 = until signalled (the stub still ends after 120 s)
  bool ignore_term = false;
  std::string stdout_text{};
  std::string stderr_text{};
  int children = 0;           // forked children that stay in the stub's process group
  int detached_children = 0;  // forked children that leave it (setsid)
  int raise_signal = 0;       // end by this signal instead of exit_code
};

// One start of a stub, as the stub itself saw it.
struct StubRecord {
  std::string exe;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  std::string cwd;
  std::vector<int> fds;
  std::string stdin_target;
  std::vector<int> children;
};

class StubDir {
 public:
  StubDir();
  ~StubDir();
  StubDir(const StubDir&) = delete;
  StubDir& operator=(const StubDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin_dir() const { return root_ / "bin"; }
  std::filesystem::path records_dir() const { return root_ / "records"; }

  // Places an executable called `name` in bin/ (a hard link or copy of the stub program, so its
  // executable name really is `name`) and returns its path. Writing the same name again
  // changes the behaviour of later starts.
  std::filesystem::path write_stub(const std::string& name, const StubBehaviour& behaviour = {});

  // bin/ followed by the given PATH value.
  std::string path_with_stubs(const std::string& rest = "/usr/local/bin:/usr/bin:/bin") const;

  // Every record of `name` written so far, oldest first.
  std::vector<StubRecord> records(const std::string& name) const;

  // Waits until `name` has written at least `count` records; returns them (or what there is
  // when the time runs out).
  std::vector<StubRecord> wait_for_records(
      const std::string& name, std::size_t count = 1,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Sends SIGKILL to every process that recorded itself as one of `names`, and to its
  // recorded children: a tear-down for whatever a failed test left running.
  void kill_recorded(const std::vector<std::string>& names) const;

 private:
  std::filesystem::path root_;
};

// True while a process with this pid exists and is not a zombie.
bool process_alive(int pid);

// Whether the child `pid` (a child of this process) has outlived every signal sent to it up to
// now, for checks that a process was left alone: the child is stopped (SIGSTOP) and let go on
// (SIGCONT). A child that a deadly signal reached first can no longer stop and reports its end
// instead; that end is left for the child's owner to collect. False as well when the child is
// gone, or has answered neither way within `timeout`.
bool outlives_signals_so_far(int pid,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kelvarin_testsupport::stubs
