// The server over real TCP connections on a free loopback port, driven with
// curl (and raw bytes where curl will not send what is needed), with a
// recording management service behind it.
#include "kelvarin_http/server.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "kelvarin_api/channels.h"
#include "kelvarin_http/handlers/sse.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_admin_authority.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/recording_service.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/runtime/task.h"
#include "served.h"

namespace kelvarin_http {
namespace {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using kelvarin_api::events::Event;
using kelvarin_testsupport::FakeAdminAuthority;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::RecordingManagementService;
using kelvarin_testsupport::http::curl;
using kelvarin_testsupport::http::CurlResult;
using kelvarin_testsupport::http::CurlStream;
using RunResult = std::expected<void, HttpError>;
using served::kToken;
using served::Served;

constexpr const char* kUnauthorized =
    R"({"error":"unauthorized","message":"Valid Bearer token required"})";

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

CurlResult rpc(Served& s, const std::string& body, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  args.insert(args.end(), extra.begin(), extra.end());
  return curl(args, s.url("/api/v1/rpc"));
}

// A GET of the event stream, given up once the answer's head is in (and,
// for a refusal, its body).
CurlResult events_head(Served& s, const std::string& query, std::vector<std::string> extra = {}) {
  return kelvarin_testsupport::http::stream_head(s.url("/api/v1/events" + query), extra);
}

void expect_unauthorized(const CurlResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 401) << what;
  EXPECT_EQ(r.body, kUnauthorized) << what;
  EXPECT_EQ(r.header("content-type"), "application/json") << what;
}

TEST(HttpAuth, ClaimedAdministratorsTokenIsReadOnEveryRequest) {
  auto admin = std::make_shared<FakeAdminAuthority>();
  Served s(kToken, admin);
  ASSERT_TRUE(s.listening());
  const std::string ping = R"({"method":"ping"})";

  expect_unauthorized(rpc(s, ping, {"-H", bearer("admin-token")}), "before the claim");
  s.on_loop([&] { admin->token = "admin-token"; });
  EXPECT_EQ(rpc(s, ping, {"-H", bearer("admin-token")}).status, 200);
  EXPECT_EQ(rpc(s, ping, {"-H", bearer(kToken)}).status, 200);
  EXPECT_EQ(events_head(s, "?token=admin-token").status, 200);
  // Factory reset over BLE: from the next request on only the static token.
  s.on_loop([&] { admin->token.reset(); });
  expect_unauthorized(rpc(s, ping, {"-H", bearer("admin-token")}), "after the reset");
  EXPECT_EQ(rpc(s, ping, {"-H", bearer(kToken)}).status, 200);
}

// The HTTP parser drops blanks at the end of a field value; the token must
// still be the whole rest of the header as sent.
TEST(HttpAuth, BlanksAtTheEndOfTheHeaderBelongToTheToken) {
  Served s(kToken);
  ASSERT_TRUE(s.listening());
  auto ping_with = [&](const std::string& authorization) {
    const std::string body = R"({"method":"ping"})";
    return kelvarin_testsupport::http::raw_exchange(
        "127.0.0.1", s.port(),
        "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + authorization +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  };
  const std::string token = kToken;
  const std::pair<std::string, bool> cases[] = {
      {"Authorization: Bearer " + token, true},
      {"Authorization:   Bearer " + token, true},  // blanks before the value are no part of it
      {"Authorization: Bearer " + token + " ", false},
      {"Authorization: Bearer " + token + "\t", false},
      {"Authorization: Bearer " + token + "  ", false},
  };
  for (const auto& [header, passes] : cases) {
    auto raw = ping_with(header);
    if (passes) {
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << header << "\n" << raw;
    } else {
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << header << "\n" << raw;
      EXPECT_TRUE(raw.ends_with(kUnauthorized)) << raw;
    }
  }
  // On the event stream such a header is still a usable header with a wrong
  // token, so the (valid) query token is not looked at.
  auto stream = kelvarin_testsupport::http::raw_exchange(
      "127.0.0.1", s.port(),
      "GET /api/v1/events?token=s3cret-Token%2B%2F%3D HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\nAuthorization: Bearer " +
          token + " \r\n\r\n");
  EXPECT_TRUE(stream.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << stream;
  EXPECT_TRUE(s.on_loop([&] { return s.service().operations(); }) ==
              std::vector<std::string>({"ping", "ping"}));
}

// (The texts of these answers are pinned against the daemon in
// tests/daemon_http_test.cpp; here the recording service shows that none of
// these requests reaches it.)
TEST(HttpRpc, BodyRejectionsNeverReachTheService) {
  Served s(kToken);
  ASSERT_TRUE(s.listening());
  kelvarin_testsupport::TempDir dir;
  auto write_file = [&](const std::string& name, const std::string& content) {
    return "@" + dir.write(name, content).string();
  };
  const std::string auth = bearer(kToken);
  const std::string json_type = "Content-Type: application/json";
  // A valid request padded with blanks to exactly the limit, and one byte
  // more.
  std::string at_limit = R"({"method":"ping"})";
  at_limit.append(2 * 1024 * 1024 - at_limit.size(), ' ');
  const auto at_limit_file = write_file("at_limit", at_limit);
  const auto over_limit_file = write_file("over_limit", at_limit + " ");

  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-H", "Content-Type:", "--data-binary", R"({"method":"ping"})"}, 415},
      {{"-H", json_type, "--data-binary", over_limit_file}, 413},
      {{"-H", json_type, "-H", "Transfer-Encoding: chunked", "--data-binary", over_limit_file},
       413},
      {{"-H", json_type, "--data-binary", R"({"method":"ping"}])"}, 400},
      {{"-H", json_type, "--data-binary", R"({"params":{}})"}, 422},
  };
  for (const auto& [extra, status] : cases) {
    std::vector<std::string> args = {"-X", "POST", "-H", auth};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = curl(args, s.url("/api/v1/rpc"));
    EXPECT_EQ(r.status, status) << r.error;
  }
  auto raw = kelvarin_testsupport::http::raw_exchange(
      "127.0.0.1", s.port(),
      "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\n" + auth +
          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
  EXPECT_TRUE(s.on_loop([&] { return s.service().calls.empty(); }));

  // Exactly at the limit is taken, with and without a go-ahead asked for.
  for (const char* expect : {"Expect:", "Expect: 100-continue"}) {
    auto r = curl(
        {"-X", "POST", "-H", auth, "-H", json_type, "-H", expect, "--data-binary", at_limit_file},
        s.url("/api/v1/rpc"));
    EXPECT_EQ(r.status, 200) << r.error;
  }
  EXPECT_EQ(s.on_loop([&] { return s.service().operations(); }),
            (std::vector<std::string>{"ping", "ping"}));
}

// Every kind of service error, the conflict included (no operation of the
// daemon produces one yet), over the wire.
TEST(HttpRpc, EveryServiceErrorKind) {
  Served s(kToken);
  ASSERT_TRUE(s.listening());
  const std::vector<std::string> auth = {"-H", bearer(kToken)};

  using kelvarin_management::types::ManagementError;
  struct Case {
    ManagementError error;
    int status;
    const char* name;
  };
  const Case kinds[] = {
      {ManagementError::not_found("No active session"), 404, "not_found"},
      {ManagementError::bad_request("`from` must not be after `to`"), 400, "bad_request"},
      {ManagementError::forbidden("Volume changes are not allowed"), 403, "forbidden"},
      {ManagementError::conflict("in the way"), 409, "conflict"},
      {ManagementError::unprocessable("Failed to parse TOML: x"), 422, "unprocessable"},
      {ManagementError::internal("Spawn failed: y"), 500, "internal"},
  };
  for (const auto& [error, status, name] : kinds) {
    s.on_loop([&, e = error] { s.service().error = e; });
    auto r = rpc(s, R"({"method":"get_volume"})", auth);
    EXPECT_EQ(r.status, status) << error.message;
    EXPECT_EQ(r.header("content-type"), "application/json");
    nlohmann::ordered_json expected;
    expected["error"] = name;
    expected["message"] = error.message;
    EXPECT_EQ(r.body, expected.dump());
  }
  // An error never closes the connection: two calls on one connection.
  s.on_loop([&] { s.service().error.reset(); });
  auto call = [](const std::string& body, const std::string& extra) {
    return "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\n" + bearer(kToken) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
  };
  auto raw = kelvarin_testsupport::http::raw_exchange(
      "127.0.0.1", s.port(),
      call(R"({"method":"no_such"})", "") + call(R"({"method":"ping"})", "Connection: close\r\n"));
  auto first = raw.find("HTTP/1.1 404 Not Found\r\n");
  auto second = raw.find("HTTP/1.1 200 OK\r\n");
  EXPECT_NE(first, std::string::npos) << raw;
  EXPECT_NE(second, std::string::npos) << raw;
  EXPECT_LT(first, second);
  EXPECT_TRUE(raw.ends_with("\r\n\r\nnull")) << raw;
}

// A body the answer does not need (the console's files, 401, 405, 415) is
// read past without being kept when it is within the limit, so the next
// request on the connection is answered; a longer one, declared or
// chunked, gets its answer and the connection is closed without the body
// being read. An authorised RPC call declared over the limit gets 413 from
// its head alone.
TEST(HttpBodies, WhatIsReadOfABodyAndWhetherTheConnectionGoesOn) {
  Served s(kToken);
  ASSERT_TRUE(s.listening());
  const std::string ping = R"({"method":"ping"})";
  auto request = [](const std::string& line, const std::vector<std::string>& fields,
                    const std::string& body) {
    std::string r = line + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& f : fields) r += f + "\r\n";
    return r + "\r\n" + body;
  };
  auto sized = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size());
  };
  auto chunked = [](std::size_t total) {
    std::string body;
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
      body += "10000\r\n" + chunk + "\r\n";
    return body + "0\r\n\r\n";
  };
  const std::string small(1000, 'x');
  const std::string at_limit(2 * 1024 * 1024, 'x');
  const std::string auth = bearer(kToken);
  const std::string json_type = "Content-Type: application/json";
  const std::string chunked_field = "Transfer-Encoding: chunked";
  const std::string limit_text = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string what;
    std::string first;
    std::string status_line;
    bool goes_on;
  };
  const Case cases[] = {
      {"small body on GET /", request("GET /", {sized(small)}, small), "HTTP/1.1 200 OK", true},
      {"small chunked body on GET /", request("GET /", {chunked_field}, chunked(3 * 65536)),
       "HTTP/1.1 200 OK", true},
      {"a body of exactly the limit on GET /", request("GET /", {sized(at_limit)}, at_limit),
       "HTTP/1.1 200 OK", true},
      {"small body with a wrong token",
       request("POST /api/v1/rpc", {bearer("wrong"), json_type, sized(ping)}, ping),
       "HTTP/1.1 401 Unauthorized", true},
      {"small body on a 405", request("GET /api/v1/rpc", {auth, sized(ping)}, ping),
       "HTTP/1.1 405 Method Not Allowed", true},
      {"small body on a 415",
       request("POST /api/v1/rpc", {auth, "Content-Type: text/plain", sized(ping)}, ping),
       "HTTP/1.1 415 Unsupported Media Type", true},
      {"one byte over the limit declared on GET /",
       request("GET /", {"Content-Length: 2097153"}, ""), "HTTP/1.1 200 OK", false},
      {"3 GB declared on GET /", request("GET /", {"Content-Length: 3000000000"}, ""),
       "HTTP/1.1 200 OK", false},
      {"200 TB declared without a token",
       request("POST /api/v1/rpc", {json_type, "Content-Length: 200000000000000"}, ""),
       "HTTP/1.1 401 Unauthorized", false},
      {"200 TB declared with the token",
       request("POST /api/v1/rpc", {auth, json_type, "Content-Length: 200000000000000"}, ""),
       "HTTP/1.1 413 Payload Too Large", false},
      {"chunked over the limit with a wrong token",
       request("POST /api/v1/rpc", {bearer("wrong"), json_type, chunked_field},
               chunked(3 * 1024 * 1024)),
       "HTTP/1.1 401 Unauthorized", false},
      {"chunked over the limit on GET /",
       request("GET /", {chunked_field}, chunked(3 * 1024 * 1024)), "HTTP/1.1 200 OK", false},
      {"a go-ahead asked for on GET /",
       request("GET /", {sized(small), "Expect: 100-continue"}, ""), "HTTP/1.1 200 OK", false},
  };
  const std::string next =
      request("POST /api/v1/rpc", {auth, json_type, sized(ping), "Connection: close"}, ping);
  std::size_t pings = 0;
  for (const auto& c : cases) {
    auto raw = kelvarin_testsupport::http::raw_exchange("127.0.0.1", s.port(), c.first + next);
    EXPECT_TRUE(raw.starts_with(c.status_line + "\r\n")) << c.what << "\n" << raw.substr(0, 300);
    if (c.status_line.starts_with("HTTP/1.1 413")) {
      EXPECT_TRUE(raw.ends_with("\r\n\r\n" + limit_text)) << c.what << "\n" << raw;
    }
    // The second answer, and only when the connection went on.
    const auto second = raw.find("HTTP/1.1 200 OK\r\n", c.status_line.size());
    if (c.goes_on) {
      ++pings;
      EXPECT_NE(second, std::string::npos) << c.what << "\n" << raw.substr(0, 300);
      EXPECT_TRUE(raw.ends_with("\r\n\r\nnull")) << c.what;
    } else {
      EXPECT_EQ(second, std::string::npos) << c.what << "\n" << raw.substr(0, 300);
      EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    }
  }
  // Only the second requests reached the service, never a refused body.
  EXPECT_EQ(s.on_loop([&] { return s.service().operations(); }),
            std::vector<std::string>(pings, "ping"));
}

