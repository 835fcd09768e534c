// The whole road of a filtered entry: the real daemon, run as an ordinary user, starts it through
// the real pkexec, which asks polkitd (on the test's private system bus) and runs the helper the
// setup script installed; nft filters in the test's network namespace. Everything lives in the
// test process's private mount and network namespace (installed_helper.h).
//
// pkexec clears the environment, so the helper's root-only test settings (the cgroup subtree of
// the test, and running where the cgroup2 hierarchy lacks nsdelegate) reach it through a
// root-owned wrapper put at the installed path, which runs the installed helper.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "installed_helper.h"
#include "kelvarin_testsupport/cgroup_tree.h"
#include "kelvarin_testsupport/headless_sway.h"
#include "kelvarin_testsupport/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using kelvarin_firewall_helper::testing_ns::cgroup2_has_nsdelegate;
using kelvarin_firewall_helper::testing_ns::cgroup_pids;
using kelvarin_firewall_helper::testing_ns::Environment;
using kelvarin_firewall_helper::testing_ns::exit_code;
using kelvarin_firewall_helper::testing_ns::InstalledHelper;
using kelvarin_firewall_helper::testing_ns::kSource;
using kelvarin_firewall_helper::testing_ns::kSystemPath;
using kelvarin_firewall_helper::testing_ns::run_tool;
using kelvarin_host_linux::command::CommandResult;
using kelvarin_testsupport::CgroupTree;
using kelvarin_testsupport::LoopbackPort;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::wait_until;
using kelvarind_e2e::json;
using testing::HasSubstr;

constexpr std::string_view kInstalled = "/usr/libexec/kelvarin-firewall-helper";

class PkexecChain : public InstalledHelper {
 protected:
  void SetUp() override {
    InstalledHelper::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    struct stat pkexec {};
    if (stat("/usr/bin/pkexec", &pkexec) != 0 || pkexec.st_uid != 0 ||
        (pkexec.st_mode & S_ISUID) == 0)
      GTEST_SKIP() << "needs /usr/bin/pkexec, setuid root (Debian package pkexec; "
                      "scripts/install-deps installs it)";
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/nft (nftables)";
    const passwd* nobody = getpwnam("nobody");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;

    // The users' slices in a cgroup subtree of the test, on the namespace's /sys/fs/cgroup
    // (where nft finds cgroups).
    cgroups_.emplace("/sys/fs/cgroup");
    if (!cgroups_->problem().empty()) GTEST_SKIP() << cgroups_->problem();
    slice_ = cgroups_->root() / "user.slice" / ("user-" + std::to_string(uid_) + ".slice") /
             ("user@" + std::to_string(uid_) + ".service") / "app.slice";
    fs::create_directories(slice_);

    const auto setup =
        run_tool({"sh", (kSource / "scripts/integration-tests/setup-firewall-dev.sh").string(),
                  "--build-dir", KELVARIN_BUILD_DIR, "--user", "nobody"},
                 {{"PATH", std::string(kSystemPath)}});
    ASSERT_TRUE(setup.success()) << setup.out << setup.err;
    const std::string installed(kInstalled);
    fs::rename(installed, installed + ".installed");
    std::ofstream(installed) << "#!/bin/sh\n"
                             << "export KELVARIN_FIREWALL_CGROUP_ROOT='"
                             << cgroups_->root().string() << "'\n"
                             << (cgroup2_has_nsdelegate()
                                     ? ""
                                     : "export KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE=1\n")
                             << "exec " << installed << ".installed \"$@\"\n";
    fs::permissions(installed, fs::perms(0755));

    start_polkit();
    if (HasFatalFailure()) return;

    // A probe program the user can run, under a name no other test's processes have (a stop
    // also ends later processes of the entry's program name).
    fs::permissions(work_.path(), fs::perms(0755));
    probe_ = work_.path() / ("fwchain-" + std::to_string(getpid()));
    fs::copy_file(KELVARIN_FIREWALL_PROBE_PROGRAM, probe_);
    fs::permissions(probe_, fs::perms(0755));
    shared_ = work_.path() / "shared";
    fs::create_directory(shared_);
    fs::permissions(shared_, fs::perms(0777));
  }

  // The installed helper's table names in the ruleset.
  std::string nft_tables() {
    return run_tool({"nft", "list", "tables"}, {{"PATH", std::string(kSystemPath)}}).out;
  }

