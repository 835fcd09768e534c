#include "kelvarin_testsupport/loopback_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvarin_testsupport {

LoopbackPort::LoopbackPort(bool listening, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
  port_ = ntohs(address.sin_port);
  if (listening) {
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
}

LoopbackPort::~LoopbackPort() {
  close();
}

std::size_t LoopbackPort::queued() const {
  // For a listening socket the kernel reports the accept queue's length as the unacknowledged
  // count.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

void LoopbackPort::close() {
  // Resetting to -1 makes close() idempotent, so the destructor does nothing after an explicit
  // close and queued() answers 0 from then on.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kelvarin_testsupport
