/*
 * Tests the IPC server over a Unix socket, end to end. IpcHarness starts a server with its main
 * loop and a clock the test can advance, and LineClient writes raw lines and reads reply lines.
 * Each reply is compared byte for byte with a line built by request and ok_line from
 * protocol_lines.h, or by err_line and event here. The tests cover the exact reply text, a
 * per-client rate limit, malformed input, when a subscription starts and ends, slow subscribers,
 * socket file and directory checks, connect and disconnect notices, roles taken from the peer's
 * uid, and the doorbell that wakes a main loop driven by the server directly.
 */
#include "kelvarin_ipc/server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "as_other_user.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/ipc_harness.h"
#include "kelvarin_testsupport/line_client.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_util/runtime/notifier.h"
#include "protocol_lines.h"

namespace kelvarin_ipc::server {
namespace {

using namespace std::chrono_literals;
using kelvarin_testsupport::IpcHarness;
using kelvarin_testsupport::LineClient;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;

// Joins the parts without escaping them, so code and message must hold no quote or backslash. For
// example, err_line(5, "not_found", "nothing here") gives
// {"request_id":5,"api_version":1,"result":{"err":{"code":"not_found","message":"nothing here"}}},
// with the keys in the order the server writes them.
std::string err_line(std::uint64_t id, const std::string& code, const std::string& message) {
  return R"({"request_id":)" + std::to_string(id) +
         R"(,"api_version":1,"result":{"err":{"code":")" + code + R"(","message":")" + message +
         R"("}}})";
}

// The timestamp is fixed so a line's bytes depend only on seq and pad. The pad adds that many 'x'
// characters to make the line longer: event(3, 2) ends in "seq":3,"pad":"xx"}}.
std::string event(int seq, std::size_t pad = 0) {
  return R"({"api_version":1,"timestamp":"2025-06-01T22:00:00Z","payload":{"type":"test","seq":)" +
         std::to_string(seq) + R"(,"pad":")" + std::string(pad, 'x') + R"("}})";
}

// Returns -1 for a parsed line that has no payload, such as a reply. The parse throws if the line
// is not JSON.
int event_seq(const std::string& line) {
  auto j = nlohmann::json::parse(line);
  return j.contains("payload") ? j["payload"]["seq"].get<int>() : -1;
}

// Each test gets a fresh temporary directory. The socket's "run" subdirectory is not made here, so
// the server or the harness creates it unless a test does.
class ServerTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return dir_.path() / "run" / "kelvarind.sock"; }
  TempDir dir_;
};

TEST_F(ServerTest, AnswersWithTheExactLines) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value()) << h.start_result().error().message();
  LineClient c(socket_path());
  struct Case {
    std::string sent;
    std::string answer;
  };
  // Echo comes back with its keys sorted. The array form [id, version, method] is accepted, and an
  // extra "client" field is ignored. Method names must match in case, and a dispatcher that throws
  // is reported as "internal".
  const std::vector<Case> cases = {
      {request(1, "ping"), ok_line(1)},
      {R"({"request_id":7,"api_version":1,"method":"subscribe_events"})", ok_line(7)},
      {R"({"request_id":2,"api_version":1,"method":"echo","params":{"b":[1,2],"a":"x"}})",
       ok_line(2, R"({"a":"x","b":[1,2]})")},
      {R"([3,1,"ping"])", ok_line(3)},
      {R"({"request_id":4,"api_version":1,"method":"ping","client":"shell"})", ok_line(4)},
      {request(5, "fail"), err_line(5, "not_found", "nothing here")},
      {request(11, "throw"), err_line(11, "internal", "dispatcher broke")},
      {request(6, "Subscribe_events"),
       err_line(6, "method_not_found", "unknown method 'Subscribe_events'")},
      {request(8, "subscribe_events", 2),
       err_line(8, "invalid_request", "unsupported api_version 2 (server speaks 1)")},
      {request(9, "unsubscribe_events"), ok_line(9)},
      // Root and the daemon's own user are Admin: administration goes through.
      {request(10, "logout"), ok_line(10, R"({"called":"logout"})")},
  };
  // Each reply is read before the next request is sent, so a wrong answer is tied to the line that
  // caused it.
  for (const auto& c_ : cases) {
    c.send_line(c_.sent);
    EXPECT_EQ(c.read_line(), c_.answer) << c_.sent;
  }
}

