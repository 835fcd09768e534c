/*
 * Works out which kinds of input device (keyboard, mouse, touch, gamepad) are connected, and keeps
 * the engine's view of them current. Each event node in a directory is opened with libevdev and
 * classified by the key, axis and property bits it reports. InputMonitor::run scans once and then
 * loops for ever, waking on a periodic deadline or on a signal from HotplugWatcher, whose
 * coroutine reads inotify creation and removal records. Each rescan runs the blocking scanner on
 * the pool, hands the result to the engine under its lock, and publishes a state snapshot only
 * when the engine reports a change.
 */
#include "kelvarin_devices/input_devices.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <utility>
#include <vector>

#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/os_error.h"
#include "daemon_log.h"
#include "period_or_queue.h"

namespace kelvarin_devices::input_devices {

namespace asio = boost::asio;
namespace payload = kelvarin_api::events::payload;
using Clock = std::chrono::steady_clock;

// A keyboard needs all six codes KEY_Q through KEY_Y (the QWERTY run), so a device with only a few
// keys does not count. A mouse needs the left button and both relative axes. Touch needs
// BTN_TOUCH, both absolute axes and the direct-input property. Any device with BTN_SOUTH or
// BTN_TRIGGER is a gamepad. One device can get several types.
DeviceTypes classify(const DeviceCapabilities& d) {
  DeviceTypes types;
  bool keyboard = true;
  for (unsigned code = KEY_Q; code <= KEY_Y; ++code) keyboard = keyboard && d.keys[code];
  if (keyboard) types.insert(InputDeviceType::Keyboard);
  if (d.keys[BTN_LEFT] && d.relative_axes[REL_X] && d.relative_axes[REL_Y]) {
    types.insert(InputDeviceType::Mouse);
  }
  if (d.keys[BTN_TOUCH] && d.absolute_axes[ABS_X] && d.absolute_axes[ABS_Y] &&
      d.properties[INPUT_PROP_DIRECT]) {
    types.insert(InputDeviceType::Touch);
  }
  if (d.keys[BTN_SOUTH] || d.keys[BTN_TRIGGER]) types.insert(InputDeviceType::Gamepad);
  return types;
}

// Names are sorted so the same set always logs the same way, whatever order the set iterates in;
// two types render as ["a", "b"] and an empty set as [].
std::string names_for_log(const DeviceTypes& types) {
  std::vector<std::string_view> names;
  for (auto type : types) names.push_back(kelvarin_api::types::name(type));
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += "]";
  return out;
}

namespace {

// The number of types classify can produce; once found holds this many, further nodes cannot add
// anything, so the scan stops early.
constexpr std::size_t kAllTypes = 4;

// What an open evdev device reports.
DeviceCapabilities capabilities_of(libevdev* device) {
  // Each bitset is filled by asking about every index up to its size; only a return of exactly 1
  // counts, so any other return reads as absent.
  DeviceCapabilities caps;
  for (unsigned code = 0; code < caps.keys.size(); ++code) {
    caps.keys[code] = libevdev_has_event_code(device, EV_KEY, code) == 1;
  }
  for (unsigned code = 0; code < caps.relative_axes.size(); ++code) {
    caps.relative_axes[code] = libevdev_has_event_code(device, EV_REL, code) == 1;
  }
  for (unsigned code = 0; code < caps.absolute_axes.size(); ++code) {
    caps.absolute_axes[code] = libevdev_has_event_code(device, EV_ABS, code) == 1;
  }
  for (unsigned prop = 0; prop < caps.properties.size(); ++prop) {
    caps.properties[prop] = libevdev_has_property(device, prop) == 1;
  }
  return caps;
}

// Tries read-write first and falls back to read-only when that fails, for example on a node that
// only grants read access. Returns a negative value when both opens fail.
int open_device(const std::filesystem::path& node) {
  int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

}  // namespace

// Returns nullopt when the directory cannot be listed or no event node could be opened as an evdev
// device. The caller treats that as "detection not working", which differs from an empty set
// meaning nothing relevant is connected.
std::optional<DeviceTypes> scan_connected_inputs(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  DeviceTypes found;
  bool opened_any = false;
  for (const auto& item : it) {
    const auto node = item.path();
    // Only nodes whose names start with "event" are probed; every other entry is skipped.
    if (!node.filename().string().starts_with("event")) continue;
    const int fd = open_device(node);
    if (fd < 0) continue;
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) != 0) {
      ::close(fd);  // not an input device
      continue;
    }
    // Set only after libevdev accepted the descriptor, so a directory holding only unopenable or
    // non-evdev nodes still yields nullopt.
    opened_any = true;
    const auto types = classify(capabilities_of(device));
    // Only a device that adds a type not seen yet is logged, which gives one debug line per newly
    // found type rather than one per node.
    const bool adds = std::any_of(types.begin(), types.end(),
                                  [&](InputDeviceType t) { return !found.contains(t); });
    if (adds) {
      const char* name = libevdev_get_name(device);
      detail::daemon_log().debug("Classified input device path={} name={}", node.string(),
                                  name != nullptr ? name : "");
      found.insert(types.begin(), types.end());
    }
    libevdev_free(device);
    ::close(fd);
    if (found.size() == kAllTypes) break;
  }
  if (!opened_any) return std::nullopt;
  return found;
}

