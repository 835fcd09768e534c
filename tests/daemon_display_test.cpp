// The daemon's display work against a real headless sway: the HiDPI workaround lowers the
// output scale for an entry that asks for native resolution and puts it back afterwards, also
// after a crash of the daemon; docking; and the pairing passkey overlay (the real program) on
// screen while a phone pairs over the stand-in Bluetooth daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/fake_bluez.h"
#include "kelvarin_testsupport/headless_sway.h"
#include "kelvarin_testsupport/sound_server.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/system_bus.h"

namespace kelvarind_e2e {
namespace {

using kelvarin_testsupport::FakeBluez;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::sway::HeadlessSway;
using kelvarin_testsupport::sway::Screenshot;

class DaemonDisplay : public DaemonTest {
 protected:
  void SetUp() override {
    if (auto why = sway.start()) GTEST_SKIP() << "no sway for this test: " << *why;
  }

  std::unique_ptr<DaemonProcess> start_daemon(const std::map<std::string, std::string>& extra = {}) {
    auto env = daemon_environment(tree);
    for (const auto& [name, value] : extra) env[name] = value;
    for (const auto& [name, value] : sway.client_env())
      if (name != "PATH") env[name] = value;
    auto started = std::make_unique<DaemonProcess>(KELVARIND_BINARY, tree_args(), env, tree.root());
    EXPECT_TRUE(started->wait_for_log("Service running")) << started->out() << started->err();
    return started;
  }

  bool scale_is(const std::string& scale) {
    return wait_until(
        [&] {
          return sway.shell("swaymsg -t get_outputs --raw | grep -q '\"scale\": " + scale + "'");
        },
        std::chrono::seconds(20));
  }

  // HEADLESS-1 at `scale`, the daemon on an entry "game" that asks for native resolution, and
  // the entry launched by `client`, a new subscriber.
  void launch_native_entry(const std::string& scale, std::unique_ptr<IpcClient>& client) {
    ASSERT_TRUE(sway.swaymsg("output HEADLESS-1 scale " + scale));
    const auto program = tree.private_program("/bin/sleep");
    tree.write_config(std::string(kServiceHeader) +
                      program_entry("game", program, {"60"}, "xwayland_native_resolution = true"));
    daemon = start_daemon();
    client = subscriber();
    auto launched = client->call("launch", {{"id", "game"}});
    ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  }

  // wl-mirror stood in for by a terminal with its app id, and a swaymsg that leaves the outputs
  // named in the returned file out of the output list (a headless output cannot be unplugged)
  // and starts every output subscription with a line that is not JSON.
  std::filesystem::path install_docking_tools() {
    const auto bin = tree.bin_dir();
    std::filesystem::create_directories(bin);
    {
      std::ofstream script(bin / "wl-mirror");
      script << "#!/bin/sh\nexec /usr/bin/foot --app-id=at.yrlf.wl_mirror sh -c 'sleep 1000'\n";
    }
    std::filesystem::permissions(bin / "wl-mirror", std::filesystem::perms::owner_all);
    const auto unplugged = tree.root() / "unplugged";
    std::ofstream(unplugged) << "";
    {
      std::ofstream script(bin / "swaymsg");
      script << R"(#!/bin/sh
if [ "$1 $2" = "-t get_outputs" ]; then
  out=$(/usr/bin/swaymsg "$@") || { echo "$out"; exit 1; }
  echo "$out" | /usr/bin/python3 -c 'import json, sys; gone = open(sys.argv[1]).read().split(); print(json.dumps([o for o in json.load(sys.stdin) if o["name"] not in gone]))' ')"
             << unplugged.string() << R"('
  exit
fi
if [ "$1 $2" = "-t subscribe" ]; then
  echo 'swaymsg: a line that is not JSON'
fi
exec /usr/bin/swaymsg "$@"
)";
    }
    std::filesystem::permissions(bin / "swaymsg", std::filesystem::perms::owner_all);
    return unplugged;
  }