TEST_F(ServerTest, RateLimitRefusesThe31stRequestInASecond) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient c(socket_path());
  LineClient other(socket_path());
  // Thirty requests, refused versions among them, then the 31st: one write.
  std::string batch;
  // Every third request asks for api_version 2, so requests 3, 6, ..., 30 get invalid_request.
  // They still take a token each: 30 requests use up the second's budget and the 31st is refused.
  for (int i = 1; i <= 31; ++i) batch += request(i, "ping", i % 3 == 0 ? 2 : 1) + "\n";
  // A single write keeps all 31 requests inside the same clock second.
  c.send(batch);
  for (int i = 1; i <= 30; ++i) {
    auto expected =
        i % 3 == 0 ? err_line(i, "invalid_request", "unsupported api_version 2 (server speaks 1)")
                   : ok_line(i);
    EXPECT_EQ(c.read_line(), expected);
  }
  EXPECT_EQ(c.read_line(), err_line(31, "rate_limited", "Too many requests"));
  // A refused subscription does not subscribe.
  c.send_line(request(32, "subscribe_events"));
  EXPECT_EQ(c.read_line(), err_line(32, "rate_limited", "Too many requests"));
  // Another client has its own budget.
  other.send_line(request(1, "ping"));
  EXPECT_EQ(other.read_line(), ok_line(1));
  // A second later the bucket is full again.
  h.advance_clock(999ms);
  // After 999 ms the budget is still spent. The next 1 ms makes a full second, and request 34 is
  // answered.
  c.send_line(request(33, "ping"));
  EXPECT_EQ(c.read_line(), err_line(33, "rate_limited", "Too many requests"));
  h.advance_clock(1ms);
  c.send_line(request(34, "ping"));
  EXPECT_EQ(c.read_line(), ok_line(34));
  h.broadcast(event(1));
  c.send_line(request(35, "ping"));
  EXPECT_EQ(c.read_line(), ok_line(35));  // not subscribed: no event came first
}

TEST_F(ServerTest, MalformedLinesGetNoReplyAndTheNextLineIsAnswered) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient c(socket_path());
  const std::vector<std::string> bad = {
      "not json",
      R"({"request_id":"1","api_version":1,"method":"ping"})",
      R"({"request_id":1,"api_version":"1","method":"ping"})",
      R"({"request_id":1,"request_id":2,"api_version":1,"method":"ping"})",
      R"({"api_version":1,"method":"ping"})",
      R"({"request_id":-1,"api_version":1,"method":"ping"})",
      R"({"request_id":1,"api_version":1,"method":"ping"} trailing)",
      R"([1,1])",
      "",
      "   \t ",
      "\r",
  };
  for (const auto& line : bad) c.send_line(line);
  // A trailing "\r" before the "\n" is accepted.
  c.send(request(9, "ping") + "\r\n");
  EXPECT_EQ(c.read_line(), ok_line(9));
  // Any white space around the object, no-break and ideographic spaces too.
  c.send("\xC2\xA0 " + request(8, "ping") + "\xE3\x80\x80\n");
  EXPECT_EQ(c.read_line(), ok_line(8));
  // The eight lines that were not requests cost a token each, like the two
  // requests; blank lines cost nothing. So 20 tokens are left this second.
  std::string batch;
  // Requests 10 to 30 are 21 requests. The budget was 30 tokens, minus 8 for the non-blank bad
  // lines and 2 for requests 9 and 8, which leaves 20. So 10 to 29 are answered and 30 is refused.
  for (int i = 10; i <= 30; ++i) batch += request(i, "ping") + "\n";
  c.send(batch);
  for (int i = 10; i < 30; ++i) EXPECT_EQ(c.read_line(), ok_line(i));
  EXPECT_EQ(c.read_line(), err_line(30, "rate_limited", "Too many requests"));
  // Over the limit, a bad line still gets no reply; the next request gets its own.
  c.send_line("not json");
  // The next line read is the reply to 31. This shows that the "not json" line written before it
  // produced nothing.
  c.send_line(request(31, "ping"));
  EXPECT_EQ(c.read_line(), err_line(31, "rate_limited", "Too many requests"));
  // A full second later the budget is refilled.
  h.advance_clock(1000ms);
  c.send_line(request(32, "ping"));
  EXPECT_EQ(c.read_line(), ok_line(32));
}

