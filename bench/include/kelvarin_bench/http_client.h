// Clients of the daemon's HTTP management API on loopback.
//
// HttpRpcClient: one keep-alive connection, blocking; POST /api/v1/rpc with
// the bearer token. One thread per client.
//
// SseSubscriber: GET /api/v1/events on an io_context; every "data: " line of
// the stream is handed to the callback with the moment its bytes arrived.
// The callbacks run on the io_context's threads, one at a time per
// subscriber. Keep the returned pointer until close().
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvarin_bench {

class HttpRpcClient {
 public:
  // Connects to 127.0.0.1:`port`; throws when it cannot.
  HttpRpcClient(std::uint16_t port, std::string token);
  ~HttpRpcClient();
  HttpRpcClient(const HttpRpcClient&) = delete;
  HttpRpcClient& operator=(const HttpRpcClient&) = delete;

  struct Reply {
    unsigned status = 0;
    std::string body;
    std::chrono::nanoseconds round_trip{};
  };
  // Throws on a connection failure.
  Reply call(const std::string& method, const nlohmann::json& params = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class SseSubscriber {
 public:
  using OnData = std::function<void(std::string_view data, std::chrono::steady_clock::time_point,
                                    std::chrono::system_clock::time_point)>;
  // Starts connecting at once. `on_open` runs when the response head with
  // status 200 has arrived; `on_error` when anything fails (with the text).
  static std::shared_ptr<SseSubscriber> start(boost::asio::io_context& io, std::uint16_t port,
                                              std::string token, OnData on_data,
                                              std::function<void()> on_open,
                                              std::function<void(std::string)> on_error);
  virtual ~SseSubscriber() = default;
  // Closes the connection (from any thread).
  virtual void close() = 0;
};

}  // namespace kelvarin_bench
