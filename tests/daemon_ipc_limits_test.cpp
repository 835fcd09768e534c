// What local clients can make the real daemon hold and write, over its real
// socket: a thousand connections each sending a megabyte without a newline,
// connections per user (a launched program's apart from its user's
// administrators'), lines that are not requests (they cost their
// client's rate limit, and their warnings are few and short), and the
// longest lines there may be.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/line_client.h"

namespace kelvarind_e2e {
namespace {

using kelvarin_testsupport::LineClient;
using kelvarin_testsupport::wait_until;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The process's CPU time so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string request(std::uint64_t id, const std::string& method = "ping") {
  return R"({"request_id":)" + std::to_string(id) + R"(,"api_version":1,"method":")" + method +
         R"("})";
}

struct Flood {
  std::size_t fully_sent = 0;        // the daemon took all the bytes
  std::size_t closed_by_daemon = 0;  // ... and then, or before, closed the connection
  std::size_t still_open = 0;
};

// Sends `bytes` of "x" (no newline) on every one of `fds`, as far as the
// daemon takes them, and waits for the daemon to close each connection;
// gives up after `limit`.
Flood flood(const std::vector<int>& fds, std::size_t bytes, std::chrono::seconds limit) {
  const std::string piece(64 * 1024, 'x');
  std::map<int, std::size_t> left;
  for (int fd : fds) left[fd] = bytes;
  Flood result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    for (const auto& [fd, n] : left) {
      polled.push_back({fd, static_cast<short>(POLLIN | (n > 0 ? POLLOUT : 0)), 0});
    }
    if (::poll(polled.data(), polled.size(), 200) < 0 && errno != EINTR) break;
    for (const auto& p : polled) {
      if (p.revents == 0) continue;
      auto it = left.find(p.fd);
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[256];
        if (::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) {
          ++result.closed_by_daemon;
          left.erase(it);
        }
        continue;
      }
      const ssize_t n = ::send(p.fd, piece.data(), std::min(piece.size(), it->second),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        it->second -= static_cast<std::size_t>(n);
        if (it->second == 0) ++result.fully_sent;
      }
    }
  }
  result.still_open = left.size();
  return result;
}

// Latencies in ms, sorted: the median, the 90th and 99th percentiles and the worst.
struct Latencies {
  std::vector<double> ms;
  double at(double share) const {
    if (ms.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(ms.size())));
    return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
  }
  std::string text() const {
    std::ostringstream out;
    out << ms.size() << " pings: p50 " << at(0.5) << " ms, p90 " << at(0.9) << " ms, p99 "
        << at(0.99) << " ms, max " << (ms.empty() ? 0 : ms.back()) << " ms";
    return out.str();
  }
};

