// The installed daemon: `cmake --install --prefix /usr --strip` into a DESTDIR puts every file
// where the daemon, the firewall helper and polkit look for it, and the installed sway snippet
// starts the installed daemon inside a (headless) sway session, which stops it again when it
// exits. The installed kiosk configuration starts nothing but the daemon, the installed example
// policy loads as its comments say to edit it, and the installed client says why it got no
// answer.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_host_linux/firewall.h"
#include "kelvarin_testsupport/daemon_process.h"
#include "kelvarin_testsupport/example_config.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/headless_sway.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/ipc_client.h"
#include "kelvarin_testsupport/line_client.h"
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

  // The start-up files: the snippet's and the unit's command is installed, named by its path
  // (a login's PATH may start with a directory of the child's), and so is the kiosk
  // configuration's snippet.
  const auto snippet = read_file(installed("/usr/share/kelvarind/sway/kelvarind.conf"));
  EXPECT_NE(snippet.find("\nexec /usr/bin/kelvarind-session --config /etc/kelvarin/config.toml\n"),
            std::string::npos)
      << snippet;
  const auto kiosk = read_file(installed("/usr/share/kelvarind/sway/kiosk.conf"));
  EXPECT_NE(kiosk.find("\ninclude /usr/share/kelvarind/sway/kelvarind.conf\n"), std::string::npos)
      << kiosk;
  // No placeholder of the install's left in either.
  EXPECT_EQ((snippet + kiosk).find('@'), std::string::npos) << snippet << kiosk;
  const auto session = installed("/usr/bin/kelvarind-session");
  EXPECT_EQ(mode_of(session), 0755u);
  const auto unit = read_file(installed("/usr/lib/systemd/user/kelvarind.service"));
  EXPECT_NE(
      unit.find("\nExecStart=/usr/bin/kelvarind-session --config /etc/kelvarin/config.toml\n"),
      std::string::npos)
      << unit;

  // The policy a device starts from, and the client the documents check the daemon with.
  EXPECT_TRUE(fs::is_regular_file(installed("/usr/share/doc/kelvarind/examples/device.toml")));
  const auto client = installed("/usr/bin/kelvarin-client");
  EXPECT_EQ(mode_of(client), 0755u);
  EXPECT_EQ(std::system(("'" + client.string() + "' --help >/dev/null").c_str()), 0);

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

// The installed policy to start a device from, edited as its comments say (its commented-out
// settings uncommented, the console's address moved to a free local port for the test), loads
// in the installed daemon, which serves the console and takes the example's token.
TEST_F(Installed, DeviceExampleWithItsSettingsUncommentedServesTheConsole) {
  auto edited = kelvarin_testsupport::example_config::uncomment_settings(
      read_file(installed("/usr/share/doc/kelvarind/examples/device.toml")));
  ASSERT_GT(edited.lines, 0u);
  const int port = kelvarin_testsupport::http::free_tcp_port();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\nbind = \"0.0.0.0\"\n", "\nbind = \"127.0.0.1\"\n"},
           {"\nport = 7890\n", "\nport = " + std::to_string(port) + "\n"}}) {
    const auto at = edited.text.find(from);
    ASSERT_NE(at, std::string::npos) << "no" << from << "in:\n" << edited.text;
    edited.text.replace(at, from.size(), to);
  }
  DaemonTree tree;
  tree.write_config(edited.text);
  auto env = daemon_environment(tree);
  fs::create_directories(env["XDG_RUNTIME_DIR"]);
  fs::permissions(env["XDG_RUNTIME_DIR"], fs::perms::owner_all);
  DaemonProcess daemon(installed("/usr/bin/kelvarind"), {"--config", tree.config_path().string()},
                       env, tree.root());
  ASSERT_TRUE(
      daemon.wait_for_log("Management HTTP API listening addr=127.0.0.1:" + std::to_string(port)))
      << daemon.out() << daemon.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto page = kelvarin_testsupport::http::curl({}, base + "/");
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("<title>Kelvarin</title>"), std::string::npos) << page.body;
  const auto call = kelvarin_testsupport::http::curl(
      {"-H", "Authorization: Bearer ...", "-H", "Content-Type: application/json", "-d",
       R"({"method":"service_state","params":{}})"},
      base + "/api/v1/rpc");
  EXPECT_EQ(call.status, 200) << call.body << call.error;
  EXPECT_NE(call.body.find("\"entry_count\":4"), std::string::npos) << call.body;
}

// What a sway configuration starts by itself, read as sway reads it (comments, continued
// lines, commands chained with ";" or ","): `starts` holds every line that runs a program (an
// `exec` anywhere, the key bindings and window rules that run one, a variable holding one, a
// bar or a background or nag program of its own), `includes` every included path.
struct SwayConfigReading {
  std::vector<std::string> starts;
  std::vector<std::string> includes;
};

SwayConfigReading read_sway_config(const std::string& text) {
  SwayConfigReading reading;
  std::istringstream in(text);
  std::string line;
  for (std::string part; std::getline(in, part);) {
    if (!part.empty() && part.back() == '\\') {
      line += part.substr(0, part.size() - 1) + " ";
      continue;
    }
    line += part;
    std::vector<std::string> words;
    std::string word;
    for (char c : line + " ") {
      if (c == ' ' || c == '\t' || c == ';' || c == ',') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else if (c != '"' && c != '\'') {
        word += c;
      }
    }
    if (!words.empty() && !words[0].starts_with("#")) {
      const bool runs = std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w == "exec" || w == "exec_always";
      });
      const bool own_program =
          words[0] == "bar" || words[0] == "swaybar_command" ||
          ((words[0] == "swaybg_command" || words[0] == "swaynag_command") &&
           !(words.size() == 2 && words[1] == "-"));
      if (runs || own_program) reading.starts.push_back(line);
      if (words[0] == "include" && words.size() == 2) reading.includes.push_back(words[1]);
    }
    line.clear();
  }
  return reading;
}

