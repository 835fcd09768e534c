/*
 * Tests the Linux host's per-entry firewall: how helper command lines are built, how the probe
 * decides whether filtering can be enforced, how a runtime's scope is found in the cgroup2
 * hierarchy, and how the host adapter wraps, filters or refuses launches. Pure builders and
 * parsers are called directly. The probe and the scope task take an injected CommandRunner or
 * ScopeLook, so each outcome can be forced without running anything. The adapter tests put stub
 * pkcheck and pkexec on PATH; that pkexec records its argv and then does what the helper would.
 * Tests that need real cgroups get a test subtree from CgroupTree and skip when it reports a
 * problem.
 */
#include "kelvarin_host_linux/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvarin_host_linux/adapter.h"
#include "kelvarin_host_linux/process/proc.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/cgroup_tree.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/host_events.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/os_error.h"

namespace {

namespace firewall = kelvarin_host_linux::firewall;
namespace adapter = kelvarin_host_linux::adapter;
namespace process = kelvarin_host_linux::process;
namespace command = kelvarin_host_linux::command;
namespace host = kelvarin_host_api::traits;
namespace types = kelvarin_api::types;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// Suffix that every polkit-denial reason ends with, both in probe results and in the adapter's
// start-up warning; tests append it to the expected text, so the hint's wording is kept in one
// place.
const std::string kHint =
    ". Install dist/polkit/50-kelvarin-firewall.rules and add this user to the "
    "`kelvarin-firewall` group (see scripts/integration-tests/setup-firewall-dev.sh).";

// ---------------------------------------------------------------------------------------------
// Command lines

TEST(FirewallArgv, ApplyProcessPrefixes) {
  // Given PATH first and HOME second on purpose: the expected output lists the --env pairs by
  // name, HOME before PATH, whatever order the initializer uses.
  const process::Environment env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/kid"}};
  struct Case {
    std::string name;
    host::FirewallSpec spec;
    std::optional<std::string> cwd;
    process::Environment env;
    Argv expected;
  };
  // Fixed start of every apply-process line: pkexec with --keep-cwd, the helper path, the
  // subcommand, then scope name, uid and gid exactly as passed to apply_process_prefix in the loop
  // below.
  const Argv head = {
      "pkexec",           "--keep-cwd", "/opt/fw-helper", "apply-process", "--scope-name",
      "kelvarin-s.scope", "--uid",      "1000",           "--gid",         "1001"};
  // Builds a case's full expectation by appending its tail to a copy of head.
  auto with_head = [&](Argv tail) {
    Argv argv = head;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  const std::vector<Case> cases = {
      {"default deny, two allowed, HOME before PATH",
       {{"192.0.2.0/24", "198.51.100.7"}, {}, false},
       std::nullopt,
       env,
       with_head({"--default", "deny", "--allow", "192.0.2.0/24", "--allow", "198.51.100.7",
                  "--env", "HOME=/home/kid", "--env", "PATH=/usr/bin:/bin", "--"})},
      {"default allow with deny rules and a working directory",
       {{"10.0.0.0/8"}, {"203.0.113.9", "2001:db8::/32"}, true},
       "/home/kid/games",
       {{"A", "x=y"}},
       with_head({"--default", "allow", "--allow", "10.0.0.0/8", "--deny", "203.0.113.9", "--deny",
                  "2001:db8::/32", "--cwd", "/home/kid/games", "--env", "A=x=y", "--"})},
      {"an empty filter still names its default",
       {{}, {}, false},
       std::nullopt,
       {},
       with_head({"--default", "deny", "--"})},
      {"a working directory that is not UTF-8 is decoded with replacement",
       {{}, {}, true},
       std::string("/srv/g\xff"),
       {},
       with_head({"--default", "allow", "--cwd", "/srv/g\xEF\xBF\xBD", "--"})},
  };
  // The last case checks that a working directory holding a byte that is not valid UTF-8 still
  // yields an argument, with that byte turned into the three-byte UTF-8 replacement character.
  for (const auto& c : cases) {
    EXPECT_EQ(firewall::apply_process_prefix("/opt/fw-helper", c.spec, "kelvarin-s.scope", 1000,
                                             1001, c.env, c.cwd),
              c.expected)
        << c.name;
  }
  // The scope name wraps the given id between "kelvarin-" and ".scope"; the host tests below
  // expect it built from the session id.
  EXPECT_EQ(firewall::scope_name("0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6e"),
            "kelvarin-0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6e.scope");
}

// Unlike apply-process, apply-cgroup names a cgroup path and carries no uid, gid, working
// directory or environment, and it ends with the rules instead of "--".
TEST(FirewallArgv, ApplyCgroupHasRulesButNoEnvironment) {
  EXPECT_THAT(firewall::apply_cgroup_argv("/opt/fw-helper", "/slice/snap.a.a-1.scope",
                                          {{"192.0.2.1"}, {"198.51.100.0/24"}, true}),
              ElementsAre("pkexec", "--keep-cwd", "/opt/fw-helper", "apply-cgroup", "--cgroup-path",
                          "/slice/snap.a.a-1.scope", "--default", "allow", "--allow", "192.0.2.1",
                          "--deny", "198.51.100.0/24"));
  // A value-initialized FirewallSpec gives "--default deny" and no rules, so an empty filter
  // denies everything.
  EXPECT_THAT(firewall::apply_cgroup_argv("h", "/c", {}),
              ElementsAre("pkexec", "--keep-cwd", "h", "apply-cgroup", "--cgroup-path", "/c",
                          "--default", "deny"));
}

// The KELVARIN_FIREWALL_HELPER value wins whenever it is set and decodes as UTF-8; otherwise the
// fixed path under /usr/libexec is used.
TEST(FirewallHelperPath, FromTheEnvironmentWhenSetAndReadable) {
  EXPECT_EQ(firewall::helper_path({}), "/usr/libexec/kelvarin-firewall-helper");
  EXPECT_EQ(firewall::helper_path({{"KELVARIN_FIREWALL_HELPER", "/opt/h"}}), "/opt/h");
  // A set but empty value is returned as it is, not replaced by the default; the probe then
  // reports it as not installed, as HelperMissingIsReportedWithoutRunningPkcheck shows.
  EXPECT_EQ(firewall::helper_path({{"KELVARIN_FIREWALL_HELPER", ""}}), "");
  // A value that is not valid UTF-8 is dropped and the default used, unlike the working directory
  // in apply_process_prefix, which is decoded with replacement.
  EXPECT_EQ(firewall::helper_path({{"KELVARIN_FIREWALL_HELPER", "/opt/\xff"}}),
            "/usr/libexec/kelvarin-firewall-helper");
}

// ---------------------------------------------------------------------------------------------
// Probe

class FirewallProbe : public testing::Test {
 protected:
  // The helper is an empty, non-executable file: existing at the named path is enough for the
  // probe to pass its helper check and go on to pkcheck, as PkcheckGrantingMakesItAvailable shows.
  void SetUp() override {
    helper = stubs.root() / "fw-helper";
    kelvarin_testsupport::write_file(helper, "");
    env = {{"PATH", stubs.path_with_stubs()}, {"KELVARIN_FIREWALL_HELPER", helper.string()}};
  }
  // Probes with a runner bounded by `limit`, the pid 4242 that pkcheck must receive as --process,
  // and the fixture's mounts, so one test can swap the hierarchy without touching the others.
  firewall::EnforcementStatus probe(std::chrono::milliseconds limit = 10s) {
    return firewall::probe(env, firewall::runner_with_limit(limit), 4242, mounts);
  }

  StubDir stubs;
  std::filesystem::path helper;
  process::Environment env;
  // Default hierarchy: one unified mount with nsdelegate, so every probe test except the hierarchy
  // one gets past the mount check and reaches pkcheck.
  std::vector<firewall::Cgroup2Mount> mounts = {{"/", "/sys/fs/cgroup", true}};
};

// The runner here counts calls and answers an empty success; runs staying 0 shows the helper check
// happens before any command is run.
TEST_F(FirewallProbe, HelperMissingIsReportedWithoutRunningPkcheck) {
  int runs = 0;
  firewall::CommandRunner counting = [&](const Argv&, const process::Environment&) {
    ++runs;
    return std::expected<command::CommandResult, command::CommandError>(command::CommandResult{});
  };
  // Both a nonexistent path and an empty value give the same message with the value spliced in;
  // with the empty one the text reads "installed at  --" with two spaces.
  for (const std::string missing : {"/nonexistent/fw-helper", ""}) {
    env["KELVARIN_FIREWALL_HELPER"] = missing;
    EXPECT_EQ(firewall::probe(env, counting, 1, mounts),
              firewall::EnforcementStatus::no(
                  "kelvarin-firewall-helper not installed at " + missing +
                  " -- run scripts/integration-tests/setup-firewall-dev.sh (dev) or `kelvarin "
                  "install firewall` (production), or set KELVARIN_FIREWALL_HELPER to its path"));
  }
  EXPECT_EQ(runs, 0);
}

// pkexec is present and executable but pkcheck is absent from PATH; the reason uses the
// polkit-denial wording with the OS text for ENOENT and then kHint.
TEST_F(FirewallProbe, PkcheckAbsent) {
  // Only pkexec on the PATH.
  const auto only_pkexec = stubs.root() / "only-pkexec";
  // The script's content never matters: this pkexec is only looked up on PATH, never run.
  kelvarin_testsupport::write_file(only_pkexec / "pkexec", "#!/bin/false\n");
  std::filesystem::permissions(only_pkexec / "pkexec", std::filesystem::perms(0755));
  env["PATH"] = only_pkexec.string();
  EXPECT_EQ(probe(), firewall::EnforcementStatus::no(
                         "polkit denies non-prompted access to "
                         "org.kelvarin.firewall.apply-process: could not exec pkcheck: " +
                         kelvarin_util::os_error::text(ENOENT) + kHint));
}

// pkexec is found on PATH but has mode 0644, so it cannot be executed; the probe reports this even
// though pkcheck would grant.
TEST_F(FirewallProbe, PkexecAbsentIsReportedWithoutRunningPkcheck) {
  // pkcheck grants, but every filtered start would fail to run pkexec.
  stubs.write_stub("pkcheck");
  const auto not_executable = stubs.root() / "not-executable";
  kelvarin_testsupport::write_file(not_executable / "pkexec", "#!/bin/false\n");
  std::filesystem::permissions(not_executable / "pkexec", std::filesystem::perms(0644));
  // The non-executable pkexec directory comes first and the stub directory second, which holds
  // pkcheck but no pkexec, so the only pkexec on PATH is the one that cannot run.
  env["PATH"] = not_executable.string() + ":" + stubs.bin_dir().string();
  EXPECT_EQ(probe(), firewall::EnforcementStatus::no(
                         "pkexec not found on PATH -- install it (Debian package pkexec, see "
                         "scripts/install-deps and docs/INSTALL.md)"));
  // pkcheck was never run, so the pkexec check comes before the polkit check.
  EXPECT_TRUE(stubs.records("pkcheck").empty());
}

// pkcheck's stderr is stripped of leading and trailing whitespace and newlines, leaving "Not
// authorized." between the fixed wording and kHint.
TEST_F(FirewallProbe, PkcheckRefusingGivesItsTrimmedStderr) {
  stubs.write_stub("pkcheck", {.exit_code = 1, .stderr_text = " \n Not authorized.\n\n"});
  EXPECT_EQ(probe(),
            firewall::EnforcementStatus::no("polkit denies non-prompted access to "
                                            "org.kelvarin.firewall.apply-process: Not authorized." +
                                            kHint));
  auto records = stubs.records("pkcheck");
  ASSERT_EQ(records.size(), 1u);
  // The probe asks polkit about the apply-process action for the process id it was given, here
  // 4242 from the fixture's probe().
  EXPECT_THAT(records[0].argv,
              ElementsAre("pkcheck", "--action-id", "org.kelvarin.firewall.apply-process",
                          "--process", "4242"));
}

TEST_F(FirewallProbe, PkcheckGrantingMakesItAvailableAndAHungOneTimesOut) {
  stubs.write_stub("pkcheck");
  EXPECT_TRUE(probe().available());
  // run_ms -1 makes pkcheck hang; with a 300 ms limit the probe reports "pkcheck timed out" as its
  // denial reason.
  stubs.write_stub("pkcheck", {.run_ms = -1});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(300ms), firewall::EnforcementStatus::no(
                              "polkit denies non-prompted access to "
                              "org.kelvarin.firewall.apply-process: pkcheck timed out" +
                              kHint));
  // The generous bound only shows the hung pkcheck did not hold the probe anywhere near ten
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Mount tables as /proc/self/mountinfo gives them: systemd's unified hierarchy, a hybrid one
// (cgroup v1 controllers and a cgroup2 mount without nsdelegate), and none.
const std::string kUnifiedMounts =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// The hybrid table has cgroup v1 controllers under a tmpfs and a cgroup2 mount at
// /sys/fs/cgroup/unified whose super options lack nsdelegate.
const std::string kHybridMounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A table with no cgroup2 line at all.
const std::string kNoCgroup2 = "22 1 0:21 / /sys rw,relatime - sysfs sysfs rw\n";

TEST_F(FirewallProbe, AHierarchyWithoutNsdelegateIsUnavailableWithoutRunningPkcheck) {
  stubs.write_stub("pkcheck");
  struct Case {
    std::string name;
    std::string mountinfo;
    // Only the exact value "1" accepts a hierarchy without nsdelegate; the "yes" case checks that
    // no other value does.
    std::string allow;  // the test setting's value, "" for unset
    std::optional<std::string> reason;
  };
  // Reason given whenever a cgroup2 hierarchy exists but lacks nsdelegate and the setting does not
  // accept that.
  const std::string no_nsdelegate =
      "the cgroup2 hierarchy is mounted without nsdelegate, so the helper refuses every filtered "
      "program (it could move itself out of its filter) -- mount it with nsdelegate (systemd does "
      "on a unified hierarchy; see docs/INSTALL.md)";
  // With no cgroup2 mount the probe refuses even when the setting is "1": the setting only waives
  // nsdelegate, not the hierarchy itself.
  const Case cases[] = {
      {"unified with nsdelegate", kUnifiedMounts, "", std::nullopt},
      {"hybrid without nsdelegate", kHybridMounts, "", no_nsdelegate},
      {"hybrid, the helper told to accept it", kHybridMounts, "1", std::nullopt},
      {"hybrid, any other value of the setting", kHybridMounts, "yes", no_nsdelegate},
      {"no cgroup2 hierarchy", kNoCgroup2, "1",
       "no cgroup2 hierarchy is mounted, so no program can be filtered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the fixture's mounts by parsing its own table, so cases do not depend on
    // the machine's mounts.
    mounts = firewall::cgroup2_mounts(c.mountinfo);
    // Erased first so a value set by an earlier case does not leak into one that leaves the
    // setting unset.
    env.erase("KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE");
    if (!c.allow.empty()) env["KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE"] = c.allow;
    // Counting before the probe lets each case check only its own pkcheck run, since the stub's
    // records pile up across cases.
    const size_t runs_before = stubs.records("pkcheck").size();
    const auto status = probe();
    EXPECT_EQ(status.unavailable_reason, c.reason);
    // pkcheck runs only when the hierarchy would let the helper work.
    EXPECT_EQ(stubs.records("pkcheck").size(), runs_before + (c.reason ? 0 : 1));
  }
}

// Each Cgroup2Mount holds the root within the hierarchy, the mount point, and whether nsdelegate
// is among the super options.
TEST(FirewallMounts, Cgroup2MountsAreReadFromMountinfo) {
  using Mounts = std::vector<firewall::Cgroup2Mount>;
  EXPECT_EQ(firewall::cgroup2_mounts(kUnifiedMounts), (Mounts{{"/", "/sys/fs/cgroup", true}}));
  EXPECT_EQ(firewall::cgroup2_mounts(kHybridMounts),
            (Mounts{{"/", "/sys/fs/cgroup/unified", false}}));
  EXPECT_EQ(firewall::cgroup2_mounts(kNoCgroup2), Mounts{});
  // A second mount of the hierarchy, one of a subtree at a path with a space, and lines that
  // only look like cgroup2 ones.
  const std::string several =
      "50 23 0:26 / /mnt/cg rw - cgroup2 none rw,nsdelegate\n" + kUnifiedMounts +
      "51 23 0:26 /user.slice/app /tmp/my\\040tree rw shared:9 master:4 - cgroup2 none "
      "rw,nsdelegate\n"
      "52 23 0:40 / /cgroup2 rw - tmpfs cgroup2 rw\n"
      "garbage without the separator cgroup2\n";
  // Mounts come back in file order, a subtree mount keeps its root, "\040" in the mount point
  // becomes a space, and the optional fields before "-" may vary in number. The tmpfs line whose
  // source is "cgroup2" is skipped because the type after "-" is tmpfs, and the line without the
  // separator is skipped.
  EXPECT_EQ(firewall::cgroup2_mounts(several), (Mounts{{"/", "/mnt/cg", true},
                                                       {"/", "/sys/fs/cgroup", true},
                                                       {"/user.slice/app", "/tmp/my tree", true}}));
}

// StatusCell keeps the first probe result: peek() is empty before any get(), and concurrent get()
// calls run the probe once, the later caller receiving the same value.
TEST(FirewallStatusCell, TwoThreadsAskingAtOnceRunTheProbeOnce) {
  firewall::StatusCell cell;
  EXPECT_FALSE(cell.peek().has_value());
  std::atomic<int> runs{0};
  std::atomic<bool> second_asking{false};
  // The probe stays running until the second thread has announced it is asking and then another
  // 100 ms, so that thread's get() lands while the probe is in progress.
  auto slow_probe = [&] {
    ++runs;
    // Stay in the probe until the other thread has asked too, and a little longer, so that it
    // arrives while this probe is still running.
    kelvarin_testsupport::wait_until([&] { return second_asking.load(); }, 20s);
    std::this_thread::sleep_for(100ms);
    return firewall::EnforcementStatus::no("probed");
  };
  std::optional<firewall::EnforcementStatus> first_seen, second_seen;
  std::thread first([&] { first_seen = cell.get(slow_probe); });
  // The second thread starts only after the first has entered the probe; otherwise it could call
  // get() first and be the one that probes.
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return runs.load() == 1; }, 20s));
  std::thread second([&] {
    second_asking = true;
    second_seen = cell.get(slow_probe);
  });
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(first_seen, firewall::EnforcementStatus::no("probed"));
  EXPECT_EQ(second_seen, first_seen);
  EXPECT_EQ(cell.peek(), first_seen);
  // Later callers get the kept value without probing.
  EXPECT_EQ(cell.get([] { return firewall::EnforcementStatus::yes(); }), *first_seen);
  EXPECT_EQ(runs.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Waiting for a runtime's scope

TEST(FirewallScope, ACgroupIsAScopeOfThePrefixDirectlyInTheSlice) {
  // One unified mount at the usual place; the slice below is a path through that mount.
  const std::vector<firewall::Cgroup2Mount> mount = {{"/", "/sys/fs/cgroup", true}};
  const std::filesystem::path slice =
      "/sys/fs/cgroup/user.slice/user-7.slice/user@7.service/app.slice";
  // The slice as a cgroup path inside the hierarchy: the same directory as `slice` with the mount
  // point taken off, plus a trailing slash for appending names.
  const std::string in_slice = "/user.slice/user-7.slice/user@7.service/app.slice/";
  struct Case {
    std::string cgroup;
    std::optional<std::string> scope;
  };
  // A name is returned only for a direct child of the slice whose name is the prefix, at least one
  // more character, and ".scope". The ".." case resolves back into the slice and is accepted; the
  // path without a leading slash and the empty path are refused.
  const Case cases[] = {
      {in_slice + "snap.game.game-42.scope", "snap.game.game-42.scope"},
      {in_slice + "snap.gamer.gamer-1.scope", std::nullopt},     // another snap
      {in_slice + "snap.game.game-41", std::nullopt},            // not a scope
      {in_slice + "snap.game.game-42.scope/sub", std::nullopt},  // below a scope
      {in_slice + "snap.game.game-.scope", std::nullopt},        // nothing after the prefix
      {"/user.slice/user-8.slice/user@8.service/app.slice/snap.game.game-1.scope", std::nullopt},
      {"/snap.game.game-42.scope", std::nullopt},  // outside the slice
      {"/user.slice/user-7.slice/user@7.service/app.slice/../app.slice/snap.game.game-3.scope",
       "snap.game.game-3.scope"},
      {"user.slice/user-7.slice/user@7.service/app.slice/snap.game.game-4.scope", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(firewall::scope_in_slice(c.cgroup, mount, slice, "snap.game.game-"), c.scope)
        << c.cgroup;
  // A slice written with a trailing slash is the same slice.
  EXPECT_EQ(firewall::scope_in_slice(in_slice + "snap.game.game-42.scope", mount,
                                     slice.string() + "/", "snap.game.game-"),
            "snap.game.game-42.scope");

  // The slice is found through whichever mount shows it: another mount of the hierarchy listed
  // first, or a mount of a subtree only.
  const std::string scope = in_slice + "snap.game.game-42.scope";
  // Another mount of the same hierarchy listed first does not hide the slice: scope_in_slice tries
  // each mount until one shows the slice.
  const std::vector<firewall::Cgroup2Mount> second_first = {{"/", "/mnt/other", true},
                                                            {"/", "/sys/fs/cgroup", true}};
  EXPECT_EQ(firewall::scope_in_slice(scope, second_first, slice, "snap.game.game-"),
            "snap.game.game-42.scope");
  // A mount of a subtree: the hierarchy path /user.slice/user-7.slice is seen at /run/cg, so the
  // slice under /run/cg still maps back to the cgroup.
  const std::vector<firewall::Cgroup2Mount> subtree = {
      {"/user.slice/user-7.slice", "/run/cg", true}};
  EXPECT_EQ(firewall::scope_in_slice(scope, subtree, "/run/cg/user@7.service/app.slice",
                                     "snap.game.game-"),
            "snap.game.game-42.scope");
  // A subtree mount does not show cgroups outside its root.
  const std::vector<firewall::Cgroup2Mount> elsewhere = {
      {"/user.slice/user-8.slice", "/run/cg", true}};
  // Here the mounted subtree's root does not contain the cgroup, so no mount shows it and nothing
  // is found.
  EXPECT_EQ(firewall::scope_in_slice(scope, elsewhere, "/run/cg/user@7.service/app.slice",
                                     "snap.game.game-"),
            std::nullopt);
  // With no cgroup2 mounts the slice cannot be mapped and the answer is always empty.
  EXPECT_EQ(firewall::scope_in_slice(scope, {}, slice, "snap.game.game-"), std::nullopt);
}

// A child process that runs `script` through sh with the arguments `args`; killed and reaped
// when it goes.
class ShellChild {
 public:
  // Forks a child that makes itself a process group leader and runs the script through /bin/sh;
  // the destructor relies on that group.
  ShellChild(const std::string& script, const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // "sh" after the script becomes $0, so `args` arrive as $1, $2 and so on, as the launched
      // script below uses them.
      std::vector<std::string> all = {"sh", "-c", script, "sh"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& arg : all) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
  }
  // Kills the whole group, so children the script started go too, then reaps the direct child.
  ~ShellChild() {
    // pid_ is -1 when fork failed; the forked child never reaches here because it either execs or
    // calls _exit.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  // Stays -1 when fork fails, which the destructor checks before signalling.
  pid_t pid_ = -1;
};

TEST(FirewallScope, TheLaunchedProgramsScopeIsFoundNeverAnOlderInstances) {
  // Creates a real test cgroup subtree with a slice; the test skips when that cannot be done.
  kelvarin_testsupport::CgroupTree cgroups;
  if (!cgroups.problem().empty()) GTEST_SKIP() << cgroups.problem();
  // An older instance of the same snap runs in its own scope.
  ShellChild older("exec sleep 120", {});
  // An older instance of the same app sits in scope 41 for the whole test, so a lookup that just
  // takes any scope with the prefix would wrongly return it.
  ASSERT_TRUE(cgroups.move(older.pid(), "snap.game.game-41.scope"));
  // The launched program: a child of it enters the runtime's new scope once `go` exists.
  TempDir dir;
  const auto flag = dir.path() / "go";
  // The outer shell backgrounds an inner shell and waits. The inner shell polls for the flag,
  // creates scope 42 under the slice, writes its own pid into its cgroup.procs and execs sleep. So
  // the launched pid is never in the scope itself; only a descendant is, which launched_scope has
  // to find through the process tree.
  ShellChild launched(
      "sh -c 'while [ ! -e \"$1\" ]; do sleep 0.05; done; mkdir -p \"$2\"; "
      "echo $$ > \"$2/cgroup.procs\"; exec sleep 120' inner \"$1\" \"$2\" & wait",
      {flag.string(), (cgroups.slice() / "snap.game.game-42.scope").string()});
  // Looks up the scope of the launched pid's tree with the mounts as this process sees them now.
  auto look = [&] {
    return firewall::launched_scope(static_cast<uint32_t>(launched.pid()),
                                    firewall::read_cgroup2_mounts(), cgroups.slice(),
                                    "snap.game.game-");
  };
  // Until then the launched tree sits in no scope; the older instance's is not taken.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return !process::get_descendant_pids(launched.pid()).empty(); }));
  // Before the flag nothing of the launched tree is in a scope, and the older instance's scope 41
  // is not returned although it matches the prefix.
  EXPECT_EQ(look(), std::nullopt);
  kelvarin_testsupport::write_file(flag, "");
  std::optional<std::string> found;
  // Polls until the inner shell has moved itself into scope 42.
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return (found = look()).has_value(); }));
  EXPECT_EQ(found, "snap.game.game-42.scope");
  // Asked about the older pid itself, which is directly in scope 41, the lookup returns that
  // scope, so the pid itself counts as well as its descendants.
  EXPECT_EQ(
      firewall::launched_scope(static_cast<uint32_t>(older.pid()), firewall::read_cgroup2_mounts(),
                               cgroups.slice(), "snap.game.game-"),
      "snap.game.game-41.scope");

  // With a second mount of the hierarchy listed before the one the slice is seen through (made
  // in a mount namespace of a child, which looks the scope up there).
  TempDir other;
  // The child reports its result through this pipe, because its mount changes live in its own
  // namespace and the parent cannot look there itself.
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  // In the child: a new mount namespace, all mounts made private so nothing propagates back, a
  // second cgroup2 mount at `other`, then the test's mount point detached and mounted again so it
  // is listed after `other` in mountinfo.
  if (child == 0) {
    ::close(answer[0]);
    const std::string point = cgroups.mount().string();
    std::string found = "setup failed";
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("none", other.path().c_str(), "cgroup2", 0, nullptr) == 0 &&
        ::umount2(point.c_str(), MNT_DETACH) == 0 &&
        ::mount("none", point.c_str(), "cgroup2", 0, nullptr) == 0) {
      const auto mounts = firewall::read_cgroup2_mounts();
      // Guards the setup: if `other` is not listed first, the lookup would not exercise mount
      // order and the child reports that instead of an answer.
      if (mounts.size() < 2 || mounts.front().point != other.path())
        found = "the other mount is not listed first";
      else
        found = firewall::launched_scope(static_cast<uint32_t>(older.pid()), mounts,
                                         cgroups.slice(), "snap.game.game-")
                    .value_or("none");
    }
    // The result text is the whole message; the child exits right after, which gives the parent
    // end of file.
    [[maybe_unused]] auto written = ::write(answer[1], found.data(), found.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string seen;
  char buffer[256];
  // Reads until end of file, which comes once the child has exited, since the parent closed its
  // own copy of the write end just before.
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
    seen.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  ::waitpid(child, nullptr, 0);
  // Even with another mount of the hierarchy listed first, the older instance's scope is still
  // found.
  EXPECT_EQ(seen, "snap.game.game-41.scope");
}

class FirewallScopeTask : public testing::Test {
 protected:
  // Joins the pool so work it still runs finishes before the fixture's members are destroyed.
  void TearDown() override { pool.join(); }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  // A plain directory serves as the slice here: the look function is injected, so no cgroup is
  // needed, and the path only shapes the cgroup path in the helper's argv.
  TempDir slice;
};

TEST_F(FirewallScopeTask, WaitFindsAScopeThatAppearsLaterAndGivesUpAtTheDeadline) {
  std::atomic<int> looks = 0;
  // The injected look returns nothing for the first 300 ms and the scope afterwards.
  const auto appears = std::chrono::steady_clock::now() + 300ms;
  firewall::ScopeLook look = [&]() -> std::optional<std::string> {
    ++looks;
    if (std::chrono::steady_clock::now() < appears) return std::nullopt;
    return "snap.game.game-42.scope";
  };
  auto started = std::chrono::steady_clock::now();
  // wait_for_scope keeps calling the look on the pool until it gives a name or the allowed time,
  // here 5 s, runs out.
  auto found = run_coroutine(io, firewall::wait_for_scope(look, pool.get_executor(), 5s));
  EXPECT_EQ(found, "snap.game.game-42.scope");
  // 250 ms rather than 300 ms leaves room for clock granularity; the point is that the early empty
  // looks did not end the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  // At least one empty look and then the successful one, so the wait repeats its look.
  EXPECT_GE(looks.load(), 2);

  started = std::chrono::steady_clock::now();
  firewall::ScopeLook never = [] { return std::optional<std::string>(); };
  // A look that never finds gives an empty result once the 400 ms limit has passed, not earlier
  // and not near the first case's 5 s.
  auto none = run_coroutine(io, firewall::wait_for_scope(never, pool.get_executor(), 400ms));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(none, std::nullopt);
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(FirewallScopeTask, AppliesTheFilterToTheScopeAndLogsTheOutcome) {
  // Every argv the runner was asked to run, so each block can check what was or was not run.
  std::vector<Argv> runs;
  // Changed before each block below to force success, a helper refusal, a start failure or a
  // timeout.
  std::expected<command::CommandResult, command::CommandError> answer = command::CommandResult{};
  firewall::CommandRunner runner = [&](const Argv& argv, const process::Environment&) {
    runs.push_back(argv);
    return answer;
  };
  // The task's fields in order: slice directory, scope prefix, filter, helper path, look function
  // and allowed waiting time.
  const firewall::ScopeTask task{
      slice.path(),
      "snap.game.game-",
      host::FirewallSpec{{"192.0.2.0/24"}, {"198.51.100.7"}, false},
      "/opt/fw-helper",
      [] { return std::optional<std::string>("snap.game.game-42.scope"); },
      5s};
  // The cgroup path given to the helper is the slice directory joined with the scope name found by
  // the look.
  const std::string cgroup = (slice.path() / "snap.game.game-42.scope").string();
  {
    LogCapture log(spdlog::level::info);
    // On success apply_to_existing_scope returns the scope's name and logs one info line naming
    // the scope and its cgroup.
    auto result =
        run_coroutine(io, firewall::apply_to_existing_scope(task, pool.get_executor(), runner, {}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "snap.game.game-42.scope");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0], ElementsAre("pkexec", "--keep-cwd", "/opt/fw-helper", "apply-cgroup",
                                     "--cgroup-path", cgroup, "--default", "deny", "--allow",
                                     "192.0.2.0/24", "--deny", "198.51.100.7"));
    EXPECT_THAT(log.lines(), ElementsAre("info [kelvarin_host_linux::process] Applied firewall "
                                         "(BPF) to scope scope=snap.game.game-42.scope cgroup=" +
                                         cgroup));
  }
  {
    command::CommandResult refused;
    refused.status.raw = 1 << 8;  // exit status 1
    refused.err = "no bpf here\n";
    answer = refused;
    LogCapture log(spdlog::level::info);
    auto result =
        run_coroutine(io, firewall::apply_to_existing_scope(task, pool.get_executor(), runner, {}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, firewall::ScopeFailure::Kind::helper_failed);
    EXPECT_EQ(result.error().detail, "no bpf here\n");
    // The error's detail keeps stderr as it is, while the log line shows the newline escaped as
    // backslash and n.
    EXPECT_THAT(log.lines(), ElementsAre("warning [kelvarin_host_linux::process] helper "
                                         "apply-cgroup failed scope=snap.game.game-42.scope "
                                         "stderr=no bpf here\\n"));
  }
  {
    // The helper could not be started, which gives not_started and a different warning naming the
    // error.
    answer = std::unexpected(command::CommandError{command::CommandError::Kind::start_failed,
                                                   "No such file or directory"});
    LogCapture log(spdlog::level::info);
    auto result =
        run_coroutine(io, firewall::apply_to_existing_scope(task, pool.get_executor(), runner, {}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, firewall::ScopeFailure::Kind::not_started);
    EXPECT_THAT(log.lines(),
                ElementsAre("warning [kelvarin_host_linux::process] Failed to run pkexec helper "
                            "scope=snap.game.game-42.scope error=No such file or directory"));
  }
  {
    // A timeout counts as helper_failed, not not_started, and the timeout message takes the place
    // of stderr in the warning.
    answer = std::unexpected(
        command::CommandError{command::CommandError::Kind::timed_out, "timed out after 10 ms"});
    LogCapture log(spdlog::level::info);
    auto result =
        run_coroutine(io, firewall::apply_to_existing_scope(task, pool.get_executor(), runner, {}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, firewall::ScopeFailure::Kind::helper_failed);
    EXPECT_EQ(log.count("helper apply-cgroup failed scope=snap.game.game-42.scope stderr=timed "
                        "out after 10 ms"),
              1u);
  }
  {
    // No scope of the prefix: nothing is run and nothing logged here.
    firewall::ScopeTask other = task;
    // A look that never finds a scope, with a short allowed time, so this block ends after about
    // 300 ms.
    other.look = [] { return std::optional<std::string>(); };
    other.allowed = 300ms;
    LogCapture log(spdlog::level::info);
    runs.clear();
    auto result = run_coroutine(
        io, firewall::apply_to_existing_scope(other, pool.get_executor(), runner, {}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, firewall::ScopeFailure::Kind::not_found);
    EXPECT_TRUE(runs.empty());
    // not_found runs nothing and logs nothing here; the adapter logs the stop reason itself, as
    // ASnapThatNeverEntersAScope shows.
    EXPECT_TRUE(log.lines().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// The host adapter with the helper: stub pkcheck and pkexec on PATH

// A pkexec that records its argv (NUL-separated) and then acts as the helper would: for
// apply-process it runs the command after "--" with exactly the --env environment in the --cwd
// directory and ends when it ends; for apply-cgroup it fails with the text of "cgroup.fail" when
// that file exists and succeeds otherwise.
std::string pkexec_script(const std::filesystem::path& dir) {
  // The record is written to a .tmp file and renamed to .args, so a reader matching ".args" never
  // sees a half-written record. "shift 2" drops --keep-cwd and the helper path; every option
  // before "--" takes exactly one value, so "shift 2" skips those not needed. `env -i` leaves only
  // the --env variables, and `exit $?` passes on the command's status, which bash gives as 128 + N
  // when the command was killed by signal N.
  return "#!/bin/bash\n"
         "dir='" +
         dir.string() +
         "'\n"
         "printf '%s\\0' pkexec \"$@\" > \"$dir/pkexec.$$.tmp\"\n"
         "mv \"$dir/pkexec.$$.tmp\" \"$dir/pkexec.$$.args\"\n"
         "shift 2\n"
         "mode=$1; shift\n"
         "if [ \"$mode\" = apply-cgroup ]; then\n"
         "  if [ -f \"$dir/cgroup.fail\" ]; then cat \"$dir/cgroup.fail\" >&2; exit 1; fi\n"
         "  exit 0\n"
         "fi\n"
         "envs=(); cwd=\n"
         "while [ $# -gt 0 ]; do\n"
         "  case \"$1\" in\n"
         "    --) shift; break;;\n"
         "    --env) envs+=(\"$2\"); shift 2;;\n"
         "    --cwd) cwd=$2; shift 2;;\n"
         "    *) shift 2;;\n"
         "  esac\n"
         "done\n"
         "if [ -n \"$cwd\" ]; then cd \"$cwd\" || exit 127; fi\n"
         "/usr/bin/env -i \"${envs[@]}\" \"$@\"\n"
         "exit $?\n";
}

// Every argv pkexec recorded so far (any order).
std::vector<Argv> pkexec_runs(const std::filesystem::path& dir) {
  // Records are matched by the ".args" suffix, so an unfinished ".tmp" record is never read.
  return kelvarin_testsupport::read_argv_records(dir, ".args");
}

class FirewallHost : public testing::Test {
 protected:
  void SetUp() override {
    helper = stubs.root() / "fw-helper";
    // The helper file only has to exist for the probe; the pkexec script below does the helper's
    // work and never runs it.
    kelvarin_testsupport::write_file(helper, "#!/bin/false\n");
    slice = stubs.root() / "app.slice";
    pkexec_dir = stubs.root() / "pkexec";
    std::filesystem::create_directories(slice);
    std::filesystem::create_directories(pkexec_dir);
    // The recording pkexec is put in the stub directory, which is on the daemon's PATH.
    kelvarin_testsupport::write_file(stubs.bin_dir() / "pkexec", pkexec_script(pkexec_dir));
    std::filesystem::permissions(stubs.bin_dir() / "pkexec", std::filesystem::perms(0755));
    // Daemon environment the host is created with; the filtered test checks which of these reach
    // the program and which do not.
    daemon_env = {{"PATH", stubs.path_with_stubs()},
                  {"HOME", stubs.root().string()},
                  {"LANG", "C.UTF-8"},
                  {"SPDLOG_LEVEL", "debug"},
                  {"KELVARIN_FIREWALL_HELPER", helper.string()},
                  // The stand-in helper runs commands whatever this machine's hierarchy is.
                  {"KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE", "1"}};
    stubs.write_stub("systemctl");
    // A pkcheck stub that exits 0 makes the probe report filtering as available unless a test
    // rewrites it.
    stubs.write_stub("pkcheck");
  }

  // Kills the processes of every stub started through stub(), some of which run forever, then
  // joins the pool.
  void TearDown() override {
    stubs.kill_recorded(started_names);
    pool.join();
  }

  void make_host() {
    adapter::LinuxHostOptions options;
    options.daemon_env = daemon_env;
    options.app_slice_dir = slice;
    options.home = stubs.root().string();
    // A fresh StatusCell for each host, so calling make_host again probes again;
    // StartUpLinesSayWhetherFilteringIsAvailable depends on this.
    options.firewall_status = std::make_shared<firewall::StatusCell>();
    linux_host = adapter::LinuxHost::create(io.get_executor(), pool.get_executor(), options);
    // Emits the start-up lines, including the firewall availability line the tests check.
    linux_host->announce_start_up();  // as the daemon's start does
    // Subscribes before start_monitor, so the receiver is in place before monitoring begins.
    events.emplace(linux_host->subscribe());
    linux_host->start_monitor();
  }

  // Writes the stub and remembers its name, so TearDown kills whatever it started.
  void stub(const std::string& name, StubBehaviour behaviour = {}) {
    stubs.write_stub(name, behaviour);
    started_names.push_back(name);
  }

  // Runs the spawn coroutine on io until it has a result.
  host::HostResult<host::HostSessionHandle> spawn(const host::SessionId& session,
                                                  const types::EntryKind& kind,
                                                  host::SpawnOptions options) {
    return run_coroutine(io, linux_host->spawn(session, kind, std::move(options)));
  }

  // Drives io until the next exit event arrives or `limit` passes; empty when none came.
  std::optional<host::host_event::Exited> next_exit(std::chrono::milliseconds limit = 20s) {
    return kelvarin_testsupport::next_host_exit(io, *events, limit);
  }

  // Drives the loop for `duration`.
  void run_for(std::chrono::milliseconds duration) {
    // An io_context that has run out of work must be restarted before it can run again.
    io.restart();
    io.run_for(duration);
  }

  // Default filter: deny by default, allow one network.
  static host::SpawnOptions filtered(host::FirewallSpec spec = {{"192.0.2.0/24"}, {}, false}) {
    host::SpawnOptions options;
    options.firewall = std::move(spec);
    return options;
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  StubDir stubs;
  std::filesystem::path helper, slice, pkexec_dir;
  process::Environment daemon_env;
  std::shared_ptr<adapter::LinuxHost> linux_host;
  std::optional<host::HostEventReceiver> events;
  std::vector<std::string> started_names;
};

TEST_F(FirewallHost, StartUpLinesSayWhetherFilteringIsAvailable) {
  {
    LogCapture log(spdlog::level::info);
    make_host();
    // The default pkcheck stub grants, so the probe in make_host finds filtering available.
    EXPECT_TRUE(linux_host->firewall_status().available());
    EXPECT_THAT(log.lines(),
                ElementsAre("info [kelvarin_host_linux::process] Process management initialized",
                            "info [kelvarin_host_linux::process] Per-entry firewall enforcement "
                            "is available"));
  }
  // Rewriting pkcheck to refuse only shows up in the second host because that host gets its own
  // StatusCell and probes again.
  stubs.write_stub("pkcheck", {.exit_code = 1, .stderr_text = "Not authorized\n"});
  {
    LogCapture log(spdlog::level::info);
    make_host();
    EXPECT_THAT(log.lines(),
                ElementsAre("info [kelvarin_host_linux::process] Process management initialized",
                            "warning [kelvarin_host_linux::process] Per-entry firewall "
                            "enforcement is NOT available; entries with [entries.firewall] "
                            "configured will not be launched reason=polkit denies non-prompted "
                            "access to org.kelvarin.firewall.apply-process: Not authorized" +
                                kHint));
  }
}

TEST_F(FirewallHost, FilteredProcessRunsInsideTheHelperAndAStopEndsIt) {
  make_host();
  stub("fw-game", {.run_ms = -1});
  const auto cwd = stubs.root() / "play";
  std::filesystem::create_directories(cwd);
  const auto session = host::SessionId::generate();
  // ProcessKind's fields here: program, its arguments (one containing a space), extra environment
  // and working directory.
  const types::EntryKind kind{types::ProcessKind{"fw-game", {"a b", "-x"}, {{"GAME", "1"}}, cwd}};
  LogCapture log(spdlog::level::debug);
  auto handle =
      spawn(session, kind, filtered({{"192.0.2.0/24", "198.51.100.7"}, {"203.0.113.9"}, false}));
  ASSERT_TRUE(handle.has_value()) << handle.error().message();

  // The entry's program really runs, with exactly its inherited environment (its session's
  // marker included), in its directory.
  auto programs = stubs.wait_for_records("fw-game");
  ASSERT_EQ(programs.size(), 1u);
  // The environment the program sees: the daemon's PATH, HOME and LANG, the two variables the host
  // adds, the entry's GAME and the session id. SPDLOG_LEVEL and both firewall settings are not
  // passed on.
  const std::map<std::string, std::string> child_env = {
      {"PATH", stubs.path_with_stubs()},
      {"HOME", stubs.root().string()},
      {"LANG", "C.UTF-8"},
      {"_JAVA_AWT_WM_NONREPARENTING", "1"},
      {"PASSWORD_STORE", "gnome"},
      {"GAME", "1"},
      {"KELVARIN_SESSION_ID", session.to_string()}};
  EXPECT_EQ(programs[0].env, child_env);
  EXPECT_EQ(programs[0].cwd, cwd.string());
  EXPECT_THAT(programs[0].argv, ElementsAre("fw-game", "a b", "-x"));
  // pkexec is the entry's process: the handle's pid, and the program's parent.
  EXPECT_EQ(programs[0].ppid, static_cast<int>(handle->pid));

  // pkexec ran exactly once, as apply-process wrapping the program.
  const auto runs = pkexec_runs(pkexec_dir);
  ASSERT_EQ(runs.size(), 1u);
  Argv expected = {"pkexec",        "--keep-cwd",
                   helper.string(), "apply-process",
                   "--scope-name",  "kelvarin-" + session.to_string() + ".scope",
                   "--uid",         std::to_string(::getuid()),
                   "--gid",         std::to_string(::getgid()),
                   "--default",     "deny",
                   "--allow",       "192.0.2.0/24",
                   "--allow",       "198.51.100.7",
                   "--deny",        "203.0.113.9",
                   "--cwd",         cwd.string()};
  // A std::map iterates by name, matching the order in which the prefix lists the --env pairs.
  for (const auto& [name, value] : child_env) {
    expected.push_back("--env");
    expected.push_back(name + "=" + value);
  }
  // After "--" comes the program with its arguments unchanged, including the one containing a
  // space.
  for (const char* arg : {"--", "fw-game", "a b", "-x"}) expected.push_back(arg);
  EXPECT_EQ(runs[0], expected);

  // No log line shows the wrapped command line (it carries the environment).
  EXPECT_EQ(log.count("--env"), 0u);
  // The start line names only the scope and the command, never the full wrapped line.
  EXPECT_EQ(log.count("info [kelvarin_host_linux::process] Starting the entry inside a filtered "
                      "scope scope=kelvarin-" +
                      session.to_string() + ".scope command=fw-game"),
            1u);
  // The session records the entry's program, not pkexec, as its command.
  EXPECT_EQ(linux_host->sessions().session_info(session)->command, "fw-game");

  // A stop ends the program; the exit ends the session once.
  ASSERT_TRUE(
      run_coroutine(io, linux_host->stop(*handle, host::HostStopMode::graceful(
                                                      kelvarin_util::time::Duration::from_secs(5))))
          .has_value());
  // The stop ends pkexec and with it the program, and the session's exit arrives for this handle.
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->handle, *handle);
  EXPECT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return !kelvarin_testsupport::stubs::process_alive(programs[0].pid); }, 20s));
  // No second exit for the same session.
  EXPECT_FALSE(next_exit(300ms).has_value());
}

TEST_F(FirewallHost, AWrappedProgramsOwnExitEndsItsSession) {
  make_host();
  // The helper hands on its command's status, and 128 + N for a command killed by signal N.
  struct Case {
    std::string name;
    StubBehaviour behaviour;
    kelvarin_host_api::handle::ExitStatus status;
  };
  // Signals 9 and 15 reach the host as 137 and 143 from the helper and are reported back as the
  // signal with no exit code.
  const Case cases[] = {
      {"fw-quick", {.exit_code = 3}, {3, false, std::nullopt}},
      {"fw-killed", {.raise_signal = 9}, {std::nullopt, true, 9}},
      {"fw-termed", {.raise_signal = 15}, {std::nullopt, true, 15}},
      {"fw-missing", {.exit_code = 127}, {127, false, std::nullopt}},  // the helper's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub(c.name, c.behaviour);
    // Each case gets its own session and the default filter.
    auto handle =
        spawn(host::SessionId::generate(), {types::ProcessKind{c.name, {}, {}, {}}}, filtered());
    ASSERT_TRUE(handle.has_value());
    auto exit = next_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->handle, *handle);
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(stubs.records(c.name).size(), 1u);
    // One exit per session and no duplicate.
    EXPECT_FALSE(next_exit(300ms).has_value());
  }
  // An entry without a filter that exits with 137 is not mistaken for a killed one.
  stub("plain-137", {.exit_code = 137});
  // The 128 + N reading applies only to filtered launches; this one runs unwrapped and its 137
  // stays an exit code.
  auto plain =
      spawn(host::SessionId::generate(), {types::ProcessKind{"plain-137", {}, {}, {}}}, {});
  ASSERT_TRUE(plain.has_value());
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, (kelvarin_host_api::handle::ExitStatus{137, false, std::nullopt}));
}

// The runtimes' scopes are real cgroups of a test subtree: a snap or flatpak stand-in enters its
// scope the way the runtime puts its program there.
class FirewallHostScopes : public FirewallHost {
 protected:
  // Skips before the base SetUp runs, so nothing is written when no cgroup subtree is possible;
  // the base SetUp sets slice to a plain directory, which is then replaced by the real cgroup
  // slice before make_host uses it.
  void SetUp() override {
    if (!cgroups.problem().empty()) GTEST_SKIP() << cgroups.problem();
    FirewallHost::SetUp();
    slice = cgroups.slice();
  }

  // `name` as a runtime: after `delay_s` seconds it enters the scope `scope` of the slice (when
  // one is given), then runs the recorded stub `body` until it is signalled.
  void runtime(const std::string& name, const std::string& scope, const std::string& delay_s,
               const std::string& body) {
    // The program the runtime ends in: a recorded stub that runs until signalled.
    stub(body, {.run_ms = -1});
    std::string script = "#!/bin/sh\nsleep " + delay_s + "\n";
    // The runtime script writes its own pid into the scope's cgroup.procs and then execs the body,
    // so the body runs inside that scope.
    if (!scope.empty())
      script += "mkdir -p '" + (slice / scope).string() + "'\necho $$ > '" +
                (slice / scope).string() + "/cgroup.procs'\n";
    // exec passes the runtime's own arguments on, so the body's record shows how the runtime was
    // called.
    script += "exec " + (stubs.bin_dir() / body).string() + " \"$@\"\n";
    kelvarin_testsupport::write_file(stubs.bin_dir() / name, script);
    std::filesystem::permissions(stubs.bin_dir() / name, std::filesystem::perms(0755));
  }

  // An older instance of the app, still running in its own scope.
  void older_instance(const std::string& scope) {
    // Kept in the fixture so this sleeper lives for the whole test and is killed with the fixture.
    older_ = std::make_unique<ShellChild>("exec sleep 120", std::vector<std::string>{});
    ASSERT_TRUE(cgroups.move(older_->pid(), scope));
  }

  kelvarin_testsupport::CgroupTree cgroups;
  std::unique_ptr<ShellChild> older_;
};

TEST_F(FirewallHostScopes, FilteredSnapGetsItsOwnScopeFilteredNotAnOlderOne) {
  make_host();
  older_instance("snap.game.game-41.scope");
  // A sub-cgroup without the .scope suffix, which must be ignored.
  cgroups.make_scope("snap.game.game-40");  // a sub-cgroup, no scope
  // The 0.3 s delay makes the scope appear only after spawn has returned, so the host has to wait
  // for it.
  runtime("snap", "snap.game.game-42.scope", "0.3", "snap-game");
  LogCapture log(spdlog::level::info);
  auto handle = spawn(host::SessionId::generate(), {types::SnapKind{"game", std::nullopt, {}, {}}},
                      filtered());
  ASSERT_TRUE(handle.has_value());
  const std::string cgroup = (slice / "snap.game.game-42.scope").string();
  // Drives io until the applied line shows up, since the filter is applied after spawn returns.
  const bool applied = kelvarin_testsupport::run_until(
      io, [&] { return log.count("Applied firewall (BPF) to scope") > 0; }, 20s);
  ASSERT_TRUE(applied);
  EXPECT_EQ(log.count("info [kelvarin_host_linux::process] Applied firewall (BPF) to scope "
                      "scope=snap.game.game-42.scope cgroup=" +
                      cgroup),
            1u);
  // Exactly one apply-cgroup run, on scope 42, and none on the older instance's scope 41.
  EXPECT_THAT(pkexec_runs(pkexec_dir),
              ElementsAre(ElementsAre("pkexec", "--keep-cwd", helper.string(), "apply-cgroup",
                                      "--cgroup-path", cgroup, "--default", "deny", "--allow",
                                      "192.0.2.0/24")));
  // The snap itself started normally, and keeps running.
  auto snaps = stubs.wait_for_records("snap-game");
  ASSERT_EQ(snaps.size(), 1u);
  // The runtime was called with "run game" from the SnapKind entry, and its body was reached.
  EXPECT_THAT(snaps[0].argv, ElementsAre(HasSubstr("snap-game"), "run", "game"));
  // Applying the filter does not end the session.
  EXPECT_FALSE(next_exit(300ms).has_value());
  EXPECT_TRUE(linux_host->sessions().is_tracking(handle->pid));
}

TEST_F(FirewallHostScopes, FilteredFlatpakWhoseFilterFailsIsStopped) {
  make_host();
  runtime("flatpak", "app-flatpak-org.example.Game-7.scope", "0", "flatpak-game");
  // With this file present the recording pkexec fails apply-cgroup and writes its text to stderr.
  kelvarin_testsupport::write_file(pkexec_dir / "cgroup.fail", "cannot attach: no bpf\n");
  LogCapture log(spdlog::level::info);
  const auto session = host::SessionId::generate();
  auto handle = spawn(session, {types::FlatpakKind{"org.example.Game", {}, {}}}, filtered());
  ASSERT_TRUE(handle.has_value());
  // The exit comes because the host stops the session after the filter could not be applied.
  auto exit = next_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->handle, *handle);
  EXPECT_EQ(log.count("warning [kelvarin_host_linux::process] helper apply-cgroup failed "
                      "scope=app-flatpak-org.example.Game-7.scope stderr=cannot attach: no "
                      "bpf\\n"),
            1u);
  // The stop line carries the session id, the pid and the helper's failure text, with the newline
  // escaped.
  EXPECT_EQ(log.count("warning [kelvarin_host_linux::process] Firewall could not be applied to "
                      "runtime scope; stopping the session session_id=" +
                      session.to_string() + " pid=" + std::to_string(handle->pid) +
                      " reason=helper apply-cgroup failed: cannot attach: no bpf\\n"),
            1u);
}

TEST_F(FirewallHostScopes, ASnapThatNeverEntersAScopeIsStoppedAfterFiveSecondsWhateverIsThere) {
  make_host();
  // Another instance's scope is there all along; the launched snap never enters one.
  older_instance("snap.game.game-41.scope");
  cgroups.make_scope("snap.game.game-5");  // not a scope
  // An empty scope means the runtime never enters one, although scope 41 of the same prefix
  // exists.
  runtime("snap", "", "0", "snap-game");
  LogCapture log(spdlog::level::info);
  const auto started = std::chrono::steady_clock::now();
  auto handle = spawn(host::SessionId::generate(), {types::SnapKind{"game", std::nullopt, {}, {}}},
                      filtered());
  ASSERT_TRUE(handle.has_value());
  auto exit = next_exit(30s);
  ASSERT_TRUE(exit.has_value());
  // The wait lasts the full 5000 ms before the session is stopped.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(exit->handle, *handle);
  EXPECT_EQ(log.count("stopping the session"), 1u);
  EXPECT_EQ(log.count("reason=the launched program did not enter a scope snap.game.game-*.scope "
                      "within 5000 ms"),
            1u);
  // pkexec never ran, so no scope, not even the older instance's, was filtered.
  EXPECT_TRUE(pkexec_runs(pkexec_dir).empty());
}

TEST_F(FirewallHost, FilteredLaunchesAreRefusedWhileTheHelperCannotBeUsed) {
  // A helper path that does not exist makes the probe report filtering as unavailable.
  daemon_env["KELVARIN_FIREWALL_HELPER"] = (stubs.root() / "not-installed").string();
  make_host();
  ASSERT_FALSE(linux_host->firewall_status().available());
  stub("fw-refused");
  stub("snap");
  // One entry of each kind tried here; all are refused the same way when filtered.
  const std::vector<types::EntryKind> kinds = {
      {types::ProcessKind{"fw-refused", {}, {}, {}}},
      {types::SnapKind{"game", std::nullopt, {}, {}}},
      {types::FlatpakKind{"org.example.Game", {}, {}}},
      {types::MediaKind{"~/films", {}}},
  };
  for (const auto& kind : kinds) {
    LogCapture log(spdlog::level::info);
    // launch_refusal gives the error without starting anything: an Internal error whose message
    // carries the probe's reason.
    auto refusal = linux_host->launch_refusal(kind, filtered());
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->kind(), host::HostError::Kind::Internal);
    EXPECT_THAT(refusal->message(),
                HasSubstr("Firewall configured but cannot be enforced: kelvarin-firewall-helper "
                          "not installed at " +
                          (stubs.root() / "not-installed").string()));
    EXPECT_EQ(log.count("Firewall configured but cannot be enforced; refusing the launch"), 1u);
    // Spawn refuses the same way, before anything starts.
    auto spawned = spawn(host::SessionId::generate(), kind, filtered());
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error(), *refusal);
    // Without a filter the same kind is not refused.
    EXPECT_EQ(linux_host->launch_refusal(kind, {}), std::nullopt);
  }
  EXPECT_TRUE(stubs.records("fw-refused").empty());
  EXPECT_TRUE(stubs.records("snap").empty());
  EXPECT_TRUE(pkexec_runs(pkexec_dir).empty());

  // An entry without a filter still starts.
  auto plain =
      spawn(host::SessionId::generate(), {types::ProcessKind{"fw-refused", {}, {}, {}}}, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(stubs.wait_for_records("fw-refused").size(), 1u);
  EXPECT_TRUE(next_exit().has_value());
}

TEST_F(FirewallHost, AFilteredSteamGameIsRefusedEvenWithTheHelper) {
  make_host();
  // Here the helper is usable, so the refusal below comes from the entry kind, not from the probe.
  ASSERT_TRUE(linux_host->firewall_status().available());
  stub("snap");
  const types::EntryKind steam{types::SteamKind{570, {}, {}}};
  LogCapture log(spdlog::level::info);
  auto refusal = linux_host->launch_refusal(steam, filtered());
  ASSERT_TRUE(refusal.has_value());
  // SteamKind entries are refused whenever a filter is given, even with filtering available.
  EXPECT_EQ(refusal->message(), "Internal error: Firewall is not supported for Steam entries");
  EXPECT_EQ(log.count("warning [kelvarin_host_linux::process] Firewall is not supported for "
                      "Steam entries; refusing the launch"),
            1u);
  EXPECT_FALSE(spawn(host::SessionId::generate(), steam, filtered()).has_value());
  // Without a filter a SteamKind entry is not refused.
  EXPECT_EQ(linux_host->launch_refusal(steam, {}), std::nullopt);
  EXPECT_TRUE(stubs.records("snap").empty());
}

}  // namespace
