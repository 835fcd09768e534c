#pragma once
// The daemon's one connection to the system bus, shared by everything that talks to system
// services (the BLE server with the Bluetooth daemon, the system-event watcher with logind and
// NetworkManager), and driven from the loop thread by one pump.
//
// BusLink owns a connection. When it opens (on the blocking pool, before anything pumps it) it
// adds the match rules of every signal the daemon follows (`Signals`), and keeps them for its
// life: `subscribe` then only registers a handler with the link, with no bus round trip, so
// nothing on the loop thread waits for the bus daemon.
// `pump` serves it until cancelled or until the connection breaks:
// every callback of the connection (method replies, signals, calls of exported objects) runs
// inside the pump, on the loop thread. Calls to other services are asynchronous only (`call`,
// or the library's asynchronous calls); a coroutine that queued a message or added a match
// outside the pump calls `kick` so the pump looks at the socket again. Once the pump has ended
// the link is closed for good: `is_open` turns false, `wait_closed` returns and `close_reason`
// says why.
//
// SystemBus hands out the live link. Connecting waits for the bus daemon's handshake, so the
// connection is opened on the blocking pool, at the first `link` and again after the previous
// link closed; one opening at a time (callers that ask meanwhile wait for it and get the same
// link). Its pump runs as a task on the loop until the link closes or the SystemBus goes.
//
// Threading contract: loop thread only, everything here (`open_system` and `link` move to the
// pool and back for the connect). Log target "kelvarin_devices::system_bus".

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/notifier.h"
#include "kelvarin_util/runtime/task.h"

namespace kelvarin_devices::system_bus {

// A failed call: the D-Bus error's name and message.
struct CallError {
  std::string name;
  std::string message;
  // "{name}: {message}", or the name alone when there is no message.
  std::string text() const;
};

// The signals the daemon follows, each one match rule (kSignalRules, in this order): every
// signal of the Bluetooth daemon (the BLE server tells them apart), logind's PrepareForSleep
// and NetworkManager's StateChanged (the system-event watcher).
enum class Signals : std::uint8_t { Bluez, PrepareForSleep, NetworkStateChanged };
inline constexpr std::size_t kSignalKinds = 3;
inline constexpr const char* kSignalRules[kSignalKinds] = {
    "type='signal',sender='org.bluez'",
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'",
    "type='signal',sender='org.freedesktop.NetworkManager',path='/org/freedesktop/NetworkManager',"
    "interface='org.freedesktop.NetworkManager',member='StateChanged'",
};

// Called inside the pump, on the loop thread, with each signal of its kind. It may subscribe
// and unsubscribe (itself too); what it throws is logged and the signal dropped.
using SignalHandler = std::function<void(sdbus::Message&)>;

namespace detail {
struct SignalRouter;
}  // namespace detail

// One handler's registration; the handler is dropped when this goes (or is reset).
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(std::weak_ptr<detail::SignalRouter> router, Signals kind, std::uint64_t id)
      : router_(std::move(router)), kind_(kind), id_(id) {}
  SignalSubscription(SignalSubscription&& other) noexcept { *this = std::move(other); }
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  ~SignalSubscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::SignalRouter> router_;
  Signals kind_ = Signals::Bluez;
  std::uint64_t id_ = 0;
};

class BusLink {
 public:
  // A new connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names it), opened
  // on `pool` with the match rules of `Signals` added there; the link is made on the loop.
  // The error is the library's text. Nothing pumps the link until someone runs `pump`.
  static boost::asio::awaitable<std::expected<std::shared_ptr<BusLink>, std::string>> open_system(
      boost::asio::any_io_executor loop, boost::asio::any_io_executor pool);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  sdbus::IConnection& connection() { return *connection_; }
  const boost::asio::any_io_executor& executor() const { return loop_; }

  // Serves the connection until cancelled (or the connection breaks); the link is closed
  // whenever it ends, by an exception too.
  boost::asio::awaitable<void> pump();
  // Makes the pump process and poll again.
  void kick() { wake_.notify_all(); }

  // Hands every signal of `kind` from now on to `handler`, until the subscription goes. Local:
  // the rule was added when the link opened.
  SignalSubscription subscribe(Signals kind, SignalHandler handler);

  bool is_open() const { return open_; }
  // Returns once the link is closed (at once when it is). A cancelled wait returns too, without
  // an exception (it is meant for the losing side of an awaitable `||`): check `is_open` after.
  boost::asio::awaitable<void> wait_closed();
  // Why the link closed: the library's text, or "system bus connection closed".
  const std::string& close_reason() const { return close_reason_; }

  // A method call to `destination` at `path`, to fill with arguments.
  sdbus::MethodCall method_call(const std::string& destination, const std::string& path,
                                const std::string& interface, const std::string& method);
  // Sends it and waits for the reply (25 s at most). When the link closes first, the error is
  // "org.freedesktop.DBus.Error.Disconnected" with the close reason as its message.
  boost::asio::awaitable<std::expected<sdbus::MethodReply, CallError>> call(
      sdbus::MethodCall message);

 private:
  BusLink(boost::asio::any_io_executor loop, std::unique_ptr<sdbus::IConnection> connection,
          std::shared_ptr<detail::SignalRouter> router, std::vector<sdbus::Slot> matches);
  // What sends calls to `destination` and holds them until their reply;
  // one per service (a message carries its own object path).
  sdbus::IProxy& proxy(const std::string& destination);
  void close(std::string reason);

  boost::asio::any_io_executor loop_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::shared_ptr<detail::SignalRouter> router_;
  std::vector<sdbus::Slot> matches_;  // the rules of `Signals`, removed with the connection
  kelvarin_util::runtime::Notifier wake_;
  kelvarin_util::runtime::Notifier closed_;
  bool open_ = true;
  std::string close_reason_;
};

class SystemBus {
 public:
  SystemBus(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool);
  // Stops the pump; links handed out stay valid objects but are closed.
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // The open link, connecting first when there is none (or the last one closed). The error is
  // the library's text.
  boost::asio::awaitable<std::expected<std::shared_ptr<BusLink>, std::string>> link();

 private:
  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor pool_;
  kelvarin_util::runtime::AsyncMutex opening_;
  std::shared_ptr<BusLink> current_;
  std::optional<kelvarin_util::runtime::TaskHandle<void>> pump_;
};

}  // namespace kelvarin_devices::system_bus
