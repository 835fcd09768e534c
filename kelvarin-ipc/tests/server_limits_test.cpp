// What clients can make the server hold and log, with small limits so that
// every bound is reached in a moment: connections per user and in all, the
// shared budget for request text and the deadline of a line that draws on
// it, lines in flight for a client that does not read its replies, and the
// warnings a client can repeat.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "as_other_user.h"
#include "kelvarin_ipc/request_rules.h"
#include "kelvarin_ipc/server.h"
#include "kelvarin_testsupport/ipc_harness.h"
#include "kelvarin_testsupport/line_client.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/runtime/task.h"
#include "protocol_lines.h"

namespace kelvarin_ipc::server {
namespace {

using namespace std::chrono_literals;
using kelvarin_testsupport::LineClient;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::wait_until;

// A server with the given limits on its own loop thread, and a main loop
// that applies the request rules (30 requests per second) with the test
// support's stub dispatcher and counts what it receives.
class LimitedServer {
 public:
  LimitedServer(const std::filesystem::path& socket_path, ServerLimits limits) {
    thread_ = std::thread([this] {
      auto work = boost::asio::make_work_guard(io_);
      io_.run();
    });
    on_loop([&] {
      server_ = std::make_unique<IpcServer>(io_.get_executor(), socket_path, limits);
      started_ = server_->start().has_value();
      if (!started_) return 0;
      kelvarin_util::runtime::spawn(
          io_.get_executor(), "ipc accept",
          [](IpcServer& s) -> boost::asio::awaitable<void> { (void)co_await s.run(); }(*server_));
      kelvarin_util::runtime::spawn(io_.get_executor(), "test main loop",
                                    main_loop(this, std::move(*server_->take_message_receiver())));
      return 0;
    });
  }
  ~LimitedServer() {
    on_loop([&] {
      server_.reset();
      return 0;
    });
    io_.stop();
    thread_.join();
  }

  bool started() const { return started_; }
  std::size_t connected() const { return connected_; }
  std::size_t disconnected() const { return disconnected_; }
  std::size_t handled() const { return handled_; }
  std::size_t client_count() {
    return on_loop([&] { return server_->client_count(); });
  }
  std::vector<ConnectionsRefused> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  std::size_t budget_used() {
    return on_loop([&] { return server_->line_budget_used(); });
  }

  template <typename F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  static boost::asio::awaitable<void> main_loop(LimitedServer* self, MessageReceiver rx) {
    kelvarin_util::rate_limit::RateLimiter limiter(30, kelvarin_util::time::Duration{1, 0});
    request_rules::Dispatcher dispatch =
        [](std::string method,
           nlohmann::json params) -> boost::asio::awaitable<request_rules::DispatchResult> {
      co_return kelvarin_testsupport::stub_dispatch(method, params);
    };
    while (auto message = co_await rx.receive()) {
      if (std::holds_alternative<ClientConnected>(*message)) {
        ++self->connected_;
      } else if (auto* gone = std::get_if<ClientDisconnected>(&*message)) {
        limiter.remove_client(gone->client_id);
        ++self->disconnected_;
      } else if (auto* refused = std::get_if<ConnectionsRefused>(&*message)) {
        std::lock_guard lock(self->mutex_);
        self->refusals_.push_back(*refused);
      } else {
        auto& r = std::get<ClientRequest>(*message);
        co_await request_rules::handle_request(*self->server_, limiter, r.client_id,
                                               std::move(r.request), dispatch);
        ++self->handled_;
      }
    }
  }

