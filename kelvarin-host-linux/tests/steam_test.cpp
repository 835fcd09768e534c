// The Steam client around launches: the preload and its readiness watcher, the shutdown kill,
// and the launch watchdog, with stub programs in place of the Steam snap, its embedded browser
// process and a game.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "kelvarin_host_linux/adapter.h"
#include "kelvarin_host_linux/steam_interstitial.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/host_events.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/loopback_port.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

namespace {

namespace adapter = kelvarin_host_linux::adapter;
namespace process = kelvarin_host_linux::process;
namespace host = kelvarin_host_api::traits;
namespace types = kelvarin_api::types;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::LoopbackPort;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using kelvarin_util::time::Duration;
using testing::ElementsAre;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SteamTest : public testing::Test {
 protected:
  void SetUp() override {
    slice = stubs.root() / "app.slice";
    std::filesystem::create_directories(slice);
    stubs.write_stub("systemctl");
    flag_dir = stubs.root() / "snap/steam/common/.local/share/Steam";
    std::filesystem::create_directories(flag_dir);
  }

  void TearDown() override {
    for (auto& child : others) {
      child.kill();
      boost::asio::io_context other;
      run_coroutine(other, child.async_wait());
    }
    stubs.kill_recorded(started_names);
    pool.join();
  }

  // A host with `timings`, its events subscribed and its monitor started.
  void make_host(adapter::SteamTimings timings = {}, std::string path = "") {
    adapter::LinuxHostOptions options;
    options.daemon_env = process::Environment{
        {"PATH", path.empty() ? stubs.path_with_stubs() : path}, {"HOME", stubs.root().string()}};
    options.app_slice_dir = slice;
    options.home = stubs.root().string();
    options.steam = timings;
    linux_host = adapter::LinuxHost::create(io.get_executor(), pool.get_executor(), options);
    events.emplace(linux_host->subscribe());
    linux_host->start_monitor();
  }

  void stub(const std::string& name, StubBehaviour behaviour = {}) {
    stubs.write_stub(name, behaviour);
    started_names.push_back(name);
  }

  // A program of this test outside the host: the Steam client's browser process, or a game of
  // `app_id` (known only by the app id in its environment).
  void start_other(const std::string& name, process::Environment env = {}) {
    stub(name, {.run_ms = -1});
    process::SpawnRequest request;
    request.args = {name};
    request.env = std::move(env);
    request.daemon_env = process::Environment{{"PATH", stubs.path_with_stubs()}};
    auto started = process::ManagedProcess::spawn(request);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    others.push_back(std::move(*started));
    // Running (and named) once it has recorded itself.
    ASSERT_FALSE(stubs.wait_for_records(name).empty());
  }

  void start_game(uint32_t app_id) {
    start_other("st-game", {{"SteamAppId", std::to_string(app_id)}});
  }

  std::optional<host::HostEvent> next_event(std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::next_host_event(io, *events, limit);
  }

  std::optional<bool> next_readiness() {
    auto event = next_event();
    if (!event) return std::nullopt;
    auto* readiness = std::get_if<host::host_event::KindReadinessChanged>(&*event);
    if (readiness == nullptr || readiness->kind != types::EntryKindTag::Steam) return std::nullopt;
    return readiness->ready;
  }

  std::optional<host::host_event::Exited> next_exit(std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::next_host_exit(io, *events, limit);
  }

  // Runs the loop until it has no work left: no task of the host can send anything later.
  bool run_until_idle(std::chrono::milliseconds limit = 20s) {
    io.restart();
    io.run_for(limit);
    return io.stopped();
  }

  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::run_until(io, done, limit);
  }

  host::HostSessionHandle spawn_steam(uint32_t app_id) {
    auto handle = run_coroutine(
        io, linux_host->spawn(host::SessionId::generate(), {types::SteamKind{app_id, {}, {}}}, {}));
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().message());
    return handle.value_or(host::HostSessionHandle{});
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  StubDir stubs;
  std::filesystem::path slice;
  std::filesystem::path flag_dir;
  std::shared_ptr<adapter::LinuxHost> linux_host;
  std::optional<host::HostEventReceiver> events;
  std::vector<std::string> started_names;
  std::vector<process::ManagedProcess> others;
};

// ---------------------------------------------------------------------------------------------
// Preload, readiness and shutdown

