#include "kelvarind/main_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <random>

#include "kelvarind/logging.h"

namespace kelvarind::main_loop {

namespace asio = boost::asio;

asio::awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

namespace {

// Waits until any source may be ready; the other waits are cancelled.
asio::awaitable<void> wait_any(const std::vector<Source*>& sources) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, sources.front()->wait_ready(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(sources.size());
  for (Source* source : sources) {
    ops.push_back(asio::co_spawn(executor, source->wait_ready(), asio::deferred));
  }
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run(std::vector<Source*> sources, std::uint64_t seed) {
  if (sources.empty()) co_return;
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, sources.size() - 1);
  for (;;) {
    const std::size_t start = pick(random);
    bool served = false;
    for (std::size_t i = 0; i < sources.size() && !served; ++i) {
      Source* source = sources[(start + i) % sources.size()];
      Served outcome = Served::nothing;
      try {
        outcome = co_await source->try_serve();
      } catch (const std::exception& e) {
        logging::daemon_log().error("Main loop handler failed source={} error={}", source->name(),
                                    e.what());
        outcome = Served::handled;
      }
      if (outcome == Served::leave) co_return;
      served = outcome == Served::handled;
    }
    if (!served) co_await wait_any(sources);
  }
}

FlagSource::FlagSource(kelvarin_util::runtime::WatchReceiver<bool> flag)
    : Source("shutdown"), flag_(std::move(flag)) {}

asio::awaitable<Served> FlagSource::try_serve() {
  // True leaves whether or not this receiver saw it change: the flag may have
  // been set before the loop subscribed.
  if (flag_.get()) co_return Served::leave;
  if (!flag_.has_changed()) co_return Served::nothing;
  flag_.get_and_mark_seen();
  co_return Served::handled;
}

asio::awaitable<void> FlagSource::wait_ready() {
  // The value itself may already be true (set before the loop started).
  if (flag_.get()) co_return;
  co_await flag_.changed();
}

TickSource::TickSource(asio::any_io_executor loop, std::chrono::steady_clock::duration period,
                       Handler handler)
    : Source("tick"),
      period_(period),
      next_due_(std::chrono::steady_clock::now()),
      timer_(std::move(loop)),
      handler_(std::move(handler)) {}

asio::awaitable<Served> TickSource::try_serve() {
  if (std::chrono::steady_clock::now() < next_due_) co_return Served::nothing;
  next_due_ += period_;
  co_await handler_();
  co_return Served::handled;
}

asio::awaitable<void> TickSource::wait_ready() {
  timer_.expires_at(next_due_);
  co_await timer_.async_wait(asio::use_awaitable);
}

}  // namespace kelvarind::main_loop
