// One session from the shell's point of view: launch a real program, see the
// warning, the expiry, the end, and the usage in the database.

#include <algorithm>

#include "daemon_fixture.h"
#include "kelvarin_util/time.h"

namespace kelvarind_e2e {
namespace {

using DaemonSession = DaemonTest;

std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(IpcClient::type_of(e));
  return out;
}

TEST_F(DaemonSession, ShortProgramIsWarnedStoppedEndedAndCounted) {
  const auto program = tree.private_program("/bin/sleep");
  start(std::string(kServiceHeader) +
        program_entry("short", program, {"60"},
                      "limits = { max_run_seconds = 3 }\n"
                      "warnings = [ { seconds_before = 2, severity = \"warn\", message = \"Two "
                      "seconds left\" } ]"));
  auto client = subscriber();

  auto launched = client->call("launch", {{"id", "short"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string session_id = launched["result"]["ok"]["Approved"]["session_id"];
  EXPECT_EQ(pids_running(program).size(), 1u);

  auto events = client->events_until("session_expiring");
  // The stop came first: the program is gone when the expiry is announced.
  EXPECT_TRUE(pids_running(program).empty());
  auto ended = client->events_until("session_ended");
  auto after = client->events_until("state_changed");
  events.insert(events.end(), ended.begin(), ended.end());
  events.insert(events.end(), after.begin(), after.end());

  // The session's own events, in order (state changes may come in between).
  std::vector<json> own;
  for (const auto& e : events) {
    if (IpcClient::type_of(e) != "state_changed") own.push_back(e);
  }
  ASSERT_EQ(types_of(own), (std::vector<std::string>{"session_started", "warning_issued",
                                                     "session_expiring", "session_ended"}))
      << json(events).dump();
  EXPECT_EQ(IpcClient::type_of(events.back()), "state_changed");
  EXPECT_EQ(own[0]["payload"]["session_id"], session_id);
  EXPECT_EQ(own[0]["payload"]["entry_id"], "short");
  EXPECT_EQ(own[1]["payload"]["threshold_seconds"], 2);
  EXPECT_EQ(own[1]["payload"]["message"], "Two seconds left");
  EXPECT_EQ(own[2]["payload"]["session_id"], session_id);
  EXPECT_EQ(own[3]["payload"]["reason"], json({{"type", "expired"}}));
  EXPECT_EQ(events.back()["payload"]["current_session"], nullptr);
  for (const auto& e : events) EXPECT_EQ(e["api_version"], 1);

  // The usage is in the database, for today.
  const auto today = kelvarin_util::time::now().date.to_string();
  // The store writes behind the loop: the session's records follow shortly.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] {
        auto audits = audit_types(tree.db_path());
        return !usage_rows(tree.db_path()).empty() &&
               std::count(audits.begin(), audits.end(), "session_ended") > 0;
      },
      kPatience));
  auto usage = usage_rows(tree.db_path());
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].entry_id, "short");
  EXPECT_EQ(usage[0].day, today);
  EXPECT_GE(usage[0].seconds, 2);
  EXPECT_LE(usage[0].seconds, 10);
  auto audits = audit_types(tree.db_path());
  for (const char* type : {"session_started", "warning_issued", "session_ended"}) {
    EXPECT_EQ(std::count(audits.begin(), audits.end(), type), 1) << type;
  }

  // The host reported the program's exit once, and the session ended once.
  auto lines = daemon->log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Process exited - sending HostEvent::Exited") !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(DaemonSession, ProgramThatEndsByItselfEndsItsSession) {
  start(std::string(kServiceHeader) +
        program_entry("blink", tree.private_program("/bin/sh"), {"-c", "exit 3"}));
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "blink"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  auto events = client->events_until("session_ended");
  EXPECT_EQ(events.back()["payload"]["reason"],
            json({{"type", "process_exited"}, {"exit_code", 3}}));
  EXPECT_EQ(IpcClient::type_of(client->next_event()), "state_changed");
  // The engine is free for the next launch.
  auto again = client->call("launch", {{"id", "blink"}});
  EXPECT_TRUE(again["result"]["ok"].contains("Approved")) << again.dump();
}

}  // namespace
}  // namespace kelvarind_e2e
