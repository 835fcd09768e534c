/*
 * Tests for dismissing Steam interstitial dialogs. They cover the JavaScript dismiss script and
 * the JSON rows spliced into it, parsing of the CEF /json target list, which WebSocket URLs may be
 * contacted, the flag file that enables CEF remote debugging, and the coroutines that fetch the
 * list and evaluate the script on page targets. FakeEndpoint serves the list and page WebSockets
 * on one loopback port through per-test handlers, so the tests can stage split responses, size
 * caps, silence and malformed replies; DismissalTest runs each coroutine to completion on its own
 * io_context. The last test drives headless Chromium on dialog pages to check that the right
 * button really gets clicked.
 */
#include "kelvarin_host_linux/steam_interstitial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvarin_host_linux/process.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/loopback_port.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"

namespace {

namespace si = kelvarin_host_linux::steam_interstitial;
namespace process = kelvarin_host_linux::process;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using kelvarin_api::types::InterstitialKind;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::LoopbackPort;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::wait_until;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The set dismiss() uses when a test names none.
const std::set<InterstitialKind> kDefaultKinds = {InterstitialKind::CloudSync,
                                                  InterstitialKind::ControllerRecommended};

// ---------------------------------------------------------------------------------------------
// The script and its argument

TEST(DismissScript, TheDefaultKindsGiveTwoRowsInKindOrderAndTheScriptTakesThemOnce) {
  // The kinds are passed in reverse order yet come out in kind order, cloud_sync first. Each row's
  // keys are sorted (body, button, kind), and body and button hold the patterns matched against a
  // page's text and buttons.
  const std::string specs =
      si::specs_json({InterstitialKind::ControllerRecommended, InterstitialKind::CloudSync});
  EXPECT_EQ(specs,
            R"([{"body":"unable to sync","button":"play anyway","kind":"cloud_sync"},)"
            R"({"body":"grab a controller|controller for best experience|we recommend[a-z ]*)"
            R"(controller","button":"^ok$","kind":"controller_recommended"}])");
  EXPECT_EQ(si::specs_json({}), "[]");
  // Every kind has its row, and its slug reads back as the kind.
  const auto all =
      json::parse(si::specs_json({InterstitialKind::VrRequired, InterstitialKind::SteamInputIntro,
                                  InterstitialKind::ControllerRequired, InterstitialKind::CloudSync,
                                  InterstitialKind::ControllerRecommended}));
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> kinds;
  for (const auto& row : all) kinds.push_back(row["kind"]);
  EXPECT_THAT(kinds, ElementsAre("cloud_sync", "controller_recommended", "steam_input_intro",
                                 "controller_required", "vr_required"));

  const std::string_view placeholder = "SPECS_PLACEHOLDER";
  const std::string_view raw = si::kDismissScript;
  // The raw script holds the placeholder exactly once: a second search, starting just after the
  // first match, must fail.
  ASSERT_NE(raw.find(placeholder), std::string_view::npos);
  EXPECT_EQ(raw.find(placeholder, raw.find(placeholder) + 1), std::string_view::npos);
  const std::string script = si::build_script(kDefaultKinds);
  EXPECT_EQ(script.find(placeholder), std::string::npos);
  // build_script swaps the placeholder for the JSON rows: with the 17-character placeholder and
  // rows of length n, the script is 17 characters shorter and n longer than the raw one.
  EXPECT_EQ(script.size(), raw.size() - placeholder.size() + specs.size());
  // The rows appear between parentheses, as the argument of a call in the script.
  EXPECT_THAT(script, HasSubstr("(" + specs + ")"));
}

