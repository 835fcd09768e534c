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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kelvarin_testsupport/nobody_service.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::sound {

class SoundServer {
 public:
  SoundServer() : service_("/tmp/kelvarin-sound-") {}
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  const std::filesystem::path& root() const { return service_.root(); }
  std::filesystem::path runtime_dir() const { return service_.runtime_dir(); }

  // Starts the server and waits until the null sink `sink` is the default output. Answers
  // nothing on success, else why the server is not there.
  std::optional<std::string> start(const std::string& sink = "kelvarin_test_sink") {
    if (auto why = service_.prepare(
            {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
             "/usr/bin/dbus-daemon", "/usr/bin/pactl", "/usr/bin/wpctl"},
            {"rt", "home"}))
      return why;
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
    const auto log = root() / "server.log";
    if (!service_.launch({"HOME=" + (root() / "home").string(), "XDG_RUNTIME_DIR=" + rt},
                         {"sh", "-c", script}, log))
      return "fork failed";
    // The pulse socket comes last; then the sink, which becomes the default output.
    if (!wait_until([&] { return std::filesystem::exists(runtime_dir() / "pulse" / "native"); },
                    std::chrono::seconds(30)))
      return "the sound server did not start (see " + log.string() + ")";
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
  bool shell(const std::string& command) const { return nobody::run_shell(client_env(), command); }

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

  void stop() { service_.kill_group(); }

 private:
  nobody::NobodyService service_;
};

}  // namespace kelvarin_testsupport::sound
