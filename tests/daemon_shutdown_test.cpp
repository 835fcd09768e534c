// SIGTERM, SIGINT and SIGHUP each end the daemon in order, with a running
// session stopped and its time counted.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon_fixture.h"

namespace kelvarind_e2e {
namespace {

class DaemonShutdown : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonShutdown, StopsTheSessionLogsOutAndRecordsTheStopLast) {
  const int signal_number = GetParam();
  const std::string name = signal_number == SIGTERM  ? "SIGTERM"
                           : signal_number == SIGINT ? "SIGINT"
                                                     : "SIGHUP";
  const auto program = tree.private_program("/bin/sleep");
  const auto logout_file = tree.root() / "swaymsg.args";
  tree.write_script("swaymsg", "echo \"$@\" >> " + logout_file.string());
  start(std::string(kServiceHeader) +
        program_entry("long", program, {"60"},
                      "limits = { max_run_seconds = 60 }\n"
                      "warnings = [ { seconds_before = 58, severity = \"info\" } ]"));
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "long"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  // Two seconds into the session, as the warning shows.
  client->events_until("warning_issued");
  ASSERT_EQ(pids_running(program).size(), 1u);

  daemon->signal(signal_number);
  ASSERT_TRUE(daemon->wait_for_log("Received " + name + ", shutting down gracefully"));
  daemon->signal(SIGTERM);  // a second signal during shutdown changes nothing
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << daemon->err();
  EXPECT_TRUE(client->wait_closed());

  const int received = line_of("Received " + name + ", shutting down gracefully");
  const int shutting = line_of("Shutting down kelvarind");
  const int stopping = line_of("Stopping active session");
  const int complete = line_of("Shutdown complete");
  EXPECT_GE(received, 0) << daemon->out();
  EXPECT_LT(received, shutting);
  EXPECT_LT(shutting, stopping);
  EXPECT_LT(stopping, complete);
  EXPECT_EQ(count_of(daemon->out(), "shutting down gracefully"), 1u) << daemon->out();

  EXPECT_TRUE(pids_running(program).empty());
  std::ifstream logout(logout_file);
  std::string logout_args;
  std::getline(logout, logout_args);
  EXPECT_EQ(logout_args, "exit");

  auto records = audit_records(tree.db_path());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back()["type"], "service_stopped");
  const auto& ended = records[records.size() - 2];
  EXPECT_EQ(ended["type"], "session_ended");
  EXPECT_EQ(ended["reason"], json({{"type", "service_shutdown"}}));
  auto usage = usage_rows(tree.db_path());
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].entry_id, "long");
  EXPECT_GE(usage[0].seconds, 2);
  // The socket file went with the daemon.
  EXPECT_FALSE(std::filesystem::exists(tree.socket_path()));
}

// Signals that keep coming while the daemon tears down must not cut the
// tear-down short (the process killed by the last of them, its socket file
// left behind).
TEST_F(DaemonTest, SignalsDuringTheTearDownChangeNothing) {
  start(std::string(kServiceHeader) + program_entry("one", "/bin/true", {}));
  daemon->signal(SIGTERM);
  ASSERT_TRUE(daemon->wait_for_log("Received SIGTERM, shutting down gracefully"));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (daemon->running() && std::chrono::steady_clock::now() < deadline) {
    daemon->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, std::nullopt})) << daemon->err();
  EXPECT_TRUE(daemon->wait_for_log("Shutdown complete"));
  EXPECT_FALSE(std::filesystem::exists(tree.socket_path()));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonShutdown, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           return info.param == SIGTERM  ? std::string("SIGTERM")
                                  : info.param == SIGINT ? std::string("SIGINT")
                                                         : std::string("SIGHUP");
                         });

}  // namespace
}  // namespace kelvarind_e2e

namespace kelvarind_e2e {
namespace {

using DaemonHttpShutdown = DaemonTest;

TEST_F(DaemonHttpShutdown, HttpServerRunsAndIsDrainedBeforeTheStopIsRecorded) {
  tree.write_script("swaymsg", "exit 0");
  start(std::string(kServiceHeader) +
        "[service.management_api]\nenabled = true\nbind = \"127.0.0.1\"\nport = 0\n");
  ASSERT_TRUE(daemon->wait_for_log("Management HTTP API listening"));
  daemon->signal(SIGTERM);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << daemon->err();
  const int drained = line_of("HTTP server drained");
  EXPECT_GE(drained, 0) << daemon->out();
  EXPECT_LT(line_of("Shutting down kelvarind"), drained);
  EXPECT_LT(drained, line_of("Shutdown complete"));
  EXPECT_EQ(audit_types(tree.db_path()).back(), "service_stopped");
}

}  // namespace
}  // namespace kelvarind_e2e