// Steam readiness follows a process of any name "steamwebhelper" on the machine, so this one
// test holds both cases: without the browser process first, then with it (tests run in parallel).
TEST_F(SteamTest, PreloadAndReadinessWithoutAndWithTheEmbeddedBrowser) {
  // Without it, Steam is ready once, after the limit, whatever the preload did.
  struct Case {
    std::string name;
    bool snap_on_path;
    std::string preload_line;
  };
  const std::vector<Case> cases = {
      {"the preload exits at once", true, "Steam preload process exited pid="},
      {"the preload cannot start", false,
       "warning [kelvarin_host_linux::adapter] Failed to preload Steam error=Failed to spawn snap: "
       "No "
       "such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.snap_on_path) stub("snap");
    adapter::SteamTimings timings;
    timings.readiness_limit = 1s;
    // Without the stubs' directory on PATH there is no snap at all.
    make_host(timings, c.snap_on_path ? "" : "/nonexistent");
    linux_host->configure_steam({}, Duration::from_secs(30));
    LogCapture log;
    const auto called = Clock::now();
    linux_host->preload_steam();
    EXPECT_EQ(next_readiness(), false);
    EXPECT_EQ(next_readiness(), true);
    EXPECT_GE(Clock::now() - called, 1s);
    EXPECT_EQ(
        log.count("warning [kelvarin_host_linux::adapter] Steam readiness not detected within "
                  "1s; un-gating Steam anyway"),
        1u);
    EXPECT_TRUE(run_until([&] { return log.contains(c.preload_line); })) << c.preload_line;
    EXPECT_TRUE(linux_host->sessions().steam_preload_pids().empty());
    // Every task of the host has ended: no second readiness event can come, and a preload that
    // has exited leaves nothing for shutdown.
    EXPECT_TRUE(run_until_idle(10s));
    EXPECT_EQ(events->size(), 0u);
    run_coroutine(io, linux_host->stop_steam_preload());
    EXPECT_EQ(log.count("Stopping preloaded Steam"), 0u);
    EXPECT_TRUE(stubs.records("systemctl").empty());
    // No dialogs to dismiss: no flag file.
    EXPECT_FALSE(std::filesystem::exists(flag_dir / ".cef-enable-remote-debugging"));
  }

  // With the browser running, Steam is ready after one period; the preload runs "snap run steam
  // -silent", and shutdown kills the Steam snap's scopes.
  start_other("steamwebhelper");
  stub("snap", {.run_ms = -1});
  make_host();
  linux_host->configure_steam(
      {types::InterstitialKind::CloudSync, types::InterstitialKind::ControllerRecommended},
      Duration::from_secs(30));
  LogCapture log;
  const auto snaps_before = stubs.records("snap").size();
  const auto called = Clock::now();
  linux_host->preload_steam();
  EXPECT_EQ(next_readiness(), false) << "not ready first";
  EXPECT_EQ(next_readiness(), true);
  const auto took = Clock::now() - called;
  EXPECT_GE(took, 900ms) << "the first look comes after one period";
  EXPECT_LT(took, 10s);
  EXPECT_EQ(log.count("Steam finished initial load (steamwebhelper detected)"), 1u);

  auto records = stubs.wait_for_records("snap", snaps_before + 1);
  ASSERT_EQ(records.size(), snaps_before + 1);
  EXPECT_THAT(records.back().argv, ElementsAre("snap", "run", "steam", "-silent"));
  EXPECT_TRUE(run_until([&] { return log.contains("Steam preloaded in background"); }));
  EXPECT_EQ(log.count("Steam preloaded in background pid=" + std::to_string(records.back().pid)),
            1u);
  EXPECT_THAT(linux_host->sessions().steam_preload_pids(),
              ElementsAre(static_cast<uint32_t>(records.back().pid)));
  // Dialogs are to be dismissed: the flag file that opens the debugging endpoint is there.
  EXPECT_TRUE(std::filesystem::is_regular_file(flag_dir / ".cef-enable-remote-debugging"));

  // Shutdown kills every scope of the Steam snap, once.
  std::filesystem::create_directories(slice / "snap.steam.steam-7a1.scope");
  std::filesystem::create_directories(slice / "snap.other.other-1.scope");
  run_coroutine(io, linux_host->stop_steam_preload());
  EXPECT_EQ(log.count("info [kelvarin_host_linux::adapter] Stopping preloaded Steam"), 1u);
  auto kills = stubs.records("systemctl");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_THAT(kills[0].argv, ElementsAre("systemctl", "--user", "kill", "--signal=KILL",
                                         "snap.steam.steam-7a1.scope"));
  run_coroutine(io, linux_host->stop_steam_preload());
  EXPECT_EQ(log.count("Stopping preloaded Steam"), 1u) << "nothing preloaded any more";
  EXPECT_EQ(stubs.records("systemctl").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The launch watchdog

// A port that refuses connections: every dismissal attempt fails at once.
adapter::SteamTimings refusing(const LoopbackPort& port) {
  adapter::SteamTimings timings;
  timings.debug_port = port.port();
  return timings;
}

TEST_F(SteamTest, AGameThatNeverStartsEndsTheLaunchOnceWithCode75) {
  LoopbackPort closed(false);
  make_host(refusing(closed));
  linux_host->configure_steam({types::InterstitialKind::CloudSync}, Duration::from_secs(1));
  stub("snap", {.run_ms = -1});  // a launcher that stays
  LogCapture log;
  const auto launched = Clock::now();
  const auto handle = spawn_steam(3'998'001);
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  const auto took = Clock::now() - launched;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(exit->handle, handle);
  EXPECT_EQ(exit->status, (host::ExitStatus{75, false, std::nullopt}));
  EXPECT_EQ(log.count("warning [kelvarin_host_linux::adapter] Steam game did not launch within "
                      "timeout; ending session with error app_id=3998001 pid=" +
                      std::to_string(handle.pid)),
            1u);
  EXPECT_GE(log.count("debug [kelvarin_host_linux::adapter] Steam CEF interstitial check failed "
                      "error=CEF debugger not reachable: Connection refused (os error 111)"),
            1u);
  EXPECT_FALSE(linux_host->sessions().steam_session(handle.pid).has_value());
  EXPECT_FALSE(linux_host->sessions().is_tracking(handle.pid));
  // The launcher was left alone; its end, now, reports nothing more.
  ::kill(static_cast<pid_t>(handle.pid), SIGKILL);
  EXPECT_TRUE(run_until_idle(10s));
  EXPECT_EQ(events->size(), 0u);
}

TEST_F(SteamTest, AGameStartedBeforeTheFirstPassEndsTheWatchdogWithoutAnAttempt) {
  LoopbackPort endpoint(true);  // counts the connections an attempt would make
  adapter::SteamTimings timings;
  timings.debug_port = endpoint.port();
  make_host(timings);
  linux_host->configure_steam({types::InterstitialKind::CloudSync}, Duration::from_secs(1));
  stub("snap");  // a launcher that hands over to the Steam client and exits
  LogCapture log;
  start_game(3'998'002);
  const auto handle = spawn_steam(3'998'002);
  EXPECT_TRUE(run_until(
      [&] { return log.contains("Steam launch watchdog ended: the game runs app_id=3998002"); }));
  EXPECT_EQ(endpoint.queued(), 0u) << "no dismissal attempt";
  // The game outlives the launch timeout; its end is the monitor's, with code 0.
  EXPECT_TRUE(run_until([&] { return log.contains("Steam launch process exited"); }));
  others.back().kill();
  {
    boost::asio::io_context other;
    run_coroutine(other, others.back().async_wait());
  }
  others.pop_back();
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->handle, handle);
  EXPECT_EQ(exit->status, (host::ExitStatus{0, false, std::nullopt}));
  EXPECT_EQ(log.count("Steam game did not launch within timeout"), 0u);
  EXPECT_TRUE(run_until_idle(10s));
  EXPECT_EQ(events->size(), 0u);
}

// The monitor and the watchdog may both want to end a launch: it ends once. Here a stop marks
// the launch while the watchdog waits on a dismissal attempt past the launch timeout.
TEST_F(SteamTest, ALaunchEndedDuringADismissalAttemptGetsNoSecondEnd) {
  LoopbackPort silent(true);  // accepts and never answers: the attempt waits for its limit
  adapter::SteamTimings timings;
  timings.debug_port = silent.port();
  make_host(timings);
  linux_host->configure_steam({types::InterstitialKind::CloudSync}, Duration::from_secs(0));
  stub("snap", {.run_ms = -1});
  LogCapture log;
  const auto handle = spawn_steam(3'998'003);
  ASSERT_TRUE(run_until([&] { return silent.queued() > 0; })) << "the attempt is under way";
  ASSERT_TRUE(run_coroutine(io, linux_host->stop(handle, host::HostStopMode::force())).has_value());
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->handle, handle);
  EXPECT_EQ(exit->status, (host::ExitStatus{0, false, std::nullopt}));
  // The attempt runs out, the deadline has passed, and the launch is gone already.
  EXPECT_TRUE(run_until([&] { return log.contains("Steam game did not launch within timeout"); }));
  ::kill(static_cast<pid_t>(handle.pid), SIGKILL);
  EXPECT_TRUE(run_until_idle(10s));
  EXPECT_EQ(events->size(), 0u) << "no second end of the launch";
}

TEST_F(SteamTest, WithoutDialogsToDismissNoWatchdogRuns) {
  make_host();
  linux_host->configure_steam({}, Duration::from_secs(0));
  stub("snap", {.run_ms = -1});
  LogCapture log;
  const auto handle = spawn_steam(3'998'004);
  EXPECT_TRUE(linux_host->sessions().steam_session(handle.pid).has_value());
  EXPECT_EQ(log.count("Steam launch watchdog started"), 0u);
  // With one, the same launch gets its watchdog, with the timeout as configured now.
  linux_host->configure_steam({types::InterstitialKind::VrRequired}, Duration::from_millis(2500));
  const auto second = spawn_steam(3'998'005);
  EXPECT_EQ(log.count("Steam launch watchdog started app_id=3998005 pid=" +
                      std::to_string(second.pid) + " timeout_ms=2500"),
            1u);
  for (auto pid : {handle.pid, second.pid}) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
