// A crash of the daemon never gives the child unlimited, uncounted time: a
// session whose daemon was killed is stopped and recorded by the next start.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "daemon_fixture.h"
#include "kelvarin_util/time.h"

namespace kelvarind_e2e {
namespace {

class DaemonCrash : public DaemonTest {
 protected:
  ~DaemonCrash() override {
    // Whatever a failed test left running.
    for (const auto& program : programs_) {
      for (int pid : pids_running(program)) ::kill(pid, SIGKILL);
    }
  }
  std::filesystem::path program(const std::filesystem::path& system_program) {
    programs_.push_back(tree.private_program(system_program));
    return programs_.back();
  }
  std::vector<std::filesystem::path> programs_;
};

TEST_F(DaemonCrash, KilledMidSessionThenRestartedSettlesTheSession) {
  const auto shell = program("/bin/sh");
  const auto sleeper = program("/bin/sleep");
  // The entry's program has a child of its own: the group and its
  // descendants must go, not just the program.
  const std::string config =
      std::string(kServiceHeader) +
      program_entry("crashy", shell, {"-c", sleeper.string() + " 600 & wait"},
                    "limits = { max_run_seconds = 600, cooldown_seconds = 0 }");
  start(config);
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "crashy"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string session_id = launched["result"]["ok"]["Approved"]["session_id"];
  const auto launched_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return pids_running(sleeper).size() == 1; }, kPatience));
  // Some time for the child, so that there is something to count.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return std::chrono::steady_clock::now() - launched_at >= std::chrono::seconds(2); },
      kPatience));

  client.reset();
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  // What the crash left: the program runs on, unsupervised.
  ASSERT_EQ(pids_running(shell).size(), 1u);
  ASSERT_EQ(pids_running(sleeper).size(), 1u);
  EXPECT_TRUE(usage_rows(tree.db_path()).empty());

  start(config);
  // Stopped before the socket listened: both processes are gone.
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return pids_running(shell).empty(); }, kPatience));
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return pids_running(sleeper).empty(); }, kPatience));
  const int settled = line_of("Settled a session left running by an earlier run entry_id=crashy");
  ASSERT_GE(settled, 0) << daemon->out();
  EXPECT_LT(settled, line_of("IPC server started"));
  EXPECT_NE(daemon->log_lines()[settled].find("WARN"), std::string::npos)
      << daemon->log_lines()[settled];
  EXPECT_NE(daemon->log_lines()[settled].find("program_was_running=true"), std::string::npos);

  // Its time is counted for today...
  const auto usage = usage_rows(tree.db_path());
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].entry_id, "crashy");
  EXPECT_EQ(usage[0].day, kelvarin_util::time::now().date.to_string());
  EXPECT_GE(usage[0].seconds, 2);
  EXPECT_LE(usage[0].seconds, 120);
  // ... and recorded: the second start's records, in order, with the
  // recovered end after policy_loaded.
  const auto records = audit_records(tree.db_path());
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(r["type"]);
  const auto second_start = std::find(types.rbegin(), types.rend(), "service_started");
  ASSERT_NE(second_start, types.rend());
  const std::size_t from = types.size() - 1 - (second_start - types.rbegin());
  ASSERT_GE(types.size(), from + 3) << json(types).dump();
  EXPECT_EQ(types[from + 1], "policy_loaded");
  EXPECT_EQ(types[from + 2], "session_ended");
  EXPECT_EQ(records[from + 2]["session_id"], session_id);
  EXPECT_EQ(records[from + 2]["reason"], json({{"type", "service_shutdown"}}));

  // Nothing runs any more, and the entry starts once again.
  client = subscriber();
  EXPECT_EQ(client->call("service_state")["result"]["ok"]["current_session"], nullptr);
  auto again = client->call("launch", {{"id", "crashy"}});
  ASSERT_TRUE(again["result"]["ok"].contains("Approved")) << again.dump();
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return pids_running(sleeper).size() == 1; }, kPatience));
  EXPECT_EQ(pids_running(shell).size(), 1u);
}

}  // namespace
}  // namespace kelvarind_e2e

namespace kelvarind_e2e {
namespace {

// A crash anywhere around a launch - before its answer, right as it comes,
// a few milliseconds later - leaves nothing running after the next start,
// and every session that was begun is settled then.
TEST_F(DaemonCrash, KilledAroundALaunchLeavesNoProgramAndNoUnsettledSession) {
  const auto shell = program("/bin/sh");
  const auto sleeper = program("/bin/sleep");
  const std::string config =
      std::string(kServiceHeader) +
      program_entry("crashy", shell, {"-c", sleeper.string() + " 600 & wait"},
                    "limits = { max_run_seconds = 600, cooldown_seconds = 0 }");
  struct When {
    std::string name;
    // <0: the request sent, the answer not awaited; else ms after the answer.
    int after_reply_ms;
    bool wait_for_program = false;  // (before the answer) until the program runs
  };
  const std::vector<When> moments = {
      {"right after the request", -1},
      {"once the program runs, answer unread", -1, true},
      {"as the answer comes", 0},
      {"5 ms after the answer", 5},
      {"50 ms after the answer", 50},
  };
  constexpr int kRounds = 3;
  start(config);
  for (const auto& when : moments) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(when.name + ", round " + std::to_string(round));
      auto client = std::make_unique<IpcClient>(tree.socket_path());
      if (when.after_reply_ms < 0) {
        client->send("launch", {{"id", "crashy"}});
        if (when.wait_for_program) {
          ASSERT_TRUE(kelvarin_testsupport::wait_until(
              [&] { return !pids_running(sleeper).empty(); }, kPatience));
        }
      } else {
        auto launched = client->call("launch", {{"id", "crashy"}});
        ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
        if (when.after_reply_ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(when.after_reply_ms));
      }
      daemon->signal(SIGKILL);
      ASSERT_TRUE(daemon->wait_exit().has_value());
      client.reset();

      start(config);
      EXPECT_TRUE(kelvarin_testsupport::wait_until(
          [&] { return pids_running(shell).empty() && pids_running(sleeper).empty(); },
          kPatience))
          << "the program outlived the crash:\n"
          << daemon->out();
      auto state = IpcClient(tree.socket_path()).call("service_state");
      EXPECT_EQ(state["result"]["ok"]["current_session"], nullptr) << state.dump();
    }
  }
  // Every session begun was settled, with its time.
  std::map<std::string, int> started;
  std::map<std::string, json> ended;
  for (const auto& record : audit_records(tree.db_path())) {
    if (record["type"] == "session_started") ++started[record["session_id"]];
    if (record["type"] == "session_ended") ended[record["session_id"]] = record;
  }
  EXPECT_GE(started.size(), static_cast<std::size_t>(3 * kRounds)) << "the answered launches";
  for (const auto& [session, count] : started) {
    SCOPED_TRACE(session);
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(ended.contains(session));
    EXPECT_EQ(ended[session]["reason"], json({{"type", "service_shutdown"}}));
    EXPECT_TRUE(ended[session].contains("duration")) << ended[session].dump();
  }
  EXPECT_EQ(ended.size(), started.size());
}

}  // namespace
}  // namespace kelvarind_e2e
