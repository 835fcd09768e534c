// Entries with a network filter, through the real daemon: the firewall helper is reached through
// stub pkcheck and pkexec programs on PATH (the pkexec stub runs the wrapped command the way the
// helper does), and the user's application slice is a directory of the test.

#include <algorithm>
#include <fstream>
#include <thread>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/cgroup_tree.h"
#include "kelvarin_testsupport/files.h"

namespace kelvarind_e2e {
namespace {

using Argv = std::vector<std::string>;

const char* const kFilter =
    "firewall = { default = \"deny\", allow = [\"192.0.2.0/24\", \"198.51.100.7\"] }";

class DaemonFirewall : public DaemonTest {
 protected:
  void SetUp() override {
    helper = tree.root() / "libexec" / "fw-helper";
    slice = tree.root() / "app.slice";
    records = tree.root() / "pkexec-records";
    std::filesystem::create_directories(slice);
    std::filesystem::create_directories(records);
    kelvarin_testsupport::write_file(helper, "#!/bin/false\n");
    write_pkexec();
    tree.write_script("systemctl", "exit 0");
    grant(true);
  }

  // pkcheck grants the action, or refuses it as polkit does.
  void grant(bool yes) {
    tree.write_script("pkcheck", yes ? "exit 0" : "echo 'Not authorized.' >&2\nexit 1");
  }

  // Records its argv (NUL-separated), then acts as the helper: apply-process runs the command
  // after "--" with exactly the --env environment in the --cwd directory and ends with it;
  // apply-cgroup succeeds.
  void write_pkexec() const {
    const auto path = tree.bin_dir() / "pkexec";
    std::ofstream(path, std::ios::trunc) << "#!/bin/bash\n"
                                         << "dir='" << records.string() << "'\n"
                                         << "printf '%s\\0' pkexec \"$@\" > \"$dir/$$.tmp\"\n"
                                         << "mv \"$dir/$$.tmp\" \"$dir/$$.args\"\n"
                                         << "shift 2\nmode=$1; shift\n"
                                         << "[ \"$mode\" = apply-cgroup ] && exit 0\n"
                                         << "envs=(); cwd=\n"
                                         << "while [ $# -gt 0 ]; do\n"
                                         << "  case \"$1\" in\n"
                                         << "    --) shift; break;;\n"
                                         << "    --env) envs+=(\"$2\"); shift 2;;\n"
                                         << "    --cwd) cwd=$2; shift 2;;\n"
                                         << "    *) shift 2;;\n"
                                         << "  esac\n"
                                         << "done\n"
                                         << "if [ -n \"$cwd\" ]; then cd \"$cwd\" || exit 127; fi\n"
                                         << "/usr/bin/env -i \"${envs[@]}\" \"$@\"\n"
                                         << "exit $?\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  // Every argv the pkexec stub recorded, in no particular order.
  std::vector<Argv> pkexec_runs() const {
    return kelvarin_testsupport::read_argv_records(records, ".args");
  }

  std::vector<Argv> runs_of(const std::string& mode) const {
    std::vector<Argv> out;
    for (auto& argv : pkexec_runs())
      if (argv.size() > 3 && argv[3] == mode) out.push_back(argv);
    return out;
  }

  void start_with(const std::string& config, const std::string& helper_value) {
    tree.write_config(config);
    auto env = daemon_environment(tree);
    env["KELVARIN_FIREWALL_HELPER"] = helper_value;
    env["KELVARIN_TEST_APP_SLICE_DIR"] = slice.string();
    // The stand-in helper runs commands whatever the hierarchy's options (the real one needs
    // nsdelegate, which this machine's mount may lack).
    env["KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE"] = "1";
    // Steam entries are ready once the readiness watcher's first look has passed.
    env["KELVARIN_TEST_STEAM_READINESS_LIMIT_MS"] = "0";
    daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, tree_args(), env, tree.root());
    ASSERT_TRUE(daemon->wait_for_log("Service running")) << "stdout:\n"
                                                         << daemon->out() << "\nstderr:\n"
                                                         << daemon->err();
  }

