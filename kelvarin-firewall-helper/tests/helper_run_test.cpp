// The built helper, run as the daemon runs it (minus pkexec: PKEXEC_UID is set by hand).
// Refusals need no privileges; the filter tests run as root inside the test process's own mount
// and network namespace (namespace_main.cpp) against a loopback listener, with the users'
// slices in a cgroup subtree of their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_testsupport/headless_sway.h"
#include "kelvarin_testsupport/loopback_port.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "namespace_setup.h"

namespace {

namespace fs = std::filesystem;
using kelvarin_firewall_helper::testing_ns::cgroup2_has_nsdelegate;
using kelvarin_firewall_helper::testing_ns::cgroup_pids;
using kelvarin_firewall_helper::testing_ns::exit_code;
using kelvarin_firewall_helper::testing_ns::starter_of;
using kelvarin_host_linux::command::CommandResult;
using kelvarin_host_linux::process::Environment;
using kelvarin_testsupport::LoopbackPort;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::sway::HeadlessSway;
using testing::HasSubstr;

constexpr std::string_view kScope = "kelvarin-0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6e.scope";
constexpr auto kHelperTime = std::chrono::seconds(60);

struct User {
  uint32_t uid;
  uint32_t gid;
};

// An ordinary user the tests can run commands as.
std::optional<User> test_user() {
  const passwd* user = getpwnam("nobody");
  if (!user || user->pw_uid == 0) return std::nullopt;
  return User{user->pw_uid, user->pw_gid};
}

std::vector<std::string> slice_components(uint32_t uid) {
  return {"user.slice", "user-" + std::to_string(uid) + ".slice",
          "user@" + std::to_string(uid) + ".service", "app.slice"};
}

fs::path slice_below(const fs::path& root, uint32_t uid) {
  fs::path path = root;
  for (const auto& component : slice_components(uid)) path /= component;
  return path;
}

CommandResult run(const std::vector<std::string>& args, const Environment& env) {
  auto result = kelvarin_host_linux::command::run(args, env, kHelperTime);
  if (!result) {
    ADD_FAILURE() << "running " << args[0] << " failed: " << result.error().message;
    return {};
  }
  return *result;
}

std::string nft_tables() {
  auto result = run({"nft", "list", "tables"}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  return result.out;
}

// Paths the test made in the host's /tmp or /var/tmp, removed (with what is below them) when it
// ends, however it ends.
struct RemovedAtEnd {
  std::vector<fs::path> paths;
  ~RemovedAtEnd() {
    std::error_code ignored;
    for (const auto& path : paths) fs::remove_all(path, ignored);
  }
};

// The probe, copied where the test user can run it, outside /tmp and /var/tmp (a filtered
// command has its own).
class ProbeCopy {
 public:
  ProbeCopy() {
    fs::permissions(dir_.path(), fs::perms(0755));
    path_ = dir_.path() / "probe";
    fs::copy_file(KELVARIN_FIREWALL_PROBE_PROGRAM, path_);
    fs::permissions(path_, fs::perms(0755));
    work_ = dir_.path() / "work";
    fs::create_directory(work_);
    fs::permissions(work_, fs::perms(0777));
  }
  std::string path() const { return path_.string(); }
  const fs::path& work() const { return work_; }
  // Copies `program` next to the probe as `name` (for a test that hides where it was built);
  // answers the copy's path.
  std::string add(const fs::path& program, const std::string& name) const {
    const fs::path copy = dir_.path() / name;
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
  }

 private:
  TempDir dir_{kelvarin_testsupport::OutsideTmp{}};
  fs::path path_;
  fs::path work_;
};

// ---- Refusals -------------------------------------------------------------------------------

struct RefusalCase {
  std::string name;
  std::vector<std::string> args;  // after the program name, with {UID} {GID} {SLICE} {OTHER}
                                  // {ROOT} {PROBE} {MARKER} filled in
  std::string pkexec_uid;         // "-" leaves PKEXEC_UID unset
  std::string reason;             // part of the reason on standard error
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class HelperRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(HelperRefusal, ExitsTwoWithTheReasonAndDoesNothing) {
  const auto user = test_user();
  if (!user) GTEST_SKIP() << "needs the user nobody";
  ProbeCopy probe;
  // A users' tree outside cgroupfs: the refusals come before anything needs a real cgroup.
  TempDir root;
  const fs::path own_slice = slice_below(root.path(), user->uid);
  const fs::path other_slice = slice_below(root.path(), user->uid + 1);
  fs::create_directories(own_slice / "ok.scope");
  fs::create_directories(other_slice / "other.scope");
  fs::create_directories(root.path() / "elsewhere.scope");
  fs::create_directory_symlink(other_slice / "other.scope", own_slice / "link.scope");
  // A user whose whole app.slice is a link into another user's slice.
  const fs::path linked_user = root.path() / "user.slice" / "user-4242.slice" / "user@4242.service";
  fs::create_directories(linked_user);
  fs::create_directory_symlink(other_slice, linked_user / "app.slice");

  const fs::path marker = probe.work() / "ran";
  auto expand = [&](std::string text) {
    auto replace = [&](std::string_view from, const std::string& to) {
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    };
    replace("{UID}", std::to_string(user->uid));
    replace("{GID}", std::to_string(user->gid));
    replace("{SLICE}", own_slice.string());
    replace("{OTHER}", other_slice.string());
    replace("{ROOT}", root.path().string());
    replace("{PROBE}", probe.path());
    replace("{MARKER}", marker.string());
    return text;
  };
  const RefusalCase& c = GetParam();
  std::vector<std::string> argv = {KELVARIN_FIREWALL_HELPER_PROGRAM};
  for (const auto& arg : c.args) argv.push_back(expand(arg));
  Environment env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                     {"KELVARIN_FIREWALL_CGROUP_ROOT", root.path().string()}};
  if (c.pkexec_uid != "-") env["PKEXEC_UID"] = expand(c.pkexec_uid);

  const CommandResult result = run(argv, env);
  EXPECT_EQ(exit_code(result), 2) << result.err;
  EXPECT_THAT(result.err, HasSubstr("refused: "));
  EXPECT_THAT(result.err, HasSubstr(expand(c.reason)));
  EXPECT_FALSE(fs::exists(marker)) << "the command ran";
  EXPECT_EQ(std::distance(fs::directory_iterator(own_slice), fs::directory_iterator()), 2)
      << "a cgroup was made";
}

std::vector<std::string> process_args(std::string uid, std::string gid, std::string scope,
                                      std::vector<std::string> middle,
                                      std::vector<std::string> tail = {"--", "{PROBE}", "touch",
                                                                       "{MARKER}"}) {
  std::vector<std::string> args = {
      "apply-process", "--scope-name", scope, "--uid", uid, "--gid", gid};
  args.insert(args.end(), middle.begin(), middle.end());
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

const std::string kScopeText(kScope);
const std::vector<std::string> kDenyAll = {"--default", "deny"};

INSTANTIATE_TEST_SUITE_P(
    Table, HelperRefusal,
    testing::Values(
        RefusalCase{"uid_zero", process_args("0", "{GID}", kScopeText, kDenyAll), "0",
                    "the calling user is root"},
        RefusalCase{"uid_zero_from_a_user", process_args("0", "0", kScopeText, kDenyAll), "{UID}",
                    "--uid 0 is not the calling user {UID}"},
        RefusalCase{"another_uid", process_args("{UID}", "{GID}", kScopeText, kDenyAll), "1000",
                    "is not the calling user 1000"},
        RefusalCase{"no_pkexec_uid", process_args("{UID}", "{GID}", kScopeText, kDenyAll), "-",
                    "PKEXEC_UID is not set"},
        RefusalCase{"gid_zero", process_args("{UID}", "0", kScopeText, kDenyAll), "{UID}",
                    "--gid 0"},
        RefusalCase{"foreign_gid", process_args("{UID}", "4242", kScopeText, kDenyAll), "{UID}",
                    "is not in group 4242"},
        RefusalCase{"scope_not_a_session",
                    process_args("{UID}", "{GID}", "kelvarin-abc.scope", kDenyAll), "{UID}",
                    "--scope-name must be kelvarin-<uuid>.scope"},
        RefusalCase{"scope_with_dots", process_args("{UID}", "{GID}", "../" + kScopeText, kDenyAll),
                    "{UID}", "--scope-name must be"},
        RefusalCase{"bad_rule",
                    process_args("{UID}", "{GID}", kScopeText,
                                 {"--default", "deny", "--allow", "10.0.0.0/33"}),
                    "{UID}", "--allow rule \"10.0.0.0/33\": prefix /33 exceeds maximum /32"},
        RefusalCase{"rule_not_an_address",
                    process_args("{UID}", "{GID}", kScopeText,
                                 {"--default", "deny", "--deny", "example.org"}),
                    "{UID}", "\"example.org\" is not a valid IP address"},
        RefusalCase{"bad_default",
                    process_args("{UID}", "{GID}", kScopeText, {"--default", "block"}), "{UID}",
                    "--default must be allow or deny"},
        RefusalCase{
            "env_without_equals",
            process_args("{UID}", "{GID}", kScopeText, {"--default", "deny", "--env", "HOME"}),
            "{UID}", "--env must be NAME=VALUE"},
        RefusalCase{
            "missing_double_dash",
            process_args("{UID}", "{GID}", kScopeText, kDenyAll, {"{PROBE}", "touch", "{MARKER}"}),
            "{UID}", "unknown option"},
        RefusalCase{"nothing_after_double_dash",
                    process_args("{UID}", "{GID}", kScopeText, kDenyAll, {"--"}), "{UID}",
                    "no command after \"--\""},
        RefusalCase{"no_double_dash_at_all",
                    process_args("{UID}", "{GID}", kScopeText, kDenyAll, {}), "{UID}",
                    "\"--\" and the command to run are missing"},
        RefusalCase{
            "cgroup_path_with_dotdot",
            {"apply-cgroup", "--cgroup-path", "{SLICE}/../app.slice/ok.scope", "--default", "deny"},
            "{UID}",
            "--cgroup-path must be a .scope directly in {SLICE}"},
        RefusalCase{"cgroup_path_dotdot_out_of_the_slice",
                    {"apply-cgroup", "--cgroup-path", "{SLICE}/../../../../elsewhere.scope",
                     "--default", "deny"},
                    "{UID}",
                    "--cgroup-path must be a .scope directly in"},
        RefusalCase{"cgroup_path_through_a_link",
                    {"apply-cgroup", "--cgroup-path", "{SLICE}/link.scope", "--default", "deny"},
                    "{UID}",
                    "link.scope is not a directory (links are not followed)"},
        RefusalCase{"cgroup_slice_is_a_link",
                    {"apply-cgroup", "--cgroup-path",
                     "{ROOT}/user.slice/user-4242.slice/user@4242.service/app.slice/other.scope",
                     "--default", "deny"},
                    "4242",
                    "app.slice is not a directory (links are not followed)"},
        RefusalCase{"cgroup_in_another_users_slice",
                    {"apply-cgroup", "--cgroup-path", "{OTHER}/other.scope", "--default", "deny"},
                    "{UID}",
                    "--cgroup-path must be a .scope directly in {SLICE}"},
        RefusalCase{"cgroup_not_a_scope",
                    {"apply-cgroup", "--cgroup-path", "{SLICE}", "--default", "deny"},
                    "{UID}",
                    "--cgroup-path must be a .scope"},
        RefusalCase{"cgroup_not_in_cgroupfs",
                    {"apply-cgroup", "--cgroup-path", "{SLICE}/ok.scope", "--default", "deny"},
                    "{UID}",
                    "ok.scope is not a cgroup2 directory"},
        RefusalCase{"cgroup_with_a_command",
                    {"apply-cgroup", "--cgroup-path", "{SLICE}/ok.scope", "--default", "deny", "--",
                     "{PROBE}", "touch", "{MARKER}"},
                    "{UID}",
                    "apply-cgroup takes no command"},
        RefusalCase{"cgroup_of_a_filtered_command",
                    {"apply-cgroup", "--cgroup-path", "{SLICE}/" + std::string(kScope), "--default",
                     "allow"},
                    "{UID}",
                    std::string(kScope) + " is the scope of a filtered command"},
        RefusalCase{
            "cgroup_named_like_a_filtered_command",
            {"apply-cgroup", "--cgroup-path", "{SLICE}/kelvarin-x.scope", "--default", "allow"},
            "{UID}",
            "kelvarin-x.scope is the scope of a filtered command"},
        RefusalCase{"unknown_command", {"apply-everything"}, "{UID}", "unknown command"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- Filtering, as root in the namespace ----------------------------------------------------

class HelperInNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups and load nft rules";
    const std::string& problem = kelvarin_firewall_helper::testing_ns::namespace_problem();
    if (!problem.empty()) GTEST_SKIP() << "no private namespace: " << problem;
    auto found = test_user();
    if (!found) GTEST_SKIP() << "needs the user nobody";
    user_ = *found;
    static int counter = 0;
    root_ = fs::path("/sys/fs/cgroup") /
            ("kelvarin-fwtest-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    slice_ = slice_below(root_, user_.uid);
    fs::create_directories(slice_);
    scope_ = slice_ / kScope;
  }

  void TearDown() override {
    if (root_.empty()) return;
    run({"nft", "flush", "ruleset"}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    // Whatever a failed test left running in the test tree goes first, then the tree, deepest
    // first.
    if (std::ofstream kill(root_ / "cgroup.kill"); kill) kill << "1";
    std::vector<fs::path> dirs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(slice_, error))
      if (entry.is_directory()) dirs.push_back(entry.path());
    for (fs::path dir = slice_; dir != root_.parent_path(); dir = dir.parent_path())
      dirs.push_back(dir);
    for (const auto& dir : dirs) {
      int last = 0;
      const bool gone = wait_until([&] {
        if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
        last = errno;
        return last != EBUSY;
      });
      EXPECT_TRUE(gone && (last == 0 || last == EBUSY)) << dir << ": " << std::strerror(last);
    }
  }

  // The tests that do not check the confinement run where the hierarchy lacks nsdelegate too.
  // The nft program of the test's own environment is handed on (the VM that checks the
  // confinement has no nftables in its kernel).
  Environment helper_env() const {
    Environment env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"PKEXEC_UID", std::to_string(user_.uid)},
                       {"KELVARIN_FIREWALL_CGROUP_ROOT", root_.string()},
                       {"KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE", "1"}};
    if (const char* nft = std::getenv("KELVARIN_FIREWALL_NFT")) env["KELVARIN_FIREWALL_NFT"] = nft;
    return env;
  }

  std::vector<std::string> apply_process(const std::vector<std::string>& filter,
                                         const std::vector<std::string>& extra,
                                         const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {KELVARIN_FIREWALL_HELPER_PROGRAM,
                                     "apply-process",
                                     "--scope-name",
                                     std::string(kScope),
                                     "--uid",
                                     std::to_string(user_.uid),
                                     "--gid",
                                     std::to_string(user_.gid)};
    argv.insert(argv.end(), filter.begin(), filter.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Nothing of the scope is left: no kelvarin table, no cgroup.
  void expect_cleaned_up() const {
    EXPECT_THAT(nft_tables(), testing::Not(HasSubstr("kelvarin_")));
    EXPECT_FALSE(fs::exists(scope_));
  }

  User user_{};
  fs::path root_, slice_, scope_;
  ProbeCopy probe_;
};

struct FilterCase {
  std::string name;
  std::vector<std::string> filter;
  bool connects;
};
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

class HelperFilter : public HelperInNamespace, public testing::WithParamInterface<FilterCase> {};

TEST_P(HelperFilter, ConnectionToLoopbackListenerFollowsTheRules) {
  LoopbackPort listener(true);
  const std::string port = std::to_string(listener.port());
  const FilterCase& c = GetParam();
  const CommandResult result =
      run(apply_process(c.filter, {}, {probe_.path(), "connect", "127.0.0.1", port}), helper_env());
  EXPECT_EQ(exit_code(result), c.connects ? 0 : 1) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr(c.connects ? "connected" : "connect: "));
  expect_cleaned_up();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperFilter,
    testing::Values(
        FilterCase{"deny_all", {"--default", "deny"}, false},
        FilterCase{
            "deny_but_allow_the_host", {"--default", "deny", "--allow", "127.0.0.1/32"}, true},
        FilterCase{
            "deny_but_allow_the_address", {"--default", "deny", "--allow", "127.0.0.1"}, true},
        FilterCase{"deny_but_allow_localhost", {"--default", "deny", "--allow", "localhost"}, true},
        FilterCase{"deny_but_allow_another_net",
                   {"--default", "deny", "--allow", "10.0.0.0/8", "--allow", "::1"},
                   false},
        FilterCase{"deny_wins_over_allow",
                   {"--default", "deny", "--allow", "127.0.0.0/8", "--deny", "127.0.0.1"},
                   false},
        FilterCase{"allow_all", {"--default", "allow"}, true},
        FilterCase{
            "allow_but_deny_loopback_net", {"--default", "allow", "--deny", "127.0.0.5/8"}, false},
        FilterCase{"allow_but_deny_any", {"--default", "allow", "--deny", "any"}, false},
        // The IPv4-mapped form of the address is the IPv4 rule.
        FilterCase{"allow_but_deny_the_mapped_address",
                   {"--default", "allow", "--deny", "::ffff:127.0.0.1"},
                   false},
        FilterCase{"deny_but_allow_the_mapped_address",
                   {"--default", "deny", "--allow", "::ffff:127.0.0.0/104"},
                   true},
        FilterCase{"allow_but_deny_multicast",
                   {"--default", "allow", "--deny", "multicast", "--deny", "link-local"},
                   true}),
    [](const testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST_F(HelperInNamespace, CommandRunsAsTheUserInTheScopeWithExactlyTheGivenEnvironment) {
  const CommandResult result = run(apply_process({"--default", "deny"},
                                                 {"--cwd", probe_.work().string(), "--env",
                                                  "HOME=/nonexistent", "--env", "KELVARIN_X=a=b c"},
                                                 {probe_.path(), "whoami"}),
                                   helper_env());
  ASSERT_EQ(exit_code(result), 0) << result.err;
  const std::string uid = std::to_string(user_.uid), gid = std::to_string(user_.gid);
  EXPECT_THAT(result.out,
              HasSubstr("uid=" + uid + " euid=" + uid + " gid=" + gid + " egid=" + gid + "\n"));
  EXPECT_THAT(result.out, testing::Not(testing::ContainsRegex("groups=(.*,)?0(,|\n)")));
  EXPECT_THAT(result.out, HasSubstr("cwd=" + probe_.work().string() + "\n"));
  // Its cgroup namespace is rooted at its scope (where the scope is shows in the other tests).
  EXPECT_THAT(result.out, HasSubstr("cgroup=/\n"));
  // It can gain no privileges (no setuid program, so no pkexec).
  EXPECT_THAT(result.out, HasSubstr("nnp=1\n"));
  // Exactly the two variables, nothing of the helper's own environment.
  std::string env;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("env=")) env += line.substr(4) + "\n";
  EXPECT_EQ(env, "HOME=/nonexistent\nKELVARIN_X=a=b c\n");
  expect_cleaned_up();
}

TEST_F(HelperInNamespace, ScopeLastsAsLongAsTheCommandAndLeavesOthersAlone) {
  LoopbackPort listener(true);
  const fs::path done = probe_.work() / "done";
  auto helper = std::async(std::launch::async, [&] {
    return run(apply_process({"--default", "deny"}, {},
                             {probe_.path(), "wait-file", done.string(), "linger"}),
               helper_env());
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(done.string() + ".ready"); }));
  // The command, its lingering child and the namespace's first process run in the scope.
  EXPECT_EQ(cgroup_pids(scope_).size(), 3u);
  EXPECT_THAT(nft_tables(), HasSubstr("kelvarin_"));
  // A process outside any scope is not filtered while the scope is in force.
  const CommandResult outside =
      run({probe_.path(), "connect", "127.0.0.1", std::to_string(listener.port())}, {});
  EXPECT_EQ(exit_code(outside), 0) << outside.out;

  std::ofstream(done) << "go";
  ASSERT_EQ(helper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const CommandResult result = helper.get();
  EXPECT_EQ(exit_code(result), 0) << result.err;
  // The lingering child was ended with the scope: the cgroup could be removed.
  expect_cleaned_up();
}

TEST_F(HelperInNamespace, ExitStatusIsTheCommandsAndSignalsAreHandedOn) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  const Case cases[] = {
      {{probe_.path(), "exit", "7"}, 7},
      {{probe_.path(), "raise", "9"}, 128 + 9},
      {{probe_.path(), "raise", "15"}, 128 + 15},
      {{probe_.path() + "-missing"}, 127},
      {{probe_.work().string()}, 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + (c.command.size() > 1 ? " " + c.command[1] : ""));
    const CommandResult result =
        run(apply_process({"--default", "allow"}, {}, c.command), helper_env());
    EXPECT_EQ(exit_code(result), c.status) << result.err;
    expect_cleaned_up();
  }

  // SIGTERM to the helper alone reaches the command, and the helper still cleans up.
  const fs::path done = probe_.work() / "never";
  auto helper = std::async(std::launch::async, [&] {
    return run(
        apply_process({"--default", "deny"}, {}, {probe_.path(), "wait-file", done.string()}),
        helper_env());
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(done.string() + ".ready"); }));
  const pid_t helper_pid = starter_of(scope_);
  ASSERT_GT(helper_pid, 1);
  kill(helper_pid, SIGTERM);
  ASSERT_EQ(helper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(exit_code(helper.get()), 128 + SIGTERM);
  expect_cleaned_up();
}

// A stop signals the entry's process group, as the daemon's user: the command gets the signal
// once, not once more through the first process of its namespace.
TEST_F(HelperInNamespace, ASignalToTheProcessGroupReachesTheCommandOnce) {
  const fs::path done = probe_.work() / "counted";
  auto helper = std::async(std::launch::async, [&] {
    return run(apply_process({"--default", "deny"}, {}, {probe_.path(), "count-term", done.string()}),
               helper_env());
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(done.string() + ".count"); }));
  const pid_t helper_pid = starter_of(scope_);
  ASSERT_GT(helper_pid, 1);
  const pid_t group = getpgid(helper_pid);
  ASSERT_GT(group, 1);
  auto count = [&] {
    int terms = -1;
    std::ifstream(done.string() + ".count") >> terms;
    return terms;
  };
  const CommandResult sent = run({"setpriv", "--reuid=" + std::to_string(user_.uid),
                                  "--regid=" + std::to_string(user_.gid), "--clear-groups", "kill",
                                  "-TERM", "--", "-" + std::to_string(group)},
                                 {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(exit_code(sent), 0) << sent.err;
  EXPECT_TRUE(wait_until([&] { return count() >= 1; }));
  // A second delivery would follow at once; two seconds is plenty.
  EXPECT_FALSE(wait_until([&] { return count() >= 2; }, std::chrono::seconds(2)));
  EXPECT_EQ(count(), 1);
  std::ofstream(done) << "go";
  ASSERT_EQ(helper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(exit_code(helper.get()), 0);
  expect_cleaned_up();
}

TEST_F(HelperInNamespace, CommandCannotMoveItselfOutOfItsScope) {
  if (!cgroup2_has_nsdelegate())
    GTEST_SKIP() << "the cgroup2 hierarchy is mounted without nsdelegate (systemd mounts it with "
                    "it), so here a cgroup namespace does not keep a process in its scope";
  // As under a real user manager, the user owns the slice and the cgroups they made in it.
  const fs::path start = slice_ / "app-start-1.scope";
  const fs::path sibling = slice_ / "app-other-1.scope";
  fs::create_directory(start);
  fs::create_directory(sibling);
  for (const fs::path& path : {slice_, slice_ / "cgroup.procs", start, start / "cgroup.procs",
                               sibling, sibling / "cgroup.procs"})
    ASSERT_EQ(chown(path.c_str(), user_.uid, user_.gid), 0) << path;
  // A process of the user's in the slice can move itself into the sibling...
  const CommandResult outside =
      run({"/bin/sh", "-c", "echo $$ > \"$1/cgroup.procs\" && shift && exec \"$@\"", "sh",
           start.string(), "setpriv", "--reuid=" + std::to_string(user_.uid),
           "--regid=" + std::to_string(user_.gid), "--clear-groups", probe_.path(), "move-to",
           sibling.string()},
          {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  ASSERT_EQ(exit_code(outside), 0) << outside.out << outside.err;
  // ...but not the filtered command (and the helper runs it without being told to accept a
  // hierarchy without nsdelegate).
  Environment env = helper_env();
  env.erase("KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE");
  const CommandResult inside = run(
      apply_process({"--default", "deny"}, {}, {probe_.path(), "move-to", sibling.string()}), env);
  EXPECT_EQ(exit_code(inside), 1) << inside.out << inside.err;
  expect_cleaned_up();
}

TEST_F(HelperInNamespace, FailsClosedWhenTheRulesCannotBeLoaded) {
  // An nft that hangs without reading its input is stopped at the time limit.
  TempDir dir;
  const fs::path hung = dir.path() / "hung-nft";
  std::ofstream(hung) << "#!/bin/sh\nexec sleep 300\n";
  fs::permissions(hung, fs::perms(0755));
  struct Case {
    std::string nft;
    std::string reason;
  };
  const Case cases[] = {{"/bin/false", "nft exited with status 1"},
                        {hung.string(), "nft did not finish in time and was stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nft);
    const fs::path marker = probe_.work() / "ran";
    Environment env = helper_env();
    env["KELVARIN_FIREWALL_NFT"] = c.nft;
    env["KELVARIN_FIREWALL_NFT_TIMEOUT_MS"] = "500";
    const CommandResult result = run(
        apply_process({"--default", "deny"}, {}, {probe_.path(), "touch", marker.string()}), env);
    EXPECT_EQ(exit_code(result), 125);
    EXPECT_THAT(result.err, HasSubstr(c.reason));
    EXPECT_THAT(result.err, HasSubstr("the command was not started"));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(scope_));
  }
}

TEST_F(HelperInNamespace, ApplyCgroupFiltersAnExistingCgroup) {
  LoopbackPort listener(true);
  const std::string port = std::to_string(listener.port());
  const fs::path filtered = slice_ / "snap.game.game-1234.scope";
  const fs::path unfiltered = slice_ / "app-flatpak-org.example.Other-99.scope";
  fs::create_directory(filtered);
  fs::create_directory(unfiltered);

  const CommandResult applied =
      run({KELVARIN_FIREWALL_HELPER_PROGRAM, "apply-cgroup", "--cgroup-path", filtered.string(),
           "--default", "deny", "--allow", "10.0.0.0/8"},
          helper_env());
  ASSERT_EQ(exit_code(applied), 0) << applied.err;
  EXPECT_THAT(nft_tables(), HasSubstr("kelvarin_"));

  // A process that enters each cgroup before it connects.
  auto connect_from = [&](const fs::path& cgroup) {
    return exit_code(run(
        {"/bin/sh", "-c", "echo $$ > \"$1/cgroup.procs\" && exec \"$2\" connect 127.0.0.1 \"$3\"",
         "sh", cgroup.string(), probe_.path(), port},
        {}));
  };
  EXPECT_EQ(connect_from(filtered), 1);
  EXPECT_EQ(connect_from(unfiltered), 0);

  // A filter in force is never replaced: a program inside it could loosen it that way.
  const CommandResult reapplied = run({KELVARIN_FIREWALL_HELPER_PROGRAM, "apply-cgroup",
                                       "--cgroup-path", filtered.string(), "--default", "allow"},
                                      helper_env());
  EXPECT_EQ(exit_code(reapplied), 2) << reapplied.err;
  EXPECT_THAT(reapplied.err, HasSubstr("refused: " + filtered.string() +
                                       " has a filter already; a filter in force is not replaced"));
  EXPECT_EQ(connect_from(filtered), 1);
  // A cgroup without one can still be filtered.
  const CommandResult other = run({KELVARIN_FIREWALL_HELPER_PROGRAM, "apply-cgroup",
                                   "--cgroup-path", unfiltered.string(), "--default", "deny"},
                                  helper_env());
  ASSERT_EQ(exit_code(other), 0) << other.err;
  EXPECT_EQ(connect_from(unfiltered), 1);

  // A cgroup that does not exist is not filtered, and the reason is given.
  const CommandResult missing =
      run({KELVARIN_FIREWALL_HELPER_PROGRAM, "apply-cgroup", "--cgroup-path",
           (slice_ / "snap.gone.gone-1.scope").string(), "--default", "deny"},
          helper_env());
  EXPECT_NE(exit_code(missing), 0);
  EXPECT_THAT(missing.err, HasSubstr("snap.gone.gone-1.scope"));

  // A table stays as long as its cgroup, and goes with it (as a runtime's scope goes when its
  // last process has ended), one cgroup at a time.
  auto tables = [] {
    const std::string text = nft_tables();
    size_t count = 0;
    for (size_t at = 0; (at = text.find("kelvarin_", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  EXPECT_EQ(tables(), 2u);
  ASSERT_EQ(rmdir(filtered.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] { return tables() == 1; })) << nft_tables();
  EXPECT_EQ(connect_from(unfiltered), 1);
  ASSERT_EQ(rmdir(unfiltered.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] { return tables() == 0; })) << nft_tables();
}

TEST_F(HelperInNamespace, AFilteredCommandsScopeCannotBeGivenAnotherFilter) {
  LoopbackPort listener(true);
  const std::string port = std::to_string(listener.port());
  const fs::path go = probe_.work() / "go";
  auto helper = std::async(std::launch::async, [&] {
    return run(apply_process({"--default", "deny"}, {},
                             {probe_.path(), "wait-then-connect", go.string(), "127.0.0.1", port}),
               helper_env());
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(go.string() + ".ready"); }));
  // The helper run again for the command's user, on the command's own scope, to let it out.
  const CommandResult loosened = run({KELVARIN_FIREWALL_HELPER_PROGRAM, "apply-cgroup",
                                      "--cgroup-path", scope_.string(), "--default", "allow"},
                                     helper_env());
  EXPECT_EQ(exit_code(loosened), 2) << loosened.err;
  EXPECT_THAT(loosened.err, HasSubstr("is the scope of a filtered command"));
  std::ofstream(go) << "go";
  ASSERT_EQ(helper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const CommandResult result = helper.get();
  EXPECT_EQ(exit_code(result), 1) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("connect: "));
  expect_cleaned_up();
}

TEST_F(HelperInNamespace, WithoutNsdelegateCommandsAreRefused) {
  if (cgroup2_has_nsdelegate())
    GTEST_SKIP() << "the cgroup2 hierarchy is mounted with nsdelegate here (the host's mount is "
                    "never changed by a test)";
  const fs::path marker = probe_.work() / "ran";
  Environment env = helper_env();
  env.erase("KELVARIN_FIREWALL_ALLOW_WITHOUT_NSDELEGATE");
  const CommandResult result =
      run(apply_process({"--default", "deny"}, {}, {probe_.path(), "touch", marker.string()}), env);
  EXPECT_EQ(exit_code(result), 2) << result.err;
  EXPECT_THAT(result.err,
              HasSubstr("refused: the cgroup2 hierarchy is mounted without nsdelegate, so the "
                        "command could move itself out of its filtered scope"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(scope_));
  EXPECT_THAT(nft_tables(), testing::Not(HasSubstr("kelvarin_")));
}

}  // namespace

// The runtime directory a request names is looked up as the user would look it up: below a
// directory only root can enter, whatever is there (nothing, a directory or a file of root's)
// gets the same answer, so the helper tells the user nothing of it. One the user reaches but
// does not own is still refused.
TEST_F(HelperInNamespace, ARuntimeDirectoryBeyondTheUsersReachTellsNothing) {
  kelvarin_testsupport::TempDir root_only;  // root's, mode 0700
  fs::create_directory(root_only.path() / "a-directory");
  root_only.write("a-file", "secret\n");
  auto run_with_runtime_dir = [&](const fs::path& dir) {
    return run(apply_process({"--default", "deny"}, {"--env", "XDG_RUNTIME_DIR=" + dir.string()},
                             {"/bin/sh", "-c", "echo ran"}),
               helper_env());
  };
  for (const std::string name : {"nothing-here", "a-directory", "a-file"}) {
    SCOPED_TRACE(name);
    const CommandResult result = run_with_runtime_dir(root_only.path() / name);
    EXPECT_EQ(exit_code(result), 0) << result.err;
    EXPECT_EQ(result.out, "ran\n");
    EXPECT_THAT(result.err, testing::Not(HasSubstr(root_only.path().string())));
    expect_cleaned_up();
  }

  fs::permissions(root_only.path(), fs::perms(0755));
  const CommandResult reached = run_with_runtime_dir(root_only.path() / "a-directory");
  EXPECT_EQ(exit_code(reached), 125) << reached.err;  // the command could not be set up
  EXPECT_THAT(reached.err, HasSubstr("is not the user's own"));
  EXPECT_EQ(reached.out, "");
  expect_cleaned_up();
}

// ---- What a filtered command can reach -------------------------------------------------------

// A listening Unix socket owned by the test user, standing in for a session service.
class UserSocket {
 public:
  // The directory above is made the user's when this makes it (never an existing one: /tmp).
  UserSocket(const fs::path& path, const User& user) : path_(path) {
    const bool made = fs::create_directories(path.parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 16) == 0 && chown(path.c_str(), user.uid, user.gid) == 0 &&
          (!made || chown(path.parent_path().c_str(), user.uid, user.gid) == 0);
  }
  ~UserSocket() {
    if (fd_ >= 0) close(fd_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// The user's session as the daemon's programs find it: a headless sway and a session bus that
// starts services on demand, both as the test user, with the service manager's and the daemon's
// sockets (stand-ins) in the runtime directory next to the compositor's, the Wayland socket and
// the sound server's. The same attempts that start programs from outside start nothing from
// inside a filter, of either default.
TEST_F(HelperInNamespace, TheSessionsToolsAreOutOfAFilteredCommandsReach) {
  HeadlessSway sway;
  if (auto why = sway.start()) GTEST_SKIP() << "no sway for this test: " << *why;
  if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/dbus-send", X_OK) != 0)
    GTEST_SKIP() << "needs dbus-daemon and dbus-send";
  const fs::path runtime = sway.runtime_dir();
  std::string wayland;
  for (const auto& entry : fs::directory_iterator(runtime))
    if (const auto name = entry.path().filename().string();
        name.starts_with("wayland-") && !name.ends_with(".lock"))
      wayland = name;
  ASSERT_FALSE(wayland.empty()) << "sway made no Wayland socket";

  // A session bus outside the runtime directory (its address names it) and outside /tmp, whose
  // one service leaves a mark when the bus starts it.
  const fs::path marks = probe_.work() / "marks";
  fs::create_directory(marks);
  fs::permissions(marks, fs::perms(0777));
  kelvarin_testsupport::nobody::NobodyService bus("/run/kelvarin-bus-");
  ASSERT_FALSE(bus.prepare({"/usr/bin/dbus-daemon"}, {"rt", "services"}).has_value());
  const fs::path bus_socket = bus.runtime_dir() / "bus";
  std::ofstream(bus.root() / "services" / "org.kelvarin.TestActivation.service")
      << "[D-BUS Service]\nName=org.kelvarin.TestActivation\nExec=/bin/sh -c 'echo x >> "
      << (marks / "activated").string() << "; exec sleep 30'\n";
  std::ofstream(bus.root() / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << bus_socket.string() << "</listen><servicedir>" << (bus.root() / "services").string()
      << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  ASSERT_TRUE(bus.launch(
      {},
      {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (bus.root() / "bus.conf").string()},
      bus.root() / "bus.log"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(bus_socket); }));

  // Stand-ins: the service manager's and the daemon's sockets, which must be hidden, the sound
  // server's, which must stay, and a compositor socket where sway puts it without a runtime
  // directory.
  const fs::path manager = runtime / "systemd" / "private";
  const fs::path daemon_socket = runtime / "kelvarind" / "kelvarind.sock";
  const fs::path pipewire = runtime / "pipewire-0";
  const fs::path pulse = runtime / "pulse" / "native";
  const fs::path tmp_sway =
      fs::path("/tmp") / ("sway-ipc." + std::to_string(user_.uid) + "." +
                          std::to_string(900000 + getpid() % 90000) + ".sock");
  std::vector<std::unique_ptr<UserSocket>> stand_ins;
  for (const auto& path : {manager, daemon_socket, pipewire, pulse, tmp_sway}) {
    stand_ins.push_back(std::make_unique<UserSocket>(path, user_));
    ASSERT_TRUE(stand_ins.back()->ok()) << path;
  }

  // What a program of the child's would try: every compositor socket it can list, the session
  // bus, each socket, and the compositor's process through /proc. Sway runs the execs it is
  // asked for in order, so a mark left by an escape comes before the control's.
  const fs::path script = probe_.work() / "escape.sh";
  std::ofstream(script)
      << "for s in \"$XDG_RUNTIME_DIR\"/sway-ipc.* \"$SWAYSOCK\" /tmp/sway-ipc." << user_.uid
      << ".*; do\n"
         "  SWAYSOCK=$s timeout 10 swaymsg exec \"touch "
      << marks.string()
      << "/sway-$2\" >/dev/null 2>&1 && echo \"swaymsg through $s\"\n"
         "done\n"
         "timeout 10 dbus-send --session --reply-timeout=2000 --print-reply "
         "--dest=org.kelvarin.TestActivation / org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1\n"
         "echo \"listing: $(ls \"$XDG_RUNTIME_DIR\" | tr '\\n' ' ')\"\n"
         "[ -e /proc/$1/root ] && echo \"sees the compositor\"\n"
         "shift 2\n"
         "exec \"$@\"\n";
  fs::permissions(script, fs::perms(0755));
  // The socket's name is "sway-ipc.<uid>.<pid>.sock".
  const std::string socket_name = sway.socket().filename().string();
  const auto pid_at = socket_name.find('.', std::string("sway-ipc.").size()) + 1;
  const std::string sway_pid = socket_name.substr(pid_at, socket_name.find('.', pid_at) - pid_at);
  const std::vector<std::pair<std::string, std::string>> session_env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", probe_.work().string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"WAYLAND_DISPLAY", wayland},
      {"SWAYSOCK", sway.socket().string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_socket.string()}};
  auto command = [&](const std::string& tag) {
    return std::vector<std::string>{"/bin/sh",
                                    script.string(),
                                    sway_pid,
                                    tag,
                                    probe_.path(),
                                    "connect-unix",
                                    manager.string(),
                                    daemon_socket.string(),
                                    tmp_sway.string(),
                                    bus_socket.string(),
                                    (runtime / wayland).string(),
                                    pipewire.string(),
                                    pulse.string()};
  };
  auto connected = [](const fs::path& path) { return path.string() + ": connected\n"; };
  auto lines = [](const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };

  for (const std::string filter : {"allow", "deny"}) {
    SCOPED_TRACE("default " + filter);
    std::vector<std::string> env_args;
    for (const auto& [name, value] : session_env) {
      env_args.push_back("--env");
      env_args.push_back(name + "=" + value);
    }
    const CommandResult inside = run(
        apply_process({"--default", filter}, env_args, command("inside-" + filter)), helper_env());
    ASSERT_EQ(exit_code(inside), 0) << inside.out << inside.err;
    EXPECT_THAT(inside.out, testing::Not(HasSubstr("swaymsg through")));
    EXPECT_THAT(inside.out, testing::Not(HasSubstr("sees the compositor")));
    // Only what a program needs is left in its runtime directory, and only that answers.
    EXPECT_THAT(inside.out, HasSubstr("listing: pipewire-0 pulse " + wayland + " \n"));
    for (const auto& hidden : {manager, daemon_socket, tmp_sway, bus_socket})
      EXPECT_THAT(inside.out, testing::Not(HasSubstr(connected(hidden))));
    for (const auto& kept : {runtime / wayland, pipewire, pulse})
      EXPECT_THAT(inside.out, HasSubstr(connected(kept)));
    expect_cleaned_up();
  }

  // The control: the same attempts by the same user outside a filter start both programs.
  std::vector<std::string> outside_argv = {"setpriv",
                                           "--reuid=" + std::to_string(user_.uid),
                                           "--regid=" + std::to_string(user_.gid),
                                           "--clear-groups",
                                           "env",
                                           "-i"};
  for (const auto& [name, value] : session_env) outside_argv.push_back(name + "=" + value);
  for (const auto& arg : command("outside")) outside_argv.push_back(arg);
  const CommandResult outside = run(outside_argv, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(exit_code(outside), 0) << outside.out << outside.err;
  EXPECT_THAT(outside.out, HasSubstr("swaymsg through"));
  EXPECT_THAT(outside.out, HasSubstr("sees the compositor"));
  for (const auto& path : {manager, daemon_socket, tmp_sway, bus_socket, pipewire})
    EXPECT_THAT(outside.out, HasSubstr(connected(path)));
  ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "sway-outside"); }));
  ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "activated"); }));
  EXPECT_FALSE(fs::exists(marks / "sway-inside-allow"));
  EXPECT_FALSE(fs::exists(marks / "sway-inside-deny"));
  std::ifstream activations(marks / "activated");
  const std::string activated((std::istreambuf_iterator<char>(activations)),
                              std::istreambuf_iterator<char>());
  EXPECT_EQ(lines(activated), 1u) << "the bus started its service from inside a filter";
}

// ---- /tmp and /var/tmp -----------------------------------------------------------------------

// Another program of the test user listening on a Unix socket, as a terminal multiplexer's server
// does in /tmp: a python3 process run as the user, which accepts and closes connections until it
// is killed. `ready` (in a directory the user may write) appears once it listens.
class UserListener {
 public:
  UserListener(const fs::path& path, const fs::path& ready, const User& user) : path_(path) {
    const std::string script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1])\n"
        "s.listen(16)\n"
        "open(sys.argv[2], 'w').close()\n"
        "while True:\n"
        "    s.accept()[0].close()\n";
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid),
                                     "--clear-groups",
                                     "/usr/bin/python3",
                                     "-c",
                                     script,
                                     path.string(),
                                     ready.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp) != 0) pid_ = -1;
    listening_ = pid_ > 0 && wait_until([&] { return fs::exists(ready); });
  }
  ~UserListener() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  UserListener(const UserListener&) = delete;
  UserListener& operator=(const UserListener&) = delete;
  bool listening() const { return listening_; }

 private:
  fs::path path_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// A filtered command, of either default, reaches none of the sockets its user's other programs
