// What one client can make the server hold, and for how long: deadlines for
// a request head, a body and an idle keep-alive connection (the event
// stream exempt), the connection cap, a failing accept, and what a log line
// may carry. The server runs in process with short limits, over real TCP
// connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_http/server.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/silent_flood.h"
#include "kelvarin_testsupport/wait.h"
#include "served.h"

namespace kelvarin_http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::http::curl;
using kelvarin_testsupport::http::CurlStream;
using served::kToken;
using served::Served;

// One raw TCP connection to the server, driven byte by byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads until `pred(received())` holds, the server closes, or `limit`.
  bool read_until(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!pred(received_)) {
      if (closed_ || !read_some(deadline)) return pred(received_);
    }
    return true;
  }

  // Waits for the server to end the connection (end of stream or reset),
  // calling `tick` every `every` meanwhile (a client that keeps trickling
  // bytes). False when it is still open after `limit`.
  bool wait_closed(std::chrono::milliseconds limit = 20s,
                   const std::function<void()>& tick = nullptr,
                   std::chrono::milliseconds every = 50ms) {
    const auto deadline = Clock::now() + limit;
    while (!closed_ && Clock::now() < deadline) {
      read_some(tick ? std::min(deadline, Clock::now() + every) : deadline);
      if (!closed_ && tick) tick();
    }
    return closed_;
  }

  const std::string& received() const { return received_; }

 private:
  // One read of what arrives before `until`; false when nothing came.
  bool read_some(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) return false;
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed_ = true;  // end of stream, or a reset
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

bool has_whole_answer(const std::string& got) {
  return got.find("\r\n\r\n") != std::string::npos;
}

// Whatever arrives of the head or the body, the deadline counts from the
// first byte (a new connection: from the accept) for the head, and from the
// end of the head for the body, however slowly the bytes keep coming. The
// connection is closed without an answer.
TEST(HttpDeadlines, HeadsAndBodiesNotCompleteInTimeAreCut) {
  ConnectionLimits limits;
  limits.head_timeout = 400ms;
  limits.body_timeout = 700ms;
  limits.idle_timeout = 10s;  // far from both: a cut before it is the deadline's
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  const std::string rpc_head = "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               std::string(kToken) +
                               "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string what;
    std::string first;     // sent at once
    std::string trickled;  // then one byte every 50 ms
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"nothing sent", "", "", limits.head_timeout},
      {"half a head", "GET / HTTP/1.1\r\nHost:", "", limits.head_timeout},
      {"a head trickled", "G", "ET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a'),
       limits.head_timeout},
      {"half an RPC body", rpc_head + "{\"method\":", "", limits.body_timeout},
      {"an RPC body trickled", rpc_head, std::string(99, ' '), limits.body_timeout},
      {"half a body nobody needs", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", "",
       limits.body_timeout},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(client.send(c.first)) << c.what;
    }
    std::size_t next = 0;
    auto trickle = [&] {
      if (next < c.trickled.size()) client.send(c.trickled.substr(next++, 1));
    };
    ASSERT_TRUE(client.wait_closed(20s, trickle)) << c.what;
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, c.deadline) << c.what;
    EXPECT_LT(elapsed, limits.idle_timeout) << c.what;
    if (!c.trickled.empty()) {
      EXPECT_LT(next, c.trickled.size()) << c.what << ": the cut came only after the last byte";
    }
    EXPECT_EQ(client.received(), "") << c.what;
  }
  EXPECT_TRUE(s.on_loop([&] { return s.service().calls.empty(); }));
  EXPECT_EQ(curl({}, s.url("/")).status, 200);
}

