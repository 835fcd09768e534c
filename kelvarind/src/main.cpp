// kelvarind: the policy enforcement daemon.
//
// Exit status: 0 after an orderly shutdown, 1 after a failure (with the
// report on standard error), 2 for a command-line error.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "kelvarind/args.h"
#include "kelvarind/failure.h"
#include "kelvarind/fd_limit.h"
#include "kelvarind/logging.h"
#include "kelvarind/service.h"
#include "kelvarind/signals.h"
#include "kelvarin_api/channels.h"
#include "kelvarin_host_linux/process/adopted.h"

namespace {

namespace asio = boost::asio;
using kelvarind::failure::Failure;
using Outcome = std::expected<void, Failure>;

// The signals only the loop thread takes: the stop requests, and SIGCHLD for the reaper of
// adopted processes (a handler without SA_RESTART must not interrupt the pool's system calls).
sigset_t shutdown_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, number);
  return signals;
}

// Launched programs run as the daemon's user. Non-dumpable, they cannot attach to the daemon
// with ptrace nor read its memory (and its /proc files are root's); the daemon is a child
// subreaper, so whatever they start stays its descendant (see kelvarin_ipc/peer_role.h).
// KELVARIN_ALLOW_CORE_DUMPS=1 keeps the daemon dumpable, for debugging only.
void harden_process() {
  auto& log = kelvarind::logging::daemon_log();
  const char* allow = std::getenv("KELVARIN_ALLOW_CORE_DUMPS");
  if (allow != nullptr && std::string_view(allow) == "1") {
    log.warn(
        "KELVARIN_ALLOW_CORE_DUMPS=1: the daemon stays dumpable; its user's programs can "
        "trace it");
  } else if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    log.warn("Failed to make the daemon non-dumpable error={}", std::strerror(errno));
  }
  if (auto subreaper = kelvarin_host_linux::process::become_subreaper(); !subreaper)
    log.warn(
        "Failed to become a child subreaper; programs that leave their parent escape the "
        "daemon's tree error={}",
        std::strerror(subreaper.error()));
}

void block_shutdown_signals() {
  const sigset_t signals = shutdown_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

asio::awaitable<Outcome> body(const kelvarind::args::Args& args, asio::any_io_executor loop,
                              asio::any_io_executor pool) {
  // The signals are taken over before any start-up step: one that comes
  // while the store opens or a leftover session is settled ends the start in
  // order instead of killing the process half-way.
  auto shutdown = kelvarin_api::channels::make_shutdown_flag(loop);
  if (auto installed = kelvarind::signals::install(loop, shutdown); !installed) {
    co_return std::unexpected(installed.error());
  }
  if (auto reaper = kelvarin_host_linux::process::start_adopted_reaper(loop, pool); !reaper) {
    co_return std::unexpected(
        Failure::of(reaper.error()).context("Failed to create SIGCHLD handler"));
  }
  // Held back until now (see main); from here on this thread, the loop, takes
  // them. Every other thread keeps them blocked.
  const sigset_t signals = shutdown_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  auto service = co_await kelvarind::service::Service::create(args, loop, pool, shutdown);
  if (!service) co_return std::unexpected(std::move(service.error()));
  co_return co_await kelvarind::service::Service::run(std::move(*service));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, and so before any thread exists (every later thread
  // inherits the mask): a stop request that comes before the loop can take
  // it waits, pending, instead of ending the process by the default action.
  block_shutdown_signals();
  const auto args = kelvarind::args::Args::parse(argc, argv);
  kelvarind::logging::setup(args.log_level);
  kelvarind::logging::daemon_log().info("kelvarind starting version={}",
                                        kelvarind::service::kVersion);
  harden_process();
  // Every connection takes a descriptor: with the usual soft limit of 1024
  // a flood of them would leave none for the local socket or the database.
  if (auto files = kelvarind::fd_limit::raise_to_hard_limit(); !files) {
    kelvarind::logging::daemon_log().warn("Failed to raise the open file limit error={}",
                                          files.error());
  } else if (files->after != files->before) {
    kelvarind::logging::daemon_log().info("Open file limit raised from={} to={}", files->before,
                                          files->after);
  } else {
    kelvarind::logging::daemon_log().debug("Open file limit limit={}", files->after);
  }

  std::optional<Outcome> outcome;
  {
    asio::io_context io(1);
    // Blocking work (process starts, external commands) runs here.
    asio::thread_pool pool(2);
    asio::co_spawn(io, body(args, io.get_executor(), pool.get_executor()),
                   [&](std::exception_ptr error, Outcome result) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         outcome = std::unexpected(Failure::of(e.what()).context("Internal error"));
                       } catch (...) {
                         outcome = std::unexpected(Failure::of("Internal error"));
                       }
                     } else {
                       outcome = std::move(result);
                     }
                     io.stop();
                   });
    // A handler that throws (one inside a library operation of a
    // connection, say) must not end the daemon: log it and run the loop on.
    // The loop is stopped only by the body's end above, or when it has no
    // work left.
    while (!io.stopped()) {
      try {
        io.run();
      } catch (const std::exception& e) {
        kelvarind::logging::daemon_log().error("Event loop handler failed; running on error={}",
                                               e.what());
      } catch (...) {
        kelvarind::logging::daemon_log().error("Event loop handler failed; running on");
      }
    }
    pool.stop();
    pool.join();
    // The tear-down below gives the signals back their default action; one
    // that arrives then (a second SIGTERM) would end the process before the
    // socket file is removed. Only this thread is left, so blocking them here
    // keeps them out until the process exits.
    block_shutdown_signals();
  }  // tasks still pending (the accept loop, connections) end here
  spdlog::default_logger()->flush();
  if (outcome && *outcome) return 0;
  const Failure failure = outcome ? outcome->error() : Failure::of("The runtime stopped early");
  std::fputs(failure.report().c_str(), stderr);
  return 1;
}
