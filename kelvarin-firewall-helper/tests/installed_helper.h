#pragma once
// The fixture of the tests that install the helper as a device owner would and run it through
// a real polkitd: polkitd, its bus and every file the setup script installs live in the test
// process's private mount namespace (namespace_main.cpp): /etc, /usr/libexec, polkit's action
// directory and /run/dbus are bound over with copies of their own for the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_host_linux/firewall.h"
#include "kelvarin_testsupport/line_client.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "namespace_setup.h"

namespace kelvarin_firewall_helper::testing_ns {

namespace fs = std::filesystem;
using kelvarin_host_linux::process::Environment;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::unix_socket_accepts;
using kelvarin_testsupport::wait_until;

inline const fs::path kSource = KELVARIN_SOURCE_DIR;
inline constexpr std::string_view kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline kelvarin_host_linux::command::CommandResult run_tool(const std::vector<std::string>& args,
                                                            const Environment& env) {
  auto result = kelvarin_host_linux::command::run(args, env, std::chrono::seconds(60));
  if (!result) {
    ADD_FAILURE() << "running " << args[0] << " failed: " << result.error().message;
    return {};
  }
  return *result;
}

inline bool on_path(const std::string& program) {
  for (std::string_view dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

class InstalledHelper : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to install the helper and run polkitd";
    const std::string& problem = namespace_problem();
    if (!problem.empty()) GTEST_SKIP() << "no private namespace: " << problem;
    if (access("/usr/lib/polkit-1/polkitd", X_OK) != 0)
      GTEST_SKIP() << "polkitd cannot run here: /usr/lib/polkit-1/polkitd is not installed";
    for (const char* program : {"dbus-daemon", "pkcheck", "pkaction", "setpriv", "groupadd",
                                "usermod", "useradd", "install"})
      if (!on_path(program)) GTEST_SKIP() << "polkit test needs " << program;
    if (!getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
    fs::permissions(dir_.path(), fs::perms(0755));

    // Private copies of what the setup script and polkitd write or read.
    copy_over("/etc", dir_.path() / "etc");
    fs::create_directories("/usr/share/polkit-1/actions");
    copy_over("/usr/share/polkit-1/actions", dir_.path() / "actions");
    fs::create_directory(dir_.path() / "libexec");
    fs::permissions(dir_.path() / "libexec", fs::perms(0755));
    bind(dir_.path() / "libexec", "/usr/libexec");

    check_ = dir_.path() / "probe-check";
    fs::copy_file(KELVARIN_FIREWALL_PROBE_CHECK, check_);
    fs::permissions(check_, fs::perms(0755));
  }

  void TearDown() override {
    for (pid_t pid : {polkitd_, bus_})
      if (pid > 0) {
        kill(pid, SIGTERM);
        wait_until([&] { return waitpid(pid, nullptr, WNOHANG) != 0; });
      }
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  void copy_over(const fs::path& original, const fs::path& copy) {
    const auto result = run_tool({"cp", "-a", original.string(), copy.string()},
                                 {{"PATH", std::string(kSystemPath)}});
    ASSERT_TRUE(result.success()) << result.err;
    bind(copy, original);
  }

  void bind(const fs::path& from, const fs::path& onto) {
    ASSERT_EQ(mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0)
        << onto << ": " << std::strerror(errno);
    mounts_.push_back(onto);
  }

  // A system bus of the test's own that any user may use, and polkitd on it. It listens where
  // the system bus does (a private directory is bound on /run/dbus), so setuid programs such as
  // pkexec, which ignore DBUS_SYSTEM_BUS_ADDRESS, find it too.
  void start_polkit() {
    fs::create_directories(dir_.path() / "run-dbus");
    fs::permissions(dir_.path() / "run-dbus", fs::perms(0755));
    if (!fs::exists("/run/dbus")) fs::create_directories("/run/dbus");
    bind(dir_.path() / "run-dbus", "/run/dbus");
    const fs::path socket = "/run/dbus/system_bus_socket";
    const fs::path conf = dir_.path() / "bus.conf";
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    bus_address_ = "unix:path=" + socket.string();
    bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + conf.string()}, {});
    ASSERT_TRUE(wait_until([&] { return unix_socket_accepts(socket); }))
        << "dbus-daemon did not start";
    polkitd_ = spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_});
    // polkitd answers once it has read its actions.
    ASSERT_TRUE(wait_until(
        [&] {
          return run_tool({"pkaction", "--action-id",
                           std::string(kelvarin_host_linux::firewall::kPolkitAction)},
                          env())
              .success();
        },
        std::chrono::seconds(60)))
        << "polkitd did not answer: " << read_file(dir_.path() / "polkitd.log");
  }

  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text = {"PATH=" + std::string(kSystemPath)};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_.path() / "polkitd.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << args[0] << ": " << std::strerror(error);
    return error == 0 ? pid : -1;
  }

  Environment env() const {
    return {{"PATH", std::string(kSystemPath)}, {"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}};
  }

  // The daemon's probe, run as `user` with that user's groups. Where the cgroup2 hierarchy lacks
  // nsdelegate the probe is told, as the tests' helper is, to accept that, unless `as_is`.
  kelvarin_host_linux::command::CommandResult probe_as(const std::string& user,
                                                       bool as_is = false) {
    Environment probe_env = env();
    if (!as_is && !cgroup2_has_nsdelegate())
      probe_env[std::string(kelvarin_host_linux::firewall::kAllowWithoutNsdelegateVariable)] = "1";
    return run_tool(
        {"setpriv", "--reuid=" + user, "--regid=" + std::to_string(getpwnam(user.c_str())->pw_gid),
         "--init-groups", check_.string()},
        probe_env);
  }

  TempDir dir_;
  fs::path check_;
  std::vector<fs::path> mounts_;
  pid_t bus_ = -1, polkitd_ = -1;
  std::string bus_address_;
};

}  // namespace kelvarin_firewall_helper::testing_ns
