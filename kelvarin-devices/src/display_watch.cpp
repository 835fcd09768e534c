#include "kelvarin_devices/display_watch.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvarin_host_linux/process/line_process.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/task.h"

namespace kelvarin_devices::display_watch {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const kelvarin_util::log::Target& watch_log() {
  static const kelvarin_util::log::Target target("kelvarind::display_watch");
  return target;
}

std::vector<std::string> subscribe_args() {
  return {"swaymsg", "-t", "subscribe", "-m", R"(["output"])"};
}

// An output event is a small document; text that grows past this without closing one is
// dropped.
constexpr std::size_t kMaxPendingEvent = 64 * 1024;

enum class Ended { shutdown, refused, output_ended, read_failed };

// What a piece of the child's output says: an event, sway's refusal, the start of a document
// that goes on in later lines, or something no document starts or continues with.
enum class Reading { event, refused, incomplete, garbage };

// Tells a document cut short (more may follow) from text that is wrong where it stands.
class EndOfInput : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::json::exception& error) override {
    cut_short = std::string_view(error.what()).find("unexpected end of input") !=
                std::string_view::npos;
    return false;
  }
  bool cut_short = false;
};

Reading read_document(const std::string& text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    EndOfInput sax;
    nlohmann::json::sax_parse(text, &sax);
    return sax.cut_short ? Reading::incomplete : Reading::garbage;
  }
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
  co_await (timer.async_wait(asio::use_awaitable) || flag());
  co_return shutdown.get();
}

// Reads the child's events until it ends, is refused or the daemon shuts down.
asio::awaitable<Ended> watch(kelvarin_host_linux::process::LineProcess& child,
                             kelvarin_api::channels::ShutdownReceiver& shutdown,
                             OutputChanges& target, bool& saw_event) {
  std::string pending;  // lines of a document printed over several lines
  // Unreadable text is dropped with one warning per child; the rest at debug level.
  bool warned_unreadable = false;
  auto drop = [&warned_unreadable](std::size_t bytes) {
    if (!warned_unreadable) {
      watch_log().warn("Dropping unreadable sway output event text bytes={}", bytes);
      warned_unreadable = true;
    } else {
      watch_log().debug("Dropping unreadable sway output event text bytes={}", bytes);
    }
  };
  for (;;) {
    auto flag = [&]() -> asio::awaitable<void> {
      co_await shutdown.wait_for([](bool down) { return down; });
    };
    auto outcome = co_await (child.read_line() || flag());
    if (outcome.index() == 1) co_return Ended::shutdown;
    auto& line = std::get<0>(outcome);
    if (!line) {
      watch_log().warn("Error reading sway output events error={}", line.error().message());
      co_return Ended::read_failed;
    }
    if (!*line) co_return Ended::output_ended;
    pending += **line;
    pending += '\n';
    Reading reading = read_document(pending);
    if (reading == Reading::garbage && pending.size() > (**line).size() + 1) {
      // What was pending cannot go on with this line; the line may still start a document.
      drop(pending.size() - (**line).size() - 1);
      pending = **line + '\n';
      reading = read_document(pending);
    }
    if (reading == Reading::garbage || (reading == Reading::incomplete &&
                                         pending.size() > kMaxPendingEvent)) {
      drop(pending.size());
      pending.clear();
      continue;
    }
    if (reading == Reading::incomplete) continue;
    pending.clear();
    if (reading == Reading::refused) co_return Ended::refused;
    saw_event = true;
    co_await target.on_output_changed();
  }
}

}  // namespace

asio::awaitable<void> run(kelvarin_api::channels::ShutdownReceiver shutdown,
                          std::shared_ptr<OutputChanges> target, WatchOptions options) {
  auto backoff = options.first_backoff;
  bool warned = false;
  for (;;) {
    if (shutdown.get()) co_return;
    bool saw_event = false;
    Ended ended = Ended::output_ended;
    {
      auto child = kelvarin_host_linux::process::LineProcess::start(
          co_await asio::this_coro::executor, subscribe_args(), options.env);
      if (!child) {
        watch_log().warn(
            "Failed to subscribe to sway output events; docking hotplug disabled error={}",
            child.error());
        co_return;
      }
      watch_log().info("Watching sway output events for docking");
      ended = co_await watch(*child, shutdown, *target, saw_event);
    }  // the child is killed and reaped here
    if (ended == Ended::shutdown) co_return;
    if (ended == Ended::refused) {
      watch_log().warn("Sway refuses output events; polling its outputs instead interval_ms={}",
                       options.poll_interval.count());
      for (;;) {
        if (co_await pause(shutdown, options.poll_interval)) co_return;
        co_await target->on_output_changed();
      }
    }
    if (saw_event) {
      backoff = options.first_backoff;
      warned = false;
    }
    if (!warned) {
      watch_log().warn("Sway output events ended; subscribing again retry_ms={}", backoff.count());
      warned = true;
    }
    if (co_await pause(shutdown, backoff)) co_return;
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

void spawn(asio::any_io_executor loop, kelvarin_api::channels::ShutdownReceiver shutdown,
           std::shared_ptr<OutputChanges> target, WatchOptions options) {
  kelvarin_util::runtime::spawn(loop, "display watch",
                                run(std::move(shutdown), std::move(target), std::move(options)));
}

}  // namespace kelvarin_devices::display_watch
