#pragma once
// The output hot-plug watch: keeps `swaymsg -t subscribe -m ["output"]` running and, for every
// output event it prints, asks the docking manager to look at the outputs again.
//
// A sway that refuses the subscription (it answers {"success": false} and exits) is polled
// instead: the outputs are looked at every `poll_interval`. A subscription that ends for
// another reason (sway not there, restarted) is started again after a pause that doubles from
// `first_backoff` up to `max_backoff`, with one warning per run of failures, so the task never
// spins. A swaymsg that cannot be started at all ends the watch with a warning.
//
// Threading: one task on the loop; the child's output is read asynchronously, the child is
// killed (SIGKILL) and reaped when it is replaced, at shutdown and when the task is dropped.
// Lines are handled one after another: the next is read only after the previous one's
// re-arrangement returned. Log target "kelvarind::display_watch".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "kelvarin_api/channels.h"
#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_devices::display_watch {

// What the watch calls for every output event (the docking manager).
class OutputChanges {
 public:
  virtual ~OutputChanges() = default;
  virtual boost::asio::awaitable<void> on_output_changed() = 0;
};

struct WatchOptions {
  kelvarin_host_linux::process::Environment env;  // swaymsg's environment (PATH, SWAYSOCK)
  std::chrono::milliseconds poll_interval{2'000};
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{30'000};
};

// The watch itself; ends when the shutdown flag reads true.
boost::asio::awaitable<void> run(kelvarin_api::channels::ShutdownReceiver shutdown,
                                 std::shared_ptr<OutputChanges> target, WatchOptions options);

// Starts `run` on `loop`; the task ends by itself.
void spawn(boost::asio::any_io_executor loop, kelvarin_api::channels::ShutdownReceiver shutdown,
           std::shared_ptr<OutputChanges> target, WatchOptions options);

}  // namespace kelvarin_devices::display_watch
