/*
 * Runs a real IPC server with a stub dispatcher on an io_context with its own thread, so tests can
 * drive it through its socket and see what its main loop handled. The constructor starts the
 * thread, then builds and starts the server on that thread through on_loop. It then spawns two
 * coroutines, one accepting clients and one draining the server's message receiver. Connect,
 * disconnect and refusal messages become text notices under mutex_, and changed_ is signalled
 * after each one. Requests go through the shared request rules with a rate limiter whose clock
 * tests can move forward.
 */
#include "kelvarin_testsupport/ipc_harness.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <stdexcept>

#include "kelvarin_api/roles.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/runtime/watch.h"

namespace kelvarin_testsupport {

namespace rt = kelvarin_util::runtime;
namespace ipc = kelvarin_ipc::server;
using boost::asio::awaitable;
using kelvarin_api::commands::ErrorCode;
using kelvarin_api::commands::ErrorInfo;
using kelvarin_ipc::request_rules::DispatchResult;

// Gives fixed answers for ping, echo, fail and throw. Other names the roles table knows answer
// with the method name; the rest get an unknown-method error.
DispatchResult stub_dispatch(const std::string& method, const nlohmann::json& params) {
  if (method == "ping") return nlohmann::json(nullptr);
  if (method == "echo") return params;
  if (method == "fail") return std::unexpected(ErrorInfo{ErrorCode::NotFound, "nothing here"});
  if (method == "throw") throw std::runtime_error("dispatcher broke");
  if (kelvarin_api::roles::method_access(method)) return nlohmann::json{{"called", method}};
  return std::unexpected(kelvarin_ipc::request_rules::unknown_method(method));
}

struct IpcHarness::LoopState {
  explicit LoopState(boost::asio::any_io_executor ex)
      : limiter(30, kelvarin_util::time::Duration{1, 0},
                [this] {
                  auto ms = offset_ms.load();
                  return base.add(kelvarin_util::time::Duration{
                      static_cast<std::uint64_t>(ms / 1000),
                      static_cast<std::uint32_t>((ms % 1000) * 1000000)});
                }),
        paused(ex, false) {}

  kelvarin_util::time::MonotonicInstant base = kelvarin_util::time::MonotonicInstant::now();
  // Atomic because the test thread adds to it while the loop thread reads it through the limiter's
  // clock.
  std::atomic<std::int64_t> offset_ms{0};
  kelvarin_util::rate_limit::RateLimiter limiter;
  // While true, the main loop takes no messages, so they wait in the receiver.
  rt::Watch<bool> paused;
};

namespace {

std::string notice_connected(const ipc::ClientConnected& c) {
  return "connected " + c.client_id.to_string() + " " +
         std::string(kelvarin_api::commands::client_role_name(c.info.role)) + " " +
         (c.info.uid ? std::to_string(*c.info.uid) : "none");
}

}  // namespace

IpcHarness::IpcHarness(std::filesystem::path socket_path) {
  loop_state_ = std::make_shared<LoopState>(io_.get_executor());
  thread_ = std::thread([this] {
    // The work guard keeps run() from returning when no work is queued, so the thread ends only
    // through io_.stop().
    auto work = boost::asio::make_work_guard(io_);
    io_.run();
  });
  // start_result_ keeps any start failure for callers; on failure neither coroutine is spawned.
  start_result_ = on_loop([&]() -> std::expected<void, ipc::IpcError> {
    server_ = std::make_unique<ipc::IpcServer>(io_.get_executor(), socket_path);
    auto started = server_->start();
    if (!started) return started;
    rt::spawn(io_.get_executor(), "ipc accept", [](ipc::IpcServer& s) -> awaitable<void> {
      auto err = co_await s.run();
      (void)err;
    }(*server_));

    // The coroutine holds its own shared_ptr to LoopState, so the limiter and pause flag stay
    // alive as long as its frame does.
    auto main_loop = [](IpcHarness* h, std::shared_ptr<LoopState> st,
                        ipc::MessageReceiver rx) -> awaitable<void> {
      auto paused = st->paused.subscribe();
      auto dispatcher = [](std::string method, nlohmann::json params) -> awaitable<DispatchResult> {
        co_return stub_dispatch(method, params);
      };
      for (;;) {
        co_await rx.wait_ready();
        // The pause is checked after readiness, so a pause set while waiting still holds back the
        // next message.
        co_await paused.wait_for([](bool p) { return !p; });
        auto msg = rx.try_receive();
        if (!msg) {
          // An empty receive either means the receiver is finished, which ends the loop, or it
          // means nothing is ready after all, which waits again.
          if (rx.is_finished()) break;
          continue;
        }
        if (auto* c = std::get_if<ipc::ClientConnected>(&*msg)) {
          std::lock_guard lock(h->mutex_);
          h->notices_.push_back(notice_connected(*c));
        } else if (auto* d = std::get_if<ipc::ClientDisconnected>(&*msg)) {
          st->limiter.remove_client(d->client_id);
          std::lock_guard lock(h->mutex_);
          h->notices_.push_back("disconnected " + d->client_id.to_string());
        } else if (auto* refused = std::get_if<ipc::ConnectionsRefused>(&*msg)) {
          std::lock_guard lock(h->mutex_);
          h->notices_.push_back("refused " + std::to_string(refused->count));
        } else {
          auto& r = std::get<ipc::ClientRequest>(*msg);
          co_await kelvarin_ipc::request_rules::handle_request(
              *h->server_, st->limiter, r.client_id, std::move(r.request), dispatcher);
        }
        // Notifies after each message so wait_for_notices rechecks its predicate.
        h->changed_.notify_all();
      }
    };
    rt::spawn(io_.get_executor(), "harness main loop",
              main_loop(this, loop_state_, std::move(*server_->take_message_receiver())));
    return {};
  });
}

IpcHarness::~IpcHarness() {
  on_loop([&] {
    // The server is destroyed on the loop thread before the loop stops, so its teardown runs on
    // the same thread as its handlers.
    server_.reset();
    return 0;
  });
  io_.stop();
  thread_.join();
}

void IpcHarness::broadcast(std::string event_json) {
  on_loop([&] {
    server_->broadcast_event_text(std::move(event_json));
    return 0;
  });
}

void IpcHarness::advance_clock(std::chrono::milliseconds d) {
  // No trip to the loop thread is needed, since offset_ms is atomic.
  loop_state_->offset_ms += d.count();
}

std::vector<std::string> IpcHarness::notices() {
  std::lock_guard lock(mutex_);
  return notices_;
}

bool IpcHarness::wait_for_notices(const std::function<bool(const std::vector<std::string>&)>& pred,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false if pred still fails when the timeout ends.
  return changed_.wait_for(lock, timeout, [&] { return pred(notices_); });
}

std::size_t IpcHarness::client_count() {
  return on_loop([&] { return server_->client_count(); });
}

void IpcHarness::pause_main_loop(bool paused) {
  on_loop([&] {
    loop_state_->paused.set(paused);
    return 0;
  });
}

}  // namespace kelvarin_testsupport
