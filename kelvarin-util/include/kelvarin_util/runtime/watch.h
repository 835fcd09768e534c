#pragma once

// Watch cell: one current value that tasks can read and wait on for changes
// (the shutdown flag is a Watch<bool>).
//
//   Watch<bool> shutdown(loop.get_executor(), false);
//   auto rx = shutdown.subscribe();
//   co_await rx.wait_for([](bool v) { return v; });
//   shutdown.set(true);               // elsewhere
//
// Threading contract: loop thread only. From another thread, post the `set`
// to the loop's executor. Receivers keep the cell alive; a receiver only
// notices a change made after its last look (`changed`) or a value that
// satisfies its predicate (`wait_for`), never a missed intermediate value.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_util::runtime {

namespace detail {

template <typename T>
struct WatchState {
  WatchState(boost::asio::any_io_executor ex, T v) : ready(ex), value(std::move(v)) {}
  Notifier ready;
  T value;
  std::uint64_t version = 0;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(state_->version) {}

  const T& get() const { return state_->value; }

  // Marks the current value as seen and returns it.
  const T& get_and_mark_seen() {
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const { return state_->version != seen_; }

  // Waits until the value was set after the last look, then marks it seen.
  boost::asio::awaitable<void> changed() {
    while (state_->version == seen_) co_await state_->ready.wait();
    seen_ = state_->version;
  }

  // Returns at once when the current value satisfies `pred`, else waits
  // until a set value does. Returns a copy of that value.
  template <typename Pred>
  boost::asio::awaitable<T> wait_for(Pred pred) {
    while (!pred(state_->value)) co_await state_->ready.wait();
    seen_ = state_->version;
    co_return state_->value;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class Watch {
 public:
  Watch(boost::asio::any_io_executor executor, T initial)
      : state_(std::make_shared<detail::WatchState<T>>(executor, std::move(initial))) {}

  const T& get() const { return state_->value; }

  // Replaces the value and wakes every waiter (even when equal: it is a new
  // version). Use `set_if_changed` to skip equal values.
  void set(T value) {
    state_->value = std::move(value);
    ++state_->version;
    state_->ready.notify_all();
  }

  bool set_if_changed(T value) {
    if (state_->value == value) return false;
    set(std::move(value));
    return true;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace kelvarin_util::runtime
