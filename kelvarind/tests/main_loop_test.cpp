#include "kelvarind/main_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_util/runtime/queue.h"
#include "kelvarin_util/runtime/watch.h"

namespace kelvarind::main_loop {
namespace {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Item {
  int n = 0;
};
using Channel = ChannelSource<rt::QueueReceiver<Item>, Item>;

// Counts the calls the loop makes on a source it wraps.
class CountingSource final : public Source {
 public:
  explicit CountingSource(Source& inner) : Source(inner.name()), inner_(inner) {}
  asio::awaitable<Served> try_serve() override {
    ++looks;
    co_return co_await inner_.try_serve();
  }
  asio::awaitable<void> wait_ready() override { co_await inner_.wait_ready(); }
  int looks = 0;

 private:
  Source& inner_;
};

TEST(MainLoop, FloodedSourcesAreServedInTurn) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());

  constexpr int kEach = 3000;
  constexpr int kTotal = 4000;
  std::array<int, 4> served{};
  int total = 0;
  std::vector<std::pair<rt::QueueSender<Item>, rt::QueueReceiver<Item>>> queues;
  for (int i = 0; i < 4; ++i) queues.push_back(rt::make_queue<Item>(io.get_executor()));
  std::vector<std::unique_ptr<Channel>> channels;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < kEach; ++k) queues[i].first.send(Item{k});
    channels.push_back(std::make_unique<Channel>("channel", queues[i].second,
                                                 [&, i](Item) -> asio::awaitable<void> {
                                                   ++served[i];
                                                   if (++total == kTotal) shutdown.set(true);
                                                   co_return;
                                                 }));
  }
  std::vector<Source*> sources{&flag};
  for (auto& c : channels) sources.push_back(c.get());

  kelvarin_testsupport::run_coroutine(io, run(sources, 12345));

  // Once the flag is set the loop leaves as soon as an iteration reaches it.
  EXPECT_GE(total, kTotal);
  EXPECT_LT(total, kTotal + 50);
  // Every flooded channel keeps getting its turn: at least 12% of the work
  // each (a fair share is 20%, 40% for the one after the idle flag).
  for (int i = 0; i < 4; ++i) EXPECT_GT(served[i], kTotal * 12 / 100) << "channel " << i;
}

TEST(MainLoop, TickCatchesUpAfterAStall) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());
  // A flooded channel beside the tick: the catch-up still comes through.
  auto [tx, rx] = rt::make_queue<Item>(io.get_executor());
  for (int k = 0; k < 100000; ++k) tx.send(Item{k});
  Channel busy("busy", rx, [](Item) -> asio::awaitable<void> { co_return; });

  std::vector<Clock::time_point> ticks;
  const auto start = Clock::now();
  TickSource tick(io.get_executor(), 100ms, [&]() -> asio::awaitable<void> {
    ticks.push_back(Clock::now());
    if (ticks.size() == 1) std::this_thread::sleep_for(1s);  // the loop is stuck for 1 s
    if (Clock::now() - start >= 1500ms) shutdown.set(true);
    co_return;
  });

  kelvarin_testsupport::run_coroutine(io, run({&flag, &tick, &busy}, 7));

  // Due over 1.5 s: about 16 ticks. Skipping the missed ones would give
  // about 6.
  ASSERT_GE(ticks.size(), 14u);
  // The ten ticks missed during the stall follow back to back, not 100 ms
  // apart.
  EXPECT_LT(ticks[10] - ticks[1], 500ms);
  EXPECT_GE(ticks[1] - ticks[0], 1s);
}

// A tick that takes longer than its period is always due; the rest of the
// loop thread (here a timer, in the daemon the signals and the sockets)
// still runs between two ticks.
TEST(MainLoop, AnAlwaysDueTickLeavesRoomForOtherWork) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());
  int ticks = 0;
  TickSource tick(io.get_executor(), 10ms, [&]() -> asio::awaitable<void> {
    std::this_thread::sleep_for(30ms);
    if (++ticks >= 100) shutdown.set(true);  // the way out when nothing else runs
    co_return;
  });
  bool timer_fired = false;
  asio::steady_timer timer(io, 100ms);
  timer.async_wait([&](const boost::system::error_code&) {
    timer_fired = true;
    shutdown.set(true);
  });

  kelvarin_testsupport::run_coroutine(io, run({&flag, &tick}, 3));

  EXPECT_TRUE(timer_fired);
  EXPECT_LT(ticks, 100);
}