  // The daemon as the user, on `tree` (handed over to the user first), with `extra` added to its
  // environment.
  std::unique_ptr<kelvarin_testsupport::e2e::DaemonProcess> start_daemon(
      const kelvarin_testsupport::e2e::DaemonTree& tree,
      const std::map<std::string, std::string>& extra = {}) {
    EXPECT_TRUE(run_tool({"chown", "-R", std::to_string(uid_) + ":" + std::to_string(gid_),
                          tree.root().string()},
                         {{"PATH", std::string(kSystemPath)}})
                    .success());
    auto env = kelvarin_testsupport::e2e::daemon_environment(tree);
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address_;
    if (!cgroup2_has_nsdelegate()) env["KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE"] = "1";
    for (const auto& [name, value] : extra) env[name] = value;
    const std::vector<std::string> args = {
        "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--init-groups",
        KELVARIND_BINARY, "--config", tree.config_path().string(), "--socket",
        tree.socket_path().string(), "--data-dir", tree.data_dir().string()};
    return std::make_unique<kelvarin_testsupport::e2e::DaemonProcess>("/usr/bin/setpriv", args, env,
                                                                      tree.root());
  }

  std::string firewall(const std::string& allow) const {
    return "firewall = { default = \"deny\", allow = [" + allow + "] }";
  }

  uint32_t uid_ = 0, gid_ = 0;
  std::optional<CgroupTree> cgroups_;
  fs::path slice_;
  TempDir work_{kelvarin_testsupport::OutsideTmp{}};
  fs::path probe_, shared_;
};

TEST_F(PkexecChain, TheDaemonsFilteredEntriesRunThroughPkexecInsideTheirFilter) {
  LoopbackPort listener(true);
  const std::string port = std::to_string(listener.port());
  const fs::path ready = shared_ / "stubborn";

  kelvarin_testsupport::e2e::DaemonTree tree{kelvarin_testsupport::OutsideTmp{}};
  tree.write_config(
      std::string(kelvarind_e2e::kServiceHeader) +
      kelvarind_e2e::program_entry("denied", probe_, {"connect", "127.0.0.1", port}, firewall("")) +
      kelvarind_e2e::program_entry("allowed", probe_, {"connect", "127.0.0.1", port},
                                   firewall("\"127.0.0.1\"")) +
      kelvarind_e2e::program_entry("stubborn", probe_, {"ignore-term", ready.string()},
                                   firewall("")));
  auto daemon = start_daemon(tree);
  ASSERT_TRUE(daemon->wait_for_log("Service running")) << daemon->out() << daemon->err();
  ASSERT_TRUE(daemon->wait_for_log("Per-entry firewall enforcement is available")) << daemon->out();

  kelvarin_testsupport::e2e::IpcClient client(tree.socket_path());
  ASSERT_EQ(client.call("subscribe_events")["result"], json({{"ok", nullptr}}));
  auto run_to_end = [&](const std::string& id) {
    auto launched = client.call("launch", {{"id", id}});
    EXPECT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
    auto ended = client.events_until("session_ended");
    return ended.back()["payload"]["reason"];
  };
  // Refused by the filter, and let through by its allow rule.
  EXPECT_EQ(run_to_end("denied"), json({{"type", "process_exited"}, {"exit_code", 1}}))
      << daemon->out();
  EXPECT_EQ(run_to_end("allowed"), json({{"type", "process_exited"}, {"exit_code", 0}}))
      << daemon->out();
  EXPECT_THAT(nft_tables(), testing::Not(HasSubstr("kelvarin_")));

  // A filtered entry that ignores SIGTERM: the stop's SIGKILL ends it, and the helper removes
  // its scope and its table.
  auto launched = client.call("launch", {{"id", "stubborn"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string session_id = launched["result"]["ok"]["Approved"]["session_id"];
  const fs::path scope = slice_ / ("kelvarin-" + session_id + ".scope");
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready.string() + ".ready"); },
                         kelvarin_testsupport::e2e::kPatience))
      << daemon->out();
  // The entry and the first process of its pid namespace.
  const std::vector<pid_t> in_scope = cgroup_pids(scope);
  EXPECT_EQ(in_scope.size(), 2u);
  EXPECT_THAT(nft_tables(), HasSubstr("kelvarin_"));
  auto stopped = client.call("stop_current", json::object());
  EXPECT_EQ(stopped["result"], json({{"ok", nullptr}})) << stopped.dump();
  EXPECT_TRUE(wait_until(
      [&] {
        return !fs::exists(scope) && nft_tables().find("kelvarin_") == std::string::npos &&
               std::none_of(in_scope.begin(), in_scope.end(),
                            [](pid_t pid) { return kill(pid, 0) == 0; });
      },
      kelvarin_testsupport::e2e::kPatience))
      << "scope " << scope << " exists: " << fs::exists(scope) << "\n"
      << nft_tables() << daemon->out();
}

