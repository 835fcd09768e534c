// What a monitor with a period and a queue of requests does next.
//
// `next_of` returns once the periodic time `due` has come or `queue` holds a
// value. When both are ready either may be answered, chosen at random, so
// that a busy queue cannot starve the periodic work nor the other way round.
// Nothing is taken from the queue; a finished queue is no longer waited on.
//
// Threading contract: the loop thread, like the queue and the timer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>

namespace kelvarind::period_or_queue {

enum class Next { Period, Queue };

template <class Receiver>
boost::asio::awaitable<Next> next_of(boost::asio::steady_timer& timer,
                                     std::chrono::steady_clock::time_point due, Receiver& queue,
                                     std::mt19937& random) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    const bool period_ready = std::chrono::steady_clock::now() >= due;
    const bool queue_ready = queue.size() > 0;
    if (queue_ready && (!period_ready || random() % 2 == 0)) co_return Next::Queue;
    if (period_ready) co_return Next::Period;
    timer.expires_at(due);
    if (queue.is_finished()) {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } else {
      co_await (timer.async_wait(boost::asio::use_awaitable) || queue.wait_ready());
    }
  }
}

}  // namespace kelvarind::period_or_queue
