// Browser entries and input sidecars through the real daemon: a stub flatpak on PATH stands for
// the Chrome flatpak (it records its command line and writes into the profile it was given), and
// stub bridges named by the sidecar path variables record how they were started.

#include <signal.h>

#include <fstream>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/stubs.h"

namespace kelvarind_e2e {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using kelvarin_testsupport::read_file;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::process_alive;

// Fixture for browser and bridge tests; every path it makes lives under the test tree, and the
// stubs it writes land in the tree's bin directory.
class DaemonBrowser : public DaemonTest {
 protected:
  void SetUp() override {
    root = tree.root() / "browser-root";
    records = tree.root() / "records";
    slice = tree.root() / "app.slice";
    for (const auto& dir : {root, records, slice}) fs::create_directories(dir);
    // A systemctl stub that always exits 0, so any systemctl call the daemon makes during these
    // tests succeeds.
    tree.write_script("systemctl", "exit 0");
  }

  // A bash script in bin/ that first records its arguments as <records>/<name>.<pid>.args.
  fs::path write_recording(const std::string& name, const std::string& rest) const {
    const auto path = tree.bin_dir() / name;
    // The arguments go first to a .tmp file and are then renamed to .args in the same directory,
    // so starts_of never sees a half-written record; they are NUL-separated, so an argument with a
    // space such as "a b" stays whole.
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/bash\n"
        << "dir='" << records.string() << "'\n"
        << "printf '%s\\0' \"$0\" \"$@\" > \"$dir/" << name << ".$$.tmp\"\n"
        << "mv \"$dir/" << name << ".$$.tmp\" \"$dir/" << name << ".$$.args\"\n"
        << rest << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  // The pid and argv of every recorded start of `name`.
  std::vector<std::pair<int, Argv>> starts_of(const std::string& name) const {
    std::vector<std::pair<int, Argv>> out;
    // Unfinished .tmp records fail the ends_with check below and are skipped; a start counts once
    // its .args file exists.
    for (const auto& entry : fs::directory_iterator(records)) {
      const std::string file = entry.path().filename().string();
      if (!file.starts_with(name + ".") || !file.ends_with(".args")) continue;
      // The pid sits between "<name>." and ".args": for "flatpak.1234.args" (17 chars) this is
      // substr(8, 17 - 7 - 6) = "1234"; the 6 is the leading dot plus ".args".
      const std::string pid = file.substr(name.size() + 1, file.size() - name.size() - 6);
      const std::string bytes = read_file(entry.path());
      Argv argv;
      std::size_t start = 0;
      // printf ends every argument with a NUL, so each one, the last included, is cut off at its
      // terminator and nothing is left over.
      for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        argv.push_back(bytes.substr(start, end - start));
      out.emplace_back(std::stoi(pid), std::move(argv));
    }
    return out;
  }

  // Starts the daemon with the browser root and app slice redirected into the tree; a failed
  // ASSERT here returns only from this helper, not from the test.
  void start_with(const std::string& config, const std::map<std::string, std::string>& extra) {
    tree.write_config(config);
    auto env = daemon_environment(tree);
    env["KELVARIN_BROWSER_ROOT"] = root.string();
    env["KELVARIN_TEST_APP_SLICE_DIR"] = slice.string();
    // map::insert keeps existing keys, so `extra` can add variables but cannot replace the two set
    // above.
    env.insert(extra.begin(), extra.end());
    daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, tree_args(), env, tree.root());
    ASSERT_TRUE(daemon->wait_for_log("Service running")) << "stdout:\n"
                                                         << daemon->out() << "\nstderr:\n"
                                                         << daemon->err();
  }

  // Bridges that record themselves and then run until they are signalled.
  std::map<std::string, std::string> bridges() const {
    // Each call rewrites both scripts; `exec` makes sleep take over the recorded pid ($$), so the
    // pid in the record is the process that stays alive.
    return {
        {"KELVARIN_TOUCH_BRIDGE_BIN", write_recording("touch-bridge", "exec sleep 600").string()},
        {"KELVARIN_GAMEPAD_BRIDGE_BIN",
         write_recording("gamepad-bridge", "exec sleep 600").string()}};
  }