  boost::asio::io_context io_;
  std::thread thread_;
  std::unique_ptr<IpcServer> server_;
  bool started_ = false;
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::size_t> disconnected_{0};
  std::atomic<std::size_t> handled_{0};
  std::mutex mutex_;
  std::vector<ConnectionsRefused> refusals_;
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return dir_.path() / "run" / "kelvarind.sock"; }
  TempDir dir_;
};

// A client of `uid` (this process's own when absent).
std::unique_ptr<LineClient> client_of(const std::filesystem::path& path, std::optional<uid_t> uid) {
  if (!uid) return std::make_unique<LineClient>(path);
  auto made = LineClient::connect_as(path, *uid, 1);
  return made.empty() ? nullptr : std::move(made.front());
}

// Clients that have been answered keep their places: over a cap a newcomer
// is closed at once. The cap in all does not hold root back.
TEST_F(ServerLimitsTest, ConnectionsOverACapAreClosedAtOnceAndNeverAnnounced) {
  struct Case {
    const char* name;
    std::size_t per_uid;
    std::size_t in_all;
    std::optional<uid_t> uid;
    const char* warning;
  };
  const Case cases[] = {
      {"per user", 3, 100, std::nullopt,
       "Too many connections from one user, connection refused uid=Some(0) "
       "limit=3"},
      {"in all", 100, 3, 65534, "Too many connections, connection refused uid=Some(65534) limit=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid && ::geteuid() != 0) {
      std::cout << "[ skipped  ] " << c.name << ": needs root to connect as another user\n";
      continue;
    }
    LogCapture logs;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0750);  // group 0 reaches the socket
    const auto path = dir.path() / "s.sock";
    LimitedServer server(path,
                         ServerLimits{.max_clients = c.in_all, .max_clients_per_uid = c.per_uid});
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<LineClient>> admitted;
    for (int i = 0; i < 3; ++i) {
      admitted.push_back(client_of(path, c.uid));
      ASSERT_TRUE(admitted.back());
      admitted.back()->send_line(request(1));
      EXPECT_EQ(admitted.back()->read_line(), ok_line(1));
    }
    for (int i = 0; i < 5; ++i) {
      auto refused = client_of(path, c.uid);
      ASSERT_TRUE(refused);
      EXPECT_TRUE(refused->wait_for_eof());
    }
    EXPECT_EQ(server.connected(), 3u);
    // One warning for the five, the rest held back for the next one.
    EXPECT_EQ(logs.count("connection refused"), 1u);
    EXPECT_TRUE(logs.contains(c.warning)) << logs.count("connection refused");
    if (c.uid) {
      // Root is not held to the cap in all.
      LineClient root(path);
      root.send_line(request(4));
      EXPECT_EQ(root.read_line(), ok_line(4));
    }

    // Once one has gone, there is room again.
    admitted.pop_back();
    ASSERT_TRUE(wait_until([&] { return server.disconnected() == (c.uid ? 2u : 1u); }));
    auto later = client_of(path, c.uid);
    ASSERT_TRUE(later);
    later->send_line(request(2));
    EXPECT_EQ(later->read_line(), ok_line(2));
    for (auto& a : admitted) {
      a->send_line(request(3));
      EXPECT_EQ(a->read_line(), ok_line(3));
    }
  }
}

