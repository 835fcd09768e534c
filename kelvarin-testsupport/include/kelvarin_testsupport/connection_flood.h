// Sockets that connect to a TCP port from one loopback address, each
// reopened as soon as the server closes it: what a peer does to keep a
// server at its connection cap. A socket either never sends a byte, or
// sends one request once connected and never reads the answer (with a
// small receive buffer, the server cannot get rid of it by writing). The
// sockets run on a thread of their own from the constructor until the
// destructor; the caller needs a descriptor for each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace kelvarin_testsupport {

struct FloodOptions {
  // The address the sockets are bound to (any of 127.0.0.0/8).
  std::string source = "127.0.0.1";
  // Sent once connected; the answer is never read. Empty: nothing is sent.
  std::string request;
  // SO_RCVBUF, set before the connect; 0: the system's.
  int receive_buffer = 0;
};

class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, std::size_t sockets, FloodOptions options = {});
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // How many sockets were closed by the server and opened again so far.
  std::size_t reopened() const { return reopened_; }

 private:
  void run(std::uint16_t port, std::size_t sockets, const FloodOptions& options);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace kelvarin_testsupport
