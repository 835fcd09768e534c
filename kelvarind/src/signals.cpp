/*
 * Turns SIGTERM, SIGINT and SIGHUP into a graceful shutdown request. install registers all three
 * on one Asio signal set and spawns a coroutine on the given executor that waits on it in a loop.
 * The first signal received is logged at info and calls request_shutdown on the flag; later ones
 * are only logged at debug. If adding any signal fails, install returns an OS failure naming that
 * signal and spawns nothing.
 */
#include "kelvarind/signals.h"

#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "kelvarin_util/runtime/task.h"
#include "kelvarind/logging.h"

namespace kelvarind::signals {

namespace {

// The shared pointer is the task's own hold on the set, so the set lives for as long as this loop
// keeps waiting.
boost::asio::awaitable<void> signal_task(std::shared_ptr<boost::asio::signal_set> set,
                                         kelvarin_api::channels::ShutdownFlag flag) {
  // Only the first delivery requests shutdown; a second Ctrl-C while stopping is logged and
  // nothing else.
  bool first = true;
  for (;;) {
    boost::system::error_code ec;
    int number =
        co_await set->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // the loop is going away
    if (first) {
      logging::daemon_log().info("Received {}, shutting down gracefully", signal_name(number));
      kelvarin_api::channels::request_shutdown(flag);
      first = false;
    } else {
      logging::daemon_log().debug("Received {} during shutdown, ignored", signal_name(number));
    }
  }
}

}  // namespace

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    // Any other number gets the generic word; the result only feeds log and error text.
    default:
      return "signal";
  }
}

std::expected<void, failure::Failure> install(boost::asio::any_io_executor loop,
                                              kelvarin_api::channels::ShutdownFlag flag) {
  auto set = std::make_shared<boost::asio::signal_set>(loop);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    boost::system::error_code ec;
    set->add(number, ec);
    if (ec) {
      return std::unexpected(
          failure::Failure::os(std::error_code(ec.value(), std::system_category()))
              .context("Failed to create " + std::string(signal_name(number)) + " handler"));
    }
  }
  kelvarin_util::runtime::spawn(loop, "signals", signal_task(std::move(set), std::move(flag)));
  return {};
}

}  // namespace kelvarind::signals
