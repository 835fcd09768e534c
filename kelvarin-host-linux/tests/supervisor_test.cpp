#include "kelvarin_host_linux/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <atomic>
#include <memory>
#include <boost/asio/post.hpp>
#include <fstream>
#include <thread>

#include "clock_ticks.h"
#include "kelvarin_host_linux/process/adopted.h"
#include "kelvarin_host_linux/process/leftover.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/runtime/loop_thread_check.h"

namespace {

namespace process = kelvarin_host_linux::process;
namespace supervisor = kelvarin_host_linux::supervisor;
using kelvarin_host_linux::tests::boot_ticks_now;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::outlives_signals_so_far;
using kelvarin_testsupport::stubs::process_alive;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using kelvarin_testsupport::TmpdirScope;
using supervisor::LaunchPlan;
using supervisor::SessionId;
using supervisor::StopMode;
using testing::ElementsAre;
using namespace std::chrono_literals;

class SupervisorTest : public testing::Test {
 protected:
  void SetUp() override {
    slice = stubs.root() / "app.slice";
    std::filesystem::create_directories(slice);
    stubs.write_stub("systemctl");
    settings.scopes.app_slice_dir = slice;
    settings.scopes.command_env = {{"PATH", stubs.path_with_stubs()}};
    settings.daemon_env = process::Environment{{"PATH", stubs.path_with_stubs()}};
    create_host();
  }

  // (Again) with the current `settings`.
  void create_host() {
    host = supervisor::Supervisor::create(
        io.get_executor(), pool.get_executor(), settings,
        [this](const supervisor::Exit& exit) { exits.push_back(exit); });
  }

  void TearDown() override {
    // Whatever a failed test left running goes now.
    stubs.kill_recorded(started_names);
    pool.join();
  }

  // Plain programs are stopped by name too, so every test here uses names no other test uses.
  LaunchPlan plan_for(const std::string& program, StubBehaviour behaviour = {}) {
    stubs.write_stub(program, behaviour);
    started_names.push_back(program);
    LaunchPlan plan;
    plan.args = {program};
    plan.kill_key = program;
    return plan;
  }

  supervisor::Started start(const SessionId& session, LaunchPlan plan) {
    auto started = run_coroutine(io, host->start(session, std::move(plan), std::nullopt));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
    return started.value_or(supervisor::Started{});
  }

  // A game of `app_id` as the Steam client starts it: outside the session, known only by the
  // SteamAppId in its environment.
  std::expected<process::ManagedProcess, process::SpawnError> start_steam_game(
      std::uint32_t app_id) {
    stubs.write_stub("game", {.run_ms = -1});
    started_names.push_back("game");
    process::SpawnRequest request;
    request.args = {"game"};
    request.env = {{"SteamAppId", std::to_string(app_id)}};
    request.daemon_env = process::Environment{{"PATH", stubs.path_with_stubs()}};
    return process::ManagedProcess::spawn(request);
  }

  // A Steam launch of `app_id` by the stub `program` (by default "snap run steam …", a launcher
  // that stays).
  LaunchPlan steam_plan(uint32_t app_id, const std::string& program = "snap",
                        StubBehaviour behaviour = {.run_ms = -1}) {
    auto plan = plan_for(program, behaviour);
    const std::string url = "steam://rungameid/" + std::to_string(app_id);
    plan.args = program == "snap" ? std::vector<std::string>{"snap", "run", "steam", url}
                                  : std::vector<std::string>{program, url};
    plan.kill_key = "steam";
    plan.steam_app_id = app_id;
    return plan;
  }

  // Drives the loop until the monitor has seen the game of the launch started as `launcher_pid`.
  bool game_seen(uint32_t launcher_pid) {
    return run_until([&] {
      auto launch = host->steam_session(launcher_pid);
      return launch && launch->game_seen;
    });
  }

  bool stop(const SessionId& session, uint32_t pid, StopMode mode) {
    return run_coroutine(io, host->stop(session, pid, mode));
  }

  // Runs the loop until `count` exits have been reported.
  bool run_until_exits(std::size_t count, std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::run_until(
        io, [&] { return exits.size() >= count; }, limit);
  }

