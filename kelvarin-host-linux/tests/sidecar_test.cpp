/*
 * Tests for the sidecar module. They cover how a helper binary's path is resolved (an environment
 * variable, then a copy beside the executable, then the bare name), the arguments built for the
 * gamepad bridge, and the start and end of real child processes. The fixture points PATH at a stub
 * directory whose programs record their argv, process group, session, parent, environment, stdin
 * and open descriptors, so each spawn_* call can be checked from the child's side. Children are
 * ended through terminate_sidecar or by dropping the handle, and waitpid then confirms that each
 * pid was collected; TearDown passes every stub name to kill_recorded so a failed test leaves
 * nothing running.
 */
#include "kelvarin_host_linux/sidecar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace {

namespace sidecar = kelvarin_host_linux::sidecar;
namespace fs = std::filesystem;
using kelvarin_api::types::InputCompatOptions;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::write_file;
using kelvarin_testsupport::stubs::process_alive;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// True once `pid` is no child of this process any more (collected by someone).
bool reaped(pid_t pid) {
  // waitpid with WNOHANG returns 0 for a child still running, and the pid for one that has ended
  // but is uncollected, which this very call then collects. Only -1 with ECHILD, meaning the pid
  // is not or no longer a child of this process, counts as reaped, so the check is meant to run
  // after whoever should have collected it.
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(SidecarBinary, VariableThenCopyBesideTheExecutableThenBareName) {
  // exe_dir holds an empty file named like the bridge, standing for the copy beside the
  // executable; empty_dir holds nothing, so lookups there fall back to the bare name.
  TempDir exe_dir;
  TempDir empty_dir;
  write_file(exe_dir.path() / "kelvarin-touch-bridge", "");
  struct Case {
    std::string name;
    std::optional<std::string> variable;
    fs::path dir;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"the variable wins, even naming nothing", "/nowhere/bridge", exe_dir.path(),
       "/nowhere/bridge"},
      {"an empty variable is ignored", "", exe_dir.path(),
       exe_dir.path() / "kelvarin-touch-bridge"},
      {"a variable that is no UTF-8 is ignored", "/bad\xff", exe_dir.path(),
       exe_dir.path() / "kelvarin-touch-bridge"},
      {"no variable: the copy beside the executable", std::nullopt, exe_dir.path(),
       exe_dir.path() / "kelvarin-touch-bridge"},
      {"no copy: the bare name", std::nullopt, empty_dir.path(), "kelvarin-touch-bridge"},
  };
  for (const auto& c : cases) {
    sidecar::Context context;
    context.exe_dir = c.dir;
    // Only a present variable is set, so std::nullopt means unset while "" means set but empty;
    // the cases show both fall back the same way.
    if (c.variable) context.env["KELVARIN_TOUCH_BRIDGE_BIN"] = *c.variable;
    EXPECT_EQ(
        sidecar::sidecar_binary("kelvarin-touch-bridge", "KELVARIN_TOUCH_BRIDGE_BIN", context),
        c.expected)
        << c.name;
  }
  // Without an injected directory the test executable's own directory is looked at.
  sidecar::Context context;
  // With exe_dir left default, an unknown name comes back unchanged, and the test binary's own
  // name (read from /proc/self/exe) resolves to its full path, so the lookup then uses the running
  // executable's directory.
  EXPECT_EQ(sidecar::sidecar_binary("kelvarin-no-such-bridge", "UNSET_VARIABLE", context),
            "kelvarin-no-such-bridge");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(sidecar::sidecar_binary(self.filename().string(), "UNSET_VARIABLE", context), self);
}