  // Exactly `count` mirroring windows in the tree, each fullscreen on `output`.
  bool mirror_windows_are(int count, const std::string& output) {
    return wait_until(
        [&] {
          return sway.shell(
              "/usr/bin/swaymsg -t get_tree --raw | /usr/bin/python3 -c '"
              "import json, sys\n"
              "found = []\n"
              "def walk(n, out):\n"
              "    out = n[\"name\"] if n.get(\"type\") == \"output\" else out\n"
              "    if n.get(\"app_id\") == \"at.yrlf.wl_mirror\": "
              "found.append((out, n.get(\"fullscreen_mode\")))\n"
              "    for c in n.get(\"nodes\", []) + n.get(\"floating_nodes\", []): walk(c, out)\n"
              "walk(json.load(sys.stdin), None)\n"
              "ok = len(found) == int(sys.argv[1]) and "
              "all(o == sys.argv[2] and f == 1 for o, f in found)\n"
              "sys.exit(0 if ok else 1)' " +
              std::to_string(count) + " " + output);
        },
        std::chrono::seconds(20));
  }

  HeadlessSway sway;
};

TEST_F(DaemonDisplay, NativeResolutionEntryLowersTheScaleWhileItRuns) {
  std::unique_ptr<IpcClient> client;
  ASSERT_NO_FATAL_FAILURE(launch_native_entry("2", client));
  auto applied = client->events_until("hud_scale_changed");
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.back()["payload"]["factor"], 2.0) << applied.back().dump();
  EXPECT_TRUE(scale_is("1.0"));
  EXPECT_EQ(client->call("get_hud_scale")["result"]["ok"], 2.0);

  auto stopped = client->call("stop_current", json::object());
  ASSERT_TRUE(stopped["result"].contains("ok")) << stopped.dump();
  auto restored = client->events_until("hud_scale_changed");
  EXPECT_EQ(restored.back()["payload"]["factor"], 1.0) << restored.back().dump();
  EXPECT_TRUE(scale_is("2.0"));
  EXPECT_TRUE(daemon->wait_for_log("Restored sway output scales"));
}

TEST_F(DaemonDisplay, ScalesLeftLoweredByACrashAreRestoredAtTheNextStart) {
  {
    std::unique_ptr<IpcClient> client;
    ASSERT_NO_FATAL_FAILURE(launch_native_entry("1.5", client));
    client->events_until("hud_scale_changed");
    ASSERT_TRUE(scale_is("1.0"));
  }
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  daemon.reset();

  daemon = start_daemon();
  EXPECT_TRUE(scale_is("1.5"));
  EXPECT_TRUE(daemon->wait_for_log("Restored sway output scales"));
}

// Docking: the panel alone at start, mirrored once a second output appears, the external
// output alone on request and back. wl-mirror is stood in for by a terminal with its app id.
TEST_F(DaemonDisplay, DockingFollowsOutputsAndRequests) {
  if (::access("/usr/bin/foot", X_OK) != 0) GTEST_SKIP() << "foot is not installed";
  const auto unplugged = install_docking_tools();
  tree.write_config("config_version = 1\n");
  daemon = start_daemon();
  ASSERT_TRUE(daemon->wait_for_log("Applied display arrangement mode=SingleInternal"))
      << daemon->out();
  auto client = subscriber();
  auto state = client->call("get_display_state");
  EXPECT_EQ(state["result"]["ok"]["mode"], "single_internal") << state.dump();
  EXPECT_EQ(state["result"]["ok"]["primary"], "HEADLESS-1") << state.dump();

  ASSERT_TRUE(sway.swaymsg("create_output"));
  auto mirrored = client->events_until("display_mode_changed");
  ASSERT_FALSE(mirrored.empty());
  EXPECT_EQ(mirrored.back()["payload"]["state"]["mode"], "mirror") << daemon->out();
  EXPECT_EQ(mirrored.back()["payload"]["state"]["secondary"], "HEADLESS-2");
  // The mirroring window is fullscreen on the external output (a hot-plug seen after the line
  // that was not JSON).
  EXPECT_TRUE(mirror_windows_are(1, "HEADLESS-2")) << daemon->out();

  auto external = client->call("set_display_mode", {{"mode", "external_only"}});
  EXPECT_EQ(external["result"]["ok"]["mode"], "external_only") << external.dump();
  auto back = client->call("set_display_mode", {{"mode", "mirror"}});
  EXPECT_EQ(back["result"]["ok"]["mode"], "mirror") << back.dump();

  // Unplugged: the panel alone again, without a secondary.
  std::ofstream(unplugged) << "HEADLESS-2\n";
  // (The two requests above announced their arrangements first.)
  json last;
  for (int seen = 0; seen < 3 && last["payload"]["state"]["mode"] != "single_internal"; ++seen) {
    auto events = client->events_until("display_mode_changed");
    ASSERT_FALSE(events.empty()) << daemon->out();
    last = events.back();
  }
  EXPECT_EQ(last["payload"]["state"]["mode"], "single_internal") << daemon->out();
  EXPECT_EQ(last["payload"]["state"]["secondary"], nullptr);
}