  // Runs the loop until it has no work left (false if it still has some after `limit`). Without
  // the monitor, an idle loop means every child watcher has ended: no later exit can come.
  bool run_until_idle(std::chrono::milliseconds limit = 20s) {
    io.restart();
    io.run_for(limit);
    return io.stopped();
  }

  // Drives the loop until the Steam monitor has made at least two passes from now on, for checks
  // that it reports nothing. The proof is a marker launch of its own: the monitor sees the
  // marker's game in one pass and sees it gone in a later one, and every pass looks at every
  // launch. The marker's own exit is taken out of `exits`.
  void run_monitor_passes() {
    const uint32_t app_id = next_marker_app_id++;
    const auto session = SessionId::generate();
    const auto launcher = start(session, steam_plan(app_id, "sv-marker"));
    auto game = start_steam_game(app_id);
    ASSERT_TRUE(game.has_value());
    ASSERT_TRUE(game_seen(launcher.pid));
    game->kill();
    boost::asio::io_context other;
    run_coroutine(other, game->async_wait());
    auto marker_exit = [&] {
      return std::ranges::any_of(exits, [&](const auto& e) { return e.session_id == session; });
    };
    ASSERT_TRUE(run_until(marker_exit));
    std::erase_if(exits, [&](const auto& e) { return e.session_id == session; });
    ::kill(static_cast<pid_t>(launcher.pid), SIGKILL);
  }

  // Drives the loop until `done()` holds (false after `limit`).
  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::run_until(io, done, limit);
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  StubDir stubs;
  std::filesystem::path slice;
  supervisor::Settings settings;
  std::shared_ptr<supervisor::Supervisor> host;
  std::vector<supervisor::Exit> exits;
  std::vector<std::string> started_names;
  uint32_t next_marker_app_id = 3'999'950;
};

TEST_F(SupervisorTest, ExitIsReportedOnceWithItsOwnSessionCodeAndIds) {
  auto first = SessionId::generate();
  auto second = SessionId::generate();
  auto a = start(first, plan_for("sv-exits3", {.exit_code = 3, .run_ms = 100}));
  auto b = start(second, plan_for("sv-aborts", {.run_ms = 100, .raise_signal = SIGABRT}));
  EXPECT_EQ(a.pgid, a.pid);

  ASSERT_TRUE(run_until_exits(2));
  ASSERT_TRUE(run_until_idle());
  ASSERT_EQ(exits.size(), 2u);
  for (const auto& exit : exits) {
    if (exit.pid == a.pid) {
      EXPECT_EQ(exit.session_id, first);
      EXPECT_EQ(exit.pgid, a.pgid);
      EXPECT_TRUE(exit.status.exited());
      EXPECT_EQ(exit.status.exit_code(), 3);
    } else {
      EXPECT_EQ(exit.pid, b.pid);
      EXPECT_EQ(exit.session_id, second);
      EXPECT_TRUE(exit.status.signaled());
      EXPECT_EQ(exit.status.signal(), SIGABRT);
    }
  }
  EXPECT_FALSE(host->is_tracking(a.pid));
  EXPECT_FALSE(host->is_tracking(b.pid));
}

TEST_F(SupervisorTest, FailedStartTracksNothing) {
  auto session = SessionId::generate();
  LaunchPlan plan;
  plan.args = {"no-such-program"};
  plan.kill_key = "no-such-program";
  auto started = run_coroutine(io, host->start(session, plan, std::nullopt));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message,
            "Failed to spawn no-such-program: No such file or directory (os error 2)");
  EXPECT_FALSE(host->session_info(session).has_value());
}

TEST_F(SupervisorTest, GracefulStopOfAProgramThatHeedsTermReturnsWhenItIsGone) {
  auto session = SessionId::generate();
  auto started = start(session, plan_for("sv-polite", {.run_ms = -1}));
  ASSERT_EQ(stubs.wait_for_records("sv-polite").size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(host->session_info(session).has_value());

  ASSERT_TRUE(run_until_exits(1));
  EXPECT_EQ(exits[0].session_id, session);
  EXPECT_TRUE(exits[0].status.signaled());
  EXPECT_EQ(exits[0].status.signal(), SIGTERM);
}

TEST_F(SupervisorTest, GracefulStopKillsAtTheTimeoutAChildThatIgnoresTerm) {
  auto session = SessionId::generate();
  auto started = start(session, plan_for("sv-stubborn", {.run_ms = -1, .ignore_term = true}));
  ASSERT_EQ(stubs.wait_for_records("sv-stubborn").size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(700ms)));
  const auto stopped_after = std::chrono::steady_clock::now() - before;
  EXPECT_GE(stopped_after, 700ms);
  EXPECT_LT(stopped_after, 5s);
  // Until the timeout the child was still there: TERM alone did not end it.
  const auto stop_returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_returned, 1500ms);  // room for a loaded machine
  EXPECT_TRUE(exits[0].status.signaled());
  EXPECT_EQ(exits[0].status.signal(), SIGKILL);
}

