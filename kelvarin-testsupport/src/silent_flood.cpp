/*
 * Keeps a fixed number of connections to a loopback port open without ever sending on them, from a
 * background thread started by the constructor and joined by the destructor. Whenever one becomes
 * readable, hangs up or errors, for example because the server closed it, it is closed and
 * replaced, and reopened_ counts the replacements.
 */
#include "kelvarin_testsupport/silent_flood.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kelvarin_testsupport {
namespace {

// A non-blocking connect: the kernel completes it whether or not the
// server accepts.
int open_silent(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  return fd;
}

}  // namespace

SilentFlood::SilentFlood(std::uint16_t port, std::size_t sockets)
    : thread_([this, port, sockets] { run(port, sockets); }) {}

SilentFlood::~SilentFlood() {
  stop_ = true;
  thread_.join();
}

void SilentFlood::run(std::uint16_t port, std::size_t sockets) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < sockets; ++i) fds.push_back(open_silent(port));
  std::vector<pollfd> polled;
  while (!stop_) {
    polled.clear();
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    // The 50 ms timeout bounds how long the destructor waits after setting stop_; a timeout or
    // poll error just repeats the loop.
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ::close(fds[k]);
      fds[k] = open_silent(port);
      ++reopened_;
    }
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace kelvarin_testsupport
