/*
 * Tests the queue made by make_queue, which returns a copyable sender and one receiver. send on
 * the loop returns false once the receiver is closed or destroyed, and send_from_any_thread hands
 * a value to the loop from another thread. receive returns an empty optional once every sender is
 * gone and the queue is drained. Values keep their order, values queued before a close stay
 * readable, and neither a cancelled receive nor wait_ready removes a value.
 */
#include "kelvarin_util/runtime/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "run_loop.h"
#include "wait_ready_check.h"

namespace kelvarin_util::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Queue, DeliversInOrderAndWakesAWaitingReceiver) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor());
  auto got = run_on_loop(io, [&]() -> awaitable<std::vector<int>> {
    // The producer starts after the receiver is already waiting.
    boost::asio::co_spawn(
        io,
        [&tx]() -> awaitable<void> {
          co_await sleep_for(20ms);
          // Each send is accepted because rx is still alive and open.
          for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.send(i));
        },
        boost::asio::detached);
    std::vector<int> out;
    // Dereferencing is sound here because three sends are made and tx stays alive throughout.
    for (int i = 0; i < 3; ++i) out.push_back(*co_await rx.receive());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Queue, ClosesWhenTheLastSenderIsGoneAfterDraining) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor());
  auto got = run_on_loop(io, [&, tx = std::move(tx)]() mutable -> awaitable<std::vector<int>> {
    {
      auto copy = tx;
      copy.send(7);
      // Moving out of tx leaves it holding no sender, so none remains once this block ends.
      auto moved = std::move(tx);
      moved.send(8);
    }  // every sender gone
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    // is_finished is true once every sender is gone and the queue is empty.
    EXPECT_TRUE(rx.is_finished());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

TEST(Queue, SendFailsOnceTheReceiverIsGoneOrClosed) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor());
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_receive(), 1);  // what was queued before the close stays
  EXPECT_EQ(rx.try_receive(), std::nullopt);

  auto [tx2, rx2] = make_queue<int>(io.get_executor());
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(3));
}

TEST(Queue, ValuesFromOtherThreadsArriveOnTheLoopInOrder) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor());
  auto loop_thread = std::this_thread::get_id();
  // The thread holds its own copy of tx, so the queue stays open while its values are in flight.
  std::thread producer([sender = tx] {
    for (int i = 0; i < 1000; ++i) sender.send_from_any_thread(i);
  });
  auto got = run_on_loop(io, [&]() -> awaitable<int> {
    int expected = 0;
    while (expected < 1000) {
      auto v = co_await rx.receive();
      // Each receive resumes on the loop thread, not on the producer's thread.
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      EXPECT_EQ(*v, expected);
      ++expected;
    }
    co_return expected;
  }());
  producer.join();
  EXPECT_EQ(got, 1000);
}

TEST(Queue, AValueSentFromAnotherThreadOutlivesItsDroppedSender) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor());
  auto got = run_on_loop(io, [&]() -> awaitable<std::vector<int>> {
    // Sent and dropped while the loop is busy here, so the receiver looks
    // before the loop has run the hand-over.
    std::thread([sender = std::move(tx)]() mutable {
      // The sender is dropped right after this send, before the loop has moved the value across,
      // yet the value must still arrive before receive reports the end.
      sender.send_from_any_thread(5);
      auto gone = std::move(sender);
    }).join();
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{5}));
  // With the value taken and no sender left, the queue is finished.
  EXPECT_TRUE(rx.is_finished());
}

TEST(Queue, CancelledReceiveTakesNothing) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor());
  auto got = run_on_loop(io, [&]() -> awaitable<int> {
    // The timer wins; the receive branch is cancelled while waiting.
    auto first = co_await (rx.receive() || sleep_for(10ms));
    // Index 1 is the timer, so the waiting receive was cancelled and must not have taken anything.
    EXPECT_EQ(first.index(), 1u);
    // Sent after the cancelled receive, so 42 must still be queued for the final receive.
    tx.send(42);
    // wait_ready consumes nothing even when it loses the race.
    auto second = co_await (rx.wait_ready() || sleep_for(0ms));
    (void)second;
    // This returns 42 only if neither the cancelled receive nor wait_ready took the value.
    co_return *co_await rx.receive();
  }());
  EXPECT_EQ(got, 42);
}

TEST(Queue, WaitReadyUnlessCancelledReturnsTheCancellationAndTakesNothing) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor());
  check_wait_ready_unless_cancelled(io, rx, [&] { EXPECT_TRUE(tx.send(7)); });
  // The value sent during the check is still queued, so waiting for readiness did not take it.
  EXPECT_EQ(rx.try_receive(), std::optional<int>(7));
}

}  // namespace
}  // namespace kelvarin_util::runtime