TEST_F(SupervisorTest, GracefulStopEndsWithTheExitNotWithTheNextLook) {
  // The stop looks for the end only once a minute: returning sooner takes the exit's notice.
  settings.stop_poll = 60s;
  create_host();
  auto session = SessionId::generate();
  auto started = start(session, plan_for("sv-late", {.run_ms = -1, .ignore_term = true}));
  ASSERT_EQ(stubs.wait_for_records("sv-late").size(), 1u);

  // TERM is ignored; a second later the program ends by another hand.
  const auto before = std::chrono::steady_clock::now();
  boost::asio::steady_timer other_hand(io);
  other_hand.expires_after(1s);
  other_hand.async_wait([pid = started.pid](boost::system::error_code) { ::kill(pid, SIGKILL); });
  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(120s)));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 1s);  // it waited for the end
  EXPECT_LT(took, 20s);
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_EQ(exits[0].status.signal(), SIGKILL);
}

TEST_F(SupervisorTest, GracefulStopKillsAtTheTimeoutNotAtTheNextLook) {
  settings.stop_poll = 60s;
  create_host();
  auto session = SessionId::generate();
  auto started = start(session, plan_for("sv-deaf", {.run_ms = -1, .ignore_term = true}));
  ASSERT_EQ(stubs.wait_for_records("sv-deaf").size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(700ms)));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 20s);
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_EQ(exits[0].status.signal(), SIGKILL);
}

TEST_F(SupervisorTest, ZeroTimeoutAndForcedStopKillAtOnce) {
  for (bool force : {false, true}) {
    exits.clear();
    auto session = SessionId::generate();
    const std::string name = force ? "sv-forced" : "sv-zero";
    auto started = start(session, plan_for(name, {.run_ms = -1, .ignore_term = true}));
    ASSERT_EQ(stubs.wait_for_records(name).size(), 1u);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(session, started.pid, force ? StopMode::forced() : StopMode::graceful(0ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    ASSERT_TRUE(run_until_exits(1)) << name;
    EXPECT_EQ(exits[0].status.signal(), SIGKILL) << name;
    EXPECT_EQ(exits[0].session_id, session);
  }
}

TEST_F(SupervisorTest, StopEndsDescendantsInAndOutsideTheGroup) {
  auto session = SessionId::generate();
  auto started =
      start(session,
            plan_for("sv-family",
                     {.run_ms = -1, .ignore_term = true, .children = 2, .detached_children = 2}));
  auto records = stubs.wait_for_records("sv-family");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].children.size(), 4u);

  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(500ms)));
  ASSERT_TRUE(run_until_exits(1));
  for (int child : records[0].children)
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); })) << child;
}

TEST_F(SupervisorTest, SecondStopFindsNothing) {
  auto session = SessionId::generate();
  auto started = start(session, plan_for("sv-once", {.run_ms = -1}));
  ASSERT_EQ(stubs.wait_for_records("sv-once").size(), 1u);
  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(5s)));
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_FALSE(stop(session, started.pid, StopMode::graceful(5s)));
  EXPECT_FALSE(stop(session, started.pid, StopMode::forced()));
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(exits.size(), 1u);
}

