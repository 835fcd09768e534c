#pragma once
// A private PipeWire sound server for tests: a session dbus-daemon, pipewire, wireplumber and
// pipewire-pulse, run as the user "nobody" (wireplumber needs a session bus, dbus-daemon a
// passwd entry) in a runtime directory of their own, with one null sink as the default output.
// A root process reaches it through `client_env()`: PIPEWIRE_RUNTIME_DIR (wpctl, and amixer
// through the PipeWire ALSA plugin) and PULSE_SERVER (pactl refuses a foreign runtime dir).
//
// Header-only (tests link it without another library). Needs root (to switch to nobody); when
// something is missing `start` answers why, and the test skips with that text. The destructor
// kills every process of the server (they share one process group) and removes the directory.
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
#include <map>
#include <optional>
#include <string>

#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::sound {

class SoundServer {
 public:
  SoundServer() {
    char pattern[] = "/tmp/kelvarin-sound-XXXXXX";
    if (::mkdtemp(pattern)) root_ = pattern;
  }
  ~SoundServer() {
    stop();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtime_dir() const { return root_ / "rt"; }

  // Starts the server and waits until the null sink `sink` is the default output. Answers
  // nothing on success, else why the server is not there.
  std::optional<std::string> start(const std::string& sink = "kelvarin_test_sink") {
    if (::geteuid() != 0) return "needs root to run the sound server as nobody";
    for (const char* tool :
         {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
          "/usr/bin/dbus-daemon", "/usr/bin/pactl", "/usr/bin/wpctl", "/usr/bin/setpriv"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    if (root_.empty()) return "no temporary directory";
    ::chmod(root_.c_str(), 0755);
    for (const char* dir : {"rt", "home"}) {
      const auto path = root_ / dir;
      std::filesystem::create_directories(path);
      if (::chown(path.c_str(), 65534, 65534) != 0 || ::chmod(path.c_str(), 0700) != 0)
        return "cannot prepare " + path.string();
    }
    const std::string rt = runtime_dir().string();
    const std::string script = "dbus-daemon --session --nofork --address=unix:path=" + rt +
                               "/bus &\n"
                               "i=0; while [ ! -S " +
                               rt +
                               "/bus ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "export DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                               rt +
                               "/bus\n"
                               "pipewire & echo $! > " +
                               rt +
                               "/pipewire.pid\n"
                               "wireplumber & echo $! > " +
                               rt +
                               "/wireplumber.pid\n"
                               "pipewire-pulse & echo $! > " +
                               rt +
                               "/pipewire-pulse.pid\n"
                               "wait\n";
    const std::string home = "HOME=" + (root_ / "home").string();
    const std::string xdg = "XDG_RUNTIME_DIR=" + rt;
    const std::string log = (root_ / "server.log").string();
    pid_ = ::fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) ::dup2(::fileno(stdout), 2);
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "env", "-i", "PATH=/usr/bin:/bin", home.c_str(), xdg.c_str(), "sh", "-c",
              script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // The pulse socket comes last; then the sink, which becomes the default output.
    if (!wait_until([&] { return std::filesystem::exists(runtime_dir() / "pulse" / "native"); },
                    std::chrono::seconds(30)))
      return "the sound server did not start (see " + log + ")";
    const std::string load = "pactl load-module module-null-sink sink_name=" + sink +
                             " sink_properties=device.description=" + sink;
    if (!wait_until([&] { return shell(load); }, std::chrono::seconds(30)))
      return "pactl could not add the null sink";
    // WirePlumber picks a default on its own only once its policy runs; asking for the sink
    // by name makes it the default whatever came first.
    if (!wait_until(
            [&] {
              return shell("pactl set-default-sink " + sink +
                           " && wpctl inspect @DEFAULT_AUDIO_SINK@ | grep -q 'node.name = \"" +
                           sink + "\"'");
            },
            std::chrono::seconds(30)))
      return "the null sink did not become the default output";
    return std::nullopt;
  }

  // What a client process needs besides PATH.
  std::map<std::string, std::string> client_env() const {
    return {{"PIPEWIRE_RUNTIME_DIR", runtime_dir().string()},
            {"PULSE_SERVER", "unix:" + (runtime_dir() / "pulse" / "native").string()}};
  }

  // Runs a shell command line with client_env() (and a time limit); true on exit status 0.
  bool shell(const std::string& command) const {
    std::string line;
    for (const auto& [name, value] : client_env()) line += name + "='" + value + "' ";
    line += "timeout 10 sh -c '" + command_quoted(command) + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  // Kills one of "pipewire", "wireplumber", "pipewire-pulse" (SIGKILL) and waits until it is
  // gone. False when it was not found.
  bool kill_part(const std::string& name) const {
    std::string text;
    if (FILE* file = std::fopen((runtime_dir() / (name + ".pid")).c_str(), "r")) {
      char buffer[32] = {};
      if (std::fgets(buffer, sizeof buffer, file)) text = buffer;
      std::fclose(file);
    }
    const int pid = std::atoi(text.c_str());
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    // The shell that started it reaps it.
    return wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20));
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  static std::string command_quoted(const std::string& command) {
    std::string out;
    for (char c : command) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    return out;
  }

  std::filesystem::path root_;
  pid_t pid_ = -1;
};

}  // namespace kelvarin_testsupport::sound
