// The internet monitor: tells the engine whether each configured check
// target is reachable, so that entries which require the internet can start.
//
// The targets come from the start-up policy: the service-wide check first,
// then the own check of each entry that requires the internet, each target
// once. A probe is a plain TCP connection to the target's host and port
// (resolution and connection together within the configured timeout), closed
// at once. A pass probes every target in order, one after the other, and
// reports each result to the engine; a target whose reachability changed (the
// first report always counts) is announced as internet_status_changed.
//
// The task passes once at start, then every interval (missed periods are made
// up at once), and at once on a RecheckTrigger from the system-event watcher:
// a burst of triggers costs one pass, the period starts again after it and
// state_changed follows. A reload does not rebuild the monitor.
//
// Threading contract: the monitor and its task run on the loop thread; name
// resolution and the connection attempts run on the blocking pool given in
// the context. The engine lock is held only around the engine calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_config/internet.h"
#include "kelvarin_config/policy.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/queue.h"
#include "kelvarin_util/time.h"

namespace kelvarin_devices::internet {

using kelvarin_config::internet::InternetCheckTarget;

// Why the monitor is asked to check again now.
enum class RecheckTrigger : std::uint8_t { ResumedFromSleep, NetworkChanged };
inline constexpr std::string_view kRecheckTriggerNames[] = {"ResumedFromSleep", "NetworkChanged"};

// "ResumedFromSleep", "NetworkChanged".
std::string_view trigger_name(RecheckTrigger trigger);

using RecheckSender = kelvarin_util::runtime::QueueSender<RecheckTrigger>;
using RecheckReceiver = kelvarin_util::runtime::QueueReceiver<RecheckTrigger>;

// What the monitor works with.
struct MonitorContext {
  std::shared_ptr<kelvarin_util::runtime::AsyncMutex> engine_lock;
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine;
  kelvarin_api::channels::EventSink publish;
  boost::asio::any_io_executor pool;  // where probes resolve and connect
};

// One probe: true when a TCP connection to the target's host and port was
// made (and closed at once) within `timeout`. A failure logs "Internet check
// failed" (debug), running out of time "Internet check timed out" (warn).
boost::asio::awaitable<bool> check_target(const InternetCheckTarget& target,
                                          kelvarin_util::time::Duration timeout,
                                          boost::asio::any_io_executor pool);

class InternetMonitor {
 public:
  // None when the policy has no target to probe.
  static std::optional<InternetMonitor> from_policy(const kelvarin_config::policy::Policy& policy);

  const std::vector<InternetCheckTarget>& targets() const { return targets_; }
  kelvarin_util::time::Duration interval() const { return interval_; }
  kelvarin_util::time::Duration timeout() const { return timeout_; }

  // One pass over every target, in order.
  boost::asio::awaitable<void> check_all(MonitorContext& ctx) const;

  // The task body; returns only when cancelled. A closed trigger channel
  // leaves the periodic passes.
  static boost::asio::awaitable<void> run(InternetMonitor monitor, MonitorContext ctx,
                                          RecheckReceiver triggers);

 private:
  std::vector<InternetCheckTarget> targets_;
  kelvarin_util::time::Duration interval_;
  kelvarin_util::time::Duration timeout_;
};

}  // namespace kelvarin_devices::internet
