// One HTTP server on its own loop thread, on a free loopback port, with a
// recording management service behind it: the fixture of the server's
// tests, which drive it over real TCP connections.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "kelvarin_api/channels.h"
#include "kelvarin_http/server.h"
#include "kelvarin_testsupport/fake_admin_authority.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/recording_service.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/runtime/task.h"

namespace kelvarin_http::served {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using kelvarin_api::events::Event;
using kelvarin_testsupport::FakeAdminAuthority;
using kelvarin_testsupport::RecordingManagementService;
using RunResult = std::expected<void, HttpError>;

// The administrator token of the tests that set one.
inline constexpr const char* kToken = "s3cret-Token+/=";

// A service whose health operation throws instead of answering, as a
// defect deep inside an operation would.
class ThrowingHealthService : public RecordingManagementService {
 public:
  using RecordingManagementService::RecordingManagementService;
  // The co_return makes this a coroutine, so the exception is raised inside the coroutine body
  // rather than by the call that creates it, and health_status is never reached.
  kelvarin_management::service::Awaitable<kelvarin_management::service::HealthStatus> health()
      override {
    throw std::runtime_error(message);
    co_return health_status;
  }
  std::string message = "health exploded";
};

// One server on its own loop thread.
class Served {
 public:
  // Members are built in declaration order. The loop and its work guard come first, so io_.run()
  // on the thread will not return while idle. Then come the service, the shutdown flag and a free
  // loopback port, all bound to the loop's executor.
  explicit Served(std::optional<std::string> token,
                  std::shared_ptr<FakeAdminAuthority> authority = nullptr,
                  bool health_throws = false, ConnectionLimits limits = {})
      : work_(io_.get_executor()),
        service_(health_throws ? std::make_shared<ThrowingHealthService>(io_.get_executor())
                               : std::make_shared<RecordingManagementService>(io_.get_executor())),
        shutdown_(kelvarin_api::channels::make_shutdown_flag(io_.get_executor())),
        port_(kelvarin_testsupport::http::free_tcp_port()) {
    // The server is built in the body because it needs port_ and service_ to exist first.
    server_.emplace(HttpServer(std::move(token),
                               asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                               std::chrono::seconds(5), service_)
                        .with_admin_authority(std::move(authority))
                        .with_limits(limits));
    thread_ = std::thread([this] { io_.run(); });
    // The server is spawned from inside the loop, as is every later use of the task, flag or
    // service, so the test thread never touches them while the loop runs.
    on_loop([this] {
      task_.emplace(rt::spawn(io_.get_executor(), "http", server_->run(shutdown_.subscribe())));
    });
    // Records whether the port came to accept connections; the constructor goes on without
    // throwing when it did not.
    listening_ = kelvarin_testsupport::http::wait_for_listener("127.0.0.1", port_);
  }

  // Stops the server unless a test already did, then releases the work guard and stops the loop.
  // That lets run() return, so the thread is joined before the members it uses are destroyed.
  ~Served() {
    if (!stopped_) stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  bool listening() const { return listening_; }
  int port() const { return port_; }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  // Runs fn on the loop thread and blocks until its result or exception arrives. Capturing the
  // task by reference holds only because fut.get() waits for it. A call from the loop thread
  // itself would block that thread before the posted task could run.
  template <typename F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  RecordingManagementService& service() { return *service_; }

  void publish(const Event& event) {
    on_loop([&] { service_->event_bus.send(event); });
  }

  void request_shutdown() {
    on_loop([this] { kelvarin_api::channels::request_shutdown(shutdown_); });
  }
  bool task_done() {
    return on_loop([this] { return task_->done(); });
  }
  void cancel() {
    on_loop([this] { task_->cancel(); });
  }
  // The task's outcome once it has ended.
  std::expected<RunResult, rt::TaskError> outcome() {
    // The join coroutine is spawned on the loop, but its future is waited on here, outside
    // on_loop, so the loop stays free to run it.
    auto fut = on_loop([this] { return asio::co_spawn(io_, task_->join(), asio::use_future); });
    return fut.get();
  }

  // Shuts the server down and returns what run() gave.
  std::expected<RunResult, rt::TaskError> stop() {
    stopped_ = true;
    request_shutdown();
    // If the server has not ended within wait_until's limit after the shutdown request, the task
    // is cancelled so that outcome() can still complete.
    if (!kelvarin_testsupport::wait_until([this] { return task_done(); })) cancel();
    return outcome();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<RecordingManagementService> service_;
  kelvarin_api::channels::ShutdownFlag shutdown_;
  int port_;
  std::optional<HttpServer> server_;
  std::optional<rt::TaskHandle<RunResult>> task_;
  std::thread thread_;
  bool listening_ = false;
  bool stopped_ = false;
};

}  // namespace kelvarin_http::served