// The reading catches the ways a configuration starts programs (Debian's stock one among them)
// and leaves a binding that runs none alone.
TEST(SwayConfigReading, FindsEveryWayToStartAProgram) {
  for (const char* config : {
           "bindsym $mod+Return exec $term",
           "bindsym --to-code Mod4+d exec dmenu_path | dmenu | xargs swaymsg exec --",
           "bindcode 36 exec foot",
           "bindsym Mod4+x focus left; exec foot",
           "bindsym Mod4+x focus left, exec foot",
           "bindsym Mod4+x \"exec foot\"",
           "mode \"resize\" {\n    bindsym Return exec foot\n}",
           "bindsym Mod4+Return \\\n    exec foot",
           "set $term exec foot",
           "exec_always swayidle",
           "bindswitch lid:on exec systemctl suspend",
           "for_window [app_id=\"x\"] exec foot",
           "bar {\n    status_command while date; do sleep 1; done\n}",
           "swaybg_command swaybg",
           "swaynag_command swaynag -e bottom",
       }) {
    EXPECT_EQ(read_sway_config(config).starts.size(), 1u) << config;
  }
  const auto harmless = read_sway_config(
      "# bindsym Mod4+Return exec foot\nbindsym Mod4+f fullscreen\nswaynag_command -\n"
      "swaybg_command -\ninclude /etc/sway/config.d/*\n");
  EXPECT_TRUE(harmless.starts.empty()) << json(harmless.starts).dump();
  EXPECT_EQ(harmless.includes, std::vector<std::string>{"/etc/sway/config.d/*"});
}

// The kiosk session's configuration starts nothing but the daemon: no binding or line of its own
// runs a program, and it includes the daemon's snippet alone, whose one program is the session
// wrapper.
TEST_F(Installed, KioskConfigurationStartsNothingButTheDaemon) {
  const auto kiosk = read_sway_config(read_file(installed("/usr/share/kelvarind/sway/kiosk.conf")));
  EXPECT_TRUE(kiosk.starts.empty()) << json(kiosk.starts).dump();
  ASSERT_EQ(kiosk.includes, std::vector<std::string>{"/usr/share/kelvarind/sway/kelvarind.conf"});
  const auto snippet = read_sway_config(read_file(installed(kiosk.includes[0])));
  EXPECT_EQ(snippet.starts, std::vector<std::string>{
                                "exec /usr/bin/kelvarind-session --config /etc/kelvarin/config.toml"});
  EXPECT_TRUE(snippet.includes.empty()) << json(snippet.includes).dump();
}

// Standard output of a shell command line.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string shell_path(const fs::path& path) {
  return kelvarin_testsupport::nobody::shell_word(path.string());
}

// The installed client run as `kelvarin-client ping` on `socket`: exit status, standard output
// and standard error.
struct ClientRun {
  int status = -1;
  std::string out, err;
};
ClientRun run_client(const fs::path& client, const fs::path& socket, const fs::path& scratch) {
  const auto out = scratch / "client.out";
  const auto err = scratch / "client.err";
  const auto status = output_of("KELVARIN_SOCKET=" + shell_path(socket) + " timeout 30 " +
                                shell_path(client) + " ping >" + shell_path(out) + " 2>" +
                                shell_path(err) + "; echo $?");
  return {std::atoi(status.c_str()), read_file(out), read_file(err)};
}

// The client says in one line of standard error why it got no answer, and fails: no socket, a
// socket nobody listens on, and the daemon closing the connection (a user over its connection
// limit) are not programming errors with a traceback.
TEST_F(Installed, ClientSaysInOneLineWhyItGotNoAnswer) {
  const auto client = installed("/usr/bin/kelvarin-client");
  DaemonTree tree;
  auto expect_one_line = [&](const ClientRun& run, const std::string& says) {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("kelvarin-client: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
  };
  {
    SCOPED_TRACE("no socket");
    expect_one_line(run_client(client, tree.socket_path(), tree.root()), "no socket at");
  }
  {
    SCOPED_TRACE("nobody listens");
    const auto dead = tree.root() / "dead.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dead.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    expect_one_line(run_client(client, dead, tree.root()), "(connection refused)");
    ::close(fd);
  }
  {
    SCOPED_TRACE("the daemon closes the connection");
    tree.write_config("config_version = 1\n");
    DaemonProcess daemon(installed("/usr/bin/kelvarind"),
                         {"--config", tree.config_path().string(), "--socket",
                          tree.socket_path().string(), "--data-dir", tree.data_dir().string()},
                         daemon_environment(tree), tree.root());
    ASSERT_TRUE(wait_until([&] { return fs::exists(tree.socket_path()); }, kPatience))
        << daemon.out() << daemon.err();
    // The user's connections, each with a request made, so none gives way to the client's.
    std::vector<std::unique_ptr<kelvarin_testsupport::LineClient>> held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<kelvarin_testsupport::LineClient>(tree.socket_path()));
      held.back()->send_line(R"({"request_id":1,"api_version":1,"method":"ping","params":{}})");
      ASSERT_TRUE(held.back()->read_line().has_value()) << i;
    }
    expect_one_line(run_client(client, tree.socket_path(), tree.root()),
                    "kelvarind closed the connection without an answer");
    // With a place free again, the same client gets its answer.
    held.pop_back();
    ClientRun answered;
    EXPECT_TRUE(wait_until(
        [&] {
          answered = run_client(client, tree.socket_path(), tree.root());
          return answered.status == 0;
        },
        kPatience))
        << answered.err;
    EXPECT_NE(answered.out.find("\"ok\""), std::string::npos) << answered.out;
  }
}

