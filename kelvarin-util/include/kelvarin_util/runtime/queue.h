#pragma once

// Unbounded multi-producer, single-consumer queue for tasks on the loop
// thread.
//
//   auto [tx, rx] = make_queue<Message>(loop.get_executor());
//   tx.send(m);                        // never waits
//   auto m = co_await rx.receive();    // nullopt once closed and drained
//
// Threading contract:
// - Everything runs on the queue's executor (the loop thread), except
//   `QueueSender::send_from_any_thread`, which may be called from any thread
//   (the blocking pool, a D-Bus thread): it posts the value to the executor,
//   where it is queued in posting order. Senders may be copied and destroyed
//   on any thread.
// - The queue is closed when every sender is gone or the receiver called
//   `close`; the receiver then drains what is left and gets nullopt.
// - `send` returns false when the receiver is gone or closed: the value is
//   dropped.
//
// Cancellation: `receive` consumes a value only when it returns it; a
// cancelled receive takes nothing. Inside an awaitable `||` a value could
// still be lost when both branches finish in the same turn, so a task that
// waits on several sources uses `wait_ready` (consumes nothing) and then
// `try_receive`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_util::runtime {

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(boost::asio::any_io_executor ex) : executor(ex), ready(ex) {}

  boost::asio::any_io_executor executor;
  Notifier ready;
  std::deque<T> items;
  std::atomic<std::size_t> senders{0};
  bool receiver_closed = false;

  bool closed() const { return receiver_closed || senders.load() == 0; }

  bool push(T value) {
    if (receiver_closed) return false;
    items.push_back(std::move(value));
    ready.notify_all();
    return true;
  }
};

}  // namespace detail

template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    state_->senders.fetch_add(1);
  }
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1);
  }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Loop thread only. Queues the value; false when the receiver is gone.
  bool send(T value) const { return state_ && state_->push(std::move(value)); }

  // Any thread. The value is queued on the loop thread later; if the queue
  // is closed by then, it is dropped.
  void send_from_any_thread(T value) const {
    if (!state_) return;
    // The value holds the queue open until it is queued: a sender dropped
    // right after this call must not let the receiver see a closed, empty
    // queue while the value is still on its way.
    state_->senders.fetch_add(1);
    boost::asio::post(state_->executor, [state = state_, v = std::move(value)]() mutable {
      state->push(std::move(v));
      if (state->senders.fetch_sub(1) == 1) state->ready.notify_all();
    });
  }

  // True once the receiver is gone or closed (loop thread only).
  bool is_closed() const { return !state_ || state_->receiver_closed; }

 private:
  void release() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1) == 1) {
      // The last sender: wake the receiver on its own thread.
      boost::asio::post(state_->executor, [state = state_] { state->ready.notify_all(); });
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next value, or nullopt once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      if (state_->closed()) co_return std::nullopt;
      co_await state_->ready.wait();
    }
  }

  // Returns once a value is waiting or the queue is closed; takes nothing.
  boost::asio::awaitable<void> wait_ready() {
    while (state_->items.empty() && !state_->closed()) co_await state_->ready.wait();
  }

  // Like `wait_ready`, but a cancellation returns false instead of throwing
  // (true once a value is waiting or the queue is closed). For the branch of
  // an awaitable `||` that is expected to lose on most turns.
  boost::asio::awaitable<bool> wait_ready_unless_cancelled() {
    bool ready = true;
    while (ready && state_->items.empty() && !state_->closed()) {
      ready = co_await state_->ready.wait_unless_cancelled();
    }
    co_return ready;
  }

  std::optional<T> try_receive() {
    if (!state_ || state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }

  // Closed and nothing left to take.
  bool is_finished() const { return state_->items.empty() && state_->closed(); }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (state_) state_->receiver_closed = true;
  }

  std::size_t size() const { return state_->items.size(); }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<detail::QueueState<T>>(executor);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace kelvarin_util::runtime
