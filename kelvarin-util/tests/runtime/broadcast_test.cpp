/*
 * Tests the broadcast channel. A BroadcastSender with a fixed capacity hands each value to every
 * receiver subscribed when it is sent, and each receiver reads at its own pace from the shared
 * buffer. A receive yields a BroadcastResult: a value, Lagged with the number of values the
 * receiver lost when the buffer overran it, or Closed once every sender is gone and the receiver
 * has drained. held() counts the values kept because some receiver has not taken them yet. Copies
 * of a receiver or a sender share the same channel.
 */
#include "kelvarin_util/runtime/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <string>
#include <vector>

#include "run_loop.h"
#include "wait_ready_check.h"

namespace kelvarin_util::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;
using Result = BroadcastResult<int>;

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(io.get_executor(), 10);
  tx.send(0);  // before anybody subscribed: nobody gets it
  auto a = tx.subscribe();
  tx.send(1);
  auto b = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(a.try_receive(), Result(1));
  EXPECT_EQ(a.try_receive(), Result(2));
  // try_receive returns an empty optional when nothing is waiting, without suspending.
  EXPECT_EQ(a.try_receive(), std::nullopt);
  EXPECT_EQ(b.try_receive(), Result(2));
  EXPECT_EQ(b.try_receive(), std::nullopt);
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  boost::asio::io_context io;
  BroadcastSender<std::string> tx(io.get_executor(), 4);
  auto rx = tx.subscribe();
  auto got = run_on_loop(io, [&]() -> awaitable<std::string> {
    // The send comes 20 ms later, so receive must suspend and be woken by it.
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await sleep_for(20ms);
          tx.send("hello");
        },
        boost::asio::detached);
    auto r = co_await rx.receive();
    co_return std::get<std::string>(r);
  }());
  EXPECT_EQ(got, "hello");
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostThenGetsTheOldestHeld) {
  boost::asio::io_context io;
  // Capacity 3 means only the last three values sent are kept for a receiver that falls behind.
  BroadcastSender<int> tx(io.get_executor(), 3);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  std::vector<int> fast_got;
  for (int i = 1; i <= 5; ++i) {
    tx.send(i);
    fast_got.push_back(std::get<int>(*fast.try_receive()));
  }
  EXPECT_EQ(fast_got, (std::vector<int>{1, 2, 3, 4, 5}));  // a reader in step loses nothing
  // pending counts all five values sent since slow subscribed, the lost ones included.
  EXPECT_EQ(slow.pending(), 5u);
  // Values 1 and 2 were pushed out by 4 and 5, so slow first learns it lost two and then resumes
  // at 3, the oldest value still held.
  EXPECT_EQ(slow.try_receive(), Result(Lagged{2}));
  EXPECT_EQ(slow.try_receive(), Result(3));
  EXPECT_EQ(slow.try_receive(), Result(4));
  EXPECT_EQ(slow.try_receive(), Result(5));
  EXPECT_EQ(slow.try_receive(), std::nullopt);
  // Lagging again later reports only the new loss.
  for (int i = 6; i <= 10; ++i) tx.send(i);
  // Five more sends with room for three means 6 and 7 were lost; only those two are reported, not
  // the earlier loss.
  EXPECT_EQ(slow.try_receive(), Result(Lagged{2}));
  EXPECT_EQ(slow.try_receive(), Result(8));
}

TEST(Broadcast, AValueIsLetGoOnceEveryReceiverHasTakenIt) {
  boost::asio::io_context io;
  BroadcastSender<std::string> tx(io.get_executor(), 8);
  tx.send("nobody listens");
  // A value sent while there are no receivers is not kept.
  EXPECT_EQ(tx.held(), 0u);
  auto a = tx.subscribe();
  std::optional<BroadcastReceiver<std::string>> b(tx.subscribe());
  for (const char* text : {"1", "2", "3"}) tx.send(text);
  EXPECT_EQ(tx.held(), 3u);
  while (a.try_receive()) {
  }
  EXPECT_EQ(tx.held(), 3u) << "b has taken none yet";
  EXPECT_EQ(b->try_receive(), BroadcastResult<std::string>("1"));
  EXPECT_EQ(tx.held(), 2u);
  auto c = *b;  // a copy reads on from where b is
  EXPECT_EQ(b->try_receive(), BroadcastResult<std::string>("2"));
  EXPECT_EQ(tx.held(), 2u) << "c still has 2 and 3 to take";
  EXPECT_EQ(c.try_receive(), BroadcastResult<std::string>("2"));
  c.skip_to_latest();
  // One value stays held because b has not taken 3; c skipped past it, as its next read below
  // returns 4.
  EXPECT_EQ(tx.held(), 1u);
  b.reset();  // a receiver that goes away holds nothing back
  // With b gone, no receiver still needs 3.
  EXPECT_EQ(tx.held(), 0u);
  tx.send("4");
  EXPECT_EQ(a.try_receive(), BroadcastResult<std::string>("4"));
  EXPECT_EQ(c.try_receive(), BroadcastResult<std::string>("4"));
  EXPECT_EQ(tx.held(), 0u);
}

TEST(Broadcast, ClosedAfterTheLastSenderIsGoneOnceDrained) {
  boost::asio::io_context io;
  std::optional<BroadcastReceiver<int>> rx;
  {
    BroadcastSender<int> tx(io.get_executor(), 4);
    rx.emplace(tx.subscribe());
    // The copy keeps the channel open until both it and tx are destroyed at the end of this block.
    auto copy = tx;
    copy.send(1);
  }
  auto got = run_on_loop(io, [&]() -> awaitable<std::vector<Result>> {
    std::vector<Result> out;
    out.push_back(co_await rx->receive());
    out.push_back(co_await rx->receive());
    co_return out;
  }());
  // The value sent before the senders went away is still delivered ahead of Closed.
  EXPECT_EQ(got, (std::vector<Result>{Result(1), Result(Closed{})}));
}

TEST(Broadcast, WaitReadyUnlessCancelledReturnsTheCancellationAndTakesNothing) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(io.get_executor(), 4);
  auto rx = tx.subscribe();
  // The lambda is how the shared check makes the receiver ready.
  check_wait_ready_unless_cancelled(io, rx, [&] { tx.send(7); });
  // The value sent during the check is still there, so waiting for readiness did not take it.
  EXPECT_EQ(rx.try_receive(), Result(7));
}

}  // namespace
}  // namespace kelvarin_util::runtime