// The Debian packages that own each of `paths` (from "pkg:arch, other: /path" lines of dpkg -S),
// each path tried as given and under its other name on a merged /usr. One dpkg call: each is
// slow.
std::map<std::string, std::set<std::string>> owners_of(const std::set<std::string>& paths) {
  std::string command = "timeout 60 dpkg -S";
  for (const auto& path : paths)
    command += " " + shell_path(path) + " " +
               shell_path(fs::path("/usr") / fs::path(path).relative_path());
  std::map<std::string, std::set<std::string>> owners;
  std::istringstream lines(output_of(command + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    const auto colon_blank = line.find(": ");
    if (colon_blank == std::string::npos) continue;
    auto path = line.substr(colon_blank + 2);
    if (!paths.contains(path) && path.starts_with("/usr/")) path = path.substr(4);
    std::istringstream packages(line.substr(0, colon_blank));
    for (std::string package; std::getline(packages >> std::ws, package, ',');)
      owners[path].insert(package.substr(0, package.find(':')));
  }
  return owners;
}

// The packages of `install-deps --device`.
std::set<std::string> device_list() {
  std::set<std::string> listed;
  std::istringstream words(
      output_of("timeout 30 '" KELVARIN_SOURCE_DIR "/scripts/install-deps' --device --list"));
  for (std::string word; words >> word;) listed.insert(word);
  return listed;
}

// A device that receives only the installed files gets the programs its session runs from the
// device list: each program's package (as this machine's dpkg names it; `make test` installs the
// whole device list) is in `install-deps --device`. Sway starts Xwayland for an X11 entry, and
// without it such an entry ends at once.
TEST(DeviceList, HoldsThePackageOfEveryProgramTheSessionRuns) {
  if (::access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "no dpkg to name the packages";
  const auto listed = device_list();
  const std::set<std::string> programs = {
      "/usr/bin/sway",          "/usr/bin/swaymsg", "/usr/bin/Xwayland", "/usr/bin/xdg-open",
      "/usr/sbin/nft",          "/usr/bin/pkexec",  "/usr/bin/wpctl",    "/usr/bin/brightnessctl",
      "/usr/bin/pipewire-pulse"};
  const auto owners = owners_of(programs);
  for (const auto& program : programs) {
    const auto found = owners.find(program);
    ASSERT_NE(found, owners.end()) << program << " is not installed here from a package";
    EXPECT_TRUE(std::any_of(found->second.begin(), found->second.end(),
                            [&](const std::string& p) { return listed.contains(p); }))
        << program << " (of " << json(found->second).dump()
        << ") comes from no package of install-deps --device";
  }
}

// A device that receives only the installed files gets its libraries from the device list:
// every library an installed program or library loads directly comes from a package of
// `install-deps --device` (what those libraries load in turn comes with their packages).
TEST_F(Installed, DeviceListHoldsEveryLibraryTheProgramsLoad) {
  if (::access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "no dpkg to name the packages";
  const auto listed = device_list();
  ASSERT_TRUE(listed.contains("sway")) << json(listed).dump();

  // Each program's or library's direct needs, resolved here.
  struct Need {
    std::string file, library, path;
  };
  std::vector<Need> needs;
  std::vector<std::string> checked;
  for (const auto& item : fs::recursive_directory_iterator(destdir_->path())) {
    if (!item.is_regular_file() || !read_file(item.path()).starts_with("\177ELF")) continue;
    checked.push_back(fs::relative(item.path(), destdir_->path()).string());
    // Where each library resolves: "libx.so.1 => /lib/.../libx.so.1 (0x...)".
    std::map<std::string, std::string> resolved;
    std::istringstream ldd(output_of("timeout 30 ldd " + shell_path(item.path())));
    for (std::string line; std::getline(ldd, line);) {
      std::istringstream words(line);
      std::string name, arrow, path;
      if (words >> name >> arrow >> path && arrow == "=>") resolved[name] = path;
    }
    const std::regex needed_line(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    const auto dynamic = output_of("timeout 30 readelf -d " + shell_path(item.path()));
    const auto before = needs.size();
    for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed_line), end; it != end;
         ++it) {
      const std::string library = (*it)[1];
      ASSERT_TRUE(resolved[library].starts_with("/"))
          << checked.back() << " loads " << library << ", which does not resolve here";
      needs.push_back({checked.back(), library, resolved[library]});
    }
    EXPECT_GT(needs.size(), before) << checked.back() << ": no library read from\n" << dynamic;
  }
  std::set<std::string> paths;
  for (const auto& need : needs) paths.insert(need.path);
  const auto owners = owners_of(paths);
  for (const auto& need : needs) {
    const auto found = owners.find(need.path);
    const auto& packages = found == owners.end() ? std::set<std::string>{} : found->second;
    EXPECT_TRUE(std::any_of(packages.begin(), packages.end(),
                            [&](const std::string& p) { return listed.contains(p); }))
        << need.file << " loads " << need.library << " (" << need.path << ", of "
        << json(packages).dump() << "), which install-deps --device does not install";
  }
  // The daemon and its programs were among them.
  for (const auto* program : {"usr/bin/kelvarind", "usr/libexec/kelvarin-firewall-helper"})
    EXPECT_NE(std::find(checked.begin(), checked.end(), program), checked.end())
        << program << " not checked: " << json(checked).dump();
}

// The kiosk session: sway reads the installed snippet (its policy path pointed at the test's
// file) and starts the installed daemon with the session's environment.
class InstalledSession : public Installed {
 protected:
  void SetUp() override {
    Installed::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the session as nobody";
  }
  void TearDown() override {
    sway.stop();
    // A daemon the session failed to stop is not left behind.
    for (int pid : daemons()) ::kill(pid, SIGKILL);
  }

  static std::vector<int> daemons() { return pids_running(installed("/usr/bin/kelvarind")); }

  // The daemon's files, owned by the session's user (nobody): the policy `config` (TOML after
  // the service table that names the socket and data directory) and a copy of sleep for
  // entries to run.
  void write_kiosk(const std::string& config) {
    kiosk = sway.root() / "kiosk";
    socket = kiosk / "kelvarind.sock";
    sleeper = kiosk / "kv-sleep";
    fs::create_directories(kiosk);
    fs::copy_file("/bin/sleep", sleeper, fs::copy_options::overwrite_existing);
    fs::permissions(sleeper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    kelvarin_testsupport::write_file(
        kiosk / "config.toml", "config_version = 1\n[service]\nsocket_path = \"" + socket.string() +
                                   "\"\ndata_dir = \"" + (kiosk / "data").string() + "\"\n" +
                                   config);
    ASSERT_EQ(::chown(kiosk.c_str(), 65534, 65534), 0);
  }

  // The installed snippet with the DESTDIR's wrapper in place of the device's, and the test's
  // policy in place of the device's.
  std::string snippet() const {
    auto text = read_file(installed("/usr/share/kelvarind/sway/kelvarind.conf"));
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"exec /usr/bin/kelvarind-session ",
              "exec " + installed("/usr/bin/kelvarind-session").string() + " "},
             {"--config /etc/kelvarin/config.toml", "--config " + (kiosk / "config.toml").string()}}) {
      const auto at = text.find(from);
      if (at == std::string::npos)
        ADD_FAILURE() << "no " << from << " in:\n" << text;
      else
        text.replace(at, from.size(), to);
    }
    return text;
  }

  // The installed kiosk configuration, its include line pointed at a copy of snippet() in the
  // kiosk directory.
  std::string kiosk_config() const {
    const fs::path included = kiosk / "kelvarind.conf";
    kelvarin_testsupport::write_file(included, snippet());
    auto config = read_file(installed("/usr/share/kelvarind/sway/kiosk.conf"));
    const std::string include_line = "\ninclude /usr/share/kelvarind/sway/kelvarind.conf\n";
    const auto at = config.find(include_line);
    if (at == std::string::npos)
      ADD_FAILURE() << "no include line in:\n" << config;
    else
      config.replace(at, include_line.size(), "\ninclude " + included.string() + "\n");
    return config;
  }

  // Starts sway with `config` and `path` as its PATH (the system's alone: the wrapper is named
  // by its path).
  std::optional<std::string> start_sway(const std::string& config,
                                        const std::string& path = "/usr/bin:/bin") {
    return sway.start("xwayland disable\n" + config, {"PATH=" + path});
  }

  // Programs of the child's in `dir` (made, with the directory above it, and owned by nobody),
  // one for each of `names`, each adding the path it was run by to `marks`.
  static void plant(const fs::path& dir, const std::vector<std::string>& names,
                    const fs::path& marks) {
    fs::create_directories(dir);
    for (const auto& name : names) {
      const auto program = dir / name;
      kelvarin_testsupport::write_file(program,
                                       "#!/bin/sh\necho \"$0\" >> " + shell_path(marks) + "\n");
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
      ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    }
    for (const auto& at : {dir.parent_path(), dir})
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
  }

  kelvarin_testsupport::sway::HeadlessSway sway;
  fs::path kiosk, socket, sleeper;
};