TEST_F(ServerTest, SubscribeThenUnsubscribe) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient c(socket_path());
  LineClient bystander(socket_path());

  // From here on, c must receive a broadcast event before any later reply.
  c.send_line(request(1, "subscribe_events"));
  EXPECT_EQ(c.read_line(), ok_line(1));
  h.broadcast(event(1));
  EXPECT_EQ(c.read_line(), event(1));
  c.send_line(request(2, "subscribe_events"));  // twice: same answer, nothing more
  EXPECT_EQ(c.read_line(), ok_line(2));
  h.broadcast(event(2));
  EXPECT_EQ(c.read_line(), event(2));  // once, not twice

  // A real event goes out as its compact JSON text.
  namespace ev = kelvarin_api::events;
  // A typed event with percent 40 and muted false. It is sent through broadcast_event inside
  // on_loop, rather than as ready-made text through h.broadcast.
  auto volume = ev::Event::create(ev::payload::VolumeChanged{40, false});
  h.on_loop([&] {
    h.server().broadcast_event(volume);
    return 0;
  });
  // The line c receives is exactly the event's own serialization. The next check pins the
  // payload's key order and field names.
  EXPECT_EQ(c.read_line(), volume.serialize());
  EXPECT_NE(
      volume.serialize().find(R"("payload":{"type":"volume_changed","percent":40,"muted":false})"),
      std::string::npos);

  c.send_line(request(3, "unsubscribe_events"));
  EXPECT_EQ(c.read_line(), ok_line(3));
  h.broadcast(event(3));
  // If event 3 had been written, it would be read here in place of ok_line(4).
  c.send_line(request(4, "ping"));
  EXPECT_EQ(c.read_line(), ok_line(4));  // the event was not written

  // The bystander's first line is its own reply, so no event reached it.
  bystander.send_line(request(1, "ping"));
  EXPECT_EQ(bystander.read_line(), ok_line(1));  // never subscribed, never got events
}

TEST_F(ServerTest, SubscriptionChangesRightAfterTheReplyIsWritten) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient c(socket_path());

  // An event broadcast while the subscribe request waits is not sent.
  h.pause_main_loop(true);
  // While the main loop is paused, the subscribe request is received but not handled. Event 1 is
  // broadcast before the reply, so c does not get it.
  c.send_line(request(1, "subscribe_events"));
  h.broadcast(event(1));
  h.pause_main_loop(false);
  EXPECT_EQ(c.read_line(), ok_line(1));
  h.broadcast(event(2));
  EXPECT_EQ(c.read_line(), event(2));

  // An event broadcast before the unsubscribe reply is written still is.
  h.pause_main_loop(true);
  // The unsubscribe is still pending when event 3 is broadcast. The event arrives ahead of the
  // reply, which shows that the subscription ends only when the reply is written.
  c.send_line(request(2, "unsubscribe_events"));
  h.broadcast(event(3));
  h.pause_main_loop(false);
  EXPECT_EQ(c.read_line(), event(3));
  EXPECT_EQ(c.read_line(), ok_line(2));
}

