// The installed daemon: `cmake --install --prefix /usr --strip` into a DESTDIR puts every file
// where the daemon, the firewall helper and polkit look for it, and the installed sway snippet
// starts the installed daemon inside a (headless) sway session, which stops it again when it
// exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "kelvarin_host_linux/firewall.h"
#include "kelvarin_testsupport/daemon_process.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/headless_sway.h"
#include "kelvarin_testsupport/ipc_client.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarind_e2e {
namespace {

namespace fs = std::filesystem;
using namespace kelvarin_testsupport::e2e;
using kelvarin_testsupport::read_file;
using kelvarin_testsupport::wait_until;
using nlohmann::json;

// One install for the whole suite (stripping the daemon takes a while).
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    destdir_ = std::make_unique<kelvarin_testsupport::TempDir>();
    // The session test runs the installed files as nobody.
    fs::permissions(destdir_->path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    const auto log =
        destdir_->path().parent_path() / (destdir_->path().filename().string() + ".log");
    const std::string command = "DESTDIR='" + destdir_->path().string() +
                                "' '" CMAKE_COMMAND "' --install '" KELVARIN_BUILD_DIR
                                "' --prefix /usr --strip >'" +
                                log.string() + "' 2>&1";
    install_status_ = std::system(command.c_str());
    install_log_ = read_file(log);
    fs::remove(log);
  }
  static void TearDownTestSuite() { destdir_.reset(); }

  void SetUp() override { ASSERT_EQ(install_status_, 0) << install_log_; }

  // An absolute path of the device, inside the DESTDIR.
  static fs::path installed(const fs::path& device_path) {
    return destdir_->path() / device_path.relative_path();
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  static inline std::unique_ptr<kelvarin_testsupport::TempDir> destdir_;
  static inline int install_status_ = -1;
  static inline std::string install_log_;
};

TEST_F(Installed, EveryFileIsWhereItsReaderLooks) {
  // The daemon, stripped: a few MB, and it still runs.
  const auto daemon = installed("/usr/bin/kelvarind");
  ASSERT_TRUE(fs::is_regular_file(daemon)) << install_log_;
  EXPECT_EQ(mode_of(daemon), 0755u);
  EXPECT_LT(fs::file_size(daemon), 20u * 1024 * 1024) << "not stripped?";
  const auto help = std::system(("'" + daemon.string() + "' --help >/dev/null").c_str());
  EXPECT_EQ(help, 0);

  // The firewall helper where the daemon starts it from, and polkit's action naming that path.
  const fs::path helper_path(kelvarin_host_linux::firewall::kDefaultHelperPath);
  EXPECT_TRUE(fs::is_regular_file(installed(helper_path))) << install_log_;
  EXPECT_EQ(mode_of(installed(helper_path)), 0755u);
  const std::string action_id(kelvarin_host_linux::firewall::kPolkitAction);
  const auto policy =
      read_file(installed("/usr/share/polkit-1/actions/org.kelvarin.firewall.policy"));
  ASSERT_FALSE(policy.empty()) << install_log_;
  EXPECT_NE(policy.find("<action id=\"" + action_id + "\">"), std::string::npos) << policy;
  std::smatch exec_path;
  ASSERT_TRUE(std::regex_search(
      policy, exec_path, std::regex(R"(key="org\.freedesktop\.policykit\.exec\.path">([^<]*)<)")));
  EXPECT_EQ(exec_path[1].str(), helper_path.string());
  // The rule that grants it, in a directory Debian's polkitd reads.
  const auto rules = read_file(installed("/usr/share/polkit-1/rules.d/50-kelvarin-firewall.rules"));
  EXPECT_NE(rules.find("action.id == \"" + action_id + "\""), std::string::npos) << rules;

  // The start-up files: the snippet's and the unit's command is installed.
  const auto snippet = read_file(installed("/usr/share/kelvarind/sway/kelvarind.conf"));
  EXPECT_NE(snippet.find("\nexec kelvarind-session --config /etc/kelvarin/config.toml"),
            std::string::npos)
      << snippet;
  const auto session = installed("/usr/bin/kelvarind-session");
  EXPECT_EQ(mode_of(session), 0755u);
  const auto unit = read_file(installed("/usr/lib/systemd/user/kelvarind.service"));
  EXPECT_NE(
      unit.find("\nExecStart=/usr/bin/kelvarind-session --config /etc/kelvarin/config.toml\n"),
      std::string::npos)
      << unit;

  // The pairing overlay, which the daemon starts through its PATH.
  if (KELVARIN_PAIRING_DISPLAY_TARGET) {
    EXPECT_EQ(mode_of(installed("/usr/bin/kelvarin-pairing-display")), 0755u) << install_log_;
  }

  // Nothing lands outside /usr: no /usr/local, no /etc the package manager does not know.
  for (const auto& item : fs::recursive_directory_iterator(destdir_->path())) {
    if (!item.is_regular_file()) continue;
    const auto relative = fs::relative(item.path(), destdir_->path()).string();
    EXPECT_TRUE(relative.starts_with("usr/") && !relative.starts_with("usr/local/")) << relative;
  }
}

// The kiosk session: sway reads the installed snippet (its policy path pointed at the test's
// file) and starts the installed daemon with the session's environment.
class InstalledSession : public Installed {
 protected:
  void TearDown() override {
    sway.stop();
    // A daemon the session failed to stop is not left behind.
    for (int pid : pids_running(installed("/usr/bin/kelvarind"))) ::kill(pid, SIGKILL);
  }

