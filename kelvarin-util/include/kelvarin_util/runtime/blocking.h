#pragma once
// Runs a blocking function on the shared thread pool and resumes the awaiting
// coroutine on its own executor with the result. An exception of the function is rethrown in
// the awaiting coroutine. The result type must be default-constructible and movable.
// The wait cannot be cancelled: the function runs to its end.
//
// g++ 12 destroys a lambda temporary written inside a co_await expression at a wrong address
// (and twice). Callers therefore bind the function to a named local first and move it in:
//   auto job = [..] { .. };
//   co_await run_blocking(pool, std::move(job));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace kelvarin_util::runtime {

template <typename F>
auto run_blocking(boost::asio::any_io_executor pool, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [pool, work = std::move(work)](auto handler) mutable {
          asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            auto resume_on = asio::get_associated_executor(handler);
            asio::dispatch(resume_on, [handler = std::move(handler), error]() mutable {
              std::move(handler)(error);
            });
          });
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [pool, work = std::move(work)](auto handler) mutable {
          asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
              result = work();
            } catch (...) {
              error = std::current_exception();
            }
            auto resume_on = asio::get_associated_executor(handler);
            asio::dispatch(resume_on, [handler = std::move(handler), error,
                                       result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          });
        },
        asio::use_awaitable);
  }
}

}  // namespace kelvarin_util::runtime
