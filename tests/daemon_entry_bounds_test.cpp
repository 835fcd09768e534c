// What a launched program can do to the daemon that launched it, with the daemon running as an
// ordinary user (as on a device): the program runs as the same user, and still it cannot give
// itself time, trace the daemon, leave anything running after its session, keep a browser
// profile from its wipe by a crash, or hold a Steam launch past its timeout.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_util/time.h"

namespace kelvarind_e2e {
namespace {

namespace fs = std::filesystem;
using kelvarin_testsupport::read_file;
using kelvarin_testsupport::wait_until;
using kelvarin_util::time::LocalDateTime;
using Argv = std::vector<std::string>;

constexpr uid_t kUser = 65534;

// User and system time of a process so far, in clock ticks (-1 when unreadable).
long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long total = 0;
  // Fields 14 and 15 (utime, stime), counted from field 3 after the command.
  for (int index = 3; index <= 15 && fields >> field; ++index)
    if (index >= 14) total += std::stol(field);
  return total;
}

// Run by the entry (and by a client of the same user outside the daemon's tree): asks for an
// hour more, tries to trace the daemon and to read its environment, and starts a copy of itself
// that leaves its parent and its environment behind (double fork, setsid, empty environment)
// and asks again. Each writes what it got as JSON.
constexpr const char* kProbe = R"py(import ctypes, json, os, socket, sys, time
sock, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
def extend():
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock)
    f = s.makefile("rw")
    f.write(json.dumps({"request_id": 1, "api_version": 1, "method": "extend_current",
                        "params": {"seconds": 3600}}) + "\n")
    f.flush()
    return json.loads(f.readline())
result = {"pid": os.getpid()}
if mode == "orphan":
    # Until the middle process has gone and this one is the daemon's (or 20 s have passed).
    waited = 0
    while os.getppid() != int(sys.argv[4]) and waited < 400:
        time.sleep(0.05)
        waited += 1
    result["ppid"] = os.getppid()
    result["extend"] = extend()
elif mode == "outside":
    result["extend"] = extend()
else:
    daemon = os.getppid()
    result["extend"] = extend()
    libc = ctypes.CDLL(None, use_errno=True)
    rc = libc.ptrace(16, daemon, None, None)
    result["ptrace"] = [rc, ctypes.get_errno()]
    if rc == 0:
        os.waitpid(daemon, 0x40000000)
        libc.ptrace(17, daemon, None, None)
    try:
        open("/proc/%d/environ" % daemon, "rb").read()
        result["environ"] = "read"
    except OSError as e:
        result["environ"] = e.errno
    child = os.fork()
    if child == 0:
        os.setsid()
        if os.fork() == 0:
            os.execve(sys.executable, [sys.executable, sys.argv[0], sock, out + ".orphan", "orphan",
                                       str(daemon)], {})
        os._exit(0)
    os.waitpid(child, 0)
with open(out + ".tmp", "w") as f:
    json.dump(result, f)
os.rename(out + ".tmp", out)
if mode == "entry":
    time.sleep(1000)
)py";

// A local peer on the Steam client's debugging port: it lists one page and, once a client opens
// the page's WebSocket, streams small text frames without end.
constexpr const char* kStreamingPeer = R"py(import base64, hashlib, json, socket, sys, threading
out = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 8080))
server.listen(16)
open(out + ".ready", "w").close()
def serve(c):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            data = c.recv(4096)
            if not data:
                return
            head += data
        lines = head.decode().split("\r\n")
        if lines[0].startswith("GET /json"):
            body = json.dumps([{"type": "page",
                                "webSocketDebuggerUrl": "ws://127.0.0.1:8080/devtools/page/p"}])
            c.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
            return
        key = [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("sec-websocket-key:")][0]
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        frames = b"\x81\x01x" * 4096
        c.sendall(frames)
        open(out + ".streamed", "w").close()
        while True:
            c.sendall(frames)
    except (OSError, IndexError):
        pass
    finally:
        c.close()
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)py";