// Between requests a keep-alive connection may wait the idle time, longer
// than the head deadline; once the next request's first byte is in, its
// head has the head deadline.
TEST(HttpDeadlines, AKeptAliveConnectionWaitsIdleThenItsNextHeadIsTimed) {
  ConnectionLimits limits;
  limits.head_timeout = 300ms;
  limits.idle_timeout = 1500ms;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  const std::string head_request = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";

  {
    // Idle after an answer: closed once the idle time has passed.
    // The idle time runs from the answer's writing, which comes after the
    // send and a moment before the answer is read here.
    RawClient client(s.port());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send(head_request));
    ASSERT_TRUE(client.read_until(has_whole_answer));
    ASSERT_TRUE(client.wait_closed());
    EXPECT_GE(Clock::now() - sent, limits.idle_timeout);
  }
  {
    // A pause longer than the head deadline but within the idle time: the
    // next request is answered.
    RawClient client(s.port());
    ASSERT_TRUE(client.send(head_request));
    ASSERT_TRUE(client.read_until(has_whole_answer));
    // The pause outlasts the head deadline: a connection that sends half a head after the
    // answer above is cut before the next request goes out.
    RawClient witness(s.port());
    ASSERT_TRUE(witness.send("HEAD / HT"));
    ASSERT_TRUE(witness.wait_closed());
    ASSERT_TRUE(client.send(head_request));
    EXPECT_TRUE(client.read_until([](const std::string& got) {
      return got.find("HTTP/1.1 200 OK", 1) != std::string::npos && got.ends_with("\r\n\r\n");
    })) << client.received();
  }
  {
    // Half of the next head: cut at the head deadline from its first byte,
    // well before the idle time would end.
    RawClient client(s.port());
    ASSERT_TRUE(client.send(head_request));
    ASSERT_TRUE(client.read_until(has_whole_answer));
    const std::size_t answer_size = client.received().size();
    std::this_thread::sleep_for(100ms);
    const auto first_byte = Clock::now();
    ASSERT_TRUE(client.send("GET / HT"));
    ASSERT_TRUE(client.wait_closed());
    const auto elapsed = Clock::now() - first_byte;
    EXPECT_GE(elapsed, limits.head_timeout);
    EXPECT_LT(elapsed, limits.idle_timeout - 100ms);
    EXPECT_EQ(client.received().size(), answer_size);
  }
}

// A subscribed event stream stays open however long it waits for events:
// none of the deadlines applies to it.
TEST(HttpDeadlines, AnEventStreamOutlivesEveryDeadline) {
  ConnectionLimits limits;
  limits.head_timeout = 200ms;
  limits.body_timeout = 200ms;
  limits.idle_timeout = 200ms;
  limits.send_timeout = 200ms;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  CurlStream stream({"-H", "Authorization: Bearer " + std::string(kToken)},
                    s.url("/api/v1/events"));
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return stream.head_complete(); }));
  EXPECT_TRUE(stream.head().starts_with("HTTP/1.1 200 OK\r\n")) << stream.head();
  // Every deadline passes without a message on the stream: connections opened after it, each
  // waiting on one of them (a head, a body, the next request), are cut meanwhile.
  {
    RawClient half_head(s.port());
    ASSERT_TRUE(half_head.send("GET / HT"));
    RawClient half_body(s.port());
    ASSERT_TRUE(half_body.send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
    RawClient idle(s.port());
    ASSERT_TRUE(idle.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(half_head.wait_closed());
    ASSERT_TRUE(half_body.wait_closed());
    ASSERT_TRUE(idle.wait_closed());
    EXPECT_TRUE(has_whole_answer(idle.received())) << idle.received();
  }
  EXPECT_FALSE(stream.exit_status().has_value());
  auto event = served::Event::create(kelvarin_api::events::payload::PolicyReloaded{7});
  s.publish(event);
  const auto message = "data: " + event.serialize() + "\n\n";
  EXPECT_TRUE(stream.wait_for_body([&](const std::string& b) { return b == message; }))
      << stream.body();
  EXPECT_FALSE(stream.exit_status().has_value());
}

TEST(HttpConnectionCap, AQuarterOfTheOpenFileLimitWithinBounds) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {1024, 256}, {524288, 256}, {RLIM_INFINITY, 256}, {512, 128}, {100, 25}, {16, 8}, {0, 8},
  };
  for (const auto& [files, cap] : cases) EXPECT_EQ(connection_cap_for(files), cap) << files;
}

