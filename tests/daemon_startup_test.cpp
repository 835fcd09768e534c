// Start-up as a shell client sees it: the socket, the data directory, the
// audit trail, the first requests and the monitors started with the service.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/loopback_port.h"

namespace kelvarind_e2e {
namespace {

using DaemonStartup = DaemonTest;

// Starts the daemon with one entry, "paint", which runs a private copy of /bin/sleep with the
// argument 60. It then checks the start-up log order, the file modes, the audit trail and the
// first requests from a client.
TEST_F(DaemonStartup, ListensRecordsTheStartAndAuditsClients) {
  start(std::string(kServiceHeader) +
        program_entry("paint", tree.private_program("/bin/sleep"), {"60"}));

  // The start-up steps in their order.
  const int starting = line_of("kelvarind starting version=0.3.5");
  const int loaded =
      line_of("Configuration loaded config_path=" + tree.config_path().string() + " entry_count=1");
  const int store = line_of("Store initialized db_path=" + tree.db_path().string());
  const int ipc = line_of("IPC server started socket_path=" + tree.socket_path().string());
  const int running = line_of("Service running");
  // line_of gives a negative index for a line it cannot find. Only the first index is checked
  // against zero: each later one must be strictly greater than the one before, so the chain of
  // EXPECT_LT also fails if any later line is missing.
  EXPECT_GE(starting, 0);
  EXPECT_LT(starting, loaded);
  EXPECT_LT(loaded, store);
  EXPECT_LT(store, ipc);
  EXPECT_LT(ipc, running);

  // The socket is readable and writable by owner and group only, and the data directory is private
  // to its owner.
  EXPECT_EQ(mode_of(tree.socket_path()), 0660u);
  EXPECT_EQ(mode_of(tree.data_dir()), 0700u);
  // Before any client connects, the audit trail holds exactly these two records, in this order.
  EXPECT_EQ(audit_types(tree.db_path()),
            (std::vector<std::string>{"service_started", "policy_loaded"}));

  {
    // The client lives in its own block. Its destructor closes the connection when the block ends,
    // and that close is what produces the client_disconnected record waited for below.
    IpcClient client(tree.socket_path());
    auto pong = client.call("ping");
    // A successful call answers {"ok": null}. A failed one answers {"err": {...}}, as the
    // request-rules test shows.
    EXPECT_EQ(pong["result"], json({{"ok", nullptr}})) << pong.dump();
    auto entries = client.call("list_entries", json::object());
    ASSERT_TRUE(entries["result"].contains("ok")) << entries.dump();
    ASSERT_EQ(entries["result"]["ok"].size(), 1u);
    EXPECT_EQ(entries["result"]["ok"][0]["entry_id"], "paint");
  }
  // Four records are the two start-up ones plus connect and disconnect. The disconnect record may
  // land after the block ends, so the test polls for up to kPatience instead of reading once.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return audit_types(tree.db_path()).size() == 4; }, kPatience));
  auto records = audit_records(tree.db_path());
  EXPECT_EQ(records[2]["type"], "client_connected");
  EXPECT_EQ(records[2]["role"], "Admin");  // our own user
  // The recorded uid is the effective uid of this test process, the one that connected.
  EXPECT_EQ(records[2]["uid"], ::geteuid());
  EXPECT_EQ(records[3]["type"], "client_disconnected");
  // The same client_id ties the disconnect record to its connect record.
  EXPECT_EQ(records[3]["client_id"], records[2]["client_id"]);
}

// The log directory and the per-session directory below it are set in the configuration, and both
// must be created with mode 0700.
TEST_F(DaemonStartup, SessionLogDirectoriesArePrivate) {
  const auto logs = tree.root() / "state" / "logs";
  start(std::string(kServiceHeader) + "[service]\ncapture_child_output = true\nlog_dir = \"" +
        logs.string() + "\"\nchild_log_dir = \"" + (logs / "sessions").string() + "\"\n");
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "sessions"), 0700u);
}