// An exception inside one request's handling ends that connection only:
// it is logged, and the server answers the next connection.
TEST(HttpServerFailures, AnExceptionEndsItsConnectionOnly) {
  LogCapture logs(spdlog::level::warn);
  Served s(kToken, nullptr, true);
  ASSERT_TRUE(s.listening());
  auto failed = rpc(s, R"({"method":"health"})", {"-H", bearer(kToken)});
  EXPECT_EQ(failed.status, 0) << "no answer expected, got " << failed.status;
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return logs.count("HTTP connection task failed error=health exploded") == 1; }));
  auto ping = rpc(s, R"({"method":"ping"})", {"-H", bearer(kToken)});
  EXPECT_EQ(ping.status, 200) << ping.error;
  EXPECT_FALSE(s.task_done());
}

TEST(HttpEvents, AnHttp10ClientGetsTheStreamWithoutChunking) {
  Served s(kToken);
  ASSERT_TRUE(s.listening());
  CurlStream stream({"--http1.0", "-H", bearer(kToken)}, s.url("/api/v1/events"));
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return stream.head_complete(); }));
  EXPECT_TRUE(stream.head().starts_with("HTTP/1.0 200 OK\r\n")) << stream.head();
  EXPECT_EQ(stream.response().header("transfer-encoding"), std::nullopt);
  auto event = Event::create(kelvarin_api::events::payload::PolicyReloaded{2});
  s.publish(event);
  auto message = "data: " + event.serialize() + "\n\n";
  EXPECT_TRUE(stream.wait_for_body([&](const std::string& b) { return b == message; }));
}

