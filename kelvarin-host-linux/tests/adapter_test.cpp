/*
 * Tests the Linux host adapter against stub programs. The fixture builds a LinuxHost whose PATH
 * leads to a StubDir, and each stub records its argv, environment, process group, session and
 * other facts, so a test can compare them with what spawn was asked to do. Pure helpers such as
 * expand_tilde and build_launch_plan are checked directly. The other tests drive spawn and stop
 * through run_coroutine on the fixture's io_context and read exits from the one event receiver
 * subscribed in SetUp. The tests cover every entry kind, output logs, graceful and forced stops,
 * how quickly exits are reported, browser policy and profile wiping, input bridge sidecars, and
 * the exact order of the host's log lines.
 */
#include "kelvarin_host_linux/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/host_events.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_host_api::handle {
// Found by the test framework's lookup in the type's namespace, so not in an
// unnamed one.
static void PrintTo(const ExitStatus& status, std::ostream* out) {
  *out << status.debug_string();
}
}  // namespace kelvarin_host_api::handle

namespace {

using kelvarin_testsupport::read_file;
namespace adapter = kelvarin_host_linux::adapter;
namespace process = kelvarin_host_linux::process;
namespace host = kelvarin_host_api::traits;
namespace types = kelvarin_api::types;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::process_alive;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using kelvarin_util::time::Duration;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Wraps a ProcessKind in an EntryKind, defaulting to no arguments, no extra environment and no
// working directory.
types::EntryKind process_kind(std::string command, std::vector<std::string> args = {}, Env env = {},
                              std::optional<std::filesystem::path> cwd = std::nullopt) {
  return {types::ProcessKind{std::move(command), std::move(args), std::move(env), std::move(cwd)}};
}

// SpawnOptions that set only log_path, the file that receives the child's output.
host::SpawnOptions log_to(std::filesystem::path path) {
  host::SpawnOptions options;
  options.log_path = std::move(path);
  return options;
}

// Each test gets a fresh io_context, a two-thread pool, a stub directory and a host built from
// daemon_env. A test that edits daemon_env calls make_host again to get a second host on the same
// loop and pool.
class LinuxHostTest : public testing::Test {
 protected:
  void SetUp() override {
    // SPDLOG_LEVEL and KELVARIN_SOCKET belong to the daemon only; child_env below expects neither
    // of them to reach an entry's program.
    daemon_env = {{"PATH", stubs.path_with_stubs()},
                  {"HOME", stubs.root().string()},
                  {"LANG", "C.UTF-8"},
                  {"SPDLOG_LEVEL", "debug"},
                  {"KELVARIN_SOCKET", "/run/secret.sock"}};
    // The app slice directory, where the snap stop test plants a scope directory for the host to
    // find.
    slice = stubs.root() / "app.slice";
    std::filesystem::create_directories(slice);
    // systemctl is stubbed for every test but not added to started_names, and its calls can be
    // read back through stubs.records.
    stubs.write_stub("systemctl");
    linux_host = make_host();
    // Kept in events for next_event and next_exit; a host allows subscribe only once, as the last
    // test checks.
    events.emplace(linux_host->subscribe());
    linux_host->start_monitor();
  }

  void TearDown() override {
    // Kills the recorded processes of every stub named through stub(), then pool.join waits for
    // the pool's work to finish.
    stubs.kill_recorded(started_names);
    pool.join();
  }

  // Reads daemon_env at call time: a test edits daemon_env and then calls make_host to get a host
  // with that environment, while the original linux_host keeps its own.
  std::shared_ptr<adapter::LinuxHost> make_host() {
    adapter::LinuxHostOptions options;
    options.daemon_env = process::Environment(daemon_env.begin(), daemon_env.end());
    options.app_slice_dir = slice;
    options.home = stubs.root().string();
    return adapter::LinuxHost::create(io.get_executor(), pool.get_executor(), options);
  }

  // The environment every entry child gets from `daemon_env`, plus the entry's own variables.
  Env child_env(const Env& entry = {}) const {
    // A fixed set rather than a copy of daemon_env: PATH, HOME and LANG match it, SPDLOG_LEVEL and
    // KELVARIN_SOCKET are absent, and two fixed variables are added. This is what every entry
    // child is expected to receive.
    Env env = {{"PATH", stubs.path_with_stubs()},
               {"HOME", stubs.root().string()},
               {"LANG", "C.UTF-8"},
               {"_JAVA_AWT_WM_NONREPARENTING", "1"},
               {"PASSWORD_STORE", "gnome"}};
    // An entry's variable replaces a default of the same name.
    for (const auto& [name, value] : entry) env[name] = value;
    return env;
  }

  // Writes the stub and records its name so TearDown can kill whatever it started.
  void stub(const std::string& name, StubBehaviour behaviour = {}) {
    stubs.write_stub(name, behaviour);
    started_names.push_back(name);
  }

  host::HostResult<host::HostSessionHandle> spawn(const host::SessionId& session,
                                                  const types::EntryKind& kind,
                                                  host::SpawnOptions options = {}) {
    // Runs the host's coroutine to completion on io, so the test thread drives the loop itself.
    return run_coroutine(io, linux_host->spawn(session, kind, std::move(options)));
  }

  host::HostResult<void> stop(const host::HostSessionHandle& handle, host::HostStopMode mode) {
    return run_coroutine(io, linux_host->stop(handle, mode));
  }

  // The next host event, driving the loop until one arrives.
  std::optional<host::HostEvent> next_event(std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::next_host_event(io, *events, limit);
  }

