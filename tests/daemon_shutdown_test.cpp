// SIGTERM, SIGINT and SIGHUP each end the daemon in order, with a running
// session stopped and its time counted.

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <random>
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

namespace kelvarind_e2e {
namespace {

// Whether a thread of the process holds SIGTERM blocked: the daemon's first step (the loop
// thread takes the signal again once it can handle it; every other thread keeps it blocked).
bool holds_sigterm_blocked(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("SigBlk:") && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1u)
        return true;
    }
  }
  return false;
}

// A daemon on `tree`'s configuration, socket and data directory.
DaemonProcess start_daemon(const DaemonTree& tree) {
  return DaemonProcess(KELVARIND_BINARY,
                       {"--config", tree.config_path().string(), "--socket",
                        tree.socket_path().string(), "--data-dir", tree.data_dir().string()},
                       daemon_environment(tree), tree.root());
}

// A stop request at any moment of the start - while the configuration is
// read, the store opened, the devices probed, or once the socket listens -
// ends the daemon in order: status 0, the stop recorded last when the start
// was recorded, no socket file left.
TEST(DaemonStartupSignal, SignalAtAnyMomentOfTheStartEndsItInOrder) {
  const std::string config = std::string(kServiceHeader) + program_entry("one", "/bin/true", {});
  // How long a start takes here, from the blocked signals to the listening
  // socket: the rounds spread their signals over that span and a bit beyond.
  std::chrono::microseconds span{};
  {
    DaemonTree tree;
    tree.write_config(config);
    DaemonProcess daemon = start_daemon(tree);
    ASSERT_TRUE(kelvarin_testsupport::wait_until(
        [&] { return holds_sigterm_blocked(daemon.pid()) || !daemon.running(); }, kPatience));
    const auto blocked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.wait_for_log("IPC server started")) << daemon.out();
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 blocked_at);
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait_exit().has_value());
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " span_us " + std::to_string(span.count()));
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  constexpr int kRounds = 20;
  int stopped_before_running = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Stratified: round r falls in its own slice of the span (with 30% more
    // at the end), at a random place inside it.
    const double slice = 1.3 * static_cast<double>(span.count()) / kRounds;
    std::uniform_real_distribution<double> within(0.0, slice);
    const auto delay =
        std::chrono::microseconds(static_cast<long>(round * slice + within(random)));
    DaemonTree tree;
    tree.write_config(config);
    DaemonProcess daemon = start_daemon(tree);
    ASSERT_TRUE(kelvarin_testsupport::wait_until(
        [&] { return holds_sigterm_blocked(daemon.pid()) || !daemon.running(); }, kPatience));
    std::this_thread::sleep_for(delay);
    daemon.signal(signals[round % 3]);
    auto status = daemon.wait_exit();
    ASSERT_TRUE(status.has_value()) << daemon.out();
    EXPECT_EQ(*status, (ExitStatus{0, std::nullopt})) << daemon.out() << daemon.err();
    EXPECT_EQ(daemon.err(), "");
    EXPECT_NE(daemon.out().find("Shutdown complete"), std::string::npos) << daemon.out();
    if (daemon.out().find("Service running") == std::string::npos) ++stopped_before_running;
    EXPECT_FALSE(std::filesystem::exists(tree.socket_path()));
    if (std::filesystem::exists(tree.db_path())) {
      const auto types = audit_types(tree.db_path());
      if (!types.empty()) {
        EXPECT_EQ(types.front(), "service_started");
        EXPECT_EQ(types.back(), "service_stopped") << json(types).dump();
        EXPECT_EQ(std::count(types.begin(), types.end(), "service_stopped"), 1);
      }
    }
  }
  // The spread reached into the start itself (not only the running loop).
  EXPECT_GT(stopped_before_running, 0);
}

}  // namespace
}  // namespace kelvarind_e2e
