/*
 * Exercises the bounded asynchronous queue made by make_bounded_queue: senders are held back while
 * the queue is full, and closing either end ends the waiting. Each test drives one io_context by
 * hand, alternating run_coroutine with short runs to observe suspended sends.
 */
#include "kelvarin_util/runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kelvarin_testsupport/asio.h"

namespace {

using namespace kelvarin_util::runtime;
using kelvarin_testsupport::run_coroutine;

TEST(BoundedQueueTest, SendersWaitForRoomAndReceiverDrainsAfterTheLastSender) {
  boost::asio::io_context io;
  // With capacity 2, the first two sends finish at once and the third suspends.
  auto [tx, rx] = make_bounded_queue<int>(io.get_executor(), 2);
  EXPECT_TRUE(run_coroutine(io, tx.send(1)));
  EXPECT_TRUE(run_coroutine(io, tx.send(2)));
  std::optional<bool> third;
  boost::asio::co_spawn(io, tx.send(3), [&](std::exception_ptr, bool ok) { third = ok; });
  // An io_context must be restarted after run returns before it will run again.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third);  // full: waits
  // Taking 1 frees a slot, which lets the suspended send of 3 complete.
  EXPECT_EQ(rx.try_receive(), 1);
  ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return third.has_value(); }));
  EXPECT_TRUE(*third);
  { auto gone = std::move(tx); }  // the last sender leaves
  EXPECT_EQ(run_coroutine(io, rx.receive()), 2);
  EXPECT_EQ(run_coroutine(io, rx.receive()), 3);
  EXPECT_EQ(run_coroutine(io, rx.receive()), std::nullopt);
}

TEST(BoundedQueueTest, ClosingTheReceiverReleasesWaitingSenders) {
  boost::asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(io.get_executor(), 1);
  EXPECT_TRUE(run_coroutine(io, tx.send(1)));
  std::optional<bool> waiting;
  boost::asio::co_spawn(io, tx.send(2), [&](std::exception_ptr, bool ok) { waiting = ok; });
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting);
  // Closing wakes the parked send of 2 with false.
  rx.close();
  ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return waiting.has_value(); }));
  EXPECT_FALSE(*waiting);
  EXPECT_FALSE(run_coroutine(io, tx.send(3)));
  // The rejected sends added nothing; only the first item remains buffered.
  EXPECT_EQ(rx.size(), 1u);
}

}  // namespace