// At the cap, a newcomer takes the place of the oldest connection that was
// never answered and has nothing in flight: a silent one, then one that
// sent only a line that is not a request. Answered clients and
// subscribers keep theirs; the request of a connection still waiting for
// its answer is not lost. The silent one never spoke: the main loop never
// heard of it.
TEST_F(ServerLimitsTest, ANewConnectionTakesThePlaceOfTheOldestThatNeverMadeARequest) {
  LogCapture logs;
  LimitedServer server(socket_path(), ServerLimits{.max_clients_per_uid = 4});
  ASSERT_TRUE(server.started());
  LineClient answered(socket_path());
  answered.send_line(request(1));
  ASSERT_EQ(answered.read_line(), ok_line(1));
  LineClient subscribed(socket_path());
  subscribed.send_line(request(2, "subscribe_events"));
  ASSERT_EQ(subscribed.read_line(), ok_line(2));
  LineClient silent(socket_path());
  LineClient babbler(socket_path());
  babbler.send_line("not a request");
  ASSERT_TRUE(wait_until([&] { return server.handled() == 3; }));

  LineClient first(socket_path());
  EXPECT_TRUE(silent.wait_for_eof());
  first.send_line(request(3));
  EXPECT_EQ(first.read_line(), ok_line(3));
  LineClient second(socket_path());
  EXPECT_TRUE(babbler.wait_for_eof());
  second.send_line(request(4));
  EXPECT_EQ(second.read_line(), ok_line(4));
  // Now every place is an answered client's.
  LineClient third(socket_path());
  EXPECT_TRUE(third.wait_for_eof());
  for (auto* c : {&answered, &subscribed, &first, &second}) {
    c->send_line(request(5));
    EXPECT_EQ(c->read_line(), ok_line(5));
  }
  EXPECT_TRUE(wait_until([&] { return server.disconnected() == 1; }));  // the babbler
  EXPECT_EQ(server.connected(), 5u);
  EXPECT_EQ(logs.count("Client connected"), 5u);
  EXPECT_TRUE(
      logs.contains("Too many connections from one user, oldest connection that never made "
                    "a request closed uid=Some(0) limit=4"));
}

// A connection is announced when it first sends a line, right before it:
// one that only connects and closes, or stays silent, or sends only blank
// lines or half a line, is never a client of the main loop, and below the
// caps nothing closes it. One that speaks late is answered.
TEST_F(ServerLimitsTest, OnlyAConnectionThatSpeaksIsAnnouncedAndSilenceIsNotCutShort) {
  LogCapture logs;
  LimitedServer server(socket_path(), ServerLimits{});
  ASSERT_TRUE(server.started());
  for (int i = 0; i < 20; ++i) LineClient(socket_path()).close();
  LineClient silent(socket_path());
  LineClient half(socket_path());
  half.send(R"({"request_id":1,)");
  LineClient blank(socket_path());
  blank.send("\n\n");
  ASSERT_TRUE(wait_until([&] { return server.client_count() == 3; }));
  EXPECT_EQ(server.connected(), 0u);

  // Late, but answered; the others are still open.
  std::this_thread::sleep_for(1500ms);
  silent.send_line(request(1));
  EXPECT_EQ(silent.read_line(), ok_line(1));
  half.send(R"("api_version":1,"method":"ping"})"
            "\n");
  EXPECT_EQ(half.read_line(), ok_line(1));
  EXPECT_FALSE(blank.wait_for_eof(200ms));
  EXPECT_EQ(server.connected(), 2u);
  EXPECT_EQ(server.disconnected(), 0u);
  EXPECT_EQ(logs.count("Client connected"), 2u);
  blank.close();
  ASSERT_TRUE(wait_until([&] { return server.client_count() == 2; }));
  EXPECT_EQ(server.disconnected(), 0u);
}

