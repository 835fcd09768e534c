/*
 * Tests the process module: filtering a child's environment through an allow-list, quoting a
 * command line for script, spawning a ManagedProcess in a new session with optional output
 * logging, reporting and reaping exits, signalling a child's group and descendants, and killing by
 * executable name, by snap or flatpak scope through systemctl, and by Steam environment markers.
 * Most tests use StubDir, whose stub programs sit first on PATH and record their argv,
 * environment, ids and descriptors, which the tests read back with records or wait_for_records.
 * LogCapture counts log lines as evidence of which branch ran. Tests that start long-running stubs
 * kill and await them before ending.
 */
#include "kelvarin_host_linux/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "clock_ticks.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

namespace {

using kelvarin_host_linux::tests::boot_ticks_now;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::read_file;
namespace process = kelvarin_host_linux::process;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::outlives_signals_so_far;
using kelvarin_testsupport::stubs::process_alive;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using process::Environment;
using process::ManagedProcess;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// A daemon environment for spawns: stubs first on PATH, plus noise that must not pass.
Environment daemon_env_for(const StubDir& stubs) {
  // Of these, only PATH, HOME and LANG reach a spawned child; the spawn test's record shows
  // SPDLOG_LEVEL and KELVARIN_DATA_DIR filtered out.
  return Environment{{"PATH", stubs.path_with_stubs()},
                     {"HOME", "/home/child"},
                     {"LANG", "C.UTF-8"},
                     {"SPDLOG_LEVEL", "trace"},
                     {"KELVARIN_DATA_DIR", "/secret"}};
}

// Uses a fresh io_context per call so any test can wait without its own loop; on failure it
// records the error and returns a default WaitStatus so the test can go on.
process::WaitStatus await_exit(const ManagedProcess& child) {
  boost::asio::io_context io;
  auto status = run_coroutine(io, child.async_wait());
  EXPECT_TRUE(status.has_value()) << status.error();
  return status.value_or(process::WaitStatus{});
}

// ---------------------------------------------------------------------------------------------
// Environment

TEST(BuildInheritedEnv, KeepsOnlyAllowListedValidVariablesAndLaysEntryVariablesOver) {
  // The lone byte fails the UTF-8 check, so LANG is dropped although its name is on the
  // allow-list.
  const std::string invalid_utf8 = "caf\xe9";
  Environment daemon = {{"PATH", "/usr/bin"},
                        {"HOME", "/home/kid"},
                        {"LANG", invalid_utf8},
                        {"SPDLOG_LEVEL", "debug"},
                        {"LD_PRELOAD", "/tmp/evil.so"},
                        {"WAYLAND_DISPLAY", "wayland-0"},
                        {"__GLX_VENDOR_LIBRARY_NAME", "mesa"}};
  Environment entry = {{"GAME_MODE", "1"}, {"HOME", "/home/game"}};

  // Worked case: HOME /home/kid is replaced by the entry's /home/game; LD_PRELOAD and SPDLOG_LEVEL
  // are dropped as not allowed; LANG is dropped for its encoding; _JAVA_AWT_WM_NONREPARENTING=1
  // and PASSWORD_STORE=gnome are added though neither input set them; the entry-only GAME_MODE
  // passes through.
  EXPECT_EQ(process::build_inherited_env(entry, daemon),
            (Environment{{"PATH", "/usr/bin"},
                         {"HOME", "/home/game"},
                         {"WAYLAND_DISPLAY", "wayland-0"},
                         {"__GLX_VENDOR_LIBRARY_NAME", "mesa"},
                         {"_JAVA_AWT_WM_NONREPARENTING", "1"},
                         {"PASSWORD_STORE", "gnome"},
                         {"GAME_MODE", "1"}}));
}

TEST(BuildInheritedEnv, WaylandDisplayOverrideAndItsPrecedence) {
  struct Case {
    std::string name;
    Environment daemon;
    Environment entry;
    std::optional<std::string> wayland;
  };
  // Precedence traced by the cases: a daemon KELVARIN_WAYLAND_DISPLAY replaces an inherited
  // WAYLAND_DISPLAY even when empty, an entry WAYLAND_DISPLAY beats the override, and with neither
  // set the variable stays absent.
  const std::vector<Case> cases = {
      {"override replaces inherited",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"KELVARIN_WAYLAND_DISPLAY", "wayland-1"}},
       {},
       "wayland-1"},
      {"empty override counts", {{"KELVARIN_WAYLAND_DISPLAY", ""}}, {}, ""},
      {"entry variable wins",
       {{"KELVARIN_WAYLAND_DISPLAY", "wayland-1"}},
       {{"WAYLAND_DISPLAY", "wayland-9"}},
       "wayland-9"},
      {"nothing set", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = process::build_inherited_env(c.entry, c.daemon);
    auto it = env.find("WAYLAND_DISPLAY");
    if (c.wayland) {
      ASSERT_NE(it, env.end()) << c.name;
      EXPECT_EQ(it->second, *c.wayland) << c.name;
    } else {
      EXPECT_EQ(it, env.end()) << c.name;
    }
    // The override variable only feeds WAYLAND_DISPLAY and is never passed on under its own name.
    EXPECT_FALSE(env.contains("KELVARIN_WAYLAND_DISPLAY")) << c.name;
  }
}

