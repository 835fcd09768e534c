// The local-socket reference of the ratio benchmark: the least a line
// server on epoll can do to answer like the daemon. One thread, level
// triggered; every request line is answered with the daemon's reply to a
// ping with the line's own request id put in (lines without one are
// skipped).
//
// Usage: kelvarin_bench_line_reference SOCKET BEFORE-ID AFTER-ID [CONFIG]
// BEFORE-ID and AFTER-ID are the daemon's reply around its request id, the
// line break at the end of AFTER-ID. Listens on SOCKET until killed. With
// CONFIG it first reads that file and parses it with the daemon's TOML
// library (keeping the parsed table, as a program that uses it would): the
// least a start on the daemon's configuration can cost.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_map>

#include "kelvarin_bench/reference_protocol.h"

namespace {

struct Connection {
  std::string in;
  std::string out;
  bool wants_out = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: " << argv[0] << " SOCKET BEFORE-ID AFTER-ID [CONFIG]\n";
    return 2;
  }
  const std::string before = argv[2];
  const std::string after = argv[3];
  toml::table config;
  if (argc == 5) {
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      std::cerr << "cannot read " << argv[4] << "\n";
      return 1;
    }
    try {
      const std::string content = text.str();
      config = toml::parse(std::string_view(content), std::string_view(argv[4]));
    } catch (const toml::parse_error& error) {
      std::cerr << error << "\n";
      return 1;
    }
  }

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  ::unlink(argv[1]);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("listen");
    return 1;
  }
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listen_event);

  std::unordered_map<int, Connection> connections;
  auto watch = [&](int fd, bool out) {
    epoll_event e{};
    e.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    e.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &e);
  };
  auto drop = [&](int fd) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections.erase(fd);
  };
  // Writes what is pending; false when the peer is gone.
  auto flush = [&](int fd, Connection& c) {
    while (!c.out.empty()) {
      const auto n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (c.out.empty() == c.wants_out) {
      c.wants_out = !c.out.empty();
      watch(fd, c.wants_out);
    }
    return true;
  };

  std::array<epoll_event, 64> events{};
  char chunk[65536];
  while (true) {
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      std::perror("epoll_wait");
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        for (int client;
             (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          connections[client] = Connection{};
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = client;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &e);
        }
        continue;
      }
      auto found = connections.find(fd);
      if (found == connections.end()) continue;
      Connection& c = found->second;
      const auto what = events[static_cast<std::size_t>(i)].events;
      if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        const auto n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          drop(fd);
          continue;
        }
        c.in.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = c.in.find('\n', start); end != std::string::npos;
             end = c.in.find('\n', start)) {
          const std::string_view line(c.in.data() + start, end - start);
          if (const auto id = kelvarin_bench::reference_protocol::request_id_token(line)) {
            c.out += before;
            c.out += *id;
            c.out += after;
          }
          start = end + 1;
        }
        c.in.erase(0, start);
      }
      if (!flush(fd, c)) drop(fd);
    }
  }
}
