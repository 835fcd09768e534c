#pragma once

// Task handle: a coroutine started on the loop whose outcome is kept, so a
// failure is never swallowed. Dropping the handle does not stop the task.
//
//   auto task = spawn(loop.get_executor(), "http", run_http());
//   task.cancel();                                   // ask it to stop
//   auto r = co_await task.join_for(3s);             // wait at most 3 s
//   if (!r && r.error().kind == TaskErrorKind::timed_out) ...
//
// A task that ends with an exception is logged as a warning ("Task failed",
// with the task name and the error) whether or not anybody joins it; a
// cancelled task is logged at debug level.
//
// Threading contract: loop thread only. `spawn`, `cancel`, `join` and
// `join_for` run on the task's executor.
//
// Cancellation is cooperative: `cancel` sends a terminal cancellation to the
// operation the task is waiting in, which then fails with operation_aborted;
// every later co_await of the task throws as well. A task that is busy
// without awaiting runs on until its next co_await.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_util::runtime {

enum class TaskErrorKind {
  failed,     // the task threw
  cancelled,  // the task ended through cancellation
  timed_out,  // join_for gave up; the task still runs
};

struct TaskError {
  TaskErrorKind kind;
  std::string message;
};

namespace detail {

// Kept in task.cpp so that spdlog stays out of this header.
void log_task_end(const std::string& name, TaskErrorKind kind, const std::string& message);

// Sorts an exception into failed or cancelled.
TaskError classify_task_exception(std::exception_ptr e);

template <typename T>
struct TaskState {
  TaskState(boost::asio::any_io_executor ex, std::string n) : done_signal(ex), name(std::move(n)) {}

  Notifier done_signal;
  boost::asio::cancellation_signal cancel_signal;
  std::string name;
  bool done = false;
  std::optional<std::expected<T, TaskError>> outcome;
};

}  // namespace detail

template <typename T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  const std::string& name() const { return state_->name; }
  bool done() const { return state_->done; }

  // Asks the task to stop; does nothing once it has ended.
  void cancel() {
    if (!state_->done) state_->cancel_signal.emit(boost::asio::cancellation_type::terminal);
  }

  // Waits for the end: the task's value, or failed / cancelled. The outcome
  // stays available for later joins.
  boost::asio::awaitable<std::expected<T, TaskError>> join() {
    while (!state_->done) co_await state_->done_signal.wait();
    co_return *state_->outcome;
  }

  // As `join`, but gives TaskErrorKind::timed_out after `limit`; the task is
  // left running (cancel it if that is wanted).
  template <typename Rep, typename Period>
  boost::asio::awaitable<std::expected<T, TaskError>> join_for(
      std::chrono::duration<Rep, Period> limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!state_->done) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(limit);
      co_await (wait_done() || timer.async_wait(boost::asio::use_awaitable));
    }
    if (!state_->done) co_return std::unexpected(TaskError{TaskErrorKind::timed_out, "timed out"});
    co_return *state_->outcome;
  }

 private:
  boost::asio::awaitable<void> wait_done() {
    while (!state_->done) co_await state_->done_signal.wait();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` on `executor`. The name appears in the log line of a failed
// task.
template <typename T>
TaskHandle<T> spawn(boost::asio::any_io_executor executor, std::string name,
                    boost::asio::awaitable<T> work) {
  auto state = std::make_shared<detail::TaskState<T>>(executor, std::move(name));
  auto finish = [state](std::exception_ptr e, auto... value) {
    if (e) {
      TaskError err = detail::classify_task_exception(e);
      detail::log_task_end(state->name, err.kind, err.message);
      state->outcome = std::unexpected(std::move(err));
    } else if constexpr (sizeof...(value) == 0) {
      state->outcome = std::expected<T, TaskError>();
    } else {
      state->outcome = std::expected<T, TaskError>(std::move(value)...);
    }
    state->done = true;
    state->done_signal.notify_all();
  };
  boost::asio::co_spawn(
      executor, std::move(work),
      boost::asio::bind_cancellation_slot(state->cancel_signal.slot(), std::move(finish)));
  return TaskHandle<T>(std::move(state));
}

}  // namespace kelvarin_util::runtime