TEST(BuildInheritedEnv, AllowListHasItsFortyNineNamesOnce) {
  const auto& names = process::inherited_variable_names();
  // The set counts distinct names, and the two ends pin the list's order at its first and last
  // entries.
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 49u);
  EXPECT_EQ(names.front(), "PATH");
  EXPECT_EQ(names.back(), "GNOME_DESKTOP_SESSION_ID");
}

// ---------------------------------------------------------------------------------------------
// Quoting for script capture

TEST(ShellQuote, QuotesEverythingButPlainWords) {
  // Words built only from letters, digits and / . , + = _ - stay bare; anything else is wrapped in
  // single quotes, including ':' and the empty string. An inner single quote becomes '\'' (close,
  // escaped quote, reopen), and ! is escaped outside the quotes, so x!y becomes 'x'\!'y'. A
  // newline stays literal inside the quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app", "app"},
      {"--flag", "--flag"},
      {"a/b.c,d+e=f_g-1", "a/b.c,d+e=f_g-1"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"x!y", "'x'\\!'y'"},
      {"", "''"},
      {"a:b", "'a:b'"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"`id`", "'`id`'"},
      {"a;b", "'a;b'"},
      {"line\nbreak", "'line\nbreak'"},
      {"\"dq\"", "'\"dq\"'"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(process::shell_quote(input), expected);
}

TEST(ScriptCaptureArgs, RunsTheJoinedLineUnderScriptReturningTheChildStatus) {
  std::vector<std::string> args = {"app", "--flag", "a b", "it's"};
  // The program and its arguments become a single -c string, so each piece is quoted on its own
  // before joining; the log path is the last argument.
  EXPECT_THAT(
      process::script_capture_args(args, "/logs/app.log"),
      ElementsAre("script", "-q", "-e", "-c", "app --flag 'a b' 'it'\\''s'", "/logs/app.log"));
}

// ---------------------------------------------------------------------------------------------
// Starting a child

class SpawnTest : public testing::Test {
 protected:
  StubDir stubs;
};

TEST_F(SpawnTest, ChildGetsExactArgvAndEnvironmentInANewSessionWithNothingInherited) {
  stubs.write_stub("game");
  // A descriptor the daemon forgot to mark close-on-exec must still stay out of the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto workdir = stubs.root() / "work";
  std::filesystem::create_directories(workdir);

  process::SpawnRequest request;
  // A spaced argument and an empty one must arrive unchanged, which holds only if no shell splits
  // the argv on the way.
  request.args = {"game", "--level", "two words", ""};
  request.env = {{"GAME_MODE", "kid"}};
  request.cwd = workdir;
  request.daemon_env = daemon_env_for(stubs);
  auto child = ManagedProcess::spawn(request);
  ::close(leaked);
  ASSERT_TRUE(child.has_value()) << child.error().message;

  auto records = stubs.wait_for_records("game");
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_THAT(record.argv, ElementsAre("game", "--level", "two words", ""));
  // Allow-listed daemon variables, the two fixed additions and the entry's own variable; nothing
  // else from daemon_env_for survives.
  EXPECT_EQ(record.env, (std::map<std::string, std::string>{
                            {"PATH", stubs.path_with_stubs()},
                            {"HOME", "/home/child"},
                            {"LANG", "C.UTF-8"},
                            {"_JAVA_AWT_WM_NONREPARENTING", "1"},
                            {"PASSWORD_STORE", "gnome"},
                            {"GAME_MODE", "kid"},
                        }));
  EXPECT_EQ(record.pid, static_cast<int>(child->pid()));
  // Process group and session both equal the pid, so the child leads a new session; this is what
  // lets group signals later reach its descendants.
  EXPECT_EQ(record.pgid, record.pid);
  EXPECT_EQ(record.sid, record.pid);
  EXPECT_EQ(child->pgid(), child->pid());
  // The test process is the direct parent, which is what allows it to reap the child.
  EXPECT_EQ(record.ppid, static_cast<int>(::getpid()));
  EXPECT_EQ(record.stdin_target, "/dev/null");
  EXPECT_THAT(record.fds, UnorderedElementsAre(0, 1, 2));
  EXPECT_EQ(record.cwd, workdir.string());
  // Without script capture, command() is the program named in the first argument.
  EXPECT_EQ(child->command(), "game");

  auto status = await_exit(*child);
  EXPECT_TRUE(status.exited());
  EXPECT_EQ(status.exit_code(), 0);
}

TEST_F(SpawnTest, OutputGoesToATruncatedLogInADirectoryCreatedForIt) {
  stubs.write_stub("talker", {.stdout_text = "to stdout\n", .stderr_text = "to stderr\n"});
  auto log_path = stubs.root() / "logs" / "sessions" / "talker.log";
  std::filesystem::create_directories(log_path.parent_path());
  // The old file goes with the whole logs directory just below, so spawn has to create sessions
  // and its parent again before opening the log.
  std::ofstream(log_path) << "old content that must go\n";
  std::filesystem::remove_all(stubs.root() / "logs");

  process::SpawnRequest request;
  request.args = {"talker"};
  request.log_path = log_path;
  request.daemon_env = daemon_env_for(stubs);
  auto child = ManagedProcess::spawn(request);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  await_exit(*child);
  // Both streams land in the one file, in the order the stub wrote them.
  EXPECT_EQ(read_file(log_path), "to stdout\nto stderr\n");

  // A second start truncates.
  stubs.write_stub("talker", {.stdout_text = "again\n"});
  // The same request reused: the shorter second output replaces the first run's content entirely.
  auto second = ManagedProcess::spawn(request);
  ASSERT_TRUE(second.has_value());
  await_exit(*second);
  EXPECT_EQ(read_file(log_path), "again\n");
}

// Each log path makes opening fail in a different way, and the child must start anyway with its
// output left as inherited.
TEST_F(SpawnTest, UnopenableLogLeavesOutputInheritedAndStillStarts) {
  stubs.write_stub("game");
  // A directory where the file should be; a plain file where the directory should be.
  auto directory_log = stubs.root() / "a-directory.log";
  std::filesystem::create_directories(directory_log);
  auto blocker = stubs.root() / "not-a-directory";
  std::ofstream(blocker) << "x";
  auto blocked_log = blocker / "sessions" / "game.log";

  // Counts starts so wait_for_records can wait for the n-th record of the same stub across
  // iterations.
  std::size_t started = 0;
  for (const auto& log_path : {directory_log, blocked_log}) {
    LogCapture log;
    process::SpawnRequest request;
    request.args = {"game"};
    request.log_path = log_path;
    request.daemon_env = daemon_env_for(stubs);
    auto child = ManagedProcess::spawn(request);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(stubs.wait_for_records("game", ++started).size(), started);
    await_exit(*child);
    const bool blocked = log_path == blocked_log;
    // Only the blocked path fails to create its directory, since directory_log's parent already
    // exists.
    EXPECT_EQ(
        log.count("warning [kelvarin_host_linux::process] Failed to create log directory path=" +
                  log_path.parent_path().string() + " error="),
        blocked ? 1u : 0u)
        << log_path;
    // The open is tried even when the directory could not be made.
    EXPECT_EQ(
        log.count("warning [kelvarin_host_linux::process] Failed to open log file, inheriting "
                  "output path=" +
                  log_path.string() + " error="),
        1u)
        << log_path;
    // A failed open never logs the redirect message.
    EXPECT_EQ(log.count("Redirecting child output"), 0u) << log_path;
  }
}

TEST_F(SpawnTest, FailedStartsAreReportedWithTheProgramAndTheSystemError) {
  stubs.write_stub("game");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    std::string message;
  };
  // Each failure carries the program name and the system error text with its number; an empty argv
  // fails before any system call.
  const std::vector<Case> cases = {
      {"empty argv", {}, std::nullopt, "Empty argv"},
      {"unknown program",
       {"no-such-program-here"},
       std::nullopt,
       "Failed to spawn no-such-program-here: No such file or directory (os error 2)"},
      {"missing path",
       {"/nonexistent/game"},
       std::nullopt,
       "Failed to spawn /nonexistent/game: No such file or directory (os error 2)"},
      {"missing working directory",
       {"game"},
       stubs.root() / "missing-dir",
       "Failed to spawn game: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    process::SpawnRequest request;
    request.args = c.args;
    request.cwd = c.cwd;
    request.daemon_env = daemon_env_for(stubs);
    auto child = ManagedProcess::spawn(request);
    ASSERT_FALSE(child.has_value()) << c.name;
    EXPECT_EQ(child.error().message, c.message) << c.name;
  }
  // No stub record shows nothing reached the program, including the case where only the working
  // directory was missing.
  EXPECT_TRUE(stubs.records("game").empty());
}

TEST_F(SpawnTest, ScriptCaptureRunsHostileArgumentsVerbatimAndKeepsTheExitCode) {
  stubs.write_stub("snap", {.exit_code = 3, .stdout_text = "snap says hi\n"});
  const std::vector<std::string> hostile = {"snap",
                                            "run",
                                            "app",
                                            "a;touch pwned",
                                            "$(touch pwned)",
                                            "`touch pwned`",
                                            "it's \"quoted\"",
                                            "bang!bang",
                                            "line\nbreak",
                                            "",
                                            "*",
                                            "--flag=x y",
                                            "\\back\\",
                                            "~/tilde",
                                            "$HOME"};
  auto log_path = stubs.root() / "logs" / "snap.log";

  process::SpawnRequest request;
  request.args = hostile;
  request.log_path = log_path;
  request.scope_owner = "app";
  // The working directory is the stub root, so a command that ran "touch pwned" would create the
  // file checked for below.
  request.cwd = stubs.root();
  request.daemon_env = daemon_env_for(stubs);
  // With a log path and a scope owner set, the child runs under script (command() says so), and
  // its arguments travel as one quoted shell line.
  auto child = ManagedProcess::spawn(request);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(child->command(), "script");

  auto status = await_exit(*child);
  EXPECT_TRUE(status.exited());
  // The stub exits with 3, and the status seen here must be that 3, passed back through script.
  EXPECT_EQ(status.exit_code(), 3) << "script must hand back the program's own status";

  auto records = stubs.wait_for_records("snap");
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> expected_argv = hostile;
  // The stub's argv equals the input exactly, so quoting and the shell's unquoting round-trip
  // every case, including the empty argument, the newline and the glob.
  EXPECT_THAT(records[0].argv, ElementsAreArray(expected_argv));
  EXPECT_EQ(records[0].env.at("SHELL"), "/bin/sh");
  // No file means no ;, $( ) or backtick was run by the shell.
  EXPECT_FALSE(std::filesystem::exists(stubs.root() / "pwned"));
  EXPECT_THAT(read_file(log_path), HasSubstr("snap says hi"));
}

// ---------------------------------------------------------------------------------------------
// Exit watching and reaping

TEST_F(SpawnTest, ExitCodesAndSignalsAreReported) {
  stubs.write_stub("exits3", {.exit_code = 3});
  stubs.write_stub("aborts", {.raise_signal = SIGABRT});
  struct Case {
    std::string program;
    bool exited;
    int value;
  };
  // One stub exits with code 3, the other raises SIGABRT; exactly one of exited() and signaled()
  // holds for each.
  for (const auto& c : std::vector<Case>{{"exits3", true, 3}, {"aborts", false, SIGABRT}}) {
    process::SpawnRequest request;
    request.args = {c.program};
    request.daemon_env = daemon_env_for(stubs);
    auto child = ManagedProcess::spawn(request);
    ASSERT_TRUE(child.has_value());
    auto status = await_exit(*child);
    EXPECT_EQ(status.exited(), c.exited) << c.program;
    EXPECT_EQ(status.signaled(), !c.exited) << c.program;
    EXPECT_EQ(c.exited ? status.exit_code() : status.signal(), c.value) << c.program;
    // Reaped once; asking again answers the same status.
    auto again = child->try_wait();
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->raw, status.raw);
  }
}

