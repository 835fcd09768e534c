#include "kelvarin_testsupport/connection_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kelvarin_testsupport {
namespace {

struct FloodSocket {
  int fd = -1;
  bool sent = false;  // the request, if any, is out
};

// A non-blocking connect from the source address: the kernel completes it
// whether or not the server accepts.
FloodSocket open_one(std::uint16_t port, const FloodOptions& options) {
  FloodSocket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return s;
  if (options.receive_buffer > 0) {
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                 sizeof(options.receive_buffer));
  }
  // The port is chosen at the connect, for the pair of addresses: the
  // source address's ports then last for many more sockets.
  const int one = 1;
  ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, options.source.c_str(), &from.sin_addr);
  ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  s.sent = options.request.empty();
  return s;
}

}  // namespace

ConnectionFlood::ConnectionFlood(std::uint16_t port, std::size_t sockets, FloodOptions options)
    : thread_(
          [this, port, sockets, options = std::move(options)] { run(port, sockets, options); }) {}

ConnectionFlood::~ConnectionFlood() {
  stop_ = true;
  thread_.join();
}

void ConnectionFlood::run(std::uint16_t port, std::size_t sockets, const FloodOptions& options) {
  std::vector<FloodSocket> flood;
  for (std::size_t i = 0; i < sockets; ++i) flood.push_back(open_one(port, options));
  std::vector<pollfd> polled;
  while (!stop_) {
    polled.clear();
    for (const auto& s : flood) {
      // The end of the connection, never its data: an answer that arrives
      // stays unread.
      polled.push_back({s.fd, static_cast<short>(POLLRDHUP | (s.sent ? 0 : POLLOUT)), 0});
    }
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      auto& s = flood[k];
      const short events = polled[k].revents;
      if (events & (POLLRDHUP | POLLHUP | POLLERR)) {
        ::close(s.fd);
        s = open_one(port, options);
        ++reopened_;
      } else if (events & POLLOUT) {
        ::send(s.fd, options.request.data(), options.request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        s.sent = true;
      }
    }
  }
  for (const auto& s : flood) ::close(s.fd);
}

}  // namespace kelvarin_testsupport