// The daemon's runtime directory is the one of a headless sway of its user's. An entry with an
// allowing filter that asks sway to start a program (finding its socket by listing the
// directory) starts nothing; the same entry without a filter does, which is the way an
// unfiltered program leaves the policy's counting.
TEST_F(PkexecChain, AFilteredEntryCannotHaveTheCompositorStartAProgram) {
  kelvarin_testsupport::sway::HeadlessSway sway;
  if (auto why = sway.start()) GTEST_SKIP() << "no sway for this test: " << *why;
  const fs::path marks = shared_ / "marks";
  fs::create_directory(marks);
  fs::permissions(marks, fs::perms(0777));
  const fs::path script = shared_ / "ask-sway.sh";
  std::ofstream(script) << "for s in \"$XDG_RUNTIME_DIR\"/sway-ipc.*; do\n"
                           "  SWAYSOCK=$s timeout 10 swaymsg exec \"touch "
                        << marks.string() << "/$1\"\n"
                                             "done\nexit 0\n";
  fs::permissions(script, fs::perms(0755));

  kelvarin_testsupport::e2e::DaemonTree tree{kelvarin_testsupport::OutsideTmp{}};
  const fs::path shell = tree.private_program("/bin/sh");
  tree.write_config(std::string(kelvarind_e2e::kServiceHeader) +
                    kelvarind_e2e::program_entry("contained", shell, {script.string(), "inside"},
                                                 "firewall = { default = \"allow\" }") +
                    kelvarind_e2e::program_entry("open", shell, {script.string(), "outside"}));
  auto daemon = start_daemon(tree, {{"XDG_RUNTIME_DIR", sway.runtime_dir().string()}});
  ASSERT_TRUE(daemon->wait_for_log("Per-entry firewall enforcement is available")) << daemon->out();

  kelvarin_testsupport::e2e::IpcClient client(tree.socket_path());
  ASSERT_EQ(client.call("subscribe_events")["result"], json({{"ok", nullptr}}));
  for (const std::string id : {"contained", "open"}) {
    auto launched = client.call("launch", {{"id", id}});
    ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
    auto ended = client.events_until("session_ended");
    EXPECT_EQ(ended.back()["payload"]["reason"],
              json({{"type", "process_exited"}, {"exit_code", 0}}))
        << id << "\n"
        << daemon->out();
  }
  // Sway runs what it is asked in order: the unfiltered entry's program has started, so one the
  // filtered entry had asked for would have too.
  ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "outside"); },
                         kelvarin_testsupport::e2e::kPatience));
  EXPECT_FALSE(fs::exists(marks / "inside"));
}

// A filtered snap entry: the stand-in snap puts the app into a scope of its own in the user's
// slice, as the runtime does; the daemon finds it (the test's mount namespace shows the
// hierarchy at two places) and the installed helper filters it. When the session has ended and
// the scope is gone (the test removes it, as the user's service manager would), so is its table.
TEST_F(PkexecChain, AFilteredSnapsTableGoesWithItsScope) {
  // As under a user manager, the user owns the slice, and the daemon runs in it, so that the
  // runtime (its child) can move itself into a scope it makes there.
  for (const fs::path& path : {slice_, slice_ / "cgroup.procs"})
    ASSERT_EQ(chown(path.c_str(), uid_, gid_), 0) << path;
  const fs::path daemon_scope = slice_ / "kelvarind-test.scope";
  fs::create_directory(daemon_scope);

  kelvarin_testsupport::e2e::DaemonTree tree{kelvarin_testsupport::OutsideTmp{}};
  const fs::path sleeper = tree.private_program("/bin/sleep");
  tree.write_script("snap", "scope='" + slice_.string() +
                                "'/snap.game.game-$$.scope\n"
                                "mkdir \"$scope\" && echo $$ > \"$scope/cgroup.procs\" || exit 3\n"
                                "exec " +
                                sleeper.string() + " 300");
  // The service manager's kill of a scope.
  tree.write_script("systemctl", "for scope; do :; done\necho 1 > '" + slice_.string() +
                                     "'/\"$scope\"/cgroup.kill\n");
  tree.write_config(std::string(kelvarind_e2e::kServiceHeader) +
                    "[[entries]]\nid = \"snapgame\"\nlabel = \"Snap game\"\n"
                    "kind = { type = \"snap\", snap_name = \"game\" }\n" +
                    firewall("") + "\n");
  auto daemon = start_daemon(tree, {{"KELVARIN_TEST_APP_SLICE_DIR", slice_.string()}});
  ASSERT_TRUE(daemon->wait_for_log("Per-entry firewall enforcement is available")) << daemon->out();
  std::ofstream(daemon_scope / "cgroup.procs") << daemon->pid() << std::flush;

  kelvarin_testsupport::e2e::IpcClient client(tree.socket_path());
  ASSERT_EQ(client.call("subscribe_events")["result"], json({{"ok", nullptr}}));
  auto launched = client.call("launch", {{"id", "snapgame"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  ASSERT_TRUE(daemon->wait_for_log("Applied firewall (BPF) to scope"))
      << daemon->out() << daemon->err();
  std::optional<fs::path> scope;
  for (const auto& entry : fs::directory_iterator(slice_))
    if (entry.path().filename().string().starts_with("snap.game.game-")) scope = entry.path();
  ASSERT_TRUE(scope.has_value());
  EXPECT_THAT(nft_tables(), HasSubstr("kelvarin_"));

  auto stopped = client.call("stop_current", {{"mode", "force"}});
  EXPECT_EQ(stopped["result"], json({{"ok", nullptr}})) << stopped.dump();
  client.events_until("session_ended");
  // The table filters the scope as long as it is there.
  EXPECT_THAT(nft_tables(), HasSubstr("kelvarin_"));
  ASSERT_TRUE(wait_until([&] { return rmdir(scope->c_str()) == 0; },
                         kelvarin_testsupport::e2e::kPatience))
      << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] { return nft_tables().find("kelvarin_") == std::string::npos; },
                         kelvarin_testsupport::e2e::kPatience))
      << nft_tables();
}