TEST(ExitStatusOfAWaitStatus, ExitCodeSignalOrMinusOne) {
  using kelvarin_host_api::handle::ExitStatus;
  struct Case {
    int raw;
    ExitStatus expected;
  };
  // The first field holds the exit code from the high byte (0x0300 gives 3); death by signal sets
  // the flag and the signal with no code, and the core-dump bit 0x80 does not change the signal;
  // stopped, continued and unrecognised statuses give -1 with no signal.
  const std::vector<Case> cases = {
      {0x0000, {0, false, std::nullopt}},               // exit 0
      {0x0300, {3, false, std::nullopt}},               // exit 3
      {0xff00, {255, false, std::nullopt}},             // exit 255
      {SIGKILL, {std::nullopt, true, SIGKILL}},         // killed
      {SIGSEGV | 0x80, {std::nullopt, true, SIGSEGV}},  // killed, core dumped
      {0x137f, {-1, false, std::nullopt}},              // stopped by SIGSTOP
      {0xffff, {-1, false, std::nullopt}},              // continued
      {0x007f, {-1, false, std::nullopt}},              // status lost to another reaper
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::to_exit_status(process::WaitStatus{c.raw}), c.expected) << std::hex << c.raw;
}

TEST_F(SpawnTest, ExitIsNoticedPromptlyNotByPolling) {
  // A run time of -1 keeps the stub running until it is signalled.
  stubs.write_stub("sleeper", {.run_ms = -1});
  process::SpawnRequest request;
  request.args = {"sleeper"};
  request.daemon_env = daemon_env_for(stubs);
  auto child = ManagedProcess::spawn(request);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(stubs.wait_for_records("sleeper").size(), 1u);

  boost::asio::io_context io;
  auto body = [&]() -> boost::asio::awaitable<std::chrono::milliseconds> {
    auto pending = child->async_wait();
    ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
    // Timing starts right after the kill, so the latency covers only how long the exit takes to
    // wake the waiting coroutine.
    const auto killed_at = std::chrono::steady_clock::now();
    auto status = co_await std::move(pending);
    EXPECT_TRUE(status.has_value());
    EXPECT_TRUE(status->signaled());
    EXPECT_EQ(status->signal(), SIGKILL);
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed_at);
  };
  auto latency = run_coroutine(io, body());
  // Room for a loaded machine (541 ms seen at a load of 36 on 8 cores for the same wake).
  EXPECT_LT(latency.count(), 1500) << "the exit should wake the loop, not a slow timer";
}