// listen on in /tmp and /var/tmp (the way a deny-all program had a terminal multiplexer run a
// command outside its filter), while the same user outside a filter does. Inside, each is an
// empty tmpfs like a fresh system's: the command's files and its own sockets work there, and
// nothing it writes reaches the host's.
TEST_F(HelperInNamespace, TheUsersSocketsInTmpAreOutOfReachAndTheCommandHasATmpOfItsOwn) {
  if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/python3 and /usr/bin/setpriv";
  const std::string tag = "kelvarin-fwtest-" + std::to_string(getpid());
  std::vector<fs::path> dirs;
  for (const fs::path dir : {"/tmp", "/var/tmp"})
    if (fs::is_directory(dir)) dirs.push_back(dir);
  std::vector<std::unique_ptr<UserListener>> listeners;
  for (const auto& dir : dirs) {
    listeners.push_back(std::make_unique<UserListener>(
        dir / (tag + ".sock"), probe_.work() / ("listener-" + std::to_string(listeners.size())),
        user_));
    ASSERT_TRUE(listeners.back()->listening()) << "no listener in " << dir;
  }

  // What the command does in a directory: try the host's listener, describe the directory,
  // write a file and read it back, and have its own child reach a socket it listens on there.
  const fs::path inside = probe_.work() / "inside.py";
  std::ofstream(inside)
      << "import os, socket, stat, sys\n"
         "d, listener, name = sys.argv[1:4]\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         "try:\n"
         "    s.connect(listener)\n"
         "    print('listener: connected')\n"
         "except OSError as e:\n"
         "    print('listener: ' + e.strerror)\n"
         "st, vfs = os.stat(d), os.statvfs(d)\n"
         "print('dir: mode=%o uid=%d nosuid=%d nodev=%d big=%d' % (stat.S_IMODE(st.st_mode),\n"
         "      st.st_uid, vfs.f_flag & os.ST_NOSUID != 0, vfs.f_flag & os.ST_NODEV != 0,\n"
         "      vfs.f_blocks * vfs.f_frsize >= 64 << 20))\n"
         "print('listing: ' + ' '.join(sorted(os.listdir(d))))\n"
         "path = os.path.join(d, name + '.file')\n"
         "with open(path, 'w') as f:\n"
         "    f.write('kept\\n')\n"
         "with open(path) as f:\n"
         "    print('file: ' + f.read().strip())\n"
         "own = os.path.join(d, name + '.own')\n"
         "server = socket.socket(socket.AF_UNIX)\n"
         "server.bind(own)\n"
         "server.listen(1)\n"
         "server.settimeout(30)\n"
         "if os.fork() == 0:\n"
         "    c = socket.socket(socket.AF_UNIX)\n"
         "    c.connect(own)\n"
         "    c.sendall(b'from the child')\n"
         "    os._exit(0)\n"
         "print('own socket: ' + server.accept()[0].recv(64).decode())\n"
         "os.wait()\n";

  struct Case {
    std::string filter;
    size_t dir;
  };
  std::vector<Case> cases;
  for (const std::string filter : {"deny", "allow"})
    for (size_t dir = 0; dir < dirs.size(); ++dir) cases.push_back({filter, dir});
  for (const auto& c : cases) {
    const fs::path& dir = dirs[c.dir];
    SCOPED_TRACE("default " + c.filter + " in " + dir.string());
    const CommandResult result =
        run(apply_process({"--default", c.filter}, {"--env", "PATH=/usr/bin:/bin"},
                          {"/usr/bin/python3", inside.string(), dir.string(),
                           (dir / (tag + ".sock")).string(), tag}),
            helper_env());
    ASSERT_EQ(exit_code(result), 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("listener: No such file or directory\n"));
    EXPECT_THAT(result.out, HasSubstr("dir: mode=1777 uid=0 nosuid=1 nodev=1 big=1\n"));
    // Only the X server's socket directory comes along, into /tmp alone.
    EXPECT_THAT(result.out, testing::ContainsRegex(dir == "/tmp" ? "\nlisting: (\\.X11-unix)?\n"
                                                                 : "\nlisting: \n"));
    EXPECT_THAT(result.out, HasSubstr("file: kept\n"));
    EXPECT_THAT(result.out, HasSubstr("own socket: from the child\n"));
    for (const std::string left : {".file", ".own"}) {
      std::error_code ignored;
      EXPECT_FALSE(fs::remove(dir / (tag + left), ignored))
          << "the command wrote into the host's " << dir;
    }
    expect_cleaned_up();
  }

  // The control: the same user outside a filter reaches every listener.
  std::vector<std::string> outside = {"setpriv", "--reuid=" + std::to_string(user_.uid),
                                      "--regid=" + std::to_string(user_.gid), "--clear-groups",
                                      probe_.path(), "connect-unix"};
  for (const auto& dir : dirs) outside.push_back((dir / (tag + ".sock")).string());
  const CommandResult reached = run(outside, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(exit_code(reached), 0) << reached.err;
  for (const auto& dir : dirs)
    EXPECT_THAT(reached.out, HasSubstr((dir / (tag + ".sock")).string() + ": connected\n"));
}

// X programs inside a filter, of either default, still find the X server: /tmp/.X11-unix is the
// host's, bound back read-only, nosuid and nodev. Its sockets answer, but the command makes
// nothing there: a file of its would stay in the host's /tmp after it, and a socket it listened
// on there would be within reach of the user's programs outside the filter.
TEST_F(HelperInNamespace, TheXServersSocketsStayReachableButNothingIsMadeInTheirDirectory) {
  if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/python3 and /usr/bin/setpriv";
  // The host's /tmp as this test sees it is a fresh one of its own (its mounts are private), with
  // the X server's directory made as an X server makes it: nothing of the machine's /tmp is
  // used or changed, whether an X server ran here or not. It has neither nosuid nor nodev, so
  // the bound-back directory has them from the helper. It hides whatever lay in /tmp (the build
  // directory, when the checkout is there): the helper runs from a copy outside, and the test's
  // later ones find the machine's /tmp again.
  const std::string helper = probe_.add(KELVARIN_FIREWALL_HELPER_PROGRAM, "helper");
  ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
  struct Unmounted {
    ~Unmounted() { EXPECT_EQ(umount2("/tmp", MNT_DETACH), 0) << std::strerror(errno); }
  } const unmounted;
  const fs::path x11 = "/tmp/.X11-unix";
  fs::create_directory(x11);
  fs::permissions(x11, fs::perms(01777));
  const fs::path display = x11 / ("kelvarin-fwtest-" + std::to_string(getpid()));
  UserListener server(display, probe_.work() / "x11.ready", user_);
  ASSERT_TRUE(server.listening()) << "cannot listen on " << display;

  const fs::path inside = probe_.work() / "x11.py";
  std::ofstream(inside)
      << "import os, socket, sys\n"
         "d, display = sys.argv[1:3]\n"
         "def attempt(what, action):\n"
         "    try:\n"
         "        action()\n"
         "        print(what + ': done')\n"
         "    except OSError as e:\n"
         "        print(what + ': ' + e.strerror)\n"
         "attempt('connect', lambda: socket.socket(socket.AF_UNIX).connect(display))\n"
         "vfs = os.statvfs(d)\n"
         "print('dir: ro=%d nosuid=%d nodev=%d' % (vfs.f_flag & os.ST_RDONLY != 0,\n"
         "      vfs.f_flag & os.ST_NOSUID != 0, vfs.f_flag & os.ST_NODEV != 0))\n"
         "attempt('file', lambda: open(os.path.join(d, 'made-inside'), 'x').close())\n"
         "attempt('socket', lambda: socket.socket(socket.AF_UNIX).bind(os.path.join(d, 'X99')))\n";
  for (const std::string filter : {"deny", "allow"}) {
    SCOPED_TRACE("default " + filter);
    std::vector<std::string> argv =
        apply_process({"--default", filter}, {"--env", "PATH=/usr/bin:/bin"},
                      {"/usr/bin/python3", inside.string(), x11.string(), display.string()});
    argv.front() = helper;
    const CommandResult result = run(argv, helper_env());
    ASSERT_EQ(exit_code(result), 0) << result.out << result.err;
    EXPECT_EQ(result.out,
              "connect: done\n"
              "dir: ro=1 nosuid=1 nodev=1\n"
              "file: Read-only file system\n"
              "socket: Read-only file system\n");
    for (const std::string name : {"made-inside", "X99"}) {
      std::error_code ignored;
      EXPECT_FALSE(fs::remove(x11 / name, ignored)) << name << " was made in the host's " << x11;
    }
    expect_cleaned_up();
  }
}

// Without --cwd the command starts in the helper's directory, found again by its path in the
// command's view: in the host's /tmp that is another directory, or none.
TEST_F(HelperInNamespace, WithoutCwdTheCommandStartsInTheHelpersDirectoryAsItSeesIt) {
  TempDir in_tmp;  // under the host's /tmp
  fs::permissions(in_tmp.path(), fs::perms(0755));
  const fs::path tmp_marker = fs::path("/tmp") / ("kelvarin-fwtest-" + std::to_string(getpid()));
  const RemovedAtEnd made{{tmp_marker}};
  std::ofstream(tmp_marker) << "host\n";
  for (const fs::path& dir : {probe_.work(), in_tmp.path()}) std::ofstream(dir / "marker") << "x";
  struct Case {
    fs::path start;
    std::string cwd;     // where the command finds itself
    bool marker;         // whether it sees the file left in the start directory
    std::string said;    // the helper's line about it, if any
  };
  const Case cases[] = {
      {probe_.work(), probe_.work().string(), true, ""},
      {"/tmp", "/tmp", false, ""},
      {in_tmp.path(), "/", false,
       "kelvarin-firewall-helper: the current directory " + in_tmp.path().string() +
           " is not there for the command (No such file or directory); it starts in /\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                     c.start.string()};
    for (auto& arg :
         apply_process({"--default", "deny"}, {"--env", "PATH=/usr/bin:/bin"},
                       {"/bin/sh", "-c",
                        "echo \"cwd=$(pwd -P)\"; for f in marker " +
                            tmp_marker.filename().string() +
                            "; do [ -e \"$f\" ] && echo \"sees $f\"; done; exit 0"}))
      argv.push_back(arg);
    const CommandResult result = run(argv, helper_env());
    ASSERT_EQ(exit_code(result), 0) << result.out << result.err;
    EXPECT_EQ(result.out, "cwd=" + c.cwd + "\n" + (c.marker ? "sees marker\n" : ""));
    EXPECT_EQ(result.err, c.said);
    expect_cleaned_up();
  }
}

// A program or working directory the host keeps in /tmp or /var/tmp is not there inside the
// filter (the command has fresh ones of its own), though the user runs it outside one: the
// helper's line says why. A path elsewhere, or a bare name, keeps the plain line.
TEST_F(HelperInNamespace, AProgramOrDirectoryInTheHostsTmpIsNotThereAndTheLineSaysWhy) {
  const std::string name = "kelvarin-fwtest-" + std::to_string(getpid()) + "-own-tmp";
  RemovedAtEnd made;
  std::vector<fs::path> programs;
  for (const fs::path dir : {"/tmp", "/var/tmp"}) {
    if (!fs::is_directory(dir)) continue;
    made.paths.push_back(dir / name);
    fs::create_directory(dir / name);
    fs::permissions(dir / name, fs::perms(0755));
    programs.push_back(dir / name / "probe");
    fs::copy_file(probe_.path(), programs.back());
    fs::permissions(programs.back(), fs::perms(0755));
  }
  ASSERT_FALSE(programs.empty()) << "no /tmp nor /var/tmp here";
  // The control: outside a filter the user runs the program where it lies.
  if (access("/usr/bin/setpriv", X_OK) == 0) {
    for (const auto& program : programs) {
      const CommandResult outside =
          run({"setpriv", "--reuid=" + std::to_string(user_.uid),
               "--regid=" + std::to_string(user_.gid), "--clear-groups", program.string(), "exit",
               "7"},
              {{"PATH", "/usr/bin:/bin"}});
      EXPECT_EQ(exit_code(outside), 7) << program << ": " << outside.err;
    }
  }

  const std::string note =
      " (a filtered program has a /tmp and /var/tmp of its own, without the host's files)";
  const std::string missing = probe_.work().string() + "/none-such";
  struct Case {
    std::vector<std::string> extra;
    std::string command;
    int status;
    std::string said;
  };
  std::vector<Case> cases;
  for (const auto& program : programs)
    cases.push_back({{}, program.string(), 127,
                     "cannot run " + program.string() + ": No such file or directory" + note});
  const std::string tmp_dir = (fs::path("/tmp") / name).string();
  cases.push_back({{"--cwd", "/tmp"}, "./" + name + "/probe", 127,
                   "cannot run ./" + name + "/probe: No such file or directory" + note});
  cases.push_back({{"--cwd", tmp_dir}, probe_.path(), 125,
                   "cannot change directory to " + tmp_dir + ": No such file or directory" + note});
  cases.push_back({{}, missing, 127, "cannot run " + missing + ": No such file or directory"});
  cases.push_back({{"--cwd", missing}, probe_.path(), 125,
                   "cannot change directory to " + missing + ": No such file or directory"});
  cases.push_back({{"--cwd", "/tmp"}, "kelvarin-none-such", 127,
                   "cannot run kelvarin-none-such: No such file or directory"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> extra = {"--env", "PATH=/usr/bin:/bin"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    // A directory the user may enter in any view, not the test's own (a checkout in /tmp, or in
    // a private home, would add the helper's line about its current directory).
    if (c.extra.empty()) extra.insert(extra.end(), {"--cwd", probe_.work().string()});
    const CommandResult result =
        run(apply_process({"--default", "deny"}, extra, {c.command, "exit", "0"}), helper_env());
    EXPECT_EQ(exit_code(result), c.status) << result.out << result.err;
    EXPECT_EQ(result.err, "kelvarin-firewall-helper: " + c.said + "\n");
    expect_cleaned_up();
  }
}
