#pragma once
// A private headless sway compositor for tests, run as the user "nobody" (sway refuses root)
// with the pixman renderer, no input devices and one headless output (HEADLESS-1), in a
// runtime directory of its own. A root process reaches it through `client_env()`: SWAYSOCK,
// WAYLAND_DISPLAY and a PATH.
//
// Header-only (tests link it without another library). Needs root (to switch to nobody); when
// something is missing `start` answers why, and the test skips with that text. The destructor
// asks sway to exit, kills what is left of its process group and removes the directory.
// Not thread-safe; use it from the test's own thread.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::sway {

class HeadlessSway {
 public:
  HeadlessSway() {
    char pattern[] = "/tmp/kelvarin-sway-XXXXXX";
    if (::mkdtemp(pattern)) root_ = pattern;
  }
  ~HeadlessSway() {
    stop();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtime_dir() const { return root_ / "rt"; }
  const std::filesystem::path& socket() const { return socket_; }

  // Starts sway with `config` as its configuration and waits until its IPC socket answers.
  // Answers nothing on success, else why sway is not there.
  std::optional<std::string> start(const std::string& config = "xwayland disable\n") {
    if (::geteuid() != 0) return "needs root to run sway as nobody";
    for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/setpriv"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    if (root_.empty()) return "no temporary directory";
    ::chmod(root_.c_str(), 0755);
    const auto rt = runtime_dir();
    std::filesystem::create_directories(rt);
    if (::chown(rt.c_str(), 65534, 65534) != 0 || ::chmod(rt.c_str(), 0700) != 0)
      return "cannot prepare " + rt.string();
    const auto config_path = root_ / "config";
    std::ofstream(config_path) << config;
    const std::string home = "HOME=" + root_.string();
    const std::string xdg = "XDG_RUNTIME_DIR=" + rt.string();
    const std::string log = (root_ / "sway.log").string();
    pid_ = ::fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) ::dup2(::fileno(stdout), 2);
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "env", "-i", "PATH=/usr/bin:/bin", home.c_str(), xdg.c_str(),
              "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
              "WLR_HEADLESS_OUTPUTS=1", "/usr/bin/sway", "-c", config_path.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // The socket is named after sway's pid, which setpriv and env keep (they exec).
    socket_ = rt / ("sway-ipc.65534." + std::to_string(pid_) + ".sock");
    if (!wait_until([&] { return swaymsg("-t get_version"); }, std::chrono::seconds(30)))
      return "sway did not start (see " + log + ")";
    return std::nullopt;
  }

  // What a client process needs to reach this sway.
  std::map<std::string, std::string> client_env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"SWAYSOCK", socket_.string()},
            {"WAYLAND_DISPLAY", (runtime_dir() / "wayland-1").string()}};
  }

  // Runs "swaymsg <arguments>" (a shell word list) against this sway with a time limit;
  // true on exit status 0.
  bool swaymsg(const std::string& arguments) const {
    const std::string line = "SWAYSOCK='" + socket_.string() +
                             "' timeout 10 /usr/bin/swaymsg " + arguments + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  // Runs a shell command line with SWAYSOCK set to this sway (and a time limit); true on exit
  // status 0. For checks such as "swaymsg -t get_outputs --raw | grep -q ...".
  bool shell(const std::string& command) const {
    std::string quoted;
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string line = "SWAYSOCK='" + socket_.string() + "' timeout 10 sh -c '" + quoted +
                             "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    swaymsg("exit");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      ::usleep(20'000);
    }
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace kelvarin_testsupport::sway
