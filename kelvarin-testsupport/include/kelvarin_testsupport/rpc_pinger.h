// An authorised HTTP client's `ping` calls, timed: one call on a new
// connection, or a keep-alive connection that calls again and again on a
// thread of its own. Plain blocking sockets from a chosen loopback address,
// so that the figures are the server's, not a client library's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin_testsupport {

// POST /api/v1/rpc {"method":"ping"} with the bearer `token`.
std::string ping_request(const std::string& token, bool keep_alive);

struct PingResult {
  bool answered = false;              // 200 with the body "null"
  std::chrono::microseconds took{0};  // from before the connect to the whole answer
  std::string failure;                // what went wrong when not answered
};

// One ping on a new connection from `source`, within `limit`.
PingResult ping_once(std::uint16_t port, const std::string& source, const std::string& token,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// One keep-alive connection from `source` that pings every `every` (its
// first ping at once) until stop() or its first failure: the server closing
// it, an answer that is not 200 "null", or one not complete within 5 s.
class KeptPinger {
 public:
  KeptPinger(std::uint16_t port, const std::string& source, const std::string& token,
             std::chrono::milliseconds every);
  ~KeptPinger();
  KeptPinger(const KeptPinger&) = delete;
  KeptPinger& operator=(const KeptPinger&) = delete;

  // Ends the calls; the figures below are final afterwards.
  void stop();
  std::size_t answered() const { return answered_; }
  // Empty while every ping was answered.
  std::string failure() const;
  // The time each answered ping took.
  std::vector<std::chrono::microseconds> times() const;

 private:
  void run(std::uint16_t port, std::string source, std::string token,
           std::chrono::milliseconds every);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  mutable std::mutex mutex_;
  std::string failure_;
  std::vector<std::chrono::microseconds> times_;
  std::thread thread_;
};

}  // namespace kelvarin_testsupport
