#include "kelvarin_devices/system_events.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <utility>

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/bus_wait.h"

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
constexpr const char* kNetworkService = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNetworkInterface = "org.freedesktop.NetworkManager";

// What one cycle holds; everything goes when it ends (the delay lock's
// descriptor is closed with it).
struct Cycle {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> logind;
  std::unique_ptr<sdbus::IProxy> network;
  std::deque<bool> sleep_items;   // PrepareForSleep arguments, in order
  std::size_t network_items = 0;  // StateChanged signals waiting
  std::optional<sdbus::UnixFd> inhibitor;
  bool inhibit_pending = false;

  ~Cycle() {
    // The proxies cancel their pending calls before the connection goes.
    network.reset();
    logind.reset();
  }
};

// Asks logind for a sleep delay lock; the reply arrives while the
// connection is processed.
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
}

// Handles everything the connection has already read (signals, replies).
void process(sdbus::IConnection& connection) {
  while (connection.processPendingRequest()) {
  }
}

// Waits until the connection has something to read (or to write), or its
// own timeout comes.
asio::awaitable<void> wait_for_bus(sdbus::IConnection& connection,
                                   asio::posix::stream_descriptor& fd, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  const auto kind = kelvarin_util::runtime::arm_bus_wait(connection.getEventLoopPollData(), timer);
  co_await (fd.async_wait(kind, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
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
  auto loop = co_await asio::this_coro::executor;
  Cycle cycle;
  int bus_fd = -1;
  std::string failure;
  try {
    cycle.connection = sdbus::createSystemBusConnection();
    cycle.logind = sdbus::createProxy(*cycle.connection, kLogindService, kLogindPath);
    cycle.network = sdbus::createProxy(*cycle.connection, kNetworkService, kNetworkPath);
    cycle.logind->uponSignal("PrepareForSleep")
        .onInterface(kLogindInterface)
        .call([&cycle](bool starting) { cycle.sleep_items.push_back(starting); });
    cycle.logind->finishRegistration();
    cycle.network->uponSignal("StateChanged")
        .onInterface(kNetworkInterface)
        .call([&cycle](std::uint32_t) { ++cycle.network_items; });
    cycle.network->finishRegistration();
    acquire_sleep_inhibitor(cycle);
    bus_fd = ::dup(cycle.connection->getEventLoopPollData().fd);
  } catch (const sdbus::Error& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return failure;
  if (bus_fd < 0) co_return std::string("system bus connection has no descriptor");
  watched = true;
  events_log().info("Watching logind and NetworkManager for system events");

  asio::posix::stream_descriptor bus(loop, bus_fd);
  asio::steady_timer timer(loop);
  std::mt19937 random(std::random_device{}());
  try {
    for (;;) {
      process(*cycle.connection);
      const bool sleep_ready = !cycle.sleep_items.empty();
      const bool network_ready = cycle.network_items > 0;
      // Both ready: either may go first.
      if (sleep_ready && (!network_ready || random() % 2 == 0)) {
        const bool starting = cycle.sleep_items.front();
        cycle.sleep_items.pop_front();
        co_await on_prepare_for_sleep(parts, timing, cycle, starting);
      } else if (network_ready) {
        --cycle.network_items;
        on_network_changed(parts);
      } else {
        co_await wait_for_bus(*cycle.connection, bus, timer);
      }
    }
  } catch (const sdbus::Error& e) {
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