// New connections of one user beyond its budget are closed right after
// their accept, unannounced and without a place: one warning for them all,
// and one ConnectionsRefused per stretch with their count. Other users, and
// the user's own clients already connected, are not touched, and once the
// budget has filled again the user connects again.
TEST_F(ServerLimitsTest, NewConnectionsOverTheBudgetAreClosedAndSummedUpPerStretch) {
  LogCapture logs;
  LimitedServer server(socket_path(), ServerLimits{.connection_burst = 4,
                                                   .connections_per_second = 2,
                                                   .refusal_quiet = 1s,
                                                   .longest_refusal_stretch = 60s});
  ASSERT_TRUE(server.started());
  LineClient client(socket_path());
  client.send_line(request(1));
  ASSERT_EQ(client.read_line(), ok_line(1));
  // Three more make the burst; a flood follows (a token comes back every
  // half second, so a few of the flood may get through).
  std::vector<std::unique_ptr<LineClient>> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(std::make_unique<LineClient>(socket_path()));
  std::vector<std::unique_ptr<LineClient>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<LineClient>(socket_path()));
  client.send_line(request(2));
  EXPECT_EQ(client.read_line(), ok_line(2));

  ASSERT_TRUE(wait_until([&] { return !server.refusals().empty(); }));
  std::size_t closed = 0;
  for (auto& c : flood) closed += c->wait_for_eof(50ms) ? 1 : 0;
  EXPECT_GE(closed, 150u);
  for (auto& k : kept) EXPECT_FALSE(k->wait_for_eof(0ms));
  const auto refusals = server.refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].uid, std::optional<std::uint32_t>(::geteuid()));
  EXPECT_EQ(refusals[0].count, closed);
  EXPECT_EQ(logs.count("Too many new connections from one user, connection refused uid=Some(" +
                       std::to_string(::geteuid()) + ") burst=4 per_second=2"),
            1u);
  EXPECT_EQ(server.connected(), 1u);  // the client that spoke

  // Refilled (the stretch ended a second after the flood), the user
  // connects again; the next flood is a new stretch.
  LineClient again(socket_path());
  again.send_line(request(3));
  EXPECT_EQ(again.read_line(), ok_line(3));
  for (int i = 0; i < 20; ++i) LineClient(socket_path()).close();
  ASSERT_TRUE(wait_until([&] { return server.refusals().size() == 2; }));
  EXPECT_GE(server.refusals()[1].count, 10u);
}

TEST_F(ServerLimitsTest, AnotherUserIsNotCountedWithRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ::chmod(dir_.path().c_str(), 0755);
  LimitedServer server(socket_path(), ServerLimits{.max_clients_per_uid = 2});
  ASSERT_TRUE(server.started());
  ASSERT_EQ(::chown(socket_path().parent_path().c_str(), 0, 65534), 0);
  ASSERT_EQ(::chown(socket_path().c_str(), 0, 65534), 0);
  LineClient a(socket_path());
  LineClient b(socket_path());
  a.send_line(request(1));
  b.send_line(request(1));
  ASSERT_EQ(a.read_line(), ok_line(1));
  ASSERT_EQ(b.read_line(), ok_line(1));
  EXPECT_EQ(exchange_as_nobody(socket_path(), request(5)), ok_line(5));
  LineClient third_root(socket_path());
  EXPECT_TRUE(third_root.wait_for_eof());
}

// The server's own user's connections from its descendants (as the
// daemon's launched programs are) are counted apart from that user's
// administrators' (this process's own), for the cap and for the budget of
// new connections: programs holding all their places, or spending all their
// budget, keep no administrator out, and the other way round.
TEST_F(ServerLimitsTest, AUsersProgramsAreCountedApartFromItsAdministrators) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect from a child (connect_as)";
  LogCapture logs;
  LimitedServer server(socket_path(), ServerLimits{.max_clients_per_uid = 3,
                                                   .connection_burst = 6,
                                                   .connections_per_second = 0.05});
  ASSERT_TRUE(server.started());
  const uid_t self = ::geteuid();
  auto answered = [](LineClient& c, std::uint64_t id) {
    if (!c.try_send(request(id) + "\n")) return false;
    return c.read_line(5s) == ok_line(id);
  };
  // The programs take their three places. (connect_as's child may have
  // ended by the accept: a peer of unknown lineage counts with the programs.)
  auto programs = LineClient::connect_as(socket_path(), self, 3);
  ASSERT_EQ(programs.size(), 3u);
  for (auto& p : programs) EXPECT_TRUE(answered(*p, 1));
  auto fourth = LineClient::connect_as(socket_path(), self, 1);
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_TRUE(fourth.front()->wait_for_eof());
  EXPECT_TRUE(logs.contains("Too many connections from one user, connection refused uid=Some(" +
                            std::to_string(self) + ") launched=true limit=3"));
  // The administrator has three of his own, and then his own cap.
  std::vector<std::unique_ptr<LineClient>> admins;
  for (int i = 0; i < 3; ++i) {
    admins.push_back(std::make_unique<LineClient>(socket_path()));
    EXPECT_TRUE(answered(*admins.back(), 2)) << i;
  }
  LineClient over(socket_path());
  EXPECT_TRUE(over.wait_for_eof());

  // The programs go; their connect-and-close loop spends what is left of
  // their budget (6, three used), not the administrator's (three used).
  programs.clear();
  fourth.clear();
  admins.pop_back();
  ASSERT_TRUE(wait_until([&] { return server.client_count() == 2; }));
  auto loop = LineClient::connect_as(socket_path(), self, 40);
  ASSERT_EQ(loop.size(), 40u);
  // Three are let in (silent, they stay open), the rest closed at once (a
  // token may come back meanwhile).
  EXPECT_TRUE(wait_until([&] {
    std::size_t closed = 0;
    for (auto& c : loop) closed += c->wait_for_eof(20ms) ? 1 : 0;
    return closed >= 36;
  }));
  loop.clear();
  EXPECT_TRUE(logs.contains("Too many new connections from one user, connection refused uid=Some(" +
                            std::to_string(self) + ") launched=true"));
  LineClient admin(socket_path());
  EXPECT_TRUE(answered(admin, 3));
  // ... while a program is still refused.
  auto late = LineClient::connect_as(socket_path(), self, 1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(late.front()->wait_for_eof());
}

