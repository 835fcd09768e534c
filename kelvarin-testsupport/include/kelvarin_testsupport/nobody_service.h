#pragma once
// The common ground of the test services that run as the user "nobody" (HeadlessSway,
// SoundServer): a private directory under /tmp that nobody may enter, directories in it owned by
// nobody, one child started through setpriv in a process group of its own, and shell commands
// run with a time limit.
//
// Header-only (tests link it without another library). The destructor kills what is left of the
// process group and removes the directory. Not thread-safe; use it from the test's own thread.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin_testsupport::nobody {

inline constexpr unsigned kNobody = 65534;

// `text` as one word of a shell command line.
inline std::string shell_word(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs `command` through sh with `env` added and a time limit of 10 s, its output dropped; true
// on exit status 0.
inline bool run_shell(const std::map<std::string, std::string>& env, const std::string& command) {
  std::string line;
  for (const auto& [name, value] : env) line += name + "=" + shell_word(value) + " ";
  line += "timeout 10 sh -c " + shell_word(command) + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

class NobodyService {
 public:
  // `prefix`: the directory's name before its random part, e.g. "/tmp/kelvarin-sway-".
  explicit NobodyService(const std::string& prefix) {
    std::string pattern = prefix + "XXXXXX";
    if (::mkdtemp(pattern.data())) {
      root_ = pattern;
      ::chmod(root_.c_str(), 0755);
    }
  }
  ~NobodyService() {
    kill_group();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  NobodyService(const NobodyService&) = delete;
  NobodyService& operator=(const NobodyService&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtime_dir() const { return root_ / "rt"; }
  pid_t pid() const { return pid_; }

  // Why the service cannot run here (not root, one of `tools` missing, no directory), after
  // creating `dirs` in the directory, owned by nobody with mode 0700; nothing when it can.
  std::optional<std::string> prepare(std::initializer_list<const char*> tools,
                                     std::initializer_list<const char*> dirs) const {
    if (::geteuid() != 0) return "needs root to run as nobody";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "/usr/bin/setpriv is not installed";
    for (const char* tool : tools)
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    if (root_.empty()) return "no temporary directory";
    for (const char* dir : dirs) {
      const auto path = root_ / dir;
      std::filesystem::create_directories(path);
      if (::chown(path.c_str(), kNobody, kNobody) != 0 || ::chmod(path.c_str(), 0700) != 0)
        return "cannot prepare " + path.string();
    }
    return std::nullopt;
  }

  // Starts `command` as nobody with only the variables of `env` (PATH=/usr/bin:/bin first), in a
  // process group of its own, in the directory (which nobody may enter), standard output and
  // error to `log`. False when fork fails.
  bool launch(const std::vector<std::string>& env, const std::vector<std::string>& command,
              const std::filesystem::path& log) {
    std::vector<std::string> args = {"setpriv",           "--reuid=65534", "--regid=65534",
                                     "--clear-groups",    "env",           "-i",
                                     "PATH=/usr/bin:/bin"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) ::dup2(::fileno(stdout), 2);
      // Not the test's own directory (the build tree): what the service starts inherits it, and
      // a checkout in a private home is closed to nobody (a terminal there starts no shell).
      if (::chdir(root_.c_str()) != 0) ::_exit(126);
      ::execv("/usr/bin/setpriv", argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    return true;
  }

  // Whether the child has ended (and was reaped).
  bool reaped() {
    if (pid_ <= 0) return true;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    return done == pid_ || (done < 0 && errno != EINTR);
  }

  // Kills what is left of the process group and reaps the child.
  void kill_group() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
};

}  // namespace kelvarin_testsupport::nobody
