// Programs that outlived the run of the daemon that started them: what a run records of its
// running program, and how a later run's host stops it. Every program here is real: stub
// programs (some with children of their own), started through a host, as children of the test,
// or detached into a session of their own so that nobody here is their parent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <fstream>
#include <functional>

#include "kelvarin_host_linux/adapter.h"
#include "kelvarin_host_linux/command.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

namespace {

namespace adapter = kelvarin_host_linux::adapter;
namespace command = kelvarin_host_linux::command;
namespace process = kelvarin_host_linux::process;
namespace host = kelvarin_host_api::traits;
namespace types = kelvarin_api::types;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::outlives_signals_so_far;
using kelvarin_testsupport::stubs::process_alive;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using kelvarin_util::time::Duration;
using testing::ElementsAre;
using namespace std::chrono_literals;

// A process entry that runs `command` without arguments.
types::EntryKind bare_process_kind(std::string command) {
  return {types::ProcessKind{std::move(command), {}, {}, std::nullopt}};
}

uint64_t start_ticks_of(uint32_t pid) {
  auto ticks = process::process_start_ticks(pid);
  EXPECT_TRUE(ticks.has_value()) << "no process " << pid;
  return ticks.value_or(0);
}

// The state letter of /proc/<pid>/stat ('?' when there is no such process).
char state_of(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(in, content)) return '?';
  auto close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() ? '?' : content[close + 2];
}

class LeftoverTest : public testing::Test {
 protected:
  void SetUp() override {
    env = {{"PATH", stubs.path_with_stubs()}, {"HOME", stubs.root().string()}};
    slice = stubs.root() / "app.slice";
    std::filesystem::create_directories(slice);
    stubs.write_stub("systemctl");
    linux_host = make_host();
  }

  void TearDown() override {
    stubs.kill_recorded(started_names);
    for (auto& child : children) child.kill();
    boost::asio::io_context reaper;
    for (auto& child : children) run_coroutine(reaper, child.async_wait());
    pool.join();
  }

  std::shared_ptr<adapter::LinuxHost> make_host() {
    adapter::LinuxHostOptions options;
    options.daemon_env = env;
    options.app_slice_dir = slice;
    options.home = stubs.root().string();
    return adapter::LinuxHost::create(io.get_executor(), pool.get_executor(), options);
  }

  void stub(const std::string& name, StubBehaviour behaviour = {}) {
    stubs.write_stub(name, behaviour);
    started_names.push_back(name);
  }

  // A child of the test itself (reaped at the end of the test).
  process::ManagedProcess& start_child(std::vector<std::string> args,
                                       process::Environment entry_env = {}) {
    process::SpawnRequest request;
    request.args = std::move(args);
    request.env = std::move(entry_env);
    request.daemon_env = env;
    auto child = process::ManagedProcess::spawn(std::move(request));
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    children.push_back(std::move(*child));
    return children.back();
  }

  // Runs the shell line `script` in a session of its own whose parent leaves at once, so
  // nobody here is the parent of what it starts, as with a program whose daemon has died.
  void start_detached(const std::string& script) {
    auto started = command::run({"setsid", "-f", "sh", "-c", script}, env, 10s);
    EXPECT_TRUE(started.has_value() && started->success());
  }

  static host::LeftoverSession by_hand(uint32_t pid, uint64_t start_ticks, std::string kill_key) {
    host::LeftoverSession leftover;
    leftover.pid = pid;
    leftover.pgid = pid;
    leftover.start_ticks = start_ticks;
    leftover.kill_key = std::move(kill_key);
    return leftover;
  }

  host::HostResult<host::HostSessionHandle> spawn(adapter::LinuxHost& on,
                                                  const host::SessionId& session,
                                                  const types::EntryKind& kind) {
    return run_coroutine(io, on.spawn(session, kind, {}));
  }

  host::HostResult<host::LeftoverStop> stop_leftover(const host::LeftoverSession& leftover,
                                                     std::chrono::milliseconds timeout) {
    return run_coroutine(io,
                         linux_host->stop_leftover(leftover, Duration::from_millis(timeout.count())));
  }