TEST_F(SpawnTest, DroppingAnUnreapedRecordLeavesNoZombie) {
  // The stub is still running when the record is dropped at the end of the block.
  stubs.write_stub("brief", {.run_ms = 200});
  process::SpawnRequest request;
  request.args = {"brief"};
  request.daemon_env = daemon_env_for(stubs);
  int pid = 0;
  {
    auto child = ManagedProcess::spawn(request);
    ASSERT_TRUE(child.has_value());
    pid = static_cast<int>(child->pid());
  }
  // Gone entirely, not a zombie waiting for a parent that forgot it.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// ---------------------------------------------------------------------------------------------
// Signalling a child with its group and descendants

TEST_F(SpawnTest, TerminateReachesTheGroupAndDescendantsThatLeftIt) {
  // Three children in all: two in the child's group and one that left it.
  stubs.write_stub("family", {.run_ms = -1, .children = 2, .detached_children = 1});
  process::SpawnRequest request;
  request.args = {"family"};
  request.daemon_env = daemon_env_for(stubs);
  auto child = ManagedProcess::spawn(request);
  ASSERT_TRUE(child.has_value());
  auto records = stubs.wait_for_records("family");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].children.size(), 3u);

  // The descendant scan finds the detached child too, which a group signal alone would miss.
  EXPECT_THAT(
      process::get_descendant_pids(child->pid()),
      UnorderedElementsAre(records[0].children[0], records[0].children[1], records[0].children[2]));

  LogCapture log;
  // terminate sends SIGTERM twice over: to the process group and to the listed descendants, one
  // log line each.
  child->terminate();
  EXPECT_EQ(log.count("debug [kelvarin_host_linux::process] Sent SIGTERM to process group pgid=" +
                      std::to_string(child->pid())),
            1u);
  EXPECT_EQ(log.count("debug [kelvarin_host_linux::process] Sent SIGTERM to descendant processes "
                      "descendants=["),
            1u);
  auto status = await_exit(*child);
  EXPECT_TRUE(status.signaled());
  EXPECT_EQ(status.signal(), SIGTERM);
  // Each descendant must end, including the one outside the group, and they are polled because
  // they are not this process's children.
  for (int pid : records[0].children)
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << "descendant " << pid;
}