TEST(SidecarArguments, GamepadPresetAndTuningInTheirFixedOrder) {
  struct Case {
    sidecar::GamepadPreset preset;
    InputCompatOptions options;
    std::vector<std::string> args;
  };
  // The three option fields are deadzone, mouse speed and scroll speed in that order, and each
  // flag appears only when its field is set, always after --preset. Numbers print in their
  // shortest plain form: 2.0f gives "2", 123456.0f gives "123456", and 0.0000001f gives
  // "0.0000001", not an exponent.
  const std::vector<Case> cases = {
      {sidecar::GamepadPreset::Productivity, {}, {"--preset", "productivity"}},
      {sidecar::GamepadPreset::Gpd,
       {0.15f, std::nullopt, 2.0f},
       {"--preset", "gpd", "--deadzone", "0.15", "--scroll-speed", "2"}},
      {sidecar::GamepadPreset::Productivity,
       {0.0000001f, 1.25f, 0.1f},
       {"--preset", "productivity", "--deadzone", "0.0000001", "--mouse-speed", "1.25",
        "--scroll-speed", "0.1"}},
      {sidecar::GamepadPreset::Gpd,
       {std::nullopt, 123456.0f, std::nullopt},
       {"--preset", "gpd", "--mouse-speed", "123456"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(sidecar::gamepad_args(c.preset, c.options), ElementsAreArray(c.args));
}

class SidecarTest : public testing::Test {
 protected:
  void SetUp() override {
    // PATH leads to the stub programs; SPDLOG_LEVEL and KELVARIN_SOCKET are ordinary entries that
    // every spawned child must receive unchanged.
    context.env = {{"PATH", stubs.path_with_stubs()},
                   {"SPDLOG_LEVEL", "debug"},
                   {"KELVARIN_SOCKET", "/run/passed-on-unchanged.sock"}};
    // A directory with no bridge copies in it, so without a variable each name falls back to a
    // bare name looked up on PATH.
    context.exe_dir = stubs.root() / "no-copies-here";
  }
  void TearDown() override {
    stubs.kill_recorded({"kelvarin-touch-bridge", "kelvarin-tablet-bridge",
                         "kelvarin-gamepad-bridge", "touch", "tablet", "gamepad"});
  }

  struct Termination {
    std::vector<std::string> lines;  // logged while it ended
    std::chrono::steady_clock::duration took;
  };

  // Ends `child` as the host does; it is collected by the time this returns.
  Termination terminate(sidecar::Sidecar child) {
    // The pid is read before the handle is moved away, and the capture starts only now, so lines
    // hold just what terminate_sidecar logged and took measures only that call.
    const pid_t pid = child.pid();
    LogCapture log;
    const auto before = std::chrono::steady_clock::now();
    sidecar::terminate_sidecar(std::move(child), "touch-bridge");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(reaped(pid));
    return {log.lines(), took};
  }

  StubDir stubs;
  sidecar::Context context;
};

TEST_F(SidecarTest, EachStartRunsItsProgramInTheDaemonsGroupWithItsEnvironment) {
  // Three stubs, each named by a variable below, so every spawn runs a stub that records how it
  // was started.
  for (const char* name : {"touch", "tablet", "gamepad"}) stubs.write_stub(name, {.run_ms = -1});
  context.env["KELVARIN_TOUCH_BRIDGE_BIN"] = (stubs.bin_dir() / "touch").string();
  context.env["KELVARIN_TABLET_BRIDGE_BIN"] = (stubs.bin_dir() / "tablet").string();
  context.env["KELVARIN_GAMEPAD_BRIDGE_BIN"] = (stubs.bin_dir() / "gamepad").string();
  // A sorted copy of the environment, compared with what each child recorded.
  const std::map<std::string, std::string> expected_env(context.env.begin(), context.env.end());

  LogCapture log;
  std::vector<sidecar::Sidecar> started;
  // An ASSERT inside a lambda returns only from the lambda, so a failed start is caught again by
  // the size check after the four calls.
  auto keep = [&](sidecar::StartResult result) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    started.push_back(std::move(*result));
  };
  keep(sidecar::spawn_touch_bridge(context));
  // The disable-touch grab runs the touch binary too (with --grab-only, as checked below), hence
  // two touch records.
  keep(sidecar::spawn_disable_touch(context));
  keep(sidecar::spawn_tablet_bridge(context));
  keep(sidecar::spawn_gamepad_bridge(sidecar::GamepadPreset::Gpd, {0.15f, std::nullopt, 2.0f},
                                     context));
  ASSERT_EQ(started.size(), 4u);

  auto touch = stubs.wait_for_records("touch", 2);
  auto tablet = stubs.wait_for_records("tablet");
  auto gamepad = stubs.wait_for_records("gamepad");
  ASSERT_EQ(touch.size(), 2u);
  ASSERT_EQ(tablet.size(), 1u);
  ASSERT_EQ(gamepad.size(), 1u);
  // The two touch children start close together and may record in either order, so their argv
  // lists are matched unordered.
  std::vector<std::vector<std::string>> touch_args = {touch[0].argv, touch[1].argv};
  EXPECT_THAT(touch_args, UnorderedElementsAre(
                              ElementsAre((stubs.bin_dir() / "touch").string()),
                              ElementsAre((stubs.bin_dir() / "touch").string(), "--grab-only")));
  EXPECT_THAT(tablet[0].argv, ElementsAre((stubs.bin_dir() / "tablet").string()));
  EXPECT_THAT(gamepad[0].argv, ElementsAre((stubs.bin_dir() / "gamepad").string(), "--preset",
                                           "gpd", "--deadzone", "0.15", "--scroll-speed", "2"));
  for (const auto& record : {touch[0], touch[1], tablet[0], gamepad[0]}) {
    // A sidecar keeps the daemon's group and session, has this process as its parent, reads stdin
    // from /dev/null and holds no descriptor beyond 0, 1 and 2.
    EXPECT_EQ(record.pgid, ::getpgrp()) << "a sidecar stays in the daemon's process group";
    EXPECT_EQ(record.sid, ::getsid(0));
    EXPECT_EQ(record.ppid, ::getpid());
    EXPECT_EQ(record.env, expected_env) << "the daemon's environment, unchanged";
    EXPECT_EQ(record.stdin_target, "/dev/null");
    EXPECT_THAT(record.fds, UnorderedElementsAre(0, 1, 2));
  }

  // started holds the handles in call order, so index 3 is the gamepad bridge and index 0 the
  // touch bridge.
  const std::string gamepad_pid = std::to_string(started[3].pid());
  const std::string prefix = "[kelvarin_host_linux::sidecar] ";
  EXPECT_EQ(log.count("debug " + prefix + "Launching touch-to-mouse bridge binary=" +
                      (stubs.bin_dir() / "touch").string()),
            1u);
  EXPECT_EQ(log.count("info " + prefix +
                      "Touch-to-mouse bridge spawned pid=" + std::to_string(started[0].pid())),
            1u);
  // count matches text within a line, so these checks give only the start of the line, up to the
  // varying binary or pid.
  EXPECT_EQ(log.count("debug " + prefix + "Launching touchscreen grab (disable touch) binary="),
            1u);
  EXPECT_EQ(log.count("info " + prefix + "Touchscreen-disable grab spawned pid="), 1u);
  EXPECT_EQ(log.count("debug " + prefix + "Launching tablet-to-touch bridge binary="), 1u);
  EXPECT_EQ(log.count("info " + prefix + "Tablet-to-touch bridge spawned pid="), 1u);
  // The gamepad bridge logs its launch at info, with the preset, while the other three log theirs
  // at debug.
  EXPECT_EQ(log.count("info " + prefix + "Launching gamepad bridge binary=" +
                      (stubs.bin_dir() / "gamepad").string() + " preset=gpd"),
            1u);
  EXPECT_EQ(
      log.count("info " + prefix + "Gamepad bridge spawned pid=" + gamepad_pid + " preset=gpd"),
      1u);

  // The pids are copied first because each handle is moved into terminate_sidecar.
  std::vector<pid_t> pids;
  for (auto& child : started) pids.push_back(child.pid());
  for (auto& child : started) sidecar::terminate_sidecar(std::move(child), sidecar::kLabel);
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid));
}