// At the cap a new connection takes the place of the one that has waited
// longest for a request (silent, half a head, idle between requests, or
// reading past a body nobody needs): that one is closed without an answer,
// and the new one is served. One warning for the episode.
TEST(HttpConnectionCap, AtTheCapTheConnectionWaitingLongestGivesWay) {
  LogCapture logs;
  ConnectionLimits limits;
  limits.max_connections = 4;
  limits.first_byte_timeout = 60s;  // none of them is cut by a deadline here
  limits.head_timeout = 60s;
  limits.body_timeout = 60s;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  RawClient silent(s.port());
  RawClient half_head(s.port());
  ASSERT_TRUE(half_head.send("GET / HT"));
  RawClient kept_alive(s.port());
  ASSERT_TRUE(kept_alive.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept_alive.read_until(has_whole_answer));
  const std::string answered = kept_alive.received();
  RawClient half_body(s.port());
  ASSERT_TRUE(half_body.send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  // Each newcomer takes one place and stays; they go in the order the four
  // began to wait (the kept-alive one from its answer, which came before the
  // half body was sent).
  RawClient* order[] = {&silent, &half_head, &kept_alive, &half_body};
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (auto* gone : order) {
    newcomers.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(newcomers.back()->send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(newcomers.back()->read_until(has_whole_answer));
    EXPECT_TRUE(newcomers.back()->received().starts_with("HTTP/1.1 200 OK\r\n"))
        << newcomers.back()->received();
    EXPECT_TRUE(gone->wait_closed(5s));
  }
  // Then the newcomers themselves, idle after their answers, oldest first.
  EXPECT_EQ(curl({}, s.url("/")).status, 200);
  EXPECT_TRUE(newcomers.front()->wait_closed(5s));
  EXPECT_EQ(silent.received(), "");
  EXPECT_EQ(half_head.received(), "");
  EXPECT_EQ(kept_alive.received(), answered);
  EXPECT_EQ(half_body.received(), "");
  EXPECT_EQ(logs.count("HTTP connection limit reached; closing the connection waiting longest for "
                       "a request limit=4"),
            1u);
  EXPECT_EQ(logs.count("refusing new connections"), 0u);
}

// A cap of `cap` connections, each holding its place `least_hold`, and no
// deadline that closes a silent connection during a test.
ConnectionLimits cap_without_deadlines(std::size_t cap, std::chrono::milliseconds least_hold) {
  ConnectionLimits limits;
  limits.max_connections = cap;
  limits.least_hold = least_hold;
  limits.first_byte_timeout = 60s;
  limits.head_timeout = 60s;
  return limits;
}

// A newcomer at the cap waits in the listen backlog until the connection
// waiting longest has held its place for the least hold: then that one gives
// way and the newcomer is served. The other keeps its place meanwhile.
TEST(HttpConnectionCap, ANewConnectionHoldsItsPlaceForTheLeastHold) {
  const ConnectionLimits limits = cap_without_deadlines(2, 800ms);
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  const auto start = Clock::now();
  RawClient first(s.port());
  RawClient second(s.port());
  RawClient newcomer(s.port());
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(newcomer.read_until(has_whole_answer));
  const auto answered_after = Clock::now() - start;
  EXPECT_TRUE(newcomer.received().starts_with("HTTP/1.1 200 OK\r\n")) << newcomer.received();
  EXPECT_GE(answered_after, limits.least_hold);
  EXPECT_TRUE(first.wait_closed(5s));
  EXPECT_FALSE(second.wait_closed(200ms));
}

// Sockets that send nothing, reopened as soon as they are closed, keep the
// server at its cap. A client that is slow to send its request after its
// connect (here 100 ms, as on a loaded machine) is still served every time:
// once accepted it holds its place. With no least hold the flood pushes it
// out before its request arrives.
TEST(HttpConnectionCap, ASlowClientIsServedWhileSilentSocketsFloodTheCap) {
  const ConnectionLimits limits = cap_without_deadlines(8, 400ms);
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  kelvarin_testsupport::SilentFlood flood(static_cast<std::uint16_t>(s.port()), 12);
  // The flood has reached the cap: silent sockets are being pushed out.
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return flood.reopened() > 0; }));
  for (int i = 0; i < 5; ++i) {
    RawClient slow(s.port());
    ASSERT_TRUE(slow.connected()) << i;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(slow.send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << i;
    slow.read_until(has_whole_answer);
    EXPECT_TRUE(slow.received().starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << slow.received();
  }
}

// When every place is taken by a connection being served (event streams
// here), a new connection is answered 503 and closed at once, with one
// warning however many are refused; once a connection ends, the next one
// is served.
TEST(HttpConnectionCap, WhenEveryConnectionIsServedANewOneIsRefusedAtOnce) {
  LogCapture logs;
  ConnectionLimits limits;
  limits.max_connections = 3;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  std::vector<std::unique_ptr<CurlStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<CurlStream>(
        std::vector<std::string>{"-H", "Authorization: Bearer " + std::string(kToken)},
        s.url("/api/v1/events")));
    ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return streams.back()->head_complete(); }));
  }
  for (int i = 0; i < 2; ++i) {
    RawClient refused(s.port());
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.wait_closed(20s)) << i;
    EXPECT_EQ(refused.received(),
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
        << i;
  }
  // A client that sent its request before it was refused still gets the
  // answer.
  auto busy = curl({}, s.url("/"));
  EXPECT_EQ(busy.status, 503) << busy.error;
  EXPECT_EQ(logs.count("HTTP connection limit reached; refusing new connections limit=3"), 1u);
  for (const auto& stream : streams) EXPECT_FALSE(stream->exit_status().has_value());

  streams.front().reset();
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return curl({}, s.url("/")).status == 200; }));
  EXPECT_EQ(logs.count("HTTP connections below the limit again refused="), 1u);
}

