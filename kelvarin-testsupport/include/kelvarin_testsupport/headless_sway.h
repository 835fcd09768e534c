#pragma once
// A private headless sway compositor for tests, run as the user "nobody" (sway refuses root)
// with the pixman renderer, no input devices and one headless output (HEADLESS-1), in a
// runtime directory of its own. A root process reaches it through `client_env()`: SWAYSOCK,
// WAYLAND_DISPLAY and a PATH.
//
// `screenshot` takes one output's picture with grim, for checks of what is on screen.
//
// Header-only (tests link it without another library). Needs root (to switch to nobody); when
// something is missing `start` answers why, and the test skips with that text. The destructor
// asks sway to exit, kills what is left of its process group and removes the directory.
// Not thread-safe; use it from the test's own thread.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_testsupport/nobody_service.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::sway {

// One output's picture: `width` x `height` pixels, three bytes (red, green, blue) each, row by
// row from the top left.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // Whether the rectangle at (`x`, `y`) of `w` x `h` pixels is the same in both pictures
  // (false when their sizes differ or the rectangle does not fit).
  bool same_region(const Screenshot& other, int x, int y, int w, int h) const {
    if (width != other.width || height != other.height) return false;
    if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > width || y + h > height) return false;
    for (int row = y; row < y + h; ++row) {
      const auto at = (static_cast<std::size_t>(row) * width + x) * 3;
      if (!std::equal(rgb.begin() + at, rgb.begin() + at + static_cast<std::size_t>(w) * 3,
                      other.rgb.begin() + at))
        return false;
    }
    return true;
  }
  // Whether the middle of the pictures (the central fifth of width and height, where a centred
  // panel shows) is the same.
  bool same_middle(const Screenshot& other) const {
    return same_region(other, width * 2 / 5, height * 2 / 5, width / 5, height / 5);
  }
  bool operator==(const Screenshot&) const = default;
};

// Reads a binary portable pixmap ("P6", 8 bits a sample), as grim writes it.
inline std::optional<Screenshot> read_ppm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  Screenshot shot;
  if (!(in >> magic >> shot.width >> shot.height >> max) || magic != "P6" || max != 255 ||
      shot.width <= 0 || shot.height <= 0)
    return std::nullopt;
  in.get();  // the one white-space byte before the samples
  shot.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (shot.rgb.size() != static_cast<std::size_t>(shot.width) * shot.height * 3)
    return std::nullopt;
  return shot;
}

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
  // defaults; what sway starts with `exec` inherits it. `command` is the start of the command
  // line, the configuration's path its last word: a login's line such as "/usr/bin/env
  // PATH=... /usr/bin/sway --config" (it must exec sway: the socket is named after its pid).
  // Answers nothing on success, else why sway is not there.
  std::optional<std::string> start(const std::string& config = "xwayland disable\n",
                                   const std::vector<std::string>& extra_env = {},
                                   std::vector<std::string> command = {"/usr/bin/sway", "-c"}) {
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
    command.push_back(config_path.string());
    if (!service_.launch(env, command, log_path()))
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

  // The picture on `output` now, taken with grim; nothing when grim is missing or fails.
  // `keep_as`, when given, also gets a PNG copy (to look at by eye).
  std::optional<Screenshot> screenshot(const std::string& output,
                                       const std::filesystem::path& keep_as = {}) const {
    const auto path = root() / ("shot-" + output + ".ppm");
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::map<std::string, std::string> env = client_env();
    env["XDG_RUNTIME_DIR"] = runtime_dir().string();
    if (!nobody::run_shell(env, "/usr/bin/grim -t ppm -o " + nobody::shell_word(output) + " " +
                                    nobody::shell_word(path.string())))
      return std::nullopt;
    if (!keep_as.empty())
      nobody::run_shell(env, "/usr/bin/grim -o " + nobody::shell_word(output) + " " +
                                 nobody::shell_word(keep_as.string()));
    return read_ppm(path);
  }

  // The picture on `output` once it has stayed the same for `quiet` (clients have drawn);
  // nothing when that does not happen within `timeout`. Two shots in a row are not enough: a
  // window just made fullscreen can show one plain frame for a few hundred milliseconds
  // before its client draws at the new size.
  std::optional<Screenshot> settled_screenshot(
      const std::string& output, std::chrono::milliseconds timeout = std::chrono::seconds(30),
      std::chrono::milliseconds quiet = std::chrono::seconds(1)) const {
    std::optional<Screenshot> last;
    auto same_since = std::chrono::steady_clock::now();
    bool settled = false;
    wait_until([&] {
      auto shot = screenshot(output);
      const auto now = std::chrono::steady_clock::now();
      if (!shot || !last || !(*shot == *last)) same_since = now;
      settled = shot && last && *shot == *last && now - same_since >= quiet;
      last = std::move(shot);
      return settled;
    }, timeout);
    if (!settled) return std::nullopt;
    return last;
  }

  // Whether sway has exited (or was never started).
  bool exited() { return service_.reaped(); }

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
