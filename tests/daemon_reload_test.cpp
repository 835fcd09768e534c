// Editing the configuration file while the daemon runs.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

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

  // Each edit lands whole (an editor's save by rename): the watch reads the
  // file as soon as it changes, and an in-place write is seen half done.
  tree.replace_config("config_version = 1\n[[entries]\nid = \"broken\"\n");
  ASSERT_TRUE(daemon->wait_for_log(
      "Failed to reload config, keeping existing policy error=Failed to parse TOML: "));
  // The reader's report of several lines is one line of the log, and said once.
  const int warning = line_of("Failed to reload config");
  ASSERT_GE(warning, 0);
  const auto warning_line = daemon->log_lines()[static_cast<std::size_t>(warning)];
  EXPECT_NE(warning_line.find("error=Failed to parse TOML: TOML parse error at line 2"),
            std::string::npos)
      << warning_line;
  EXPECT_NE(warning_line.find("\\n"), std::string::npos) << warning_line;
  EXPECT_EQ(count_of(daemon->out(), "TOML parse error"), 1u) << daemon->out();
  for (const auto& line : daemon->log_lines()) {
    EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[10] == 'T') << "not a log line: " << line;
  }
  tree.replace_config(config_with(3).replace(0, 18, "config_version = 2"));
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

  // Start-up and the one reload each recorded a policy (the store writes
  // behind the loop: the second record may take a moment).
  EXPECT_TRUE(kelvarin_testsupport::wait_until(
      [&] {
        auto audits = audit_types(tree.db_path());
        return std::count(audits.begin(), audits.end(), "policy_loaded") == 2;
      },
      kPatience));
}

// The daemon's limit on the size of its configuration file.
constexpr std::size_t kConfigLimit = 4 * 1024 * 1024;
const std::string kReadRefused =
    "Failed to reload config, keeping existing policy error=Failed to read config file: ";

// Whatever is put at the configuration path, only a regular file of bounded
// size is read: a FIFO would block the reader for ever, /dev/zero never
// ends, and a huge file would be held whole. Each is refused with its
// reason, the policy in force stays, and the socket answers at once.
TEST_F(DaemonReload, SpecialAndOversizedFilesAreRefusedAndThePolicyStays) {
  start(config_with(2));
  IpcClient client(tree.socket_path());
  const auto next = tree.root() / "next.toml";
  std::string oversized = config_with(3) + "#";
  oversized.resize(kConfigLimit + 1, 'x');
  struct Case {
    const char* what;
    std::function<void()> make_next;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0); },
       "not a regular file (FIFO)"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", next); },
       "not a regular file (character device)"},
      {"one byte over the limit", [&] { std::ofstream(next, std::ios::trunc) << oversized; },
       "file is larger than the limit of " + std::to_string(kConfigLimit) + " bytes (4 MiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make_next();
    std::filesystem::rename(next, tree.config_path());  // a move onto the file: a reload
    ASSERT_TRUE(daemon->wait_for_log(kReadRefused + c.reason)) << daemon->out();
    // The loop was not held: another client is answered at once.
    auto pong = client.call("ping", nullptr, std::chrono::seconds(10));
    EXPECT_TRUE(pong["result"].contains("ok")) << pong.dump();
    EXPECT_EQ(client.call("list_entries", json::object())["result"]["ok"].size(), 2u);
  }
  EXPECT_LT(line_of("Config reloaded"), 0);

  tree.replace_config(config_with(3));
  ASSERT_TRUE(daemon->wait_for_log("Config reloaded entry_count=3"));
  EXPECT_EQ(client.call("list_entries", json::object())["result"]["ok"].size(), 3u);
}

// At start-up the same refusal ends the start like any other unreadable
// configuration, at once.
TEST_F(DaemonReload, AFifoAsTheConfigurationEndsTheStartAtOnce) {
  ASSERT_EQ(::mkfifo(tree.config_path().c_str(), 0600), 0);
  auto r = run_to_end(KELVARIND_BINARY, tree_args(), daemon_environment(tree), tree.root());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("Failed to read config file: not a regular file (FIFO)"), std::string::npos)
      << r.err;
}

// Reading and parsing run beside the loop: a reload of a file with a label
// of megabytes (it takes the TOML reader a good part of a second) leaves
// another client's requests answered as quickly as ever.
TEST_F(DaemonReload, AHugeLabelDoesNotStallOtherClients) {
  start(config_with(1));
  IpcClient prober(tree.socket_path());
  std::string config = config_with(1) + program_entry("huge", program_, {"60"});
  const std::string label = "label = \"huge\"";
  config.replace(config.find(label), label.size(),
                 "label = \"" + std::string(kConfigLimit - 64 * 1024, 'x') + "\"");
  ASSERT_LE(config.size(), kConfigLimit);

  // Pings paced under the per-client rate limit, until a few after the new
  // policy is in force (its publication runs on the loop too).
  using Clock = std::chrono::steady_clock;
  const auto replaced = Clock::now();
  tree.replace_config(config);
  const auto deadline = replaced + kPatience;
  Clock::duration slowest{};
  Clock::duration reload_took{};
  int after_reload = 0;
  while (after_reload < 10 && Clock::now() < deadline) {
    const auto sent = Clock::now();
    auto pong = prober.call("ping", nullptr, kPatience);
    ASSERT_TRUE(pong["result"].contains("ok")) << pong.dump();
    slowest = std::max(slowest, Clock::now() - sent);
    if (line_of("Config reloaded entry_count=2") >= 0 && after_reload++ == 0)
      reload_took = Clock::now() - replaced;
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(40));
  }
  ASSERT_EQ(after_reload, 10) << "the reload did not finish:\n" << daemon->out();
  // A parse on the loop holds a ping for nearly the whole reload (measured:
  // 0.96 of it, 210-270 ms), and more on a loaded machine, where everything
  // the reload does would then be on the loop. What is left on the loop (the
  // swap, and publishing a state that holds the label) held the slowest ping
  // for up to 0.19 of it here, 0.37 under a load of 15 on 8 cores and 0.56
  // under a load of 36. Bounds relative to the reload hold under load; below
  // 100 ms nothing stalled.
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_TRUE(slowest < std::chrono::milliseconds(100) || slowest < reload_took * 3 / 4)
      << "slowest ping " << ms(slowest) << " ms while the reload took " << ms(reload_took)
      << " ms";
}

// A SIGTERM that comes while a large file is being parsed is served at once;
// what was being parsed is not installed, and the daemon ends in order.
TEST_F(DaemonReload, SigtermDuringAParseStopsTheDaemon) {
  start(config_with(1), {"--log-level", "debug"});
  // Many small entries: the slowest text of the limit's size to parse.
  std::string config = kServiceHeader;
  for (int i = 0; config.size() < kConfigLimit - 128; ++i) {
    const std::string id = std::to_string(i);
    config += "[[entries]]\nid=\"" + id + "\"\nlabel=\"l\"\nkind={type=\"vm\",driver=\"q\"}\n";
  }
  tree.replace_config(config);
  ASSERT_TRUE(daemon->wait_for_log("Config file changed"));
  const auto sent = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  ASSERT_TRUE(daemon->wait_for_log("Shutdown complete"));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2))
      << "the shutdown waited for the parse";
  // The process itself leaves once the parse under way on the pool has
  // ended (a parse cannot be interrupted): on a loaded machine that took
  // over 30 s (a load of 39 on 8 cores).
  auto status = daemon->wait_exit(std::chrono::seconds(180));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(line_of("Config reloaded"), 0) << "a reload finished after the shutdown began";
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