TEST_F(SidecarTest, AProgramThatCannotStartIsTheOperatingSystemsError) {
  LogCapture log;
  // Neither a variable nor a copy beside the executable, and nothing on the PATH.
  auto touch = sidecar::spawn_touch_bridge(context);
  ASSERT_FALSE(touch.has_value());
  EXPECT_EQ(touch.error(), std::errc::no_such_file_or_directory);
  context.env["KELVARIN_GAMEPAD_BRIDGE_BIN"] = (stubs.root() / "missing").string();
  auto gamepad = sidecar::spawn_gamepad_bridge(sidecar::GamepadPreset::Productivity, {}, context);
  ASSERT_FALSE(gamepad.has_value());
  EXPECT_EQ(gamepad.error(), std::errc::no_such_file_or_directory);
  // A script that is not executable: exec is refused with EACCES rather than ENOENT.
  write_file(stubs.root() / "not-executable", "#!/bin/sh\n");
  context.env["KELVARIN_TABLET_BRIDGE_BIN"] = (stubs.root() / "not-executable").string();
  auto tablet = sidecar::spawn_tablet_bridge(context);
  ASSERT_FALSE(tablet.has_value());
  EXPECT_EQ(tablet.error(), std::errc::permission_denied);

  // The OS error is rendered as its text followed by "(os error 2)".
  EXPECT_EQ(log.count("warning [kelvarin_host_linux::sidecar] Failed to exec gamepad bridge binary "
                      "binary=" +
                      (stubs.root() / "missing").string() +
                      " error=No such file or directory (os error 2)"),
            1u);
  EXPECT_EQ(log.count("spawned"), 0u);
  // The touch and tablet failures are only returned; the gamepad failure is also logged.
  EXPECT_EQ(log.count("warning ["), 1u) << "only the gamepad bridge logs its own failure";
}