TEST(DismissTargets, TheListReadsOnlyAWellFormedArrayOfObjects) {
  struct Case {
    std::string text;
    std::optional<std::vector<si::CefTarget>> expected;
  };
  using T = si::CefTarget;
  // Leading white space is skipped and anything after the closing bracket is ignored. Of each
  // object only type and webSocketDebuggerUrl are read: a missing type reads as "" and a missing
  // or null URL as none. The whole list is rejected by a repeated key within an element (repeats
  // inside nested values do not count), an element that is not an object, a non-string value of
  // either key, or text cut short.
  const std::vector<Case> cases = {
      {"[]", std::vector<T>{}},
      {" \r\n\t[] and then anything", std::vector<T>{}},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://a"},{"id":"x"},{"type":"other",)"
       R"("webSocketDebuggerUrl":null}])",
       std::vector<T>{{"page", "ws://a"}, {"", std::nullopt}, {"other", std::nullopt}}},
      // Members of every kind around the two that count, nested duplicates included.
      {R"([{"description":"","devtoolsFrontendUrl":"x","id":"C6","title":"t","faviconUrl":null,)"
       R"("n":1.5,"b":true,"nested":{"type":1,"type":2},"list":[{"a":1},[2]],"type":"page",)"
       R"("url":"file:///x","webSocketDebuggerUrl":"ws://127.0.0.1:8080/devtools/page/C6"}])",
       std::vector<T>{{"page", "ws://127.0.0.1:8080/devtools/page/C6"}}},
      {R"([{"type":"page","type":"page"}])", std::nullopt},
      {R"([{"webSocketDebuggerUrl":"ws://a","webSocketDebuggerUrl":"ws://b"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://a"})", std::nullopt},  // incomplete
      {R"({"type":"page"})", std::nullopt},
      {R"(["page"])", std::nullopt},
      {R"([[]])", std::nullopt},
      {R"([{"type":3}])", std::nullopt},
      {R"([{"type":{"a":1}}])", std::nullopt},
      {R"([{"webSocketDebuggerUrl":7}])", std::nullopt},
      {R"("page")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(si::parse_targets(c.text), c.expected) << c.text;
}

TEST(DismissTargets, OnlyLoopbackWebSocketUrlsOnTheEndpointsPortTakePart) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ws://127.0.0.1:8080/devtools/page/A", true},
      {"ws://localhost:8080/devtools/page/A", true},
      {"ws://[::1]:8080/devtools/page/A", true},
      {"ws://127.0.0.1:8080", true},
      {"ws://127.0.0.1:8081/devtools/page/A", false},
      {"ws://127.0.0.1/devtools/page/A", false},
      {"ws://127.0.0.1:08080x/a", false},
      {"ws://192.0.2.7:8080/devtools/page/A", false},
      {"ws://127.0.0.2:8080/a", false},
      {"ws://localhost.example:8080/a", false},
      {"ws://user@127.0.0.1:8080/a", false},
      {"wss://127.0.0.1:8080/a", false},
      {"http://127.0.0.1:8080/a", false},
      {"WS://127.0.0.1:8080/a", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(si::is_loopback_target_url(url, 8080), expected) << url;
}

// ---------------------------------------------------------------------------------------------
// The flag file

TEST(CefFlagFile, CreatedOnlyWhereNothingIsAndNeverThroughALink) {
  const std::string warning = "warning [kelvarin_host_linux::steam_interstitial] ";
  {
    LogCapture log;
    // Without a home directory nothing is attempted beyond the warning.
    si::ensure_cef_debug_enabled(std::nullopt);
    EXPECT_EQ(log.count(warning + "Could not resolve home directory for Steam CEF debug flag"), 1u);
  }
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& flag)> prepare;
    std::string log_line;  // "" = nothing logged
    std::function<void(const std::filesystem::path& flag)> check;
  };
  auto is_empty_file = [](const std::filesystem::path& flag) {
    EXPECT_TRUE(std::filesystem::is_regular_file(flag));
    EXPECT_EQ(std::filesystem::file_size(flag), 0u);
  };
  // The flag file is made only when its parent directory exists and nothing stands at its path. An
  // existing directory or file is left as it is with no log line, and a file keeps its content.
  const std::vector<Case> cases = {
      {"created", [](const auto& flag) { std::filesystem::create_directories(flag.parent_path()); },
       "debug [kelvarin_host_linux::steam_interstitial] Enabled Steam CEF remote debugging path=",
       is_empty_file},
      {"missing parent", [](const auto&) {},
       warning + "Failed to enable Steam CEF remote debugging error=No such file or directory "
                 "(os error 2) path=",
       [](const auto& flag) {
         // The flag's parent is Steam, so three levels up is .local, which would exist if the
         // missing parents had been created.
         EXPECT_FALSE(std::filesystem::exists(flag.parent_path().parent_path().parent_path()))
             << "no directory is created";
       }},
      {"existing directory", [](const auto& flag) { std::filesystem::create_directories(flag); },
       "", [](const auto& flag) { EXPECT_TRUE(std::filesystem::is_directory(flag)); }},
      {"existing file with content",
       [](const auto& flag) {
         std::filesystem::create_directories(flag.parent_path());
         std::ofstream(flag) << "kept";
       },
       "", [](const auto& flag) { EXPECT_EQ(std::filesystem::file_size(flag), 4u); }},
      {"dangling link",
       [](const auto& flag) {
         std::filesystem::create_directories(flag.parent_path());
         // A link pointing at a name that does not exist yet.
         std::filesystem::create_symlink(flag.parent_path() / "elsewhere", flag);
       },
       warning + "Failed to enable Steam CEF remote debugging error=File exists (os error 17) "
                 "path=",
       [](const auto& flag) {
         // Creation fails with EEXIST (os error 17) on the link itself, so its target is never
         // made.
         EXPECT_FALSE(std::filesystem::exists(flag.parent_path() / "elsewhere"))
             << "nothing is created through the link";
         EXPECT_TRUE(std::filesystem::is_symlink(flag));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin_testsupport::TempDir home;
    const auto flag = si::cef_flag_path(home.path());
    EXPECT_EQ(flag,
              home.path() / "snap/steam/common/.local/share/Steam/.cef-enable-remote-debugging");
    c.prepare(flag);
    LogCapture log;
    si::ensure_cef_debug_enabled(home.path());
    // An empty log_line means no line at all was logged; otherwise the expected line ends with the
    // flag's path.
    if (c.log_line.empty()) {
      EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    } else {
      EXPECT_EQ(log.count(c.log_line + flag.string()), 1u) << testing::PrintToString(log.lines());
    }
    c.check(flag);
  }
}

// ---------------------------------------------------------------------------------------------
// A fake debugging endpoint: the target list and page WebSockets on one port, each connection
// served on a thread of its own by the test's handlers.

class FakeEndpoint {
 public:
  using ListHandler = std::function<void(tcp::socket&, FakeEndpoint&)>;
  using PageHandler = std::function<void(websocket::stream<tcp::socket>&, FakeEndpoint&)>;

  // Binding loopback port 0 lets the system choose a free port, which is read into port_ before
  // the accept thread starts, so port() is ready as soon as construction returns.
  explicit FakeEndpoint(ListHandler on_list, PageHandler on_page = {})
      : on_list_(std::move(on_list)), on_page_(std::move(on_page)), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { serve(); });
  }

  // Order matters. released_ comes first, so handlers blocked in hang() return and serve() drops
  // any late connection; shutdown then wakes the blocking accept. The accept thread is joined
  // before the connection threads because serve() is the only code adding to connection_threads_
  // and must have stopped.
  ~FakeEndpoint() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocking accept
    acceptor_thread_.join();
    for (auto& thread : connection_threads_) thread.join();
  }

  std::uint16_t port() const { return port_; }
  std::string page_url(const std::string& id) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/" + id;
  }
  // Each getter copies under mutex_, since handler threads update these values while the test
  // reads them.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<std::string> list_requests() const {
    std::lock_guard lock(mutex_);
    return list_requests_;
  }
  std::vector<std::string> page_messages() const {
    std::lock_guard lock(mutex_);
    return page_messages_;
  }
  std::vector<std::string> page_targets() const {
    std::lock_guard lock(mutex_);
    return page_targets_;
  }
  std::size_t closes_received() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

  // For handlers: a peer that never answers, until the endpoint goes away.
  void hang() {
    // Blocks the calling handler, holding its connection open, until the destructor sets
    // released_.
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [&] { return released_; });
  }
  // Reads the client's two requests and records them.
  void read_page_requests(websocket::stream<tcp::socket>& ws) {
    // Two reads match the client's Runtime.enable and Runtime.evaluate; a read error ends early,
    // so only what arrived is recorded.
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer buffer;
      boost::system::error_code error;
      ws.read(buffer, error);
      if (error) return;
      std::lock_guard lock(mutex_);
      page_messages_.push_back(beast::buffers_to_string(buffer.data()));
    }
  }
  // Reads until the connection ends and counts a close message from the client.
  void await_close(websocket::stream<tcp::socket>& ws) {
    bool closed = false;
    // The callback sees control frames during read, so a close frame from the client is noted
    // while the loop reads until the connection fails. A connection dropped without a close frame
    // is not counted.
    ws.control_callback([&closed](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closed = true;
    });
    beast::flat_buffer buffer;
    boost::system::error_code error;
    while (!error) ws.read(buffer, error);
    if (closed) {
      std::lock_guard lock(mutex_);
      ++closes_;
    }
  }

 private:
  void serve() {
    for (;;) {
      // Each accepted connection gets a thread of its own; an accept error, as after the
      // destructor's shutdown, ends the loop.
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error) return;
      std::lock_guard lock(mutex_);
      // A connection accepted while the destructor runs is neither counted nor handled, so no
      // thread is added once joining has begun.
      if (released_) return;
      ++connections_;
      connection_threads_.emplace_back(
          [this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }

  void handle(tcp::socket socket) {
    std::string head;
    boost::system::error_code error;
    // The request head is read up to its blank line; list and page requests arrive on the same
    // port and are told apart only after parsing.
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", error);
    if (error) return;
    http::request_parser<http::empty_body> parser;
    // eager(false) stops the parser after the header, which is all a GET or upgrade request
    // carries here.
    parser.eager(false);
    parser.put(asio::buffer(head), error);
    if (!error && websocket::is_upgrade(parser.get())) {
      {
        std::lock_guard lock(mutex_);
        // Each WebSocket upgrade's request target is recorded before the handshake; tests use it
        // to tell which page a connection is for.
        page_targets_.push_back(std::string(parser.get().target()));
      }
      websocket::stream<tcp::socket> ws(std::move(socket));
      // The handshake uses the request already parsed, since its bytes have been read from the
      // socket.
      ws.accept(parser.get(), error);
      if (!error && on_page_) on_page_(ws, *this);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Any other request is recorded as its raw head, and the socket closes when on_list_ returns
      // and handle ends.
      list_requests_.push_back(head);
    }
    on_list_(socket, *this);
  }

  ListHandler on_list_;
  PageHandler on_page_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptor_thread_;
  // mutex_ guards released_, the counters and the three recorded vectors; connection_threads_ is
  // touched only by serve() and by the destructor after joining serve()'s thread.
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::size_t connections_ = 0;
  std::size_t closes_ = 0;
  std::vector<std::string> list_requests_;
  std::vector<std::string> page_messages_;
  std::vector<std::string> page_targets_;
  std::vector<std::thread> connection_threads_;
};

void send(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code error;
  // Errors are dropped: the client may have gone by the time a handler writes.
  asio::write(socket, asio::buffer(bytes), error);
}

// The page's side never throws: the client may have gone at any time.
void send(websocket::stream<tcp::socket>& ws, std::string_view message) {
  boost::system::error_code error;
  ws.write(asio::buffer(message), error);
}

void close(websocket::stream<tcp::socket>& ws) {
  boost::system::error_code error;
  // A normal close frame; errors are ignored as in send.
  ws.close(websocket::close_code::normal, error);
}

// A pause between two pieces of a response, so that they arrive apart.
void pause_between_pieces() {
  std::this_thread::sleep_for(50ms);
}

// No Content-Length: the body ends at close, or wherever the client finds a complete array.
constexpr std::string_view kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

// Answers the list with `body` and closes.
FakeEndpoint::ListHandler list_of(std::string body) {
  // The socket closes when this handler returns, so the body ends at end of stream.
  return [body](tcp::socket& socket, FakeEndpoint&) { send(socket, std::string(kOkHead) + body); };
}

json page_target(const std::string& url) {
  return {{"type", "page"}, {"webSocketDebuggerUrl", url}};
}

class DismissalTest : public testing::Test {
 protected:
  // Each helper runs its coroutine on io until it completes; fetch and evaluate set a deadline
  // counted from now, and dismiss uses the default limits unless given others.
  std::expected<std::vector<si::CefTarget>, std::string> fetch(std::uint16_t port,
                                                               std::chrono::milliseconds limit) {
    return run_coroutine(io, si::fetch_targets(port, Clock::now() + limit));
  }
  si::Outcome dismiss(std::uint16_t port, std::set<InterstitialKind> kinds = kDefaultKinds,
                      si::Limits limits = {}) {
    return run_coroutine(io, si::try_dismiss_interstitials(std::move(kinds), port, limits));
  }
  std::expected<std::string, si::InterstitialError> evaluate(const std::string& url) {
    return run_coroutine(io, si::evaluate_on_target(url, "1 + 1", Clock::now() + 3s));
  }

  asio::io_context io;
};

// ---------------------------------------------------------------------------------------------
// The target list against the fake endpoint

TEST_F(DismissalTest, TheListRequestIsExactAndAListSplitAcrossPiecesIsReadWithoutWaitingForClose) {
  // The head is split just before its last \n and the body mid-string, and then the connection
  // stays open, so fetch must finish on the completed array, not on end of stream or the 3 s
  // limit.
  FakeEndpoint endpoint([](tcp::socket& socket, FakeEndpoint& self) {
    send(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r");
    pause_between_pieces();
    send(socket, "\n [{\"type\":\"pa");
    pause_between_pieces();
    send(socket, "ge\",\"webSocketDebuggerUrl\":\"ws://127.0.0.1:1/x\"},{\"id\":");
    pause_between_pieces();
    send(socket, "\"B\",\"type\":\"other\"}]");
    self.hang();  // the connection stays open
  });
  const auto before = Clock::now();
  auto targets = fetch(endpoint.port(), 3s);
  ASSERT_TRUE(targets.has_value()) << targets.error();
  EXPECT_LT(Clock::now() - before, 2500ms) << "read as soon as the array was complete";
  EXPECT_EQ(*targets,
            (std::vector<si::CefTarget>{{"page", "ws://127.0.0.1:1/x"}, {"other", std::nullopt}}));
  // The request is exactly these four lines. The status here is 200, but the next test shows the
  // status is not checked.
  EXPECT_THAT(
      endpoint.list_requests(),
      ElementsAre("GET /json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) +
                  "\r\nAccept: application/json\r\nConnection: close\r\n\r\n"));
}

TEST_F(DismissalTest, TheListEndsAsResponsesEnd) {
  // The one error text for every list that cannot be read, whatever the cause.
  const std::string incomplete = "incomplete or invalid /json response";
  struct Case {
    std::string name;
    FakeEndpoint::ListHandler respond;
    std::expected<std::vector<si::CefTarget>, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"status 404 with an array",
       [](tcp::socket& socket, FakeEndpoint&) {
         // A 404 status is not a failure: the body is still read, and text after the array is
         // ignored.
         send(socket, "HTTP/1.1 404 Not Found\r\n\r\n[{\"type\":\"page\"}] trailing");
       },
       std::vector<si::CefTarget>{{"page", std::nullopt}}},
      {"a body that is no array", list_of(R"({"type":"page"})"), std::unexpected(incomplete)},
      {"a member twice", list_of(R"([{"type":"page","type":"page"}])"),
       std::unexpected(incomplete)},
      {"an array cut short", list_of(R"([{"type":"page"})"), std::unexpected(incomplete)},
      {"no end of the head",
       [](tcp::socket& socket, FakeEndpoint&) { send(socket, "HTTP/1.1 200 OK\r\n[]"); },
       std::unexpected(incomplete)},
      {"closed at once", [](tcp::socket&, FakeEndpoint&) {}, std::unexpected(incomplete)},
      // More than the cap, on a connection that stays open: ended by the cap, not by time.
      {"1 MiB and 1 byte",
       [](tcp::socket& socket, FakeEndpoint& self) {
         send(socket, std::string(kOkHead));
         // Head plus "[" plus (2^20 − head size) spaces makes 2^20 + 1 bytes, one over a cap that
         // counts the head with the body, so fetch ends at once rather than at the 3 s limit.
         send(socket, "[" + std::string((1 << 20) - kOkHead.size(), ' '));
         self.hang();
       },
       std::unexpected(incomplete)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint(c.respond);
    const auto before = Clock::now();
    EXPECT_EQ(fetch(endpoint.port(), 3s), c.expected);
    // Every case ends well before its 3 s limit, each for its own reason.
    EXPECT_LT(Clock::now() - before, 2500ms);
  }
}

// The CPU time the calling thread has used so far.
std::chrono::nanoseconds thread_cpu() {
  // CLOCK_THREAD_CPUTIME_ID counts only this thread, where the coroutine runs; the endpoint's
  // threads are not included.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A list of about 1 MiB whose every piece holds closing brackets inside
// strings (with escaped quotes and backslashes before them), completed only
// by its last byte. Read in pieces of 8 KiB, it is parsed once: before, the
// whole list so far was parsed again after every piece (1.2 s of the loop
// per attempt). The reading runs on this thread.
TEST_F(DismissalTest, AHostileListWithBracketsInStringsIsParsedOnce) {
  std::string body = "[";
  std::size_t others = 0;
  // Each element is an "other" target of about 960 bytes whose strings are full of ] and escaped
  // quotes and backslashes, so the array's end is found only if quotes and escapes inside strings
  // are followed exactly.
  const std::string element = R"({"type":"other","title":"]]] \"]\" [] \\","description":")" +
                              std::string(900, ']') + R"("},)";
  // Elements are added while head, body and one more element stay under 1 MiB less 200 bytes,
  // leaving room below the cap for the final page element and bracket.
  while (kOkHead.size() + body.size() + element.size() < (1 << 20) - 200) {
    body += element;
    ++others;
  }
  // The only page target and the closing bracket come last, so the list is complete only with its
  // final byte.
  body += R"({"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])";
  FakeEndpoint endpoint([body](tcp::socket& socket, FakeEndpoint& self) {
    send(socket, std::string(kOkHead) + body);
    self.hang();
  });
  const auto cpu_before = thread_cpu();
  auto targets = fetch(endpoint.port(), 3s);
  const auto cpu = thread_cpu() - cpu_before;
  ASSERT_TRUE(targets.has_value()) << targets.error();
  // Every element is parsed: the "others" count as type other with no URL, then the page.
  ASSERT_EQ(targets->size(), others + 1);
  EXPECT_EQ(targets->back(), (si::CefTarget{"page", "ws://127.0.0.1:1/x"}));
  EXPECT_EQ(targets->front(), (si::CefTarget{"other", std::nullopt}));
  std::cout << "[ figures  ] " << body.size() << " bytes, " << others + 1
            << " targets: " << std::chrono::duration<double, std::milli>(cpu).count()
            << " ms CPU\n";
  // Each byte looked at once and one parse: a few ms (before: over a second).
  EXPECT_LT(cpu, 300ms);
}