// Each connection holds 1 KiB of request text on its own; the 64 KiB budget
// is one step, so one large line takes all of it.
ServerLimits small_budget() {
  return ServerLimits{
      .free_line_bytes = 1024, .line_budget_bytes = 64 * 1024, .long_line_deadline = 3000ms};
}

TEST_F(ServerLimitsTest, LargeLinesWaitForTheSharedBudgetSmallOnesDoNot) {
  LimitedServer server(socket_path(), small_budget());
  ASSERT_TRUE(server.started());
  // A half line within its connection's own allowance: no deadline.
  LineClient idle(socket_path());
  idle.send(R"({"request_id":9,)");

  LineClient hog(socket_path());
  hog.send(request(1) + std::string(60 * 1024, ' '));  // not ended yet
  ASSERT_TRUE(wait_until([&] { return server.budget_used() == 64 * 1024; }));

  // A second large line finds the budget empty: it is not read meanwhile.
  LineClient waiter(socket_path());
  waiter.send(request(2) + std::string(10 * 1024, ' ') + "\n");
  EXPECT_EQ(waiter.read_line(300ms), std::nullopt);
  // Small requests go through on every connection's own allowance.
  LineClient other(socket_path());
  other.send_line(request(3));
  EXPECT_EQ(other.read_line(), ok_line(3));

  // The first line ends: its bytes go back and the waiting line is read.
  hog.send("\n");
  EXPECT_EQ(hog.read_line(), ok_line(1));
  EXPECT_EQ(waiter.read_line(), ok_line(2));
  EXPECT_TRUE(wait_until([&] { return server.budget_used() == 0; }));

  // The idle half line is still there, and still ends.
  idle.send(R"("api_version":1,"method":"ping"})"
            "\n");
  EXPECT_EQ(idle.read_line(), ok_line(9));
}

TEST_F(ServerLimitsTest, WaitingLinesGetTheBudgetInTheirTurn) {
  LimitedServer server(socket_path(), small_budget());
  ASSERT_TRUE(server.started());
  LineClient hog(socket_path());
  hog.send(request(1) + std::string(60 * 1024, ' '));
  ASSERT_TRUE(wait_until([&] { return server.budget_used() == 64 * 1024; }));
  // First in line: a line that will not end soon.
  LineClient first(socket_path());
  first.send(request(2) + std::string(10 * 1024, ' '));
  // Second in line: a whole line, which would be done at once.
  LineClient second(socket_path());
  second.send(request(3) + std::string(10 * 1024, ' ') + "\n");
  EXPECT_EQ(second.read_line(200ms), std::nullopt);

  hog.send("\n");
  EXPECT_EQ(hog.read_line(), ok_line(1));
  // The budget went to the first in line, although the second could have
  // used it at once.
  EXPECT_EQ(second.read_line(300ms), std::nullopt);
  first.send("\n");
  EXPECT_EQ(first.read_line(), ok_line(2));
  EXPECT_EQ(second.read_line(), ok_line(3));
}

