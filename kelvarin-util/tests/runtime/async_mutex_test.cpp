/*
 * Tests AsyncMutex, a lock for coroutines on one io_context. Awaiting lock() yields a guard that
 * keeps the lock across later awaits, and waiters are served in the order they asked. try_lock
 * returns a guard whose owns_lock tells whether it got the lock. Coroutines run through the
 * run_on_loop and sleep_for test helpers.
 */
#include "kelvarin_util/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "run_loop.h"

namespace kelvarin_util::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

TEST(AsyncMutex, HeldAcrossAwaitsAndHandedOnFirstComeFirstServed) {
  boost::asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<std::string> log;
  auto worker = [&](std::string name) -> awaitable<void> {
    auto guard = co_await mutex.lock();
    log.push_back(name + " in");
    co_await sleep_for(5ms);  // another task would run here if it could
    log.push_back(name + " out");
  };
  // The && operator starts all three workers together, so b and c queue up while a sleeps holding
  // the lock.
  run_on_loop(io,
              [&]() -> awaitable<void> { co_await (worker("a") && worker("b") && worker("c")); }());
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTakingTheLock) {
  boost::asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<std::string> log;
  run_on_loop(io, [&]() -> awaitable<void> {
    auto held = co_await mutex.lock();
    // This waiter gives up after 10 ms while the lock is still held.
    auto gave_up = co_await (mutex.lock() || sleep_for(10ms));
    // Index 1 means the timer finished first, so the lock branch was cancelled while it waited.
    EXPECT_EQ(gave_up.index(), 1u);
    // The cancelled waiter did not take the lock, and held still owns it.
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    held.unlock();
    // Nobody else holds or waits for it now.
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.owns_lock());
  }());
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace kelvarin_util::runtime
