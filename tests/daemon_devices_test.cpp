// The device controls of the real daemon: volume on a private PipeWire server, and backlight
// plus light sensor on fake sysfs devices that a private mount namespace puts where the
// daemon looks for them (the real brightnessctl then sets the fake file); and the start-up
// probes of the device tools, with stand-in tools on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/sound_server.h"

namespace kelvarind_e2e {
namespace {

using kelvarin_testsupport::read_file;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::write_file;
using kelvarin_testsupport::sound::SoundServer;

TEST(DaemonDevices, SetVolumeRoundTripOnRealPipeWire) {
  SoundServer server;
  if (auto why_not = server.start()) GTEST_SKIP() << "no PipeWire for this test: " << *why_not;
  DaemonTree tree;
  tree.write_config(std::string(kServiceHeader) + "[service.volume]\nallow_change = true\n");
  auto env = daemon_environment(tree);
  for (const auto& [name, value] : server.client_env()) env[name] = value;
  DaemonProcess daemon(KELVARIND_BINARY,
                       {"--config", tree.config_path().string(), "--socket",
                        tree.socket_path().string(), "--data-dir", tree.data_dir().string()},
                       env, tree.root());
  ASSERT_TRUE(daemon.wait_for_log("Service running")) << daemon.out() << daemon.err();
  EXPECT_NE(daemon.out().find("Detected PipeWire sound backend"), std::string::npos);
  EXPECT_NE(daemon.out().find("Volume controller initialized backend=Some(\"pipewire\")"),
            std::string::npos)
      << daemon.out();

  IpcClient events(tree.socket_path());
  ASSERT_EQ(events.call("subscribe_events")["result"], json({{"ok", nullptr}}));
  IpcClient client(tree.socket_path());
  auto set = client.call("set_volume", {{"percent", 40}});
  ASSERT_TRUE(set["result"].contains("ok")) << set.dump();
  auto seen = events.events_until("volume_changed");
  const auto& changed = seen.back();
  EXPECT_EQ(changed["payload"]["percent"], 40) << changed.dump();
  EXPECT_EQ(changed["payload"]["muted"], false) << changed.dump();

  auto got = client.call("get_volume");
  ASSERT_TRUE(got["result"].contains("ok")) << got.dump();
  EXPECT_NE(got["result"].dump().find("\"percent\":40"), std::string::npos) << got.dump();
  // The sound server itself agrees.
  EXPECT_TRUE(server.shell("wpctl get-volume @DEFAULT_AUDIO_SINK@ | grep -qx 'Volume: 0.40'"));
}

TEST(DaemonDevices, BacklightAndLightSensorInAPrivateMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /sys in a mount namespace";
  if (::access("/usr/bin/brightnessctl", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "brightnessctl or unshare is not installed";
  DaemonTree tree;
  const auto devices = tree.root() / "devices";
  write_file(devices / "panel" / "max_brightness", "1000\n");
  write_file(devices / "panel" / "brightness", "150\n");  // 15 %: where 10 lux puts it
  write_file(devices / "als0" / "name", "als\n");
  write_file(devices / "als0" / "in_illuminance_raw", "10\n");
  // Mounts over /sys/class and /sys/bus in the namespace only, links the fake devices in,
  // then becomes the daemon.
  std::string script =
      "set -e\n"
      "mount -t tmpfs kelvarin-test /sys/class\n"
      "mount -t tmpfs kelvarin-test /sys/bus\n"
      "mkdir -p /sys/class/backlight /sys/bus/iio/devices\n";
  script += "ln -s '" + (devices / "panel").string() + "' /sys/class/backlight/panel\n";
  script += "ln -s '" + (devices / "als0").string() + "' /sys/bus/iio/devices/iio:device0\n";
  script += "exec \"$@\"\n";
  const auto wrapper = tree.write_script("fake-sysfs", script);
  tree.write_config(std::string(kServiceHeader) +
                    "[service.brightness.auto]\nenabled = true\npoll_interval_seconds = 1\n");
  DaemonProcess daemon("/usr/bin/unshare",
                       {"--mount", "--propagation", "private", wrapper.string(), KELVARIND_BINARY,
                        "--config", tree.config_path().string(), "--socket",
                        tree.socket_path().string(), "--data-dir", tree.data_dir().string()},
                       daemon_environment(tree), tree.root());
  ASSERT_TRUE(daemon.wait_for_log("Service running")) << daemon.out() << daemon.err();
  EXPECT_NE(daemon.out().find("Brightness controller initialized device=panel "
                              "max_brightness=1000 backend=brightnessctl"),
            std::string::npos)
      << daemon.out();
  EXPECT_NE(daemon.out().find("Ambient light sensor initialized device=als scale=1 offset=0"),
            std::string::npos);

  IpcClient events(tree.socket_path());
  ASSERT_EQ(events.call("subscribe_events")["result"], json({{"ok", nullptr}}));
  IpcClient client(tree.socket_path());
  auto set = client.call("set_brightness", {{"percent", 40}});
  ASSERT_TRUE(set["result"].contains("ok")) << set.dump();
  EXPECT_EQ(read_file(devices / "panel" / "brightness"), "400");
  auto first = events.events_until("brightness_changed");
  EXPECT_EQ(first.back()["payload"]["percent"], 40) << first.back().dump();

  // Much brighter light ends the manual setting: automatic brightness turns the panel up.
  write_file(devices / "als0" / "in_illuminance_raw", "100000\n");
  auto second = events.events_until("brightness_changed");
  EXPECT_EQ(second.back()["payload"]["percent"], 100) << second.back().dump();
  EXPECT_EQ(second.back()["payload"]["auto_enabled"], true) << second.back().dump();
  EXPECT_EQ(read_file(devices / "panel" / "brightness"), "1000");

  // The host's own /sys is untouched by the daemon's namespace.
  EXPECT_FALSE(std::filesystem::exists("/sys/class/backlight/panel"));
}

// Before the socket listens, the sound tools are probed in their order, each only when the one
// before did not answer, with the backlight tool beside them; the start-up lines come in their
// usual order. Each stand-in tool's probe writes its start and its end to one log.
TEST(DaemonDevices, SoundProbesRunInOrderAndStartUpLogsInOrder) {
  DaemonTree tree;
  const auto probe_log = tree.root() / "probes.log";
  struct Probe {
    const char* tool;
    const char* args;
    const char* delay;
    int exit_code;
  } probes[] = {{"wpctl", "status", "0.3", 1},
                {"pactl", "info", "0.1", 0},
                {"amixer", "sget Master", "0", 0},
                {"brightnessctl", "--version", "0.1", 0}};
  for (const auto& p : probes) {
    const std::string log = probe_log.string();
    tree.write_script(p.tool, std::string("PATH=/usr/bin:/bin\n") + "if [ \"$*\" = '" + p.args +
                                  "' ]; then\n  echo '" + p.tool + " start' >> '" + log +
                                  "'\n  sleep " + p.delay + "\n  echo '" + p.tool + " end' >> '" +
                                  log + "'\n  exit " + std::to_string(p.exit_code) +
                                  "\nfi\nexit 0");
  }
  tree.write_config(kServiceHeader);
  DaemonProcess daemon(KELVARIND_BINARY,
                       {"--config", tree.config_path().string(), "--socket",
                        tree.socket_path().string(), "--data-dir", tree.data_dir().string()},
                       daemon_environment(tree), tree.root());
  ASSERT_TRUE(daemon.wait_for_log("Service running")) << daemon.out() << daemon.err();

  std::vector<std::string> sound;
  int backlight_started = -1;
  std::ifstream in(probe_log);
  for (std::string line; std::getline(in, line);) {
    if (line == "brightnessctl start") backlight_started = static_cast<int>(sound.size());
    if (!line.starts_with("brightnessctl")) sound.push_back(line);
  }
  // amixer is never asked: pactl answered.
  EXPECT_EQ(sound, (std::vector<std::string>{"wpctl start", "wpctl end", "pactl start",
                                             "pactl end"}));
  // The backlight probe started before the first sound probe (0.3 s) had ended.
  EXPECT_GE(backlight_started, 0);
  EXPECT_LE(backlight_started, 1);

  const auto lines = daemon.log_lines();
  auto line_of = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const std::vector<std::string> in_order{
      "Store initialized",
      "Detected PulseAudio sound backend",
      "Volume controller initialized backend=Some(\"pulseaudio\")",
      "IPC server started",
  };
  int previous = -1;
  for (const auto& text : in_order) {
    const int at = line_of(text);
    EXPECT_GT(at, previous) << text << " is not where it belongs:\n" << daemon.out();
    previous = at;
  }
}

}  // namespace
}  // namespace kelvarind_e2e