  // Waits until each bridge has been started `count` times.
  bool bridges_started(std::size_t count) const {
    // Requires the exact count for both bridges at once; a surplus start makes this wait time out
    // and fail, just as a missing one does.
    return wait_until(
        [&] {
          return starts_of("touch-bridge").size() == count &&
                 starts_of("gamepad-bridge").size() == count;
        },
        kPatience);
  }

  // Gone entirely: neither running nor left as a zombie.
  static bool gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  // `records` collects the .args files and markers, `root` is the browser home the daemon writes
  // profiles under, and `slice` is the app slice directory.
  fs::path root, records, slice;
};

// The stub flatpak finds --user-data-dir, writes a History file into that profile, drops a
// profile-made marker and exits 0.
TEST_F(DaemonBrowser, ChromeEntryRunsWithItsPolicyAndItsProfileIsWipedAfterItEnds) {
  // The browser writes into its profile, leaves a mark where the test can see it, and ends.
  write_recording("flatpak",
                  "for a in \"$@\"; do case \"$a\" in --user-data-dir=*)\n"
                  "  d=${a#--user-data-dir=}; mkdir -p \"$d/Default\"\n"
                  "  echo visited > \"$d/Default/History\"; touch \"$dir/profile-made\";;\n"
                  "esac; done\nexit 0");
  start_with(std::string(kServiceHeader) +
                 "[[entries]]\nid = \"webpaint\"\nlabel = \"Web paint\"\n"
                 "kind = { type = \"flatpak\", app_id = \"com.google.Chrome\", args = "
                 "[\"--lang=en\", \"a b\"] }\n"
                 "browser = { profile_id = \"kid\", mode = \"app\", start_url = "
                 "\"https://paint.example/\", url_allowlist = [\"paint.example\"], "
                 "disable_dev_tools = false, disable_extensions = false, wipe_on_exit = true }\n",
             {});
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "webpaint"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  auto ended = client->events_until("session_ended");
  EXPECT_EQ(ended.back()["payload"]["reason"],
            json({{"type", "process_exited"}, {"exit_code", 0}}));

  // Chrome's flatpak config under the redirected root holds both the per-entry policy file and the
  // profile named by profile_id.
  const fs::path config = root / ".var/app/com.google.Chrome/config";
  const fs::path policy = config / "kelvarin-policies/webpaint.json";
  const fs::path profile = config / "google-chrome/kid";
  // The policy JSON has to match byte for byte: the allowlist from the entry, a blocklist of "*"
  // that blocks everything else, and incognito availability set to 1.
  EXPECT_EQ(read_file(policy),
            "{\n  \"IncognitoModeAvailability\": 1,\n  \"URLAllowlist\": [\n    "
            "\"paint.example\"\n  ],\n  \"URLBlocklist\": [\n    \"*\"\n  ]\n}");
  auto starts = starts_of("flatpak");
  ASSERT_EQ(starts.size(), 1u);
  // The inner bash links the policy into Chrome's managed-policy directory and then execs chrome;
  // the "bash" after the -c script becomes $0, so "$@" starts at --user-data-dir, and the entry's
  // own args follow last, unchanged.
  EXPECT_EQ(starts[0].second,
            (Argv{(tree.bin_dir() / "flatpak").string(), "run", "--command=bash",
                  "--env=KELVARIN_POLICY=" + policy.string(),
                  // The session's marker goes into the sandbox with the browser.
                  "--env=KELVARIN_SESSION_ID=" +
                      launched["result"]["ok"]["Approved"]["session_id"].get<std::string>(),
                  "com.google.Chrome", "-c",
                  "mkdir -p /etc/opt/chrome/policies/managed; ln -sf \"$KELVARIN_POLICY\" "
                  "/etc/opt/chrome/policies/managed/kelvarin.json; exec /app/bin/chrome \"$@\"",
                  "bash", "--user-data-dir=" + profile.string(), "--app=https://paint.example/",
                  "--lang=en", "a b"}));
  EXPECT_TRUE(fs::exists(records / "profile-made")) << "the stub browser wrote its profile";
  // The marker proves the profile existed, so its absence here means it was removed rather than
  // never made.
  EXPECT_FALSE(fs::exists(profile)) << "wiped before the session ended";
  EXPECT_GE(line_of("Materialized Chrome browser policy policy=" + policy.string()), 0);
  EXPECT_GE(line_of("Wiped browser profile dir=" + profile.string()), 0);
}

// A profile 50,000 directories deep (the browser made it so) is wiped like any other, and the
// daemon goes on serving.
TEST_F(DaemonBrowser, AFiftyThousandDeepProfileIsWipedAndTheDaemonLives) {
  // Python builds 50,000 nested "d" directories under the profile with a History file at the
  // bottom, a depth that shell mkdir -p with a single path string could not reach.
  write_recording("flatpak",
                  "for a in \"$@\"; do case \"$a\" in --user-data-dir=*)\n"
                  "  d=${a#--user-data-dir=}; mkdir -p \"$d\"\n"
                  "  /usr/bin/python3 -c 'import os, sys\n"
                  "os.chdir(sys.argv[1])\n"
                  "for i in range(50000):\n"
                  "    os.mkdir(\"d\"); os.chdir(\"d\")\n"
                  "open(\"History\", \"w\").write(\"visited\")' \"$d\"\n"
                  "  touch \"$dir/profile-made\";;\n"
                  "esac; done\nexit 0");
  start_with(std::string(kServiceHeader) +
                 "[[entries]]\nid = \"webpaint\"\nlabel = \"Web paint\"\n"
                 "kind = { type = \"flatpak\", app_id = \"com.google.Chrome\" }\n"
                 "browser = { profile_id = \"deep\", mode = \"app\", start_url = "
                 "\"https://paint.example/\", wipe_on_exit = true }\n",
             {});
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "webpaint"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  // Building 50,000 levels and wiping them takes seconds alone, minutes on a loaded machine.
  client->events_until("session_ended", std::chrono::minutes(4));
  const fs::path profile = root / ".var/app/com.google.Chrome/config/google-chrome/deep";
  ASSERT_TRUE(fs::exists(records / "profile-made")) << "the stub browser wrote its profile";
  EXPECT_TRUE(daemon->wait_for_log("Wiped browser profile dir=" + profile.string()))
      << daemon->out();
  EXPECT_FALSE(fs::exists(profile));
  // line_of returns -1 when no log line matches, so this checks that no wipe failure was logged.
  EXPECT_EQ(line_of("Failed to wipe browser profile"), -1) << daemon->out();
  // After the deep wipe, the daemon must still be running and still answer requests.
  EXPECT_TRUE(daemon->running());
  auto state = client->call("service_state");
  EXPECT_TRUE(state["result"].contains("ok")) << state.dump();
}

TEST_F(DaemonBrowser, BridgesRunWithTheirSessionAndEndWithIt) {
  // A private copy of sleep, so that pids_running finds only this test's program.
  const auto program = tree.private_program("/bin/sleep");
  start_with(std::string(kServiceHeader) +
                 program_entry("drawing", program, {"600"},
                               "input_compat = [\"touch_to_mouse\", \"gamepad_gpd\"]\n"
                               "input_compat_options = { gamepad_deadzone = 0.15, "
                               "gamepad_scroll_speed = 2.0 }"),
             bridges());
  auto client = subscriber();

  // Stopped: both bridges end with the session.
  auto launched = client->call("launch", {{"id", "drawing"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  ASSERT_TRUE(bridges_started(1));
  const auto touch = starts_of("touch-bridge")[0];
  const auto gamepad = starts_of("gamepad-bridge")[0];
  // touch_to_mouse starts the touch bridge with no arguments; the gamepad options come out as
  // flags, and a scroll speed of 2.0 is written "2".
  EXPECT_EQ(touch.second, (Argv{(tree.bin_dir() / "touch-bridge").string()}));
  EXPECT_EQ(gamepad.second, (Argv{(tree.bin_dir() / "gamepad-bridge").string(), "--preset", "gpd",
                                  "--deadzone", "0.15", "--scroll-speed", "2"}));
  EXPECT_TRUE(process_alive(touch.first));
  EXPECT_TRUE(process_alive(gamepad.first));
  // The bridge's process group id equals the daemon's pid.
  EXPECT_EQ(::getpgid(touch.first), daemon->pid()) << "in the daemon's process group";
  auto stopped = client->call("stop_current", json::object());
  EXPECT_EQ(stopped["result"], json({{"ok", nullptr}})) << stopped.dump();
  client->events_until("session_ended");
  // gone() checks /proc, which still lists a zombie, so this passes only once each bridge has
  // exited and been reaped.
  EXPECT_TRUE(wait_until([&] { return gone(touch.first) && gone(gamepad.first); }, kPatience))
      << "ended and collected, no zombie";

  // Ended by itself (here: its program killed from outside): its bridges end too.
  launched = client->call("launch", {{"id", "drawing"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  ASSERT_TRUE(bridges_started(2));
  // The first session's pids remain in `records`, so the second session's bridges are the starts
  // whose pids differ from those.
  std::vector<int> second;
  for (const auto& name : {"touch-bridge", "gamepad-bridge"})
    for (const auto& [pid, argv] : starts_of(name))
      if (pid != touch.first && pid != gamepad.first) second.push_back(pid);
  ASSERT_EQ(second.size(), 2u);
  for (int pid : second) EXPECT_TRUE(process_alive(pid));
  const auto running = pids_running(program);
  ASSERT_EQ(running.size(), 1u);
  ::kill(running[0], SIGTERM);
  auto ended = client->events_until("session_ended");
  EXPECT_EQ(ended.back()["payload"]["reason"]["type"], "process_exited") << ended.back().dump();
  EXPECT_TRUE(wait_until([&] { return gone(second[0]) && gone(second[1]); }, kPatience))
      << "ended and collected, no zombie";
}

TEST_F(DaemonBrowser, KilledDaemonLeavesNoBridgeRunning) {
  const auto program = tree.private_program("/bin/sleep");
  const std::string config =
      std::string(kServiceHeader) +
      program_entry("drawing", program, {"600"},
                    "input_compat = [\"disable_touch\", \"gamepad_productivity\"]");
  // The gamepad bridge ignores SIGTERM: only a harder end of it will do.
  auto with_stubborn_bridge = bridges();
  // Writes to the same bin path as bridges(), so the earlier gamepad script is overwritten; an
  // ignored TERM stays ignored across exec, so sleep ignores it too.
  with_stubborn_bridge["KELVARIN_GAMEPAD_BRIDGE_BIN"] =
      write_recording("gamepad-bridge", "trap '' TERM\nexec sleep 600").string();
  start_with(config, with_stubborn_bridge);
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "drawing"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  ASSERT_TRUE(bridges_started(1));
  const int touch = starts_of("touch-bridge")[0].first;
  const int gamepad = starts_of("gamepad-bridge")[0].first;
  // disable_touch maps to --grab-only and gamepad_productivity to --preset productivity.
  EXPECT_EQ(starts_of("touch-bridge")[0].second,
            (Argv{(tree.bin_dir() / "touch-bridge").string(), "--grab-only"}));
  EXPECT_EQ(starts_of("gamepad-bridge")[0].second,
            (Argv{(tree.bin_dir() / "gamepad-bridge").string(), "--preset", "productivity"}));
  ASSERT_TRUE(process_alive(touch));
  ASSERT_TRUE(process_alive(gamepad));

  // SIGKILL gives the daemon no chance to clean up, so the bridges, the stubborn one included,
  // must end without its help.
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  EXPECT_TRUE(
      wait_until([&] { return !process_alive(touch) && !process_alive(gamepad); }, kPatience))
      << "the bridges end with the daemon";
  // The entry itself runs in a session of its own; the next start stops it. Then nothing the
  // first daemon started is left.
  start_with(config, with_stubborn_bridge);
  // The second daemon has to stop the program the first daemon left running.
  EXPECT_TRUE(wait_until([&] { return pids_running(program).empty(); }, kPatience))
      << daemon->out();
  // Kills whatever the assertion above left running, so no sleep outlives the test.
  for (int pid : pids_running(program)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace kelvarind_e2e