TEST_F(SupervisorTest, NameKillCatchesLaterSameNamedProcessesAndSparesOlderOnes) {
  stubs.write_stub("sk-app", {.run_ms = -1});
  started_names.push_back("sk-app");
  auto start_unmanaged = [&] {
    process::SpawnRequest request;
    request.args = {"sk-app"};
    request.daemon_env = process::Environment{{"PATH", stubs.path_with_stubs()}};
    auto child = process::ManagedProcess::spawn(request);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  auto older = start_unmanaged();
  ASSERT_EQ(stubs.wait_for_records("sk-app").size(), 1u);
  // The session starts in a later clock tick than the older process.
  ASSERT_TRUE(wait_until([&] { return boot_ticks_now() > older.start_ticks(); }));

  auto session = SessionId::generate();
  auto started = start(session, plan_for("sk-app", {.run_ms = -1}));
  ASSERT_GT(host->session_info(session).value_or(supervisor::SessionInfo{}).start_ticks,
            older.start_ticks());
  // A second instance the program handed itself over to: not its descendant.
  auto handed_over = start_unmanaged();
  ASSERT_EQ(stubs.wait_for_records("sk-app", 3).size(), 3u);

  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(5s)));
  EXPECT_TRUE(wait_until([&] { return !process_alive(handed_over.pid()); }));
  EXPECT_TRUE(process_alive(older.pid()));
  older.kill();
  boost::asio::io_context other;
  run_coroutine(other, older.async_wait());
  run_coroutine(other, handed_over.async_wait());
}

TEST_F(SupervisorTest, SnapGracefulStopSignalsTheScopeWithTermFirstAndKillOnlyAtTheTimeout) {
  std::filesystem::create_directories(slice / "snap.foo.foo-11.scope");
  std::filesystem::create_directories(slice / "snap.foo.bar-11.scope");
  auto plan = plan_for("snap", {.run_ms = -1, .ignore_term = true});
  plan.args = {"snap", "run", "foo"};
  plan.kill_key = "foo";
  plan.snap_name = "foo";
  auto session = SessionId::generate();
  auto started = start(session, plan);
  ASSERT_EQ(stubs.wait_for_records("snap").size(), 1u);

  LogCapture log;
  EXPECT_TRUE(stop(session, started.pid, StopMode::graceful(600ms)));
  EXPECT_EQ(log.count("Sent SIGTERM via snap cgroup snap=foo"), 1u);
  EXPECT_EQ(log.count("Sent SIGKILL via snap cgroup (timeout) snap=foo"), 1u);
  auto calls = stubs.records("systemctl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].argv,
              ElementsAre("systemctl", "--user", "kill", "--signal=TERM", "snap.foo.foo-11.scope"));
  EXPECT_THAT(calls[1].argv,
              ElementsAre("systemctl", "--user", "kill", "--signal=KILL", "snap.foo.foo-11.scope"));
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_EQ(exits[0].status.signal(), SIGKILL);
}

TEST_F(SupervisorTest, FlatpakForcedStopKillsTheScopeAtOnce) {
  std::filesystem::create_directories(slice / "app-flatpak-org.example.Game-5.scope");
  auto plan = plan_for("flatpak", {.run_ms = -1});
  plan.args = {"flatpak", "run", "org.example.Game"};
  plan.kill_key = "org.example.Game";
  plan.flatpak_app_id = "org.example.Game";
  auto session = SessionId::generate();
  auto started = start(session, plan);
  ASSERT_EQ(stubs.wait_for_records("flatpak").size(), 1u);

  LogCapture log;
  EXPECT_TRUE(stop(session, started.pid, StopMode::forced()));
  EXPECT_EQ(log.count("Sent SIGKILL via flatpak cgroup flatpak=org.example.Game"), 1u);
  EXPECT_EQ(log.count("(timeout)"), 0u);
  EXPECT_EQ(log.count("SIGTERM"), 0u) << "a forced stop sends no TERM";
  auto calls = stubs.records("systemctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].argv, ElementsAre("systemctl", "--user", "kill", "--signal=KILL",
                                         "app-flatpak-org.example.Game-5.scope"));
  ASSERT_TRUE(run_until_exits(1));
}

