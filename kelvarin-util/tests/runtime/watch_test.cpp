/*
 * Checks Watch, a value cell whose receivers each remember which set they last looked at. set and
 * set_if_changed write the value; a receiver reads it with get, has_changed and get_and_mark_seen,
 * or waits with changed and wait_for.
 */
#include "kelvarin_util/runtime/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "run_loop.h"

namespace kelvarin_util::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;

TEST(Watch, WaitForReturnsAtOnceWhenTheValueAlreadyFits) {
  boost::asio::io_context io;
  Watch<bool> flag(io.get_executor(), true);
  auto rx = flag.subscribe();
  // The initial true already fits the predicate, so wait_for must finish without any set.
  EXPECT_TRUE(run_on_loop(io, rx.wait_for([](bool v) { return v; })));
}

TEST(Watch, WaitersWakeOnSetAndSeeTheNewValue) {
  boost::asio::io_context io;
  Watch<int> cell(io.get_executor(), 0);
  auto a = cell.subscribe();
  auto b = cell.subscribe();
  // The setter runs detached on the same loop, and its sleeps let a and then b park before each
  // set.
  auto got = run_on_loop(io, [&]() -> awaitable<int> {
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await sleep_for(10ms);
          cell.set(1);  // does not satisfy b's predicate
          co_await sleep_for(10ms);
          cell.set(5);
        },
        boost::asio::detached);
    co_await a.changed();
    EXPECT_EQ(a.get(), 1);
    int v = co_await b.wait_for([](int x) { return x >= 5; });
    co_return v;
  }());
  EXPECT_EQ(got, 5);
}

TEST(Watch, ChangedSeesOnlySetsAfterTheLastLook) {
  boost::asio::io_context io;
  Watch<int> cell(io.get_executor(), 0);
  auto rx = cell.subscribe();
  EXPECT_FALSE(rx.has_changed());
  cell.set(1);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark_seen(), 1);
  EXPECT_FALSE(rx.has_changed());
  // An equal value does not count as a change, so the receiver stays unmarked.
  EXPECT_FALSE(cell.set_if_changed(1));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(cell.set_if_changed(2));
  // set_if_changed(2) marked the receiver, so changed completes at once and marks that set as
  // seen.
  run_on_loop(io, rx.changed());  // returns without waiting
  EXPECT_FALSE(rx.has_changed());
}

}  // namespace
}  // namespace kelvarin_util::runtime