// ---- hot-plug watch ----

struct HotplugWatcher::State {
  // The watcher and its read coroutine share this object, so the stream outlives the watcher until
  // the pending read has finished.
  State(asio::any_io_executor loop, int fd, HotplugSender tx)
      : stream(std::move(loop), fd), signals(std::move(tx)) {}
  asio::posix::stream_descriptor stream;
  HotplugSender signals;
};

namespace {

// Whether one read's worth of inotify records holds a creation or removal.
bool has_node_change(const char* data, std::size_t n) {
  bool changed = false;
  std::size_t offset = 0;
  // Each record is a fixed header followed by len name bytes, so the next record starts header
  // size plus len further on. A trailing fragment shorter than a header is ignored. The header is
  // copied out with memcpy because the char buffer gives no alignment for inotify_event.
  while (offset + sizeof(inotify_event) <= n) {
    inotify_event header{};
    std::memcpy(&header, data + offset, sizeof header);
    offset += sizeof(inotify_event) + header.len;
    changed = changed || (header.mask & (IN_CREATE | IN_DELETE)) != 0;
  }
  return changed;
}

asio::awaitable<void> read_hotplug(std::shared_ptr<HotplugWatcher::State> state) {
  auto buffer = std::make_unique<std::array<char, 4096>>();
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await state->stream.async_read_some(
        asio::buffer(*buffer), asio::redirect_error(asio::use_awaitable, ec));
    // The watcher's destructor closes the stream, which ends the pending read with an error, and
    // this loop then returns. Any other read error also ends the watch without a log line.
    if (ec || !state->stream.is_open()) co_return;
    // One signal is sent per read, however many matching records that read held.
    if (has_node_change(buffer->data(), n)) state->signals.send(HotplugSignal{});
  }
}

}  // namespace

HotplugWatcher::HotplugWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Closing cancels the outstanding read so read_hotplug ends; errors from close are ignored.
HotplugWatcher::~HotplugWatcher() {
  boost::system::error_code ignored;
  state_->stream.close(ignored);
}

std::expected<std::unique_ptr<HotplugWatcher>, std::string> HotplugWatcher::install(
    asio::any_io_executor loop, const std::filesystem::path& directory, HotplugSender signals) {
  // State takes ownership of the inotify descriptor before the watch is added. If
  // inotify_add_watch fails, the early return releases state, and the descriptor goes with it.
  // Only IN_CREATE and IN_DELETE are watched, so renames in the directory are not seen.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(kelvarin_util::os_error::text({errno, std::system_category()}));
  auto state = std::make_shared<State>(loop, fd, std::move(signals));
  if (::inotify_add_watch(fd, directory.c_str(), IN_CREATE | IN_DELETE) < 0) {
    return std::unexpected(kelvarin_util::os_error::text({errno, std::system_category()}));
  }
  detail::daemon_log().info("Watching {} for input-device hotplug", directory.string());
  kelvarin_util::runtime::spawn(loop, "input hotplug watch", read_hotplug(state));
  return std::unique_ptr<HotplugWatcher>(new HotplugWatcher(std::move(state)));
}

// ---- the monitor ----

InputMonitor::InputMonitor(std::filesystem::path directory, Scanner scanner)
    : directory_(std::move(directory)), scanner_(std::move(scanner)) {
  if (!scanner_) {
    // The lambda captures a copy of the directory, not this. The monitor is moved (for example by
    // value into run), so a captured this would dangle.
    scanner_ = [dir = directory_] { return scan_connected_inputs(dir); };
  }
}

