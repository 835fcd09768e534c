/*
 * Checks internet reachability by opening a TCP connection to configured host and port targets,
 * and tells the engine which targets are up. check_target hands the blocking resolve-and-connect
 * work to the pool and races its result against a deadline timer on the loop. A static flag keeps
 * to one such job at a time. InternetMonitor takes its targets from the policy; run checks them
 * all once, then again on its interval or when a recheck trigger arrives. An event is published
 * for each target whose status the engine reports as changed.
 */
#include "kelvarin_devices/internet.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <random>
#include <string>
#include <utility>

#include "kelvarin_util/names.h"
#include "kelvarin_util/os_error.h"
#include "daemon_log.h"
#include "period_or_queue.h"

namespace kelvarin_devices::internet {

namespace asio = boost::asio;
namespace payload = kelvarin_api::events::payload;
using Clock = std::chrono::steady_clock;
using kelvarin_api::events::Event;
using kelvarin_util::time::Duration;

std::string_view trigger_name(RecheckTrigger trigger) {
  return kelvarin_util::names::name_of(kRecheckTriggerNames, trigger);
}

namespace {

// How one probe went.
struct Attempt {
  bool connected = false;
  // Read only when connected is false: timed_out picks a warning, otherwise error goes into a
  // debug log.
  bool timed_out = false;
  std::string error;  // why it failed
};

// Seconds at or above the clock's maximum whole seconds minus one saturate to duration::max.
// Anything lower, plus under a second of nanos, fits, so the cast below cannot overflow.
Clock::duration to_clock(Duration d) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<seconds>(Clock::duration::max()).count()) -
      1;
  if (d.secs >= kMaxSecs) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(seconds(d.secs) + nanoseconds(d.nanos));
}

// `from` plus `d`; a point too far away to represent means no limit.
Clock::time_point after(Clock::time_point from, Duration d) {
  const auto span = to_clock(d);
  // The test compares span with max minus from, because computing from plus span could overflow. A
  // result of time_point::max means "no limit", which poll_budget maps to -1.
  if (span >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + span;
}

// Milliseconds left until `deadline` for poll(2); never negative.
int poll_budget(Clock::time_point deadline) {
  // -1 makes poll wait without a time limit.
  if (deadline == Clock::time_point::max()) return -1;
  // Rounding up makes a deadline 0.3 ms away give 1 ms rather than 0, which would make poll return
  // at once. A past deadline clamps to 0, and very distant ones clamp to INT_MAX.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One connection attempt to one address; true when it connected.
bool connect_one(const addrinfo& address, Clock::time_point deadline, Attempt& attempt) {
  // The non-blocking socket makes connect return EINPROGRESS, so the wait can be bounded by poll.
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
  if (fd < 0) {
    attempt.error = kelvarin_util::os_error::text(errno);
    return false;
  }
  bool connected = false;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
    connected = true;
  } else if (errno != EINPROGRESS) {
    attempt.error = kelvarin_util::os_error::text(errno);
  } else {
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      // An interrupted poll is retried with a budget recomputed from the same deadline, so retries
      // never wait past it.
      ready = ::poll(&waiting, 1, poll_budget(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      attempt.timed_out = true;
    } else if (ready < 0) {
      attempt.error = kelvarin_util::os_error::text(errno);
    } else {
      int error = 0;
      socklen_t size = sizeof error;
      // Writability only means the attempt finished; SO_ERROR says whether it succeeded. If
      // getsockopt itself fails, its errno is reported instead.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) {
        connected = true;
      } else {
        attempt.error = kelvarin_util::os_error::text(error);
      }
    }
  }
  ::close(fd);
  // The socket is closed either way: only the fact that a connection could be made is used.
  return connected;
}

// Resolves the host and tries every address in turn until one connects or
// the deadline passes. Blocking: runs on the pool.
Attempt probe_blocking(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  Attempt attempt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means errno holds the reason; the other codes have their own text.
    attempt.error = rc == EAI_SYSTEM ? kelvarin_util::os_error::text(errno) : ::gai_strerror(rc);
    return attempt;
  }
  // This is preset so that an empty address list still reports a reason; each failed connect
  // overwrites it with its own.
  attempt.error = "could not resolve to any address";
  for (const addrinfo* a = found; a != nullptr && !attempt.connected; a = a->ai_next) {
    if (Clock::now() >= deadline) {
      attempt.timed_out = true;
      break;
    }
    // The flag is reset for each address so that one address's timeout is not carried over.
    attempt.timed_out = false;
    attempt.connected = connect_one(*a, deadline, attempt);
    // A timeout means poll already waited until the shared deadline, so no time is left for the
    // remaining addresses.
    if (attempt.timed_out) break;
  }
  ::freeaddrinfo(found);
  return attempt;
}

void publish(const MonitorContext& ctx, kelvarin_api::events::EventPayload payload) {
  ctx.publish(Event::create(std::move(payload)));
}

}  // namespace