TEST_F(PkexecChain, AFilteredCommandCannotLoosenItsFilterThroughPkexec) {
  LoopbackPort listener(true);
  const std::string port = std::to_string(listener.port());
  const std::string session_scope = "kelvarin-0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6e.scope";
  const fs::path scope = slice_ / session_scope;
  const std::vector<std::string> loosen = {"pkexec",        std::string(kInstalled), "apply-cgroup",
                                           "--cgroup-path", scope.string(),          "--default",
                                           "allow"};
  // As the helper runs a deny-all command for the user: the command runs pkexec with the helper
  // on its own scope, then connects.
  std::vector<std::string> argv = {std::string(kInstalled) + ".installed",
                                   "apply-process",
                                   "--scope-name",
                                   session_scope,
                                   "--uid",
                                   std::to_string(uid_),
                                   "--gid",
                                   std::to_string(gid_),
                                   "--default",
                                   "deny",
                                   "--env",
                                   "PATH=/usr/bin:/bin",
                                   "--",
                                   probe_.string(),
                                   "run-then-connect",
                                   "127.0.0.1",
                                   port};
  argv.insert(argv.end(), loosen.begin(), loosen.end());
  Environment env = {{"PATH", std::string(kSystemPath)},
                     {"PKEXEC_UID", std::to_string(uid_)},
                     {"KELVARIN_FIREWALL_CGROUP_ROOT", cgroups_->root().string()},
                     {"KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE", "1"}};
  const CommandResult inside = run_tool(argv, env);
  EXPECT_EQ(exit_code(inside), 1) << inside.out << inside.err;
  EXPECT_THAT(inside.out, HasSubstr("connect: "));
  // pkexec ran and failed: with no new privileges it is not root.
  EXPECT_THAT(inside.out, testing::ContainsRegex("ran=[1-9]"));
  EXPECT_FALSE(fs::exists(scope));

  // Outside a filter the same user does reach the helper through pkexec, which then refuses a
  // session's scope and filters a scope of its own.
  fs::create_directory(scope);
  const fs::path own = slice_ / "app-test-1.scope";
  fs::create_directory(own);
  auto as_user = [&](std::vector<std::string> command) {
    std::vector<std::string> full = {"setpriv", "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_), "--init-groups"};
    full.insert(full.end(), command.begin(), command.end());
    return run_tool(full, {{"PATH", std::string(kSystemPath)}});
  };
  const CommandResult refused = as_user(loosen);
  EXPECT_EQ(exit_code(refused), 2) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr(session_scope + " is the scope of a filtered command"));
  const CommandResult filtered = as_user({"pkexec", std::string(kInstalled), "apply-cgroup",
                                          "--cgroup-path", own.string(), "--default", "deny"});
  EXPECT_EQ(exit_code(filtered), 0) << filtered.out << filtered.err;
  EXPECT_THAT(nft_tables(), HasSubstr("kelvarin_"));
  run_tool({"nft", "flush", "ruleset"}, {{"PATH", std::string(kSystemPath)}});
}

}  // namespace
