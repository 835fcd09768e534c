// The HTTP management API of the real daemon on a free loopback port,
// driven with curl the way an administrator's tools drive it: bearer
// authentication, the RPC route's answers and refusals, the event stream,
// the console's files, binding (an address in use; an address that appears
// later, in a network namespace) and the drain at shutdown.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/http_client.h"

namespace kelvarind_e2e {
namespace {

using kelvarin_testsupport::http::curl;
using kelvarin_testsupport::http::CurlResult;
using kelvarin_testsupport::http::CurlStream;

constexpr const char* kEncodedToken = "s3cret-Token%2B%2F%3D";

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

// The [service.management_api] table, with the auth_token line when given.
std::string api_table(const std::string& bind, int port, std::optional<std::string> token,
                      int retry_seconds = 300) {
  std::string t = "[service.management_api]\nenabled = true\nbind = \"" + bind +
                  "\"\nport = " + std::to_string(port) +
                  "\nbind_retry_seconds = " + std::to_string(retry_seconds) + "\n";
  if (token) t += "auth_token = " + json(*token).dump() + "\n";
  return t + "\n";
}

class DaemonHttp : public DaemonTest {
 protected:
  // Starts the daemon with the API on a free port and `extra` TOML, and
  // waits until it listens.
  void start_with_api(std::optional<std::string> token = std::string(kToken),
                      const std::string& extra = "") {
    port = kelvarin_testsupport::http::free_tcp_port();
    start(std::string(kServiceHeader) + extra + api_table("127.0.0.1", port, std::move(token)) +
          program_entry("paint", tree.private_program("/bin/sleep"), {"60"}));
    ASSERT_TRUE(daemon->wait_for_log("Management HTTP API listening addr=127.0.0.1:" +
                                     std::to_string(port)))
        << daemon->out();
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }

  CurlResult rpc(const std::string& body,
                 std::vector<std::string> extra = {{"-H"}, bearer(kToken)}) {
    std::vector<std::string> args = {
        "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(args, url("/api/v1/rpc"));
  }

  // A GET of the event stream, given up once the head is in (and, for a
  // refusal, the body).
  CurlResult events_head(const std::string& query, std::vector<std::string> extra = {}) {
    return kelvarin_testsupport::http::stream_head(url("/api/v1/events" + query), extra);
  }

  int port = 0;
};

void expect_unauthorized(const CurlResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 401) << what;
  EXPECT_EQ(r.body, kUnauthorized) << what;
  EXPECT_EQ(r.header("content-type"), "application/json") << what;
}

// The API's reload reads and parses the file off the loop, and takes its
// turn with the reload the file watch starts: the socket's clients are
// served meanwhile.
TEST_F(DaemonHttp, AReloadOfALargeFileDoesNotStallTheSocket) {
  start_with_api();
  IpcClient prober(tree.socket_path());
  constexpr std::size_t kLabel = 4 * 1024 * 1024 - 64 * 1024;
  const std::string config =
      std::string(kServiceHeader) + api_table("127.0.0.1", port, std::string(kToken)) +
      program_entry("paint", tree.private_program("/bin/sleep"), {"60"}) +
      "[[entries]]\nid = \"huge\"\nlabel = \"" + std::string(kLabel, 'y') +
      "\"\nkind = { type = \"vm\", driver = \"q\" }\n";
  tree.replace_config(config);

  CurlResult reloaded;
  std::atomic<bool> answered = false;
  const auto asked = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration reload_took{};
  std::thread asking([&] {
    reloaded = rpc(R"({"method":"reload_config"})");
    reload_took = std::chrono::steady_clock::now() - asked;
    answered = true;
  });
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  Clock::duration slowest{};
  int after_reload = 0;
  while (after_reload < 10 && Clock::now() < deadline) {
    const auto sent = Clock::now();
    auto pong = prober.call("ping", nullptr, std::chrono::seconds(60));
    ASSERT_TRUE(pong["result"].contains("ok")) << pong.dump();
    slowest = std::max(slowest, Clock::now() - sent);
    if (answered) ++after_reload;
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(40));
  }
  asking.join();
  EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  EXPECT_NE(reloaded.body.find("\"entry_count\":2"), std::string::npos) << reloaded.body;
  // A parse on the loop holds a ping for the whole parse: the two reloads
  // (the watch's, then the API's) are mostly parsing, so such a ping waits
  // over half of their time (measured: 0.58-0.64 of it, 210-280 ms). What is
  // left on the loop (the swap, publishing the new state) held the slowest
  // ping for 0.1 of it here, and up to 0.26 under a load of 15 on 8 cores.
  // Bounds relative to the reload hold under load; below 100 ms nothing
  // stalled.
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "[ figures  ] slowest ping " << ms(slowest) << " ms while the reload took "
            << ms(reload_took) << " ms\n";
  EXPECT_TRUE(slowest < std::chrono::milliseconds(100) || slowest < reload_took / 3)
      << "slowest ping " << ms(slowest) << " ms while the reload took " << ms(reload_took)
      << " ms";
}

TEST_F(DaemonHttp, BearerTokenEdgeCases) {
  start_with_api();
  const std::string token = kToken;
  struct Case {
    std::string what;
    std::vector<std::string> headers;
    bool passes;
  };
  const Case cases[] = {
      {"exact token", {bearer(token)}, true},
      {"no header", {}, false},
      {"lower-case scheme", {"Authorization: bearer " + token}, false},
      {"two blanks", {"Authorization: Bearer  " + token}, false},
      {"another scheme", {"Authorization: Basic " + token}, false},
      {"a prefix of the token", {bearer(token.substr(0, token.size() - 1))}, false},
      {"the token and more", {bearer(token + "x")}, false},
      {"nothing after the scheme", {"Authorization: Bearer "}, false},
      {"a trailing blank", {bearer(token) + " "}, false},
      {"a byte above 0x7E", {bearer(token + "\x80")}, false},
      {"only the first header counts", {bearer("wrong"), bearer(token)}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    for (const auto& h : c.headers) extra.insert(extra.end(), {"-H", h});
    auto r = rpc(R"({"method":"ping"})", extra);
    if (c.passes) {
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.body, "null") << c.what;
    } else {
      expect_unauthorized(r, c.what);
    }
  }

  // The token in the query: accepted on the event stream only.
  auto stream = events_head(std::string("?token=") + kEncodedToken);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  // A header that is not usable counts as absent there.
  stream = events_head(std::string("?token=") + kEncodedToken, {"-H", bearer(token + "\xC3\xA9")});
  EXPECT_EQ(stream.status, 200);
  expect_unauthorized(events_head("?token=wrong"), "wrong query token");
  expect_unauthorized(events_head(""), "no token on the stream");
  expect_unauthorized(events_head(std::string("?token=") + kEncodedToken, {"-H", bearer("wrong")}),
                      "a usable header wins over the query");
  expect_unauthorized(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                            R"({"method":"ping"})"},
                           url(std::string("/api/v1/rpc?token=") + kEncodedToken)),
                      "query token on the RPC route");

  // The console needs no token.
  auto page = curl({}, url("/"));
  EXPECT_EQ(page.status, 200);
}