// Yields a default-constructed monitor only when at least one policy entry lists required input
// types; otherwise no input monitor exists.
std::optional<InputMonitor> InputMonitor::from_policy(
    const kelvarin_config::policy::Policy& policy) {
  for (const auto& entry : policy.entries) {
    if (!entry.requires_input.empty()) return InputMonitor();
  }
  return std::nullopt;
}

namespace {

void publish_state(MonitorContext& ctx, kelvarin_api::types::ServiceStateSnapshot state) {
  ctx.publish(kelvarin_api::events::Event::create(payload::StateChanged{std::move(state)}));
}

}  // namespace

asio::awaitable<void> InputMonitor::rescan_and_apply(MonitorContext& ctx) {
  std::optional<DeviceTypes> scanned;
  try {
    // The pool job is given its own copy of the scanner.
    auto scan = scanner_;
    scanned = co_await kelvarin_util::runtime::run_blocking(ctx.pool, std::move(scan));
  } catch (const std::exception& e) {
    detail::daemon_log().warn("Input-device scan task failed error={}", e.what());
    co_return;
  }
  if (!scanned) {
    // warned_ limits the warning to once per stretch of unreadable scans; a successful scan clears
    // it, so a later failure warns again.
    if (!warned_) {
      warned_ = true;
      detail::daemon_log().warn(
          "No input devices are readable under {}; input-device dependencies (issue #96) can't "
          "be enforced. Add kelvarind's user to the `input` group (see docs/INSTALL.md). Gated "
          "activities will stay visible until detection works.",
          directory_.string());
    }
    // The engine's set is left as it was, not cleared.
    co_return;
  }
  warned_ = false;
  const DeviceTypes types = *scanned;
  bool changed = false;
  {
    // The lock is taken twice and released in between. The snapshot read at the second lock may
    // already include other updates made meanwhile.
    auto guard = co_await ctx.engine_lock->lock();
    changed = ctx.engine->set_connected_inputs(types);
  }
  if (!changed) co_return;
  detail::daemon_log().info("Connected input device types changed connected={}",
                             names_for_log(types));
  kelvarin_api::types::ServiceStateSnapshot state;
  {
    auto guard = co_await ctx.engine_lock->lock();
    state = ctx.engine->get_state();
  }
  publish_state(ctx, std::move(state));
}

// The first scan runs before the watcher is installed, so a device plugged in between the two is
// caught only by the next periodic scan.
asio::awaitable<void> InputMonitor::run(InputMonitor monitor, MonitorContext ctx,
                                        Clock::duration period) {
  auto loop = co_await asio::this_coro::executor;
  co_await monitor.rescan_and_apply(ctx);

  auto [hotplug_tx, hotplug] = kelvarin_util::runtime::make_queue<HotplugSignal>(loop);
  auto watcher = HotplugWatcher::install(loop, monitor.directory_, std::move(hotplug_tx));
  // When install fails, the sender is destroyed along with its arguments, so the queue has no
  // sender left.
  if (!watcher) {
    detail::daemon_log().warn(
        "Failed to watch {} for hotplug; input-device gating will only refresh on the periodic "
        "fallback error={}",
        monitor.directory_.string(), watcher.error());
  }

  // Periodic scans: the first one period from now; scans missed while busy
  // follow at once.
  auto next_due = Clock::now() + period;
  asio::steady_timer timer(loop);
  // Used by next_of to pick at random when the period and the queue are ready together.
  std::mt19937 random(std::random_device{}());
  auto drain = [&hotplug] {
    while (hotplug.try_receive()) {
    }
  };
  for (;;) {
    const auto next = co_await period_or_queue::next_of(timer, next_due, hotplug, random);
    if (next == period_or_queue::Next::Queue) {
      // One device often makes several nodes: one rescan for them all.
      drain();
      // Waiting 250 ms lets a burst of node changes arrive. The second drain then discards them,
      // so one burst costs one rescan.
      asio::steady_timer settle(loop, std::chrono::milliseconds(250));
      co_await settle.async_wait(asio::use_awaitable);
      drain();
      detail::daemon_log().debug("Re-scanning input devices after {} change",
                                  monitor.directory_.string());
      co_await monitor.rescan_and_apply(ctx);
    } else {
      // The schedule advances from the previous due time, not from now. With a 30 s period and a
      // scan that ends at 100 s, the due times 60 and 90 have both passed, so two scans run back
      // to back. Hotplug rescans leave next_due alone.
      next_due += period;
      co_await monitor.rescan_and_apply(ctx);
    }
  }
}

}  // namespace kelvarin_devices::input_devices
