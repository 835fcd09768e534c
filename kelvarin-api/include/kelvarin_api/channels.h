// The daemon's event and shutdown channels, shared by every producer and
// reader of events (the main loop, the management service, the monitors,
// the HTTP event stream, the BLE outbox).
//
// - PublishedEvent: an event as it travels once published. It is made once
//   and shared by the local channel and every bus reader (a copy is a
//   reference count, never a copy of the event); its compact JSON text is
//   written at most once, by the first reader that asks for it, and every
//   reader gets those same bytes.
// - EventBus: a broadcast of PublishedEvent with room for 256 events. Sending
//   never waits; a reader more than 256 events behind loses the oldest and is
//   told how many (kelvarin_util::runtime::Lagged). A reader sees only the
//   events sent after it subscribed.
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
// to the loop and publishes there. A PublishedEvent itself is immutable and
// may be read (json() included) on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kelvarin_api/events.h"
#include "kelvarin_util/runtime/broadcast.h"
#include "kelvarin_util/runtime/watch.h"

namespace kelvarin_api::channels {

inline constexpr std::size_t kEventBusCapacity = 256;

class PublishedEvent {
 public:
  // Implicit: an event is published as it is (the event moves in once).
  PublishedEvent(events::Event event);

  const events::Event& event() const;
  const events::Event* operator->() const { return &event(); }
  // Read-only access where an Event is expected, like a reference.
  operator const events::Event&() const { return event(); }

  // The compact JSON text (Event::write_json), written on the first call of
  // any copy; the same string for every copy afterwards.
  const std::string& json() const;
  // The same text, sharing ownership with this event: it stays valid as long
  // as the pointer is held.
  std::shared_ptr<const std::string> shared_json() const;

 private:
  struct Body;
  std::shared_ptr<Body> body_;
};

using EventBus = kelvarin_util::runtime::BroadcastSender<PublishedEvent>;
using EventReceiver = kelvarin_util::runtime::BroadcastReceiver<PublishedEvent>;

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
  // subscribed clients. Must not throw. It gets the very event the bus
  // readers get, so the text it asks for is written once for all of them.
  using LocalChannel = std::function<void(const PublishedEvent&)>;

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
