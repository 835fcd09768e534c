/*
 * Builds the options each load figure starts the daemon with: a loopback port the kernel picks for
 * a socket bound to port 0 and reads back with getsockname, and a 32-character token drawn from
 * std::random_device over lowercase letters and digits.
 */
#include "kelvarin_bench/bench_config.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

namespace kelvarin_bench {
namespace {

std::string random_token() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string out;
  for (int i = 0; i < 32; ++i) out += kChars[random() % 36];
  return out;
}

}  // namespace

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose any free port; getsockname reports it, and the socket is closed
  // before the daemon binds it.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

config_gen::Options bench_config(std::size_t entries) {
  config_gen::Options o;
  o.entries = entries;
  o.http_port = free_port();
  o.http_token = random_token();
  return o;
}

}  // namespace kelvarin_bench