TEST_F(ServerTest, StalledSubscriberLagsWithoutHoldingUpOthers) {
  // The logs are captured around the whole block and checked after the harness has been destroyed.
  LogCapture logs;
  {
    IpcHarness h(socket_path());
    ASSERT_TRUE(h.start_result().has_value());
    LineClient stalled(socket_path());
    LineClient reader(socket_path());
    // Stalled subscribes and then never reads until every event has been broadcast. Reader drains
    // each batch before the next one is sent.
    stalled.send_line(request(1, "subscribe_events"));
    ASSERT_EQ(stalled.read_line(), ok_line(1));
    reader.send_line(request(1, "subscribe_events"));
    ASSERT_EQ(reader.read_line(), ok_line(1));

    // Far more than the socket buffers and the 100 held events.
    constexpr int kEvents = 2000;
    constexpr int kBatch = 50;
    std::vector<int> got;
    // 2000 events of about 1 KiB each, sent in 40 batches of 50, each batch in one on_loop call.
    for (int start = 0; start < kEvents; start += kBatch) {
      h.on_loop([&] {
        for (int i = start; i < start + kBatch; ++i)
          h.server().broadcast_event_text(event(i, 1024));
        return 0;
      });
      for (int i = 0; i < kBatch; ++i) {
        auto line = reader.read_line();
        ASSERT_TRUE(line.has_value());
        got.push_back(event_seq(*line));
      }
    }
    // The reader got every seq from 0 to 1999 in order, even though the stalled socket had filled
    // up.
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i], i);  // the reader lost nothing
    reader.send_line(request(2, "ping"));
    EXPECT_EQ(reader.read_line(), ok_line(2));  // the main loop still answers

    // The stalled client gets what its socket held, then a gap, then the
    // newest events.
    std::vector<int> late;
    // Reads until event 1999 appears. Whatever came before it is what the stalled client was still
    // given.
    while (late.empty() || late.back() != kEvents - 1) {
      auto line = stalled.read_line();
      ASSERT_TRUE(line.has_value());
      late.push_back(event_seq(*line));
    }
    bool gap = false;
    // The sequence must rise strictly. At least one jump bigger than 1, and fewer than 2000 lines
    // in all, mean some events were dropped for this client only.
    for (std::size_t i = 1; i < late.size(); ++i) {
      ASSERT_GT(late[i], late[i - 1]);
      if (late[i] != late[i - 1] + 1) gap = true;
    }
    EXPECT_TRUE(gap);
    EXPECT_LT(late.size(), static_cast<std::size_t>(kEvents));
  }
  EXPECT_TRUE(logs.contains("Client fell behind, events dropped"));
}