TEST_F(DaemonStartup, SecondInstanceOnTheSameSocketIsRefused) {
  start(std::string(kServiceHeader));
  auto second_data = tree.root() / "second-data";
  // The second daemon gets its own data directory, so the data-directory lock cannot be what
  // refuses it. Only the socket already being served can.
  auto r = run_to_end(KELVARIND_BINARY,
                      {"--config", tree.config_path().string(), "--socket",
                       tree.socket_path().string(), "--data-dir", second_data.string()},
                      daemon_environment(tree), tree.root() / "home");
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "Error: Server error: another instance is listening on " +
                       tree.socket_path().string() + "\n");
  // The first one keeps serving on its socket.
  IpcClient client(tree.socket_path());
  // A ping still answered proves the refused instance did not take over or remove the first one's
  // socket.
  EXPECT_EQ(client.call("ping")["result"], json({{"ok", nullptr}}));
}

// One data directory, one daemon: a second one on another socket is refused
// before it writes anything, and a crashed holder leaves no lock behind.
TEST_F(DaemonStartup, SecondInstanceOnTheSameDataDirectoryIsRefused) {
  start(std::string(kServiceHeader));
  // The test waits for both start-up records, so the snapshot taken next is complete. Otherwise a
  // record written late by the first daemon would make the comparison below fail for the wrong
  // reason.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return audit_types(tree.db_path()).size() == 2; }, kPatience));
  const auto records_before = audit_records(tree.db_path());
  // The directory "other" does not exist yet. Its socket still missing after the refusal shows the
  // second daemon created nothing before giving up.
  const auto other_socket = tree.root() / "other" / "kelvarind.sock";
  const std::vector<std::string> second_args = {
      "--config", tree.config_path().string(), "--socket", other_socket.string(),
      "--data-dir", tree.data_dir().string()};

  auto r = run_to_end(KELVARIND_BINARY, second_args, daemon_environment(tree), tree.root() / "home");
  EXPECT_EQ(r.status.code, 1);
  // The refusal names the pid of the daemon that holds the data directory.
  EXPECT_EQ(r.err, "Error: Data directory \"" + tree.data_dir().string() +
                       "\" is in use by another kelvarind (pid " +
                       std::to_string(daemon->pid()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(other_socket));
  // The audit trail is identical, record for record, so the refused daemon wrote nothing to the
  // store.
  EXPECT_EQ(audit_records(tree.db_path()), records_before);
  IpcClient client(tree.socket_path());
  EXPECT_EQ(client.call("ping")["result"], json({{"ok", nullptr}}));

  // The kernel lets go of the lock with the process, however it ends.
  daemon->signal(SIGKILL);
  // SIGKILL gives the daemon no chance to clean up. A lock left behind on disk would therefore
  // still be there; it is not, because the kernel drops it when the process ends.
  ASSERT_TRUE(daemon->wait_exit().has_value());
  // The same arguments that were refused a moment ago now start a daemon on the other socket and
  // the same data directory.
  DaemonProcess next(KELVARIND_BINARY, second_args, daemon_environment(tree), tree.root() / "home");
  EXPECT_TRUE(next.wait_for_log("Service running")) << next.out() << next.err();
  EXPECT_TRUE(std::filesystem::exists(other_socket));
}

TEST_F(DaemonStartup, RequestRulesOnTheSocket) {
  start(std::string(kServiceHeader) +
        program_entry("paint", tree.private_program("/bin/sleep"), {"60"}));
  IpcClient client(tree.socket_path());
  // The request is sent as a raw line so that api_version can be set to 2. response(7) picks the
  // reply by its request_id.
  client.send_line(R"({"request_id":7,"api_version":2,"method":"ping"})");
  EXPECT_EQ(client.response(7)["result"],
            json({{"err",
                   {{"code", "invalid_request"},
                    {"message", "unsupported api_version 2 (server speaks 1)"}}}}));
  EXPECT_EQ(
      client.call("no_such_method")["result"],
      json({{"err",
             {{"code", "method_not_found"}, {"message", "unknown method 'no_such_method'"}}}}));
  // launch with empty params carries no entry id, so the daemon refuses it as invalid_params.
  EXPECT_EQ(client.call("launch", json::object())["result"]["err"]["code"], "invalid_params");

  // Text after a NUL byte is text after the request: the line is refused
  // (no reply, as for any line that is not one request), the next is answered.
  client.send_line(std::string(R"({"request_id":8,"api_version":1,"method":"ping"})") +
                   std::string(1, '\0') + "garbage");
  client.send_line(R"({"request_id":9,"api_version":1,"method":"ping"})");
  EXPECT_EQ(client.response(9)["result"], json({{"ok", nullptr}}));
  // No reply to request 8 comes within 300 ms, so response throws. Request 9 being answered first
  // shows the daemon kept reading after the refused line.
  EXPECT_THROW(client.response(8, std::chrono::milliseconds(300)), std::exception);
}

}  // namespace
}  // namespace kelvarind_e2e

