#pragma once

// Runs one coroutine on a fresh loop and returns its value; fails the test
// when it has not finished within a generous deadline.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>

namespace kelvarin_util::runtime::testing {

using namespace std::chrono_literals;

template <typename T>
T run_on_loop(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto fut = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fut.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_for(10ms);
    io.restart();
  }
  if (fut.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    io.stop();
    throw std::runtime_error("timeout");
  }
  return fut.get();
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace kelvarin_util::runtime::testing
