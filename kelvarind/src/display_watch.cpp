/*
 * Follows changes to sway's display outputs by running `swaymsg -t subscribe -m` as a child
 * process and calling OutputChanges::on_output_changed for each JSON event the child prints. run
 * starts a Subscription and hands it to watch. When the child's output ends, run subscribes again
 * after a backoff that doubles, and that resets once a subscription has delivered an event. If
 * sway refuses the subscription, run switches for good to calling on_output_changed every
 * poll_interval. Every wait races against the ShutdownReceiver, and dropping a Subscription kills
 * and reaps its child.
 */
#include "kelvarind/display_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/task.h"

namespace kelvarind::display_watch {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const kelvarin_util::log::Target& watch_log() {
  static const kelvarin_util::log::Target target("kelvarind::display_watch");
  return target;
}

// The program through the PATH of `env`.
std::optional<std::string> resolve(const std::string& program,
                                   const kelvarin_host_linux::process::Environment& env) {
  // Uses `env`'s PATH, or /usr/bin:/bin when it has none, so the program is found with the
  // environment the child will run in.
  auto it = env.find("PATH");
  std::string_view path = it != env.end() ? std::string_view(it->second) : "/usr/bin:/bin";
  for (;;) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    const auto candidate =
        (std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / program).string();
    struct stat info {};
    // Only a regular file that is executable counts, so a directory named swaymsg is skipped.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// One subscription child: its pid and the reading end of its standard output. Killed and
// reaped when dropped.
class Subscription {
 public:
  static std::expected<std::unique_ptr<Subscription>, std::string> start(
      asio::any_io_executor executor, const kelvarin_host_linux::process::Environment& env) {
    auto program = resolve("swaymsg", env);
    // A program that cannot be found is reported with ENOENT's text.
    if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));
    int pipe_fds[2];
    // Both ends are close-on-exec; the child gets the write end only through the dup2 onto
    // descriptor 1 below.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // -m keeps swaymsg subscribed, printing a JSON document for each output event.
    std::vector<std::string> args = {"swaymsg", "-t", "subscribe", "-m", R"(["output"])"};
    std::vector<char*> argv;
    // argv and envp point into args and vars, which stay alive until posix_spawn has returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& var : vars) envp.push_back(var.data());
    envp.push_back(nullptr);

    // stdin and stderr go to /dev/null; only stdout, the pipe's write end, is read.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // The child starts with no signal blocked and every signal at its default action; otherwise it
    // would inherit the daemon's mask, which blocks the termination signals. SETSID gives the
    // child its own session.
    sigset_t none;
    ::sigemptyset(&none);
    sigset_t all;
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // The parent's copy of the write end is closed on both paths, so the read end sees eof once
    // the child exits.
    const int error =
        ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    if (error != 0) {
      ::close(pipe_fds[0]);
      return std::unexpected(std::string(std::strerror(error)));
    }
    return std::unique_ptr<Subscription>(new Subscription(executor, pid, pipe_fds[0]));
  }