namespace kelvarind_e2e {
namespace {

// Starts a daemon with `spdlog_level` (unset when none) and `args`, waits
// for an answered request (the main loop runs and the signals are taken over,
// whatever the log shows), stops it with SIGTERM and answers its standard
// output.
std::string log_of_a_short_run(const std::optional<std::string>& spdlog_level,
                               const std::vector<std::string>& args = {}) {
  // Each run gets a fresh tree of its own, not the fixture's, so the loop cases below do not share
  // a socket or a store.
  DaemonTree tree;
  tree.write_config(kServiceHeader);
  auto env = daemon_environment(tree);
  // With no level given, SPDLOG_LEVEL stays unset and --log-level alone decides the level.
  if (spdlog_level) env["SPDLOG_LEVEL"] = *spdlog_level;
  std::vector<std::string> argv = {"--config",   tree.config_path().string(),
                                   "--socket",   tree.socket_path().string(),
                                   "--data-dir", tree.data_dir().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  DaemonProcess daemon(KELVARIND_BINARY, argv, env, tree.root());
  {
    IpcClient client(tree.socket_path());
    EXPECT_EQ(client.call("ping")["result"], json({{"ok", nullptr}}));
  }
  daemon.signal(SIGTERM);
  auto status = daemon.wait_exit();
  EXPECT_TRUE(status.has_value());
  if (status) {
    EXPECT_EQ(status->code, 0);
  }
  // Only standard output is returned, and the log tests search it.
  return daemon.out();
}

// A valid SPDLOG_LEVEL overrides --log-level both ways: debug wins over error, and warn hides what
// --log-level debug would show. An invalid value is ignored, so the option applies. The backlight
// message serves as the marker for debug output.
TEST(DaemonLogLevel, EnvironmentFilterWinsOnlyWhenValid) {
  struct Case {
    std::optional<std::string> env;  // SPDLOG_LEVEL
    std::string option;              // --log-level
    bool debug_shown;
  };
  const Case cases[] = {
      {std::nullopt, "info", false},  {std::nullopt, "debug", true}, {"debug", "error", true},
      {"not-a-level", "debug", true}, {"warn", "debug", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " " + c.option);
    const std::string out = log_of_a_short_run(c.env, {"--log-level", c.option});
    const bool shown =
        out.find("No backlight detected, brightness control unavailable") != std::string::npos;
    EXPECT_EQ(shown, c.debug_shown);
  }
}

// The filter sets warn for every target, with sqlite raised to debug and engine to info.
TEST(DaemonLogLevel, EveryTargetPrintsAlikeAndIsFilteredByName) {
  const std::string out =
      log_of_a_short_run("warn,kelvarin_store::sqlite=debug,kelvarin_core::engine=info");
  // Each named target at its own level, every other one at warn.
  EXPECT_NE(out.find(" DEBUG [kelvarin_store::sqlite] Store schema initialized\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" INFO  [kelvarin_core::engine] Core engine initialized entry_count=0\n"),
            std::string::npos)
      << out;
  // "Service running" and the process-management line come from targets left at warn, so they must
  // not be printed.
  EXPECT_EQ(out.find("Service running"), std::string::npos) << out;
  EXPECT_EQ(out.find("[kelvarin_host_linux::process] Process management initialized"),
            std::string::npos)
      << out;
  // Every line: time stamp, level, [target], message.
  const std::regex line_form(R"(\S+ (TRACE|DEBUG|INFO |WARN |ERROR) \[[a-z_:]+\] \S.*)");
  // The level field is padded to five characters, which is why INFO and WARN carry a trailing
  // space in the pattern.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
  }
}

}  // namespace
}  // namespace kelvarind_e2e

namespace kelvarind_e2e {
namespace {

using kelvarin_testsupport::LoopbackPort;
using DaemonInternet = DaemonTest;

// The internet check probes a local listening port once a second with a 500 ms timeout. The only
// entry requires the internet.
TEST_F(DaemonInternet, EntriesThatNeedTheInternetFollowTheProbes) {
  LoopbackPort service_check(/*listening=*/true);
  start(
      "config_version = 1\n[service.display]\ndocking_enabled = false\n"
      "[service.internet]\ncheck = \"" +
      service_check.target() + "\"\ninterval_seconds = 1\ntimeout_ms = 500\n" +
      program_entry("web", tree.private_program("/bin/sleep"), {"60"},
                    "internet = { required = true }"));
  IpcClient client(tree.socket_path());
  // With a single entry configured, index 0 is always "web".
  auto web_reasons = [&] {
    auto entries = client.call("list_entries", json::object());
    return entries["result"]["ok"][0]["reasons"];
  };
  auto internet_status = [&] {
    return client.call("service_state")["result"]["ok"]["internet_status"];
  };

  // The first pass at start-up finds the target.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] {
        return internet_status() ==
               json::array({{{"target", service_check.target()}, {"available", true}}});
      },
      kPatience))
      << internet_status().dump();
  // While the target is reachable, nothing keeps the entry out of reach.
  EXPECT_EQ(web_reasons(), json::array());