TEST_F(DismissalTest, AnUnreachableOrSilentEndpointIsUnreachable) {
  // Nothing listens on this port, so the connection is refused and the error carries the OS text.
  LoopbackPort refusing(false);
  auto refused = dismiss(refusing.port());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, si::InterstitialError::Kind::unreachable);
  EXPECT_EQ(refused.error().display(),
            "CEF debugger not reachable: Connection refused (os error 111)");

  FakeEndpoint silent([](tcp::socket&, FakeEndpoint& self) { self.hang(); });
  const auto before = Clock::now();
  // The list handler never answers, so the list limit ends the attempt after at least 3 s,
  // reported as unreachable and not as a protocol error.
  auto timed_out = dismiss(silent.port());
  const auto took = Clock::now() - before;
  EXPECT_EQ(
      timed_out,
      si::Outcome(std::unexpected(si::InterstitialError::unreachable("GET /json timed out"))));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);

  // Nothing to dismiss: no connection at all.
  EXPECT_EQ(dismiss(silent.port(), {}), si::Outcome(std::optional<InterstitialKind>()));
  EXPECT_EQ(silent.connections(), 1u);
}

TEST_F(DismissalTest, TargetsThatAreNoLoopbackPagesAreNeverContacted) {
  std::uint16_t port = 0;
  // The handler reads port at request time, since the port is known only after construction.
  FakeEndpoint endpoint(
      [&port](tcp::socket& socket, FakeEndpoint&) {
        const std::string p = std::to_string(port);
        // Each entry breaks one rule: the type must be exactly "page" (not "Page"), and the URL
        // must exist, be non-null, be ws on loopback and use the list's port.
        json list = json::array({
            {{"type", "other"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:" + p + "/o"}},
            {{"type", "Page"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:" + p + "/P"}},
            {{"type", "page"}},
            {{"type", "page"}, {"webSocketDebuggerUrl", nullptr}},
            page_target("ws://192.0.2.7:" + p + "/remote"),
            page_target("ws://127.0.0.1:" + std::to_string(port + 1) + "/other-port"),
            page_target("wss://127.0.0.1:" + p + "/tls"),
        });
        send(socket, std::string(kOkHead) + list.dump());
      },
      [](websocket::stream<tcp::socket>&, FakeEndpoint&) {});
  port = endpoint.port();
  // With no usable page the result is a protocol error, and the page handler is never reached.
  EXPECT_EQ(dismiss(port),
            si::Outcome(std::unexpected(si::InterstitialError::protocol("no page targets"))));
  EXPECT_EQ(endpoint.connections(), 1u) << "only the list";
}

// ---------------------------------------------------------------------------------------------
// Pages against the fake endpoint

// A page that answers the evaluation with `value` (a JSON value, or none for an error reply).
FakeEndpoint::PageHandler answering(std::optional<json> value) {
  // Replies with id 2 after the two requests, then holds the connection until the client closes,
  // so that close can be counted.
  return [value](websocket::stream<tcp::socket>& ws, FakeEndpoint& self) {
    self.read_page_requests(ws);
    json reply = {{"id", 2}};
    if (value)
      reply["result"] = {{"result", {{"type", "string"}, {"value", *value}}}};
    else
      reply["error"] = {{"code", -32000}, {"message", "no"}};
    send(ws, reply.dump());
    self.await_close(ws);
  };
}

// Of these frames only the last counts: id 1, an event, id 2.0 and "2", text that is not JSON, an
// array, and a binary frame with id 2 are all passed over.
TEST_F(DismissalTest, OnlyTheReplyWithTheIntegerIdTwoCountsAndTheClientClosesAfterIt) {
  FakeEndpoint endpoint(list_of("[]"), [](websocket::stream<tcp::socket>& ws, FakeEndpoint& self) {
    self.read_page_requests(ws);
    const std::string value = R"("result":{"result":{"type":"string","value":"cloud_sync"}})";
    for (const std::string& message :
         {std::string(R"({"id":1,"result":{}})"),
          std::string(R"({"method":"Runtime.executionContextCreated","params":{}})"),
          R"({"id":2.0,)" + value + "}", R"({"id":"2",)" + value + "}", std::string("{not json"),
          std::string("[2]")})
      send(ws, message);
    // The same JSON as the winning reply but sent binary, so being binary is the only reason it is
    // skipped.
    ws.binary(true);
    send(ws, R"({"id":2,)" + value + "}");
    ws.text(true);
    send(ws, R"({"id":2,"result":{"result":{"type":"string","value":"controller_recommended"}}})");
    self.await_close(ws);
  });
  EXPECT_EQ(evaluate(endpoint.page_url("A")), "controller_recommended");
  EXPECT_TRUE(wait_until([&] { return endpoint.closes_received() == 1; }))
      << "a close message after the reply";
  EXPECT_THAT(endpoint.page_targets(), ElementsAre("/devtools/page/A"));
  // The client sends Runtime.enable as id 1, then Runtime.evaluate as id 2 with returnByValue, as
  // compact JSON in these key orders.
  EXPECT_THAT(endpoint.page_messages(),
              ElementsAre(R"({"id":1,"method":"Runtime.enable"})",
                          R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1 + 1",)"
                          R"("returnByValue":true}})"));
}

TEST_F(DismissalTest, APageThatFailsGivesAProtocolError) {
  struct Case {
    std::string name;
    FakeEndpoint::PageHandler page;
    std::expected<std::string, std::string> expected;  // the text, or the error's text
  };
  // An error reply and a non-string value both give an empty text as success; only a connection
  // ending before the id-2 reply is an error, whether closed with a close frame or simply dropped.
  const std::vector<Case> cases = {
      {"an error reply", answering(std::nullopt), ""},
      {"a value that is no text", answering(json(7)), ""},
      {"closed before the reply",
       [](websocket::stream<tcp::socket>& ws, FakeEndpoint& self) {
         self.read_page_requests(ws);
         close(ws);
       },
       std::unexpected("connection closed before result")},
      {"dropped before the reply",
       [](websocket::stream<tcp::socket>& ws, FakeEndpoint& self) {
         self.read_page_requests(ws);
         ws.next_layer().close();
       },
       std::unexpected("connection closed before result")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint(list_of("[]"), c.page);
    auto text = evaluate(endpoint.page_url("A"));
    if (c.expected) {
      EXPECT_EQ(text, *c.expected);
    } else {
      ASSERT_FALSE(text.has_value()) << *text;
      EXPECT_EQ(text.error().display(), "CEF debugger protocol error: " + c.expected.error());
    }
  }
  {
    // A message beyond the cap ends the exchange at once (the client's own error text).
    FakeEndpoint endpoint(list_of("[]"),
                          [](websocket::stream<tcp::socket>& ws, FakeEndpoint& self) {
                            self.read_page_requests(ws);
                            // One byte over 1 MiB: the client gives up on size well before its 3 s
                            // deadline, with its own protocol error rather than a timeout.
                            send(ws, std::string((1 << 20) + 1, ' '));
                          });
    const auto before = Clock::now();
    auto text = evaluate(endpoint.page_url("A"));
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().kind, si::InterstitialError::Kind::protocol);
    EXPECT_NE(text.error().text, "timed out");
    EXPECT_LT(Clock::now() - before, 2500ms);
  }
  // A URL that is no loopback one is refused without a connection.
  LoopbackPort listening(true);
  // The URL is checked before any connection is made, so the listening port's queue stays empty.
  auto refused = evaluate("ws://192.0.2.7:" + std::to_string(listening.port()) + "/a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "CEF debugger protocol error: unsupported WebSocket URL");
  EXPECT_EQ(listening.queued(), 0u);
}

TEST_F(DismissalTest, PagesAreTriedInOrderUntilOneDismissesAndAHangingPageIsPassedOver) {
  std::uint16_t port = 0;
  auto list = [&port](tcp::socket& socket, FakeEndpoint&) {
    const std::string base = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/";
    // The order is hang, empty, unknown, cloud, never; each of the first three shows a way a page
    // gets passed over.
    json targets = json::array({page_target(base + "hang"), page_target(base + "empty"),
                                page_target(base + "unknown"), page_target(base + "cloud"),
                                page_target(base + "never")});
    send(socket, std::string(kOkHead) + targets.dump());
  };
  auto page = [](websocket::stream<tcp::socket>& ws, FakeEndpoint& self) {
    // Which page this is: the last request target recorded.
    const std::string target = self.page_targets().back();
    // Holds until the endpoint goes away; the 500 ms per-page limit passes it over, which is why
    // the attempt takes at least that long.
    if (target.ends_with("/hang")) return self.hang();
    if (target.ends_with("/empty")) return answering(json(""))(ws, self);
    // An empty result and a value that names no kind both mean nothing was dismissed on that page.
    if (target.ends_with("/unknown")) return answering(json("not_a_kind"))(ws, self);
    return answering(json("cloud_sync"))(ws, self);
  };
  {
    FakeEndpoint endpoint(list, page);
    port = endpoint.port();
    LogCapture log;
    const auto before = Clock::now();
    auto outcome = dismiss(port, kDefaultKinds, {.list = 3000ms, .per_page = 500ms});
    EXPECT_GE(Clock::now() - before, 500ms);
    EXPECT_EQ(outcome, si::Outcome(std::optional(InterstitialKind::CloudSync)));
    // "never" is not contacted: trying stops at the first page that names an enabled kind.
    EXPECT_THAT(endpoint.page_targets(),
                ElementsAre("/devtools/page/hang", "/devtools/page/empty", "/devtools/page/unknown",
                            "/devtools/page/cloud"))
        << "one after another, and none after the dismissal";
    EXPECT_EQ(log.count("debug [kelvarin_host_linux::steam_interstitial] CEF evaluate timed out "
                        "on a page target"),
              1u);
    // Every page the script ran in got the same script: the enabled kinds' rows.
    for (const auto& message : endpoint.page_messages()) {
      const auto request = json::parse(message);
      // Only the evaluate request (id 2) carries the script; Runtime.enable has no params.
      if (request["id"] != 2) continue;
      EXPECT_EQ(request["params"]["expression"], si::build_script(kDefaultKinds));
    }
  }
  {
    // The caller's own limit ends the attempt first: none, at that limit.
    FakeEndpoint endpoint(list, page);
    port = endpoint.port();
    const auto before = Clock::now();
    // The hanging first page would hold the attempt up to the page's own limit; the caller's 400
    // ms ends it first, with no value.
    auto outcome = run_coroutine(io, si::try_dismiss_within(kDefaultKinds, port, 400ms));
    const auto took = Clock::now() - before;
    EXPECT_FALSE(outcome.has_value());
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 2500ms) << "not the page's own limit of 3 s";
  }
  {
    // No page with a dialog: nothing; a page that fails is logged and passed over.
    auto two = [&port](tcp::socket& socket, FakeEndpoint&) {
      const std::string base = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/";
      json targets = json::array({page_target(base + "fail"), page_target(base + "empty")});
      send(socket, std::string(kOkHead) + targets.dump());
    };
    auto failing_then_empty = [](websocket::stream<tcp::socket>& ws, FakeEndpoint& self) {
      // The "fail" page closes right after the requests; the client logs this at debug and moves
      // on to the next page.
      if (self.page_targets().back().ends_with("/fail")) {
        self.read_page_requests(ws);
        return close(ws);
      }
      return answering(json(""))(ws, self);
    };
    FakeEndpoint endpoint(two, failing_then_empty);
    port = endpoint.port();
    LogCapture log;
    // When no page dismisses anything the outcome is an empty optional, not an error.
    EXPECT_EQ(dismiss(port), si::Outcome(std::optional<InterstitialKind>()));
    EXPECT_EQ(endpoint.page_targets().size(), 2u);
    EXPECT_EQ(log.count("debug [kelvarin_host_linux::steam_interstitial] CEF evaluate failed on a "
                        "page target error=CEF debugger protocol error: connection closed before "
                        "result"),
              1u);
  }
}

// A page that streams frames without end never holds an evaluation past its deadline: small
// frames end it at the cap on messages, large ones at the deadline (where the stream's own timer
// is never met, since every read completes at once).
TEST_F(DismissalTest, APageStreamingFramesEndsTheEvaluationInTime) {
  struct Case {
    const char* name;
    std::size_t frame_bytes;
    std::string_view error;
  };
  // With 2-byte frames the client stops at its cap on messages; 512 KiB frames reach the 1.5 s
  // deadline first.
  const Case cases[] = {
      {"small frames", 2, "CEF debugger protocol error: too many messages before result"},
      {"large frames", 512 * 1024, "CEF debugger protocol error: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame(c.frame_bytes, 'x');
    auto stream = [frame](websocket::stream<tcp::socket>& ws, FakeEndpoint&) {
      boost::system::error_code error;
      // Sends text frames until a write fails, that is, until the client has gone.
      ws.text(true);
      while (!error) ws.write(asio::buffer(frame), error);
    };
    FakeEndpoint endpoint(list_of("[]"), stream);
    const auto before = Clock::now();
    auto text = run_coroutine(
        io, si::evaluate_on_target(endpoint.page_url("flood"), "1 + 1", Clock::now() + 1500ms));
    const auto took = Clock::now() - before;
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), c.error);
    EXPECT_LT(took, 4s) << "the deadline was 1.5 s";
  }
}

// ---------------------------------------------------------------------------------------------
// Against a real browser's debugging endpoint: headless Chromium showing dialog pages

// The endpoint's target list as the browser writes it (titles included).
json raw_targets(std::uint16_t port) {
  // A plain blocking GET. Any failure, such as the browser not listening yet, gives an empty list,
  // so page_title returns none and wait_until tries again.
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> request(http::verb::get, "/json", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return json::parse(response.body());
  } catch (const std::exception&) {
    return json::array();
  }
}

// The title of the page target showing `file`, or none.
std::optional<std::string> page_title(std::uint16_t port, const std::filesystem::path& file) {
  for (const auto& target : raw_targets(port))
    if (target.value("type", "") == "page" && target.value("url", "") == "file://" + file.string())
      return target.value("title", "");
  return std::nullopt;
}

class Chromium {
 public:
  // Opens `page` (HTML text, written to a file) in a headless browser with its debugging
  // endpoint on a port of its choosing.
  explicit Chromium(const std::string& page) {
    // Construction never throws: each failure sets error_ and skips the rest, and tests check
    // error() first.
    file_ = dir_.write("page.html", page);
    process::SpawnRequest request;
    // Port 0 lets Chromium choose its debugging port, and a profile inside the temporary directory
    // keeps this browser apart from any other.
    request.args = {"/usr/bin/chromium",
                    "--headless=new",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + (dir_.path() / "profile").string(),
                    "--remote-debugging-address=127.0.0.1",
                    "--remote-debugging-port=0",
                    "file://" + file_.string()};
    request.log_path = dir_.path() / "chromium.log";
    // Its temporary files in here too: the browser is killed at the end, and its
    // single-instance directory would be left in /tmp.
    std::filesystem::create_directories(dir_.path() / "tmp");
    // TMPDIR goes in env, while PATH and a HOME inside the temporary directory go in daemon_env.
    request.env = process::Environment{{"TMPDIR", (dir_.path() / "tmp").string()}};
    request.daemon_env =
        process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}};
    auto started = process::ManagedProcess::spawn(request);
    if (!started) {
      error_ = started.error().message;
      return;
    }
    browser_.emplace(std::move(*started));
    // The browser writes its port into the profile once the endpoint listens.
    const auto port_file = dir_.path() / "profile" / "DevToolsActivePort";
    if (!wait_until([&] {
          std::ifstream in(port_file);
          unsigned port = 0;
          // The file's first number is the port; while it is missing or 0 the wait goes on.
          if (!(in >> port) || port == 0) return false;
          port_ = static_cast<std::uint16_t>(port);
          return true;
        })) {
      error_ = "no debugging port";
      return;
    }
    // Loaded once the page's own title shows in the list.
    if (!wait_until([&] { return title() == "start"; })) error_ = "the page did not load";
  }
  ~Chromium() {
    // A browser that never started needs no ending.
    if (!browser_) return;
    browser_->kill();
    asio::io_context other;
    // The kill is followed by a wait on an io_context of its own, so the browser is collected
    // before the members, the temporary directory among them, are destroyed.
    run_coroutine(other, browser_->async_wait());
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::optional<std::string> title() const { return page_title(port_, file_); }
  std::string log() const {
    std::ifstream in(dir_.path() / "chromium.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  kelvarin_testsupport::TempDir dir_;
  std::filesystem::path file_;
  std::optional<process::ManagedProcess> browser_;
  std::uint16_t port_ = 0;
  std::optional<std::string> error_;
};

// A dialog page: `body` as its text, then `buttons` (HTML), each of which names itself in the
// document's title when clicked.
std::string dialog_page(const std::string& body, const std::string& buttons) {
  // The title starts as "start", which the Chromium constructor waits for as a sign that the page
  // has loaded.
  return "<!doctype html><html><head><title>start</title></head><body><p>" + body + "</p>" +
         buttons + "</body></html>";
}

std::string clickable(const std::string& tag, const std::string& attributes,
                      const std::string& label, const std::string& title) {
  // A click sets document.title to title, which the test reads back through the target list.
  return "<" + tag + " " + attributes + " onclick=\"document.title='" + title + "'\">" + label +
         "</" + tag + ">";
}

TEST_F(DismissalTest, InABrowserTheMatchingButtonOfAnEnabledKindIsClicked) {
  // Skipped where the browser is not installed.
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "needs Chromium (/usr/bin/chromium, Debian package chromium)";
  {
    // The cloud warning: "Cancel" comes first in the page, "Play anyway" is the one to press.
    Chromium browser(dialog_page("Unable to sync your game data with the cloud.",
                                 clickable("button", "", "Cancel", "cancelled") +
                                     clickable("button", "", "Play anyway", "played")));
    // On failure the browser's own log is printed.
    ASSERT_FALSE(browser.error()) << *browser.error() << "\n" << browser.log();
    // With only the controller-required dialog enabled, the cloud page is left alone.
    EXPECT_EQ(dismiss(browser.port(), {InterstitialKind::ControllerRequired}),
              si::Outcome(std::optional<InterstitialKind>()));
    // A title still at "start" shows that nothing was clicked.
    EXPECT_EQ(browser.title(), "start");
    // With the default kinds the cloud row matches, and "Play anyway" is clicked even though
    // Cancel comes first.
    EXPECT_EQ(dismiss(browser.port()), si::Outcome(std::optional(InterstitialKind::CloudSync)));
    EXPECT_TRUE(wait_until([&] { return browser.title() == "played"; }))
        << browser.title().value_or("no page");
  }
  {
    // "Okay" is no OK: the button labelled OK (any case, white space around) is the one.
    Chromium browser(dialog_page("We recommend using a controller with this game.",
                                 clickable("button", "", "Okay", "okay") +
                                     clickable("div", "role=\"button\"", "Not OK", "not-ok") +
                                     clickable("span", "tabindex=\"0\"", "  oK  ", "ok")));
    ASSERT_FALSE(browser.error()) << *browser.error() << "\n" << browser.log();
    // With only CloudSync enabled the recommendation page is left alone.
    EXPECT_EQ(dismiss(browser.port(), {InterstitialKind::CloudSync}),
              si::Outcome(std::optional<InterstitialKind>()));
    // The body fits "we recommend[a-z ]*controller". Of the three buttons only the span's "  oK  "
    // fits "^ok$" once trimmed and compared without case, and a span with tabindex counts as a
    // button.
    EXPECT_EQ(dismiss(browser.port()),
              si::Outcome(std::optional(InterstitialKind::ControllerRecommended)));
    EXPECT_TRUE(wait_until([&] { return browser.title() == "ok"; }))
        << browser.title().value_or("no page");
  }
}

}  // namespace