// Pings on `client` every `every` until `done`; each answer within 10 s.
Latencies ping_until(LineClient& client, const std::function<bool()>& done,
                     std::chrono::milliseconds every) {
  Latencies out;
  std::uint64_t id = 100;
  while (!done()) {
    const auto t0 = std::chrono::steady_clock::now();
    client.send_line(request(++id));
    auto reply = client.read_line(std::chrono::seconds(10));
    out.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_TRUE(reply && json::parse(*reply)["result"] == json({{"ok", nullptr}}))
        << reply.value_or("(no answer)");
    std::this_thread::sleep_for(every);
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

// `count` pings on `client`, `every` apart.
Latencies ping_times(LineClient& client, int count, std::chrono::milliseconds every) {
  int sent = 0;
  return ping_until(
      client, [&] { return sent++ >= count; }, every);
}

// A flood may cost the daemon's other clients a share of the machine, never
// its attention: their pings during the flood stay within a margin of the
// same client's pings on the quiet daemon, measured just before in the same
// run, so that a loaded machine slows both. Medians and 90th percentiles are
// compared, not the worst ping: one slow ping is the machine's scheduling.
// (The floods these tests stand for held pings for 1.7 s at the median, and
// for seconds at the worst. On 8 cores at a load average of 20 to 29, with
// 16 busy loops, the medians here were at most 13 ms and the 90th
// percentiles at most 90 ms.)
void expect_within_margin(const Latencies& quiet, const Latencies& busy) {
  EXPECT_LE(busy.at(0.5), 4 * quiet.at(0.5) + 50.0)
      << "median; quiet: " << quiet.text() << "; during the flood: " << busy.text();
  EXPECT_LE(busy.at(0.9), 4 * quiet.at(0.9) + 250.0)
      << "90th percentile; quiet: " << quiet.text() << "; during the flood: " << busy.text();
}

class DaemonIpcLimits : public DaemonTest {
 protected:
  void SetUp() override { start(kServiceHeader); }

  std::size_t log_count(const std::string& text) const { return count_of(daemon->out(), text); }
};

// The figure of the issue: 1,000 connections from 16 users (at most 63 each,
// under the per-user cap), each sending 1 MiB without a newline. Before the
// shared budget the daemon took all of it (1.05 GB resident) and another
// client waited seconds for a ping.
TEST_F(DaemonIpcLimits, AThousandUnfinishedMegabyteLinesKeepMemoryBoundedAndPingsPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as 16 other users";
  ::chmod(tree.root().c_str(), 0750);  // group 0 reaches the socket
  constexpr int kUsers = 16;
  constexpr int kConnections = 1000;
  std::vector<std::unique_ptr<LineClient>> held;
  std::vector<int> fds;
  for (int u = 0; u < kUsers; ++u) {
    const int n = std::min(63, kConnections - static_cast<int>(fds.size()));
    auto some = LineClient::connect_as(tree.socket_path(), static_cast<uid_t>(62000 + u), n);
    ASSERT_EQ(static_cast<int>(some.size()), n) << "user " << u;
    for (auto& c : some) {
      // A connection that never made a request is closed within seconds:
      // each makes one first, as a client that means to stay would.
      c->send_line(request(1));
      ASSERT_TRUE(c->read_line().has_value()) << "user " << u;
      fds.push_back(c->fd());
      held.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(daemon->wait_for_log("[kelvarind] Client connected", kConnections));
  LineClient pinger(tree.socket_path());
  const Latencies quiet = ping_times(pinger, 20, std::chrono::milliseconds(50));
  const pid_t pid = daemon->pid();
  const long rss_before = status_kib(pid, "VmRSS");

  Flood result;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    result = flood(fds, 1024 * 1024, std::chrono::seconds(60));
    done = true;
  });
  // Within 30 requests a second.
  const Latencies busy = ping_until(
      pinger, [&] { return done.load(); }, std::chrono::milliseconds(50));
  sender.join();
  const long peak = status_kib(pid, "VmHWM");
  const long rss_after = status_kib(pid, "VmRSS");
  held.clear();

  std::cout << "[ figures  ] resident before the flood " << rss_before / 1024 << " MiB, peak "
            << peak / 1024 << " MiB, after " << rss_after / 1024 << " MiB; quiet " << quiet.text()
            << "; meanwhile " << busy.text() << "; " << result.closed_by_daemon
            << " connections closed by the daemon, " << result.fully_sent
            << " of them after taking 1 MiB\n";

  // Every line drew on the budget and was closed at its deadline; only
  // lines holding one of the eight whole shares (2 MiB each) were taken in
  // full. A share comes back when its holder is closed and goes on to a line
  // still waiting, so on a loaded machine (where the flood reaches the last
  // connections late and their deadlines run late) a few more than eight are
  // taken whole one after another: quiet, exactly eight; under a load of
  // 8 to 14, up to 22 were seen. The shares held at once are checked in the
  // server's own tests; here, that the daemon did not take every line.
  EXPECT_LE(result.fully_sent, 100u);
  EXPECT_EQ(result.still_open, 0u);
  EXPECT_EQ(result.closed_by_daemon, static_cast<std::size_t>(kConnections));
  // Those closes are one warning, not a thousand.
  EXPECT_LE(log_count("Request line not finished in time"), 2u);
  EXPECT_GE(log_count("Request line not finished in time"), 1u);
  // The other client was answered throughout (before: seconds).
  expect_within_margin(quiet, busy);
  pinger.send_line(request(9));
  EXPECT_EQ(json::parse(pinger.read_line().value_or("{}")).value("result", json()),
            json({{"ok", nullptr}}));
  if (kSanitized) {
    std::cout
        << "[ skipped  ] the resident-memory bound: the address sanitizer keeps freed memory\n";
  } else {
    // The budget (16 MiB) and each connection's own 8 KiB, with room for
    // the allocator; before: 1.05 GB.
    EXPECT_LT(peak, 128 * 1024) << "peak resident KiB";
  }
}

// A child process running as `uid` (group 0, to reach the socket) that
// connects to `path` and closes at once, as fast as it can, for `length`;
// it ends by itself and tells how many connections it made.
class ConnectCloseLoop {
 public:
  ConnectCloseLoop(const std::filesystem::path& path, uid_t uid, std::chrono::seconds length) {
    if (::pipe(pipe_) != 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(pipe_[1]);
      return;
    }
    // Only system calls from here on.
    ::close(pipe_[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(uid) != 0) ::_exit(2);
    auto now_ns = [] {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    const std::int64_t end = now_ns() + length.count() * 1000000000;
    std::uint64_t made = 0;
    while (now_ns() < end) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) ++made;
      if (fd >= 0) ::close(fd);
    }
    if (::write(pipe_[1], &made, sizeof(made)) != sizeof(made)) ::_exit(3);
    ::_exit(0);
  }
  ~ConnectCloseLoop() { (void)finish(); }
  ConnectCloseLoop(const ConnectCloseLoop&) = delete;
  ConnectCloseLoop& operator=(const ConnectCloseLoop&) = delete;

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits for the end; the connections made, nullopt when the child failed.
  std::optional<std::uint64_t> finish() {
    if (pid_ <= 0) return std::nullopt;
    std::uint64_t made = 0;
    const bool got = ::read(pipe_[0], &made, sizeof(made)) == sizeof(made);
    ::close(pipe_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return made;
  }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

std::uintmax_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// A program of another user (or of the client's own) that connects and
// closes as fast as it can: before, 27,547 connects in 30 s held another
// client's pings for 1.7 s at the median, and the database, its log and the
// daemon's log grew 2.2 GB an hour. Now the connections beyond the user's
// budget are closed at their accept and summed up in one audit record, and
// none of them reaches the main loop. (12 s instead of the issue's 30: the
// property shows within seconds, and the suite stays fast.)
//
// A connection opened before the loop that says nothing until it is over
// (12 s) is answered then: below the caps nobody hurries a client.
TEST_F(DaemonIpcLimits, AConnectCloseLoopNeitherStallsOtherClientsNorFillsTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ::chmod(tree.root().c_str(), 0750);  // group 0 reaches the socket
  constexpr auto kLength = std::chrono::seconds(12);
  struct Case {
    const char* what;
    uid_t loop_uid;
    std::optional<uid_t> client_uid;  // root's own connection when absent
  };
  const Case cases[] = {
      {"the loop runs as another user than the client's", 62200, std::nullopt},
      {"the loop runs as the client's own user", 62201, 62201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<LineClient> client;
    if (c.client_uid) {
      auto made = LineClient::connect_as(tree.socket_path(), *c.client_uid, 1);
      ASSERT_EQ(made.size(), 1u);
      client = std::move(made.front());
    } else {
      client = std::make_unique<LineClient>(tree.socket_path());
    }
    client->send_line(request(1));
    ASSERT_TRUE(client->read_line().has_value());
    LineClient late(tree.socket_path());
    const auto late_since = std::chrono::steady_clock::now();
    const auto records_before = audit_records(tree.db_path()).size();
    const std::filesystem::path db = tree.db_path();
    auto disk = [&] {
      return size_or_zero(db) + size_or_zero(db.string() + "-wal") + daemon->out().size();
    };
    const auto disk_before = disk();
    const Latencies quiet = ping_times(*client, 10, std::chrono::milliseconds(100));
    const double cpu_before = cpu_seconds(daemon->pid());

    const auto loop_started = std::chrono::steady_clock::now();
    ConnectCloseLoop loop(tree.socket_path(), c.loop_uid, kLength);
    const auto pings = ping_until(
        *client, [&] { return !loop.running(); }, std::chrono::milliseconds(500));
    const auto made = loop.finish();
    ASSERT_TRUE(made.has_value());
    // The stretch of refusals ends 2 s after the loop.
    ASSERT_TRUE(wait_until(
        [&] {
          auto types = audit_types(tree.db_path());
          return std::count(types.begin() + static_cast<std::ptrdiff_t>(records_before),
                            types.end(), "connections_refused") > 0;
        },
        kPatience));
    // The daemon takes the loop's last connections from its backlog after
    // the loop has ended (seconds later on a loaded machine); the budget
    // refills over all that time, which ends before the refusals' record.
    const auto accepting = std::chrono::ceil<std::chrono::seconds>(
        std::chrono::steady_clock::now() - loop_started);
    const double cpu = cpu_seconds(daemon->pid()) - cpu_before;

    late.send_line(request(2));
    auto answer = late.read_line();
    EXPECT_GE(std::chrono::steady_clock::now() - late_since, kLength);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json::parse(*answer)["result"], json({{"ok", nullptr}}));

    // A moment for the writer to commit the late client's own records.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto grown = disk() - disk_before;
    const auto records = audit_records(tree.db_path());
    std::uint64_t refused = 0;
    std::size_t summaries = 0;
    std::size_t connects = 0;
    for (std::size_t i = records_before; i < records.size(); ++i) {
      if (records[i]["type"] == "connections_refused") {
        ++summaries;
        refused += records[i]["count"].get<std::uint64_t>();
        EXPECT_EQ(records[i]["uid"], c.loop_uid);
      }
    }
    for (const auto& r : records) {
      if (r["type"] == "client_connected" && r["uid"] == c.loop_uid) ++connects;
    }
    std::cout << "[ figures  ] " << c.what << ": " << *made << " connections in " << kLength.count()
              << " s, " << refused << " refused at accept in " << summaries
              << " audit record(s); another client's " << pings.text() << " (quiet " << quiet.text()
              << "); daemon CPU " << cpu << " s; database, its log and the daemon's log grew "
              << grown << " bytes\n";
    // Every connection the budget left out is counted, and the budget let
    // through no more than its burst and its rate.
    EXPECT_GE(refused + 64 + 16 * static_cast<std::uint64_t>(accepting.count() + 1), *made)
        << "accepting for " << accepting.count() << " s";
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(summaries, 3u);
    EXPECT_EQ(connects, c.client_uid ? 1u : 0u);  // the client's own, none of the loop's
    expect_within_margin(quiet, pings);
    EXPECT_LT(grown, 1024u * 1024u);
  }
}

// A program of the desktop user opens 64 connections and never speaks on
// them (before: every further connection of that user was closed at once,
// the shell locked out for as long as they stayed). Now a new connection of
// that user takes the place of the oldest silent one and is answered. Then
// 10,000 connections of that user, kept open: before, each displaced one
// was announced, logged and audited (another client's worst ping 2 s, the
// log 2.5 MB longer); now those beyond the user's budget are closed at
// their accept. None of the silent ones is ever announced.
TEST_F(DaemonIpcLimits, SilentConnectionsAndAStormOfOneUserLockNobodyOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ::chmod(tree.root().c_str(), 0750);  // group 0 reaches the socket
  constexpr uid_t kUser = 62100;
  LineClient established(tree.socket_path());
  established.send_line(request(1));
  ASSERT_TRUE(established.read_line().has_value());
  auto silent = LineClient::connect_as(tree.socket_path(), kUser, 64);
  ASSERT_EQ(silent.size(), 64u);

  // The user's shell gets in once its budget allows (the 64 took the burst:
  // at most a few tries, a sixteenth of a second apart), and is answered.
  auto shell_answered = [&] {
    for (int attempt = 0; attempt < 40; ++attempt) {
      auto made = LineClient::connect_as(tree.socket_path(), kUser, 1);
      if (made.empty()) return false;
      if (!made.front()->try_send(request(7) + "\n")) continue;
      auto reply = made.front()->read_line(kPatience);
      if (reply) return json::parse(*reply)["result"] == json({{"ok", nullptr}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(shell_answered());
  EXPECT_TRUE(silent.front()->wait_for_eof(std::chrono::seconds(1)));  // the oldest gave way

  // Pings here and during the storm are paced within the rate limit (30 a
  // second): a storm that lasts longer on a loaded machine meets no limit.
  const Latencies quiet = ping_times(established, 20, std::chrono::milliseconds(50));
  const std::size_t log_before = daemon->out().size();
  std::atomic<bool> stormed{false};
  std::vector<std::unique_ptr<LineClient>> storm;
  std::thread storm_thread([&] {
    storm = LineClient::connect_as(tree.socket_path(), kUser, 10000);
    stormed = true;
  });
  const auto pings = ping_until(
      established, [&] { return stormed.load(); }, std::chrono::milliseconds(40));
  storm_thread.join();
  ASSERT_EQ(storm.size(), 10000u);
  const std::size_t log_grown = daemon->out().size() - log_before;
  std::cout << "[ figures  ] 10,000 connections of one user kept open: the established client's "
            << pings.text() << " (quiet " << quiet.text() << "); the log grew " << log_grown
            << " bytes\n";
  expect_within_margin(quiet, pings);
  EXPECT_LT(log_grown, 16u * 1024);
  storm.clear();

  EXPECT_TRUE(shell_answered());
  LineClient root(tree.socket_path());
  root.send_line(request(8));
  EXPECT_TRUE(root.read_line().has_value());
  // Few lines for it all, and no silent connection became a client.
  EXPECT_GE(log_count("oldest connection that never made a request closed uid=Some(62100)"), 1u);
  EXPECT_LE(log_count("oldest connection that never made a request closed"), 3u);
  EXPECT_GE(log_count("Too many new connections from one user, connection refused uid=Some(62100)"),
            1u);
  EXPECT_LE(log_count("Too many new connections from one user"), 3u);
  EXPECT_LE(log_count("[kelvarind] Client connected"), 4u);  // three clients, and a retry's
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& r : audit_records(tree.db_path())) {
          if (r["type"] == "connections_refused" && r["count"].get<std::uint64_t>() >= 9000) {
            return true;
          }
        }
        return false;
      },
      kPatience));
}

// An entry's program that opens connections until 64 of them have been
// answered (a connection closed unanswered is tried again a tenth of a
// second later, for 20 s at most), then tries one more, writes what it got
// and keeps them all.
constexpr const char* kHolder = R"py(import json, os, socket, sys, time
sock, out = sys.argv[1], sys.argv[2]
def answered(s, i):
    try:
        s.settimeout(10)
        s.sendall((json.dumps({"request_id": i, "api_version": 1, "method": "ping"}) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                return False
            data += chunk
        return json.loads(data)["result"] == {"ok": None}
    except OSError:
        return False
held = []
deadline = time.time() + 20
while len(held) < 64 and time.time() < deadline:
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock)
    if answered(s, len(held)):
        held.append(s)
    else:
        s.close()
        time.sleep(0.1)
extra = socket.socket(socket.AF_UNIX)
extra.connect(sock)
result = {"held": len(held), "one_more_answered": answered(extra, 99)}
with open(out + ".tmp", "w") as f:
    json.dump(result, f)
os.rename(out + ".tmp", out)
time.sleep(1000)
)py";

// An entry's program that connects and closes as fast as it can, and
// writes how many connections it has made every 500.
constexpr const char* kLooper = R"py(import os, socket, sys
sock, out = sys.argv[1], sys.argv[2]
made = 0
while True:
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(sock)
        made += 1
    except OSError:
        pass
    s.close()
    if made % 500 == 0:
        with open(out + ".tmp", "w") as f:
            f.write(str(made))
        os.rename(out + ".tmp", out)
)py";

class DaemonIpcProgramLimits : public DaemonTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
    const auto holder = tree.root() / "holder.py";
    const auto looper = tree.root() / "looper.py";
    kelvarin_testsupport::write_file(holder, kHolder);
    kelvarin_testsupport::write_file(looper, kLooper);
    // A python3 of its own name: a session's end also stops the user's
    // processes named as its program, other tests' python3 tools among them.
    const auto python = tree.private_program("/usr/bin/python3");
    const std::string limits = "limits = { max_run_seconds = 600, cooldown_seconds = 0 }";
    start(std::string(kServiceHeader) +
          program_entry("holder", python,
                        {holder.string(), tree.socket_path().string(), held_path().string()},
                        limits) +
          program_entry("looper", python,
                        {looper.string(), tree.socket_path().string(), made_path().string()},
                        limits));
  }
  std::filesystem::path held_path() const { return tree.root() / "held.json"; }
  std::filesystem::path made_path() const { return tree.root() / "made.txt"; }

  // `count` pings, each on a fresh connection of this process (the daemon's
  // user, outside its tree: an administrator's tool); how many were answered.
  int fresh_pings_answered(int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      auto c = LineClient::try_connect(tree.socket_path());
      if (c && c->try_send(request(static_cast<std::uint64_t>(i)) + "\n")) {
        auto reply = c->read_line(std::chrono::seconds(5));
        if (reply && json::parse(*reply)["result"] == json({{"ok", nullptr}})) ++answered;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answered;
  }

  std::size_t log_count(const std::string& text) const { return count_of(daemon->out(), text); }

  std::uint64_t made() const {
    const std::string text = kelvarin_testsupport::read_file(made_path());
    return text.empty() ? 0 : std::stoull(text);
  }
};

// Launched programs run as the daemon's user, the user of its
// administrators' tools: a program holding 64 answered connections, or
// connecting and closing in a loop, took every place and every new
// connection of that user (0 of 67 and 0 of 70 administrator pings
// answered). Their connections are counted apart now: the administrator is
// answered in both cases, and the programs are still held to their cap and
// their budget.
TEST_F(DaemonIpcProgramLimits, ALaunchedProgramKeepsNoAdministratorOfItsUserOut) {
  auto admin = subscriber();
  auto launched = admin->call("launch", {{"id", "holder"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  json held;
  ASSERT_TRUE(wait_until(
      [&] {
        held = json::parse(kelvarin_testsupport::read_file(held_path()), nullptr, false);
        return held.is_object();
      },
      std::chrono::seconds(40)))
      << daemon->out();
  EXPECT_EQ(held["held"], 64) << held.dump();
  EXPECT_EQ(held["one_more_answered"], false) << "the program's cap: " << held.dump();
  const int while_held = fresh_pings_answered(12);
  EXPECT_GE(while_held, 10) << "while a program holds 64 answered connections";
  EXPECT_GE(log_count("Too many connections from one user, connection refused uid=Some(" +
                      std::to_string(::geteuid()) + ") launched=true limit=64"),
            1u);

  auto stopped = admin->call("stop_current", json::object());
  ASSERT_TRUE(stopped["result"].contains("ok")) << stopped.dump();
  ASSERT_FALSE(admin->events_until("session_ended").empty());
  launched = admin->call("launch", {{"id", "looper"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  // Far beyond the burst (64) and a few seconds' rate (16 a second).
  ASSERT_TRUE(wait_until([&] { return made() >= 2000; }, std::chrono::seconds(60)));
  const double cpu_before = cpu_seconds(daemon->pid());
  const std::uint64_t made_before = made();
  const auto t0 = std::chrono::steady_clock::now();
  const int while_looping = fresh_pings_answered(12);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds(daemon->pid()) - cpu_before;
  const std::uint64_t made_meanwhile = made() - made_before;
  std::cout << "[ figures  ] fresh administrator pings answered: " << while_held
            << " of 12 beside 64 held connections, " << while_looping
            << " of 12 beside a connect-close loop, which made " << made_meanwhile
            << " connections in " << seconds << " s; the daemon's CPU meanwhile " << cpu << " s ("
            << (made_meanwhile ? cpu * 1e6 / static_cast<double>(made_meanwhile) : 0)
            << " us a connection)\n";
  EXPECT_GE(while_looping, 10) << "while a program connects and closes in a loop";
  EXPECT_GT(made_meanwhile, 0u) << "the loop ran during the pings";
  EXPECT_GE(log_count("Too many new connections from one user, connection refused uid=Some(" +
                      std::to_string(::geteuid()) + ") launched=true"),
            1u);
  EXPECT_TRUE(admin->call("stop_current", json::object())["result"].contains("ok"));
}

TEST_F(DaemonIpcLimits, ConnectionsPerUserAreCappedAndRefusalsNotAudited) {
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<LineClient>(tree.socket_path()));
    clients.back()->send_line(request(1));
  }
  for (auto& c : clients) EXPECT_TRUE(c->read_line().has_value());
  for (int i = 0; i < 5; ++i) {
    LineClient refused(tree.socket_path());
    EXPECT_TRUE(refused.wait_for_eof()) << i;
  }
  EXPECT_EQ(log_count("Too many connections from one user, connection refused uid=Some(" +
                      std::to_string(::geteuid()) + ") limit=64"),
            1u)
      << daemon->out();
  EXPECT_EQ(log_count("[kelvarind] Client connected"), 64u);
  ASSERT_TRUE(wait_until(
      [&] {
        auto types = audit_types(tree.db_path());
        return std::count(types.begin(), types.end(), "client_connected") == 64;
      },
      kPatience));

  // One leaves; a new connection is taken once the daemon has seen it go (until
  // then it is refused, and may be closed before the request is sent).
  clients.pop_back();
  ASSERT_TRUE(wait_until(
      [&] {
        LineClient again(tree.socket_path());
        if (!again.try_send(request(2) + "\n")) return false;
        return again.read_line(std::chrono::milliseconds(500)).has_value();
      },
      kPatience));
}

// A line that is not a request costs a token of its client's rate limit (30
// per second) like a request, and never gets a reply, within the limit or
// beyond it.
TEST_F(DaemonIpcLimits, BadLinesCostTheirClientsRateLimit) {
  LineClient flooder(tree.socket_path());
  LineClient bystander(tree.socket_path());
  std::string burst;
  for (int i = 0; i < 45; ++i)
    burst += (i % 3 == 0 ? "not json" : R"({"request_id":"x"})") + std::string("\n");
  burst += request(1) + "\n";
  flooder.send(burst);
  auto reply = json::parse(flooder.read_line().value_or("null"));
  EXPECT_EQ(
      reply,
      json::parse(
          R"({"request_id":1,"api_version":1,"result":{"err":{"code":"rate_limited","message":"Too many requests"}}})"));
  bystander.send_line(request(1));
  EXPECT_EQ(json::parse(bystander.read_line().value_or("null"))["result"], json({{"ok", nullptr}}));
  // A second later the bucket is full again.
  std::uint64_t id = 2;
  ASSERT_TRUE(wait_until(
      [&] {
        flooder.send_line(request(id));
        auto r = json::parse(flooder.read_line().value_or("null"));
        ++id;
        return r.is_object() && r["result"].contains("ok");
      },
      kPatience));
}

// 2,000 invalid lines of a kilobyte each and one with a megabyte request id:
// before, 2,000 warnings and a megabyte line in the log. Now one warning for
// the connection and its count when it leaves, each line short.
TEST_F(DaemonIpcLimits, ALogFloodFromOneClientIsBoundedAndCut) {
  const std::size_t log_before = daemon->out().size();
  {
    LineClient c(tree.socket_path());
    const std::string kilobyte(1000, 'k');
    std::string lines;
    for (int i = 0; i < 2000; ++i) {
      lines += R"({"request_id":")" + kilobyte + std::to_string(i) + R"(","api_version":1})" + "\n";
    }
    lines += R"({"request_id":")" + std::string(1000 * 1000, 'm') + R"("})" + "\n";
    c.send(lines);
    c.send_line(request(1));
    EXPECT_TRUE(c.read_line().has_value());  // every line before it was handled
  }
  ASSERT_TRUE(daemon->wait_for_log("Invalid request warnings suppressed"));
  const std::string written = daemon->out().substr(log_before);
  EXPECT_EQ(count_of(written, "Invalid request client_id="), 1u);
  EXPECT_EQ(count_of(written, "suppressed=2000"), 1u) << written;
  std::size_t longest = 0;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 700u);
  EXPECT_LT(written.size(), 8u * 1024);
}

// The longest lines there may be (1 MiB), shaped to cost the most: read in
// one pass without a tree of the whole line, refused at the first problem.
// Before, each cost 20 to 43 MiB of peak memory and 0.2 to 0.4 s of the loop.
TEST_F(DaemonIpcLimits, LongestLinesAreReadWithoutBuildingThem) {
  constexpr std::size_t kLine = 1024 * 1024;
  auto filled = [&](const std::string& open, const std::string& item, const std::string& close) {
    std::string line = open;
    while (line.size() + item.size() + 1 + close.size() <= kLine) {
      if (line.size() > open.size()) line += ',';
      line += item;
    }
    return line + close;
  };
  const std::string head = R"({"request_id":1,"api_version":1,"method":"ping","params":)";
  struct Case {
    std::string what;
    std::string line;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"params of 524,000 zeros", filled(head + "[", "0", "]}"), false},
      {"params of 350,000 empty objects", filled(head + "[", "{}", "]}"), false},
      {"100,000 unknown keys",
       filled(R"({"request_id":1,"api_version":1,"method":"ping",)", R"("k":0)", "}"), true},
      {"a 1 MiB string as params", head + "\"" + std::string(kLine - head.size() - 3, 's') + "\"}",
       true},
  };
  const pid_t pid = daemon->pid();
  IpcClient warm(tree.socket_path());
  ASSERT_EQ(warm.call("ping")["result"], json({{"ok", nullptr}}));
  const long peak_before = status_kib(pid, "VmHWM");
  const double cpu_before = cpu_seconds(pid);
  for (const auto& c : cases) {
    LineClient client(tree.socket_path());
    ASSERT_LE(c.line.size(), kLine) << c.what;
    client.send(c.line + "\n");
    client.send_line(request(2));
    auto first = client.read_line();
    ASSERT_TRUE(first.has_value()) << c.what;
    EXPECT_EQ(json::parse(*first)["request_id"], c.answered ? 1 : 2) << c.what;
  }
  const long peak_growth_kib = status_kib(pid, "VmHWM") - peak_before;
  const double cpu = cpu_seconds(pid) - cpu_before;
  std::cout << "[ figures  ] four 1 MiB lines: " << cpu << " s CPU, peak grew " << peak_growth_kib
            << " KiB\n";
  if (!kSanitized) {
    // Each line is held once (1 MiB) while it is read, then let go.
    EXPECT_LT(peak_growth_kib, 12 * 1024);
  }
  // Refused at the first value too many; each client's first warning is written.
  EXPECT_EQ(log_count("error=params too large: more than 4096 JSON values"), 2u);
}

}  // namespace
}  // namespace kelvarind_e2e