  // It goes away: a later periodic pass takes the entry out of reach.
  service_check.close();
  // Closing the port makes a later one-second pass report it unavailable. The test polls, since
  // that pass may be up to an interval away.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return internet_status()[0]["available"] == false; }, kPatience));
  auto reasons = web_reasons();
  // Exactly one reason is expected, the one for the lost connection.
  ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
  EXPECT_EQ(reasons[0]["code"], "internet_unavailable");
}

}  // namespace
}  // namespace kelvarind_e2e

namespace kelvarind_e2e {
namespace {

// Each case keeps every source set in the case before it and adds one more. Its expected paths
// therefore show that the new source overrides all the older ones, and the first case shows the
// defaults.
TEST(DaemonPaths, OptionThenEnvironmentThenConfigurationThenDefault) {
  struct Case {
    const char* what;
    bool configured;         // [service] socket_path and data_dir set
    bool environment;        // KELVARIN_SOCKET and KELVARIN_DATA_DIR set
    bool options;            // --socket and --data-dir given
    std::string socket_dir;  // under the tree's root
    std::string data_dir;
  };
  const Case cases[] = {
      {"defaults", false, false, false, "xdg-runtime/kelvarind", "home/.local/share/kelvarind"},
      {"configuration", true, false, false, "conf-run", "conf-data"},
      {"environment", true, true, false, "env-run", "env-data"},
      {"options", true, true, true, "opt-run", "opt-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonTree tree;
    const auto root = tree.root();
    // The configuration always starts from kServiceHeader. The [service] paths are appended only
    // for the cases that test them.
    std::string config = kServiceHeader;
    if (c.configured) {
      config += "[service]\nsocket_path = \"" + (root / "conf-run/kelvarind.sock").string() +
                "\"\ndata_dir = \"" + (root / "conf-data").string() + "\"\n";
    }
    tree.write_config(config);
    auto env = daemon_environment(tree);
    if (c.environment) {
      env["KELVARIN_SOCKET"] = (root / "env-run/kelvarind.sock").string();
      env["KELVARIN_DATA_DIR"] = (root / "env-data").string();
    }
    std::vector<std::string> args = {"--config", tree.config_path().string()};
    if (c.options) {
      args.insert(args.end(), {"--socket", (root / "opt-run/kelvarind.sock").string(), "--data-dir",
                               (root / "opt-data").string()});
    }
    DaemonProcess daemon(KELVARIND_BINARY, args, env, root);
    ASSERT_TRUE(daemon.wait_for_log("Service running")) << daemon.out() << daemon.err();
    const auto socket = root / c.socket_dir / "kelvarind.sock";
    // The log names the socket actually chosen. The ping below then proves the daemon really
    // listens there.
    EXPECT_TRUE(daemon.out().find("IPC server started socket_path=" + socket.string()) !=
                std::string::npos)
        << daemon.out();
    {
      IpcClient client(socket);
      EXPECT_EQ(client.call("ping")["result"], json({{"ok", nullptr}}));
    }
    // The store file kelvarind.db appears only in the data directory that this case expects to
    // win.
    EXPECT_TRUE(std::filesystem::exists(root / c.data_dir / "kelvarind.db"));
    // The daemon is stopped and must exit with 0 before the next case starts a new tree.
    daemon.signal(SIGTERM);
    auto status = daemon.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
  }
}

}  // namespace
}  // namespace kelvarind_e2e