TEST_F(InstalledSession, SwaySnippetRunsTheDaemonForTheLifeOfTheSession) {
  write_kiosk("");
  if (auto why = start_sway(snippet())) GTEST_SKIP() << "no sway for this test: " << *why;

  ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, kPatience))
      << read_file(sway.log_path());
  ASSERT_EQ(daemons().size(), 1u);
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
  EXPECT_TRUE(wait_until([&] { return daemons().empty(); }, kPatience));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_NE(read_file(sway.log_path()).find("Service running"), std::string::npos)
      << read_file(sway.log_path());
}

// Whether a daemon answers ping on `socket` now.
bool answers(const fs::path& socket) {
  try {
    IpcClient client(socket, std::chrono::seconds(1));
    return client.call("ping", nullptr, std::chrono::seconds(2))["result"] ==
           json({{"ok", nullptr}});
  } catch (const std::exception&) {
    return false;
  }
}

// The kiosk configuration as the login runs it (sway --config, the child's own sway
// configuration beside it in the home): the daemon starts, and sway started no other program,
// has no key binding mode of its own and runs the configuration as installed.
TEST_F(InstalledSession, KioskConfigurationRunsTheDaemonAndNothingElse) {
  write_kiosk("");
  const fs::path included = kiosk / "kelvarind.conf";
  const auto config = kiosk_config();
  // What the child could put in its home: sway named a configuration, and reads this not.
  kelvarin_testsupport::write_file(sway.root() / ".config" / "sway" / "config",
                                   "bindsym Mod4+Return exec foot\nexec_always foot\n");
  if (auto why = start_sway(config)) GTEST_SKIP() << "no sway for this test: " << *why;
  ASSERT_TRUE(wait_until([&] { return answers(socket); }, kPatience)) << read_file(sway.log_path());

  const auto loaded_path = sway.root() / "loaded.json";
  ASSERT_TRUE(sway.shell("swaymsg -t get_config --raw > " + shell_path(loaded_path)));
  const auto loaded = json::parse(read_file(loaded_path))["config"].get<std::string>();
  EXPECT_EQ(loaded, "xwayland disable\n" + config);
  const auto reading = read_sway_config(loaded);
  EXPECT_TRUE(reading.starts.empty()) << json(reading.starts).dump();
  EXPECT_EQ(reading.includes, std::vector<std::string>{included.string()});
  const auto modes_path = sway.root() / "modes.json";
  ASSERT_TRUE(sway.shell("swaymsg -t get_binding_modes --raw > " + shell_path(modes_path)));
  EXPECT_EQ(json::parse(read_file(modes_path)), json::array({"default"}));

  // Every process that has this sway's socket in its environment was started for the daemon:
  // the wrapper (and the shell that sway runs it with), the daemon, and swaymsg.
  const std::string marker = "SWAYSOCK=" + sway.socket().string() + '\0';
  std::vector<std::string> others;
  int wrappers = 0;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const auto name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if ((read_file(process.path() / "environ") + '\0').find(marker) == std::string::npos) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(process.path() / "exe", ec);
    auto command = read_file(process.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find("kelvarind-session") != std::string::npos) {
      ++wrappers;
    } else if (exe != installed("/usr/bin/kelvarind") && exe != "/usr/bin/swaymsg") {
      others.push_back(name + " " + exe.string() + ": " + command);
    }
  }
  EXPECT_GT(wrappers, 0);
  EXPECT_TRUE(others.empty()) << json(others).dump(1);

  sway.stop();
  EXPECT_TRUE(wait_until([&] { return daemons().empty(); }, kPatience));
}