TEST_F(SpawnTest, KillEndsAChildThatIgnoresTerm) {
  // This stub ignores SIGTERM, so only kill can end it.
  stubs.write_stub("stubborn", {.run_ms = -1, .ignore_term = true});
  process::SpawnRequest request;
  request.args = {"stubborn"};
  request.daemon_env = daemon_env_for(stubs);
  auto child = ManagedProcess::spawn(request);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(stubs.wait_for_records("stubborn").size(), 1u);

  child->terminate();
  // Fails if the child died from the TERM alone, which would make the kill below prove nothing.
  EXPECT_TRUE(outlives_signals_so_far(static_cast<int>(child->pid())))
      << "the TERM alone ended the child";
  child->kill();
  auto status = await_exit(*child);
  EXPECT_TRUE(status.signaled());
  EXPECT_EQ(status.signal(), SIGKILL);
  // After the reap, signalling again is harmless and silent: no group, no descendants.
  LogCapture log;
  child->terminate();
  // No line under the module's tag means the post-reap terminate sent no group or descendant
  // signal at all.
  EXPECT_EQ(log.count("[kelvarin_host_linux::process]"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Name kill

TEST(NameKill, ExecutableNameMatchesExactlyNeverByPattern) {
  // comm is the short name and exe_name the executable's base name; renamed has no executable
  // name, and long_name's comm is cut short.
  process::ProcessEntry game{.comm = "game", .exe_name = "game"};
  process::ProcessEntry script{.comm = "run-game.sh", .exe_name = "dash"};
  process::ProcessEntry long_name{.comm = "qemu-system-x86", .exe_name = "qemu-system-x86_64"};
  process::ProcessEntry renamed{.comm = "qemu-system-x86", .exe_name = ""};
  struct Case {
    std::string key;
    const process::ProcessEntry& process;
    bool matches;
  };
  // The key's directory part is dropped, and the rest must equal comm or exe_name exactly.
  // "/usr/games/game" matches, while "gam", "game2" and "g.*" fail, and an empty key never
  // matches. The shortened comm "qemu-system-x86" still matches its own key, but
  // "qemu-system-x86_64" fails against renamed, whose comm is shorter and whose exe_name is empty.
  const std::vector<Case> cases = {
      {"game", game, true},
      {"/usr/games/game", game, true},
      {"gam", game, false},
      {"game2", game, false},
      {"g.*", game, false},
      {"", game, false},
      {"run-game.sh", script, true},
      {"/home/kid/bin/run-game.sh", script, true},
      {"dash", script, true},
      {"qemu-system-x86_64", long_name, true},
      {"qemu-system-x86", long_name, true},
      {"qemu-system-x86_64", renamed, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::executable_name_matches(c.key, c.process), c.matches)
        << c.key << " vs " << c.process.comm << "/" << c.process.exe_name;
}

TEST(NameKill, SelectsOnlyOwnUserLaterStartedUnprotectedProcesses) {
  // A process must belong to uid 1000, start at tick 500 or later, and be outside the protected
  // pids.
  process::NameKillRule rule{.uid = 1000, .not_before_ticks = 500, .protected_pids = {1, 42, 41}};
  auto entry = [](uint32_t pid, uint32_t uid, uint32_t euid, uint64_t ticks) {
    return process::ProcessEntry{.pid = pid,
                                 .ppid = 1,
                                 .real_uid = uid,
                                 .effective_uid = euid,
                                 .start_ticks = ticks,
                                 .comm = "game",
                                 .exe_name = "game"};
  };
  // Tick 500 itself qualifies, so the start-time bound is inclusive. Entry 104 shows that a root
  // effective uid excludes a process even when its real uid matches.
  std::vector<process::ProcessEntry> processes = {
      entry(100, 1000, 1000, 600),  // ours, started after: selected
      entry(101, 1000, 1000, 500),  // started in the session's own tick: selected
      entry(102, 1000, 1000, 499),  // started before the session
      entry(103, 1001, 1001, 600),  // another user
      entry(104, 1000, 0, 600),     // setuid program running as root
      entry(42, 1000, 1000, 600),   // the daemon
      entry(41, 1000, 1000, 600),   // an ancestor of the daemon
  };
  // Passes every filter except the name, so only the name keeps it out.
  processes.push_back(process::ProcessEntry{.pid = 105,
                                            .real_uid = 1000,
                                            .effective_uid = 1000,
                                            .start_ticks = 700,
                                            .comm = "other",
                                            .exe_name = "other"});
  // The result lists pids in scan order.
  EXPECT_THAT(process::select_name_kill_targets("game", processes, rule), ElementsAre(100, 101));
}

TEST(NameKill, DaemonRuleProtectsItselfAndItsAncestors) {
  // A start bound of 0 lets every start time pass, so only the uid and the protected pids can keep
  // a process out.
  auto rule = process::daemon_name_kill_rule(0);
  EXPECT_EQ(rule.uid, ::getuid());
  EXPECT_TRUE(rule.protected_pids.contains(static_cast<uint32_t>(::getpid())));
  EXPECT_TRUE(rule.protected_pids.contains(static_cast<uint32_t>(::getppid())));
  EXPECT_TRUE(rule.protected_pids.contains(1u));

  // A kill key naming this very program or its parent never selects either of them (other
  // copies of this test binary may run beside it and would be fair game).
  auto processes = process::scan_processes();
  for (uint32_t pid : {static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getppid())}) {
    auto me = std::find_if(processes.begin(), processes.end(),
                           [&](const auto& entry) { return entry.pid == pid; });
    ASSERT_NE(me, processes.end());
    // Keying on the process's own executable name would otherwise select it, so only the protected
    // set keeps it out.
    auto targets = process::select_name_kill_targets(me->exe_name, processes, rule);
    EXPECT_THAT(targets, testing::Not(testing::Contains(pid))) << me->exe_name;
  }
}

TEST_F(SpawnTest, NameKillNeverTouchesUnrelatedProcessesOfTheSameUser) {
  // Names of their own: other tests running beside this one start programs too.
  stubs.write_stub("nk-game", {.run_ms = -1});
  stubs.write_stub("nk-gamer", {.run_ms = -1});
  auto env = daemon_env_for(stubs);
  auto start = [&](std::vector<std::string> args) {
    process::SpawnRequest request;
    request.args = std::move(args);
    request.daemon_env = env;
    auto child = ManagedProcess::spawn(std::move(request));
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };

  // Started before the session: same name, same user, must survive.
  auto earlier = start({"nk-game"});
  ASSERT_TRUE(wait_until([&] { return stubs.records("nk-game").size() == 1; }));
  // The session starts in a later clock tick than the earlier process.
  ASSERT_TRUE(wait_until([&] { return boot_ticks_now() > earlier.start_ticks(); }));

  auto session = start({"nk-game"});
  ASSERT_GT(session.start_ticks(), earlier.start_ticks());
  auto same_name_later = start({"nk-game"});
  auto other_name = start({"nk-gamer"});
  // The same program run by another user (only root can start one here).
  const bool as_root = ::geteuid() == 0;
  std::optional<ManagedProcess> other_user;
  // setpriv runs the same stub as uid and gid 65534, which only root may do.
  if (as_root)
    other_user = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        (stubs.bin_dir() / "nk-game").string()});
  // Three or four copies of nk-game, depending on whether the other-user copy could start.
  const std::size_t expected_games = as_root ? 4 : 3;
  ASSERT_TRUE(wait_until([&] { return stubs.records("nk-game").size() == expected_games; }));
  ASSERT_EQ(stubs.wait_for_records("nk-gamer").size(), 1u);

  // The rule's start bound is the session's own start, so the session and later copies qualify and
  // the earlier one does not.
  auto rule = process::daemon_name_kill_rule(session.start_ticks());
  LogCapture log;
  // The return is true when at least one process was signalled, and false with a debug line when
  // none matched, as the unmatched name shows.
  EXPECT_TRUE(process::kill_by_command("nk-game", SIGKILL, rule));
  EXPECT_EQ(log.count("info [kelvarin_host_linux::process] Killed processes by command name "
                      "command=nk-game signal=KILL"),
            1u);
  // nk-gamer starts with the key's letters but fails the exact match, so it stays alive.
  EXPECT_FALSE(process::kill_by_command("nk-nothing", SIGTERM, rule));
  EXPECT_EQ(log.count("debug [kelvarin_host_linux::process] No processes found matching command "
                      "name command=nk-nothing"),
            1u);

  boost::asio::io_context io;
  // Counts as killed only when the status says death by SIGKILL.
  auto killed = [&](ManagedProcess& child) {
    auto status = run_coroutine(io, child.async_wait());
    return status.has_value() && status->signaled() && status->signal() == SIGKILL;
  };
  EXPECT_TRUE(killed(session));
  EXPECT_TRUE(killed(same_name_later));
  EXPECT_TRUE(process_alive(earlier.pid()));
  EXPECT_TRUE(process_alive(other_name.pid()));
  if (other_user) {
    EXPECT_TRUE(process_alive(other_user->pid()));
  }
  EXPECT_TRUE(process_alive(::getpid()));

  // Kills and reaps the survivors so no stub outlives the test.
  for (auto* child : {&earlier, &other_name}) {
    child->kill();
    run_coroutine(io, child->async_wait());
  }
  if (other_user) {
    other_user->kill();
    run_coroutine(io, other_user->async_wait());
  }
}

// ---------------------------------------------------------------------------------------------
// Scopes

class ScopeKillTest : public testing::Test {
 protected:
  void SetUp() override {
    slice = stubs.root() / "app.slice";
    // Decoys for owner foo: bar-42 is another app of the same snap, foobar shares the letters,
    // snap.foo.foo-7 lacks the .scope suffix, and GameEditor begins with the Game app id.
    for (auto name :
         {"snap.foo.foo-42.scope", "snap.foo.foo-43.scope", "snap.foo.bar-42.scope",
          "snap.foobar.foobar-1.scope", "snap.foo.foo-7", "app-flatpak-org.example.Game-99.scope",
          "app-flatpak-org.example.GameEditor-3.scope"})
      std::filesystem::create_directories(slice / name);
    settings.app_slice_dir = slice;
    // Commands run with only this PATH, so the systemctl stub is found first.
    settings.command_env = {{"PATH", stubs.path_with_stubs()}};
  }

  std::vector<std::vector<std::string>> systemctl_calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& record : stubs.records("systemctl")) calls.push_back(record.argv);
    // Sorted because the order of scope directories in a listing is not fixed.
    std::sort(calls.begin(), calls.end());
    return calls;
  }

  StubDir stubs;
  std::filesystem::path slice;
  process::ScopeKillSettings settings;
};