  void run_for(std::chrono::milliseconds duration) {
    io.restart();
    io.run_for(duration);
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  StubDir stubs;
  process::Environment env;
  std::filesystem::path slice;
  // The host of the later run: the one that stops leftovers.
  std::shared_ptr<adapter::LinuxHost> linux_host;
  std::vector<std::string> started_names;
  std::deque<process::ManagedProcess> children;
};

// ---------------------------------------------------------------------------------------------
// What a run records

TEST_F(LeftoverTest, IdentityNamesTheTrackedProgramWithItsKindWhileItRuns) {
  stub("lo-ident", {.run_ms = -1});
  stub("flatpak", {.run_ms = -1});
  auto session = host::SessionId::generate();
  auto handle = spawn(*linux_host, session, bare_process_kind("lo-ident"));
  ASSERT_TRUE(handle.has_value());

  auto identity = linux_host->leftover_identity(*handle);
  ASSERT_TRUE(identity.has_value());
  auto expected = by_hand(handle->pid, start_ticks_of(handle->pid), "lo-ident");
  EXPECT_EQ(*identity, expected);
  EXPECT_GT(identity->start_ticks, 0u);

  // Another session's handle, or another pid of this session, names nothing of ours.
  EXPECT_FALSE(linux_host->leftover_identity(
      host::HostSessionHandle{handle->pid, handle->pgid, host::SessionId::generate()}));
  EXPECT_FALSE(linux_host->leftover_identity(
      host::HostSessionHandle{handle->pid + 1, handle->pgid, session}));

  // A flatpak records its app id.
  auto flatpak = spawn(*linux_host, host::SessionId::generate(),
                       {types::FlatpakKind{"org.example.Kept", {}, {}}});
  ASSERT_TRUE(flatpak.has_value());
  identity = linux_host->leftover_identity(*flatpak);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->pid, flatpak->pid);
  EXPECT_EQ(identity->kill_key, "org.example.Kept");
  EXPECT_EQ(identity->flatpak_app_id, "org.example.Kept");
  EXPECT_FALSE(identity->snap_name);
  EXPECT_FALSE(identity->steam_app_id);
  // The flatpak's scope is killed by a stub systemctl, so the stub program is ended by the
  // fixture from its record: wait for the record, which a loaded machine may write late.
  EXPECT_TRUE(wait_until([&] { return stubs.records("flatpak").size() == 1; }));

  // Once stopped, the program is not recorded any more.
  ASSERT_TRUE(
      run_coroutine(io, linux_host->stop(*handle, host::HostStopMode::force())).has_value());
  EXPECT_FALSE(linux_host->leftover_identity(*handle));
}

TEST_F(LeftoverTest, ASteamLaunchIsRecordedWithItsAppIdAlsoAfterTheLauncherHandedOver) {
  linux_host->start_monitor();
  stub("snap");  // the launcher hands over to the Steam client and ends at once
  auto session = host::SessionId::generate();
  auto handle = spawn(*linux_host, session, {types::SteamKind{3'999'101, {}, {}}});
  ASSERT_TRUE(handle.has_value());
  // The launcher may be gone already; the start time the spawn saw is in the session record.
  auto info = linux_host->sessions().session_info(session);
  ASSERT_TRUE(info.has_value());
  const uint64_t ticks = info->start_ticks;
  EXPECT_GT(ticks, 0u);

  ASSERT_TRUE(wait_until([&] {
    run_for(20ms);
    return !linux_host->sessions().is_tracking(handle->pid);
  }));
  auto identity = linux_host->leftover_identity(*handle);
  ASSERT_TRUE(identity.has_value()) << "the game may run on: the launch is still followed";
  EXPECT_EQ(identity->pid, handle->pid);
  EXPECT_EQ(identity->pgid, handle->pgid);
  EXPECT_EQ(identity->start_ticks, ticks);
  EXPECT_EQ(identity->kill_key, "steam");
  EXPECT_EQ(identity->steam_app_id, 3'999'101u);
}

TEST_F(LeftoverTest, AProgramThatEndedIsNotRecorded) {
  stub("lo-brief", {.run_ms = 0});
  auto handle = spawn(*linux_host, host::SessionId::generate(), bare_process_kind("lo-brief"));
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(wait_until([&] {
    run_for(20ms);
    return !linux_host->sessions().is_tracking(handle->pid);
  }));
  EXPECT_FALSE(linux_host->leftover_identity(*handle));
}

// ---------------------------------------------------------------------------------------------
// Stopping what an earlier run left running

