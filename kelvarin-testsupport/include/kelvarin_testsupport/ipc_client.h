#pragma once
// A local-protocol client for end-to-end tests: what a shell script with a
// Unix socket would do. Blocking, one connection, line by line.
//
// `call` sends one request and reads lines until the response with its
// request id arrives; event lines read on the way are kept in order and can
// be taken with `next_event` / `wait_for_event`. Every wait has a deadline;
// a deadline that passes fails with std::runtime_error so the test reports
// it instead of hanging. Not thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_testsupport/daemon_process.h"
#include "kelvarin_testsupport/line_client.h"

namespace kelvarin_testsupport::e2e {

class IpcClient {
 public:
  // Connects once the daemon accepts on the socket (its file appears when it
  // is bound, a moment before the daemon listens; connections then wait in
  // its backlog).
  explicit IpcClient(const std::filesystem::path& socket_path,
                     std::chrono::milliseconds timeout = kPatience);
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // Writes one raw line (a newline is added).
  void send_line(const std::string& line);
  // Sends {"request_id":n,"api_version":1,"method":…,"params":…} and returns n.
  std::uint64_t send(const std::string& method, const nlohmann::json& params = nullptr);
  // The whole response object of request `id`.
  nlohmann::json response(std::uint64_t id, std::chrono::milliseconds timeout = kPatience);
  // send + response.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nullptr,
                      std::chrono::milliseconds timeout = kPatience);

  // The next event (oldest first), reading more lines when none is kept.
  nlohmann::json next_event(std::chrono::milliseconds timeout = kPatience);
  // Events up to and including the first whose payload type is `type`;
  // the ones before it are returned too, in order, so tests can check what
  // came first.
  std::vector<nlohmann::json> events_until(const std::string& type,
                                           std::chrono::milliseconds timeout = kPatience);

  // True when the daemon closed the connection within the deadline.
  bool wait_closed(std::chrono::milliseconds timeout = kPatience);

  // Type of an event line: payload.type.
  static std::string type_of(const nlohmann::json& event);

 private:
  // Reads and keeps one line; throws when none came before the deadline.
  void read_one(std::chrono::steady_clock::time_point deadline, const std::string& waiting_for);

  std::unique_ptr<LineClient> line_;
  std::uint64_t next_id_ = 1;
  std::deque<nlohmann::json> events_;
  std::vector<nlohmann::json> responses_;
};

}  // namespace kelvarin_testsupport::e2e