TEST_F(SupervisorTest, SteamLaunchEndsWhenItsGameHasComeAndGone) {
  host->start_monitor();
  const uint32_t app_id = 3'999'001;
  // The launcher hands over to the Steam client and exits.
  auto session = SessionId::generate();
  auto launcher = start(session, steam_plan(app_id, "snap", {}));
  ASSERT_TRUE(host->steam_session(launcher.pid).has_value());

  // The launcher's own exit ends nothing, neither when it is seen nor in the monitor's passes.
  EXPECT_TRUE(run_until([&] { return !host->is_tracking(launcher.pid); }));
  EXPECT_TRUE(exits.empty());
  ASSERT_NO_FATAL_FAILURE(run_monitor_passes());
  EXPECT_TRUE(exits.empty());

  // The game, started by the Steam client, is found through its environment.
  auto game = start_steam_game(app_id);
  ASSERT_TRUE(game.has_value());
  EXPECT_TRUE(game_seen(launcher.pid));
  EXPECT_TRUE(exits.empty());

  game->kill();
  boost::asio::io_context other;
  run_coroutine(other, game->async_wait());
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_EQ(exits[0].session_id, session);
  EXPECT_EQ(exits[0].pid, launcher.pid);
  EXPECT_EQ(exits[0].pgid, launcher.pgid);
  EXPECT_TRUE(exits[0].status.exited());
  EXPECT_EQ(exits[0].status.exit_code(), 0);
  EXPECT_FALSE(host->steam_session(launcher.pid).has_value());
  ASSERT_NO_FATAL_FAILURE(run_monitor_passes());
  EXPECT_EQ(exits.size(), 1u);
}

// An idle daemon wakes only for its own tick: with the monitor on and no Steam launch no timer
// runs at all (the loop runs out of work). A launch starts the passes and they end with it.
TEST_F(SupervisorTest, SteamPassesRunOnlyWhileASteamLaunchExists) {
  host->start_monitor();
  ASSERT_TRUE(run_until_idle(10s)) << "no Steam launch: the monitor keeps no timer";
  EXPECT_EQ(host->steam_passes(), 0u);
  // A plain session, running for several periods of the monitor, needs no Steam pass either.
  start(SessionId::generate(), plan_for("plain-beside-monitor", {.run_ms = 400}));
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_EQ(host->steam_passes(), 0u);

  for (const uint32_t app_id : {3'999'006u, 3'999'007u}) {
    exits.clear();
    auto session = SessionId::generate();
    const std::uint64_t passes_before = host->steam_passes();
    // A launcher that hands over and exits.
    auto launcher = start(session, steam_plan(app_id, "snap", {}));
    EXPECT_TRUE(run_until([&] { return host->steam_passes() >= passes_before + 2; }))
        << "the launch is followed";
    auto game = start_steam_game(app_id);
    ASSERT_TRUE(game.has_value());
    EXPECT_TRUE(game_seen(launcher.pid));
    game->kill();
    boost::asio::io_context other;
    run_coroutine(other, game->async_wait());
    ASSERT_TRUE(run_until_exits(1));
    EXPECT_EQ(exits[0].session_id, session);
    // The launch has ended: no timer is left, and a later launch starts the passes again.
    EXPECT_TRUE(run_until_idle(10s)) << "the monitor stopped with the last launch";
  }
}

// The launch watchdog may end a launch while a monitor pass is looking for its game: the pass
// found the game gone, but the launch has had its one end already.
TEST_F(SupervisorTest, ALaunchEndedWhileAPassLooksIsNotEndedAgain) {
  host->start_monitor();
  const uint32_t app_id = 3'999'008;
  const auto session = SessionId::generate();
  const auto launcher = start(session, steam_plan(app_id));
  auto game = start_steam_game(app_id);
  ASSERT_TRUE(game.has_value());
  ASSERT_TRUE(game_seen(launcher.pid));

  // Both pool threads held: the next pass's look waits behind them. What the holders read is
  // shared with them, not this test's stack: they may see the release only after the test has
  // returned, and a flag on a stack frame gone by then could read as anything (it hung the
  // tear-down's join under load).
  struct Hold {
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
  };
  const auto hold = std::make_shared<Hold>();
  // Released on every way out, a failed assertion included: a pool still
  // held would keep the tear-down waiting for ever, and the failure unsaid.
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() { hold->release = true; }
  } release_on_exit{hold};
  for (int i = 0; i < 2; ++i)
    boost::asio::post(pool, [hold] {
      ++hold->holding;
      while (!hold->release) std::this_thread::sleep_for(1ms);
    });
  const bool held = wait_until([&] { return hold->holding == 2; });
  if (!held) hold->release = true;
  ASSERT_TRUE(held);
  game->kill();
  {
    boost::asio::io_context other;
    run_coroutine(other, game->async_wait());
  }
  const std::uint64_t passes_before = host->steam_passes();
  const bool pass_started = run_until([&] { return host->steam_passes() > passes_before; });
  const bool ended = host->end_steam_launch(launcher.pid, process::WaitStatus{75 << 8});
  hold->release = true;
  ASSERT_TRUE(pass_started);
  ASSERT_TRUE(ended);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].status.exit_code(), 75);

  ::kill(static_cast<pid_t>(launcher.pid), SIGKILL);
  EXPECT_TRUE(run_until_idle(10s)) << "the pass finished and the monitor stopped";
  ASSERT_EQ(exits.size(), 1u) << "the launch ended once";
  EXPECT_EQ(exits[0].session_id, session);
}

