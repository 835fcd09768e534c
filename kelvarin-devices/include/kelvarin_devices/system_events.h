// The system-event watcher: follows logind and NetworkManager on the system
// bus.
//
// - Sleep: logind's PrepareForSleep(true) publishes system_suspending, waits
//   750 ms so that the shell can draw its cover, then releases the sleep
//   delay lock ("Inhibit" with "sleep", mode "delay") that the watcher holds;
//   PrepareForSleep(false) publishes system_resumed, asks the internet
//   monitor to check again (or, without one, the main loop to publish
//   state_changed) and takes a new delay lock.
// - Network: every NetworkManager StateChanged asks the internet monitor to
//   check again; without a monitor it is ignored.
//
// The bus connection is the daemon's shared one (system_bus.h: opened on the
// blocking pool, served by its one pump); one watch cycle has its own
// proxies, subscriptions and delay lock on it. Any failure (the bus cannot be
// reached, a subscription cannot be made, the connection closes) ends the
// cycle and a new cycle starts 5 s later, on the link open then (a new one
// when the last one closed).
// The warning is logged once per outage: when a watched bus goes away, or
// at the first failure; retries that still find no bus log at debug level.
// Once the main loop has gone (the state-refresh channel is closed), a
// failed cycle ends the task.
//
// Threading contract: the task runs on the loop thread; the bus callbacks
// (signals, the Inhibit reply) run inside the shared pump on the same thread
// and only queue what the task then handles, one item at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "kelvarin_api/channels.h"
#include "kelvarin_devices/system_bus.h"
#include "kelvarin_util/runtime/queue.h"
#include "kelvarin_devices/internet.h"

namespace kelvarin_devices::system_events {

using RecheckTrigger = internet::RecheckTrigger;

// Asks the main loop to publish state_changed (after a resume, when no internet monitor runs).
struct StateRefresh {};
using StateRefreshSender = kelvarin_util::runtime::QueueSender<StateRefresh>;
using StateRefreshReceiver = kelvarin_util::runtime::QueueReceiver<StateRefresh>;

struct WatcherParts {
  kelvarin_api::channels::EventSink publish;
  std::optional<internet::RecheckSender> recheck;  // none without an internet monitor
  StateRefreshSender state_refresh;                // the main loop's state-refresh channel
  std::shared_ptr<system_bus::SystemBus> bus;      // the daemon's system bus
};

// Timing of the watcher; the daemon uses the defaults.
struct Timing {
  std::chrono::steady_clock::duration sleep_hold = std::chrono::milliseconds(750);
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(5);
};

// One watch cycle on the system bus (`parts.bus`). Returns only when it ends,
// with the error's text.
boost::asio::awaitable<std::string> watch_once(WatcherParts& parts, const Timing& timing);

// The task: cycles until the main loop has gone.
boost::asio::awaitable<void> run_system_event_watcher(WatcherParts parts, Timing timing = {});

}  // namespace kelvarin_devices::system_events
