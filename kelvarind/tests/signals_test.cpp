/*
 * Checks that the installed handler reacts the same way to each of SIGTERM, SIGINT and SIGHUP. It
 * sets the shutdown flag once and logs one info line naming the signal. Signals raised after that
 * neither end the test process nor log again. Each signal gets its own io_context, flag and log
 * capture, so the cases share no state.
 */
#include "kelvarind/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"

namespace kelvarind::signals {
namespace {

using namespace std::chrono_literals;
using kelvarin_testsupport::run_until;

TEST(Signals, EachSignalShutsDownOnceAndLaterOnesAreTakenIn) {
  for (int first : {SIGTERM, SIGINT, SIGHUP}) {
    kelvarin_testsupport::LogCapture logs(spdlog::level::info);

    boost::asio::io_context io;
    auto flag = kelvarin_api::channels::make_shutdown_flag(io.get_executor());
    auto seen = flag.subscribe();
    ASSERT_TRUE(install(io.get_executor(), flag).has_value());
    io.poll();  // let the task start waiting

    ::raise(first);
    // run_until drives the io_context until the subscriber sees the flag set. If the first signal
    // never reaches the task, this assertion stops the case.
    ASSERT_TRUE(run_until(io, [&] { return seen.get(); }));
    // A second signal during shutdown neither ends the process nor logs again.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    // Gives the two later signals 50 ms of handling, so a second log line or a process exit would
    // show up before the check below.
    io.run_for(50ms);

    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info [kelvarind] Received " +
                                                     std::string(signal_name(first)) +
                                                     ", shutting down gracefully"});
  }
}

}  // namespace
}  // namespace kelvarind::signals
