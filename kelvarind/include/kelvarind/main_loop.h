// The daemon's main loop: one task that waits on several sources at once and
// handles one ready source at a time, to its end, before it looks again.
//
// Sources, in table order (service.h wires them):
//   1. the ShutdownFlag: true leaves the loop;
//   2. the 100 ms tick;
//   3. host events;
//   4. state-refresh signals;
//   5. messages from the local socket server.
// Configuration reloads are a task of their own beside the loop (see
// loop_handlers::run_config_reloads): a long parse holds up no source.
//
// Fairness: each iteration starts at a random position and serves the first
// ready source found going round in table order, so a flooded source cannot
// starve the others. A source whose channel has closed is skipped and never
// wakes the loop. The tick does not skip missed ticks: after a stall it is
// ready again at once until it has caught up with its schedule. Between two
// served items the loop yields to the rest of the loop thread (signals,
// socket reads and writes, timers), so a tick that takes longer than its
// period never locks them out.
//
// Waiting: a source that can ring the loop itself when it may have become
// ready (set_doorbell; the local socket's messages) wakes the loop directly,
// with no task in between. Every other source has one watcher task for the
// life of the loop; it wakes the loop when its source may be ready, and the
// loop re-arms the watchers whenever it finds nothing to serve. No task is
// started or cancelled per turn, so a quiet tick costs one wake-up.
//
// Threading contract: everything runs on the loop thread. Handlers are
// awaited inside the loop; while one runs, no other source is served.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_util/runtime/watch.h"

namespace kelvarind::main_loop {

enum class Served : std::uint8_t {
  nothing,  // the source had nothing ready
  handled,  // one item was taken and handled
  leave,    // the loop is to end
};

class Source {
 public:
  explicit Source(std::string name) : name_(std::move(name)) {}
  virtual ~Source() = default;
  const std::string& name() const { return name_; }

  // Takes one ready item and handles it completely; `nothing` at once when
  // none is ready. Must not wait for an item.
  virtual boost::asio::awaitable<Served> try_serve() = 0;
  // Returns when the source may have become ready (consumes nothing). A
  // source that can never become ready again (closed) waits until cancelled.
  // One watcher task of the loop waits here for the life of the loop, so
  // try_serve may run while a wait_ready is suspended.
  virtual boost::asio::awaitable<void> wait_ready() = 0;
  // A cheap look: false only when try_serve would certainly find nothing
  // now. The loop yields before it looks again only when some source may be
  // ready; when none is, it waits at once (which yields as well).
  virtual bool may_be_ready() { return true; }
  // Hands the source the loop's doorbell: `ring` is to be called on the
  // loop thread every time the source may have become ready, until the
  // loop takes it back (an empty function). Then the loop starts no watcher
  // for the source and wait_ready is not called. False (the default): the
  // source cannot, and a watcher waits on wait_ready instead.
  virtual bool set_doorbell(std::function<void()> ring) {
    (void)ring;
    return false;
  }

 private:
  std::string name_;
};

// Waits until cancelled.
boost::asio::awaitable<void> wait_forever();

// Runs the loop over `sources` until one returns `leave`. A handler that
// throws is logged and the loop goes on. `seed` fixes the random starting
// positions (tests); production passes a random seed.
boost::asio::awaitable<void> run(std::vector<Source*> sources, std::uint64_t seed);

// A random seed from the system.
std::uint64_t random_seed();

// ---- the kinds of sources ----

// The ShutdownFlag: ready when the value changed since the last look; true
// leaves the loop, false is taken and ignored.
class FlagSource final : public Source {
 public:
  explicit FlagSource(kelvarin_util::runtime::WatchReceiver<bool> flag);
  boost::asio::awaitable<Served> try_serve() override;
  boost::asio::awaitable<void> wait_ready() override;
  bool may_be_ready() override;

 private:
  kelvarin_util::runtime::WatchReceiver<bool> flag_;
};

// A periodic tick whose first tick is due at once. Missed ticks are
// delivered one after another until the schedule is met again.
class TickSource final : public Source {
 public:
  using Handler = std::function<boost::asio::awaitable<void>()>;
  TickSource(boost::asio::any_io_executor loop, std::chrono::steady_clock::duration period,
             Handler handler);
  boost::asio::awaitable<Served> try_serve() override;
  boost::asio::awaitable<void> wait_ready() override;
  bool may_be_ready() override;

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_due_;
  boost::asio::steady_timer timer_;
  Handler handler_;
};

// A channel receiver (kelvarin_util::runtime::QueueReceiver or anything with
// the same try_receive / wait_ready / is_finished; one with set_doorbell
// rings the loop itself) and the handler of one item. With `drain`, further items already waiting
// are taken with the first and dropped: one handling serves a burst (reload signals).
template <typename Receiver, typename Item>
class ChannelSource final : public Source {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(Item)>;
  ChannelSource(std::string name, Receiver& receiver, Handler handler, bool drain = false)
      : Source(std::move(name)), receiver_(receiver), handler_(std::move(handler)), drain_(drain) {}

  boost::asio::awaitable<Served> try_serve() override {
    std::optional<Item> item = receiver_.try_receive();
    if (!item) co_return Served::nothing;
    if (drain_) {
      while (receiver_.try_receive()) {
      }
    }
    co_await handler_(std::move(*item));
    co_return Served::handled;
  }

  boost::asio::awaitable<void> wait_ready() override {
    if (receiver_.is_finished()) co_await wait_forever();
    co_await receiver_.wait_ready();
  }

  bool set_doorbell(std::function<void()> ring) override {
    if constexpr (requires(Receiver & r) { r.set_doorbell(std::function<void()>()); }) {
      receiver_.set_doorbell(std::move(ring));
      return true;
    } else {
      return Source::set_doorbell(std::move(ring));
    }
  }

  bool may_be_ready() override {
    if constexpr (requires(const Receiver& r) { r.has_pending(); }) {
      return receiver_.has_pending();
    } else if constexpr (requires(const Receiver& r) { r.size(); }) {
      return receiver_.size() > 0;
    } else {
      return true;
    }
  }

 private:
  Receiver& receiver_;
  Handler handler_;
  bool drain_;
};

}  // namespace kelvarind::main_loop