TEST_F(SidecarTest, TerminateWaitsForAPoliteSidecarAndKillsAStubbornOne) {
  context.env["KELVARIN_TOUCH_BRIDGE_BIN"] = (stubs.bin_dir() / "touch").string();
  {
    stubs.write_stub("touch", {.run_ms = -1});
    auto child = sidecar::spawn_touch_bridge(context);
    ASSERT_TRUE(child.has_value());
    // Waiting for the stub's record makes sure it is running its own program before it is
    // signalled.
    ASSERT_EQ(stubs.wait_for_records("touch", 1).size(), 1u);
    const pid_t pid = child->pid();
    // SIGTERM alone ends it, so the status shows signal 15 and no exit code, logged at debug.
    EXPECT_THAT(terminate(std::move(*child)).lines,
                ElementsAre("debug [kelvarin_host_linux::sidecar] Sidecar exited "
                            "label=touch-bridge pid=" +
                            std::to_string(pid) +
                            " status=ExitStatus { code: None, signaled: true, signal: Some(15) }"));
  }
  {
    // This stub ignores SIGTERM. Records accumulate across the blocks under the same name, so its
    // start is the second touch record.
    stubs.write_stub("touch", {.run_ms = -1, .ignore_term = true});
    auto child = sidecar::spawn_touch_bridge(context);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(stubs.wait_for_records("touch", 2).size(), 2u);
    const pid_t pid = child->pid();
    const auto ended = terminate(std::move(*child));
    // terminate_sidecar waits at least 500 ms after SIGTERM before sending SIGKILL, and the
    // warning is the only line logged.
    EXPECT_GE(ended.took, 500ms);
    EXPECT_THAT(
        ended.lines,
        ElementsAre("warning [kelvarin_host_linux::sidecar] Sidecar did not exit on SIGTERM; "
                    "sending SIGKILL label=touch-bridge pid=" +
                    std::to_string(pid)));
  }
  {
    // Ended by itself and not yet collected: the first look finds it, without a sleep.
    stubs.write_stub("touch", {.exit_code = 3});
    auto child = sidecar::spawn_touch_bridge(context);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    siginfo_t info{};
    // WNOWAIT waits until the child has exited but leaves it uncollected, so terminate_sidecar
    // meets a zombie and reports its exit code 3.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_THAT(terminate(std::move(*child)).lines,
                ElementsAre("debug [kelvarin_host_linux::sidecar] Sidecar exited "
                            "label=touch-bridge pid=" +
                            std::to_string(pid) +
                            " status=ExitStatus { code: Some(3), signaled: false, signal: None }"));
  }
}

TEST_F(SidecarTest, ADroppedHandleKillsAndCollectsItsSidecar) {
  // A stub that ignores SIGTERM, so only a kill can end it.
  stubs.write_stub("touch", {.run_ms = -1, .ignore_term = true});
  context.env["KELVARIN_TOUCH_BRIDGE_BIN"] = (stubs.bin_dir() / "touch").string();
  pid_t pid = -1;
  {
    auto child = sidecar::spawn_touch_bridge(context);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    ASSERT_EQ(stubs.wait_for_records("touch", 1).size(), 1u);
  }
  // Leaving the scope drops the handle without terminate_sidecar; the pid must already be
  // collected and no process be alive under it.
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(process_alive(pid));
}

}  // namespace