// bind_with_retry's result in a default-constructible wrapper, as the test
// runner needs.
asio::awaitable<std::optional<std::expected<asio::ip::tcp::acceptor, HttpError>>> bind_for_test(
    asio::ip::tcp::endpoint ep, std::optional<std::chrono::seconds> limit) {
  co_return co_await bind_with_retry(ep, limit);
}

TEST(HttpServerConfig, AddressFromTheManagementApiSettings) {
  auto service = std::make_shared<RecordingManagementService>(asio::system_executor());
  kelvarin_config::policy::ManagementApiConfig config;
  config.bind = "::1";
  config.port = 8123;
  auto server = HttpServer::from_config(config, service);
  EXPECT_EQ(endpoint_text(server.bind_endpoint()), "[::1]:8123");
  config.bind = "localhost";  // not an address: the loopback default
  EXPECT_EQ(endpoint_text(HttpServer::from_config(config, service).bind_endpoint()),
            "127.0.0.1:8123");
}

TEST(HttpBind, PortInUseFailsAtOnceWithoutAWarning) {
  LogCapture logs;
  asio::io_context io;
  auto port = kelvarin_testsupport::http::free_tcp_port();
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(port));
  asio::ip::tcp::acceptor taken(io, ep);
  auto start = std::chrono::steady_clock::now();
  auto r = *kelvarin_testsupport::run_coroutine(io, bind_for_test(ep, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to bind management API to 127.0.0.1:" +
                                   std::to_string(port) + ": Address already in use");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBindRetryInterval);
  EXPECT_EQ(logs.count("not yet available"), 0u);
}