// The daemon's environment variable `name` (empty when it has none).
std::string environment_of(int pid, const std::string& name) {
  std::istringstream variables(read_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string variable; std::getline(variables, variable, '\0');)
    if (variable.starts_with(name + "=")) return variable.substr(name.size() + 1);
  return {};
}

// Each of `paths` by its real path, once, joined with ':' (what a PATH of them becomes).
std::string real_path_list(const std::vector<fs::path>& paths) {
  std::vector<std::string> reals;
  for (const auto& path : paths) {
    const auto real = fs::canonical(path).string();
    if (std::find(reals.begin(), reals.end(), real) == reals.end()) reals.push_back(real);
  }
  std::string list;
  for (const auto& real : reals) list += (list.empty() ? "" : ":") + real;
  return list;
}

// Whether the directory `dir` (by its real path) and every directory above it are owned by root
// and writable by neither group nor others: what the wrapper keeps on PATH.
bool roots_alone(const fs::path& dir) {
  for (fs::path at = fs::canonical(dir);; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    if (at == at.root_path()) return true;
  }
}

// A login that puts a directory of the child's first on PATH (a ~/.profile adds ~/.local/bin),
// where the child's programs have put their own kelvarind-session, kelvarind and swaymsg: the
// session still runs the installed wrapper and daemon, none of the planted programs runs, the
// daemon's PATH leaves the directory out, and sway's log says so.
TEST_F(InstalledSession, ProgramsPlantedFirstOnPathAreNotRun) {
  write_kiosk("");
  const auto planted = sway.root() / ".local" / "bin";
  const auto marks = planted / "marks";
  ASSERT_NO_FATAL_FAILURE(plant(planted, {"kelvarind-session", "kelvarind", "swaymsg"}, marks));
  if (auto why = start_sway(kiosk_config(), planted.string() + ":/usr/bin:/bin"))
    GTEST_SKIP() << "no sway for this test: " << *why;
  ASSERT_TRUE(wait_until([&] { return answers(socket); }, kPatience))
      << "marks: " << read_file(marks) << "\n"
      << read_file(sway.log_path());
  EXPECT_FALSE(fs::exists(marks)) << read_file(marks);

  const auto running = daemons();
  ASSERT_EQ(running.size(), 1u);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running[0]) + "/exe", ec),
            installed("/usr/bin/kelvarind"));
  const auto path = environment_of(running[0], "PATH");
  EXPECT_EQ(path.find(planted.string()), std::string::npos) << path;
  EXPECT_EQ(path, real_path_list({"/usr/bin", "/bin"}));
  const auto log = read_file(sway.log_path());
  EXPECT_NE(log.find("kelvarind-session: left out of PATH, not root's alone: " + planted.string() +
                     "\n"),
            std::string::npos)
      << log;

  // Nor by the time the session has ended.
  sway.stop();
  EXPECT_TRUE(wait_until([&] { return daemons().empty(); }, kPatience));
  EXPECT_FALSE(fs::exists(marks)) << read_file(marks);
}

// The command line that starts the child's session in INSTALL.md, step 5, as its words (none
// when the step shows no such line).
std::vector<std::string> install_login_command() {
  std::istringstream lines(read_file(KELVARIN_SOURCE_DIR "/docs/INSTALL.md"));
  bool in_step = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) {
      in_step = line.starts_with("### 5. ");
    } else if (in_step && line.starts_with("    /usr/bin/env ")) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string word; in >> word;) words.push_back(word);
      return words;
    }
  }
  return {};
}