TEST_F(ServerLimitsTest, ALineHoldingTheBudgetPastItsDeadlineEndsTheConnection) {
  LogCapture logs;
  LimitedServer server(socket_path(), small_budget());
  ASSERT_TRUE(server.started());
  LineClient idle(socket_path());
  idle.send(R"({"request_id":9,)");
  LineClient stalled(socket_path());
  stalled.send_line(request(1));
  EXPECT_EQ(stalled.read_line(), ok_line(1));
  stalled.send(std::string(20 * 1024, ' '));  // a second line, never ended
  ASSERT_TRUE(wait_until([&] { return server.budget_used() > 0; }));

  EXPECT_TRUE(stalled.wait_for_eof());
  EXPECT_TRUE(wait_until([&] { return server.disconnected() == 1; }));
  EXPECT_EQ(server.budget_used(), 0u);
  // Said once; the whole line is in ClientWarningLines.
  EXPECT_EQ(logs.count("Request line not finished in time, closing connection"), 1u);
  // The idle half line, older than that deadline but within its own
  // allowance, was left alone.
  idle.send(R"("api_version":1,"method":"ping"})"
            "\n");
  EXPECT_EQ(idle.read_line(), ok_line(9));
}

TEST_F(ServerLimitsTest, AClientThatDoesNotReadItsRepliesStopsBeingRead) {
  LimitedServer server(socket_path(), ServerLimits{.max_pending_lines = 4});
  ASSERT_TRUE(server.started());
  LineClient c(socket_path());
  // Requests without reading a reply, until the server takes no more: the
  // socket stays full for half a second.
  const std::string line = request(1) + "\n";
  std::size_t sent = 0;
  bool blocked = false;
  while (!blocked && sent < 200000) {
    ssize_t n = ::send(c.fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{c.fd(), POLLOUT, 0};
      blocked = ::poll(&p, 1, 500) == 0;
      continue;
    }
    ASSERT_EQ(n, static_cast<ssize_t>(line.size())) << std::strerror(errno);
    ++sent;
  }
  // The server stopped reading once four lines were in flight, instead of
  // queueing replies the client does not take.
  ASSERT_TRUE(blocked) << "the server read " << sent << " lines without a reply being taken";
  EXPECT_LT(server.handled(), sent);
  // Reading the replies lets it go on; nothing was lost.
  for (std::size_t i = 0; i < sent; ++i) {
    auto reply = c.read_line();
    ASSERT_TRUE(reply.has_value()) << i << " of " << sent;
  }
  // (The test's main loop counts a request once its reply is on its way.)
  EXPECT_TRUE(wait_until([&] { return server.handled() == sent; })) << server.handled();
}