TEST_F(SupervisorTest, StoppingASteamSessionSignalsOnlyTheGameAndEndsTheLaunch) {
  host->start_monitor();
  const uint32_t app_id = 3'999'002;
  auto session = SessionId::generate();
  auto launcher = start(session, steam_plan(app_id));

  auto game = start_steam_game(app_id);
  ASSERT_TRUE(game.has_value());
  ASSERT_EQ(stubs.wait_for_records("game").size(), 1u);

  LogCapture log;
  EXPECT_TRUE(stop(session, launcher.pid, StopMode::graceful(5s)));
  EXPECT_EQ(log.count("Sent SIGTERM to Steam game processes steam_app_id=3999002"), 1u);
  EXPECT_EQ(log.count("SIGKILL"), 0u) << "the game ended on TERM, before the timeout";
  EXPECT_TRUE(wait_until([&] { return !process_alive(game->pid()); }));
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_EQ(exits[0].session_id, session);
  EXPECT_EQ(exits[0].status.exit_code(), 0);
  // The launcher was not signalled through the process table; it is only dropped from it.
  EXPECT_TRUE(outlives_signals_so_far(static_cast<int>(launcher.pid)));
  EXPECT_FALSE(host->is_tracking(launcher.pid));
  ::kill(static_cast<pid_t>(launcher.pid), SIGKILL);
  // Its watcher still reaps it: no zombie.
  EXPECT_TRUE(
      run_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(launcher.pid)); }));
  boost::asio::io_context other;
  run_coroutine(other, game->async_wait());
}

// The tables belong to the loop thread, unguarded: a touch from any other thread is a
// programming error that must stop the daemon rather than race.
TEST_F(SupervisorTest, TablesTouchedFromASecondThreadAbort) {
  if (!kelvarin_util::runtime::thread_checks_enabled())
    GTEST_SKIP() << "built without thread checks (NDEBUG set, KELVARIN_THREAD_CHECKS off)";
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  TmpdirScope child_scratch;  // the child's fixture makes its stubs in here
  EXPECT_FALSE(host->is_tracking(1));  // this thread owns the tables from now on
  EXPECT_FALSE(host->session_info(SessionId::generate()).has_value());
  EXPECT_DEATH(std::thread([&] { (void)host->is_tracking(1); }).join(),
               "Supervisor tables touched off the loop thread operation=is_tracking");
}

}  // namespace