TEST_F(ScopeKillTest, SignalsOnlyTheOwnersScopesWithTheGivenSignal) {
  stubs.write_stub("systemctl");
  LogCapture log;
  // With the prefix "snap.foo.foo-" and the .scope suffix, only foo-42 and foo-43 qualify, each
  // getting its own systemctl call.
  EXPECT_TRUE(process::kill_snap_cgroup("foo", SIGTERM, settings));
  EXPECT_THAT(
      systemctl_calls(),
      ElementsAre(
          ElementsAre("systemctl", "--user", "kill", "--signal=TERM", "snap.foo.foo-42.scope"),
          ElementsAre("systemctl", "--user", "kill", "--signal=TERM", "snap.foo.foo-43.scope")));
  // The substring "scope=snap.foo.foo-4" matches both per-scope lines.
  EXPECT_EQ(log.count("Sent SIGTERM to snap scope via systemctl scope=snap.foo.foo-4"), 2u);
  EXPECT_EQ(log.count("Sent SIGTERM to snap scope(s) via systemctl snap=foo"), 1u);
  EXPECT_EQ(log.count("Killed"), 0u) << "a TERM is not reported as a kill";

  // The same scopes under KILL are logged as kills, one line per scope plus a summary.
  EXPECT_TRUE(process::kill_snap_cgroup("foo", SIGKILL, settings));
  EXPECT_EQ(log.count("Killed snap scope via systemctl SIGKILL scope=snap.foo.foo-42.scope"), 1u);
  EXPECT_EQ(log.count("Killed snap scope via systemctl SIGKILL scope=snap.foo.foo-43.scope"), 1u);
  EXPECT_EQ(log.count("Killed snap scope(s) via systemctl SIGKILL snap=foo"), 1u);
}

