// The daemon's event and shutdown channels, shared by every producer and
// reader of events (the main loop, the management service, the monitors,
// the HTTP event stream, the BLE outbox).
//
// - EventBus: a broadcast of Event with room for 256 events. Sending never
//   waits; a reader more than 256 events behind loses the oldest and is told
//   how many (kelvarin_util::runtime::Lagged). A reader sees only the events
//   sent after it subscribed.
// - EventSink: the one way producers publish. A call hands the event to the
//   local socket's subscribers first and then sends it on the EventBus; it
//   returns nothing and never fails. Copies share the same two targets.
// - ShutdownFlag: a watched boolean, false while the daemon runs. Setting it
//   true makes the main loop leave and run the shutdown sequence; the HTTP
//   and BLE servers and other long tasks watch it to end themselves. Nothing
//   sets it back to false.
//
// Threading contract: loop thread only, like the runtime primitives they are
// built on. Work on another thread (a D-Bus thread, the blocking pool) posts
// to the loop and publishes there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "kelvarin_api/events.h"
#include "kelvarin_util/runtime/broadcast.h"
#include "kelvarin_util/runtime/watch.h"

namespace kelvarin_api::channels {

inline constexpr std::size_t kEventBusCapacity = 256;

using EventBus = kelvarin_util::runtime::BroadcastSender<events::Event>;
using EventReceiver = kelvarin_util::runtime::BroadcastReceiver<events::Event>;

// A new bus with the daemon's capacity.
EventBus make_event_bus(boost::asio::any_io_executor loop);

using ShutdownFlag = kelvarin_util::runtime::Watch<bool>;
using ShutdownReceiver = kelvarin_util::runtime::WatchReceiver<bool>;

// A new flag, false.
ShutdownFlag make_shutdown_flag(boost::asio::any_io_executor loop);

// Asks for shutdown: stores true (again, when it already is; receivers that
// have seen true are not woken twice by a predicate wait).
void request_shutdown(ShutdownFlag& flag);

class EventSink {
 public:
  // Where the local copy goes: the socket server's own broadcast to its
  // subscribed clients. Must not throw.
  using LocalChannel = std::function<void(const events::Event&)>;

  EventSink(LocalChannel local, EventBus bus);

  // Publishes `event`: the local channel first, then the bus. Events of one
  // sink keep their order on each channel.
  void operator()(events::Event event) const;

  // A bus receiver, as the management service hands them out.
  EventReceiver subscribe() const;

 private:
  struct Targets {
    LocalChannel local;
    EventBus bus;
  };
  std::shared_ptr<const Targets> targets_;
};

}  // namespace kelvarin_api::channels