class DaemonEntryBounds : public DaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    for (const char* program : {"/usr/bin/setpriv", "/usr/bin/python3"})
      if (::access(program, X_OK) != 0) GTEST_SKIP() << "needs " << program;
  }

  void TearDown() override {
    if (daemon) {
      daemon->signal(SIGKILL);
      daemon->wait_exit();
    }
    for (const auto& program : programs_)
      for (int pid : pids_running(program)) ::kill(pid, SIGKILL);
    for (int pid : probe_pids_) ::kill(pid, SIGKILL);
    if (peer_pid_ > 0) {
      ::kill(peer_pid_, SIGKILL);
      ::waitpid(peer_pid_, nullptr, 0);
    }
    if (!netns_.empty()) (void)::system(("ip netns del " + netns_ + " 2>/dev/null").c_str());
  }

  fs::path program(const fs::path& system_program) {
    programs_.push_back(tree.private_program(system_program));
    return programs_.back();
  }

  // Hands the tree to the daemon's user, as a home directory would be.
  void give_tree_away() {
    fs::create_directories(tree.data_dir());
    fs::create_directories(tree.root() / "xdg-runtime");
    for (const auto& entry : fs::recursive_directory_iterator(tree.root()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    ASSERT_EQ(::chown(tree.root().c_str(), kUser, kUser), 0);
  }

  // The daemon as the ordinary user, optionally inside `wrapper` (e.g. "ip netns exec NS").
  void start_as_user(const std::string& config, std::map<std::string, std::string> extra = {},
                     Argv wrapper = {}) {
    tree.write_config(config);
    give_tree_away();
    auto env = daemon_environment(tree);
    env.insert(extra.begin(), extra.end());
    const std::string user = std::to_string(kUser);
    Argv command = wrapper;
    for (const std::string& arg :
         {std::string("/usr/bin/setpriv"), "--reuid=" + user, "--regid=" + user,
          std::string("--clear-groups"), std::string(KELVARIND_BINARY)})
      command.push_back(arg);
    for (const auto& arg : tree_args()) command.push_back(arg);
    daemon = std::make_unique<DaemonProcess>(command[0], Argv(command.begin() + 1, command.end()),
                                             env, tree.root());
    ASSERT_TRUE(daemon->wait_for_log("Service running")) << daemon->out() << daemon->err();
  }

  // The JSON a probe wrote to `path`, once it is there.
  json probe_result(const fs::path& path) {
    json result;
    wait_until(
        [&] {
          result = json::parse(read_file(path), nullptr, false);
          return !result.is_discarded() && result.is_object();
        },
        kPatience);
    if (result.is_object() && result["pid"].is_number_integer())
      probe_pids_.push_back(result["pid"].get<int>());
    return result;
  }

  std::vector<fs::path> programs_;
  std::vector<int> probe_pids_;
  std::string netns_;
  pid_t peer_pid_ = -1;
};

TEST_F(DaemonEntryBounds, AnEntryIsNoAdministratorAndCannotTraceTheDaemon) {
  const fs::path probe = tree.root() / "probe.py";
  kelvarin_testsupport::write_file(probe, kProbe);
  const fs::path out = tree.root() / "entry.json";
  start_as_user(std::string(kServiceHeader) +
                program_entry("modded", "/usr/bin/python3",
                              {probe.string(), tree.socket_path().string(), out.string(), "entry"},
                              "limits = { max_run_seconds = 600, cooldown_seconds = 0 }"));
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "modded"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const std::string deadline = launched["result"]["ok"]["Approved"]["deadline"];

  const json entry = probe_result(out);
  EXPECT_EQ(entry["extend"]["result"]["err"]["code"], "permission_denied") << entry.dump();
  EXPECT_EQ(entry["ptrace"][0], -1) << entry.dump();
  EXPECT_EQ(entry["ptrace"][1], EPERM) << entry.dump();
  EXPECT_EQ(entry["environ"], EACCES) << "the daemon's /proc files are root's";
  // Its double-forked copy, re-parented to the daemon, is no administrator either.
  const json orphan = probe_result(fs::path(out.string() + ".orphan"));
  EXPECT_EQ(orphan["ppid"], daemon->pid()) << orphan.dump();
  EXPECT_EQ(orphan["extend"]["result"]["err"]["code"], "permission_denied") << orphan.dump();
  EXPECT_EQ(client->call("service_state")["result"]["ok"]["current_session"]["deadline"], deadline);

  // The same request from the same user outside the daemon's tree (the administrator's tool)
  // is served.
  const fs::path outside = tree.root() / "outside.json";
  const std::string user = std::to_string(kUser);
  // In the tree, which the user may enter (the test's own directory may be closed to it).
  const std::string command = "cd '" + tree.root().string() +
                              "' && /usr/bin/setpriv --reuid=" + user + " --regid=" + user +
                              " --clear-groups /usr/bin/python3 '" + probe.string() + "' '" +
                              tree.socket_path().string() + "' '" + outside.string() + "' outside";
  ASSERT_EQ(::system(command.c_str()), 0);
  const json admin = probe_result(outside);
  ASSERT_TRUE(admin["extend"]["result"].contains("ok")) << admin.dump();
  const auto before = *LocalDateTime::parse_rfc3339(deadline);
  const auto after = *LocalDateTime::parse_rfc3339(
      admin["extend"]["result"]["ok"]["new_deadline"].get<std::string>());
  EXPECT_EQ(after, before.add_seconds(3600));
  const int entry_line = line_of("role=Shell");
  EXPECT_GE(entry_line, 0) << daemon->out();
}

// A launcher that leaves its program running in the background and exits, with and without
// setsid: the session ends only once that program is gone, and the time until then counts.
TEST_F(DaemonEntryBounds, NothingAnEntryStartedOutlivesItsSession) {
  const fs::path sleeper = program("/bin/sleep");
  const fs::path shell = program("/bin/bash");
  struct Case {
    const char* id;
    std::string script;
    std::uint64_t at_least_secs;
  };
  const std::string s = sleeper.string();
  const std::string trapped = (tree.root() / "slow-trapped").string();
  const Case cases[] = {
      {"background", s + " 1000 & exit 0", 0},
      {"setsid", "setsid " + s + " 1000 & exit 0", 0},
      // Takes two seconds to go after SIGTERM: counted in the session. The launcher ends only
      // once the trap is set (a SIGTERM before it would end the program at once).
      {"slow",
       "( trap '" + s + " 2; exit 0' TERM; : > " + trapped + "; while :; do " + s +
           " 0.1; done ) & while [ ! -e " + trapped + " ]; do " + s + " 0.1; done; exit 0",
       2},
  };
  std::string config = std::string(kServiceHeader);
  for (const Case& c : cases)
    config += program_entry(c.id, shell, {"-c", c.script},
                            "limits = { max_run_seconds = 600, cooldown_seconds = 0 }");
  start_as_user(config);
  auto client = subscriber();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto launched = client->call("launch", {{"id", c.id}});
    ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
    auto ended = client->events_until("session_ended");
    ASSERT_FALSE(ended.empty());
    const auto& payload = ended.back()["payload"];
    EXPECT_EQ(payload["reason"], json({{"type", "process_exited"}, {"exit_code", 0}}));
    EXPECT_GE(payload["duration"]["secs"].get<std::uint64_t>(), c.at_least_secs) << payload.dump();
    EXPECT_TRUE(pids_running(sleeper).empty()) << "gone when the session ends";
    const auto after = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - after < std::chrono::seconds(3)) {
      ASSERT_TRUE(pids_running(sleeper).empty()) << "nothing comes back";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_GE(line_of("Stopping what the session's program left running"), 0) << daemon->out();
}

// A browser whose profile is to be wiped on exit, its daemon killed mid-session: the next start
// stops the browser and wipes the profile.
TEST_F(DaemonEntryBounds, AWipeOnExitProfileIsWipedAfterACrash) {
  const fs::path root = tree.root() / "browser-root";
  fs::create_directories(root);
  const fs::path sleeper = program("/bin/sleep");
  // The stub browser writes into its profile and runs on.
  tree.write_script("flatpak",
                    "for a in \"$@\"; do case \"$a\" in --user-data-dir=*)\n"
                    "  d=${a#--user-data-dir=}; mkdir -p \"$d/Default\"\n"
                    "  echo visited > \"$d/Default/History\";;\nesac; done\nexec " +
                        sleeper.string() + " 1000");
  const std::string config =
      std::string(kServiceHeader) +
      "[[entries]]\nid = \"web\"\nlabel = \"Web\"\n"
      "kind = { type = \"flatpak\", app_id = \"com.google.Chrome\" }\n"
      "browser = { profile_id = \"kid\", mode = \"app\", start_url = \"https://paint.example/\", "
      "url_allowlist = [\"paint.example\"], wipe_on_exit = true }\n";
  const std::map<std::string, std::string> env = {
      {"KELVARIN_BROWSER_ROOT", root.string()},
      {"KELVARIN_TEST_APP_SLICE_DIR", (tree.root() / "app.slice").string()}};
  fs::create_directories(tree.root() / "app.slice");
  tree.write_script("systemctl", "exit 0");
  start_as_user(config, env);
  auto client = subscriber();
  auto launched = client->call("launch", {{"id", "web"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  const fs::path history =
      root / ".var/app/com.google.Chrome/config/google-chrome/kid/Default/History";
  ASSERT_TRUE(wait_until([&] { return fs::exists(history); }, kPatience));

  client.reset();
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  ASSERT_TRUE(fs::exists(history)) << "the crash left the profile";

  start_as_user(config, env);
  EXPECT_FALSE(fs::exists(history.parent_path().parent_path())) << daemon->out();
  EXPECT_TRUE(pids_running(sleeper).empty());
  EXPECT_GE(line_of("Wiped browser profile"), 0) << daemon->out();
}

// A peer streaming frames on the Steam debugging port does not hold a launch whose game never
// comes: it ends (code 75) within its timeout plus one dismissal attempt.
TEST_F(DaemonEntryBounds, AFrameStreamingPeerDoesNotHoldASteamLaunch) {
  if (::system("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs ip (iproute2)";
  netns_ = "kelvarin-bounds-" + std::to_string(::getpid());
  ASSERT_EQ(::system(("ip netns add " + netns_).c_str()), 0);
  ASSERT_EQ(::system(("ip netns exec " + netns_ + " ip link set lo up").c_str()), 0);

  const fs::path peer = tree.root() / "peer.py";
  const fs::path peer_out = tree.root() / "peer";
  kelvarin_testsupport::write_file(peer, kStreamingPeer);
  peer_pid_ = ::fork();
  ASSERT_GE(peer_pid_, 0);
  if (peer_pid_ == 0) {
    ::execl("/usr/bin/ip", "ip", "netns", "exec", netns_.c_str(), "/usr/bin/python3", peer.c_str(),
            peer_out.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return fs::exists(peer_out.string() + ".ready"); }, kPatience));

  const fs::path slice = tree.root() / "app.slice";
  fs::create_directories(slice);
  fs::create_directories(tree.root() / "home/snap/steam/common/.local/share/Steam");
  const fs::path sleeper = program("/bin/sleep");
  tree.write_script("snap", "exec " + sleeper.string() + " 300");
  tree.write_script("systemctl", "exit 0");
  start_as_user(std::string(kServiceHeader) +
                    "[service.steam]\nlaunch_timeout_seconds = 3\n\n"
                    "[[entries]]\nid = \"steamgame\"\nlabel = \"Steam game\"\n"
                    "kind = { type = \"steam\", app_id = 3997002 }\n",
                {{"KELVARIN_TEST_APP_SLICE_DIR", slice.string()},
                 {"KELVARIN_TEST_STEAM_READINESS_LIMIT_MS", "0"}},
                {"/usr/bin/ip", "netns", "exec", netns_});
  ASSERT_TRUE(daemon->wait_for_log("un-gating Steam anyway")) << daemon->out();
  auto client = subscriber();

  const long cpu_before = cpu_ticks(daemon->pid());
  const auto launched_at = std::chrono::steady_clock::now();
  auto launched = client->call("launch", {{"id", "steamgame"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  auto ended = client->events_until("session_ended");
  const auto took = std::chrono::steady_clock::now() - launched_at;
  ASSERT_FALSE(ended.empty()) << daemon->out();
  EXPECT_EQ(ended.back()["payload"]["reason"],
            json({{"type", "process_exited"}, {"exit_code", 75}}));
  EXPECT_TRUE(fs::exists(peer_out.string() + ".streamed")) << "the watchdog met the stream";
  // The timeout (3 s), one watchdog period (0.75 s) and one attempt (at most 5 s), with room
  // for a loaded machine; a watchdog held by the stream would not end at all.
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(13));
  // And no busy loop meanwhile: well under one core.
  const double cpu_secs =
      static_cast<double>(cpu_ticks(daemon->pid()) - cpu_before) / ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(cpu_secs, 0.5 * std::chrono::duration<double>(took).count()) << cpu_secs;
}

}  // namespace
}  // namespace kelvarind_e2e
