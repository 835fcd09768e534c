#include "kelvarin_host_linux/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/runtime/loop_thread_check.h"

namespace {

namespace command = kelvarin_host_linux::command;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::process_alive;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using testing::ElementsAre;

class CommandTest : public testing::Test {
 protected:
  StubDir stubs;
  kelvarin_host_linux::process::Environment env{{"PATH", stubs.path_with_stubs()},
                                                {"ONLY", "this"}};

  // The one run of the stub `name` that started one child: it and its child are gone.
  void expect_gone_with_its_child(const std::string& name) {
    auto records = stubs.wait_for_records(name);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(process_alive(records[0].pid));
    ASSERT_EQ(records[0].children.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return !process_alive(records[0].children[0]); }));
  }
};

TEST_F(CommandTest, CollectsOutputStatusAndRunsWithExactlyTheGivenEnvironment) {
  stubs.write_stub("swaymsg", {.exit_code = 2, .stdout_text = "[{}]", .stderr_text = "oops\n"});
  auto result = command::run({"swaymsg", "-t", "get_tree"}, env, std::chrono::seconds(20));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->success());
  EXPECT_TRUE(result->status.exited());
  EXPECT_EQ(result->status.exit_code(), 2);
  EXPECT_EQ(result->out, "[{}]");
  EXPECT_EQ(result->err, "oops\n");

  auto records = stubs.wait_for_records("swaymsg");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].argv, ElementsAre("swaymsg", "-t", "get_tree"));
  EXPECT_EQ(records[0].env, (std::map<std::string, std::string>(env.begin(), env.end())));
  EXPECT_EQ(records[0].pgid, records[0].pid);
  EXPECT_EQ(records[0].stdin_target, "/dev/null");
}

// Running a command to its end waits: on the daemon's marked loop thread that is a
// programming error, told and stopped; starting a child there waits for no command and
// goes on.
TEST_F(CommandTest, WaitingForACommandOnTheLoopThreadIsStopped) {
  if (!kelvarin_util::runtime::thread_checks_enabled())
    GTEST_SKIP() << "built without thread checks (NDEBUG set, KELVARIN_THREAD_CHECKS off)";
  stubs.write_stub("swaymsg", {});
  EXPECT_DEATH(
      {
        const kelvarin_util::runtime::LoopThreadMark loop;
        (void)command::run({"swaymsg", "exit"}, env, std::chrono::seconds(20));
      },
      "command::run_chains called on the loop thread");
  const kelvarin_util::runtime::LoopThreadMark loop;
  auto started = command::start_tied({"swaymsg", "exit"}, env);
  ASSERT_TRUE(started.has_value());
  int status = 0;
  EXPECT_EQ(::waitpid(*started, &status, 0), *started);
}

TEST_F(CommandTest, AHangingCommandIsKilledWithItsGroupAtTheTimeLimit) {
  stubs.write_stub("systemctl", {.run_ms = -1, .children = 1});
  const auto started = std::chrono::steady_clock::now();
  auto result = command::run({"systemctl"}, env, std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, command::CommandError::Kind::timed_out);
  EXPECT_LT(took, std::chrono::seconds(10));

  expect_gone_with_its_child("systemctl");
}