TEST(MainLoop, ClosedChannelIsSkippedWithoutSpinning) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());
  auto channel = rt::make_queue<Item>(io.get_executor());
  channel.first.send(Item{1});
  { auto drop = std::move(channel.first); }  // every sender gone, one item left
  int items = 0;
  Channel closed("closed", channel.second, [&](Item) -> asio::awaitable<void> {
    ++items;
    co_return;
  });
  CountingSource counted(closed);
  int ticks = 0;
  TickSource tick(io.get_executor(), 50ms, [&]() -> asio::awaitable<void> {
    if (++ticks == 6) shutdown.set(true);
    co_return;
  });

  kelvarin_testsupport::run_coroutine(io, run({&flag, &counted, &tick}, 99));

  EXPECT_EQ(items, 1);  // what was queued before the close is still served
  EXPECT_EQ(ticks, 6);  // the loop went on after the channel closed
  // One look per iteration; a loop spinning on the closed channel would look
  // millions of times in 300 ms.
  EXPECT_LT(counted.looks, 100);
}

TEST(MainLoop, FlagAlreadySetLeavesAtOnce) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  shutdown.set(true);                     // before the loop subscribes
  FlagSource flag(shutdown.subscribe());  // has seen the value already
  int ticks = 0;
  TickSource tick(io.get_executor(), 1h, [&]() -> asio::awaitable<void> {
    ++ticks;
    co_return;
  });
  kelvarin_testsupport::run_coroutine(io, run({&tick, &flag}, 1), 5s);
  EXPECT_LE(ticks, 1);
}

TEST(MainLoop, DrainServesABurstOnceAndFailuresDoNotEndTheLoop) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());
  auto channel = rt::make_queue<Item>(io.get_executor());
  auto& tx = channel.first;
  auto& rx = channel.second;
  for (int k = 0; k < 5; ++k) tx.send(Item{k});
  std::vector<int> reloads;
  Channel reload(
      "reload", rx,
      [&](Item item) -> asio::awaitable<void> {
        reloads.push_back(item.n);
        if (reloads.size() == 1) throw std::runtime_error("handler failed");
        shutdown.set(true);
        co_return;
      },
      /*drain=*/true);
  std::vector<Source*> sources{&flag, &reload};
  auto sender = [&]() -> asio::awaitable<void> {
    // A second burst after the first was handled.
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    tx.send(Item{10});
    tx.send(Item{11});
  };
  asio::co_spawn(io, sender(), asio::detached);
  kelvarin_testsupport::run_coroutine(io, run(sources, 3));
  EXPECT_EQ(reloads, (std::vector<int>{0, 10}));
}

// An item that arrives while the loop is busy with another handler wakes
// its watcher while nobody waits on the loop's side; the loop must still
// serve it at once, not at the next tick an hour later.
TEST(MainLoop, ItemArrivingDuringAnotherHandlerIsServedWithoutAnotherWakeUp) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());
  auto first = rt::make_queue<Item>(io.get_executor());
  auto second = rt::make_queue<Item>(io.get_executor());
  std::vector<int> handled;
  Channel a("a", first.second, [&](Item item) -> asio::awaitable<void> {
    handled.push_back(item.n);
    second.first.send(Item{2});  // the other source becomes ready meanwhile
    asio::steady_timer pause(io, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
  });
  Channel b("b", second.second, [&](Item item) -> asio::awaitable<void> {
    handled.push_back(item.n);
    shutdown.set(true);
    co_return;
  });
  TickSource tick(io.get_executor(), 1h, []() -> asio::awaitable<void> { co_return; });
  auto later = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 30ms);  // the loop is waiting by then
    co_await t.async_wait(asio::use_awaitable);
    first.first.send(Item{1});
  };
  asio::co_spawn(io, later(), asio::detached);
  const auto start = Clock::now();
  kelvarin_testsupport::run_coroutine(io, run({&flag, &tick, &a, &b}, 7), 10s);
  EXPECT_EQ(handled, (std::vector<int>{1, 2}));
  EXPECT_LT(Clock::now() - start, 5s);
}