TEST_F(ServerTest, SocketIs0660InA0750Directory) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  struct stat sb {};
  // lstat looks at the socket entry itself, not at a link target. The 07777 mask keeps the
  // permission bits together with the setuid, setgid and sticky bits, so any extra bit fails the
  // check.
  ASSERT_EQ(::lstat(socket_path().c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat(socket_path().parent_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0750u);
}

TEST_F(ServerTest, SecondInstanceIsRefusedAndTheFirstKeepsServing) {
  IpcHarness first(socket_path());
  ASSERT_TRUE(first.start_result().has_value());
  {
    // The second harness is destroyed at the end of this block. The later connection shows that
    // its failed start left the first server's socket in place.
    IpcHarness second(socket_path());
    ASSERT_FALSE(second.start_result().has_value());
    EXPECT_EQ(second.start_result().error().message(),
              "Server error: another instance is listening on " + socket_path().string());
  }
  LineClient c(socket_path());
  c.send_line(request(1, "ping"));
  EXPECT_EQ(c.read_line(), ok_line(1));
}

TEST_F(ServerTest, StaleSocketIsReplacedAndRemovedOnDrop) {
  std::filesystem::create_directories(socket_path().parent_path());
  {
    // Binds a socket file and closes it without unlinking it, so the path holds a socket that
    // nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size minus 1 bytes are copied, so sun_path stays terminated by a
    // NUL.
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // left behind like a crashed daemon's socket
  }
  {
    // The server replaces the leftover socket rather than refusing, as it did for a live one in
    // the test above.
    IpcHarness h(socket_path());
    ASSERT_TRUE(h.start_result().has_value()) << h.start_result().error().message();
    LineClient c(socket_path());
    c.send_line(request(1, "ping"));
    EXPECT_EQ(c.read_line(), ok_line(1));
  }
  // Dropping the harness removes the socket file it created.
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(ServerTest, RefusesUnsafeSocketPaths) {
  auto dir = socket_path().parent_path();
  std::filesystem::create_directories(dir);
  {
    // A regular file at the socket path must make start fail and must be left alone. The content
    // check below shows that it was not overwritten.
    std::ofstream(socket_path()) << "precious";
    IpcHarness h(socket_path());
    ASSERT_FALSE(h.start_result().has_value());
    EXPECT_EQ(
        h.start_result().error().message(),
        "Server error: " + socket_path().string() + " exists and is not a socket; not removing it");
  }
  std::ifstream kept(socket_path());
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "precious");
  std::filesystem::remove(socket_path());

  ::chmod(dir.c_str(), 0777);
  {
    // The directory is 0777 here. It goes back to 0750 afterwards, so the next check is only about
    // its owner.
    IpcHarness h(socket_path());
    ASSERT_FALSE(h.start_result().has_value());
    EXPECT_EQ(h.start_result().error().message(),
              "Server error: socket directory " + dir.string() + " is writable by others");
  }
  ::chmod(dir.c_str(), 0750);

  // Changing the owner needs root, so that case runs only as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    IpcHarness h(socket_path());
    ASSERT_FALSE(h.start_result().has_value());
    EXPECT_EQ(h.start_result().error().message(), "Server error: socket directory " + dir.string() +
                                                      " belongs to another user (uid 65534)");
  }
}

TEST_F(ServerTest, SocketPathLongerThanAnAddressHoldsIsAnIoError) {
  const auto dir = dir_.path() / "run";
  // Skips when even a one-character name after "dir/" would not fit in the 107 bytes a socket
  // address allows.
  if (dir.string().size() + 2 > 107) GTEST_SKIP() << "the temporary directory's path is too long";
  // A socket address holds 107 bytes of path and the terminating NUL.
  auto path_of_length = [&](std::size_t n) {
    // The prefix counts the directory and its separator, so the returned path is exactly n bytes
    // long. For a 20-byte directory and n = 107, that is 86 's' characters.
    const std::size_t prefix = dir.string().size() + 1;
    return dir / std::string(n - prefix, 's');
  };
  const auto longest = path_of_length(107);
  {
    IpcHarness h(longest);
    ASSERT_TRUE(h.start_result().has_value()) << h.start_result().error().message();
    LineClient c(longest);
    c.send_line(request(1, "ping"));
    EXPECT_EQ(c.read_line(), ok_line(1));
  }
  // 108 bytes leaves no room for the NUL. Start fails with the Io kind, and the OS error text
  // appears in the message.
  const auto too_long = path_of_length(108);
  IpcHarness h(too_long);
  ASSERT_FALSE(h.start_result().has_value());
  EXPECT_EQ(h.start_result().error().kind(), IpcError::Kind::Io);
  EXPECT_EQ(h.start_result().error().message(), "IO error: cannot listen on " + too_long.string() +
                                                    ": File name too long (os error 36)");
  // The failed start leaves no file at that path.
  EXPECT_FALSE(std::filesystem::exists(too_long));
}

