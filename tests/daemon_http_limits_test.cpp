// What a client can make the real daemon hold: no request body beyond the
// RPC limit, whatever length a client declares or streams, no descriptors
// beyond the connection cap, no connection beyond its head deadline; and no
// request ends the daemon. Raw sockets, because curl will not declare a
// length it does not send nor hold a connection idle.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/connection_flood.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/rpc_pinger.h"

namespace kelvarind_e2e {
namespace {

using kelvarin_testsupport::http::curl;

constexpr const char* kLimitText = "Failed to buffer the request body: length limit exceeded";

// Sends `head` and then `body_size` bytes of body (in chunks of 64 KiB when
// `chunked`) over one connection, reading whatever the server answers
// meanwhile. Stops once everything is sent and the server has closed its
// side, or the server ended the connection, or 60 s have passed. Returns
// the answer.
std::string stream_request(int port, const std::string& head, std::size_t body_size, bool chunked) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return {};
  }
  const std::string piece(64 * 1024, 'x');
  std::string pending = head;
  std::size_t body_left = body_size;
  bool last_chunk_sent = !chunked;
  std::string answer;
  bool server_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pending.empty() && body_left > 0) {
      const std::size_t n = std::min(body_left, piece.size());
      if (chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
        pending = size_line + piece.substr(0, n) + "\r\n";
      } else {
        pending = piece.substr(0, n);
      }
      body_left -= n;
    } else if (pending.empty() && !last_chunk_sent) {
      pending = "0\r\n\r\n";
      last_chunk_sent = true;
    }
    const bool sending = !pending.empty();
    if (!sending && server_closed) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      auto n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        server_closed = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        break;  // reset
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      auto n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server has gone
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// A configuration with the HTTP API on 127.0.0.1:`port`.
std::string http_config(int port) {
  return std::string(kServiceHeader) + "[service.management_api]\nenabled = true\nbind = " +
         "\"127.0.0.1\"\nport = " + std::to_string(port) + "\nauth_token = " + json(kToken).dump() +
         "\n\n";
}

class DaemonHttpLimits : public DaemonTest {
 protected:
  void SetUp() override {
    port = kelvarin_testsupport::http::free_tcp_port();
    start(http_config(port));
    ASSERT_TRUE(daemon->wait_for_log("Management HTTP API listening addr=127.0.0.1:" +
                                     std::to_string(port)))
        << daemon->out();
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }

  // The daemon is running and answers an RPC call.
  void expect_still_answering() {
    EXPECT_TRUE(daemon->running()) << daemon->err();
    auto r = curl({"-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken, "-H",
                   "Content-Type: application/json", "--data-binary", R"({"method":"ping"})"},
                  url("/api/v1/rpc"));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "null");
  }

  int port = 0;
};