TEST_F(DaemonHttp, AnEmptyConfiguredTokenOpensNothing) {
  start_with_api(std::string(""));
  expect_unauthorized(rpc(R"({"method":"ping"})", {"-H", "Authorization: Bearer "}),
                      "empty bearer token");
  expect_unauthorized(rpc(R"({"method":"ping"})", {}), "no header");
  expect_unauthorized(events_head("?token="), "empty query token");
  auto page = curl({}, url("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
}

TEST_F(DaemonHttp, WrongMethodsAndUnknownPaths) {
  start_with_api();
  struct Case {
    std::string method;
    std::string path;
    bool with_token;
    int status;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/api/v1/rpc", true, 405, "POST"},
      {"GET", "/api/v1/rpc", false, 401, ""},
      {"PUT", "/api/v1/rpc", true, 405, "POST"},
      {"POST", "/api/v1/events", true, 405, "GET,HEAD"},
      {"DELETE", "/api/v1/events", false, 401, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", c.method};
    if (c.with_token) args.insert(args.end(), {"-H", bearer(kToken)});
    auto r = curl(args, url(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 401) expect_unauthorized(r, c.method + " " + c.path);
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
    }
  }
  for (auto [method, path] : {std::pair{"GET", "/api/v1/other"}, std::pair{"POST", "/anything"},
                              std::pair{"GET", "/api/v1/rpc/"}}) {
    auto r = curl({"-X", method}, url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
  }
}

TEST_F(DaemonHttp, BodyRejectionsWithTheirTexts) {
  start_with_api();
  auto write_file = [&](const std::string& name, const std::string& content) {
    kelvarin_testsupport::write_file(tree.root() / name, content);
    return "@" + (tree.root() / name).string();
  };
  std::string at_limit = R"({"method":"ping"})";
  at_limit.append(2 * 1024 * 1024 - at_limit.size(), ' ');
  const auto at_limit_file = write_file("at_limit.json", at_limit);
  const auto over_limit_file = write_file("over_limit.json", at_limit + " ");
  const std::string json_type = "Content-Type: application/json";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string type_text = "Expected request with `Content-Type: application/json`";
  const std::string limit_text = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string body;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"no content type", {"-H", "Content-Type:", "--data-binary", "{}"}, 415, type_text},
      {"a form", {"--data-binary", R"({"method":"ping"})"}, 415, type_text},
      {"text", {"-H", "Content-Type: text/plain", "--data-binary", "{}"}, 415, type_text},
      {"over 2 MiB", {"-H", json_type, "--data-binary", over_limit_file}, 413, limit_text},
      {"over 2 MiB, chunked",
       {"-H", json_type, "-H", "Transfer-Encoding: chunked", "--data-binary", over_limit_file},
       413,
       limit_text},
      {"cut JSON", {"-H", json_type, "--data-binary", R"({"method":)"}, 400, syntax, true},
      {"trailing characters",
       {"-H", json_type, "--data-binary", R"({"method":"ping"} x)"},
       400,
       syntax,
       true},
      {"no method",
       {"-H", json_type, "--data-binary", R"({"params":{}})"},
       422,
       data + "missing field `method`"},
      {"method not a string",
       {"-H", json_type, "--data-binary", R"({"method":5})"},
       422,
       data + "method: invalid type: integer `5`, expected a string"},
      {"method twice",
       {"-H", json_type, "--data-binary", R"({"method":"ping","method":"health"})"},
       422,
       data + "duplicate field `method`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", "POST", "-H", bearer(kToken)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = curl(args, url("/api/v1/rpc"));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.error;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.what;
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << c.what << ": " << r.body;
      EXPECT_GT(r.body.size(), c.body.size()) << c.what;
    } else {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
  // A body that cannot be read: broken chunked framing.
  auto raw = kelvarin_testsupport::http::raw_exchange(
      "127.0.0.1", port,
      "POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\n" + bearer(kToken) +
          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
  EXPECT_NE(raw.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << raw;

  // Exactly 2 MiB is taken, with or without a go-ahead asked for first.
  for (const char* expect : {"Expect:", "Expect: 100-continue"}) {
    auto r = curl({"-X", "POST", "-H", bearer(kToken), "-H", json_type, "-H", expect,
                   "--data-binary", at_limit_file},
                  url("/api/v1/rpc"));
    EXPECT_EQ(r.status, 200) << expect << ": " << r.error;
    EXPECT_EQ(r.body, "null");
  }
}

TEST_F(DaemonHttp, ResultsAndTheStatusOfEachErrorKind) {
  // A swaymsg that fails makes the window list fail inside the host.
  tree.write_script("swaymsg", "echo 'no sway here' >&2\nexit 1");
  start_with_api(std::string(kToken), "[service.volume]\nallow_change = false\n\n");

  auto health = rpc(R"({"method":"health"})");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      health.body,
      std::regex(R"(\{"host_adapter_ok":(true|false),"live":true,"policy_loaded":true,)"
                 R"("ready":true,"store_ok":true\})")))
      << health.body;
  auto reloaded = rpc(R"({"method":"reload_config","params":null})");
  EXPECT_EQ(reloaded.status, 200);
  EXPECT_EQ(reloaded.body, R"({"entry_count":1})");

  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string message;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {R"({"method":"no_such"})", 404, "method_not_found", "unknown method 'no_such'"},
      {R"({"method":"launch","params":{}})", 400, "invalid_params", "missing field `id`"},
      {R"({"method":"get_entry","params":{"id":"nope"}})", 404, "not_found",
       "No entry with id 'nope'"},
      {R"({"method":"usage_all","params":{"from":"2025-06-02","to":"2025-06-01"}})", 400,
       "bad_request", "`from` must not be after `to`"},
      {R"({"method":"set_volume","params":{"percent":20}})", 403, "forbidden",
       "Volume changes are not allowed"},
      {R"({"method":"list_windows"})", 500, "internal",
       "Internal error: swaymsg get_tree failed: no sway here", true},
  };
  for (const auto& c : cases) {
    auto r = rpc(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.body;
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    // Exactly "error" then "message".
    EXPECT_TRUE(r.body.starts_with("{\"error\":")) << r.body;
    EXPECT_EQ(body.size(), 2u) << r.body;
    EXPECT_EQ(body["error"], c.error) << c.body;
    if (c.prefix) {
      EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << r.body;
    } else {
      EXPECT_EQ(body["message"], c.message) << c.body;
    }
  }

  // A configuration that no longer loads: unprocessable, and the old policy
  // stays.
  tree.write_config("config_version = 1\n[service\n");
  auto broken = rpc(R"({"method":"reload_config"})");
  EXPECT_EQ(broken.status, 422);
  auto body = json::parse(broken.body, nullptr, false);
  EXPECT_EQ(body["error"], "unprocessable") << broken.body;
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("Failed to parse TOML: "))
      << broken.body;
  auto entries = rpc(R"({"method":"list_entries","params":{}})");
  EXPECT_EQ(entries.status, 200);
  EXPECT_NE(entries.body.find(R"("entry_id":"paint")"), std::string::npos);
}

TEST_F(DaemonHttp, EventsReachTwoClientsOnceEachInOrder) {
  start_with_api();
  auto headers_seen = [](CurlStream& c) {
    return kelvarin_testsupport::wait_until([&] { return c.head_complete(); });
  };
  CurlStream first({"-H", bearer(kToken)}, url("/api/v1/events"));
  CurlStream second({}, url(std::string("/api/v1/events?token=") + kEncodedToken));
  ASSERT_TRUE(headers_seen(first));
  ASSERT_TRUE(headers_seen(second));
  auto head = first.response();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");

  // Each reload publishes policy_reloaded, then state_changed.
  ASSERT_EQ(rpc(R"({"method":"reload_config"})").status, 200);
  ASSERT_EQ(rpc(R"({"method":"reload_config"})").status, 200);
  auto reloads = [](const std::string& body) {
    return count_of(body, R"("payload":{"type":"policy_reloaded","entry_count":1})");
  };
  ASSERT_TRUE(first.wait_for_body([&](const std::string& b) { return reloads(b) >= 2; }));
  ASSERT_TRUE(second.wait_for_body([&](const std::string& b) { return reloads(b) >= 2; }));
  // A late client sees what comes after it only.
  CurlStream late({"-H", bearer(kToken)}, url("/api/v1/events"));
  ASSERT_TRUE(headers_seen(late));
  ASSERT_EQ(rpc(R"({"method":"reload_config"})").status, 200);
  ASSERT_TRUE(late.wait_for_body([&](const std::string& b) { return reloads(b) >= 1; }));
  ASSERT_TRUE(first.wait_for_body([&](const std::string& b) { return reloads(b) >= 3; }));
  ASSERT_TRUE(second.wait_for_body([&](const std::string& b) { return reloads(b) >= 3; }));
  // A last reload marks the end: anything stray was sent before its messages, so once each
  // stream holds the marker's state_changed, it holds everything before it too.
  ASSERT_EQ(rpc(R"({"method":"reload_config"})").status, 200);
  auto through_marker = [&](std::size_t count) {
    return [&reloads, count](const std::string& b) {
      const auto last = b.rfind(R"("type":"policy_reloaded")");
      return reloads(b) >= count && last != std::string::npos &&
             b.find(R"("type":"state_changed")", last) != std::string::npos && b.ends_with("\n\n");
    };
  };
  ASSERT_TRUE(first.wait_for_body(through_marker(4))) << first.body();
  ASSERT_TRUE(second.wait_for_body(through_marker(4))) << second.body();
  ASSERT_TRUE(late.wait_for_body(through_marker(2))) << late.body();

  // The two streams are the same bytes, message by message: "data: " and
  // one line of JSON, then an empty line.
  EXPECT_EQ(first.body(), second.body());
  EXPECT_EQ(reloads(first.body()), 4u);
  EXPECT_EQ(reloads(late.body()), 2u);
  std::regex message(R"(data: (\{[^\n]*\})\n\n)");
  std::string rest = first.body();
  std::smatch m;
  int messages = 0;
  while (std::regex_search(rest, m, message, std::regex_constants::match_continuous)) {
    auto event = json::parse(m[1].str(), nullptr, false);
    EXPECT_EQ(event["api_version"], 1) << m[1].str();
    EXPECT_TRUE(event["timestamp"].is_string()) << m[1].str();
    EXPECT_TRUE(event["payload"]["type"].is_string()) << m[1].str();
    ++messages;
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "") << "not framed as messages: " << rest;
  EXPECT_GE(messages, 8);  // four reloads, each with its state_changed
}

TEST_F(DaemonHttp, KeepAliveCommentAfterFifteenSecondsOfSilence) {
  start_with_api();
  auto connected = std::chrono::steady_clock::now();
  CurlStream stream({"-H", bearer(kToken)}, url("/api/v1/events"));
  ASSERT_TRUE(stream.wait_for_body([](const std::string& b) { return b.ends_with(":\n\n"); },
                                   std::chrono::seconds(45)));
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(15));
  // Nothing else was said: the comment is the whole stream so far.
  EXPECT_EQ(stream.body(), ":\n\n");
}

TEST_F(DaemonHttp, ConsoleFilesWithTheirHeadersAndTheFallback) {
  start_with_api();
  auto page = curl({}, url("/"));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Kelvarin</title>"), std::string::npos);
  std::smatch script;
  ASSERT_TRUE(
      std::regex_search(page.body, script, std::regex(R"re((?:src|href)="(/static/js/[^"?]+\.js)["?])re")));
  const std::string html = "text/html; charset=utf-8";
  const std::string immutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string target;
    std::string type;
    std::string cache;
    bool is_page;
  };
  std::string upper = script[1].str();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"/", html, "no-cache", true},
      {"/index.html?x=1", html, "no-cache", true},
      {"/" + script[1].str(), "application/javascript; charset=utf-8", immutable, false},
      {upper.substr(0, upper.size() - 3) + ".js", html, "no-cache", true},
      {"/unknown/route", html, "no-cache", true},
  };
  for (const auto& c : cases) {
    auto r = curl({"--path-as-is"}, url(c.target));
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.header("cache-control"), c.cache) << c.target;
    EXPECT_FALSE(r.header("etag")) << c.target;
    EXPECT_EQ(r.body == page.body, c.is_page) << c.target;
  }
  // HEAD: the page's headers and length, no body.
  auto head = kelvarin_testsupport::http::raw_exchange(
      "127.0.0.1", port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(page.body.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST_F(DaemonHttp, PortInUseIsLoggedAndTheDaemonRunsOn) {
  boost::asio::io_context io;
  port = kelvarin_testsupport::http::free_tcp_port();
  boost::asio::ip::tcp::acceptor taken(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  start(std::string(kServiceHeader) + api_table("127.0.0.1", port, std::string(kToken)));
  ASSERT_TRUE(
      daemon->wait_for_log("HTTP management API error error=Failed to bind management API "
                           "to 127.0.0.1:" +
                           std::to_string(port) + ": Address already in use"))
      << daemon->out();
  EXPECT_EQ(count_of(daemon->out(), "not yet available"), 0u);
  // The local socket still answers.
  IpcClient client(tree.socket_path());
  EXPECT_EQ(client.call("ping")["result"], json({{"ok", nullptr}}));
}

// (A server without open connections drains at once: daemon_shutdown_test.)
TEST_F(DaemonHttp, AnOpenEventStreamIsCutThreeSecondsIntoShutdown) {
  start_with_api();
  CurlStream stream({"-H", bearer(kToken)}, url("/api/v1/events"));
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return stream.head_complete(); }));
  // The stream keeps the server draining until the daemon gives up on it.
  daemon->signal(SIGTERM);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(daemon->out().find("HTTP server did not drain within 3s; aborting"), std::string::npos)
      << daemon->out();
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return stream.exit_status().has_value(); }));
}