// The session started with INSTALL.md's own command line (step 5), from a login whose PATH
// begins with a folder of the child's: the daemon's PATH holds that line's folders (each that
// root alone can change, by its real path), an entry whose command is the bare name of a
// program in /usr/games (where Debian puts its games) is found there and started, and none of
// the child's programs of the same names runs, sway's `sh` among them. The session runs in a
// mount namespace of its own whose /usr/games is a tmpfs holding the one marking program: the
// machine's /usr/games is neither read nor changed.
TEST_F(InstalledSession, LoginAsInstallSaysFindsBareNamesInTheGamesFolder) {
  const auto login = install_login_command();
  ASSERT_EQ(login.size(), 5u) << json(login).dump();
  ASSERT_EQ(login[0], "/usr/bin/env");
  ASSERT_TRUE(login[1].starts_with("PATH=")) << login[1];
  ASSERT_EQ(login[2], "/usr/bin/sway");
  ASSERT_EQ(login[3], "--config");
  // The installed kiosk configuration (its prefix is the device's: /usr) is the one named, and
  // its comment shows the same line.
  ASSERT_EQ(login[4], "/usr/share/kelvarind/sway/kiosk.conf");
  std::string line;
  for (const auto& word : login) line += (line.empty() ? "" : " ") + word;
  const auto installed_kiosk = read_file(installed(login[4]));
  EXPECT_NE(installed_kiosk.find("\n#   " + line + "\n"), std::string::npos) << installed_kiosk;

  const std::string game = "kv-games-mark";
  write_kiosk("[[entries]]\nid = \"game\"\nlabel = \"Game\"\nkind = { type = \"process\", "
              "command = \"" + game + "\" }\n");
  const auto marks = kiosk / "marks";
  const auto planted = sway.root() / ".local" / "bin";
  ASSERT_NO_FATAL_FAILURE(plant(planted, {"sh", "kelvarind", "swaymsg", game}, marks));
  const fs::path games = "/usr/games";
  // The mount point is made only on a machine without one, and removed again (empty: what the
  // test puts there goes into the tmpfs).
  struct MadeMountPoint {
    fs::path path;
    ~MadeMountPoint() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } made_games;
  if (!fs::exists(games)) {
    ASSERT_TRUE(fs::create_directory(games));
    made_games.path = games;
  }

  // This thread alone enters the new mount namespace (its own file system context with it);
  // sway, forked from it, runs there with everything it starts.
  std::string namespace_error;
  std::optional<std::string> no_sway;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      namespace_error = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      namespace_error = std::string("making / private: ") + std::strerror(errno);
    } else if (::mount("tmpfs", games.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "mode=0755,uid=0,gid=0") != 0) {
      namespace_error = std::string("tmpfs on /usr/games: ") + std::strerror(errno);
    } else {
      const auto program = games / game;
      kelvarin_testsupport::write_file(program,
                                       "#!/bin/sh\necho \"$0\" >> " + shell_path(marks) + "\n");
      ::chmod(program.c_str(), 0755);
      no_sway = sway.start("xwayland disable\n" + kiosk_config(),
                           {"PATH=" + planted.string() + ":/usr/bin:/bin"},
                           {login.begin(), login.end() - 1});
    }
  }).join();
  ASSERT_EQ(namespace_error, "");
  if (no_sway) GTEST_SKIP() << "no sway for this test: " << *no_sway;
  ASSERT_TRUE(wait_until([&] { return answers(socket); }, kPatience))
      << "marks: " << read_file(marks) << "\n"
      << read_file(sway.log_path());

  const auto running = daemons();
  ASSERT_EQ(running.size(), 1u);
  std::vector<fs::path> folders;
  std::istringstream line_path(login[1].substr(5));
  for (std::string folder; std::getline(line_path, folder, ':');)
    if (fs::is_directory(folder) && roots_alone(folder)) folders.emplace_back(folder);
  EXPECT_EQ(environment_of(running[0], "PATH"), real_path_list(folders));

  IpcClient client(socket);
  const auto launched = client.call("launch", {{"id", "game"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved"))
      << launched.dump() << "\n"
      << read_file(sway.log_path());
  const auto ran = (games / game).string() + "\n";
  EXPECT_TRUE(wait_until([&] { return read_file(marks) == ran; }, kPatience))
      << "marks: " << read_file(marks);

  // Nor did any of the child's programs run by the time the session has ended.
  sway.stop();
  EXPECT_TRUE(wait_until([&] { return daemons().empty(); }, kPatience));
  EXPECT_EQ(read_file(marks), ran);
}

// A daemon killed mid-session (any program of the child's user can do it) is started again:
// the session never runs on without a policy, and the interrupted session's program is stopped.
TEST_F(InstalledSession, KilledDaemonIsStartedAgainAndSettlesTheSession) {
  write_kiosk(
      "[[entries]]\nid = \"game\"\nlabel = \"Game\"\nkind = { type = \"process\", "
      "command = \"" +
      (sway.root() / "kiosk" / "kv-sleep").string() +
      "\", args = [\"600\"] }\nlimits = { max_run_seconds = 600, cooldown_seconds = 0 }\n");
  if (auto why = start_sway(snippet())) GTEST_SKIP() << "no sway for this test: " << *why;
  ASSERT_TRUE(wait_until([&] { return answers(socket); }, kPatience)) << read_file(sway.log_path());
  {
    IpcClient client(socket);
    auto launched = client.call("launch", {{"id", "game"}});
    ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  }
  ASSERT_TRUE(wait_until([&] { return pids_running(sleeper).size() == 1; }, kPatience));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const auto before = daemons();
    ASSERT_EQ(before.size(), 1u);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto now = daemons();
          return now.size() == 1 && now[0] != before[0] && answers(socket) &&
                 pids_running(sleeper).empty();
        },
        std::chrono::seconds(15)))
        << "daemons: " << json(daemons()).dump()
        << " programs: " << json(pids_running(sleeper)).dump() << "\n"
        << read_file(sway.log_path());
    std::cout << "kill " << round << ": a daemon answered again, the program gone, after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed_at)
                     .count()
              << " ms\n";
    EXPECT_FALSE(sway.exited());
    // The next kill interrupts a session again.
    if (round == 1) {
      IpcClient client(socket);
      EXPECT_EQ(client.call("service_state")["result"]["ok"]["current_session"], nullptr);
      auto again = client.call("launch", {{"id", "game"}});
      ASSERT_TRUE(again["result"]["ok"].contains("Approved")) << again.dump();
      ASSERT_TRUE(wait_until([&] { return pids_running(sleeper).size() == 1; }, kPatience));
    }
  }
  // Each start settled the session its predecessor left: both are recorded as ended.
  const auto types = audit_types(kiosk / "data" / "kelvarind.db");
  EXPECT_EQ(std::count(types.begin(), types.end(), "session_ended"), 2) << json(types).dump();
  const auto log = read_file(sway.log_path());
  EXPECT_NE(log.find("kelvarind ended abnormally (status 137"), std::string::npos) << log;
}