// A daemon killed in mirror leaves no mirroring client behind; the next one closes a mirroring
// window that no client of its own owns (one that outlived an older daemon) and pins only its
// own client's window.
TEST_F(DaemonDisplay, AKilledDaemonLeavesNoMirrorAndTheNextOneShowsExactlyOne) {
  if (::access("/usr/bin/foot", X_OK) != 0) GTEST_SKIP() << "foot is not installed";
  install_docking_tools();
  tree.write_config("config_version = 1\n");
  ASSERT_TRUE(sway.swaymsg("create_output"));
  daemon = start_daemon();
  ASSERT_TRUE(daemon->wait_for_log("Applied display arrangement mode=Mirror")) << daemon->out();
  ASSERT_TRUE(mirror_windows_are(1, "HEADLESS-2")) << daemon->out();

  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  daemon.reset();
  EXPECT_TRUE(mirror_windows_are(0, "")) << "the mirroring client ends with the daemon";

  // A mirroring window of no client of the next daemon, as an older daemon left them.
  ASSERT_TRUE(sway.swaymsg("'exec /usr/bin/foot --app-id=at.yrlf.wl_mirror sleep 1000'"));
  ASSERT_TRUE(wait_until(
      [&] { return sway.shell("/usr/bin/swaymsg -t get_tree --raw | grep -q at.yrlf.wl_mirror"); },
      std::chrono::seconds(20)));
  daemon = start_daemon();
  ASSERT_TRUE(daemon->wait_for_log("Applied display arrangement mode=Mirror")) << daemon->out();
  EXPECT_TRUE(daemon->wait_for_log("Closed mirroring windows left by an earlier run"));
  EXPECT_TRUE(mirror_windows_are(1, "HEADLESS-2")) << daemon->out();

  auto client = subscriber();
  auto single = client->call("set_display_mode", {{"mode", "single_internal"}});
  EXPECT_EQ(single["result"]["ok"]["mode"], "single_internal") << single.dump();
  EXPECT_TRUE(mirror_windows_are(0, "")) << daemon->out();
}

// Docked with the sound on the external display's sink, the daemon is killed; the next one,
// undocked, puts the analog sink back as the default.
TEST_F(DaemonDisplay, ACrashWhileDockedStillPutsTheSoundBackAtUndocking) {
  if (::access("/usr/bin/foot", X_OK) != 0) GTEST_SKIP() << "foot is not installed";
  kelvarin_testsupport::sound::SoundServer sound;
  if (auto why = sound.start()) GTEST_SKIP() << "no PipeWire for this test: " << *why;
  ASSERT_TRUE(sound.shell(
      "pactl load-module module-null-sink sink_name=kelvarin_hdmi "
      "sink_properties=device.description=HDMI_Output"));
  ASSERT_TRUE(wait_until([&] { return sound.shell("pw-dump | grep -q kelvarin_hdmi"); },
                         std::chrono::seconds(20)));
  auto default_is = [&](const std::string& name) {
    return wait_until(
        [&] {
          return sound.shell("wpctl inspect @DEFAULT_AUDIO_SINK@ | grep -q 'node.name = \"" +
                             name + "\"'");
        },
        std::chrono::seconds(20));
  };
  std::map<std::string, std::string> sound_env;
  for (const auto& [name, value] : sound.client_env()) sound_env[name] = value;
  install_docking_tools();
  tree.write_config("config_version = 1\n");
  ASSERT_TRUE(sway.swaymsg("create_output"));
  daemon = start_daemon(sound_env);
  ASSERT_TRUE(daemon->wait_for_log("Routed audio to external display sink=kelvarin_hdmi"))
      << daemon->out();
  ASSERT_TRUE(default_is("kelvarin_hdmi"));

  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  daemon.reset();
  daemon = start_daemon(sound_env);
  ASSERT_TRUE(daemon->wait_for_log("Applied display arrangement mode=Mirror")) << daemon->out();
  EXPECT_TRUE(default_is("kelvarin_hdmi"));

  auto client = subscriber();
  auto single = client->call("set_display_mode", {{"mode", "single_internal"}});
  EXPECT_EQ(single["result"]["ok"]["mode"], "single_internal") << single.dump();
  EXPECT_TRUE(default_is("kelvarin_test_sink")) << daemon->out();
  EXPECT_TRUE(daemon->wait_for_log("Restored default audio sink sink=kelvarin_test_sink"));
}

