#include "kelvarind/main_loop.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <random>

#include "kelvarin_util/runtime/notifier.h"
#include "kelvarind/logging.h"

namespace kelvarind::main_loop {

namespace asio = boost::asio;

asio::awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

namespace {

// What the loop shares with its watchers: one watcher task per source waits
// until the source may be ready, wakes the loop and then sleeps until the
// loop re-arms it, the next time the loop finds nothing to serve. The
// watchers live as long as the loop, so waiting costs no task start and no
// cancellation per turn: a quiet tick wakes one watcher and the loop once.
struct Watch {
  explicit Watch(asio::any_io_executor executor)
      : wake(executor), rearm(executor), exited(executor) {}

  kelvarin_util::runtime::Notifier wake;    // the loop waits here
  kelvarin_util::runtime::Notifier rearm;   // watchers that have woken the loop wait here
  kelvarin_util::runtime::Notifier exited;  // the loop waits here for the watchers' end
  std::uint64_t generation = 0;             // raised at every re-arm
  std::size_t live = 0;                     // watchers still running
  // Set by a source's doorbell; cleared when a turn starts, so that a ring
  // while the turn runs is never lost.
  bool rung = false;
};

asio::awaitable<void> watch_source(Source& source, std::shared_ptr<Watch> watch) {
  try {
    for (;;) {
      co_await source.wait_ready();
      watch->wake.notify_all();
      // A wake-up the loop missed while it was busy is harmless: it looks at
      // every source before it waits again, and re-arms first.
      const std::uint64_t seen = watch->generation;
      while (watch->generation == seen) co_await watch->rearm.wait();
    }
  } catch (...) {
    // Cancelled when the loop ends; any other failure of a wait ends only
    // this watcher, and the loop still polls the source every turn.
  }
  --watch->live;
  watch->exited.notify_all();
}

}  // namespace

asio::awaitable<void> run(std::vector<Source*> sources, std::uint64_t seed) {
  if (sources.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(executor);
  std::vector<asio::cancellation_signal> stops(sources.size());
  std::vector<Source*> rung_sources;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // A source that rings the loop itself needs no watcher: its news wakes
    // the loop without a task in between.
    auto ring = [weak = std::weak_ptr<Watch>(watch)] {
      if (auto w = weak.lock()) {
        w->rung = true;
        w->wake.notify_all();
      }
    };
    if (sources[i]->set_doorbell(std::move(ring))) {
      rung_sources.push_back(sources[i]);
      continue;
    }
    ++watch->live;
    asio::co_spawn(executor, watch_source(*sources[i], watch),
                   asio::bind_cancellation_slot(stops[i].slot(), asio::detached));
  }

  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, sources.size() - 1);
  std::exception_ptr failure;
  try {
    for (;;) {
      watch->rung = false;
      const std::size_t start = pick(random);
      bool served = false;
      bool leave = false;
      for (std::size_t i = 0; i < sources.size() && !served; ++i) {
        Source* source = sources[(start + i) % sources.size()];
        Served outcome = Served::nothing;
        try {
          outcome = co_await source->try_serve();
        } catch (const std::exception& e) {
          logging::daemon_log().error("Main loop handler failed source={} error={}", source->name(),
                                      e.what());
          outcome = Served::handled;
        }
        leave = outcome == Served::leave;
        served = outcome == Served::handled || leave;
      }
      if (leave) break;
      if (served && (watch->rung || std::any_of(sources.begin(), sources.end(),
                                                [](Source* s) { return s->may_be_ready(); }))) {
        // Everything else on the loop thread (signals, the sockets' reads
        // and writes, timers) gets its turn between two served items, even
        // when a tick that takes longer than its period is always due.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      // A doorbell rang during the turn: look again.
      if (watch->rung) continue;
      // Nothing is ready (or nothing more, after a served item: the wait
      // below yields then, without a turn that would only find nothing).
      ++watch->generation;
      watch->rearm.notify_all();
      co_await watch->wake.wait();
    }
  } catch (...) {
    failure = std::current_exception();  // the loop's own task was cancelled
  }
  // The watchers and doorbells hold references to the sources: they end
  // before the loop returns.
  for (Source* source : rung_sources) source->set_doorbell({});
  for (auto& stop : stops) stop.emit(asio::cancellation_type::terminal);
  try {
    while (watch->live > 0) co_await watch->exited.wait();
  } catch (...) {
    // Cancelled as well: the watchers end on their own once they resume.
  }
  if (failure) std::rethrow_exception(failure);
}

FlagSource::FlagSource(kelvarin_util::runtime::WatchReceiver<bool> flag)
    : Source("shutdown"), flag_(std::move(flag)) {}

asio::awaitable<Served> FlagSource::try_serve() {
  // True leaves whether or not this receiver saw it change: the flag may have
  // been set before the loop subscribed.
  if (flag_.get()) co_return Served::leave;
  if (!flag_.has_changed()) co_return Served::nothing;
  flag_.get_and_mark_seen();
  co_return Served::handled;
}

bool FlagSource::may_be_ready() {
  return flag_.get() || flag_.has_changed();
}

asio::awaitable<void> FlagSource::wait_ready() {
  // The value itself may already be true (set before the loop started).
  if (flag_.get()) co_return;
  co_await flag_.changed();
}

TickSource::TickSource(asio::any_io_executor loop, std::chrono::steady_clock::duration period,
                       Handler handler)
    : Source("tick"),
      period_(period),
      next_due_(std::chrono::steady_clock::now()),
      timer_(std::move(loop)),
      handler_(std::move(handler)) {}

asio::awaitable<Served> TickSource::try_serve() {
  if (std::chrono::steady_clock::now() < next_due_) co_return Served::nothing;
  next_due_ += period_;
  co_await handler_();
  co_return Served::handled;
}

bool TickSource::may_be_ready() {
  return std::chrono::steady_clock::now() >= next_due_;
}

asio::awaitable<void> TickSource::wait_ready() {
  timer_.expires_at(next_due_);
  co_await timer_.async_wait(asio::use_awaitable);
}

}  // namespace kelvarind::main_loop