// Runs `scenario` in a child process inside a new network namespace, whose
// loopback interface starts down (so ::1 is not assigned). Returns the
// child's exit status; 77 when no namespace could be made.
int in_new_netns(const std::function<int()>& scenario) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ::_exit(scenario());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool set_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

#define CHILD_CHECK(cond)                                      \
  do {                                                         \
    if (!(cond)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #cond); \
      return 1;                                                \
    }                                                          \
  } while (0)

TEST(HttpBind, RetriesUntilTheIpv6LoopbackAppears) {
  int status = in_new_netns([] {
    LogCapture logs;
    asio::io_context io;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("::1"), 47890);
    auto start = std::chrono::steady_clock::now();
    // Bring the interface up after the second failed attempt.
    asio::steady_timer later(io, kBindRetryInterval + std::chrono::milliseconds(500));
    bool raised = false;
    later.async_wait([&](boost::system::error_code) { raised = set_loopback_up(); });
    auto r = *kelvarin_testsupport::run_coroutine(io, bind_for_test(ep, std::nullopt));
    auto elapsed = std::chrono::steady_clock::now() - start;
    CHILD_CHECK(raised);
    CHILD_CHECK(r.has_value());
    CHILD_CHECK(r->local_endpoint().port() == 47890);
    // Attempts at 0 s, 2 s (still down) and 4 s.
    CHILD_CHECK(elapsed >= 2 * kBindRetryInterval);
    CHILD_CHECK(elapsed < 4 * kBindRetryInterval);
    CHILD_CHECK(logs.count("Management API address not yet available; will retry until it "
                           "appears addr=[::1]:47890") == 1);
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot create a network namespace here (needs root)";
  EXPECT_EQ(status, 0);
}

TEST(HttpBind, GivesUpWhenTheRetryLimitIsSpent) {
  int status = in_new_netns([] {
    LogCapture logs;
    asio::io_context io;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("::1"), 47890);
    auto start = std::chrono::steady_clock::now();
    auto r = *kelvarin_testsupport::run_coroutine(io, bind_for_test(ep, std::chrono::seconds(3)));
    auto elapsed = std::chrono::steady_clock::now() - start;
    CHILD_CHECK(!r.has_value());
    CHILD_CHECK(r.error().message ==
                "Failed to bind management API to [::1]:47890 within 3s: Cannot assign requested "
                "address");
    CHILD_CHECK(elapsed >= std::chrono::seconds(3));
    CHILD_CHECK(elapsed < std::chrono::seconds(10));
    CHILD_CHECK(logs.count("not yet available") == 1);
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot create a network namespace here (needs root)";
  EXPECT_EQ(status, 0);
}

// One connection kept open after a HEAD request, to see what the server
// does with it.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~KeepAliveClient() { ::close(fd_); }

  // Sends HEAD / and reads the whole answer; the connection stays open.
  bool head_request() {
    std::string req = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!connected_ || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) < 0) return false;
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(std::chrono::seconds(20))) return false;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200 OK");
  }

  // The server ends the connection (end of stream) within 20 s.
  bool closed_by_server() {
    if (!wait_readable(std::chrono::seconds(20))) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool wait_readable(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  int fd_ = -1;
  bool connected_ = false;
};

TEST(HttpShutdown, IdleConnectionsCloseStreamsHoldUntilCancelled) {
  {
    Served s(kToken);
    ASSERT_TRUE(s.listening());
    // A keep-alive connection with nothing in flight does not hold the
    // server up: it is closed.
    KeepAliveClient idle(s.port());
    ASSERT_TRUE(idle.head_request());
    auto r = s.stop();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_FALSE(kelvarin_testsupport::http::can_connect("127.0.0.1", s.port()));
  }
  {
    Served s(kToken);
    ASSERT_TRUE(s.listening());
    CurlStream stream({"-H", bearer(kToken)}, s.url("/api/v1/events"));
    ASSERT_TRUE(kelvarin_testsupport::wait_until(
        [&] { return stream.head().find("\r\n\r\n") != std::string::npos; }));
    s.request_shutdown();
    // The open stream keeps the server draining, and new connections are
    // refused.
    EXPECT_TRUE(kelvarin_testsupport::wait_until(
        [&] { return !kelvarin_testsupport::http::can_connect("127.0.0.1", s.port()); }));
    // The drained server still carries the stream: an event published now reaches it.
    auto event = Event::create(kelvarin_api::events::payload::PolicyReloaded{7});
    s.publish(event);
    const auto message = "data: " + event.serialize() + "\n\n";
    EXPECT_TRUE(stream.wait_for_body([&](const std::string& b) { return b.ends_with(message); }))
        << stream.body();
    EXPECT_FALSE(s.task_done());
    EXPECT_FALSE(stream.exit_status());
    s.cancel();
    EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return s.task_done(); }));
    auto outcome = s.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, rt::TaskErrorKind::cancelled);
    // The stream was cut with the task.
    EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return stream.exit_status().has_value(); }));
  }
}

}  // namespace
}  // namespace kelvarin_http
