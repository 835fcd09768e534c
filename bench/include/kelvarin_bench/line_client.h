// A client of the daemon's local socket: one JSON object per line each way.
//
// LineClient is blocking and single-threaded. call() writes one request and
// reads lines until the response with the same request id, setting aside any
// event line that arrives meanwhile.
//
// The round trip ends when the response line is complete; the line is not
// parsed unless asked (a state snapshot of 1,000 entries takes the client
// longer to parse than the daemon to write).
//
// ClientPool spreads requests over several connections so that none of them
// exceeds the daemon's per-client rate limit (30 requests per second): a
// benchmark must measure the daemon's work, not its refusals. Each
// connection is used for at most 29 requests per window of 1.05 s counted
// from the first answer in the window; when every connection is spent the
// pool sleeps until the oldest window ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin_bench {

class LineClient {
 public:
  // Connects; throws std::runtime_error when it cannot.
  explicit LineClient(const std::filesystem::path& socket);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  struct Reply {
    std::string line;                       // the response as it came, without its line break
    std::chrono::nanoseconds round_trip{};  // stopped before anything is parsed
    // The whole response object.
    nlohmann::json response() const { return nlohmann::json::parse(line); }
  };
  // Throws when the connection closes or `timeout` passes first.
  Reply call(const std::string& method, const nlohmann::json& params = nullptr,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The next line (event or response); throws on close or timeout.
  std::string read_line(std::chrono::milliseconds timeout);

  int fd() const { return fd_; }
  // Gives up the connection: the descriptor and what was read past the last
  // line handed out. The client is unusable afterwards.
  std::pair<int, std::string> release();

 private:
  void write_all(const std::string& text);

  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // the bytes of buffer_ known to hold no line break
};

class ClientPool {
 public:
  ClientPool(std::filesystem::path socket, std::size_t connections);

  // call() on a connection that may take one more request now.
  LineClient::Reply call(const std::string& method, const nlohmann::json& params = nullptr);

 private:
  struct Slot {
    std::unique_ptr<LineClient> client;
    std::chrono::steady_clock::time_point window_start{};
    int used = 0;
  };
  Slot& next_slot();

  std::vector<Slot> slots_;
  std::size_t cursor_ = 0;
};

// The "ok" value of a response; throws when it carries an error.
nlohmann::json ok_result(const LineClient::Reply& reply);

}  // namespace kelvarin_bench