TEST_F(ServerTest, HalfClosedClientGetsItsRepliesThenIsDisconnected) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient c(socket_path());
  c.send_line(request(0, "ping"));
  EXPECT_EQ(c.read_line(), ok_line(0));
  // The first notice is "connected " followed by the client id. The 36 characters after that
  // prefix are taken as the id, to be matched in the later disconnect notice.
  ASSERT_TRUE(h.wait_for_notices([](const auto& n) { return n.size() == 1; }));
  auto id = h.notices()[0].substr(std::string("connected ").size(), 36);

  h.pause_main_loop(true);  // the replies are not even queued when the input ends
  // The last request has no newline, and the input ends after it. It is still answered as a
  // complete line.
  c.send(request(1, "ping") + "\n" + request(2, "echo") + "\n" + request(3, "ping"));  // no "\n"
  c.shutdown_write();
  h.pause_main_loop(false);
  EXPECT_EQ(c.read_line(), ok_line(1));
  EXPECT_EQ(c.read_line(), ok_line(2));
  EXPECT_EQ(c.read_line(), ok_line(3));
  // After the third reply the server closes the connection. It then reports the same id as
  // disconnected, and no clients remain.
  EXPECT_TRUE(c.wait_for_eof());
  EXPECT_TRUE(h.wait_for_notices(
      [&](const auto& n) { return n.size() == 2 && n[1] == "disconnected " + id; }));
  EXPECT_EQ(h.client_count(), 0u);
}

TEST_F(ServerTest, DepartureIsNoticedWithoutASubscription) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  {
    // The client is destroyed at the end of this block, closing the connection. The server notices
    // even though the client never subscribed.
    LineClient c(socket_path());
    c.send_line(request(1, "ping"));
    EXPECT_EQ(c.read_line(), ok_line(1));
  }
  EXPECT_TRUE(h.wait_for_notices(
      [](const auto& n) { return n.size() == 2 && n[1].starts_with("disconnected "); }));
  EXPECT_EQ(h.client_count(), 0u);
}

TEST_F(ServerTest, OverlongLineClosesOnlyThatConnection) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient big(socket_path());
  LineClient other(socket_path());

  // Exactly 1 MiB is still a line.
  std::string fits = request(1, "ping");
  // Pads the request with trailing spaces, which are allowed around the object, to exactly
  // kMaxLineBytes bytes before the newline.
  fits += std::string(kMaxLineBytes - fits.size(), ' ');
  big.send(fits + "\n");
  EXPECT_EQ(big.read_line(), ok_line(1));

  big.send_line(request(2, "ping"));
  // kMaxLineBytes + 1 bytes with no newline. Request 2, sent before it, is still answered, and
  // then only this connection is closed.
  big.send(std::string(kMaxLineBytes + 1, 'x'));
  EXPECT_EQ(big.read_line(), ok_line(2));
  EXPECT_TRUE(big.wait_for_eof());

  other.send_line(request(1, "ping"));
  EXPECT_EQ(other.read_line(), ok_line(1));
}

TEST_F(ServerTest, InvalidUtf8EndsTheReadingAfterEarlierReplies) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient c(socket_path());
  // The middle line holds the byte 0xFF, which is not valid UTF-8. Reading stops there, after
  // request 1 has been answered.
  c.send(request(1, "ping") + "\n" + "{\"x\":\"\xff\"}\n" + request(2, "ping") + "\n");
  EXPECT_EQ(c.read_line(), ok_line(1));
  EXPECT_TRUE(c.wait_for_eof());  // request 2 was never read
  EXPECT_TRUE(h.wait_for_notices(
      [](const auto& n) { return n.size() == 2 && n[1].starts_with("disconnected "); }));
}

TEST_F(ServerTest, InvalidUtf8InTheLastLineIsAReadErrorNotTheEndOfInput) {
  LogCapture logs;
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  LineClient c(socket_path());
  // The invalid bytes are the last thing sent and have no newline, followed by a half close.
  c.send(request(1, "ping") + "\n" + "{\"x\":\"\xff\"}");  // no "\n" before the end
  c.shutdown_write();
  EXPECT_EQ(c.read_line(), ok_line(1));
  EXPECT_TRUE(c.wait_for_eof());
  EXPECT_TRUE(h.wait_for_notices(
      [](const auto& n) { return n.size() == 2 && n[1].starts_with("disconnected "); }));
  // Exactly one read error is logged, and no EOF message: the bad final line counts as an error,
  // not as a normal end of input.
  EXPECT_EQ(logs.count("Read error client_id="), 1u);
  EXPECT_TRUE(logs.contains("error=stream did not contain valid UTF-8"));
  EXPECT_EQ(logs.count("Client disconnected (EOF)"), 0u);
}

