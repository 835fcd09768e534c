/*
 * Drives the HTTP RPC endpoint over raw loopback sockets for tests. ping_once connects from a
 * chosen source address, sends one ping with Connection: close, reads until the server closes and
 * times the whole attempt. KeptPinger instead holds one keep-alive connection on its own thread,
 * pinging at a fixed pace and storing each round-trip time under a mutex until stop() or the first
 * failure. The socket helpers report problems as text in a failure string, where empty means
 * success.
 */
#include "kelvarin_testsupport/rpc_pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvarin_testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor, or -1 with failure set. The socket is non-blocking, so connect
// usually answers EINPROGRESS; poll for POLLOUT then waits until the deadline, and SO_ERROR gives
// the real outcome.
int connect_from(std::uint16_t port, const std::string& source, Clock::time_point deadline,
                 std::string& failure) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // TCP_NODELAY keeps small requests from waiting on Nagle's algorithm; IP_BIND_ADDRESS_NO_PORT
  // defers choosing the local port from bind to connect.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
    failure = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  // A deadline already past gives a zero timeout, so poll checks once instead of waiting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  int error = 0;
  socklen_t length = sizeof(error);
  if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    // A poll timeout leaves error at 0, hence the generic timed-out text.
    failure = error != 0 ? std::string("connect: ") + std::strerror(error) : "connect: timed out";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads one whole answer (its head and Content-Length
// bytes of body) into `answer`; with `until_close`, reads on until the
// server closes. Empty `failure` on success.
void exchange(int fd, const std::string& request, bool until_close, Clock::time_point deadline,
              std::string& answer, std::string& failure) {
  answer.clear();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    failure = std::string("send: ") + std::strerror(errno);
    return;
  }
  for (;;) {
    // Without until_close, an answer is whole once the head is complete and Content-Length body
    // bytes follow it: a head ending at 100 with length 4 needs 100 + 4 + 4 = 108 bytes.
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos && !until_close) {
      const auto at = answer.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) {
        const auto length = std::stoul(answer.substr(at + 16));
        if (answer.size() >= head_end + 4 + length) return;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      failure = "no whole answer in time: " + answer.substr(0, 60);
      return;
    }
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // With until_close, a close after any bytes ends the answer normally; a close with nothing
    // read is a failure.
    if (n == 0 && until_close && !answer.empty()) return;
    failure = n == 0 ? "closed by the server after " + std::to_string(answer.size()) + " bytes"
                     : std::string("recv: ") + std::strerror(errno);
    return;
  }
}

bool is_ping_answer(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nnull");
}

}  // namespace

std::string ping_request(const std::string& token, bool keep_alive) {
  const std::string body = R"({"method":"ping"})";
  // The body is 17 bytes and keep-alive is the HTTP/1.1 default, so only the close case adds a
  // header.
  return "POST /api/v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         (keep_alive ? "" : "\r\nConnection: close") + "\r\n\r\n" + body;
}

PingResult ping_once(std::uint16_t port, const std::string& source, const std::string& token,
                     std::chrono::milliseconds limit) {
  PingResult result;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const int fd = connect_from(port, source, deadline, result.failure);
  if (fd < 0) return result;
  std::string answer;
  exchange(fd, ping_request(token, false), true, deadline, answer, result.failure);
  ::close(fd);
  // took covers connect, exchange and close, and is set even when the attempt failed.
  result.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  if (result.failure.empty() && !is_ping_answer(answer)) {
    result.failure = "answer: " + answer.substr(0, 60);
  }
  result.answered = result.failure.empty();
  return result;
}

KeptPinger::KeptPinger(std::uint16_t port, const std::string& source, const std::string& token,
                       std::chrono::milliseconds every)
    : thread_([this, port, source, token, every] { run(port, source, token, every); }) {}

KeptPinger::~KeptPinger() {
  stop();
}

void KeptPinger::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string KeptPinger::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::vector<std::chrono::microseconds> KeptPinger::times() const {
  std::lock_guard lock(mutex_);
  return times_;
}

void KeptPinger::run(std::uint16_t port, std::string source, std::string token,
                     std::chrono::milliseconds every) {
  std::string failure;
  // A failed connect leaves fd at -1, so the loop never runs and the connect failure is what
  // failure() reports.
  const int fd = connect_from(port, source, Clock::now() + std::chrono::seconds(5), failure);
  const std::string request = ping_request(token, true);
  std::string answer;
  auto next = Clock::now();
  while (fd >= 0 && !stop_) {
    const auto start = Clock::now();
    // Each ping gets its own five-second deadline; exchange clears the reused answer string first.
    exchange(fd, request, false, start + std::chrono::seconds(5), answer, failure);
    if (failure.empty() && !is_ping_answer(answer)) failure = "answer: " + answer.substr(0, 60);
    if (!failure.empty()) break;
    {
      std::lock_guard lock(mutex_);
      times_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    }
    ++answered_;
    // Pacing follows the schedule rather than the end of the last ping, so a slow answer is
    // followed at once instead of shifting the rate; the 5 ms sleeps keep stop() responsive.
    next += every;
    while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(mutex_);
  // Published only as the thread ends, so failure() reads empty until then.
  failure_ = failure;
}

}  // namespace kelvarin_testsupport