// Authentication comes first; the limit is judged from the declared length
// before anything is read or set aside.
TEST_F(DaemonHttpLimits, AHugeDeclaredLengthIsAnsweredFromTheHead) {
  for (const std::string length : {"200000000000000", "3000000000"}) {
    const std::string head =
        "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        length + "\r\n";
    auto refused = kelvarin_testsupport::http::raw_exchange("127.0.0.1", port, head + "\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << length << "\n" << refused;
    EXPECT_TRUE(refused.ends_with(std::string("\r\n\r\n") + kUnauthorized)) << refused;

    auto too_large = kelvarin_testsupport::http::raw_exchange(
        "127.0.0.1", port, head + "Authorization: Bearer " + kToken + "\r\n\r\n");
    EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << length << "\n"
                                                                             << too_large;
    EXPECT_NE(too_large.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << too_large;
    EXPECT_TRUE(too_large.ends_with(std::string("\r\n\r\n") + kLimitText)) << too_large;
  }
  expect_still_answering();
  EXPECT_EQ(count_of(daemon->err(), "terminate called"), 0u) << daemon->err();
}

// 256 MiB sent to the console and to the RPC route with a wrong token, with
// a declared length and chunked: the answer comes, the connection is
// closed, and the daemon's memory does not grow by the body.
TEST_F(DaemonHttpLimits, A256MiBBodyNobodyNeedsIsNeverBuffered) {
  // Warm up the paths once, so that what they allocate for good is not
  // counted.
  ASSERT_EQ(curl({}, url("/")).status, 200);
  expect_still_answering();
  const pid_t pid = daemon->pid();
  const long rss_before = status_kib(pid, "VmRSS");
  const long peak_before = status_kib(pid, "VmHWM");
  ASSERT_GT(rss_before, 0);

  const std::size_t size = 256u * 1024 * 1024;
  struct Case {
    std::string what;
    std::string head;
    bool chunked;
    std::string status_line;
  };
  const std::string rpc_head =
      "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nContent-Type: "
      "application/json\r\n";
  const Case cases[] = {
      {"GET /, declared",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n"},
      {"GET /, chunked", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n"},
      {"RPC with a wrong token, declared",
       rpc_head + "Content-Length: " + std::to_string(size) + "\r\n\r\n", false,
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"RPC with a wrong token, chunked", rpc_head + "Transfer-Encoding: chunked\r\n\r\n", true,
       "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const auto& c : cases) {
    auto answer = stream_request(port, c.head, size, c.chunked);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.what << "\n" << answer.substr(0, 300);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
  }
  const long rss_after = status_kib(pid, "VmRSS");
  const long peak_after = status_kib(pid, "VmHWM");
  // A few MiB of slack for the allocator; a buffered body would be 256 MiB.
  EXPECT_LT(peak_after - peak_before, 16 * 1024) << "VmHWM " << peak_before << " -> " << peak_after;
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "VmRSS " << rss_before << " -> " << rss_after;
  expect_still_answering();
}

// The real daemon started under an open-file limit of 1024, soft and hard
// (as a service manager may set it): it cannot raise it, so its connection
// cap is a quarter of it, 256.
class DaemonHttpDescriptors : public DaemonTest {
 protected:
  static constexpr const char* kPrlimit = "/usr/bin/prlimit";
  static constexpr int kFileLimit = 1024;
  static constexpr int kCap = kFileLimit / 4;

  void SetUp() override {
    if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "prlimit (util-linux) is missing";
    port = kelvarin_testsupport::http::free_tcp_port();
    tree.write_config(http_config(port));
    std::vector<std::string> args = {
        "--nofile=" + std::to_string(kFileLimit) + ":" + std::to_string(kFileLimit), "--",
        KELVARIND_BINARY};
    for (auto& a : tree_args()) args.push_back(a);
    daemon = std::make_unique<DaemonProcess>(kPrlimit, args, daemon_environment(tree), tree.root());
    ASSERT_TRUE(daemon->wait_for_log("Management HTTP API listening addr=127.0.0.1:" +
                                     std::to_string(port)))
        << daemon->out() << daemon->err();
    ASSERT_TRUE(daemon->wait_for_log("Service running")) << daemon->out();
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }

  int port = 0;
};

// "Max open files" of a process: its soft limit, -1 when unreadable.
long max_open_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  }
  return -1;
}

long open_descriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Raises this process's soft open-file limit to its hard one; false when
// that leaves fewer than `needed` descriptors.
bool descriptors_for(std::size_t needed) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < needed) return false;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// Client sockets of one test, closed with it.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

// 1100 idle connections from five addresses, more than the daemon has
// descriptors: it never holds more than 256 (at the cap a newcomer takes the
// place of the oldest connection, closed without an answer), still
// answers on its local socket within 100 ms, serves a new HTTP client from
// another address at once, and closes the rest at their deadlines (nothing
// sent: 2 s after the accept; half a head: 10 s) without an answer.
TEST_F(DaemonHttpDescriptors, IdleConnectionsBeyondTheDescriptorsLockNobodyOut) {
  constexpr int kClients = 1100;
  // This side needs its own descriptors for them.
  if (!descriptors_for(kClients + 200)) GTEST_SKIP() << "the hard open-file limit is too low";
  ASSERT_EQ(max_open_files(daemon->pid()), kFileLimit);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Sockets sockets;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string half_head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    sockets.fds.push_back(fd);
    // From 127.0.0.2 to 127.0.0.6.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i % 5));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << i;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << i;
    // Every other one sends half a head (ignored when it was refused).
    if (i % 2 == 0) ::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // What each connection received, and when the daemon closed it.
  std::vector<std::string> received(kClients);
  std::vector<std::optional<Clock::duration>> closed_at(kClients);
  std::size_t closed = 0;
  auto watch_until = [&](std::size_t want_closed, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (closed < want_closed && Clock::now() < deadline) {
      std::vector<pollfd> polled;
      std::vector<int> index;
      for (int i = 0; i < kClients; ++i) {
        if (closed_at[i]) continue;
        polled.push_back({sockets.fds[i], POLLIN, 0});
        index.push_back(i);
      }
      if (::poll(polled.data(), polled.size(), 200) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int i = index[k];
        char buf[512];
        const auto n = ::recv(sockets.fds[i], buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          received[i].append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed_at[i] = Clock::now() - start;
          ++closed;
        }
      }
    }
    return closed >= want_closed;
  };

  // Every connection beyond the cap has pushed an older one out.
  ASSERT_TRUE(watch_until(kClients - kCap, std::chrono::seconds(30))) << closed;
  EXPECT_LT(open_descriptors(daemon->pid()), kFileLimit / 2);

  // The local socket answers at once, and a new HTTP client is served.
  {
    IpcClient client(tree.socket_path());
    const auto asked = Clock::now();
    auto reply = client.call("ping");
    const auto took = Clock::now() - asked;
    EXPECT_EQ(reply["result"], json({{"ok", nullptr}})) << reply.dump();
    const auto took_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    RecordProperty("local_ping_us", std::to_string(took_us));
    EXPECT_LT(took, std::chrono::milliseconds(100)) << took_us << " µs";
  }
  auto served = curl({}, url("/"));
  EXPECT_EQ(served.status, 200) << served.error;
  EXPECT_TRUE(daemon->running());

  // The rest end at their deadlines; none was answered.
  ASSERT_TRUE(watch_until(kClients, std::chrono::seconds(40))) << closed;
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(received[i], "") << i;

  EXPECT_EQ(curl({}, url("/")).status, 200);
  auto r = curl({"-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken, "-H",
                 "Content-Type: application/json", "--data-binary", R"({"method":"ping"})"},
                url("/api/v1/rpc"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(count_of(daemon->out(), "refusing new connections"), 0u);
  EXPECT_GE(count_of(daemon->out(),
                     "HTTP connection limit reached; closing the oldest connection without a "
                     "valid token limit=256"),
            1u);
  EXPECT_EQ(count_of(daemon->out(), "Failed to accept connection"), 0u);
  EXPECT_TRUE(daemon->running());
}

// 300 sockets that never send a byte, each reopened as soon as the daemon
// closes it, from the authorised client's own address (before the cap work:
// 78 of 80 authorised pings failed, with a broken pipe or 503). Every ping
// of the client is answered meanwhile: the daemon takes a connection from
// the backlog once its request is in, and a request with a valid token
// takes the place of its peer's oldest connection without one.
TEST_F(DaemonHttpDescriptors, SilentSocketsReopenedAsTheyCloseLeaveAuthorisedClientsServed) {
  constexpr std::size_t kSilent = 300;  // over the cap of 256
  std::optional<kelvarin_testsupport::ConnectionFlood> flood;
  flood.emplace(static_cast<std::uint16_t>(port), kSilent);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int pings = 0;
  int answered = 0;
  std::string failures;
  // At least 6 s (the silent ones are closed after 2 s, so all of them
  // come and go a few times), 10 pings and every silent socket reopened once, at most 30 s;
  // a ping every 50 ms or so (answered pings take about a millisecond: unpaced, 100 of them
  // were over before the flood had turned over).
  const auto busy = [&] {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= std::chrono::seconds(30)) return false;
    return elapsed < std::chrono::seconds(6) || pings < 10 || flood->reopened() < kSilent;
  };
  while (busy()) {
    if (pings > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = curl({"-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken, "-H",
                   "Content-Type: application/json", "--data-binary", R"({"method":"ping"})"},
                  url("/api/v1/rpc"));
    ++pings;
    if (r.status == 200 && r.body == "null") {
      ++answered;
    } else {
      failures += std::to_string(r.status) + " " + r.error + "; ";
    }
  }
  const std::size_t reopened = flood->reopened();
  flood.reset();
  std::cout << "[ figures  ] " << answered << " of " << pings << " pings answered while "
            << reopened << " silent sockets were closed and reopened\n";
  EXPECT_EQ(answered, pings) << failures;
  EXPECT_GE(reopened, kSilent);  // the silent ones did come and go
  // The flood stays within its share: the cap is never reached, and its
  // connections closed over the share make one warning.
  EXPECT_EQ(count_of(daemon->out(), "HTTP connection limit reached"), 0u);
  EXPECT_EQ(count_of(daemon->out(),
                     "HTTP peer holds its share of connections; closing its new "
                     "ones peer=127.0.0.1 share=64 closed_before=0"),
            1u);
  EXPECT_TRUE(daemon->running());
}

// The console's script as index.html names it: the largest file of the
// console (over 200 KiB).
std::string console_script(const std::string& index) {
  const auto at = index.find("/static/js/");
  if (at == std::string::npos) return {};
  return index.substr(at, index.find('"', at) - at);
}

// The ping figures of one flood: fresh connections every half second, and
// a keep-alive connection opened before the flood, pinging every 50 ms.
struct FloodFigures {
  std::vector<kelvarin_testsupport::PingResult> quiet;
  std::vector<kelvarin_testsupport::PingResult> fresh;
  std::size_t kept_answered = 0;
  std::string kept_failure;
  std::size_t reopened = 0;

  std::size_t fresh_answered() const {
    return static_cast<std::size_t>(
        std::count_if(fresh.begin(), fresh.end(), [](const auto& r) { return r.answered; }));
  }
  // The median time of the answered pings, in ms.
  static double median_ms(const std::vector<kelvarin_testsupport::PingResult>& pings) {
    std::vector<double> ms;
    for (const auto& r : pings) {
      if (r.answered) ms.push_back(static_cast<double>(r.took.count()) / 1000.0);
    }
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double fresh_median_ms() const { return median_ms(fresh); }
  double quiet_median_ms() const { return median_ms(quiet); }
  std::string failures() const {
    std::string out;
    for (const auto& r : fresh) {
      if (!r.answered) out += r.failure + "; ";
    }
    return out;
  }
};

// The flood of the two tests below, from `source`: 600 sockets that ask for
// the console's script with a 4 KiB receive buffer and never read, and 3,000
// that send nothing, each reopened as soon as the daemon closes it. An
// authorised client on 127.0.0.1 pings meanwhile for `length`.
FloodFigures ping_through_flood(int port, const std::string& source, const std::string& script,
                                std::chrono::seconds length) {
  using namespace std::chrono_literals;
  using kelvarin_testsupport::ConnectionFlood;
  FloodFigures figures;
  kelvarin_testsupport::KeptPinger kept(static_cast<std::uint16_t>(port), "127.0.0.1", kToken,
                                        50ms);
  kelvarin_testsupport::wait_until([&] { return kept.answered() > 0; });
  // The same pings on the quiet daemon first: a loaded machine slows both.
  for (int i = 0; i < 10; ++i) {
    figures.quiet.push_back(
        kelvarin_testsupport::ping_once(static_cast<std::uint16_t>(port), "127.0.0.1", kToken));
    std::this_thread::sleep_for(100ms);
  }
  {
    ConnectionFlood readers(static_cast<std::uint16_t>(port), 600,
                            {source, "GET " + script + " HTTP/1.1\r\nHost: x\r\n\r\n", 4096});
    ConnectionFlood silent(static_cast<std::uint16_t>(port), 3000, {source, "", 0});
    // The flood has come round once at least.
    kelvarin_testsupport::wait_until([&] { return silent.reopened() > 3000; }, 20s);
    const auto end = std::chrono::steady_clock::now() + length;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      figures.fresh.push_back(
          kelvarin_testsupport::ping_once(static_cast<std::uint16_t>(port), "127.0.0.1", kToken));
      next += 500ms;
      std::this_thread::sleep_until(next);
    }
    figures.reopened = readers.reopened() + silent.reopened();
  }
  kept.stop();
  figures.kept_answered = kept.answered();
  figures.kept_failure = kept.failure();
  std::cout << "[ figures  ] flood from " << source << ": " << figures.fresh_answered() << " of "
            << figures.fresh.size() << " fresh pings answered, median " << figures.fresh_median_ms()
            << " ms (quiet " << figures.quiet_median_ms() << " ms); keep-alive pings answered " << figures.kept_answered
            << (figures.kept_failure.empty() ? "" : ", then ") << figures.kept_failure
            << "; flood sockets reopened " << figures.reopened << "\n";
  return figures;
}

// The flood from another address than the authorised client's holds no
// more than its peer's share; from the client's own address it is turned
// away by the same share, while the client's requests, which bring a valid
// token, take the places of the flood's connections. Either way every ping
// of the client is answered at once, on a new connection as on one kept
// alive (before: 115 of 118 pings failed during the downloads alone, and
// every ping waited 5 s behind the silent sockets).
TEST_F(DaemonHttpDescriptors, AFloodLeavesAuthorisedClientsServed) {
  if (!descriptors_for(8000)) GTEST_SKIP() << "the hard open-file limit is too low";
  auto index = curl({}, url("/"));
  const std::string script = console_script(index.body);
  ASSERT_FALSE(script.empty()) << index.body;
  for (const std::string source : {"127.0.0.2", "127.0.0.1"}) {
    const auto figures = ping_through_flood(port, source, script, std::chrono::seconds(10));
    EXPECT_EQ(figures.fresh_answered(), figures.fresh.size()) << source << figures.failures();
    // A margin over the same client's quiet pings, not a quiet machine's
    // speed: the flood this stands for held every ping for 5 s.
    EXPECT_LE(figures.fresh_median_ms(), 4 * figures.quiet_median_ms() + 250.0) << source;
    EXPECT_EQ(figures.kept_failure, "") << source;
    EXPECT_GE(figures.kept_answered, 100u) << source;
    EXPECT_GE(figures.reopened, 6000u) << source;
    EXPECT_TRUE(daemon->running());
  }
}

// At start the daemon raises its soft open-file limit to the hard one (here
// it then stops at once: there is no configuration).
TEST(DaemonFileLimit, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is missing";
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2048 && ::geteuid() != 0) {
    GTEST_SKIP() << "raising the hard open-file limit to 2048 needs root";
  }
  DaemonTree tree;
  const std::vector<std::string> args = {"--nofile=512:2048",
                                         "--",
                                         KELVARIND_BINARY,
                                         "--config",
                                         tree.config_path().string(),
                                         "--socket",
                                         tree.socket_path().string(),
                                         "--data-dir",
                                         tree.data_dir().string()};
  auto r = run_to_end("/usr/bin/prlimit", args, daemon_environment(tree), tree.root());
  EXPECT_NE(r.out.find("Open file limit raised from=512 to=2048"), std::string::npos)
      << r.out << r.err;
}

}  // namespace
}  // namespace kelvarind_e2e
