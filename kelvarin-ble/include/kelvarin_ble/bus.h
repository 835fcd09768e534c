// The BlueZ signals the BLE server follows, on the daemon's one system-bus
// connection (BusLink, kelvarin_devices/system_bus.h: every callback runs
// inside its pump, on the loop thread).
//
// BluezEvents is the one subscription to what the Bluetooth daemon
// announces (objects added and removed, property changes); it hands every
// announcement to each open EventQueue. Its one match rule is added with a
// synchronous call to the bus daemon (not the Bluetooth daemon), once per
// run: the one wait on the loop thread here.
//
// Threading contract: loop thread only, everything here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "kelvarin_devices/system_bus.h"
#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_ble::bus {

inline constexpr const char* kBluezService = "org.bluez";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";

// The connection is the daemon's shared one (kelvarin_devices/system_bus.h).
using kelvarin_devices::system_bus::BusLink;
using kelvarin_devices::system_bus::CallError;

// ---- BlueZ announcements ----

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;

struct InterfacesAdded {
  std::string path;
  Interfaces interfaces;
};
struct InterfacesRemoved {
  std::string path;
  std::vector<std::string> interfaces;
};
struct PropertiesChanged {
  std::string path;
  std::string interface;
  Properties changed;
};
using BluezEvent = std::variant<InterfacesAdded, InterfacesRemoved, PropertiesChanged>;

// Announcements in arrival order for one reader; `next` gives nullopt once
// the source is gone.
class EventQueue {
 public:
  explicit EventQueue(boost::asio::any_io_executor loop) : ready_(std::move(loop)) {}
  boost::asio::awaitable<std::optional<BluezEvent>> next();
  void push(const BluezEvent& event);
  void close();

 private:
  kelvarin_util::runtime::Notifier ready_;
  std::deque<BluezEvent> items_;
  bool closed_ = false;
};

class BluezEvents {
 public:
  // Follows the Bluetooth daemon's signals (object-manager and property-change ones are
  // handed on) through the link's rule for them; no bus round trip.
  static std::shared_ptr<BluezEvents> subscribe(
      std::shared_ptr<BusLink> link);
  ~BluezEvents();

  // A queue of every announcement from now on.
  std::shared_ptr<EventQueue> open();
  // Ends every queue (their readers get nullopt).
  void close();

 private:
  BluezEvents() = default;
  void deliver(const BluezEvent& event);

  boost::asio::any_io_executor loop_;
  std::vector<std::weak_ptr<EventQueue>> queues_;
  kelvarin_devices::system_bus::SignalSubscription subscription_;
  bool closed_ = false;
};

// A property of a Variant-valued map, when present and of type T.
template <typename T>
std::optional<T> property(const Properties& properties, const std::string& name);

// "aa:bb:…" -> "AA:BB:…" (ASCII letters only).
std::string upper(std::string text);

// The property `name` of `interface` on the Bluetooth daemon's object `path`, read now.
boost::asio::awaitable<std::expected<sdbus::Variant, CallError>> get_property(
    BusLink& link, const std::string& path, const std::string& interface, const std::string& name);

// The device's Address (upper case), read now; empty when it cannot be read or `path` is empty.
boost::asio::awaitable<std::string> device_address(BusLink& link, const std::string& path);

}  // namespace kelvarin_ble::bus
