// The input-device monitor: keeps the engine's set of connected input
// device types (mouse, touch, keyboard, gamepad) current, for entries that
// require input devices.
//
// A scan opens every "event*" node of the input directory (/dev/input), reads
// what each device reports and classifies it:
//   keyboard  keys Q W E R T Y (codes 16 to 21), all six;
//   mouse     BTN_LEFT with the relative axes X and Y;
//   touch     BTN_TOUCH with the absolute axes X and Y and the "direct"
//             property (a screen, not a touchpad);
//   gamepad   BTN_SOUTH or BTN_TRIGGER.
// No device readable at all gives no result: the engine keeps what it had and
// one warning says why, until a scan reads a device again.
//
// The task scans at once, then every 30 s and, 250 ms after a node appears
// in or leaves the directory, once for each burst of such changes. A changed
// set reaches the engine and state_changed is published.
//
// Threading contract: the monitor and its task run on the loop thread; the
// scan itself runs on the blocking pool given in the context. The engine lock
// is held only around the engine calls.
#pragma once

#include <linux/input-event-codes.h>

#include <bitset>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kelvarin_api/channels.h"
#include "kelvarin_api/types.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/queue.h"

namespace kelvarin_devices::input_devices {

using kelvarin_api::types::InputDeviceType;
using DeviceTypes = std::set<InputDeviceType>;

inline constexpr const char* kInputDirectory = "/dev/input";

// What one device reports, by event code.
struct DeviceCapabilities {
  std::bitset<KEY_CNT> keys;
  std::bitset<REL_CNT> relative_axes;
  std::bitset<ABS_CNT> absolute_axes;
  std::bitset<INPUT_PROP_CNT> properties;
};

// The types one device counts as (possibly several, possibly none).
DeviceTypes classify(const DeviceCapabilities& device);

// `connected` for the log: the names sorted alphabetically, as a list of
// quoted texts: ["keyboard", "mouse"].
std::string names_for_log(const DeviceTypes& types);

// The blocking scan of `directory`: none when no device could be opened.
std::optional<DeviceTypes> scan_connected_inputs(
    const std::filesystem::path& directory = kInputDirectory);

struct HotplugSignal {};
using HotplugSender = kelvarin_util::runtime::QueueSender<HotplugSignal>;
using HotplugReceiver = kelvarin_util::runtime::QueueReceiver<HotplugSignal>;

// Watches `directory` (not recursively) on the loop: one signal for every
// entry created in it or removed from it. Destroying the watcher ends the
// watch. Errors are the system's text.
class HotplugWatcher {
 public:
  static std::expected<std::unique_ptr<HotplugWatcher>, std::string> install(
      boost::asio::any_io_executor loop, const std::filesystem::path& directory,
      HotplugSender signals);
  ~HotplugWatcher();
  HotplugWatcher(const HotplugWatcher&) = delete;
  HotplugWatcher& operator=(const HotplugWatcher&) = delete;

  struct State;  // shared with the watch task

 private:
  explicit HotplugWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// What the monitor works with.
struct MonitorContext {
  std::shared_ptr<kelvarin_util::runtime::AsyncMutex> engine_lock;
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine;
  kelvarin_api::channels::EventSink publish;
  boost::asio::any_io_executor pool;  // where scans run
};

class InputMonitor {
 public:
  using Scanner = std::function<std::optional<DeviceTypes>()>;

  // A monitor of `directory`; `scanner` replaces the scan of it (tests).
  explicit InputMonitor(std::filesystem::path directory = kInputDirectory,
                        Scanner scanner = nullptr);

  // A monitor when some entry of the policy requires input devices.
  static std::optional<InputMonitor> from_policy(const kelvarin_config::policy::Policy& policy);

  // One scan on the pool and what it means for the engine.
  boost::asio::awaitable<void> rescan_and_apply(MonitorContext& ctx);

  // The task body; returns only when cancelled. `period` is 30 s in the
  // daemon.
  static boost::asio::awaitable<void> run(
      InputMonitor monitor, MonitorContext ctx,
      std::chrono::steady_clock::duration period = std::chrono::seconds(30));

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  Scanner scanner_;
  bool warned_ = false;  // the unreadable-devices warning was given since the last good scan
};

}  // namespace kelvarin_devices::input_devices