  // The 20 s default only puts a bound on a test that never sees an exit.
  std::optional<host::host_event::Exited> next_exit(std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::next_host_exit(io, *events, limit);
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  StubDir stubs;
  Env daemon_env;
  std::filesystem::path slice;
  // Declared after io, pool and stubs, so it is destroyed before them.
  std::shared_ptr<adapter::LinuxHost> linux_host;
  std::optional<host::HostEventReceiver> events;
  std::vector<std::string> started_names;
};

// ---------------------------------------------------------------------------------------------
// Command lines

TEST(ExpandTilde, ReplacesOnlyALeadingTildeAlone) {
  // Only "~" on its own or a leading "~/" is expanded; "~kid/x", "~~" and a tilde after other text
  // stay unchanged, and without a home nothing is expanded.
  const std::optional<std::string> home = "/home/kid";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/home/kid"},
      {"~/games/run", "/home/kid/games/run"},
      {"~kid/x", "~kid/x"},
      {"a~/b", "a~/b"},
      {"", ""},
      {"/abs/~/x", "/abs/~/x"},
      {"~~", "~~"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(adapter::expand_tilde(input, home), expected);
  EXPECT_EQ(adapter::expand_tilde("~/x", std::nullopt), "~/x");
  EXPECT_EQ(adapter::expand_tilde("~", std::nullopt), "~");
  // expand_args applies the same rule to each element independently.
  EXPECT_THAT(adapter::expand_args({"~/a", "b", "~"}, home),
              ElementsAre("/home/kid/a", "b", "/home/kid"));
}

TEST(BuildLaunchPlan, CommandLinesAndKillKeysOfEveryKind) {
  const std::optional<std::string> home = "/home/kid";
  // Each case gives the kind, the full argv its launch plan must carry, and the plan's kill_key.
  struct Case {
    std::string name;
    types::EntryKind kind;
    std::vector<std::string> args;
    std::string kill_key;
  };
  // Worked points: a snap whose command equals its name drops the command; the Steam kind always
  // runs through snap with a rungameid URL; flatpak env pairs come out sorted, --env=A=1 before
  // --env=B=2; vm options become --key value pairs sorted by key, with non-strings in compact JSON
  // such as null and ["a",1]; media options are ignored and the path is tilde-expanded for
  // xdg-open.
  const std::vector<Case> cases = {
      {"process",
       process_kind("~/bin/game", {"~/save", "-x"}),
       {"/home/kid/bin/game", "/home/kid/save", "-x"},
       "/home/kid/bin/game"},
      {"snap, command equal to the name",
       {types::SnapKind{"kidsnap", "kidsnap", {"a"}, {}}},
       {"snap", "run", "kidsnap", "a"},
       "kidsnap"},
      {"snap, own command",
       {types::SnapKind{"kidsnap", "tool", {"~/f"}, {}}},
       {"snap", "run", "kidsnap", "tool", "/home/kid/f"},
       "kidsnap"},
      {"snap, no command",
       {types::SnapKind{"kidsnap", std::nullopt, {}, {}}},
       {"snap", "run", "kidsnap"},
       "kidsnap"},
      {"steam",
       {types::SteamKind{570, {"-novid"}, {}}},
       {"snap", "run", "steam", "steam://rungameid/570", "-novid"},
       "steam"},
      {"flatpak",
       {types::FlatpakKind{"org.example.Game", {"--full"}, {{"B", "2"}, {"A", "1"}}}},
       {"flatpak", "run", "--env=A=1", "--env=B=2", "org.example.Game", "--full"},
       "org.example.Game"},
      {"vm",
       {types::VmKind{"vm-driver",
                      {{"name", "win"},
                       {"memory", 2048},
                       {"headless", true},
                       {"extra", nullptr},
                       {"disks", nlohmann::json::array({"a", 1})}}}},
       {"vm-driver", "--disks", R"(["a",1])", "--extra", "null", "--headless", "true", "--memory",
        "2048", "--name", "win"},
       "vm-driver"},
      {"media",
       {types::MediaKind{"~/Videos", {{"ignored", 1}}}},
       {"xdg-open", "/home/kid/Videos"},
       "xdg-open"},
  };
  for (const auto& c : cases) {
    auto plan = adapter::build_launch_plan(c.kind, home);
    ASSERT_TRUE(plan.has_value()) << c.name;
    EXPECT_THAT(plan->args, ElementsAreArray(c.args)) << c.name;
    EXPECT_EQ(plan->kill_key, c.kill_key) << c.name;
  }
  // CustomKind has no launch plan, and its error message is checked word for word.
  auto custom = adapter::build_launch_plan({types::CustomKind{"thing", nullptr}}, home);
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().message(), "Unsupported entry kind");
}

// ---------------------------------------------------------------------------------------------
// Spawning every kind for real

TEST_F(LinuxHostTest, EveryKindRunsWithItsExactArgvAndEnvironmentInANewSession) {
  // The process case runs in ~/work, so that directory has to exist before its spawn.
  std::filesystem::create_directories(stubs.root() / "work");
  // Each program the cases start is a recording stub; the Steam kind also runs through the snap
  // stub.
  stub("ad-game");
  stub("snap");
  stub("flatpak");
  stub("vm-driver");
  stub("xdg-open");
  const std::string root = stubs.root().string();

  struct Case {
    std::string name;
    types::EntryKind kind;
    std::string program;
    std::vector<std::string> argv;
    Env env;
    std::string cwd;
  };
  // Worked points: "~kid/x" and "a b" pass through unchanged as single arguments; a process's cwd
  // "~/work" is expanded under the stub root; flatpak env appears both as --env arguments and in
  // the flatpak stub's own environment.
  const std::vector<Case> cases = {
      {"process",
       process_kind("~/bin/ad-game", {"~/save", "~kid/x", "a b"}, {{"LEVEL", "3"}}, "~/work"),
       "ad-game",
       {root + "/bin/ad-game", root + "/save", "~kid/x", "a b"},
       child_env({{"LEVEL", "3"}}),
       root + "/work"},
      {"snap",
       {types::SnapKind{"kidsnap", "tool", {"--x"}, {{"SNAPVAR", "1"}}}},
       "snap",
       {"snap", "run", "kidsnap", "tool", "--x"},
       child_env({{"SNAPVAR", "1"}}),
       ""},
      {"steam",
       {types::SteamKind{3999570, {"-novid"}, {{"STEAMVAR", "y"}}}},
       "snap",
       {"snap", "run", "steam", "steam://rungameid/3999570", "-novid"},
       child_env({{"STEAMVAR", "y"}}),
       ""},
      {"flatpak",
       {types::FlatpakKind{"org.example.Game", {"~/doc"}, {{"B", "2"}, {"A", "1"}}}},
       "flatpak",
       {"flatpak", "run", "--env=A=1", "--env=B=2", "org.example.Game", root + "/doc"},
       child_env({{"A", "1"}, {"B", "2"}}),
       ""},
      {"vm",
       {types::VmKind{"vm-driver", {{"name", "win 11"}, {"memory", 2048}}}},
       "vm-driver",
       {"vm-driver", "--memory", "2048", "--name", "win 11"},
       child_env(),
       ""},
      {"media",
       {types::MediaKind{"~/Videos", {}}},
       "xdg-open",
       {"xdg-open", root + "/Videos"},
       child_env(),
       ""},
  };
  for (const auto& c : cases) {
    // Records accumulate per program, so before + 1 picks out this spawn's record even though the
    // snap stub runs twice, once for the snap case and once for the Steam case.
    const auto before = stubs.records(c.program).size();
    auto session = host::SessionId::generate();
    auto handle = spawn(session, c.kind);
    ASSERT_TRUE(handle.has_value()) << c.name << ": " << handle.error().message();
    EXPECT_EQ(handle->session_id, session);
    // pgid equal to pid means the child leads its own process group.
    EXPECT_EQ(handle->pgid, handle->pid);

    auto records = stubs.wait_for_records(c.program, before + 1);
    ASSERT_EQ(records.size(), before + 1) << c.name;
    const auto& record = records.back();
    EXPECT_EQ(record.pid, static_cast<int>(handle->pid)) << c.name;
    EXPECT_THAT(record.argv, ElementsAreArray(c.argv)) << c.name;
    // Every program but Steam's launcher is born with its session's marker.
    Env env = c.env;
    if (c.name != "steam") env["KELVARIN_SESSION_ID"] = session.to_string();
    EXPECT_EQ(record.env, env) << c.name;
    EXPECT_EQ(record.pgid, record.pid) << c.name;
    // The child also leads a new session, and its standard input comes from /dev/null.
    EXPECT_EQ(record.sid, record.pid) << c.name;
    EXPECT_EQ(record.stdin_target, "/dev/null") << c.name;
    if (!c.cwd.empty()) {
      EXPECT_EQ(record.cwd, c.cwd) << c.name;
    }

    if (c.name == "steam") continue;  // a Steam launcher's exit ends nothing
    auto exit = next_exit();
    ASSERT_TRUE(exit.has_value()) << c.name;
    EXPECT_EQ(exit->handle, *handle) << c.name;
    // A clean exit: code 0, not signalled, no signal.
    EXPECT_EQ(exit->status, (host::ExitStatus{0, false, std::nullopt})) << c.name;
  }
  // Each exit is reported exactly once: a last child's exit, as a marker, comes next and alone.
  stub("ad-marker");
  auto marker = spawn(host::SessionId::generate(), process_kind("ad-marker"));
  ASSERT_TRUE(marker.has_value()) << marker.error().message();
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->handle, *marker) << "an exit above was reported again";
  // After the marker's exit nothing else is left in the receiver.
  EXPECT_EQ(events->size(), 0u);
}

// A custom kind fails as UnsupportedKind even when a sidecar is requested, and a program missing
// from PATH fails with the OS error text inside the message.
TEST_F(LinuxHostTest, CustomKindAndFailedStartsAreErrors) {
  host::SpawnOptions with_sidecar;
  with_sidecar.input_compat = {types::InputCompatMode::TouchToMouse};
  auto custom =
      spawn(host::SessionId::generate(), {types::CustomKind{"thing", nullptr}}, with_sidecar);
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().kind(), host::HostError::Kind::UnsupportedKind);

