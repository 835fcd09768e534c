// Steam around a launch, end to end: the real daemon and a headless Chromium showing a Steam
// launch dialog share a network namespace of their own, so the browser's debugging endpoint is
// on the namespace's 127.0.0.1:8080, where the daemon looks for the Steam client's. Stubs stand
// in for the Steam snap (the preload and the launcher) and for systemctl.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/files.h"

namespace kelvarind_e2e {
namespace {

using Argv = std::vector<std::string>;

// Runs a command (no shell) and returns its standard output.
std::string output_of(const Argv& argv) {
  std::string command;
  for (const auto& arg : argv) command += "'" + arg + "' ";
  std::string out;
  if (FILE* pipe = ::popen((command + "2>/dev/null").c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
      out.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return out;
}

class DaemonSteam : public DaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* program : {"/usr/bin/chromium", "/usr/bin/curl"})
      if (!std::filesystem::exists(program))
        GTEST_SKIP() << "needs " << program << " (Debian packages chromium, curl)";
    if (::system("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs ip (iproute2)";
    netns = "kelvarin-steam-" + std::to_string(::getpid());
    ASSERT_EQ(::system(("ip netns add " + netns).c_str()), 0);
    namespace_made = true;
    ASSERT_EQ(::system(("ip netns exec " + netns + " ip link set lo up").c_str()), 0);

    slice = tree.root() / "app.slice";
    records = tree.root() / "records";
    std::filesystem::create_directories(slice / "snap.steam.steam-5d1.scope");
    std::filesystem::create_directories(records);
    sleeper = tree.private_program("/bin/sleep");
    // snap records its argv and runs on as the Steam client would; systemctl records its argv.
    for (const std::string name : {"snap", "systemctl"})
      tree.write_script(name, "dir='" + records.string() + "'\nprintf '%s\\0' " + name +
                                  " \"$@\" > \"$dir/$$.tmp\"\nmv \"$dir/$$.tmp\" \"$dir/$$." +
                                  name + "\"\n" +
                                  (name == "snap" ? "exec " + sleeper.string() + " 300\n" : ""));
  }

  void TearDown() override {
    if (daemon) {
      daemon->signal(SIGKILL);
      daemon->wait_exit();
    }
    if (!sleeper.empty())
      for (int pid : pids_running(sleeper)) ::kill(pid, SIGKILL);
    if (browser_pid > 0) {
      ::kill(-browser_pid, SIGKILL);
      ::waitpid(browser_pid, nullptr, 0);
    }
    if (namespace_made) (void)::system(("ip netns del " + netns + " 2>/dev/null").c_str());
  }

  std::vector<Argv> runs_of(const std::string& name) const {
    return kelvarin_testsupport::read_argv_records(records, "." + name);
  }

  // The browser, in the namespace, with its debugging endpoint on 127.0.0.1:8080.
  void start_browser(const std::filesystem::path& page) {
    const std::string profile = (tree.root() / "browser-profile").string();
    const std::string log = (tree.root() / "browser.log").string();
    // Its own temporary directory, in the tree: the browser is killed at the end, and what it
    // keeps there (its single-instance socket) would be left in /tmp.
    const std::string tmp = (tree.root() / "browser-tmp").string();
    std::filesystem::create_directories(tmp);
    browser_pid = ::fork();
    ASSERT_GE(browser_pid, 0);
    if (browser_pid == 0) {
      ::setsid();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execl("/usr/bin/ip", "ip", "netns", "exec", netns.c_str(), "/usr/bin/env",
              ("TMPDIR=" + tmp).c_str(), "/usr/bin/chromium",
              "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              ("--user-data-dir=" + profile).c_str(), "--remote-debugging-address=127.0.0.1",
              "--remote-debugging-port=8080", ("file://" + page.string()).c_str(), nullptr);
      ::_exit(127);
    }
  }

  // The title of the page showing `page`, read from the namespace's endpoint.
  std::string title_of(const std::filesystem::path& page) const {
    const std::string list = output_of(
        {"ip", "netns", "exec", netns, "curl", "-s", "-m", "5", "http://127.0.0.1:8080/json"});
    auto targets = json::parse(list, nullptr, false);
    if (!targets.is_array()) return "";
    for (const auto& target : targets)
      if (target.value("url", "") == "file://" + page.string()) return target.value("title", "");
    return "";
  }

  std::string netns;
  bool namespace_made = false;
  pid_t browser_pid = -1;
  std::filesystem::path slice, records, sleeper;
};

TEST_F(DaemonSteam, TheDaemonDismissesTheCloudDialogAndEndsALaunchWhoseGameNeverCame) {
  const auto page = tree.root() / "dialog.html";
  kelvarin_testsupport::write_file(
      page,
      "<!doctype html><html><head><title>start</title></head><body>"
      "<p>Unable to sync your game data with the cloud.</p>"
      "<button onclick=\"document.title='cancelled'\">Cancel</button>"
      "<button onclick=\"document.title='played'\">Play anyway</button></body></html>");
  start_browser(page);
  ASSERT_TRUE(
      kelvarin_testsupport::wait_until([&] { return title_of(page) == "start"; }, kPatience))
      << kelvarin_testsupport::read_file(tree.root() / "browser.log");

  const auto flag_dir = tree.root() / "home/snap/steam/common/.local/share/Steam";
  std::filesystem::create_directories(flag_dir);
  tree.write_config(std::string(kServiceHeader) +
                    "[service.steam]\nlaunch_timeout_seconds = 3\n\n"
                    "[[entries]]\nid = \"steamgame\"\nlabel = \"Steam game\"\n"
                    "kind = { type = \"steam\", app_id = 3997001 }\n");
  auto env = daemon_environment(tree);
  env["KELVARIN_TEST_APP_SLICE_DIR"] = slice.string();
  env["KELVARIN_TEST_STEAM_READINESS_LIMIT_MS"] = "0";
  Argv args = {"netns", "exec", netns, KELVARIND_BINARY};
  for (const auto& arg : tree_args()) args.push_back(arg);
  daemon = std::make_unique<DaemonProcess>("/usr/bin/ip", args, env, tree.root());
  ASSERT_TRUE(daemon->wait_for_log("Service running")) << daemon->out() << daemon->err();
  auto client = subscriber();

  // The preload: "snap run steam -silent", after the flag file for the debugging endpoint.
  ASSERT_TRUE(daemon->wait_for_log("Steam preloaded in background")) << daemon->out();
  EXPECT_TRUE(std::filesystem::is_regular_file(flag_dir / ".cef-enable-remote-debugging"));
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return runs_of("snap").size() == 1; }));
  EXPECT_EQ(runs_of("snap")[0], (Argv{"snap", "run", "steam", "-silent"}));
  ASSERT_TRUE(daemon->wait_for_log("un-gating Steam anyway")) << daemon->out();

