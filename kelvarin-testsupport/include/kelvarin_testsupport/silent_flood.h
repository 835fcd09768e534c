// Sockets that connect to a TCP port on 127.0.0.1 and never send a byte,
// each reopened as soon as the server closes it (or answers it): what a peer
// does to keep a server at its connection cap. The sockets run on a thread
// of their own from the constructor until the destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace kelvarin_testsupport {

class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, std::size_t sockets);
  ~SilentFlood();
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // How many sockets were closed by the server and opened again so far.
  std::size_t reopened() const { return reopened_; }

 private:
  void run(std::uint16_t port, std::size_t sockets);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace kelvarin_testsupport
