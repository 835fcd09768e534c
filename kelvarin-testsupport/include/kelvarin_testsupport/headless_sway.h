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

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_testsupport/nobody_service.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::sway {

class HeadlessSway {
 public:
  HeadlessSway() : service_("/tmp/kelvarin-sway-") {}
  ~HeadlessSway() { stop(); }
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  const std::filesystem::path& root() const { return service_.root(); }
  std::filesystem::path runtime_dir() const { return service_.runtime_dir(); }
  const std::filesystem::path& socket() const { return socket_; }
  // Sway's standard output and error, and so those of what it starts with `exec`.
  std::filesystem::path log_path() const { return root() / "sway.log"; }

  // Starts sway with `config` as its configuration and waits until its IPC socket answers.
  // `extra_env` ("NAME=value") is added to sway's environment, after (and so over) the
  // defaults; what sway starts with `exec` inherits it. Answers nothing on success, else why
  // sway is not there.
  std::optional<std::string> start(const std::string& config = "xwayland disable\n",
                                   const std::vector<std::string>& extra_env = {}) {
    if (auto why = service_.prepare({"/usr/bin/sway", "/usr/bin/swaymsg"}, {"rt"})) return why;
    const auto config_path = root() / "config";
    std::ofstream(config_path) << config;
    std::vector<std::string> env = {"HOME=" + root().string(),
                                    "XDG_RUNTIME_DIR=" + runtime_dir().string(),
                                    "WLR_BACKENDS=headless",
                                    "WLR_LIBINPUT_NO_DEVICES=1",
                                    "WLR_RENDERER=pixman",
                                    "WLR_HEADLESS_OUTPUTS=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    if (!service_.launch(env, {"/usr/bin/sway", "-c", config_path.string()}, log_path()))
      return "fork failed";
    // The socket is named after sway's pid, which setpriv and env keep (they exec).
    socket_ = runtime_dir() / ("sway-ipc.65534." + std::to_string(service_.pid()) + ".sock");
    if (!wait_until([&] { return swaymsg("-t get_version"); }, std::chrono::seconds(30)))
      return "sway did not start (see " + log_path().string() + ")";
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
    return shell("/usr/bin/swaymsg " + arguments);
  }

  // Runs a shell command line with SWAYSOCK set to this sway (and a time limit); true on exit
  // status 0. For checks such as "swaymsg -t get_outputs --raw | grep -q ...".
  bool shell(const std::string& command) const {
    return nobody::run_shell({{"SWAYSOCK", socket_.string()}}, command);
  }

  // Asks sway to exit, gives it 5 s, then kills what is left of its process group.
  void stop() {
    if (service_.pid() <= 0) return;
    swaymsg("exit");
    wait_until([&] { return service_.reaped(); }, std::chrono::seconds(5));
    service_.kill_group();
  }

 private:
  nobody::NobodyService service_;
  std::filesystem::path socket_;
};

}  // namespace kelvarin_testsupport::sway
