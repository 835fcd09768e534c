// The claim machine as the HTTP server's administrator authority: a claim
// or a reset over BLE changes who the HTTP API lets in at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvarin_api/channels.h"
#include "kelvarin_ble/server.h"
#include "kelvarin_http/server.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/recording_service.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_http/auth.h"
#include "kelvarin_util/runtime/task.h"

namespace {

namespace asio = boost::asio;
using namespace kelvarin_ble;
using nlohmann::json;

// Runs a real HTTP server on a free local port, with the claim machine as its administrator
// authority, next to the BLE request context that shares the same machine.
class HttpWithClaimMachine : public ::testing::Test {
 protected:
  HttpWithClaimMachine()
      : work_(io_.get_executor()),
        service_(std::make_shared<kelvarin_testsupport::RecordingManagementService>(
            io_.get_executor())),
        shutdown_(kelvarin_api::channels::make_shutdown_flag(io_.get_executor())),
        port_(kelvarin_testsupport::http::free_tcp_port()) {
    // The receiver is kept in the fixture so the four-slot queue stays open when factory_reset
    // sends the administrator's address into it.
    auto [tx, rx] = kelvarin_util::runtime::make_bounded_queue<std::string>(io_.get_executor(), 4);
    unbond_rx_.emplace(std::move(rx));
    const auto record_path = dir_.path() / "admin.toml";
    machine_ = std::make_shared<claim::ClaimMachine>(io_.get_executor(), pool_.get_executor(),
                                                     admin::AdminStore(record_path), std::nullopt);
    ctx_ = std::make_shared<server::RequestContext>(
        io_.get_executor(), pool_.get_executor(), machine_, service_, std::move(tx),
        admin::PendingUnbondStore(admin::pending_unbond_path(record_path)));
    changes_ = std::make_shared<kelvarin_http::auth::AuthorityChanges>(io_.get_executor());
    // The lambda holds its own copy of the shared pointer, so the notifier lives as long as the
    // callback does.
    machine_->on_change([changes = changes_] { changes->notify(); });
    // The server knows the fixed "static-token" and also asks the machine for the current
    // administrator token.
    server_.emplace(kelvarin_http::HttpServer(
                        "static-token", asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                        std::chrono::seconds(5), service_)
                        .with_admin_authority(machine_)
                        .with_authority_changes(changes_));
    // The loop runs on its own thread and is kept alive by the work guard, so test code on the
    // main thread reaches it through on_loop.
    thread_ = std::thread([this] { io_.run(); });
    on_loop([this] {
      task_.emplace(kelvarin_util::runtime::spawn(io_.get_executor(), "http",
                                                  server_->run(shutdown_.subscribe())));
    });
    // The constructor does not assert; listening_ records whether the port came up, and each test
    // checks it first.
    listening_ = kelvarin_testsupport::http::wait_for_listener("127.0.0.1", port_);
  }

  // Teardown runs in this order: signal shutdown, wait up to 20 s for the server task, release the
  // work guard and stop the loop so its thread can be joined, and only then join the pool.
  ~HttpWithClaimMachine() override {
    on_loop([this] { kelvarin_api::channels::request_shutdown(shutdown_); });
    // co_spawn runs on the loop thread, while the returned future is waited on here, outside the
    // loop.
    auto joined = on_loop([this] { return asio::co_spawn(io_, task_->join(), asio::use_future); });
    joined.wait_for(std::chrono::seconds(20));
    work_.reset();
    io_.stop();
    thread_.join();
    pool_.join();
  }