TEST_F(ScopeKillTest, FlatpakScopesMatchTheWholeAppId) {
  stubs.write_stub("systemctl");
  LogCapture log;
  // The prefix ends in '-', so "app-flatpak-org.example.GameEditor-3.scope" does not match
  // "app-flatpak-org.example.Game-".
  EXPECT_TRUE(process::kill_flatpak_cgroup("org.example.Game", SIGKILL, settings));
  EXPECT_THAT(systemctl_calls(),
              ElementsAre(ElementsAre("systemctl", "--user", "kill", "--signal=KILL",
                                      "app-flatpak-org.example.Game-99.scope")));
  EXPECT_EQ(log.count("Killed flatpak scope via systemctl SIGKILL "
                      "scope=app-flatpak-org.example.Game-99.scope"),
            1u);
  EXPECT_EQ(log.count("Killed flatpak scope(s) via systemctl SIGKILL app_id=org.example.Game"), 1u);
}

TEST_F(ScopeKillTest, NothingKilledWhenSystemctlFailsOrNoScopeOrNoSlice) {
  stubs.write_stub("systemctl", {.exit_code = 1, .stderr_text = "Failed to kill unit\n"});
  LogCapture log;
  EXPECT_FALSE(process::kill_snap_cgroup("foo", SIGKILL, settings));
  // Both scopes are still tried after the first fails, giving two systemctl records.
  EXPECT_EQ(stubs.records("systemctl").size(), 2u);
  EXPECT_EQ(log.count("warning [kelvarin_host_linux::process] systemctl kill command failed "
                      "scope=snap.foo.foo-42.scope stderr=Failed to kill unit"),
            1u);
  // When every systemctl call fails, the result is false and the summary line says no scope was
  // found.
  EXPECT_EQ(log.count("debug [kelvarin_host_linux::process] No snap scope found to kill snap=foo"),
            1u);

  // An unknown app id matches no directory, so no systemctl call is made.
  EXPECT_FALSE(process::kill_flatpak_cgroup("org.absent.App", SIGKILL, settings));
  EXPECT_EQ(log.count("No flatpak scope found to kill app_id=org.absent.App"), 1u);
  // A missing slice directory ends the search before any scope is listed.
  settings.app_slice_dir = stubs.root() / "no-such-slice";
  EXPECT_FALSE(process::kill_snap_cgroup("foo", SIGKILL, settings));
  EXPECT_EQ(log.count("debug [kelvarin_host_linux::process] Snap cgroup base path doesn't exist "
                      "path=" +
                      settings.app_slice_dir.string()),
            1u);
  // Still two records: neither of the last two calls ran systemctl.
  EXPECT_EQ(stubs.records("systemctl").size(), 2u);
}

