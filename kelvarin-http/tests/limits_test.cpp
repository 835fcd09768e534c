// What one client can make the server hold, and for how long: deadlines for
// a request head, a body and an idle keep-alive connection (the event
// stream exempt), the connection cap, a failing accept, and what a log line
// may carry. The server runs in process with short limits, over real TCP
// connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_http/server.h"
#include "kelvarin_http/web_assets.h"
#include "kelvarin_testsupport/connection_flood.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/log_capture.h"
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

// One raw TCP connection to the server, driven byte by byte, from
// `source` (any of 127.0.0.0/8: another peer), with a receive buffer of
// `receive_buffer` bytes when not 0.
class RawClient {
 public:
  explicit RawClient(int port, const char* source = "127.0.0.1", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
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
  int fd() const { return fd_; }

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

// The request of an authorised ping, kept alive.
std::string authorised_ping() {
  return "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"method\":\"ping\"}";
}

// The largest of the console's files: its path as a request asks for it.
std::string largest_console_file() {
  const web_assets::Asset* largest = nullptr;
  for (const auto& a : web_assets::Assets::embedded().records()) {
    if (!largest || a.bytes.size() > largest->bytes.size()) largest = &a;
  }
  return "/" + std::string(largest->path);
}

// At the cap a new connection takes the place of the oldest connection
// without a valid token, whatever it is doing (silent, half a head, idle
// between requests, reading past a body nobody needs, being sent a console
// file it does not read): that one is closed without an answer, and the
// new one is served. The authorised connection, the oldest of all, keeps
// its place throughout. One warning for the episode.
TEST(HttpConnectionCap, AtTheCapTheOldestUnauthorisedConnectionGivesWay) {
  LogCapture logs;
  ConnectionLimits limits;
  limits.max_connections = 6;
  limits.first_byte_timeout = 60s;  // none of them is cut by a deadline here
  limits.head_timeout = 60s;
  limits.body_timeout = 60s;
  limits.public_send_grace = 60s;
  limits.wait_for_data = false;  // accepted in the order they connect, the silent one too
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  RawClient authorised(s.port());
  ASSERT_TRUE(authorised.send(authorised_ping()));
  ASSERT_TRUE(authorised.read_until(has_whole_answer));
  RawClient silent(s.port());
  RawClient half_head(s.port());
  ASSERT_TRUE(half_head.send("GET / HT"));
  RawClient kept_alive(s.port());
  ASSERT_TRUE(kept_alive.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept_alive.read_until(has_whole_answer));
  const std::string answered = kept_alive.received();
  RawClient half_body(s.port());
  ASSERT_TRUE(half_body.send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  RawClient reader(s.port(), "127.0.0.1", 4096);
  ASSERT_TRUE(reader.send("GET " + largest_console_file() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Each newcomer takes one place and stays; they go in the order of their
  // accepts.
  RawClient* order[] = {&silent, &half_head, &kept_alive, &half_body, &reader};
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (auto* gone : order) {
    newcomers.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(newcomers.back()->send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(newcomers.back()->read_until(has_whole_answer));
    EXPECT_TRUE(newcomers.back()->received().starts_with("HTTP/1.1 200 OK\r\n"))
        << newcomers.back()->received();
    EXPECT_TRUE(gone->wait_closed(5s));
  }
  // Then the newcomers themselves, idle after their answers, oldest first;
  // the authorised connection is still served.
  EXPECT_EQ(curl({}, s.url("/")).status, 200);
  EXPECT_TRUE(newcomers.front()->wait_closed(5s));
  const std::size_t before = authorised.received().size();
  ASSERT_TRUE(authorised.send(authorised_ping()));
  EXPECT_TRUE(authorised.read_until([&](const std::string& got) {
    return got.find("\r\n\r\nnull", before) != std::string::npos;
  })) << authorised.received();
  EXPECT_EQ(silent.received(), "");
  EXPECT_EQ(half_head.received(), "");
  EXPECT_EQ(kept_alive.received(), answered);
  EXPECT_EQ(half_body.received(), "");
  EXPECT_EQ(logs.count("HTTP connection limit reached; closing the oldest connection without a "
                       "valid token limit=6"),
            1u);
  EXPECT_EQ(logs.count("refusing new connections"), 0u);
}

// A cap of `cap` connections, and no deadline that closes a silent
// connection during a test; connections are accepted as they connect.
ConnectionLimits cap_without_deadlines(std::size_t cap) {
  ConnectionLimits limits;
  limits.max_connections = cap;
  limits.wait_for_data = false;
  limits.first_byte_timeout = 60s;
  limits.head_timeout = 60s;
  return limits;
}

TEST(HttpPeers, AnIPv4AddressIsOnePeerAndSoIsAnIPv6SlashSixtyFour) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"0.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    const auto a = peer_key(boost::asio::ip::make_address(c.a));
    const auto b = peer_key(boost::asio::ip::make_address(c.b));
    EXPECT_EQ(a == b, c.same) << c.a << " " << c.b;
  }
  EXPECT_EQ(peer_text(peer_key(boost::asio::ip::make_address("::ffff:192.0.2.7"))), "192.0.2.7");
  EXPECT_EQ(peer_text(peer_key(boost::asio::ip::make_address("2001:db8:1:2:3:4:5:6"))),
            "2001:db8:1:2::/64");
  const std::pair<std::size_t, std::size_t> shares[] = {{256, 64}, {100, 25}, {32, 8},
                                                        {16, 8},   {8, 8},    {4, 4}};
  for (const auto& [cap, share] : shares) EXPECT_EQ(peer_share_for(cap), share) << cap;
}

// A peer that holds its share: its new connections are closed as they are
// accepted, without an answer and with one warning for all. Other peers are
// served meanwhile, and a place the peer gives up is its own again.
TEST(HttpPeers, OverItsShareAPeersNewConnectionIsClosedAtOnce) {
  LogCapture logs;
  ConnectionLimits limits = cap_without_deadlines(16);
  limits.peer_share = 3;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
  ASSERT_TRUE(held.back()->send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(held.back()->read_until(has_whole_answer));  // all three are in
  for (const char* request : {"", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
                              "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                              "wrong\r\nContent-Length: 0\r\n\r\n"}) {
    RawClient over(s.port(), "127.0.0.2");
    ASSERT_TRUE(over.connected());
    if (*request != '\0') over.send(request);
    EXPECT_TRUE(over.wait_closed(5s)) << request;
    EXPECT_EQ(over.received(), "") << request;
  }
  EXPECT_EQ(curl({}, s.url("/")).status, 200);
  EXPECT_EQ(logs.count("HTTP peer holds its share of connections; closing its new ones "
                       "peer=127.0.0.2 share=3 closed_before=0"),
            1u);
  EXPECT_EQ(logs.count("HTTP peer holds its share"), 1u);
  for (const auto& h : held) EXPECT_FALSE(h->wait_closed(100ms));

  held.front().reset();
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] {
    RawClient again(s.port(), "127.0.0.2");
    again.send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    again.wait_closed(5s);
    return again.received().starts_with("HTTP/1.1 200 OK\r\n");
  }));
}

// Over its peer's share, a connection whose first bytes are a request with
// a valid token takes the place of the peer's oldest connection without
// one. The server takes a connection only once its first bytes are in, so
// a client that sends its request a moment after its connect is judged by
// it; accepted at its connect, it is closed unheard.
TEST(HttpPeers, OverItsShareAConnectionWithAValidTokenTakesThePlaceOfOneWithout) {
  for (const bool wait_for_data : {true, false}) {
    ConnectionLimits limits = cap_without_deadlines(16);
    limits.peer_share = 2;
    limits.wait_for_data = wait_for_data;
    Served s(kToken, nullptr, false, limits);
    ASSERT_TRUE(s.listening());
    RawClient first(s.port(), "127.0.0.2");
    ASSERT_TRUE(first.send("GET / HT"));
    RawClient second(s.port(), "127.0.0.2");
    ASSERT_TRUE(second.send("GET / HT"));
    std::this_thread::sleep_for(100ms);  // both in
    RawClient with_token(s.port(), "127.0.0.2");
    std::this_thread::sleep_for(300ms);
    with_token.send(authorised_ping());
    with_token.read_until([](const std::string& got) { return got.ends_with("null"); }, 5s);
    if (wait_for_data) {
      EXPECT_TRUE(with_token.received().starts_with("HTTP/1.1 200 OK\r\n"))
          << with_token.received();
      EXPECT_TRUE(first.wait_closed(5s));  // the oldest of the peer gave way
      EXPECT_FALSE(second.wait_closed(100ms));
    } else {
      EXPECT_EQ(with_token.received(), "");
      EXPECT_FALSE(first.wait_closed(100ms));
    }
  }
}

// Over its peer's share, a connection whose head comes in two pieces is
// judged once the head is complete: with a valid token it takes the place
// of the peer's oldest connection without one; without, or when the rest
// never comes within the head deadline, it is closed unheard and the
// peer's connections keep their places.
TEST(HttpPeers, OverItsShareAHeadInTwoPiecesIsJudgedWhenComplete) {
  const std::string first_piece = "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\n";
  auto rest_with = [](const std::string& token) {
    return "Authorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"method\":\"ping\"}";
  };
  struct Case {
    const char* what;
    std::optional<std::string> rest;  // none: never sent
    bool served;
  };
  const Case cases[] = {
      {"a valid token", rest_with(kToken), true},
      {"a wrong token", rest_with("wrong"), false},
      {"the rest never sent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ConnectionLimits limits = cap_without_deadlines(16);
    limits.peer_share = 2;
    limits.wait_for_data = true;  // accepted once its first piece is in
    limits.head_timeout = 1500ms;
    Served s(kToken, nullptr, false, limits);
    ASSERT_TRUE(s.listening());
    RawClient first(s.port(), "127.0.0.2");
    ASSERT_TRUE(first.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(first.read_until(has_whole_answer)) << c.what;
    RawClient second(s.port(), "127.0.0.2");
    ASSERT_TRUE(second.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(second.read_until(has_whole_answer)) << c.what;

    const auto start = Clock::now();
    RawClient split(s.port(), "127.0.0.2");
    ASSERT_TRUE(split.send(first_piece)) << c.what;
    // The rest follows as a segment of its own, after a pause in which the
    // server takes the connection with the first piece alone.
    std::this_thread::sleep_for(300ms);
    if (c.rest) {
      EXPECT_TRUE(split.send(*c.rest)) << c.what;
    }
    if (c.served) {
      EXPECT_TRUE(split.read_until([](const std::string& got) { return got.ends_with("null"); }))
          << c.what << ": " << split.received();
      EXPECT_TRUE(split.received().starts_with("HTTP/1.1 200 OK\r\n")) << c.what;
      EXPECT_TRUE(first.wait_closed(5s)) << c.what;  // the oldest of the peer gave way
      EXPECT_FALSE(second.wait_closed(100ms)) << c.what;
    } else {
      EXPECT_TRUE(split.wait_closed(10s)) << c.what;
      EXPECT_EQ(split.received(), "") << c.what;
      if (!c.rest) {
        EXPECT_GE(Clock::now() - start, limits.head_timeout) << c.what;
      }
      // Logged by the connection's task, a moment after the close.
      EXPECT_TRUE(kelvarin_testsupport::wait_until([&] {
        return logs.count("HTTP peer holds its share of connections") == 1;
      })) << c.what;
      EXPECT_FALSE(first.wait_closed(100ms)) << c.what;
      EXPECT_FALSE(second.wait_closed(100ms)) << c.what;
    }
    EXPECT_EQ(s.on_loop([&] { return s.service().calls.size(); }), c.served ? 1u : 0u) << c.what;
  }
}

// Heads in pieces over the peer's share hold few places, whatever their
// number: beyond the share the peer holds two more, each newcomer closing
// the oldest; other peers are served meanwhile.
TEST(HttpPeers, HeadsInPiecesOverTheShareHoldTwoPlacesAtMost) {
  ConnectionLimits limits = cap_without_deadlines(16);
  limits.peer_share = 2;
  limits.wait_for_data = true;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
    ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost:"));
    // Accepted one after the other.
    std::this_thread::sleep_for(50ms);
  }
  // The share (the first two) and the last two stay; the four between were
  // closed unheard, each when a newer one came.
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_TRUE(clients[i]->wait_closed(5s)) << i;
    EXPECT_EQ(clients[i]->received(), "") << i;
  }
  for (std::size_t i : {0u, 1u, 6u, 7u}) {
    EXPECT_FALSE(clients[i]->wait_closed(100ms)) << i;
  }
  EXPECT_EQ(curl({}, s.url("/")).status, 200);
}

// Sockets from another address that send nothing, reopened as soon as they
// are closed, hold no more than their peer's share. A client that is slow
// to send its request after its connect (here 100 ms, as on a loaded
// machine) is served every time. Without the share the flood fills the cap
// and pushes it out before its request arrives.
TEST(HttpPeers, ASlowClientIsServedWhileAnotherPeerFloods) {
  ConnectionLimits limits = cap_without_deadlines(8);
  limits.peer_share = 4;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  kelvarin_testsupport::ConnectionFlood flood(static_cast<std::uint16_t>(s.port()), 12,
                                              {"127.0.0.2", "", 0});
  // The flood is over its share: its sockets are being closed.
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return flood.reopened() > 100; }));
  for (int i = 0; i < 5; ++i) {
    RawClient slow(s.port());
    ASSERT_TRUE(slow.connected()) << i;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(slow.send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << i;
    slow.read_until(has_whole_answer);
    EXPECT_TRUE(slow.received().starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << slow.received();
  }
  // The flood goes on: the server still stops when asked, on its own.
  const auto stopped = s.stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value());
}

// A console file must go out at the least rate after the grace: a client
// that reads at twice that rate gets all of the largest file; one that
// never reads is cut within seconds.
TEST(HttpDeadlines, APublicResponseGoesOutAtTheLeastRate) {
  ConnectionLimits limits;
  limits.public_send_grace = 500ms;
  limits.public_send_rate = 64 * 1024;
  Served s(kToken, nullptr, false, limits);
  ASSERT_TRUE(s.listening());
  const std::string request = "GET " + largest_console_file() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::size_t size =
      web_assets::Assets::embedded().get(largest_console_file().substr(1))->size();
  ASSERT_GT(size, 128u * 1024);
  {
    RawClient reader(s.port(), "127.0.0.1", 4096);
    ASSERT_TRUE(reader.send(request));
    // 8 KiB every 62 ms: 128 KiB a second.
    const auto start = Clock::now();
    bool whole = false;
    for (int i = 0; !whole && Clock::now() - start < 20s; ++i) {
      std::this_thread::sleep_until(start + i * 62ms);
      const std::size_t want = std::min<std::size_t>(reader.received().size() + 8192, size + 4096);
      reader.read_until([&](const std::string& got) { return got.size() >= want; }, 62ms);
      const auto head_end = reader.received().find("\r\n\r\n");
      whole = head_end != std::string::npos && reader.received().size() >= head_end + 4 + size;
    }
    EXPECT_TRUE(whole) << reader.received().size() << " of " << size;
  }
  {
    const auto start = Clock::now();
    RawClient never(s.port(), "127.0.0.1", 4096);
    ASSERT_TRUE(never.send(request));
    std::this_thread::sleep_for(limits.public_send_grace);
    // Closed by the server: the next read sees the end (it was reset, so
    // what the kernel held is gone too).
    EXPECT_TRUE(kelvarin_testsupport::wait_until(
        [&] {
          pollfd p{never.fd(), POLLRDHUP, 0};
          return ::poll(&p, 1, 0) == 1;
        },
        20s));
    // Due 4.1 s after the request at the least rate; with no such deadline
    // it would stay until the idle timeout (60 s).
    EXPECT_LT(Clock::now() - start, 8s);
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

// How many of this process's descriptors are sockets.
int open_sockets() {
  int sockets = 0;
  for (int fd : open_descriptors()) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        std::filesystem::path("/proc/self/fd") / std::to_string(fd), ec);
    if (!ec && target.string().starts_with("socket:")) ++sockets;
  }
  return sockets;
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
      // The connection that found the server listening is closed first: its descriptor, freed
      // in the middle of the outage, would let one accept through and the next fail again.
      CHILD_CHECK(kelvarin_testsupport::wait_until([] { return open_sockets() == 1; }));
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
      // The limit goes back up first: closing the few fillers under the
      // squeezed limit would let one accept through and the next fail again,
      // a second outage of its own.
      CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &before) == 0);
      for (int fd : fillers) ::close(fd);
      CHILD_CHECK(kelvarin_testsupport::wait_until(
          [&] { return logs.contains("Accepting connections again failures="); }));
      if (logs.count("Failed to accept connection") != 1)
        for (const auto& line : logs.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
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