  auto launched = client->call("launch", {{"id", "steamgame"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string session_id = launched["result"]["ok"]["Approved"]["session_id"];

  // A pass of the watchdog finds the dialog and presses its button; the game never comes, so
  // the launch ends with code 75 once its three seconds are over.
  ASSERT_TRUE(
      daemon->wait_for_log("Dismissed Steam launch interstitial app_id=3997001 "
                           "kind=cloud_sync"))
      << daemon->out();
  EXPECT_TRUE(
      kelvarin_testsupport::wait_until([&] { return title_of(page) == "played"; }, kPatience))
      << title_of(page);
  auto ended = client->events_until("session_ended");
  ASSERT_FALSE(ended.empty()) << daemon->out();
  EXPECT_EQ(ended.back()["payload"]["session_id"], session_id);
  EXPECT_EQ(ended.back()["payload"]["reason"],
            json({{"type", "process_exited"}, {"exit_code", 75}}));

  // Shutdown kills the Steam snap's scopes.
  daemon->signal(SIGTERM);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  EXPECT_GE(line_of("Stopping preloaded Steam"), 0) << daemon->out();
  bool scope_killed = false;
  for (const auto& run : runs_of("systemctl"))
    scope_killed = scope_killed || run == Argv{"systemctl", "--user", "kill", "--signal=KILL",
                                               "snap.steam.steam-5d1.scope"};
  EXPECT_TRUE(scope_killed) << daemon->out();
}

}  // namespace
}  // namespace kelvarind_e2e
