// A TCP socket on 127.0.0.1 with a port of its own, for tests of the
// internet probes. `listening`: it accepts connections (nobody calls accept;
// the kernel completes them up to `backlog`). Otherwise the port is bound
// but refuses connections. `close` (or the destructor) gives the port up, so
// probes of it fail from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvarin_testsupport {

class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening, int backlog = 16);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  void close();
  std::uint16_t port() const { return port_; }
  // The check target that names it: "tcp://127.0.0.1:<port>".
  std::string target() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // How many completed connections wait in the listening socket's queue (nobody accepts them).
  std::size_t queued() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kelvarin_testsupport