  auto missing = spawn(host::SessionId::generate(), process_kind("no-such-game"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Spawn failed: Failed to spawn no-such-game: No such file or directory (os error 2)");
}

TEST_F(LinuxHostTest, OutputLogOfAProcessAndScriptCaptureOfASnap) {
  // The stub writes to both streams and exits with 5; the log must hold both, with stdout's line
  // first.
  stub("ad-talker", {.exit_code = 5, .stdout_text = "out\n", .stderr_text = "err\n"});
  stub("snap", {.exit_code = 4, .stdout_text = "from the snap\n"});
  auto logs = stubs.root() / "logs" / "sessions";

  auto talker =
      spawn(host::SessionId::generate(), process_kind("ad-talker"), log_to(logs / "talker.log"));
  ASSERT_TRUE(talker.has_value());
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status.code, 5);
  EXPECT_EQ(read_file(logs / "talker.log"), "out\nerr\n");

  // Arguments with shell metacharacters, a quote, a newline and an empty string; the logged snap
  // runs under a capture, yet the stub must receive each argument exactly as given.
  const std::vector<std::string> hostile = {"a;b", "$(id)",      "`id`", "it's",
                                            "x!y", "two\nlines", ""};
  auto snap =
      spawn(host::SessionId::generate(), {types::SnapKind{"kidsnap", std::nullopt, hostile, {}}},
            log_to(logs / "snap.log"));
  ASSERT_TRUE(snap.has_value());
  exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status.code, 4) << "the program's own status, not the capture's";
  auto records = stubs.wait_for_records("snap");
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> expected = {"snap", "run", "kidsnap"};
  expected.insert(expected.end(), hostile.begin(), hostile.end());
  EXPECT_THAT(records[0].argv, ElementsAreArray(expected));
  // Only a substring is required of the snap log, unlike the exact contents required of the talker
  // log.
  EXPECT_THAT(read_file(logs / "snap.log"), HasSubstr("from the snap"));
}

