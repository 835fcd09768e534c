/*
 * Tests SwayPairingDisplay by putting a stub overlay program first on PATH and checking what each
 * show records: its argv, stdin, process group and parent, plus the log lines it writes. A new
 * show replaces the running overlay, and hide acts only for the handle of the overlay now shown.
 * Dropping the display leaves the overlay killed and reaped, even with a stub written with
 * ignore_term. A missing program is logged and leaves no overlay, an overlay that exited by itself
 * is reaped by the next hide, and an overlay outlives the thread that showed it.
 */
#include "kelvarin_devices/pairing_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

namespace {

using kelvarin_host_api::pairing::PairingMethod;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::process_alive;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using kelvarin_devices::pairing_display::SwayPairingDisplay;
using testing::ElementsAre;

// True when `pid` is no child of ours any more: it was reaped (no zombie left). Looks without
// reaping anything itself.
bool reaped(int pid) {
  // WNOWAIT leaves a zombie in place and WNOHANG returns 0 for a child still running, so only a
  // pid that is no waitable child at all (ECHILD) counts as reaped.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
         errno == ECHILD;
}

// The overlay is looked up on the daemon's own PATH: the stubs' bin/ goes first for each test.
class PairingDisplayTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty, so TearDown then sets PATH to an empty string rather than
    // unsetting it.
    saved_path_ = path ? path : "";
    ::setenv("PATH", stubs.path_with_stubs(saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Stops any recorded overlay stub that the test left running.
    stubs.kill_recorded({"kelvarin-pairing-display"});
  }

  StubDir stubs;
  std::string saved_path_;
};

TEST_F(PairingDisplayTest, StartsTheOverlayWithItsExactCommandLine) {
  stubs.write_stub("kelvarin-pairing-display", {.run_ms = -1});
  // Passkey 0 and 4294967295 (the largest uint32_t) check that the passkey is passed as plain
  // unsigned decimal at both ends of its range.
  struct Case {
    std::uint32_t passkey;
    PairingMethod method;
    std::string passkey_text, method_text;
  } cases[] = {{0, PairingMethod::Compare, "0", "compare"},
               {42, PairingMethod::Enter, "42", "enter"},
               {4294967295u, PairingMethod::Compare, "4294967295", "compare"}};
  // One display serves all cases, so each show replaces the previous overlay and the stub records
  // accumulate.
  SwayPairingDisplay display;
  std::size_t shown = 0;
  for (const auto& c : cases) {
    // A fresh capture per case, so the spawn line is counted once per show.
    LogCapture log;
    display.show("12:34:56:78:9A:BC", c.passkey, c.method);
    // The record count grows by one per show; waiting for it to reach `shown` makes records.back()
    // this case's overlay.
    auto records = stubs.wait_for_records("kelvarin-pairing-display", ++shown);
    ASSERT_EQ(records.size(), shown);
    const auto& record = records.back();
    EXPECT_THAT(record.argv,
                ElementsAre("kelvarin-pairing-display", "--passkey", c.passkey_text, "--device",
                            "12:34:56:78:9A:BC", "--method", c.method_text));
    EXPECT_EQ(record.stdin_target, "/dev/null");
    EXPECT_EQ(record.pgid, ::getpgrp());  // stays in the daemon's process group
    EXPECT_EQ(record.ppid, ::getpid());
    EXPECT_EQ(display.overlay_pid(), record.pid);
    EXPECT_EQ(
        log.count("info [kelvarind::pairing_display] Spawned pairing-display overlay pid=" +
                  std::to_string(record.pid) + " device=12:34:56:78:9A:BC method=" + c.method_text),
        1u);
    // Passkey 0 is skipped: a single "0" would match digits in almost any log line.
    if (c.passkey != 0) {
      // The overlay's pid may hold the passkey's digits (pid=22742 for 42): look past it.
      const std::string pid_field = "pid=" + std::to_string(record.pid);
      for (auto line : log.lines()) {
        if (const auto at = line.find(pid_field); at != std::string::npos)
          line.erase(at, pid_field.size());
        EXPECT_EQ(line.find(c.passkey_text), std::string::npos) << "passkey logged: " << line;
      }
    }
  }
}

TEST_F(PairingDisplayTest, ANewShowReplacesTheOverlayAndOnlyItsOwnHandleHidesIt) {
  stubs.write_stub("kelvarin-pairing-display", {.run_ms = -1});
  SwayPairingDisplay display;
  LogCapture log;
  const auto first = display.show("AA:AA:AA:AA:AA:AA", 111111, PairingMethod::Compare);
  const auto first_pid = display.overlay_pid();
  ASSERT_TRUE(first_pid);
  const auto second = display.show("BB:BB:BB:BB:BB:BB", 222222, PairingMethod::Enter);
  const auto second_pid = display.overlay_pid();
  ASSERT_TRUE(second_pid);
  // Each show answers a distinct handle.
  EXPECT_NE(first, second);
  EXPECT_NE(*first_pid, *second_pid);
  // The first was killed and reaped before the second started.
  EXPECT_TRUE(reaped(*first_pid));
  EXPECT_EQ(log.count("debug [kelvarind::pairing_display] Pairing-display overlay terminated"), 1u);
  const auto lines = log.lines();
  const auto terminated = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("overlay terminated") != std::string::npos;
  });
  const auto spawned_second = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("device=BB:BB:BB:BB:BB:BB") != std::string::npos;
  });
  // Iterators into the same vector compare by position: the termination line must come before the
  // second spawn line.
  EXPECT_LT(terminated, spawned_second);

  // The first pairing's hide leaves the second overlay alone.
  display.hide(first);
  EXPECT_EQ(display.overlay_pid(), second_pid);
  EXPECT_TRUE(process_alive(*second_pid));

  display.hide(second);
  EXPECT_EQ(display.overlay_pid(), std::nullopt);
  EXPECT_TRUE(reaped(*second_pid));
  // The short substring matches the debug lines of both terminations.
  EXPECT_EQ(log.count("Pairing-display overlay terminated"), 2u);

  log.clear();
  display.hide(second);  // nothing left: nothing happens, nothing is logged
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PairingDisplayTest, AMissingProgramIsLoggedAndLeavesNoOverlay) {
  // Only the stubs' empty bin/ is searched: an overlay installed on this machine is not found.
  ::setenv("PATH", stubs.bin_dir().c_str(), 1);
  ASSERT_FALSE(std::filesystem::exists(stubs.bin_dir() / "kelvarin-pairing-display"));
  LogCapture log;
  SwayPairingDisplay display;
  const auto handle = display.show("AA:AA:AA:AA:AA:AA", 123456, PairingMethod::Compare);
  EXPECT_EQ(display.overlay_pid(), std::nullopt);
  // The error text is strerror's message followed by the errno value, 2 for ENOENT.
  EXPECT_EQ(log.count("error [kelvarind::pairing_display] Failed to spawn "
                      "'kelvarin-pairing-display' for pairing overlay; pairing will proceed "
                      "without an on-device visual error=No such file or directory (os error 2)"),
            1u);
  log.clear();
  // A handle whose show spawned nothing hides nothing and logs nothing.
  display.hide(handle);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PairingDisplayTest, DroppingTheDisplayKillsAndReapsTheOverlay) {
  // With ignore_term set, the destructor must still leave the pid reaped by the end of the scope.
  stubs.write_stub("kelvarin-pairing-display", {.run_ms = -1, .ignore_term = true});
  std::optional<pid_t> pid;
  {
    SwayPairingDisplay display;
    display.show("AA:AA:AA:AA:AA:AA", 1, PairingMethod::Enter);
    pid = display.overlay_pid();
    ASSERT_TRUE(pid);
    // Waits until the stub has recorded itself, so it is running when the display is destroyed.
    ASSERT_EQ(stubs.wait_for_records("kelvarin-pairing-display").size(), 1u);
  }
  EXPECT_TRUE(reaped(*pid));
}