TEST_F(LeftoverTest, AFreshHostStopsWhatAnEarlierHostLeftRunningWithItsDescendants) {
  stub("lo-family", {.run_ms = -1, .children = 1, .detached_children = 1});
  auto earlier = make_host();
  auto handle = spawn(*earlier, host::SessionId::generate(), bare_process_kind("lo-family"));
  ASSERT_TRUE(handle.has_value());
  auto records = stubs.wait_for_records("lo-family");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].children.size(), 2u);
  auto identity = earlier->leftover_identity(*handle);
  ASSERT_TRUE(identity.has_value());
  earlier.reset();  // the earlier run ends without stopping anything

  LogCapture log;
  const auto before = std::chrono::steady_clock::now();
  auto stopped = stop_leftover(*identity, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->was_running);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "it heeds SIGTERM";
  EXPECT_TRUE(wait_until([&] { return !process_alive(static_cast<int>(handle->pid)); }));
  for (int child : records[0].children)
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); })) << "descendant " << child;
  EXPECT_EQ(log.count("info [kelvarin_host_linux::adapter] Stopping a program left running by an "
                      "earlier run pid=" +
                      std::to_string(handle->pid) + " pgid=" + std::to_string(handle->pgid) +
                      " command=lo-family"),
            1u);
  EXPECT_EQ(log.count("Sent SIGTERM via command name command=lo-family"), 1u);
  EXPECT_EQ(log.count("SIGKILL"), 0u) << "nothing was left at the timeout";
}

// The earlier run died before it recorded the pid: the session alone finds what it started, by
// the marker every process of it carries, SIGTERM ignored and sessions of their own included;
// a process without the marker is left alone.
TEST_F(LeftoverTest, WithoutARecordedPidTheSessionsMarkedProcessesAreStopped) {
  stub("lo-marked", {.run_ms = -1, .ignore_term = true, .children = 1, .detached_children = 1});
  stub("lo-unmarked", {.run_ms = -1});
  start_detached("exec lo-unmarked");
  auto unmarked = stubs.wait_for_records("lo-unmarked");
  ASSERT_EQ(unmarked.size(), 1u);
  const auto session = host::SessionId::generate();
  auto earlier = make_host();
  auto handle = spawn(*earlier, session, bare_process_kind("lo-marked"));
  ASSERT_TRUE(handle.has_value());
  auto records = stubs.wait_for_records("lo-marked");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].children.size(), 2u);
  earlier.reset();

  host::LeftoverSession by_session;
  by_session.session_id = session.to_string();
  LogCapture log;
  auto stopped = stop_leftover(by_session, 1500ms);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->was_running);
  EXPECT_TRUE(wait_until([&] { return !process_alive(records[0].pid); }));
  for (int child : records[0].children)
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); })) << "descendant " << child;
  EXPECT_TRUE(process_alive(unmarked[0].pid)) << "not of the session";
  EXPECT_EQ(log.count("info [kelvarin_host_linux::adapter] Stopping processes of a session left "
                      "running by an earlier run session_id=" +
                      session.to_string() + " count=3"),
            1u);
  ::kill(unmarked[0].pid, SIGKILL);

  // Nothing carries the marker any more: nothing was running.
  stopped = stop_leftover(by_session, 300ms);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->was_running);
}

