#include "kelvarin_devices/system_events.h"

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <utility>

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_devices::system_events {

namespace asio = boost::asio;
namespace payload = kelvarin_api::events::payload;

namespace {

const kelvarin_util::log::Target& events_log() {
  static const kelvarin_util::log::Target target("kelvarind::system_events");
  return target;
}

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";

// What one cycle holds; everything goes when it ends (the delay lock's
// descriptor is closed with it). The link is the daemon's shared one: the
// cycle's proxy and subscriptions go, the connection and its match rules stay.
struct Cycle {
  explicit Cycle(asio::any_io_executor loop) : ready(std::move(loop)) {}

  std::shared_ptr<system_bus::BusLink> link;
  std::unique_ptr<sdbus::IProxy> logind;  // for Inhibit
  system_bus::SignalSubscription sleep_signals;
  system_bus::SignalSubscription network_signals;
  // Told by the subscriptions (inside the bus pump) that an item came.
  kelvarin_util::runtime::Notifier ready;
  std::deque<bool> sleep_items;   // PrepareForSleep arguments, in order
  std::size_t network_items = 0;  // StateChanged signals waiting
  std::string undecodable;        // why a PrepareForSleep argument did not decode
  std::optional<sdbus::UnixFd> inhibitor;
  bool inhibit_pending = false;

  ~Cycle() {
    network_signals.reset();
    sleep_signals.reset();
    // The proxy cancels its pending call.
    logind.reset();
  }
};

// Asks logind for a sleep delay lock; the reply arrives inside the bus pump.
void acquire_sleep_inhibitor(Cycle& cycle) {
  cycle.inhibit_pending = true;
  cycle.logind->callMethodAsync("Inhibit")
      .onInterface(kLogindInterface)
      .withArguments(std::string("sleep"), std::string("kelvarind"),
                     std::string("Show suspend cover before sleep"), std::string("delay"))
      .uponReplyInvoke([&cycle](const sdbus::Error* error, sdbus::UnixFd fd) {
        cycle.inhibit_pending = false;
        if (error != nullptr || !fd.isValid()) {
          events_log().warn(
              "Failed to acquire logind sleep inhibitor; suspend cover may not draw before sleep "
              "error={}",
              error != nullptr ? std::string(error->what()) : std::string("no descriptor"));
          return;
        }
        events_log().debug("Acquired logind sleep delay inhibitor");
        cycle.inhibitor = std::move(fd);
      });
  cycle.link->kick();
}

void publish(WatcherParts& parts, kelvarin_api::events::EventPayload payload) {
  parts.publish(kelvarin_api::events::Event::create(std::move(payload)));
}

asio::awaitable<void> on_prepare_for_sleep(WatcherParts& parts, const Timing& timing, Cycle& cycle,
                                           bool starting) {
  if (starting) {
    events_log().debug("Preparing for sleep; broadcasting SystemSuspending");
    publish(parts, payload::SystemSuspending{});
    asio::steady_timer hold(co_await asio::this_coro::executor, timing.sleep_hold);
    co_await hold.async_wait(asio::use_awaitable);
    cycle.inhibitor.reset();  // closing it lets logind go on with the sleep
    co_return;
  }
  events_log().debug("Resumed from sleep; broadcasting SystemResumed");
  publish(parts, payload::SystemResumed{});
  if (parts.recheck) {
    parts.recheck->send(RecheckTrigger::ResumedFromSleep);
  } else {
    parts.state_refresh.send(StateRefresh{});
  }
  if (!cycle.inhibitor && !cycle.inhibit_pending) acquire_sleep_inhibitor(cycle);
}

void on_network_changed(WatcherParts& parts) {
  if (!parts.recheck) return;
  events_log().debug("NetworkManager state changed; requesting internet re-check");
  parts.recheck->send(RecheckTrigger::NetworkChanged);
}

// One watch cycle; `watched` turns true once the cycle is set up (the bus
// was reached and the subscriptions made).
asio::awaitable<std::string> watch_cycle(WatcherParts& parts, const Timing& timing, bool& watched) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = co_await asio::this_coro::executor;
  if (!parts.bus) co_return std::string("no system bus given");
  auto opened = co_await parts.bus->link();
  if (!opened) co_return opened.error();
  Cycle cycle(loop);
  cycle.link = *opened;
  std::string failure;
  try {
    // The link added the match rules when it opened: subscribing asks the bus nothing.
    cycle.sleep_signals = cycle.link->subscribe(
        system_bus::Signals::PrepareForSleep, [&cycle](sdbus::Message& message) {
          if (!cycle.undecodable.empty()) return;  // the cycle ends with the first
          try {
            bool starting = false;
            message >> starting;
            cycle.sleep_items.push_back(starting);
          } catch (const sdbus::Error& e) {
            if (cycle.undecodable.empty()) cycle.undecodable = e.what();
          }
          cycle.ready.notify_all();
        });
    cycle.network_signals = cycle.link->subscribe(system_bus::Signals::NetworkStateChanged,
                                                  [&cycle](sdbus::Message&) {
                                                    ++cycle.network_items;
                                                    cycle.ready.notify_all();
                                                  });
    cycle.logind = sdbus::createProxy(cycle.link->connection(), kLogindService, kLogindPath);
    acquire_sleep_inhibitor(cycle);
  } catch (const sdbus::Error& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return failure;
  watched = true;
  events_log().info("Watching logind and NetworkManager for system events");

  std::mt19937 random(std::random_device{}());
  try {
    for (;;) {
      if (!cycle.link->is_open()) co_return cycle.link->close_reason();
      const bool sleep_ready = !cycle.sleep_items.empty();
      const bool network_ready = cycle.network_items > 0;
      // The items before an undecodable one are handled, then the cycle ends.
      if (!sleep_ready && !cycle.undecodable.empty()) co_return cycle.undecodable;
      // Both ready: either may go first.
      if (sleep_ready && (!network_ready || random() % 2 == 0)) {
        const bool starting = cycle.sleep_items.front();
        cycle.sleep_items.pop_front();
        co_await on_prepare_for_sleep(parts, timing, cycle, starting);
      } else if (network_ready) {
        --cycle.network_items;
        on_network_changed(parts);
      } else {
        co_await (cycle.ready.wait() || cycle.link->wait_closed());
      }
    }
  } catch (const sdbus::Error& e) {
    // A call on a connection that broke before the pump noticed (the new delay lock after a
    // resume): the cycle ends like any other disconnect.
    failure = e.what();
  }
  co_return failure;
}

}  // namespace

asio::awaitable<std::string> watch_once(WatcherParts& parts, const Timing& timing) {
  bool watched = false;
  co_return co_await watch_cycle(parts, timing, watched);
}

asio::awaitable<void> run_system_event_watcher(WatcherParts parts, Timing timing) {
  auto loop = co_await asio::this_coro::executor;
  // Without a system bus (a container, a bare machine) every cycle fails at
  // once: the outage is told once, and the retries that find it still there
  // are quiet. A bus that was watched and went away starts a new outage.
  bool in_outage = false;
  for (;;) {
    bool watched = false;
    const std::string error = co_await watch_cycle(parts, timing, watched);
    if (watched) in_outage = false;
    if (!in_outage) {
      events_log().warn("System event watcher disconnected; retrying after backoff error={}",
                        error);
    } else {
      events_log().debug("System event watcher still disconnected; retrying after backoff error={}",
                         error);
    }
    in_outage = true;
    if (parts.state_refresh.is_closed()) co_return;
    asio::steady_timer pause(loop, timing.retry_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace kelvarin_devices::system_events