// ---------------------------------------------------------------------------------------------
// Stopping and exits

TEST_F(LinuxHostTest, GracefulStopSendsTermThenKillAtTheTimeoutAndEndsDescendants) {
  // A stub that runs until killed, ignores SIGTERM, and starts one child plus one detached child.
  stub("ad-stubborn", {.run_ms = -1, .ignore_term = true, .children = 1, .detached_children = 1});
  LogCapture log;
  auto session = host::SessionId::generate();
  auto handle = spawn(session, process_kind("ad-stubborn"));
  ASSERT_TRUE(handle.has_value());
  auto records = stubs.wait_for_records("ad-stubborn");
  ASSERT_EQ(records.size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  // An 800 ms grace period: because the stub ignores SIGTERM, stop returns only after the timeout
  // and a SIGKILL, hence the lower bound on took.
  auto stopped = stop(*handle, host::HostStopMode::graceful(Duration::from_millis(800)));
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(stopped.has_value());
  EXPECT_GE(took, 800ms) << "the child ignores SIGTERM, so only the timeout ends the wait";
  // Each signal is sent by command name, exactly once.
  EXPECT_EQ(log.count("Sent SIGTERM via command name command=ad-stubborn"), 1u);
  EXPECT_EQ(log.count("Sent SIGKILL via command name (timeout) command=ad-stubborn"), 1u);

  const auto stop_returned = std::chrono::steady_clock::now();
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_returned, 1500ms);  // room for a loaded machine
  EXPECT_EQ(exit->handle, *handle);
  // Ended by SIGKILL: no exit code, signalled.
  EXPECT_EQ(exit->status, (host::ExitStatus{std::nullopt, true, SIGKILL}));
  // Every child the stub recorded has to end as well.
  for (int child : records[0].children)
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); })) << "descendant " << child;

  // Stopping a handle whose exit was already reported fails with SessionNotFound and logs the
  // failed lookup once.
  auto again = stop(*handle, host::HostStopMode::graceful(Duration::from_secs(5)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), host::HostError::Kind::SessionNotFound);
  EXPECT_EQ(log.count("No session info or tracked process found"), 1u);
}

TEST_F(LinuxHostTest, GracefulStopOfAPoliteProgramAndForcedStop) {
  stub("ad-polite", {.run_ms = -1});
  stub("ad-forced", {.run_ms = -1, .ignore_term = true});

  auto polite = spawn(host::SessionId::generate(), process_kind("ad-polite"));
  ASSERT_TRUE(polite.has_value());
  ASSERT_EQ(stubs.wait_for_records("ad-polite").size(), 1u);
  const auto before = std::chrono::steady_clock::now();
  // The polite stub ends on SIGTERM, so even with a 10 s grace period the stop returns within 5 s
  // and the exit reports SIGTERM.
  ASSERT_TRUE(stop(*polite, host::HostStopMode::graceful(Duration::from_secs(10))).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, (host::ExitStatus{std::nullopt, true, SIGTERM}));

  auto forced = spawn(host::SessionId::generate(), process_kind("ad-forced"));
  ASSERT_TRUE(forced.has_value());
  ASSERT_EQ(stubs.wait_for_records("ad-forced").size(), 1u);
  // A forced stop ends even a stub that ignores SIGTERM, and the exit reports SIGKILL.
  ASSERT_TRUE(stop(*forced, host::HostStopMode::force()).has_value());
  exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->handle, *forced);
  EXPECT_EQ(exit->status, (host::ExitStatus{std::nullopt, true, SIGKILL}));
}

TEST_F(LinuxHostTest, ExitsAreReportedPromptly) {
  stub("ad-victim", {.run_ms = -1});
  auto session = host::SessionId::generate();
  auto handle = spawn(session, process_kind("ad-victim"));
  ASSERT_TRUE(handle.has_value());
  ASSERT_EQ(stubs.wait_for_records("ad-victim").size(), 1u);

  ::kill(static_cast<pid_t>(handle->pid), SIGUSR1);
  const auto killed_at = std::chrono::steady_clock::now();
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  // The exit wakes the loop through the process's descriptor; the bound leaves room for a
  // loaded machine (541 ms seen at a load of 36 on 8 cores), not for a timer that polls.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 1500ms);
  EXPECT_EQ(exit->handle.session_id, session);
  // The exit carries the session of the handle and SIGUSR1 as the ending signal.
  EXPECT_EQ(exit->status, (host::ExitStatus{std::nullopt, true, SIGUSR1}));
}

