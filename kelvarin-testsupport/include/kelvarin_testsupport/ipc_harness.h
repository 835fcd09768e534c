// Plays the daemon's main loop around a real IpcServer, so that the local
// protocol can be tested end to end over a real socket.
//
// The harness owns a loop thread (one io_context) on which the server, its
// connection tasks and the main loop run. The main loop applies the request
// rules (kelvarin_ipc::request_rules) with a rate limiter of 30 requests per
// 1 s on a test clock that stands still until `advance_clock`, and a stub
// dispatcher (`stub_dispatch`). Every member may be called from the test
// thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_ipc/request_rules.h"
#include "kelvarin_ipc/server.h"

namespace kelvarin_testsupport {

// The stub management dispatcher:
//   "ping" -> null; "echo" -> the params; "fail" -> not_found "nothing here";
//   "throw" -> throws std::runtime_error("dispatcher broke");
//   a method of the role table -> {"called": name}; otherwise method_not_found.
kelvarin_ipc::request_rules::DispatchResult stub_dispatch(const std::string& method,
                                                          const nlohmann::json& params);

class IpcHarness {
 public:
  // Creates and starts the server at `socket_path`; see `start_result`.
  explicit IpcHarness(std::filesystem::path socket_path);
  ~IpcHarness();
  IpcHarness(const IpcHarness&) = delete;
  IpcHarness& operator=(const IpcHarness&) = delete;

  // The outcome of IpcServer::start. Without success no main loop runs.
  const std::expected<void, kelvarin_ipc::server::IpcError>& start_result() const {
    return start_result_;
  }

  // Runs `fn` on the loop thread and returns its result.
  template <typename F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  void broadcast(std::string event_json);
  // Moves the rate limiter's clock forward.
  void advance_clock(std::chrono::milliseconds d);

  // What the main loop received besides requests, in order:
  // "connected <client id> <role> <uid or none>", "disconnected <client id>".
  std::vector<std::string> notices();
  // Waits until `pred(notices())` holds; false after `timeout`.
  bool wait_for_notices(const std::function<bool(const std::vector<std::string>&)>& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::size_t client_count();

  // While paused, the main loop takes no message (as when it is busy).
  void pause_main_loop(bool paused);

  kelvarin_ipc::server::IpcServer& server() { return *server_; }

 private:
  struct LoopState;

  boost::asio::io_context io_;
  std::unique_ptr<kelvarin_ipc::server::IpcServer> server_;
  std::shared_ptr<LoopState> loop_state_;
  std::expected<void, kelvarin_ipc::server::IpcError> start_result_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> notices_;
};

}  // namespace kelvarin_testsupport