TEST_F(LeftoverTest, AProgramThatIgnoresTermIsKilledWithItsDescendantsAtTheTimeout) {
  // The program leaves a member in its group that is not its descendant (started by a subshell
  // that has ended), then has children of its own: one in its group, one in a session of its
  // own. Everything ignores SIGTERM, and its kill key names no process, so only its group and
  // its descendants can end them here.
  stub("lo-deaf", {.run_ms = -1, .ignore_term = true, .children = 1, .detached_children = 1});
  stub("lo-deaf-member", {.run_ms = -1, .ignore_term = true});
  start_detached("(lo-deaf-member &); exec lo-deaf");
  auto records = stubs.wait_for_records("lo-deaf");
  auto members = stubs.wait_for_records("lo-deaf-member");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(members.size(), 1u);
  const auto record = records[0];
  ASSERT_EQ(record.children.size(), 2u);
  ASSERT_NE(record.ppid, ::getpid()) << "not a child of ours";
  ASSERT_EQ(members[0].pgid, record.pid);
  ASSERT_TRUE(wait_until([&] {
    auto descendants = process::get_descendant_pids(static_cast<uint32_t>(record.pid));
    return std::find(descendants.begin(), descendants.end(),
                     static_cast<uint32_t>(members[0].pid)) == descendants.end();
  })) << "the member is re-parented once its subshell has ended";
  auto leftover = by_hand(static_cast<uint32_t>(record.pid),
                          start_ticks_of(static_cast<uint32_t>(record.pid)), "lo-wrapped-name");

  // The loop stays free while the stop waits: a timer on it keeps ticking.
  std::chrono::steady_clock::duration longest_gap{0};
  auto last_tick = std::chrono::steady_clock::now();
  boost::asio::steady_timer ticker(io);
  std::function<void(boost::system::error_code)> tick = [&](boost::system::error_code error) {
    if (error) return;
    const auto now = std::chrono::steady_clock::now();
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
    ticker.expires_after(20ms);
    ticker.async_wait(tick);
  };
  ticker.expires_after(20ms);
  ticker.async_wait(tick);

  LogCapture log;
  const auto before = std::chrono::steady_clock::now();
  auto stopped = stop_leftover(leftover, 1500ms);
  const auto took = std::chrono::steady_clock::now() - before;
  ticker.cancel();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->was_running);
  EXPECT_GE(took, 1500ms) << "SIGTERM is ignored: only the timeout ends the wait";
  EXPECT_LT(took, 10s);
  EXPECT_LT(longest_gap, 750ms) << "the wait must not hold the loop thread";
  EXPECT_TRUE(wait_until([&] { return !process_alive(record.pid); }));
  for (int child : record.children)
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); })) << "descendant " << child;
  EXPECT_TRUE(wait_until([&] { return !process_alive(members[0].pid); })) << "group member";
  EXPECT_EQ(log.count("Sent SIGTERM via command name command=lo-wrapped-name"), 1u);
  EXPECT_EQ(log.count("Sent SIGKILL via command name (timeout) command=lo-wrapped-name"), 1u);
  EXPECT_EQ(log.count("No processes found matching command name command=lo-wrapped-name"), 2u)
      << "the name kill reached nothing: the program's own tree was signalled";
}

TEST_F(LeftoverTest, AReusedPidOrAProtectedProcessIsLeftAlone) {
  stub("lo-reused", {.run_ms = -1});
  auto& other = start_child({"lo-reused"});
  ASSERT_EQ(stubs.wait_for_records("lo-reused").size(), 1u);
  const uint64_t ticks = start_ticks_of(other.pid());

  struct Case {
    std::string name;
    host::LeftoverSession leftover;
    std::string reason;
  };
  const auto self = static_cast<uint32_t>(::getpid());
  const auto parent = static_cast<uint32_t>(::getppid());
  const std::vector<Case> cases = {
      {"recorded earlier than the process now under the pid",
       by_hand(other.pid(), ticks - 1, "lo-not-a-name"), "another start time"},
      {"recorded later than the process now under the pid",
       by_hand(other.pid(), ticks + 1, "lo-not-a-name"), "another start time"},
      {"the daemon itself", by_hand(self, start_ticks_of(self), "lo-not-a-name"),
       "the daemon, an ancestor of it or pid 1"},
      {"the daemon's parent", by_hand(parent, start_ticks_of(parent), "lo-not-a-name"),
       "the daemon, an ancestor of it or pid 1"},
      {"pid 1", by_hand(1, start_ticks_of(1), "lo-not-a-name"),
       "the daemon, an ancestor of it or pid 1"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto stopped = stop_leftover(c.leftover, 300ms);
    ASSERT_TRUE(stopped.has_value()) << c.name;
    EXPECT_FALSE(stopped->was_running) << c.name;
    EXPECT_EQ(log.count("Recorded pid names another process now; leaving it alone pid=" +
                        std::to_string(c.leftover.pid) +
                        " command=lo-not-a-name reason=" + c.reason),
              1u)
        << c.name;
    EXPECT_EQ(log.count("Stopping a program"), 0u) << c.name;
  }
  EXPECT_TRUE(outlives_signals_so_far(static_cast<int>(other.pid()))) << "it was not signalled";
  EXPECT_TRUE(process_alive(static_cast<int>(parent)));
}

TEST_F(LeftoverTest, AProcessOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "starting a process as another user (uid 65534) needs root";
  stub("lo-nobody", {.run_ms = -1});
  auto& theirs = start_child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              (stubs.bin_dir() / "lo-nobody").string()});
  auto records = stubs.wait_for_records("lo-nobody");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(static_cast<uint32_t>(records[0].pid), theirs.pid()) << "setpriv runs it in place";

  LogCapture log;
  auto stopped = stop_leftover(by_hand(theirs.pid(), start_ticks_of(theirs.pid()), "lo-nobody"),
                               300ms);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->was_running);
  EXPECT_EQ(log.count("leaving it alone pid=" + std::to_string(theirs.pid()) +
                      " command=lo-nobody reason=another user"),
            1u);
  EXPECT_TRUE(outlives_signals_so_far(static_cast<int>(theirs.pid())));
}

