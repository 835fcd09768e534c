// Editing the configuration file while the daemon runs.

#include <signal.h>

#include "daemon_fixture.h"

namespace kelvarind_e2e {
namespace {

class DaemonReload : public DaemonTest {
 protected:
  std::string config_with(int entries) {
    std::string text = kServiceHeader;
    for (int i = 0; i < entries; ++i) {
      text += program_entry("entry" + std::to_string(i), program_, {"60"});
    }
    return text;
  }
  std::filesystem::path program_ = tree.private_program("/bin/sleep");
};

TEST_F(DaemonReload, InvalidEditsKeepThePolicyAndAValidOneReplacesIt) {
  start(config_with(2));
  EXPECT_GE(line_of("Watching config file for changes config_path=" + tree.config_path().string()),
            0);
  auto client = subscriber();

  tree.write_config("config_version = 1\n[[entries]\nid = \"broken\"\n");
  ASSERT_TRUE(daemon->wait_for_log(
      "Failed to reload config, keeping existing policy error=Failed to parse TOML: "));
  tree.write_config(config_with(3).replace(0, 18, "config_version = 2"));
  ASSERT_TRUE(daemon->wait_for_log(
      "Failed to reload config, keeping existing policy error=Unsupported config version: 2"));
  auto entries = client->call("list_entries", json::object());
  EXPECT_EQ(entries["result"]["ok"].size(), 2u) << entries.dump();

  // An editor's save: a new file moved over the old one.
  tree.replace_config(config_with(3));
  auto events = client->events_until("policy_reloaded");
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(IpcClient::type_of(events[i]), "state_changed") << events[i].dump();
  }
  EXPECT_EQ(events.back()["payload"]["entry_count"], 3);
  auto state = client->next_event();
  ASSERT_EQ(IpcClient::type_of(state), "state_changed");
  EXPECT_EQ(state["payload"]["entry_count"], 3);
  EXPECT_EQ(client->call("list_entries", json::object())["result"]["ok"].size(), 3u);
  EXPECT_GE(line_of("Config reloaded entry_count=3"), 0);

  // Start-up and the one reload each recorded a policy.
  auto audits = audit_types(tree.db_path());
  EXPECT_EQ(std::count(audits.begin(), audits.end(), "policy_loaded"), 2);
}

}  // namespace
}  // namespace kelvarind_e2e

namespace kelvarind_e2e {
namespace {

class DaemonReloadSession : public DaemonReload {};

TEST_F(DaemonReloadSession, ARunningSessionOutlivesAReload) {
  start(config_with(1));
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "entry0"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string session_id = launched["result"]["ok"]["Approved"]["session_id"];

  tree.replace_config(config_with(2));
  client->events_until("policy_reloaded");
  auto state = client->next_event();
  ASSERT_EQ(IpcClient::type_of(state), "state_changed");
  EXPECT_EQ(state["payload"]["entry_count"], 2);
  // Only the policy changed: the same session, its program still running.
  EXPECT_EQ(state["payload"]["current_session"]["session_id"], session_id);
  EXPECT_EQ(pids_running(program_).size(), 1u);
  auto audits = audit_types(tree.db_path());
  EXPECT_EQ(std::count(audits.begin(), audits.end(), "session_ended"), 0);

  // The daemon's shutdown ends it.
  daemon->signal(SIGTERM);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  EXPECT_TRUE(pids_running(program_).empty());
}

}  // namespace
}  // namespace kelvarind_e2e