TEST(ScopePaths, DefaultSliceIsTheUsersApplicationSlice) {
  auto uid = std::to_string(::getuid());
  EXPECT_EQ(process::default_app_slice_dir(),
            "/sys/fs/cgroup/user.slice/user-" + uid + ".slice/user@" + uid + ".service/app.slice");
  // The snap prefix repeats the name as snap.<name>.<name>-, and the flatpak prefix carries the
  // whole dotted app id followed by '-'.
  EXPECT_EQ(process::snap_scope_prefix("steam"), "snap.steam.steam-");
  EXPECT_EQ(process::flatpak_scope_prefix("com.google.Chrome"), "app-flatpak-com.google.Chrome-");
}

// ---------------------------------------------------------------------------------------------
// Steam

TEST(SteamEnviron, MatchesOnlyTheExactMarkers) {
  using namespace std::string_literals;
  // Entries are NUL-separated. The names SteamAppId, SteamAppID and STEAM_APP_ID match when the
  // value is exactly the decimal id, even as the last entry with no trailing NUL. A longer number,
  // a lowercase name, another name or a trailing space fails, and empty input matches nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HOME=/h\0SteamAppId=570\0"s, true},  {"SteamAppID=570"s, true},
      {"A=1\0STEAM_APP_ID=570\0B=2"s, true}, {"SteamAppId=5700\0"s, false},
      {"steamappid=570\0"s, false},          {"OTHER=570\0"s, false},
      {"SteamAppId=570 \0"s, false},         {""s, false},
  };
  for (const auto& [environ_bytes, expected] : cases)
    EXPECT_EQ(process::environ_names_steam_app(environ_bytes, 570), expected) << environ_bytes;
}

TEST_F(SpawnTest, SteamGameProcessesAreFoundByTheirEnvironmentAndKilled) {
  stubs.write_stub("game", {.run_ms = -1});
  auto env = daemon_env_for(stubs);
  auto start = [&](Environment entry_env) {
    process::SpawnRequest request;
    request.args = {"game"};
    request.env = std::move(entry_env);
    request.daemon_env = env;
    auto child = ManagedProcess::spawn(std::move(request));
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  const uint32_t app_id = 3'999'570;  // unlikely to be running on the test machine
  auto game = start({{"SteamAppId", std::to_string(app_id)}});
  // The value here is the id with an extra 0, which must not match, as in the 5700 case.
  auto other = start({{"SteamAppId", std::to_string(app_id) + "0"}});
  ASSERT_EQ(stubs.wait_for_records("game", 2).size(), 2u);

  // Only the exact-id child is found among same-named stubs.
  EXPECT_THAT(process::find_steam_game_pids(app_id), ElementsAre(game.pid()));
  EXPECT_TRUE(process::kill_steam_game_processes(app_id, SIGKILL));
  boost::asio::io_context io;
  auto status = run_coroutine(io, game.async_wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled());
  EXPECT_TRUE(process_alive(other.pid()));
  // Once the game is reaped, nothing carries the id, so the second call kills nothing and returns
  // false.
  EXPECT_FALSE(process::kill_steam_game_processes(app_id, SIGKILL));
  other.kill();
  run_coroutine(io, other.async_wait());
}

TEST_F(SpawnTest, SteamWebhelperIsFoundByItsShortName) {
  // Another test run on this machine could have one; the check is only meaningful without.
  if (process::steam_webhelper_running()) GTEST_SKIP() << "a steamwebhelper already runs";
  stubs.write_stub("steamwebhelper", {.run_ms = -1});
  process::SpawnRequest request;
  request.args = {"steamwebhelper"};
  request.daemon_env = daemon_env_for(stubs);
  auto helper = ManagedProcess::spawn(request);
  ASSERT_TRUE(helper.has_value());
  // Polled because the stub needs time to start before its short name shows in the process table.
  EXPECT_TRUE(wait_until([] { return process::steam_webhelper_running(); }));
  helper->kill();
  boost::asio::io_context io;
  run_coroutine(io, helper->async_wait());
}

}  // namespace
