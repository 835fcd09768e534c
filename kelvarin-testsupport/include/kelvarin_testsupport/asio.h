#pragma once
// Driving an io_context in a test until a condition holds, and running a coroutine to
// completion: drives the io_context until the coroutine has finished (other tasks on the context,
// such as monitors that never end, keep their state). An exception of the coroutine is rethrown; a
// coroutine still running after `limit` fails the call with std::runtime_error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace kelvarin_testsupport {

// Drives `io` until `done()` holds or `limit` has passed; answers done().
template <typename Pred>
bool run_until(boost::asio::io_context& io, Pred done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

template <typename T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    done = true;
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  if (!run_until(
          io, [&] { return done; }, limit))
    throw std::runtime_error("coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  run_coroutine<bool>(io, wrapped(std::move(task)), limit);
}

}  // namespace kelvarin_testsupport