TEST_F(ServerTest, RolesFollowThePeersUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch the client's uid";
  ::chmod(dir_.path().c_str(), 0755);
  // The temporary directory is opened to 0755 just before this, so uid 65534 can pass through it.
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  // Let uid 65534 reach the socket through its group, as the shell would.
  ASSERT_EQ(::chown(socket_path().parent_path().c_str(), 0, 65534), 0);
  ASSERT_EQ(::chown(socket_path().c_str(), 0, 65534), 0);

  // Logout is refused for the Shell role while launch is allowed. "Logout" gives method_not_found
  // rather than permission_denied, so an unknown method is reported before the role is checked.
  EXPECT_EQ(exchange_as_nobody(socket_path(), request(1, "logout")),
            err_line(1, "permission_denied", "method 'logout' is not allowed for role Shell"));
  EXPECT_EQ(exchange_as_nobody(socket_path(), request(2, "launch")),
            ok_line(2, R"({"called":"launch"})"));
  EXPECT_EQ(exchange_as_nobody(socket_path(), request(3, "Logout")),
            err_line(3, "method_not_found", "unknown method 'Logout'"));

  // The root client connects from this process and gets the Admin role, so logout succeeds.
  LineClient root(socket_path());
  root.send_line(request(4, "logout"));
  EXPECT_EQ(root.read_line(), ok_line(4, R"({"called":"logout"})"));

  auto notices = h.notices();
  int shell = 0, admin = 0;
  // A connect notice ends with the role and the uid. The three exchanges each show up as Shell
  // 65534 and the root client as Admin 0.
  for (const auto& n : notices) {
    if (n.starts_with("connected ") && n.ends_with(" Shell 65534")) ++shell;
    if (n.starts_with("connected ") && n.ends_with(" Admin 0")) ++admin;
  }
  EXPECT_EQ(shell, 3);
  EXPECT_EQ(admin, 1);
}

// A main loop woken only by the server's doorbell misses nothing: each
// message (the connect, every request line in order, the end of input that
// leads to the disconnect) rings it once it is queued.
TEST_F(ServerTest, DoorbellRingsForEveryMessageQueued) {
  // Uses IpcServer and an io_context directly, without the harness, so only the doorbell wakes the
  // consumer.
  boost::asio::io_context io;
  IpcServer server(io.get_executor(), socket_path());
  ASSERT_TRUE(server.start().has_value());
  // The receiver can be taken only once. The lifecycle test below checks that a second take
  // returns nothing.
  auto receiver = server.take_message_receiver();
  ASSERT_TRUE(receiver.has_value());
  kelvarin_util::runtime::Notifier rung(io.get_executor());
  // The doorbell runs each time a message is queued and wakes every waiter on rung.
  receiver->set_doorbell([&] { rung.notify_all(); });
  // run() accepts connections in the background. Its result is ignored, since the test ends after
  // the disconnect.
  boost::asio::co_spawn(
      io, [](IpcServer& s) -> boost::asio::awaitable<void> { (void)co_await s.run(); }(server),
      boost::asio::detached);

  std::vector<std::string> seen;
  auto consume = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      // Drains everything queued before waiting, since one wake-up can cover several messages. The
      // first message that is neither a connect nor a request is taken as the disconnect and ends
      // the coroutine.
      while (auto message = receiver->try_receive()) {
        if (std::holds_alternative<ClientConnected>(*message)) {
          seen.push_back("connected");
        } else if (auto* r = std::get_if<ClientRequest>(&*message)) {
          seen.push_back(r->request.text());
        } else {
          seen.push_back("disconnected");
          co_return;
        }
      }
      // If any message were queued without a ring, the consumer would block here until the 20 s
      // limit expired.
      co_await rung.wait();  // never wait_ready
    }
  };
  // Two requests go out in one write, a third in another. The half close then leads to the
  // disconnect.
  std::thread client([&] {
    LineClient c(socket_path());
    c.send(request(1, "ping") + "\n" + request(2, "ping") + "\n");
    c.send_line(request(3, "ping"));
    c.shutdown_write();
    c.wait_for_eof();
  });
  kelvarin_testsupport::run_coroutine(io, consume(), 20s);
  client.join();
  // The connect, the three request lines as sent, and the disconnect, in that order.
  EXPECT_EQ(seen, (std::vector<std::string>{"connected", request(1, "ping"), request(2, "ping"),
                                            request(3, "ping"), "disconnected"}));
}

