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

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