TEST_F(LinuxHostTest, SnapStopSignalsItsScopeFirstWithTerm) {
  // A scope directory named for the snap inside the app slice; the stop is expected to signal it
  // through systemctl.
  std::filesystem::create_directories(slice / "snap.kidsnap.kidsnap-3.scope");
  stub("snap", {.run_ms = -1});
  auto handle =
      spawn(host::SessionId::generate(), {types::SnapKind{"kidsnap", std::nullopt, {}, {}}});
  ASSERT_TRUE(handle.has_value());
  ASSERT_EQ(stubs.wait_for_records("snap").size(), 1u);
  ASSERT_TRUE(stop(*handle, host::HostStopMode::graceful(Duration::from_secs(10))).has_value());
  auto calls = stubs.records("systemctl");
  ASSERT_EQ(calls.size(), 1u) << "no SIGKILL: the program ended on SIGTERM";
  // systemctl is called in user mode with --signal=TERM and the scope's directory name.
  EXPECT_THAT(calls[0].argv, ElementsAre("systemctl", "--user", "kill", "--signal=TERM",
                                         "snap.kidsnap.kidsnap-3.scope"));
  EXPECT_TRUE(next_exit().has_value());
}

// ---------------------------------------------------------------------------------------------
// Small operations

TEST_F(LinuxHostTest, SteamSettingsAndBrowserRoot) {
  // Duration{2, 500'000'000} is 2 s plus 500,000,000 ns, read back as 2500 ms.
  linux_host->configure_steam({types::InterstitialKind::CloudSync}, Duration{2, 500'000'000});
  EXPECT_EQ(linux_host->steam_launch_timeout_ms(), 2500u);
  EXPECT_THAT(linux_host->steam_interstitials(), ElementsAre(types::InterstitialKind::CloudSync));
  // Empty interstitials and a zero timeout clear both settings.
  linux_host->configure_steam({}, Duration::zero());
  EXPECT_EQ(linux_host->steam_launch_timeout_ms(), 0u);

  // By default browser_root is HOME, here the stub root; an empty KELVARIN_BROWSER_ROOT gives an
  // empty path, and a non-empty one is used as given.
  EXPECT_EQ(linux_host->browser_root(), stubs.root());
  daemon_env["KELVARIN_BROWSER_ROOT"] = "";
  EXPECT_EQ(make_host()->browser_root(), std::filesystem::path());
  daemon_env["KELVARIN_BROWSER_ROOT"] = "/srv/browsers";
  EXPECT_EQ(make_host()->browser_root(), std::filesystem::path("/srv/browsers"));
}

TEST_F(LinuxHostTest, UnsupportedOperationsAndHealth) {
  // set_foreground and set_fullscreen both fail as internal "Not supported" errors, while
  // ensure_shell_visible succeeds.
  auto foreground = run_coroutine(io, linux_host->set_foreground());
  ASSERT_FALSE(foreground.has_value());
  EXPECT_EQ(foreground.error().message(), "Internal error: Not supported");
  auto fullscreen = run_coroutine(io, linux_host->set_fullscreen());
  ASSERT_FALSE(fullscreen.has_value());
  EXPECT_EQ(fullscreen.error(), host::HostError::internal("Not supported"));
  EXPECT_TRUE(run_coroutine(io, linux_host->ensure_shell_visible()).has_value());
  EXPECT_TRUE(linux_host->is_healthy());
  // The capabilities include Vm but not Custom, which matches build_launch_plan.
  EXPECT_TRUE(linux_host->capabilities().supports_kind(types::EntryKindTag::Vm));
  EXPECT_FALSE(linux_host->capabilities().supports_kind(types::EntryKindTag::Custom));
}

TEST_F(LinuxHostTest, LogoutRunsSwaymsgExitAndFailsOnlyWhenItCannotRun) {
  // swaymsg exits with 1, yet logout still succeeds; only a failure to start the program counts as
  // an error.
  stub("swaymsg", {.exit_code = 1});
  EXPECT_TRUE(run_coroutine(io, linux_host->logout()).has_value());
  auto calls = stubs.wait_for_records("swaymsg");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].argv, ElementsAre("swaymsg", "exit"));

  // A PATH without swaymsg makes the start fail, with the OS error text in the message.
  daemon_env["PATH"] = (stubs.root() / "empty").string();
  auto without = make_host();
  auto result = run_coroutine(io, without->logout());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Internal error: swaymsg exit failed: No such file or directory (os error 2)");
}

// (The Steam preload, its readiness watcher and the launch watchdog: steam_test.cpp.)

TEST_F(LinuxHostTest, AnotherEntrysBrowserPolicyIsIgnoredAndMissingBridgesAreSkipped) {
  // Neither the base fixture's environment nor the stub directory provides the bridge programs, so
  // each requested bridge fails to start and is skipped.
  stub("ad-plain");
  LogCapture log;
  host::SpawnOptions options;
  // An empty BrowserSpec on a plain process is ignored, with one log line.
  options.browser = host::BrowserSpec{};
  options.input_compat = {types::InputCompatMode::TouchToMouse, types::InputCompatMode::GamepadGpd};
  auto handle = spawn(host::SessionId::generate(), process_kind("ad-plain"), options);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(log.count("Browser policy is only supported for the com.google.Chrome flatpak"), 1u);
  EXPECT_EQ(log.count("Failed to spawn touch-to-mouse bridge; continuing without it error=No such "
                      "file or directory (os error 2)"),
            1u);
  EXPECT_EQ(log.count("Failed to spawn gamepad bridge; continuing without it error=No such file "
                      "or directory (os error 2) preset=gpd"),
            1u);
  EXPECT_EQ(stubs.wait_for_records("ad-plain").size(), 1u);
  EXPECT_TRUE(next_exit().has_value());
}

