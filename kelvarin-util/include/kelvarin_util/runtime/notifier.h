#pragma once

// Notifier: the wake-up mechanism shared by the runtime primitives.
//
// Threading contract: a Notifier belongs to one executor (the loop thread).
// `wait` and `notify_all` must run on that executor. Nothing here is
// thread-safe; other threads reach the loop with boost::asio::post.
//
// A waiter that is cancelled (task cancel, or the losing branch of an
// awaitable `||`) leaves `wait` with boost::system::system_error
// (operation_aborted). A primitive that consumes a value after `wait` must
// therefore never consume on behalf of a cancelled waiter: `wait` throws
// before it returns to such a waiter. `wait_unless_cancelled` reports the
// cancellation as a value instead, for callers that consume nothing after it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kelvarin_util::runtime {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Suspends until the next `notify_all` (or a cancellation, which throws).
  // Callers re-check their condition after every return: wake-ups may be
  // shared by several waiters.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  // Like `wait`, but a cancellation comes back as false instead of an
  // exception: for a wait that loses an awaitable `||` on most turns, where
  // throwing and catching on every turn costs more than the work itself.
  // Returns true when woken by `notify_all`.
  boost::asio::awaitable<bool> wait_unless_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    // Awaiting an operation once cancelled would throw; answer at once.
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

  // Wakes every current waiter. Waiters that arrive later wait for the next call.
  void notify_all() { timer_.cancel(); }

  boost::asio::any_io_executor executor() const { return timer_.get_executor(); }

 private:
  mutable boost::asio::steady_timer timer_;
};

}  // namespace kelvarin_util::runtime