TEST_F(CommandTest, AMissingProgramIsAStartFailure) {
  auto result = command::run({"no-such-tool"}, env, std::chrono::seconds(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, command::CommandError::Kind::start_failed);
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

// Several commands at once: each result in its place, each command's own outcome, one time
// limit for all counted from their common start (two that hang end together, not one after
// the other).
TEST_F(CommandTest, RunAllAnswersEachCommandsOwnOutcomeInOrder) {
  stubs.write_stub("swaymsg", {.exit_code = 0, .run_ms = 200, .stdout_text = "[{}]"});
  stubs.write_stub("systemctl", {.run_ms = -1, .children = 1});
  stubs.write_stub("xdg-open", {.exit_code = 3, .stderr_text = "no\n"});
  stubs.write_stub("pactl", {.run_ms = -1});
  const auto started = std::chrono::steady_clock::now();
  auto results = command::run_all({{{"swaymsg", "-t", "get_outputs"}, env},
                                   {{"no-such-tool"}, env},
                                   {{"systemctl"}, env},
                                   {{"xdg-open", "x"}, env},
                                   {{"pactl"}, env}},
                                  std::chrono::milliseconds(1500));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(results.size(), 5u);

  ASSERT_TRUE(results[0].has_value()) << results[0].error().message;
  EXPECT_TRUE(results[0]->success());
  EXPECT_EQ(results[0]->out, "[{}]");

  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().kind, command::CommandError::Kind::start_failed);
  EXPECT_EQ(results[1].error().message, "No such file or directory (os error 2)");

  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(results[2].error().kind, command::CommandError::Kind::timed_out);
  EXPECT_EQ(results[2].error().message, "timed out after 1500 ms");

  ASSERT_TRUE(results[3].has_value()) << results[3].error().message;
  EXPECT_EQ(results[3]->status.exit_code(), 3);
  EXPECT_EQ(results[3]->err, "no\n");

  ASSERT_FALSE(results[4].has_value());
  EXPECT_EQ(results[4].error().kind, command::CommandError::Kind::timed_out);
  // One limit for both hanging commands: well under two limits in a row.
  EXPECT_LT(took, std::chrono::milliseconds(2900));

  // The one that hung is gone with its group.
  expect_gone_with_its_child("systemctl");
}

// Runs `start` in a forked process that is killed outright (SIGKILL) once `start` has written
// its child's pid to the file it is given (in a thread, as `start` may block); true when that
// child is then gone.
bool dies_with_a_killed_owner(const std::function<void(const std::filesystem::path&)>& start) {
  kelvarin_testsupport::TempDir dir;
  const auto pid_file = dir.path() / "child.pid";
  const pid_t owner = ::fork();
  if (owner < 0) return false;
  if (owner == 0) {
    std::thread([&] { start(pid_file); }).detach();
    ::pause();
    ::_exit(1);
  }
  pid_t child = -1;
  const bool written = wait_until([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> child) && child > 0;
  }, std::chrono::seconds(20));
  ::kill(owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
  if (!written) {
    ADD_FAILURE() << "the owner started no child";
    return false;
  }
  return wait_until([&] { return !process_alive(child); }, std::chrono::seconds(20));
}

// A tied child lives as long as the process that started it, not the thread, and ends with that
// process however it ends - also when it ignores SIGTERM.
TEST(TiedChild, OutlivesTheStartingThreadAndDiesWithTheProcess) {
  const kelvarin_host_linux::process::Environment env{{"PATH", "/usr/bin:/bin"}};
  const std::vector<std::string> stubborn = {"sh", "-c", "trap '' TERM; exec sleep 600"};
  std::expected<pid_t, int> from_thread = std::unexpected(0);
  std::thread([&] { from_thread = command::start_tied(stubborn, env); }).join();
  ASSERT_TRUE(from_thread.has_value());
  EXPECT_TRUE(process_alive(*from_thread)) << "the starting thread's end leaves it running";
  ::kill(*from_thread, SIGKILL);
  int status = 0;
  ::waitpid(*from_thread, &status, 0);

  // In a process of its own that is then killed outright.
  EXPECT_TRUE(dies_with_a_killed_owner([&](const std::filesystem::path& pid_file) {
    auto started = command::start_tied(stubborn, env);
    if (started) std::ofstream(pid_file) << *started << "\n";
  }));
}

// A short command is tied too: a daemon killed while it waits for one leaves nothing behind
// (the time limit has nobody left to enforce it).
TEST(TiedChild, ACommandDiesWithTheProcessRunningIt) {
  const kelvarin_host_linux::process::Environment env{{"PATH", "/usr/bin:/bin"}};
  EXPECT_TRUE(dies_with_a_killed_owner([&](const std::filesystem::path& pid_file) {
    (void)command::run({"sh", "-c", "trap '' TERM; echo $$ > " + pid_file.string() +
                                        "; exec sleep 600"},
                       env, std::chrono::seconds(600));
  }));
}

}  // namespace