  // Closing the stream first cancels any pending read. SIGKILL and then waitpid, retried on EINTR,
  // reap the child so that it does not linger as a zombie.
  ~Subscription() {
    boost::system::error_code ignored;
    stream_.close(ignored);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  asio::posix::stream_descriptor& stream() { return stream_; }

 private:
  Subscription(asio::any_io_executor executor, pid_t pid, int fd)
      : pid_(pid), stream_(executor, fd) {}
  pid_t pid_;
  asio::posix::stream_descriptor stream_;
};

// How one subscription ended; from this, run chooses between stopping, polling and subscribing
// again.
enum class Ended { shutdown, refused, output_ended, read_failed };

// What a piece of the child's output says: an event, sway's refusal, or not a whole document.
enum class Reading { event, refused, incomplete };

Reading read_document(const std::string& text) {
  // Parsed without exceptions: a discarded result means the text is not yet one whole JSON
  // document, for example "{" alone.
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return Reading::incomplete;
  // Sway answers a refused subscription with an object whose success is false; every other whole
  // document counts as an event.
  if (document.is_object() && document.contains("success") && document["success"] == false)
    return Reading::refused;
  return Reading::event;
}

// Waits `delay`, or less when the daemon shuts down; true when it does.
asio::awaitable<bool> pause(kelvarin_api::channels::ShutdownReceiver& shutdown,
                            std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto flag = [&]() -> asio::awaitable<void> {
    co_await shutdown.wait_for([](bool down) { return down; });
  };
  // The || operator finishes when either side finishes and cancels the other. The result is then
  // read from the flag, so a timer that expires just as shutdown begins still reports true.
  co_await (timer.async_wait(asio::use_awaitable) || flag());
  co_return shutdown.get();
}

// Reads the child's events until it ends, is refused or the daemon shuts down.
asio::awaitable<Ended> watch(Subscription& child, kelvarin_api::channels::ShutdownReceiver& shutdown,
                             OutputChanges& target, bool& saw_event) {
  std::string buffer;
  std::string pending;  // lines of a document printed over several lines
  for (;;) {
    // A fresh shutdown awaiter is built on each pass, because the || operator consumes it.
    auto flag = [&]() -> asio::awaitable<void> {
      co_await shutdown.wait_for([](bool down) { return down; });
    };
    // Reads up to the next newline while holding at most 1 MiB; a longer line ends the read with
    // an error, which is reported as read_failed.
    auto read = asio::async_read_until(child.stream(), asio::dynamic_buffer(buffer, 1 << 20),
                                       '\n', asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(read) || flag());
    // Index 1 means the shutdown flag finished first.
    if (outcome.index() == 1) co_return Ended::shutdown;
    auto [error, length] = std::get<0>(outcome);
    if (error) {
      if (error == asio::error::eof) {
        // At eof, lines already gathered that form a refusal still count as refused; anything else
        // is a plain end of output.
        if (!pending.empty() && read_document(pending) == Reading::refused) co_return Ended::refused;
        co_return Ended::output_ended;
      }
      watch_log().warn("Error reading sway output events error={}", error.message());
      co_return Ended::read_failed;
    }
    // The line keeps its newline, which the JSON parser reads as whitespace.
    std::string line = buffer.substr(0, length);
    buffer.erase(0, length);
    pending += line;
    // For example, a document printed as "{", then a field line, then "}" stays incomplete for two
    // lines and counts as an event on the third.
    const Reading reading = read_document(pending);
    if (reading == Reading::incomplete) continue;
    pending.clear();
    if (reading == Reading::refused) co_return Ended::refused;
    // Recorded so that run can reset the backoff after a subscription that worked.
    saw_event = true;
    // Awaited before the next read, so events are handled one at a time and in order.
    co_await target.on_output_changed();
  }
}

}  // namespace

asio::awaitable<void> run(kelvarin_api::channels::ShutdownReceiver shutdown,
                          std::shared_ptr<OutputChanges> target, WatchOptions options) {
  auto backoff = options.first_backoff;
  // Only the first retry in a run of fruitless subscriptions is logged, so a child that keeps
  // ending does not flood the log.
  bool warned = false;
  for (;;) {
    if (shutdown.get()) co_return;
    auto child = Subscription::start(co_await asio::this_coro::executor, options.env);
    // A failure to start the child is final: the watcher stops and docking hotplug stays off.
    if (!child) {
      watch_log().warn("Failed to subscribe to sway output events; docking hotplug disabled error={}",
                       child.error());
      co_return;
    }
    watch_log().info("Watching sway output events for docking");
    bool saw_event = false;
    const Ended ended = co_await watch(**child, shutdown, *target, saw_event);
    // The child is killed and reaped before any pause, so at most one swaymsg runs at a time.
    child->reset();
    if (ended == Ended::shutdown) co_return;
    if (ended == Ended::refused) {
      watch_log().warn("Sway refuses output events; polling its outputs instead interval_ms={}",
                       options.poll_interval.count());
      // Polling never goes back to subscribing; only shutdown ends it.
      for (;;) {
        if (co_await pause(shutdown, options.poll_interval)) co_return;
        co_await target->on_output_changed();
      }
    }
    // A subscription that delivered at least one event resets both the backoff and the warning.
    if (saw_event) {
      backoff = options.first_backoff;
      warned = false;
    }
    if (!warned) {
      watch_log().warn("Sway output events ended; subscribing again retry_ms={}", backoff.count());
      warned = true;
    }
    if (co_await pause(shutdown, backoff)) co_return;
    // For example, with a first backoff of 500 ms and a maximum of 4 s, the waits are 500, 1000,
    // 2000, 4000, 4000 ms.
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

void spawn(asio::any_io_executor loop, kelvarin_api::channels::ShutdownReceiver shutdown,
           std::shared_ptr<OutputChanges> target, WatchOptions options) {
  // run takes the receiver, target and options by value, so the coroutine owns them for its whole
  // life.
  kelvarin_util::runtime::spawn(loop, "display watch",
                                run(std::move(shutdown), std::move(target), std::move(options)));
}

}  // namespace kelvarind::display_watch