  template <typename F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  // One BLE request from `peer`, answered through the response outbox.
  json ble_call(std::uint32_t id, std::string_view method, json params,
                const claim::PeerIdentity& peer) {
    json r = {{"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    const std::string text = r.dump();
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto framed = framing::encode_frame(bytes).value();
    // done.get() returns once the request has been handled and its reply queued.
    auto done = on_loop([&] {
      return asio::co_spawn(io_, server::handle_write(ctx_, framed, peer), asio::use_future);
    });
    done.get();
    return on_loop([&] {
      std::string raw;
      // Reads the response outbox in chunks of up to 512 bytes until it is empty, then skips the
      // two-byte prefix; this relies on exactly one reply being queued.
      for (auto c = ctx_->response.read(512); !c.empty(); c = ctx_->response.read(512))
        raw.append(c.begin(), c.end());
      return json::parse(raw.substr(2));
    });
  }

  int ping_status(const std::string& token) {
    // Sends a JSON-RPC ping through curl with the given bearer token and returns only the HTTP
    // status.
    return kelvarin_testsupport::http::curl(
               {"-X", "POST", "-H", "Content-Type: application/json", "-H",
                "Authorization: Bearer " + token, "--data-binary", R"({"method":"ping"})"},
               "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/rpc")
        .status;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{1};
  kelvarin_testsupport::TempDir dir_;
  std::shared_ptr<kelvarin_testsupport::RecordingManagementService> service_;
  kelvarin_api::channels::ShutdownFlag shutdown_;
  int port_;
  std::optional<kelvarin_util::runtime::BoundedQueueReceiver<std::string>> unbond_rx_;
  std::shared_ptr<claim::ClaimMachine> machine_;
  std::shared_ptr<kelvarin_http::auth::AuthorityChanges> changes_;
  std::shared_ptr<server::RequestContext> ctx_;
  std::optional<kelvarin_http::HttpServer> server_;
  std::optional<kelvarin_util::runtime::TaskHandle<std::expected<void, kelvarin_http::HttpError>>> task_;
  std::thread thread_;
  bool listening_ = false;
};

TEST_F(HttpWithClaimMachine, ClaimedTokenIsAcceptedUntilTheReset) {
  ASSERT_TRUE(listening_);
  const claim::PeerIdentity phone{"AA:BB:CC:DD:EE:01", "public"};
  const std::string some_token(64, 'a');
  // Before any claim only the static token passes, so an arbitrary 64-character token gets 401.
  EXPECT_EQ(ping_status(some_token), 401);

  const json claimed = ble_call(7, "claim", {{"device_name", "Pixel"}}, phone);
  const std::string token = claimed["result"]["http_token"];
  EXPECT_EQ(ping_status(token), 200);
  EXPECT_EQ(ping_status("static-token"), 200);

  // The reset replies with a null result. Right after it the claimed token is refused while the
  // static token still works.
  EXPECT_EQ(ble_call(8, "factory_reset", nullptr, phone)["result"], nullptr);
  EXPECT_EQ(ping_status(token), 401);
  EXPECT_EQ(ping_status("static-token"), 200);
}

}  // namespace

namespace {

TEST_F(HttpWithClaimMachine, EventStreamOfARevokedTokenEndsAtTheReset) {
  ASSERT_TRUE(listening_);
  const claim::PeerIdentity phone{"AA:BB:CC:DD:EE:01", "public"};
  const std::string token = ble_call(7, "claim", {{"device_name", "Pixel"}}, phone)["result"]["http_token"];
  const std::string events = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/events";
  // The administrator's stream passes its token as a query parameter, the other as a bearer
  // header. -N stops curl buffering, so the response head is seen while the body is still open.
  kelvarin_testsupport::http::CurlStream admin_stream({"-N"}, events + "?token=" + token);
  kelvarin_testsupport::http::CurlStream static_stream(
      {"-N", "-H", "Authorization: Bearer static-token"}, events);
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return admin_stream.head_complete() && static_stream.head_complete(); }));
  EXPECT_EQ(admin_stream.response().status, 200);
  EXPECT_EQ(static_stream.response().status, 200);

  // A repeated claim changes nothing: the stream stays open.
  ble_call(8, "claim", {{"device_name", "Pixel"}}, phone);
  // exit_status stays empty while curl is still running, that is, while the stream is open.
  EXPECT_EQ(admin_stream.exit_status(), std::nullopt);

  ble_call(9, "factory_reset", nullptr, phone);
  // Polls until curl exits after the server closes the stream of the revoked token.
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return admin_stream.exit_status().has_value(); }));
  EXPECT_EQ(admin_stream.exit_status(), 0);  // the body was ended properly
  // The static token's stream is not affected.
  EXPECT_EQ(static_stream.exit_status(), std::nullopt);
}

}  // namespace
