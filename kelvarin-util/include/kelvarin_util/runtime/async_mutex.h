#pragma once

// Asynchronous mutex for tasks on the loop thread. The lock may be held
// across co_await (the engine lock is held for a whole operation); waiters
// are served first come, first served.
//
//   AsyncMutex engine_lock(loop.get_executor());
//   auto guard = co_await engine_lock.lock();
//   ... co_await something ...;      // still held
//   // released when `guard` goes out of scope
//
// Threading contract: loop thread only; the guard must be released on the
// loop thread. Not recursive: a task that locks twice waits for ever.
// A cancelled `lock` takes no lock and leaves the queue; if the lock was
// already handed to the waiter, the guard is returned and the cancellation
// shows at the waiter's next co_await, where the guard releases it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <memory>
#include <utility>

namespace kelvarin_util::runtime {

class AsyncMutex;

class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex* m) : mutex_(m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  bool owns_lock() const { return mutex_ != nullptr; }
  inline void unlock();

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncLockGuard> lock() {
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return AsyncLockGuard(this);
    }
    auto waiter = std::make_shared<Waiter>(executor_);
    auto it = waiters_.insert(waiters_.end(), waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (waiter->granted) co_return AsyncLockGuard(this);
    // Woken without the lock: the wait was cancelled.
    waiters_.erase(it);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // Takes the lock only when it is free and nobody waits.
  AsyncLockGuard try_lock() {
    if (locked_ || !waiters_.empty()) return {};
    locked_ = true;
    return AsyncLockGuard(this);
  }

  bool is_locked() const { return locked_; }

 private:
  friend class AsyncLockGuard;

  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex)
        : timer(std::move(ex), boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  // Hands the lock to the first waiter, or frees it.
  void release() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  boost::asio::any_io_executor executor_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  bool locked_ = false;
};

inline void AsyncLockGuard::unlock() {
  if (mutex_) std::exchange(mutex_, nullptr)->release();
}

}  // namespace kelvarin_util::runtime