// A new connection that sends nothing is closed after the first-byte
// timeout, well before its head deadline; one whose first byte came in time
// has the rest of the head deadline from its accept.
TEST(HttpDeadlines, ANewConnectionMustSendItsFirstByteSoon) {
  ConnectionLimits limits;
  limits.first_byte_timeout = 300ms;
  limits.head_timeout = 1500ms;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  const auto start = Clock::now();
  RawClient silent(s.port());
  RawClient slow_head(s.port());
  ASSERT_TRUE(slow_head.send("GET / HT"));
  ASSERT_TRUE(silent.wait_closed());
  const auto silent_closed = Clock::now() - start;
  EXPECT_GE(silent_closed, limits.first_byte_timeout);
  EXPECT_LT(silent_closed, limits.head_timeout);
  ASSERT_TRUE(slow_head.wait_closed());
  const auto head_closed = Clock::now() - start;
  EXPECT_GE(head_closed, limits.head_timeout);
  EXPECT_LT(head_closed, limits.head_timeout + limits.first_byte_timeout + 1s);
  EXPECT_EQ(silent.received(), "");
  EXPECT_EQ(slow_head.received(), "");
  EXPECT_EQ(curl({}, s.url("/")).status, 200);
}

// The file descriptors the process holds right now, by number.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  return fds;
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#define CHILD_CHECK(cond)                                      \
  do {                                                         \
    if (!(cond)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #cond); \
      return 1;                                                \
    }                                                          \
  } while (0)