// A policy the daemon refuses at login: the session ends instead of running without one.
TEST_F(InstalledSession, RefusedPolicyEndsTheSession) {
  write_kiosk(
      "[[entries]]\nid = \"game\"\nlabel = \"Game\"\nkind = { type = \"process\", "
      "command = \"/bin/true\" }\navailability = { windows = [{ days = \"all\", start = "
      "\"08:00\", end = \"19.30\" }] }\n");
  // Sway first, then the snippet's own command through sway (as its exec line runs it): a
  // session that ends at once would otherwise race sway's start-up check.
  if (auto why = start_sway("")) GTEST_SKIP() << "no sway for this test: " << *why;
  std::string exec_line;
  std::istringstream lines(snippet());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("exec ")) exec_line = line;
  ASSERT_FALSE(exec_line.empty()) << snippet();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sway.swaymsg(kelvarin_testsupport::nobody::shell_word(exec_line)));
  EXPECT_TRUE(wait_until([&] { return sway.exited(); }, std::chrono::seconds(15)))
      << read_file(sway.log_path());
  std::cout << "the session ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  const auto log = read_file(sway.log_path());
  EXPECT_NE(
      log.find("kelvarind-session: kelvarind refused to start (status 1); ending the session"),
      std::string::npos)
      << log;
  // swaymsg may report a failure as sway closes; the session did end, and the log says nothing
  // else.
  EXPECT_EQ(log.find("swaymsg exit failed"), std::string::npos) << log;
  EXPECT_TRUE(daemons().empty());
}

// The wrapper's answer to how the daemon ends, with a stand-in daemon beside a copy of the
// installed wrapper: a shell script of `body` that first adds a line to `starts`.
class StandInSession : public InstalledSession {
 protected:
  void start_wrapper(const std::string& body) {
    write_kiosk("");
    const auto bin = kiosk / "bin";
    wrapper = bin / "kelvarind-session";
    starts = kiosk / "starts";
    fs::create_directories(bin);
    fs::copy_file(installed("/usr/bin/kelvarind-session"), wrapper);
    kelvarin_testsupport::write_file(bin / "kelvarind",
                                     "#!/bin/sh\necho start >> '" + starts.string() + "'\n" + body);
    for (const auto& program : {bin / "kelvarind", wrapper})
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    ASSERT_EQ(::chown(kiosk.c_str(), 65534, 65534), 0);
    if (auto why = start_sway("")) GTEST_SKIP() << "no sway for this test: " << *why;
    ASSERT_TRUE(sway.swaymsg(kelvarin_testsupport::nobody::shell_word("exec " + wrapper.string())));
  }

  // Whether a process runs the wrapper copy (its command line names it).
  bool wrapper_running() const { return !running(wrapper).empty(); }

  // The processes with `program` as a whole argument of their command line.
  static std::vector<int> running(const fs::path& program) {
    const std::string argument = program.string() + '\0';
    std::vector<int> pids;
    for (const auto& process : fs::directory_iterator("/proc")) {
      const auto name = process.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_file(process.path() / "cmdline").find(argument) != std::string::npos)
        pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // Sends `signal` to the wrapper, which must be running (exactly one: sway's `sh -c` waits
  // above it, and a subshell it forks may be about to run a command).
  void signal_wrapper(int signal) {
    const auto found = running(wrapper);
    auto parent_of = [](int pid) {
      const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const auto after_name = stat.rfind(')');
      int parent = 0;
      char state = 0;
      if (after_name != std::string::npos)
        std::istringstream(stat.substr(after_name + 1)) >> state >> parent;
      return parent;
    };
    std::vector<int> bash;
    for (int pid : found) {
      if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("kelvarind-sess"))
        bash.push_back(pid);
    }
    std::vector<int> pids;
    for (int pid : bash) {
      if (std::find(bash.begin(), bash.end(), parent_of(pid)) == bash.end()) pids.push_back(pid);
    }
    ASSERT_EQ(pids.size(), 1u) << json(found).dump();
    ASSERT_EQ(::kill(pids[0], signal), 0);
  }

  fs::path wrapper, starts;
};