TEST_F(PairingDisplayTest, AnOverlayThatEndedByItselfIsReapedByTheNextHide) {
  stubs.write_stub("kelvarin-pairing-display", {.exit_code = 3});
  SwayPairingDisplay display;
  const auto handle = display.show("AA:AA:AA:AA:AA:AA", 1, PairingMethod::Enter);
  const auto pid = display.overlay_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(stubs.wait_for_records("kelvarin-pairing-display").size(), 1u);
  // The stub exits with status 3; no longer alive but not reaped means it is a zombie still owned
  // by this process.
  ASSERT_TRUE(wait_until([&] { return !process_alive(*pid); }));  // a zombie now
  EXPECT_FALSE(reaped(*pid));
  LogCapture log;
  // hide must reap the exited child without logging a kill failure.
  display.hide(handle);
  EXPECT_TRUE(reaped(*pid));
  EXPECT_FALSE(log.contains("Failed to kill"));
  EXPECT_TRUE(log.contains("Pairing-display overlay terminated"));
}

// Tied to the daemon, not to the thread that showed it: the overlay stays up until it is hidden.
TEST_F(PairingDisplayTest, TheOverlayOutlivesTheThreadThatStartedIt) {
  stubs.write_stub("kelvarin-pairing-display", {.run_ms = -1});
  SwayPairingDisplay display;
  // Written on the starter thread; join orders that write before the reads below.
  kelvarin_host_api::pairing::PairingDisplayHandle handle = 0;
  std::thread starter([&] { handle = display.show("AA:AA:AA:AA:AA:AA", 1, PairingMethod::Enter); });
  starter.join();
  const auto pid = display.overlay_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_alive(*pid));
  display.hide(handle);
  EXPECT_TRUE(reaped(*pid));
}

}  // namespace
