#pragma once

// Bounded multi-producer, single-consumer queue for tasks on the loop thread:
// a sender waits while the queue holds `capacity` values.
//
//   auto [tx, rx] = make_bounded_queue<std::string>(loop.get_executor(), 4);
//   bool sent = co_await tx.send(v);   // waits for room; false once closed
//   auto v = co_await rx.receive();    // nullopt once closed and drained
//
// Threading contract: loop thread only (the executor given), senders and
// receiver alike.
// Closing: when every sender is gone the receiver drains what is left and
// gets nullopt; when the receiver is gone (or called `close`) every waiting
// and later `send` returns false and its value is dropped.
// Cancellation: a cancelled `send` queues nothing; a cancelled `receive`
// takes nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_util::runtime {

namespace detail {

template <typename T>
struct BoundedQueueState {
  BoundedQueueState(boost::asio::any_io_executor ex, std::size_t cap)
      : ready(ex), room(ex), capacity(cap < 1 ? 1 : cap) {}

  Notifier ready;  // a value arrived, or the last sender left
  Notifier room;   // a value was taken, or the receiver left
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_closed = false;
};

}  // namespace detail

template <typename T>
class BoundedQueueSender {
 public:
  explicit BoundedQueueSender(std::shared_ptr<detail::BoundedQueueState<T>> state)
      : state_(std::move(state)) {
    ++state_->senders;
  }
  BoundedQueueSender(const BoundedQueueSender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  BoundedQueueSender(BoundedQueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedQueueSender& operator=(BoundedQueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedQueueSender() {
    if (state_ && --state_->senders == 0) state_->ready.notify_all();
  }

  // Waits while the queue is full; false (value dropped) once the receiver
  // is gone or closed.
  boost::asio::awaitable<bool> send(T value) const {
    auto state = state_;  // the queue outlives this wait even if the sender goes
    for (;;) {
      if (state->receiver_closed) co_return false;
      if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        state->ready.notify_all();
        co_return true;
      }
      co_await state->room.wait();
    }
  }

  bool is_closed() const { return !state_ || state_->receiver_closed; }

 private:
  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <typename T>
class BoundedQueueReceiver {
 public:
  explicit BoundedQueueReceiver(std::shared_ptr<detail::BoundedQueueState<T>> state)
      : state_(std::move(state)) {}
  BoundedQueueReceiver(const BoundedQueueReceiver&) = delete;
  BoundedQueueReceiver& operator=(const BoundedQueueReceiver&) = delete;
  BoundedQueueReceiver(BoundedQueueReceiver&&) noexcept = default;
  BoundedQueueReceiver& operator=(BoundedQueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BoundedQueueReceiver() { close(); }

  // The next value, or nullopt once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      if (state_->senders == 0) co_return std::nullopt;
      co_await state_->ready.wait();
    }
  }

  std::optional<T> try_receive() {
    if (!state_ || state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->room.notify_all();
    return v;
  }

  // Refuses further sends and wakes waiting senders; queued values can
  // still be received.
  void close() {
    if (!state_ || state_->receiver_closed) return;
    state_->receiver_closed = true;
    state_->room.notify_all();
  }

  std::size_t size() const { return state_->items.size(); }

 private:
  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <typename T>
std::pair<BoundedQueueSender<T>, BoundedQueueReceiver<T>> make_bounded_queue(
    boost::asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedQueueState<T>>(executor, capacity);
  return {BoundedQueueSender<T>(state), BoundedQueueReceiver<T>(state)};
}

}  // namespace kelvarin_util::runtime
