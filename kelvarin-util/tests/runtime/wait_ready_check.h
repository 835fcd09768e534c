#pragma once

// The contract of a receiver's `wait_ready_unless_cancelled`, the same for
// every channel: a cancellation while parked answers false and throws
// nothing; a send wakes it with true and leaves the value to be taken.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace kelvarin_util::runtime::testing {

// Drives `rx.wait_ready_unless_cancelled()` on `io`, first cancelled while
// parked, then woken by `send`. The caller checks afterwards that what
// `send` sent can still be taken from `rx`.
template <typename Receiver, typename Send>
void check_wait_ready_unless_cancelled(boost::asio::io_context& io, Receiver& rx, Send send) {
  std::optional<bool> ready;
  bool threw = false;
  auto done = [&](std::exception_ptr e, bool r) {
    threw = e != nullptr;
    ready = r;
  };
  // Runs what is ready now; the loop may have run out of work before.
  auto run_ready = [&] {
    io.restart();
    io.poll();
  };

  // Cancelled while parked: false, nothing thrown.
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, rx.wait_ready_unless_cancelled(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), done));
  run_ready();
  EXPECT_FALSE(ready.has_value());
  cancel.emit(boost::asio::cancellation_type::terminal);
  run_ready();
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(threw);
  EXPECT_FALSE(*ready);

  // Not cancelled: woken by a send, and the value is still there to take.
  ready.reset();
  boost::asio::co_spawn(io, rx.wait_ready_unless_cancelled(), done);
  run_ready();
  EXPECT_FALSE(ready.has_value());
  send();
  run_ready();
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(threw);
  EXPECT_TRUE(*ready);
}

}  // namespace kelvarin_util::runtime::testing