TEST_F(LeftoverTest, AGoneOrEndedProgramIsNoError) {
  // Gone altogether.
  stub("lo-gone", {.run_ms = 0});
  auto& gone = start_child({"lo-gone"});
  const auto gone_pid = gone.pid();
  const uint64_t gone_ticks = gone.start_ticks();
  boost::asio::io_context reaper;
  run_coroutine(reaper, gone.async_wait());
  // Ended but not yet collected by its parent: a zombie is gone as well.
  stub("lo-zombie", {.run_ms = 0});
  auto& zombie = start_child({"lo-zombie"});
  ASSERT_TRUE(wait_until([&] { return state_of(zombie.pid()) == 'Z'; }));

  for (const auto& leftover : {by_hand(gone_pid, gone_ticks, "lo-gone"),
                               by_hand(zombie.pid(), zombie.start_ticks(), "lo-zombie")}) {
    LogCapture log;
    const auto before = std::chrono::steady_clock::now();
    auto stopped = stop_leftover(leftover, 10s);
    ASSERT_TRUE(stopped.has_value()) << leftover.kill_key;
    EXPECT_FALSE(stopped->was_running) << leftover.kill_key;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "nothing to wait for";
    EXPECT_EQ(log.count("Program left running by an earlier run is gone pid=" +
                        std::to_string(leftover.pid) + " command=" + leftover.kill_key),
              1u);
    EXPECT_EQ(log.count("SIGKILL"), 0u) << leftover.kill_key;
  }
}

// ---------------------------------------------------------------------------------------------
// The kind step on the recorded identity

TEST_F(LeftoverTest, ScopesOfTheRecordedSnapOrFlatpakGetTermThenKillAtTheTimeout) {
  std::filesystem::create_directories(slice / "snap.lefty.lefty-9.scope");
  std::filesystem::create_directories(slice / "app-flatpak-org.example.Left-3.scope");
  struct Case {
    std::string name;
    std::optional<std::string> snap;
    std::optional<std::string> flatpak;
    std::string scope;  // empty: none of the owner's scopes exists
    std::string term_line;
    std::string kill_line;
  };
  const std::vector<Case> cases = {
      {"snap", "lefty", std::nullopt, "snap.lefty.lefty-9.scope",
       "Sent SIGTERM via snap cgroup snap=lefty",
       "Sent SIGKILL via snap cgroup (timeout) snap=lefty"},
      {"flatpak", std::nullopt, "org.example.Left", "app-flatpak-org.example.Left-3.scope",
       "Sent SIGTERM via flatpak cgroup flatpak=org.example.Left",
       "Sent SIGKILL via flatpak cgroup (timeout) flatpak=org.example.Left"},
      {"flatpak without a scope", std::nullopt, "org.example.Gone", "",
       "Sent SIGTERM via flatpak cgroup flatpak=org.example.Gone", ""},
  };
  // The recorded program itself is gone; its scope (a directory that stays) is what is left.
  stub("lo-scope-gone", {.run_ms = 0});
  auto& gone = start_child({"lo-scope-gone"});
  boost::asio::io_context reaper;
  run_coroutine(reaper, gone.async_wait());

  std::size_t calls_before = 0;
  for (const auto& c : cases) {
    auto leftover = by_hand(gone.pid(), gone.start_ticks(), c.snap ? *c.snap : *c.flatpak);
    leftover.snap_name = c.snap;
    leftover.flatpak_app_id = c.flatpak;
    LogCapture log;
    const auto before = std::chrono::steady_clock::now();
    auto stopped = stop_leftover(leftover, 400ms);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(stopped.has_value()) << c.name;
    EXPECT_FALSE(stopped->was_running) << c.name;
    EXPECT_EQ(log.count(c.term_line), 1u) << c.name;

    auto calls = stubs.records("systemctl");
    std::vector<std::vector<std::string>> new_calls;
    for (std::size_t i = calls_before; i < calls.size(); ++i) new_calls.push_back(calls[i].argv);
    calls_before = calls.size();
    if (c.scope.empty()) {
      EXPECT_TRUE(new_calls.empty()) << c.name;
      EXPECT_EQ(log.count("SIGKILL"), 0u) << c.name;
      EXPECT_LT(took, 5s) << c.name;
    } else {
      EXPECT_GE(took, 400ms) << c.name << ": the scope stays, so the stop waits for the timeout";
      EXPECT_EQ(log.count(c.kill_line), 1u) << c.name;
      ASSERT_EQ(new_calls.size(), 2u) << c.name;
      EXPECT_THAT(new_calls[0],
                  ElementsAre("systemctl", "--user", "kill", "--signal=TERM", c.scope));
      EXPECT_THAT(new_calls[1],
                  ElementsAre("systemctl", "--user", "kill", "--signal=KILL", c.scope));
    }
  }
}