TEST(IpcServerLifecycle, RunWithoutStartAndReceiverTakenOnce) {
  boost::asio::io_context io;
  TempDir dir;
  IpcServer server(io.get_executor(), dir.path() / "x.sock");
  // run() is awaited on a server that was never started. io.run() returns once the coroutine
  // completes.
  auto fut = boost::asio::co_spawn(
      io,
      [](IpcServer& s) -> boost::asio::awaitable<std::string> {
        co_return (co_await s.run()).message();
      }(server),
      boost::asio::use_future);
  io.run();
  // run() returns a server error instead of listening.
  EXPECT_EQ(fut.get(), "Server error: Server not started");
  // The receiver can be taken even before start, but only once.
  EXPECT_TRUE(server.take_message_receiver().has_value());
  EXPECT_FALSE(server.take_message_receiver().has_value());
  // Because start was never called, no socket file was created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.sock"));
}

// Each kind shows its own template; only ConnectionClosed carries no text.
TEST(IpcErrorText, EachKindHasItsTemplate) {
  struct Case {
    IpcError error;
    IpcError::Kind kind;
    std::string detail;
    std::string message;
  };
  // Each error's message is its kind's prefix followed by the detail. connection_closed has an
  // empty detail and a message of its own.
  const Case cases[] = {
      {IpcError::io("disk gone"), IpcError::Kind::Io, "disk gone", "IO error: disk gone"},
      {IpcError::json("bad byte"), IpcError::Kind::Json, "bad byte", "JSON error: bad byte"},
      {IpcError::connection_closed(), IpcError::Kind::ConnectionClosed, "", "Connection closed"},
      {IpcError::server("stopped"), IpcError::Kind::ServerError, "stopped",
       "Server error: stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.detail(), c.detail) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
  // Equality depends on the kind: the same detail under different kinds compares unequal.
  EXPECT_EQ(IpcError::io("x"), IpcError::io("x"));
  EXPECT_NE(IpcError::io("x"), IpcError::server("x"));
}

// The daemon's own user is an administrator only outside the daemon's tree:
// a client of this process (which hosts the server) is Admin, one of its
// children (as a launched program would be) Shell, whatever their uid.
TEST_F(ServerTest, TheServersOwnUserIsAdminOnlyOutsideItsTree) {
  IpcHarness h(socket_path());
  ASSERT_TRUE(h.start_result().has_value());
  // getuid is the real uid, which is the one both the child and this process connect with here.
  const std::string uid = std::to_string(::getuid());
  // The child shares this process's uid, yet it is given the Shell role and logout is refused.
  EXPECT_EQ(exchange_in_child(socket_path(), request(1, "logout"), false),
            err_line(1, "permission_denied", "method 'logout' is not allowed for role Shell"));
  // A client in this process itself, with the same uid, is given the Admin role.
  LineClient own(socket_path());
  own.send_line(request(2, "logout"));
  EXPECT_EQ(own.read_line(), ok_line(2, R"({"called":"logout"})"));

  // The notices should show the same uid once as Shell and once as Admin.
  int shell = 0, admin = 0;
  for (const auto& n : h.notices()) {
    if (n.starts_with("connected ") && n.ends_with(" Shell " + uid)) ++shell;
    if (n.starts_with("connected ") && n.ends_with(" Admin " + uid)) ++admin;
  }
  EXPECT_EQ(shell, 1);
  EXPECT_EQ(admin, 1);
}

}  // namespace
}  // namespace kelvarin_ipc::server