// ---- binding an address that appears later ----

// A network namespace of the test's own, removed with it. Its loopback
// interface starts down, so ::1 is not assigned in it.
class NetNamespace {
 public:
  NetNamespace() : name_("kv-http-" + std::to_string(::getpid())) {
    created_ = ip({"netns", "add", name_}) == 0;
  }
  ~NetNamespace() {
    if (created_) ip({"netns", "del", name_});
  }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  std::vector<std::string> exec_prefix() const { return {ip_binary(), "netns", "exec", name_}; }
  int loopback_up() const {
    return ip({"netns", "exec", name_, ip_binary(), "link", "set", "lo", "up"});
  }

  static std::string ip_binary() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "ip";
  }

 private:
  static int ip(const std::vector<std::string>& args) {
    std::string command = ip_binary();
    for (const auto& a : args) command += " '" + a + "'";
    return std::system((command + " >/dev/null 2>&1").c_str());
  }
  std::string name_;
  bool created_ = false;
};

TEST_F(DaemonHttp, BindRetriesUntilTheIpv6LoopbackComesUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the retry is not shown";
  NetNamespace ns;
  if (!ns.created()) GTEST_SKIP() << "'ip netns add' failed here; the retry is not shown";
  port = 47891;
  tree.write_config(std::string(kServiceHeader) + api_table("::1", port, std::string(kToken), 0));
  auto args = ns.exec_prefix();
  args.erase(args.begin());
  args.push_back(KELVARIND_BINARY);
  auto tail = tree_args();
  args.insert(args.end(), tail.begin(), tail.end());
  daemon = std::make_unique<DaemonProcess>(NetNamespace::ip_binary(), args,
                                           daemon_environment(tree), tree.root());
  const std::string addr = "addr=[::1]:" + std::to_string(port);
  ASSERT_TRUE(daemon->wait_for_log(
      "Management API address not yet available; will retry until it appears " + addr))
      << daemon->out() << daemon->err();
  ASSERT_TRUE(daemon->wait_for_log("Service running"));
  // The address stays missing for two retry intervals (the daemon retries every 2 s). That
  // span is the scenario itself, not a settle time; whether the retries in it said anything is
  // read once the address has come and the bind has gone through.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(count_of(daemon->out(), "Management HTTP API listening"), 0u);
  ASSERT_EQ(ns.loopback_up(), 0);
  ASSERT_TRUE(
      daemon->wait_for_log("Management HTTP API listening " + addr, 1, std::chrono::seconds(10)))
      << daemon->out();
  EXPECT_EQ(count_of(daemon->out(), "not yet available"), 1u) << "the retries said nothing";
  auto r = curl({"-X", "POST", "-H", bearer(kToken), "-H", "Content-Type: application/json",
                 "--data-binary", R"({"method":"ping"})"},
                "http://[::1]:" + std::to_string(port) + "/api/v1/rpc", ns.exec_prefix());
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "null");
  daemon->signal(SIGTERM);
  EXPECT_TRUE(daemon->wait_exit().has_value());
}

}  // namespace
}  // namespace kelvarind_e2e