TEST_F(LeftoverTest, ASteamLeftoverEndsTheGameAndNeverTheLauncher) {
  const uint32_t app_id = 3'999'102;
  stub("lo-launcher", {.run_ms = -1});
  stub("lo-game", {.run_ms = -1});
  auto& launcher = start_child({"lo-launcher"});
  auto& game = start_child({"lo-game"}, {{"SteamAppId", std::to_string(app_id)}});
  ASSERT_EQ(stubs.wait_for_records("lo-launcher").size(), 1u);
  ASSERT_EQ(stubs.wait_for_records("lo-game").size(), 1u);

  auto leftover = by_hand(launcher.pid(), launcher.start_ticks(), "steam");
  leftover.steam_app_id = app_id;
  LogCapture log;
  auto stopped = stop_leftover(leftover, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->was_running) << "a game process of the app was running";
  EXPECT_EQ(log.count("Sent SIGTERM to Steam game processes steam_app_id=3999102"), 1u);
  EXPECT_EQ(log.count("SIGKILL"), 0u) << "the game heeds SIGTERM";
  boost::asio::io_context reaper;
  auto status = run_coroutine(reaper, game.async_wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled());
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_FALSE(launcher.try_wait().value_or(std::nullopt).has_value())
      << "the launcher (perhaps the Steam client itself) is never signalled";

  // Without a game nothing runs, and nothing is waited for.
  stopped = stop_leftover(leftover, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->was_running);
}

TEST_F(LeftoverTest, TheNameKillReachesLaterSameNamedProgramsOnlyWithAStartTime) {
  // The recorded program handed over to a second instance of itself and ended.
  stub("lo-handover", {.run_ms = -1});
  auto& first = start_child({"lo-handover"});
  ASSERT_EQ(stubs.wait_for_records("lo-handover").size(), 1u);
  const auto recorded = by_hand(first.pid(), first.start_ticks(), "lo-handover");
  first.kill();
  boost::asio::io_context reaper;
  run_coroutine(reaper, first.async_wait());

  auto& second = start_child({"lo-handover"});
  ASSERT_EQ(stubs.wait_for_records("lo-handover", 2).size(), 2u);

  // Without a start time the name kill could not tell older programs apart: it is skipped.
  auto no_time = recorded;
  no_time.start_ticks = 0;
  LogCapture log;
  auto stopped = stop_leftover(no_time, 300ms);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(log.count("Skipping name kill without a start time command=lo-handover"), 1u);
  EXPECT_FALSE(second.try_wait().value_or(std::nullopt).has_value());

  stopped = stop_leftover(recorded, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->was_running) << "the recorded program itself was gone";
  EXPECT_EQ(log.count("Sent SIGTERM via command name command=lo-handover"), 1u);
  auto status = run_coroutine(reaper, second.async_wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGTERM);
}

}  // namespace