// The host's own lines of a capture, without the level filter of the rest of the daemon.
std::vector<std::string> host_lines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.find("[kelvarin_host_linux::") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST_F(LinuxHostTest, SpawnAndExitLogTheirLinesInStepOrder) {
  // Every program here runs until it is signalled, so that the lines of its start are all
  // written before anything of its exit can be.
  stub("ad-logged", {.run_ms = -1});
  stub("snap", {.run_ms = -1});
  const auto logs = stubs.root() / "logs";
  // Lines are compared including the level and target prefix that LogCapture puts in front of each
  // message.
  const std::string process_target = "info [kelvarin_host_linux::process] ";
  const std::string adapter_target = "info [kelvarin_host_linux::adapter] ";
  {
    // Captures at info level, so debug lines are not part of the exact list.
    LogCapture log(spdlog::level::info);
    const auto session = host::SessionId::generate();
    auto handle = spawn(session, process_kind("ad-logged"), log_to(logs / "logged.log"));
    ASSERT_TRUE(handle.has_value());
    const std::string pid = std::to_string(handle->pid);
    // The four start lines in order: output redirect, process spawn, session tracking, then the
    // adapter's spawn report.
    EXPECT_THAT(host_lines(log),
                ElementsAre(process_target + "Redirecting child output to log file path=" +
                                (logs / "logged.log").string(),
                            process_target + "Process spawned pid=" + pid + " pgid=" + pid +
                                " program=ad-logged snap=none",
                            adapter_target + "Tracking session info session_id=" +
                                session.to_string() + " command=ad-logged snap=none flatpak=none",
                            adapter_target + "Spawned process pid=" + pid + " pgid=" + pid));
    ASSERT_EQ(stubs.wait_for_records("ad-logged").size(), 1u);
    ::kill(static_cast<pid_t>(handle->pid), SIGUSR1);
    ASSERT_TRUE(next_exit().has_value());
    // The exit line prints the status in a debug form, with the signal's number taken from the
    // platform's SIGUSR1.
    EXPECT_EQ(log.count(adapter_target + "Process exited - sending HostEvent::Exited pid=" + pid +
                        " pgid=" + pid +
                        " status=ExitStatus { code: None, signaled: true, signal: Some(" +
                        std::to_string(SIGUSR1) + ") }"),
              1u);
  }
  // (The lines of filtered launches are pinned in firewall_test.cpp.)
  {
    // A snap under script capture.
    LogCapture log(spdlog::level::info);
    const auto session = host::SessionId::generate();
    auto handle = spawn(session, {types::SnapKind{"kidsnap", std::nullopt, {}, {}}},
                        log_to(logs / "snap.log"));
    ASSERT_TRUE(handle.has_value());
    const std::string pid = std::to_string(handle->pid);
    const auto lines = host_lines(log);
    // Under log capture a snap runs as the script program, so the spawn line has program=script
    // while snap and command are kidsnap.
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], process_target + "Using script to capture snap output via pty log_path=" +
                            (logs / "snap.log").string());
    EXPECT_EQ(lines[1], process_target + "Process spawned pid=" + pid + " pgid=" + pid +
                            " program=script snap=kidsnap");
    EXPECT_EQ(lines[2], adapter_target + "Tracking session info session_id=" + session.to_string() +
                            " command=kidsnap snap=kidsnap flatpak=none");
    EXPECT_EQ(lines[3], adapter_target + "Spawned process pid=" + pid + " pgid=" + pid);
    ASSERT_EQ(stubs.wait_for_records("snap").size(), 1u);
    // A forced stop ends the long-running snap so its exit can be awaited.
    ASSERT_TRUE(stop(*handle, host::HostStopMode::force()).has_value());
    ASSERT_TRUE(next_exit().has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Browser entries and input sidecars

const std::string kChromeConfig = ".var/app/com.google.Chrome/config";

TEST_F(LinuxHostTest, ChromeStartsWithItsPolicyAndItsProfileIsWipedBeforeTheExitEvent) {
  stub("flatpak", {.run_ms = -1});
  host::SpawnOptions options;
  host::BrowserSpec spec;
  // entry_id names the policy file and profile_id names the profile directory under the browser's
  // config directory.
  spec.entry_id = "paint";
  spec.profile_id = "kid";
  spec.start_url = "https://paint.example/";
  spec.url_allowlist = {"paint.example"};
  spec.wipe_on_exit = true;
  options.browser = spec;
  const types::EntryKind chrome{
      types::FlatpakKind{"com.google.Chrome", {"--lang=~", "~/x"}, {{"B", "2"}, {"A", "1"}}}};
  LogCapture log;
  const auto session = host::SessionId::generate();
  auto handle = spawn(session, chrome, options);
  ASSERT_TRUE(handle.has_value()) << handle.error().message();

  const auto policy = stubs.root() / kChromeConfig / "kelvarin-policies/paint.json";
  const auto profile = stubs.root() / kChromeConfig / "google-chrome/kid";
  // The allowlist holds the spec's host and "*" blocks everything else, written as JSON with
  // two-space indentation.
  EXPECT_EQ(read_file(policy),
            "{\n  \"URLAllowlist\": [\n    \"paint.example\"\n  ],\n  \"URLBlocklist\": [\n    "
            "\"*\"\n  ]\n}");
  auto records = stubs.wait_for_records("flatpak");
  ASSERT_EQ(records.size(), 1u);
  // The flatpak runs bash instead of the browser: bash links the policy file into the managed
  // policy directory, then execs the browser with the remaining arguments. The policy path and
  // session id travel as --env around the entry's sorted env; --user-data-dir and --app come
  // before the entry's arguments, and only "~/x" is expanded, not "--lang=~".
  EXPECT_THAT(records[0].argv,
              ElementsAre("flatpak", "run", "--command=bash",
                          "--env=KELVARIN_POLICY=" + policy.string(), "--env=A=1", "--env=B=2",
                          "--env=KELVARIN_SESSION_ID=" + session.to_string(), "com.google.Chrome",
                          "-c",
                          "mkdir -p /etc/opt/chrome/policies/managed; ln -sf \"$KELVARIN_POLICY\" "
                          "/etc/opt/chrome/policies/managed/kelvarin.json; exec /app/bin/chrome "
                          "\"$@\"",
                          "bash", "--user-data-dir=" + profile.string(),
                          "--app=https://paint.example/", "--lang=~",
                          stubs.root().string() + "/x"));
  EXPECT_EQ(records[0].env.at("A"), "1");
  EXPECT_EQ(log.count("info [kelvarin_host_linux::adapter] Materialized Chrome browser policy "
                      "policy=" +
                      policy.string()),
            1u);

  // What the browser leaves in its profile while it runs.
  kelvarin_testsupport::write_file(profile / "Default/History", "visited");
  kelvarin_testsupport::write_file(profile / "Local State", "{}");
  ::kill(static_cast<pid_t>(handle->pid), SIGTERM);
  auto exited = next_exit();
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->handle.pid, handle->pid);
  EXPECT_FALSE(std::filesystem::exists(profile)) << "wiped before the event went out";
  EXPECT_TRUE(std::filesystem::exists(policy)) << "the policy stays for the next launch";
  // The wipe is logged once, naming the profile directory.
  EXPECT_EQ(log.count("Wiped browser profile dir=" + profile.string()), 1u);
}