// Without sway the watch neither spins nor stops the daemon.
TEST_F(DaemonDisplay, NoSpinWithoutSway) {
  tree.write_config("config_version = 1\n");
  sway.stop();
  daemon = start_daemon();
  ASSERT_TRUE(daemon->wait_for_log("Failed to query displays at startup; docking disabled"));
  ASSERT_TRUE(daemon->wait_for_log("Sway output events ended; subscribing again"));
  // Restarts pause 1 s, then 2 s: the third subscription starts no sooner than 3 s in.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon->wait_for_log("Watching sway output events for docking", 3,
                                   std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  auto lines = daemon->log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Sway output events ended") != std::string::npos;
                          }),
            1);
}

// A phone pairs: the daemon runs the real overlay program, found through its PATH, and its
// panel is over the fullscreen game until the pairing completes and the daemon hides it.
TEST_F(DaemonDisplay, PairingShowsThePasskeyOverlayUntilHidden) {
  if (::access("/usr/bin/grim", X_OK) != 0) GTEST_SKIP() << "grim is not installed";
  if (::access("/usr/bin/foot", X_OK) != 0) GTEST_SKIP() << "foot is not installed";
  ASSERT_TRUE(sway.swaymsg("exec \"/usr/bin/foot --app-id=kelvarin-game sh -c 'sleep 1000'\""));
  ASSERT_TRUE(wait_until([&] { return sway.swaymsg("[app_id=kelvarin-game] fullscreen enable"); },
                         std::chrono::seconds(30)));
  const auto before = sway.settled_screenshot("HEADLESS-1");
  ASSERT_TRUE(before.has_value()) << "the screen did not settle";

  const auto bin = tree.bin_dir();
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(KELVARIN_PAIRING_DISPLAY_PROGRAM,
                                  bin / "kelvarin-pairing-display");
  kelvarin_testsupport::PrivateBus bus;
  FakeBluez fake{bus.address()};
  fake.add_adapter("hci0", "00:11:22:33:44:55");
  tree.write_config(std::string(kServiceHeader) +
                    "[service.ble_management]\nenabled = true\nadmin_record_path = " +
                    json((tree.data_dir() / "admin.toml").string()).dump() + "\n");
  auto env = daemon_environment(tree);
  for (const auto& [name, value] : sway.client_env())
    if (name != "PATH") env[name] = value;
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, tree_args(), env, tree.root());
  ASSERT_TRUE(daemon->wait_for_log("BLE management advertising started")) << daemon->out();

  // Accepted, but the keys are not exchanged yet: the overlay stays.
  const auto phone = fake.add_device("hci0", "AA:BB:CC:DD:EE:01");
  fake.set_connected(phone, true);
  ASSERT_EQ(fake.pair(phone, FakeBluez::PairingKind::Confirmation, 42, /*complete=*/false), "");
  ASSERT_TRUE(daemon->wait_for_log("Spawned pairing-display overlay")) << daemon->out();
  const int spawned = line_of("Spawned pairing-display overlay pid=");
  ASSERT_GE(spawned, 0);
  const std::string line = daemon->log_lines()[static_cast<std::size_t>(spawned)];
  const int pid = std::stoi(line.substr(line.find("pid=") + 4));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(KELVARIN_PAIRING_DISPLAY_PROGRAM));

  ASSERT_TRUE(wait_until([&] {
    auto shown = sway.screenshot("HEADLESS-1");
    return shown && !shown->same_middle(*before);
  }, std::chrono::seconds(30))) << "no overlay on screen\n" << daemon->out() << daemon->err();
  // Nothing takes it away before the pairing ends.
  EXPECT_TRUE(kelvarin_testsupport::stubs::process_alive(pid));
  auto still = sway.screenshot("HEADLESS-1");
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->same_middle(*before));
  EXPECT_EQ(line_of("hiding passkey overlay"), -1);

  fake.complete_pairing(phone);
  ASSERT_TRUE(daemon->wait_for_log("Pairing complete; hiding passkey overlay"));
  EXPECT_TRUE(wait_until([&] { return !kelvarin_testsupport::stubs::process_alive(pid); }));
  EXPECT_TRUE(wait_until([&] {
    auto shot = sway.screenshot("HEADLESS-1");
    return shot && *shot == *before;
  }, std::chrono::seconds(30))) << "the overlay stayed on screen";
}

}  // namespace
}  // namespace kelvarind_e2e
