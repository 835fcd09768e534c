/*
 * Checks the task handle returned by spawn. join waits for the coroutine and gives an
 * expected-like result whose error carries a kind and a message, join_for adds a time limit to
 * that wait, and cancel stops a parked task. Every wait is driven through run_on_loop, which runs
 * the loop until that one awaitable has finished.
 */
#include "kelvarin_util/runtime/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "run_loop.h"

namespace kelvarin_util::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;

// The sleep means the value only exists after the loop has run, so join really has to wait for it.
awaitable<int> answer_later() {
  co_await sleep_for(5ms);
  co_return 42;
}

awaitable<void> fail_later() {
  co_await sleep_for(5ms);
  throw std::runtime_error("disk on fire");
}

// A timer set to time_point::max never expires, so only cancellation can end this coroutine.
awaitable<void> wait_forever() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                              boost::asio::steady_timer::time_point::max());
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(Task, JoinGivesTheValueAndKeepsIt) {
  boost::asio::io_context io;
  auto task = spawn(io.get_executor(), "answer", answer_later());
  auto first = run_on_loop(io, task.join());
  // A second join on a finished task must give the same stored value again.
  auto second = run_on_loop(io, task.join());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 42);
  EXPECT_EQ(*second, 42);
  EXPECT_TRUE(task.done());
}

TEST(Task, FailureIsKeptNotSwallowed) {
  boost::asio::io_context io;
  auto task = spawn(io.get_executor(), "failing", fail_later());
  auto r = run_on_loop(io, task.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskErrorKind::failed);
  EXPECT_EQ(r.error().message, "disk on fire");
}

// A join_for that runs out of time leaves the task running rather than cancelling it; only the
// explicit cancel ends it.
TEST(Task, JoinForTimesOutThenCancelStopsTheTask) {
  boost::asio::io_context io;
  auto task = spawn(io.get_executor(), "stuck", wait_forever());
  auto timed = run_on_loop(io, task.join_for(20ms));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, TaskErrorKind::timed_out);
  EXPECT_FALSE(task.done());

  task.cancel();
  auto r = run_on_loop(io, task.join_for(10s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskErrorKind::cancelled);
  EXPECT_TRUE(task.done());
}

TEST(Task, JoinForReturnsTheValueBeforeTheLimit) {
  boost::asio::io_context io;
  auto task = spawn(io.get_executor(), "answer", answer_later());
  auto r = run_on_loop(io, task.join_for(10s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

}  // namespace
}  // namespace kelvarin_util::runtime
