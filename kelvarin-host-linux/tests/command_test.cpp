#include "kelvarin_host_linux/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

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

TEST_F(CommandTest, AHangingCommandIsKilledWithItsGroupAtTheTimeLimit) {
  stubs.write_stub("systemctl", {.run_ms = -1, .children = 1});
  const auto started = std::chrono::steady_clock::now();
  auto result = command::run({"systemctl"}, env, std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, command::CommandError::Kind::timed_out);
  EXPECT_LT(took, std::chrono::seconds(10));

  auto records = stubs.wait_for_records("systemctl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(process_alive(records[0].pid));
  ASSERT_EQ(records[0].children.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !process_alive(records[0].children[0]); }));
}

TEST_F(CommandTest, AMissingProgramIsAStartFailure) {
  auto result = command::run({"no-such-tool"}, env, std::chrono::seconds(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, command::CommandError::Kind::start_failed);
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

}  // namespace
