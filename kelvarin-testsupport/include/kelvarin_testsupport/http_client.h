#pragma once
// Talking to an HTTP server under test the way its users do: through curl (a
// real client, started as a child process), and, for requests that curl will
// not send, through raw bytes over a TCP connection.
//
// Everything here blocks the calling (test) thread and is meant to be used
// from it; none of it touches the server's loop.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin_testsupport::http {

// A TCP port on `address` that nothing listens on right now (asked from the
// kernel; another program could take it before the test does, which is
// unlikely on a test machine).
int free_tcp_port(const std::string& address = "127.0.0.1");

// Whether a TCP connection to host:port can be made now.
bool can_connect(const std::string& host, int port);
// Waits until a TCP connection to host:port succeeds; false after `timeout`.
bool wait_for_listener(const std::string& host, int port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct CurlResult {
  int exit_code = -1;  // curl's own exit status (0: a response was received)
  int status = 0;      // the final response's status, 0 when none
  // The final response's header fields, names in lower case, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // curl's standard error

  // The first header of that name (lower case), or none.
  std::optional<std::string> header(const std::string& name) const;
};

// Runs `curl -sS` with the extra arguments and the URL and collects the
// final response. `prefix` is put in front of curl's argument vector (for
// example {"ip", "netns", "exec", "ns1"} to run it inside a namespace).
CurlResult curl(const std::vector<std::string>& args, const std::string& url,
                const std::vector<std::string>& prefix = {},
                std::chrono::seconds timeout = std::chrono::seconds(30));

// A curl that keeps reading a streaming response (the event stream) into a
// file until it is stopped; the test reads what arrived so far.
class CurlStream {
 public:
  CurlStream(const std::vector<std::string>& args, const std::string& url,
             const std::vector<std::string>& prefix = {});
  ~CurlStream();  // stops curl (SIGTERM to its pid) and removes its files
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  // The response head curl received so far (status line and fields, raw).
  std::string head() const;
  // The body bytes received so far, exactly as sent (chunking removed).
  std::string body() const;
  // True once the whole response head has arrived.
  bool head_complete() const;
  // The response as received so far: status and fields of the head, the
  // body so far (exit_code stays -1).
  CurlResult response() const;
  // Waits until `pred(body())` holds; false after `timeout`.
  bool wait_for_body(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Whether curl has ended (the server closed the stream), and its status.
  std::optional<int> exit_status();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// A GET of a streaming URL (the event stream) given up once the answer's
// head is in; for a refusal (any status but 200), once its body is in too.
CurlResult stream_head(const std::string& url, const std::vector<std::string>& args = {});

// Connects to host:port, sends `request` as it is, and returns every byte
// received until the server closes the connection or `quiet` passes
// without new bytes (or `limit` in all). Empty when the connection failed.
std::string raw_exchange(const std::string& host, int port, const std::string& request,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(3000),
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kelvarin_testsupport::http