// A receiver that rings the loop itself when an item is sent, as the local
// socket's does; the loop must never need its wait_ready.
struct RingingReceiver {
  rt::QueueReceiver<Item> queue;
  std::function<void()> ring;
  int waits = 0;
  std::optional<Item> try_receive() { return queue.try_receive(); }
  asio::awaitable<void> wait_ready() {
    ++waits;
    co_await queue.wait_ready();
  }
  bool is_finished() const { return queue.is_finished(); }
  bool has_pending() const { return queue.size() > 0; }
  void set_doorbell(std::function<void()> r) { ring = std::move(r); }
};

// Items of a ringing source wake the waiting loop, and one rung while the
// loop is busy is served right after; no watcher waits on the source, and
// the loop takes its doorbell back when it ends.
TEST(MainLoop, RingingSourceWakesTheLoopWithoutAWatcher) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());
  auto [tx, rx] = rt::make_queue<Item>(io.get_executor());
  RingingReceiver receiver{std::move(rx), {}, 0};
  auto send = [&, tx = tx](int n) {
    tx.send(Item{n});
    if (receiver.ring) receiver.ring();
  };
  std::vector<int> handled;
  ChannelSource<RingingReceiver, Item> ringing(
      "ringing", receiver, [&](Item item) -> asio::awaitable<void> {
        handled.push_back(item.n);
        if (item.n == 1) {
          send(2);  // while this handler still runs
          asio::steady_timer pause(io, 20ms);
          co_await pause.async_wait(asio::use_awaitable);
        } else if (item.n == 2) {
          asio::steady_timer pause(io, 30ms);  // the loop waits again by then
          co_await pause.async_wait(asio::use_awaitable);
          asio::post(io, [&] { send(3); });
        } else {
          shutdown.set(true);
        }
      });
  // Nothing else would wake the loop for an hour.
  TickSource tick(io.get_executor(), 1h, []() -> asio::awaitable<void> { co_return; });
  auto later = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 30ms);  // the loop is waiting by then
    co_await t.async_wait(asio::use_awaitable);
    send(1);
  };
  asio::co_spawn(io, later(), asio::detached);
  const auto start = Clock::now();
  kelvarin_testsupport::run_coroutine(io, run({&flag, &tick, &ringing}, 3), 10s);
  EXPECT_EQ(handled, (std::vector<int>{1, 2, 3}));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(receiver.waits, 0);
  EXPECT_FALSE(receiver.ring) << "the doorbell is taken back when the loop ends";
}

// The loop's waiting tasks end with it: nothing is left on the context that
// could touch a source after run() has returned.
TEST(MainLoop, NothingOfTheLoopOutlivesIt) {
  asio::io_context io;
  rt::Watch<bool> shutdown(io.get_executor(), false);
  FlagSource flag(shutdown.subscribe());
  auto queue = rt::make_queue<Item>(io.get_executor());
  Channel quiet("quiet", queue.second, [](Item) -> asio::awaitable<void> { co_return; });
  int ticks = 0;
  TickSource tick(io.get_executor(), 10ms, [&]() -> asio::awaitable<void> {
    if (++ticks == 3) shutdown.set(true);
    co_return;
  });
  kelvarin_testsupport::run_coroutine(io, run({&flag, &tick, &quiet}, 5), 10s);
  EXPECT_EQ(ticks, 3);
  io.restart();
  EXPECT_EQ(io.poll(), 0u);  // no watcher resumes after the loop returned
}

}  // namespace
}  // namespace kelvarind::main_loop