TEST_F(SupervisorTest, ASteamLaunchStoppedBeforeItsGameAppearedStillEnds) {
  host->start_monitor();
  for (bool force : {false, true}) {
    exits.clear();
    const uint32_t app_id = force ? 3'999'004 : 3'999'005;
    auto session = SessionId::generate();
    // A launcher that stays, a game that never comes.
    auto launcher = start(session, steam_plan(app_id));
    ASSERT_NO_FATAL_FAILURE(run_monitor_passes());
    ASSERT_TRUE(exits.empty()) << "an unseen game ends nothing by itself";

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(session, launcher.pid, force ? StopMode::forced() : StopMode::graceful(10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "no game process to wait for";
    ASSERT_TRUE(run_until_exits(1)) << "the stop marked the launch; the monitor ends it";
    EXPECT_EQ(exits[0].session_id, session);
    EXPECT_EQ(exits[0].pid, launcher.pid);
    EXPECT_TRUE(exits[0].status.exited());
    EXPECT_EQ(exits[0].status.exit_code(), 0);
    EXPECT_FALSE(host->steam_session(launcher.pid).has_value());
    EXPECT_TRUE(outlives_signals_so_far(static_cast<int>(launcher.pid)))
        << "the launcher is never signalled";
    ::kill(static_cast<pid_t>(launcher.pid), SIGKILL);
  }
}

namespace {

// The pid a script wrote to `file`, once it is there.
std::optional<int> pid_in(const std::filesystem::path& file) {
  std::optional<int> pid;
  wait_until([&] {
    std::ifstream in(file);
    int value = 0;
    if (in >> value && value > 0) pid = value;
    return pid.has_value();
  });
  return pid;
}

// Makes the test process a child subreaper for one test, as the daemon is.
struct Subreaper {
  Subreaper() { ok = process::become_subreaper().has_value(); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
  bool ok = false;
};

}  // namespace

// A launcher that starts its program in the background and exits: the session's end waits
// until what it left is gone, however it got away (its group, a new session with the marker, a
// double fork without any environment), and a remain that ignores SIGTERM gets SIGKILL.
TEST_F(SupervisorTest, WhatAProgramLeftRunningEndsBeforeItsExitIsReported) {
  Subreaper subreaper;
  ASSERT_TRUE(subreaper.ok);
  settings.remains_grace = 400ms;
  create_host();
  const auto sleeper = stubs.root() / "sv-remains-sleep";
  std::filesystem::copy_file("/bin/sleep", sleeper);
  struct Case {
    const char* name;
    std::string script;  // writes the remain's pid to $1
    bool ignores_term;
  };
  const std::string s = sleeper.string();
  const Case cases[] = {
      {"background job in the group", s + " 1000 & echo $! > \"$1\"; exit 0", false},
      {"setsid with the marker", "setsid " + s + " 1000 & echo $! > \"$1\"; exit 0", false},
      {"double fork without environment",
       "env -i /usr/bin/setsid /bin/sh -c '" + s +
           " 1000 & echo $! > \"$0\"' \"$1\" & wait; "
           "exit 0",
       false},
      {"ignores SIGTERM", "trap '' TERM; " + s + " 1000 & echo $! > \"$1\"; exit 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits.clear();
    const auto pid_file = stubs.root() / "remain.pid";
    std::filesystem::remove(pid_file);
    const auto session = SessionId::generate();
    LaunchPlan plan;
    plan.args = {"/bin/sh", "-c", c.script, "sh", pid_file.string()};
    plan.kill_key = "sv-remains-launcher";
    plan.env = {{std::string(process::kSessionMarkerVariable), session.to_string()}};
    const auto started = start(session, plan);
    const auto remain = pid_in(pid_file);
    ASSERT_TRUE(remain.has_value());
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until_exits(1));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_FALSE(process_alive(*remain)) << "reported only once the remain is gone";
    EXPECT_EQ(exits[0].pid, started.pid);
    EXPECT_TRUE(exits[0].status.exited());
    EXPECT_EQ(exits[0].status.exit_code(), 0);
    EXPECT_FALSE(host->is_tracking(started.pid));
    if (c.ignores_term) {
      EXPECT_GE(took, 400ms) << "SIGKILL only after the grace";
    } else {
      EXPECT_LT(took, 5s);
    }
    // The remain, now a zombie of this process, is collected here.
    process::reap_adopted();
    ::waitpid(*remain, nullptr, WNOHANG);
  }
}

// A program that leaves nothing behind is reported at once, and a child the daemon started itself
// (here one started before the session) is never taken for an adopted one.
TEST_F(SupervisorTest, NothingLeftMeansNoWaitAndTheDaemonsOwnChildrenAreSpared) {
  Subreaper subreaper;
  ASSERT_TRUE(subreaper.ok);
  auto older = start_steam_game(3'999'001);  // any long-running own child
  ASSERT_TRUE(older.has_value());
  const auto session = SessionId::generate();
  LaunchPlan plan;
  plan.args = {"/bin/sh", "-c", "exit 4"};
  plan.kill_key = "sv-remains-none";
  const auto begun = std::chrono::steady_clock::now();
  start(session, plan);
  ASSERT_TRUE(run_until_exits(1));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_EQ(exits[0].status.exit_code(), 4);
  EXPECT_TRUE(process_alive(static_cast<int>(older->pid())));
  older->kill();
  boost::asio::io_context other;
  run_coroutine(other, older->async_wait());
}