asio::awaitable<bool> check_target(const InternetCheckTarget& target, Duration timeout,
                                   asio::any_io_executor pool) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = co_await asio::this_coro::executor;
  const auto deadline = after(Clock::now(), timeout);
  // A probe given up while its resolution still hangs keeps its pool
  // thread; a new probe waits for it instead of taking another, so a dead
  // name server never ties up the pool that starts programs.
  static std::atomic<bool> probing{false};
  // Checks every 20 ms for the previous job to end. At this call's deadline it gives up without
  // starting a job.
  while (probing.load()) {
    if (Clock::now() >= deadline) {
      detail::daemon_log().warn("Internet check timed out check={}", target.to_string());
      co_return false;
    }
    asio::steady_timer retry(loop, std::chrono::milliseconds(20));
    co_await retry.async_wait(asio::use_awaitable);
  }
  // No suspension comes between the last load and this store. The job's Done destructor clears the
  // flag on the pool thread, even if the probe or the send throws.
  probing = true;
  auto [result_tx, result_rx] = kelvarin_util::runtime::make_queue<Attempt>(loop);
  // The job holds the sender and its own copies of host and port, so it stays valid after this
  // coroutine has given up on it.
  auto job = [tx = std::move(result_tx), host = target.host, port = target.port, deadline] {
    struct Done {
      ~Done() { probing = false; }
    } done;
    tx.send_from_any_thread(probe_blocking(host, port, deadline));
  };
  asio::post(pool, std::move(job));

  // Resolution cannot be interrupted: past the deadline the probe is given
  // up here and its late result dropped.
  asio::steady_timer limit(loop, deadline);
  // Whichever finishes first wins, and the other is cancelled; index 0 is the result queue.
  auto outcome = co_await (result_rx.receive() || limit.async_wait(asio::use_awaitable));
  Attempt attempt;
  if (outcome.index() == 0) {
    auto received = std::get<0>(std::move(outcome));
    // An empty value means the queue ended without a result arriving.
    if (received) {
      attempt = std::move(*received);
    } else {
      attempt.error = "the probe ended without a result";
    }
  } else {
    attempt.timed_out = true;
  }
  if (attempt.connected) co_return true;
  if (attempt.timed_out) {
    detail::daemon_log().warn("Internet check timed out check={}", target.to_string());
  } else {
    detail::daemon_log().debug("Internet check failed check={} error={}", target.to_string(),
                                attempt.error);
  }
  co_return false;
}

// The service-wide check target comes first, then each distinct check of the entries that require
// internet, in policy order, compared with ==. Entries that are not required, or have no check,
// add nothing. The interval and timeout are service-wide and shared by all targets.
std::optional<InternetMonitor> InternetMonitor::from_policy(
    const kelvarin_config::policy::Policy& policy) {
  InternetMonitor monitor;
  const auto& config = policy.service.internet;
  if (config.check) monitor.targets_.push_back(*config.check);
  for (const auto& entry : policy.entries) {
    if (!entry.internet.required || !entry.internet.check) continue;
    const auto& check = *entry.internet.check;
    if (std::find(monitor.targets_.begin(), monitor.targets_.end(), check) ==
        monitor.targets_.end()) {
      monitor.targets_.push_back(check);
    }
  }
  if (monitor.targets_.empty()) return std::nullopt;
  monitor.interval_ = config.interval;
  monitor.timeout_ = config.timeout;
  return monitor;
}

asio::awaitable<void> InternetMonitor::check_all(MonitorContext& ctx) const {
  for (const auto& target : targets_) {
    // Targets are checked one after another, so a pass can take about targets times the timeout;
    // three targets at 5 s is up to roughly 15 s.
    const bool available = co_await check_target(target, timeout_, ctx.pool);
    bool changed = false;
    {
      auto guard = co_await ctx.engine_lock->lock();
      changed = ctx.engine->set_internet_status(target, available);
    }
    if (!changed) continue;
    detail::daemon_log().debug("Internet connectivity status changed check={} available={}",
                                target.to_string(), available);
    publish(ctx, payload::InternetStatusChanged{target.to_string(), available});
  }
}

asio::awaitable<void> InternetMonitor::run(InternetMonitor monitor, MonitorContext ctx,
                                           RecheckReceiver triggers) {
  auto loop = co_await asio::this_coro::executor;
  co_await monitor.check_all(ctx);

  // The next periodic pass comes one period after the first one ended;
  // periods missed during a long pass are made up at once.
  const Duration period = monitor.interval_;
  auto next_due = after(Clock::now(), period);
  asio::steady_timer timer(loop);
  std::mt19937 random(std::random_device{}());
  for (;;) {
    const auto next = co_await period_or_queue::next_of(timer, next_due, triggers, random);
    if (next == period_or_queue::Next::Queue) {
      // next_of returned Queue because a value was waiting. Only the first trigger is logged, and
      // the rest are drained because one pass covers them all.
      const RecheckTrigger first = *triggers.try_receive();
      while (triggers.try_receive()) {
      }
      detail::daemon_log().debug("Re-running internet checks due to system event trigger={}",
                                  trigger_name(first));
      co_await monitor.check_all(ctx);
      // After a triggered pass the schedule restarts from now, so a periodic pass does not follow
      // it closely.
      next_due = after(Clock::now(), period);
      // A full state snapshot is also published after each triggered pass, whether or not any
      // target changed.
      kelvarin_api::types::ServiceStateSnapshot state;
      {
        auto guard = co_await ctx.engine_lock->lock();
        state = ctx.engine->get_state();
      }
      publish(ctx, payload::StateChanged{std::move(state)});
    } else {
      // Advancing from the previous due time keeps a fixed rhythm; due times missed during a long
      // pass come due at once.
      next_due = after(next_due, period);
      co_await monitor.check_all(ctx);
    }
  }
}

}  // namespace kelvarin_devices::internet
