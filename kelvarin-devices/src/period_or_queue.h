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
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <random>
#include <variant>

namespace kelvarin_devices::period_or_queue {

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
    // Each wait reports its cancellation as a value: the one that loses the
    // race is cancelled every time, and throwing that costs more than the
    // turn. A cancellation of this task itself is still thrown.
    boost::system::error_code timer_error;
    auto timer_wait = [&] {
      return timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, timer_error));
    };
    if (queue.is_finished()) {
      co_await timer_wait();
      if (timer_error) throw boost::system::system_error(timer_error);
    } else {
      auto woke = co_await (timer_wait() || queue.wait_ready_unless_cancelled());
      if (woke.index() == 0 ? bool(timer_error) : !std::get<1>(woke)) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }
}

}  // namespace kelvarin_devices::period_or_queue