TEST_F(ServerLimitsTest, InvalidRequestWarningsOfAConnectionAreThrottledAndCut) {
  LogCapture logs;
  LimitedServer server(socket_path(), ServerLimits{});
  ASSERT_TRUE(server.started());
  {
    LineClient c(socket_path());
    const std::string id_text(4000, 'x');
    for (int i = 0; i < 50; ++i) {
      c.send_line(R"({"request_id":")" + id_text + R"(","api_version":1,"method":"ping"})");
    }
    c.send_line(request(1));
    EXPECT_TRUE(c.read_line().has_value());  // all 51 lines were handled
    LineClient other(socket_path());
    other.send_line("not json");
    other.send_line(request(1));
    EXPECT_EQ(other.read_line(), ok_line(1));
  }
  ASSERT_TRUE(wait_until([&] { return server.disconnected() == 2; }));
  // One warning per connection, then the count held back when it leaves.
  EXPECT_EQ(logs.count("Invalid request client_id="), 2u);
  EXPECT_EQ(logs.count("Invalid request warnings suppressed client_id="), 1u);
  EXPECT_TRUE(logs.contains("suppressed=49"));
  for (const auto& line : logs.lines()) {
    if (line.find("Invalid request client_id=") == std::string::npos) continue;
    EXPECT_LT(line.size(), 500u) << line;
    if (line.find("xxx") != std::string::npos) {
      EXPECT_TRUE(line.ends_with(" bytes)")) << line;  // the cut is marked
    }
  }
}

// The warning lines a client can make the server write, whole: a small
// exchange on one connection, and the one line it leaves once the
// connection has ended. The connection caps have their own table above.
TEST_F(ServerLimitsTest, ClientWarningLines) {
  const std::string w = "warning [kelvarin_ipc::server] ";
  struct Case {
    std::string what;
    ServerLimits limits;
    std::function<void(LineClient&)> happen;
    std::string line;  // "<id>" stands for the connection's client id
  };
  const Case cases[] = {
      {"a line over the limit", ServerLimits{},
       [](LineClient& c) {
         c.send_line(request(1));  // a client, announced with its id
         EXPECT_EQ(c.read_line(), ok_line(1));
         c.send(std::string(kMaxLineBytes + 1, ' '));
         EXPECT_TRUE(c.wait_for_eof());
       },
       w + "Request line too long, closing connection client_id=<id> limit=1048576"},
      {"a line that holds the budget past its deadline",
       ServerLimits{
           .free_line_bytes = 1024, .line_budget_bytes = 64 * 1024, .long_line_deadline = 200ms},
       [](LineClient& c) {
         c.send_line(request(1));
         EXPECT_EQ(c.read_line(), ok_line(1));
         c.send(std::string(20 * 1024, ' '));
         EXPECT_TRUE(c.wait_for_eof());
       },
       w + "Request line not finished in time, closing connection client_id=<id> "
           "deadline_ms=200"},
      {"a request that is no object", ServerLimits{},
       [](LineClient& c) {
         c.send_line("[]");
         c.send_line(request(1));
         EXPECT_EQ(c.read_line(), ok_line(1));
       },
       w + "Invalid request client_id=<id> error=invalid length 0, expected struct Request with 4 "
           "elements"},
      {"warnings held back until the client leaves", ServerLimits{},
       [](LineClient& c) {
         for (int i = 0; i < 3; ++i) c.send_line("[]");
         c.send_line(request(1));
         EXPECT_EQ(c.read_line(), ok_line(1));
       },
       w + "Invalid request warnings suppressed client_id=<id> suppressed=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    TempDir dir;
    const auto path = dir.path() / "s.sock";
    LimitedServer server(path, c.limits);
    ASSERT_TRUE(server.started());
    {
      LineClient client(path);
      c.happen(client);
    }
    ASSERT_TRUE(wait_until([&] { return server.disconnected() == 1; }));
    // The client id, from the line that announced the connection.
    std::string id;
    const std::string connected = "Client connected client_id=";
    for (const auto& l : logs.lines()) {
      if (auto at = l.find(connected); at != std::string::npos) {
        at += connected.size();
        id = l.substr(at, l.find(' ', at) - at);
      }
    }
    ASSERT_FALSE(id.empty()) << ::testing::PrintToString(logs.lines());
    std::string line = c.line;
    line.replace(line.find("<id>"), 4, id);
    EXPECT_EQ(logs.count(line), 1u) << ::testing::PrintToString(logs.lines());
  }
}

}  // namespace
}  // namespace kelvarin_ipc::server