TEST_F(LinuxHostTest, APolicyThatCannotBeWrittenRefusesTheLaunch) {
  stub("flatpak");
  // The policy path is made a symlink to a file outside the config directory. Writing the policy
  // must not follow it: the spawn fails with the OS error and the outside file keeps its content.
  const auto outside = stubs.root() / "outside.json";
  kelvarin_testsupport::write_file(outside, "precious");
  const auto policy = stubs.root() / kChromeConfig / "kelvarin-policies/paint.json";
  std::filesystem::create_directories(policy.parent_path());
  std::filesystem::create_symlink(outside, policy);
  host::SpawnOptions options;
  options.browser = host::BrowserSpec{};
  options.browser->entry_id = "paint";
  const types::EntryKind chrome{types::FlatpakKind{"com.google.Chrome", {}, {}}};
  LogCapture log;
  auto handle = spawn(host::SessionId::generate(), chrome, options);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "IO error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(log.count("Failed to write browser policy; refusing the launch error=Too many levels "
                      "of symbolic links (os error 40)"),
            1u);
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_TRUE(stubs.records("flatpak").empty()) << "the browser never started";
  EXPECT_EQ(log.count("Spawned process"), 0u);
}

// With an empty browser root the spec is ignored with one log line, and the flatpak runs with its
// plain argv and no bash wrapper.
TEST_F(LinuxHostTest, ChromeWithoutABrowserRootStartsAsAPlainFlatpak) {
  stub("flatpak");
  host::SpawnOptions options;
  options.browser = host::BrowserSpec{};
  const types::EntryKind chrome{types::FlatpakKind{"com.google.Chrome", {"--kiosk"}, {}}};
  daemon_env["KELVARIN_BROWSER_ROOT"] = "";
  auto rootless = make_host();
  LogCapture log;
  auto handle = run_coroutine(io, rootless->spawn(host::SessionId::generate(), chrome, options));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(log.count("Browser policy set but no home directory resolved; ignoring"), 1u);
  EXPECT_EQ(log.count("Failed to write browser policy"), 0u);
  auto records = stubs.wait_for_records("flatpak");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].argv, ElementsAre("flatpak", "run", "com.google.Chrome", "--kiosk"));
}