  kelvarin_testsupport::sway::HeadlessSway sway;
};

TEST_F(InstalledSession, SwaySnippetRunsTheDaemonForTheLifeOfTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the session as nobody";
  // The daemon's files, owned by the session's user (nobody).
  const auto kiosk = sway.root() / "kiosk";
  fs::create_directories(kiosk);
  const auto socket = kiosk / "kelvarind.sock";
  const auto config = kiosk / "config.toml";
  kelvarin_testsupport::write_file(config, "config_version = 1\n[service]\nsocket_path = \"" +
                                               socket.string() + "\"\ndata_dir = \"" +
                                               (kiosk / "data").string() + "\"\n");
  ASSERT_EQ(::chown(kiosk.c_str(), 65534, 65534), 0);

  auto snippet = read_file(installed("/usr/share/kelvarind/sway/kelvarind.conf"));
  const std::string device_config = "--config /etc/kelvarin/config.toml";
  const auto at = snippet.find(device_config);
  ASSERT_NE(at, std::string::npos) << snippet;
  snippet.replace(at, device_config.size(), "--config " + config.string());
  if (auto why = sway.start("xwayland disable\n" + snippet,
                            {"PATH=" + installed("/usr/bin").string() + ":/usr/bin:/bin"}))
    GTEST_SKIP() << "no sway for this test: " << *why;

  ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, kPatience))
      << read_file(sway.log_path());
  const auto daemons = pids_running(installed("/usr/bin/kelvarind"));
  ASSERT_EQ(daemons.size(), 1u);
  IpcClient client(socket);
  EXPECT_EQ(client.call("ping")["result"], json({{"ok", nullptr}}));
  // The display query goes to this sway: it needs the session's SWAYSOCK.
  json state;
  EXPECT_TRUE(wait_until(
      [&] {
        state = client.call("get_display_state");
        return state["result"]["ok"]["primary"] == "HEADLESS-1";
      },
      kPatience))
      << state.dump() << "\n"
      << read_file(sway.log_path());
  EXPECT_EQ(state["result"]["ok"]["mode"], "single_internal") << state.dump();

  // The session ends: so does the daemon, in order (its socket removed).
  sway.stop();
  EXPECT_TRUE(
      wait_until([&] { return pids_running(installed("/usr/bin/kelvarind")).empty(); }, kPatience));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_NE(read_file(sway.log_path()).find("Service running"), std::string::npos)
      << read_file(sway.log_path());
}

}  // namespace
}  // namespace kelvarind_e2e
