// A blocking local-socket client for tests: writes bytes or lines and reads
// lines with a time limit. Not thread-safe; one test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_testsupport {

class LineClient {
 public:
  // Connects to the Unix stream socket at `path`; fails the test (and
  // throws) when it cannot.
  explicit LineClient(const std::filesystem::path& path);
  // Connects when the socket accepts now; nullptr, and no test failure,
  // when it does not.
  static std::unique_ptr<LineClient> try_connect(const std::filesystem::path& path);
  // `count` connections made by a child process running as `uid` (group 0,
  // to reach a socket of mode 0660 owned by root), so that the server sees
  // `uid` as their peer; the descriptors come back over a socket pair. Needs
  // root. Empty on any failure.
  static std::vector<std::unique_ptr<LineClient>> connect_as(const std::filesystem::path& path,
                                                             uid_t uid, int count);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void send(std::string_view bytes);
  // As send, but a refused send (the daemon closed the connection) is an
  // answer, not a test failure: false, with errno set.
  bool try_send(std::string_view bytes);
  void send_line(std::string_view line) { send(std::string(line) + "\n"); }

  // The next line without its "\n"; nullopt on end of input or when nothing
  // complete arrived within `timeout`.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // True when the server closed the connection within `timeout` (lines
  // still arriving before the end are discarded).
  bool wait_for_eof(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Shuts down the sending side; replies can still be read.
  void shutdown_write();
  void close();
  int fd() const { return fd_; }

 private:
  explicit LineClient(int connected_fd) : fd_(connected_fd) {}

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Whether a Unix stream socket at `path` accepts a connection now. A server's
// socket file appears at bind(), before it listens: wait on this, not on the
// file, before a client that gives up on a refusal connects.
bool unix_socket_accepts(const std::filesystem::path& path);

}  // namespace kelvarin_testsupport
