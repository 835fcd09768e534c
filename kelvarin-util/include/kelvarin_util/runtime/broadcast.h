#pragma once

// Broadcast channel with a fixed capacity: every receiver gets its own copy of
// every value sent after it subscribed. The channel keeps the last `capacity`
// values; a receiver that falls further behind loses the oldest ones and is
// told how many on its next receive. A value every receiver has taken (or
// that no receiver is left to take) is let go at once, so a quiet channel
// holds nothing however large its values are.
//
//   BroadcastSender<Event> tx(loop.get_executor(), 100);
//   auto rx = tx.subscribe();
//   tx.send(event);
//   auto r = co_await rx.receive();   // value, Lagged{n} or Closed
//
// Threading contract: loop thread only (the sender's executor). A value made
// on another thread reaches the loop with boost::asio::post, e.g.
// `post(ex, [tx, v] { tx.send(v); })` where the lambda is created on the loop.
//
// Closing: the channel closes when every sender copy is gone (or `close` is
// called); receivers first drain what is held, then get Closed.
//
// Cancellation: `receive` consumes only when it returns. Inside an awaitable
// `||`, use `wait_ready` and `try_receive` so nothing is lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_util::runtime {

// The receiver fell behind: this many values were dropped before the next one
// it will get.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// Every sender is gone and the receiver has taken everything held.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <typename T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

namespace detail {

template <typename T>
struct BroadcastState {
  BroadcastState(boost::asio::any_io_executor ex, std::size_t cap) : ready(ex), capacity(cap) {}

  Notifier ready;
  std::size_t capacity;
  std::deque<T> values;         // the last `capacity` values
  std::uint64_t first_seq = 0;  // sequence number of values.front()
  std::size_t senders = 0;
  bool closed = false;
  // How many receivers will take the value of each sequence number next.
  std::map<std::uint64_t, std::size_t> positions;

  std::uint64_t next_seq() const { return first_seq + values.size(); }

  void enter(std::uint64_t seq) { ++positions[seq]; }
  void leave(std::uint64_t seq) {
    auto it = positions.find(seq);
    if (it != positions.end() && --it->second == 0) positions.erase(it);
    release_taken();
  }
  // Lets go of the values before the position of the furthest-behind receiver.
  void release_taken() {
    const std::uint64_t keep_from = positions.empty() ? next_seq() : positions.begin()->first;
    while (!values.empty() && first_seq < keep_from) {
      values.pop_front();
      ++first_seq;
    }
  }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {
    state_->enter(next_);
  }
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) {
    if (state_) state_->enter(next_);
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) state_->leave(next_);
  }

  // The next value, a lag notice (then the oldest value still held follows on
  // the next call), or Closed.
  boost::asio::awaitable<BroadcastResult<T>> receive() {
    for (;;) {
      if (auto r = try_receive()) co_return std::move(*r);
      co_await state_->ready.wait();
    }
  }

  // Returns once `try_receive` would give something; takes nothing.
  boost::asio::awaitable<void> wait_ready() {
    while (!has_pending()) co_await state_->ready.wait();
  }

  // Like `wait_ready`, but a cancellation returns false instead of throwing
  // (true once `try_receive` would give something). For the branch of an
  // awaitable `||` that is expected to lose on most turns.
  boost::asio::awaitable<bool> wait_ready_unless_cancelled() {
    bool ready = true;
    while (ready && !has_pending()) ready = co_await state_->ready.wait_unless_cancelled();
    co_return ready;
  }

  // nullopt when nothing is waiting and the channel is still open.
  std::optional<BroadcastResult<T>> try_receive() {
    auto& s = *state_;
    if (next_ < s.first_seq) {
      Lagged lag{s.first_seq - next_};
      move_to(s.first_seq);
      return BroadcastResult<T>(lag);
    }
    if (next_ < s.next_seq()) {
      T copy = s.values[static_cast<std::size_t>(next_ - s.first_seq)];
      move_to(next_ + 1);
      return BroadcastResult<T>(std::move(copy));
    }
    if (s.closed) return BroadcastResult<T>(Closed{});
    return std::nullopt;
  }

  // Drops everything sent so far, lost values included: the next value
  // received is the next one sent.
  void skip_to_latest() { move_to(state_->next_seq()); }

  // Values sent since this receiver last took one (lost ones included).
  std::uint64_t pending() const { return state_->next_seq() - next_; }

 private:
  bool has_pending() const { return next_ < state_->next_seq() || state_->closed; }

  void move_to(std::uint64_t next) {
    const std::uint64_t was = next_;
    next_ = next;
    state_->enter(next_);
    state_->leave(was);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <typename T>
class BroadcastSender {
 public:
  // capacity must be at least 1.
  BroadcastSender(boost::asio::any_io_executor executor, std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(executor, capacity < 1 ? 1 : capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_ && --state_->senders == 0) close();
  }

  // Keeps the value for every receiver; no receiver is not an error.
  void send(T value) const {
    auto& s = *state_;
    if (s.closed) return;
    s.values.push_back(std::move(value));
    if (s.values.size() > s.capacity) {
      s.values.pop_front();
      ++s.first_seq;
    }
    s.release_taken();  // nobody left to take it
    s.ready.notify_all();
  }

  // How many values the channel holds now (for tests).
  std::size_t held() const { return state_->values.size(); }

  // A receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    return BroadcastReceiver<T>(state_, state_->next_seq());
  }

  // Receivers drain what is held, then get Closed.
  void close() const {
    state_->closed = true;
    state_->ready.notify_all();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kelvarin_util::runtime
