// SIGTERM, SIGINT and SIGHUP: each asks the daemon to shut down in order. None
// of them reloads the configuration.
//
// `install` takes over the three signals (in that order) and starts the
// signal task: the first signal that arrives is logged ("Received SIGTERM,
// shutting down gracefully") and sets the ShutdownFlag. The handlers stay
// installed until the loop ends, so a second signal during the shutdown is
// taken in and changes nothing (after the loop, main blocks them until the
// process exits). main blocks the three signals before anything else, and
// installs the handlers before the first start-up step: a signal that comes
// earlier waits, pending, and is taken as soon as the loop runs, so none is
// ever met by its default action.
//
// Threading contract: loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <string_view>

#include "kelvarin_api/channels.h"
#include "kelvarind/failure.h"

namespace kelvarind::signals {

// "SIGTERM", "SIGINT", "SIGHUP" (or "signal N").
std::string_view signal_name(int signal);

// Installs the handlers and starts the task. A signal that cannot be taken
// over fails with "Failed to create SIGTERM handler" (…SIGINT…, …SIGHUP…)
// around the system error; the task is then not started.
std::expected<void, failure::Failure> install(boost::asio::any_io_executor loop,
                                              kelvarin_api::channels::ShutdownFlag flag);

}  // namespace kelvarind::signals