// A directory made for the test, removed with everything in it when the test is done.
struct MadeDir {
  fs::path path;
  ~MadeDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The PATH the wrapper gives the daemon, for a table of PATHs it is started with: a directory
// stays when it and every directory above it are root's alone, by its real path and once; the
// others are named in one line of standard error, except those that do not exist. A PATH left
// empty gives way to the system's default one.
TEST_F(StandInSession, PathKeepsOnlyDirectoriesNoOneButRootCanChange) {
  // Root's directories, outside /tmp (which anyone can write).
  char pattern[] = "/run/kelvarin-path-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const MadeDir made{pattern};
  const auto& r = made.path;
  for (const auto& [name, mode] : std::vector<std::pair<std::string, unsigned>>{
           {"", 0755}, {"kept", 0755}, {"group", 0775}, {"open", 0777}, {"open/below", 0755},
           {"child", 0755}}) {
    fs::create_directories(r / name);
    ASSERT_EQ(::chmod((r / name).c_str(), mode), 0) << name;
  }
  ASSERT_EQ(::chown((r / "child").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink("/usr/bin", r / "to-usr-bin");
  fs::create_directory_symlink(r / "open", r / "to-open");

  const auto paths = sway.root() / "kiosk" / "paths";
  start_wrapper("printf '%s\\n' \"$PATH\" >> " + shell_path(paths) + "\nexit 0\n");
  ASSERT_TRUE(wait_until([&] { return read_file(starts) == "start\n" && !wrapper_running(); },
                         kPatience))
      << read_file(sway.log_path());
  fs::remove(paths);

  // The system's default PATH as this machine has it: the directories there that root alone can
  // change (a /usr/local writable by a group, as some installs have it, is left out too).
  std::vector<fs::path> defaults;
  for (const auto* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin",
                          "/bin"})
    if (fs::is_directory(dir) && roots_alone(dir)) defaults.emplace_back(dir);
  const auto usr_bin = fs::canonical("/usr/bin").string();
  const std::string kept = (r / "kept").string();
  struct Case {
    std::string what, path, daemon_path, left_out;
  };
  // Each ends in /usr/bin, for the programs the wrapper runs by name (swaymsg).
  const auto then_usr_bin = ":/usr/bin";
  const auto and_usr_bin = ":" + usr_bin;
  const std::vector<Case> cases = {
      {"root's own", kept + then_usr_bin, kept + and_usr_bin, ""},
      {"writable by others", (r / "open").string() + ":" + kept + then_usr_bin,
       kept + and_usr_bin, (r / "open").string()},
      {"writable by the group", (r / "group").string() + ":" + kept + then_usr_bin,
       kept + and_usr_bin, (r / "group").string()},
      {"owned by another user", (r / "child").string() + ":" + kept + then_usr_bin,
       kept + and_usr_bin, (r / "child").string()},
      {"below a directory others can write",
       (r / "open/below").string() + ":" + kept + then_usr_bin, kept + and_usr_bin,
       (r / "open/below").string()},
      {"a link to root's directory", (r / "to-usr-bin").string() + ":" + kept,
       usr_bin + ":" + kept, ""},
      {"a link to a directory others can write",
       (r / "to-open").string() + ":" + kept + then_usr_bin, kept + and_usr_bin,
       (r / "to-open").string()},
      {"empty, first and last (the current directory)", ":" + kept + then_usr_bin + ":",
       kept + and_usr_bin, "'' ''"},
      {"relative", "bin:" + kept + then_usr_bin, kept + and_usr_bin, "bin"},
      {"missing, and each directory once",
       kept + ":" + (r / "missing").string() + ":" + kept + ":" + (r / "to-usr-bin").string() +
           then_usr_bin,
       kept + and_usr_bin, ""},
      {"nothing left: the default", (r / "open").string() + ":" + (r / "child").string(),
       real_path_list(defaults), (r / "open").string() + " " + (r / "child").string()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what + ": PATH=" + c.path);
    const auto err = kiosk / ("err-" + std::to_string(i));
    ASSERT_TRUE(sway.swaymsg(kelvarin_testsupport::nobody::shell_word(
        "exec PATH=" + c.path + " " + wrapper.string() + " 2>" + err.string())));
    ASSERT_TRUE(wait_until([&] { return !read_file(paths).empty() && !wrapper_running(); },
                           kPatience))
        << read_file(sway.log_path());
    EXPECT_EQ(read_file(paths), c.daemon_path + "\n");
    EXPECT_EQ(read_file(err), c.left_out.empty() ? ""
                                                 : "kelvarind-session: left out of PATH, not "
                                                   "root's alone: " +
                                                       c.left_out + "\n");
    fs::remove(paths);
  }
}

// A daemon that keeps failing is started again after growing pauses, and the fourth failure
// within a minute ends the session.
TEST_F(StandInSession, RepeatedFailuresEndTheSession) {
  start_wrapper("kill -SEGV $$\n");
  EXPECT_TRUE(wait_until([&] { return sway.exited(); }, kPatience)) << read_file(sway.log_path());
  EXPECT_EQ(read_file(starts), "start\nstart\nstart\nstart\n");
  const auto log = read_file(sway.log_path());
  for (const auto* line :
       {"kelvarind ended abnormally (status 139 after", "starting it again in 1 s",
        "starting it again in 2 s", "starting it again in 4 s",
        "kelvarind ended abnormally 4 times within a minute (last status 139); ending the session"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("swaymsg exit failed"), std::string::npos) << log;
}

// An orderly end (status 0: the daemon has logged the session out itself) is not a failure:
// nothing is started again, and the wrapper ends without touching the session.
TEST_F(StandInSession, OrderlyEndIsFinal) {
  start_wrapper("exit 0\n");
  ASSERT_TRUE(wait_until([&] { return read_file(starts) == "start\n"; }, kPatience));
  EXPECT_TRUE(wait_until([&] { return !wrapper_running(); }, kPatience));
  EXPECT_FALSE(sway.exited());
  EXPECT_EQ(read_file(starts), "start\n");
  EXPECT_EQ(read_file(sway.log_path()).find("kelvarind-session:"), std::string::npos)
      << read_file(sway.log_path());
}

// A stop request to the wrapper (the user unit's stop) stops the daemon in order and is final:
// the wrapper ends only after the daemon's shutdown (a service manager kills whatever is left
// when it ends), nothing is started again, and the session runs on.
TEST_F(StandInSession, StopRequestStopsTheDaemonAndIsFinal) {
  start_wrapper(
      "trap 'sleep 1; echo stopped >> \"$(dirname \"$0\")/../starts\"; exit 0' TERM\n"
      "while :; do sleep 0.1; done\n");
  ASSERT_TRUE(wait_until([&] { return read_file(starts) == "start\n"; }, kPatience));
  signal_wrapper(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !wrapper_running(); }, kPatience));
  EXPECT_EQ(read_file(starts), "start\nstopped\n");
  EXPECT_TRUE(
      wait_until([&] { return running(wrapper.parent_path() / "kelvarind").empty(); }, kPatience));
  EXPECT_FALSE(sway.exited());
  EXPECT_EQ(read_file(sway.log_path()).find("kelvarind-session: line"), std::string::npos)
      << read_file(sway.log_path());
}

// A stop request during the pause before a restart is final too: the pause ends at once and no
// daemon is started again.
TEST_F(StandInSession, StopRequestDuringThePauseIsFinal) {
  start_wrapper("kill -SEGV $$\n");
  // The longest pause (4 s), after the third failure.
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file(sway.log_path()).find("starting it again in 4 s") != std::string::npos;
      },
      kPatience))
      << read_file(sway.log_path());
  const auto signalled = std::chrono::steady_clock::now();
  signal_wrapper(SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !wrapper_running(); }, kPatience));
  // Well before the 4 s were up.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(read_file(starts), "start\nstart\nstart\n");
  EXPECT_FALSE(sway.exited());
  EXPECT_EQ(read_file(sway.log_path()).find("ending the session"), std::string::npos)
      << read_file(sway.log_path());
}

}  // namespace
}  // namespace kelvarind_e2e
