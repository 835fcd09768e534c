#pragma once
// A system bus of a test's own and stand-ins for the system services the
// daemon follows on it.
//
// PrivateBus starts a dbus-daemon on a socket in a temporary directory (any
// user may own any name and send anything) and stops it when it goes; give
// its address() to the code under test as DBUS_SYSTEM_BUS_ADDRESS.
//
// FakeSystemServices owns "org.freedesktop.login1" and
// "org.freedesktop.NetworkManager" on that bus, on a connection and thread of
// its own: logind's Manager answers "Inhibit" with one end of a socket pair
// (or refuses it) and emits "PrepareForSleep"; NetworkManager emits
// "StateChanged". Its accessors may be called from the test's thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_testsupport/temp_dir.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace kelvarin_testsupport {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=…"; empty when the bus did not start.
  const std::string& address() const { return address_; }

  // How many connections to the bus the process `pid` holds now (unique names whose
  // GetConnectionUnixProcessID is `pid`); asked on a connection of its own, not counted.
  std::size_t connections_of(pid_t pid) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A bus that answers late: a socket in front of a bus (given by its "unix:path=…" address)
// that hands every byte the bus sends to a client `delay` late, in order, while what the
// client sends goes through at once; descriptors passed with a message travel along. Each
// connection to address() gets a connection of its own to the bus, with the proxy's
// credentials. Its threads stop, and every connection is closed, when it goes.
class SlowBusProxy {
 public:
  SlowBusProxy(const std::string& bus_address, std::chrono::milliseconds delay);
  ~SlowBusProxy();
  SlowBusProxy(const SlowBusProxy&) = delete;
  SlowBusProxy& operator=(const SlowBusProxy&) = delete;

  // "unix:path=…"; empty when the socket could not be made.
  const std::string& address() const { return address_; }
  // Closes every connection made so far: each client sees its bus go away.
  void drop_connections();

 private:
  struct Pipe;
  void accept_loop();

  std::chrono::milliseconds delay_;
  std::string bus_path_;
  TempDir dir_;
  std::string address_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
};

class FakeSystemServices {
 public:
  FakeSystemServices(const std::string& bus_address, bool refuse_inhibit);
  ~FakeSystemServices();
  FakeSystemServices(const FakeSystemServices&) = delete;
  FakeSystemServices& operator=(const FakeSystemServices&) = delete;

  void prepare_for_sleep(bool starting);
  void state_changed(std::uint32_t state);

  // Every Inhibit call so far, each as "what|who|why|mode".
  std::vector<std::string> inhibit_calls() const;
  // Whether the `index`-th delay lock handed out has been let go of (every
  // copy of it closed).
  bool released(std::size_t index) const;

 private:
  bool refuse_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<int> held_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> logind_;
  std::unique_ptr<sdbus::IObject> network_;
};

}  // namespace kelvarin_testsupport