  std::filesystem::path helper, slice, records;
};

TEST_F(DaemonFirewall, FilteredEntriesRunInsideTheHelper) {
  const auto sleeper = tree.private_program("/bin/sleep");
  // The daemon preloads Steam ("snap run steam -silent") for the Steam entry: that one ends at
  // once.
  tree.write_script("snap", "exit 0");
  start_with(
      std::string(kServiceHeader) + program_entry("guarded", sleeper, {"300"}, kFilter) +
          program_entry("blink", tree.private_program("/bin/sh"), {"-c", "exit 3"}, kFilter) +
          "[[entries]]\nid = \"steamgame\"\nlabel = \"Steam game\"\n" +
          "kind = { type = \"steam\", app_id = 570 }\n" + kFilter + "\n",
      helper.string());
  EXPECT_GE(line_of("Per-entry firewall enforcement is available"), 0);
  auto client = subscriber();

  // A filtered process entry: pkexec runs the helper, which runs the program.
  auto launched = client->call("launch", {{"id", "guarded"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string session_id = launched["result"]["ok"]["Approved"]["session_id"];
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return pids_running(sleeper).size() == 1; },
                                               kPatience));
  auto wrapped = runs_of("apply-process");
  ASSERT_EQ(wrapped.size(), 1u);
  const Argv head = {"pkexec",        "--keep-cwd",   helper.string(),
                     "apply-process", "--scope-name", "kelvarin-" + session_id + ".scope"};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), wrapped[0].begin())) << json(wrapped[0]).dump();
  const Argv tail = {"--", sleeper.string(), "300"};
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), wrapped[0].rbegin()))
      << json(wrapped[0]).dump();
  // The rules come after the ids, in their configured order.
  const Argv rules = {"--default", "deny", "--allow", "192.0.2.0/24", "--allow", "198.51.100.7"};
  EXPECT_TRUE(std::search(wrapped[0].begin(), wrapped[0].end(), rules.begin(), rules.end()) !=
              wrapped[0].end())
      << json(wrapped[0]).dump();
  // No log line shows the wrapped command line (it carries the environment).
  EXPECT_EQ(line_of("--env"), -1);

  // A stop ends it.
  auto stopped = client->call("stop_current", json::object());
  EXPECT_EQ(stopped["result"], json({{"ok", nullptr}})) << stopped.dump();
  client->events_until("session_ended");
  EXPECT_TRUE(
      kelvarin_testsupport::wait_until([&] { return pids_running(sleeper).empty(); }, kPatience));

  // A wrapped program's own exit ends its session, once.
  launched = client->call("launch", {{"id", "blink"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string blink_id = launched["result"]["ok"]["Approved"]["session_id"];
  auto ended = client->events_until("session_ended");
  EXPECT_EQ(ended.back()["payload"]["session_id"], blink_id);
  EXPECT_EQ(ended.back()["payload"]["reason"],
            json({{"type", "process_exited"}, {"exit_code", 3}}));
  EXPECT_EQ(runs_of("apply-process").size(), 2u);

  // A filtered Steam game cannot be filtered: refused, and nothing starts.
  ASSERT_TRUE(daemon->wait_for_log("un-gating Steam anyway")) << daemon->out();
  auto refused = client->call("launch", {{"id", "steamgame"}});
  ASSERT_TRUE(refused["result"].contains("err")) << refused.dump();
  EXPECT_EQ(refused["result"]["err"]["code"], "internal");
  EXPECT_EQ(refused["result"]["err"]["message"],
            "Internal error: Firewall is not supported for Steam entries");
  EXPECT_GE(line_of("Firewall is not supported for Steam entries; refusing the launch"), 0);
}

// The snap's scopes are real cgroups of a test subtree, and the snap stand-in enters its new
// scope the way the runtime puts the app there, while an older instance runs in its own.
TEST_F(DaemonFirewall, AFilteredSnapGetsTheScopeOfTheLaunchedInstanceFiltered) {
  kelvarin_testsupport::CgroupTree cgroups;
  if (!cgroups.problem().empty()) GTEST_SKIP() << cgroups.problem();
  slice = cgroups.slice();
  const auto snap_sleeper = tree.private_program("/bin/sleep");
  const auto older = tree.private_program("/bin/sleep");
  const std::string scope = (slice / "snap.game.game-42.scope").string();
  tree.write_script("snap", "sleep 0.3\nmkdir -p '" + scope + "'\necho $$ > '" + scope +
                                "/cgroup.procs'\nexec " + snap_sleeper.string() + " 300");
  // The older instance, listed before the new scope.
  std::ofstream(tree.root() / "older.sh")
      << "echo $$ > '" << (slice / "snap.game.game-41.scope").string() << "/cgroup.procs'\nexec "
      << older.string() << " 300\n";
  cgroups.make_scope("snap.game.game-41.scope");
  std::filesystem::create_directories(tree.root() / "older");
  DaemonProcess older_instance("/bin/sh", {(tree.root() / "older.sh").string()}, {},
                               tree.root() / "older");
  ASSERT_TRUE(
      kelvarin_testsupport::wait_until([&] { return pids_running(older).size() == 1; }, kPatience));
  start_with(std::string(kServiceHeader) +
                 "[[entries]]\nid = \"snapgame\"\nlabel = \"Snap game\"\n"
                 "kind = { type = \"snap\", snap_name = \"game\" }\n" +
                 kFilter + "\n",
             helper.string());
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "snapgame"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  ASSERT_TRUE(daemon->wait_for_log("Applied firewall (BPF) to scope")) << daemon->out();
  EXPECT_GE(
      line_of("Applied firewall (BPF) to scope scope=snap.game.game-42.scope cgroup=" + scope), 0);
  auto cgroup_runs = runs_of("apply-cgroup");
  ASSERT_EQ(cgroup_runs.size(), 1u);
  EXPECT_EQ(cgroup_runs[0],
            (Argv{"pkexec", "--keep-cwd", helper.string(), "apply-cgroup", "--cgroup-path", scope,
                  "--default", "deny", "--allow", "192.0.2.0/24", "--allow", "198.51.100.7"}));
  EXPECT_EQ(pids_running(snap_sleeper).size(), 1u);
  auto stopped = client->call("stop_current", {{"mode", "force"}});
  EXPECT_EQ(stopped["result"], json({{"ok", nullptr}})) << stopped.dump();
  client->events_until("session_ended");
}

TEST_F(DaemonFirewall, WithTheHelperMissingFilteredLaunchesAreRefused) {
  const auto sleeper = tree.private_program("/bin/sleep");
  const auto missing = tree.root() / "nowhere" / "fw-helper";
  start_with(std::string(kServiceHeader) + program_entry("guarded", sleeper, {"300"}, kFilter) +
                 program_entry("plain", sleeper, {"300"}),
             missing.string());
  EXPECT_GE(line_of("Per-entry firewall enforcement is NOT available; entries with "
                    "[entries.firewall] configured will not be launched "
                    "reason=kelvarin-firewall-helper not installed at " +
                    missing.string()),
            0)
      << daemon->out();
  auto client = subscriber();

  auto refused = client->call("launch", {{"id", "guarded"}});
  ASSERT_TRUE(refused["result"].contains("err")) << refused.dump();
  EXPECT_EQ(refused["result"]["err"]["code"], "internal");
  const std::string message = refused["result"]["err"]["message"];
  EXPECT_NE(message.find("Firewall configured but cannot be enforced: kelvarin-firewall-helper "
                         "not installed at " +
                         missing.string()),
            std::string::npos)
      << message;
  EXPECT_GE(line_of("Firewall configured but cannot be enforced; refusing the launch"), 0);
  EXPECT_TRUE(pids_running(sleeper).empty());
  EXPECT_TRUE(pkexec_runs().empty());

  // No session began, so none is recorded (and no cooldown can follow): the unfiltered entry
  // starts at once, and its session is the only one ever audited.
  auto launched = client->call("launch", {{"id", "plain"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  auto started = client->events_until("session_started");
  EXPECT_EQ(started.back()["payload"]["entry_id"], "plain");
  EXPECT_EQ(pids_running(sleeper).size(), 1u);
  EXPECT_TRUE(pkexec_runs().empty());
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] {
        auto audits = audit_types(tree.db_path());
        return std::count(audits.begin(), audits.end(), "session_started") == 1;
      },
      kPatience));
  const auto audits = audit_types(tree.db_path());
  EXPECT_EQ(std::count(audits.begin(), audits.end(), "session_ended"), 0);
}

TEST_F(DaemonFirewall, PolkitRefusingIsShownAtStartAndRefusesFilteredLaunches) {
  grant(false);
  const auto sleeper = tree.private_program("/bin/sleep");
  start_with(std::string(kServiceHeader) + program_entry("guarded", sleeper, {"300"}, kFilter),
             helper.string());
  EXPECT_GE(line_of("Per-entry firewall enforcement is NOT available; entries with "
                    "[entries.firewall] configured will not be launched reason=polkit denies "
                    "non-prompted access to org.kelvarin.firewall.apply-process: Not "
                    "authorized.. Install"),
            0)
      << daemon->out();
  IpcClient client(tree.socket_path());
  auto refused = client.call("launch", {{"id", "guarded"}});
  ASSERT_TRUE(refused["result"].contains("err")) << refused.dump();
  const std::string message = refused["result"]["err"]["message"];
  EXPECT_NE(message.find("Not authorized."), std::string::npos) << message;
  EXPECT_TRUE(pids_running(sleeper).empty());
}

}  // namespace
}  // namespace kelvarind_e2e