// With no descriptor left, accepting fails: the server pauses between
// tries instead of spinning, logs the outage once, and serves again as soon
// as descriptors are free. The server runs in a child process whose
// open-file table the test fills; the connections come from this process.
TEST(HttpAccept, NoFreeDescriptorIsAnOutageLoggedOnceAndOutlived) {
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    auto scenario = [&]() -> int {
      LogCapture logs;
      ConnectionLimits limits;
      limits.max_connections = 1000;  // the descriptors run out first
      Served s(kToken, nullptr, false, limits);
      CHILD_CHECK(s.listening());
      rlimit before{};
      CHILD_CHECK(::getrlimit(RLIMIT_NOFILE, &before) == 0);
      // Take every descriptor number below a limit just above those open.
      const auto fds = open_descriptors();
      const int highest = *std::max_element(fds.begin(), fds.end());
      rlimit squeezed{static_cast<rlim_t>(highest + 1), before.rlim_max};
      CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &squeezed) == 0);
      std::vector<int> fillers;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      CHILD_CHECK(errno == EMFILE);
      const int port = s.port();
      CHILD_CHECK(::write(to_parent[1], &port, sizeof(port)) == sizeof(port));
      char go = 0;
      CHILD_CHECK(::read(to_child[0], &go, 1) == 1);  // the parent's connections wait
      CHILD_CHECK(kelvarin_testsupport::wait_until(
          [&] { return logs.contains("Failed to accept connection error=Too many open files"); }));
      const double cpu_before = cpu_seconds();
      std::this_thread::sleep_for(1s);
      const double cpu_used = cpu_seconds() - cpu_before;
      std::fprintf(stderr, "cpu during the outage: %.3f s\n", cpu_used);
      CHILD_CHECK(cpu_used < 0.2);
      for (int fd : fillers) ::close(fd);
      CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &before) == 0);
      CHILD_CHECK(kelvarin_testsupport::wait_until(
          [&] { return logs.contains("Accepting connections again failures="); }));
      CHILD_CHECK(logs.count("Failed to accept connection") == 1);
      return 0;
    };
    ::_exit(scenario());
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  int port = 0;
  ASSERT_EQ(::read(to_parent[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  // Connections the server cannot take yet: they wait in its backlog.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<RawClient>(port));
  ASSERT_TRUE(waiting.back()->connected());
  ASSERT_TRUE(waiting.back()->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  // Answered once descriptors are free again.
  EXPECT_TRUE(waiting.back()->wait_closed(30s));
  EXPECT_TRUE(waiting.back()->received().starts_with("HTTP/1.1 200 OK\r\n"))
      << waiting.back()->received();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(to_child[1]);
  ::close(to_parent[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A failing connection's text is cut short in its log line, and many
// failures in a row give one line per interval.
TEST(HttpServerFailures, AFailureLineIsCutAndRepeatsAreHeldBack) {
  LogCapture logs(spdlog::level::warn);
  Served s(kToken, nullptr, true);
  ASSERT_TRUE(s.listening());
  s.on_loop([&] {
    dynamic_cast<served::ThrowingHealthService&>(s.service()).message =
        "health exploded\n" + std::string(10000, 'x');
  });
  for (int i = 0; i < 5; ++i) {
    auto failed =
        curl({"-X", "POST", "-H", "Authorization: Bearer " + std::string(kToken), "-H",
              "Content-Type: application/json", "--data-binary", R"({"method":"health"})"},
             s.url("/api/v1/rpc"));
    EXPECT_EQ(failed.status, 0);
  }
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return logs.count("HTTP connection task failed") == 1; }));
  // The others come later than the first (the connections end on the
  // loop), so give them the time to be written if they were going to be.
  EXPECT_EQ(curl({}, s.url("/")).status, 200);
  const auto lines = logs.lines();
  std::vector<std::string> failures;
  for (const auto& line : lines) {
    if (line.find("HTTP connection task failed") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("error=health exploded\\nxxx"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find(" …(10016 bytes)"), std::string::npos) << failures[0];
  EXPECT_LT(failures[0].size(), 400u);
}

}  // namespace
}  // namespace kelvarin_http