// True once `pid` is no child of this process any more; looks without collecting anything.
bool collected(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves any zombie in place; waitid fails with ECHILD only once pid is no longer a
  // child of this process, i.e. it has already been reaped.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

// SetUp builds a second host: the base SetUp creates one from the base environment, then the
// bridge variables are added and linux_host and events are replaced.
class LinuxHostSidecarTest : public LinuxHostTest {
 protected:
  void SetUp() override {
    // The gamepad bridge ignores SIGTERM so that the host's SIGKILL fallback is exercised; the
    // tablet bridge path names a file that does not exist.
    stub("touch-bridge", {.run_ms = -1});
    stub("gamepad-bridge", {.run_ms = -1, .ignore_term = true});
    daemon_env_extra = {{"KELVARIN_TOUCH_BRIDGE_BIN", (stubs.bin_dir() / "touch-bridge").string()},
                        {"KELVARIN_GAMEPAD_BRIDGE_BIN",
                         (stubs.bin_dir() / "gamepad-bridge").string()},
                        {"KELVARIN_TABLET_BRIDGE_BIN", (stubs.root() / "missing").string()}};
    LinuxHostTest::SetUp();
    // Inserted after the base SetUp because that SetUp assigns daemon_env afresh, which would drop
    // earlier entries.
    daemon_env.insert(daemon_env_extra.begin(), daemon_env_extra.end());
    linux_host = make_host();
    events.emplace(linux_host->subscribe());
    linux_host->start_monitor();
  }

  host::SpawnOptions with_bridges() const {
    host::SpawnOptions options;
    options.input_compat = {types::InputCompatMode::TouchToMouse,
                            types::InputCompatMode::TabletToTouch,
                            types::InputCompatMode::GamepadGpd};
    // Expected to appear as "--deadzone 0.15" on the gamepad bridge's argv.
    options.input_compat_options.gamepad_deadzone = 0.15f;
    return options;
  }

  Env daemon_env_extra;
};

TEST_F(LinuxHostSidecarTest, BridgesRunWithTheSessionAndEndWithItsStopOrItsExit) {
  stub("ad-bridged", {.run_ms = -1});
  // Runs twice on the same host, once ending the session by stop and once by the entry's own exit;
  // before counts the bridge records left from the first round.
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stopped" : "ended by itself");
    const std::size_t before = by_stop ? 0 : 1;
    LogCapture log;
    auto handle = spawn(host::SessionId::generate(), process_kind("ad-bridged"), with_bridges());
    ASSERT_TRUE(handle.has_value());
    auto touch = stubs.wait_for_records("touch-bridge", before + 1);
    auto gamepad = stubs.wait_for_records("gamepad-bridge", before + 1);
    ASSERT_EQ(touch.size(), before + 1);
    ASSERT_EQ(gamepad.size(), before + 1);
    EXPECT_THAT(touch.back().argv, ElementsAre((stubs.bin_dir() / "touch-bridge").string()));
    EXPECT_THAT(gamepad.back().argv,
                ElementsAre((stubs.bin_dir() / "gamepad-bridge").string(), "--preset", "gpd",
                            "--deadzone", "0.15"));
    // The daemon's own environment, not an entry's filtered one.
    EXPECT_EQ(touch.back().env, daemon_env);
    // Bridges stay in the test process's own group, unlike entry children, which lead their own.
    EXPECT_EQ(touch.back().pgid, ::getpgrp());
    EXPECT_EQ(log.count("Failed to spawn tablet-to-touch bridge; continuing without it error=No "
                        "such file or directory (os error 2)"),
              1u);
    const int touch_pid = touch.back().pid;
    const int gamepad_pid = gamepad.back().pid;
    EXPECT_TRUE(process_alive(touch_pid));
    EXPECT_TRUE(process_alive(gamepad_pid));

    if (by_stop) {
      ASSERT_TRUE(stop(*handle, host::HostStopMode::force()).has_value());
    } else {
      ::kill(static_cast<pid_t>(handle->pid), SIGTERM);
    }
    ASSERT_TRUE(next_exit().has_value());
    // Both bridges are reaped, not left as zombies, however the session ended.
    EXPECT_TRUE(wait_until([&] { return collected(touch_pid) && collected(gamepad_pid); }))
        << "both bridges ended and collected";
    EXPECT_TRUE(wait_until([&] { return log.count("Sidecar did not exit on SIGTERM") == 1; }))
        << "the gamepad bridge ignores SIGTERM";
    EXPECT_EQ(log.count("Sidecar exited label=touch-bridge pid=" + std::to_string(touch_pid)), 1u);
  }
}

TEST_F(LinuxHostSidecarTest, AFailedEntryStartEndsTheBridgesStartedForIt) {
  LogCapture log;
  // The entry's program is missing, so spawn fails after the two available bridges have started.
  auto handle = spawn(host::SessionId::generate(), process_kind("ad-no-such-program"),
                      with_bridges());
  ASSERT_FALSE(handle.has_value());
  // The bridges may be ended before they could record themselves: their pids come from the log.
  std::vector<int> pids;
  for (const auto& line : log.lines()) {
    // Pids come from bridge lines containing " spawned pid="; 13 is that marker's length, so the
    // number starts right after it.
    const auto at = line.find(" spawned pid=");
    if (at != std::string::npos && line.find("bridge spawned") != std::string::npos)
      pids.push_back(std::stoi(line.substr(at + 13)));
  }
  ASSERT_EQ(pids.size(), 2u) << testing::PrintToString(log.lines());
  // Each bridge is already reaped when spawn returns.
  for (int pid : pids) EXPECT_TRUE(collected(pid)) << "ended before spawn returned";
  EXPECT_EQ(log.count("Sidecar exited label=touch-bridge") +
                log.count("Sidecar did not exit on SIGTERM; sending SIGKILL label=touch-bridge"),
            2u);
}

TEST(LinuxHostSubscribe, SecondSubscribeIsAProgrammingError) {
  // No fixture: the death test runs this body again in a child that never cleans up.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  adapter::LinuxHostOptions options;
  options.daemon_env = process::Environment{{"PATH", "/usr/bin:/bin"}};
  auto linux_host = adapter::LinuxHost::create(io.get_executor(), pool.get_executor(), options);
  auto first = linux_host->subscribe();
  // The second subscribe call must abort with this message while first still holds the receiver.
  EXPECT_DEATH(linux_host->subscribe(), "subscribe\\(\\) can only be called once");
  pool.join();
}

}  // namespace
