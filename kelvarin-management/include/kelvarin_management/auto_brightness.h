// Automatic brightness: the state shared by the brightness operations and
// the periodic task, the light-to-brightness curve and the decision of one
// step, and the task itself.
//
// AutoBrightnessState is read and written only while its owner's mutex is
// held (SharedAutoBrightness). Everything here runs on the loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/watch.h"
#include "kelvarin_util/time.h"

namespace kelvarin_config::policy {
struct AutoBrightnessConfig;
}

namespace kelvarin_management::service {
class DefaultManagementService;
}

namespace kelvarin_management::auto_brightness {

// The light level below which a manual change still counts as unchanged:
// an override holds until the light differs from its reference by this
// factor, up or down.
inline constexpr float kOverrideReleaseRatio = 1.8f;
// Smaller differences between target and present brightness are left alone.
inline constexpr int kMinimumStep = 3;

// Maps an ambient light level to a brightness percent on a logarithmic
// scale between (dim_lux, min_percent) and (bright_lux, max_percent).
struct AutoBrightnessCurve {
  float dim_lux = 10.0f;
  float bright_lux = 1000.0f;
  std::uint8_t min_percent = 15;
  std::uint8_t max_percent = 100;

  static AutoBrightnessCurve from_config(const kelvarin_config::policy::AutoBrightnessConfig& c);
  // 15 for up to 10 lux with the defaults, 100 from 1000 lux; always 0-100.
  std::uint8_t lux_to_percent(float lux) const;
};

struct AutoBrightnessState {
  // The light level measured when an administrator last set the brightness
  // by hand while automatic brightness was on; holds the automatic
  // adjustment off until the light changes markedly.
  std::optional<float> manual_override;
  bool enabled = false;

  // The decision of one step: the brightness to set, or none to leave it.
  // Clears the manual override once the light moved away from it by the
  // release ratio. `clamp` bounds the target (the restrictions in force).
  std::optional<std::uint8_t> tick(const AutoBrightnessCurve& curve, float lux,
                                   std::uint8_t current_percent,
                                   const std::function<std::uint8_t(std::uint8_t)>& clamp);
};

// The one state of a daemon, behind its own asynchronous mutex; shared by
// the management service and the periodic task. Never hold it together with
// the engine lock.
struct SharedAutoBrightness {
  SharedAutoBrightness(boost::asio::any_io_executor executor, AutoBrightnessState initial)
      : mutex(std::move(executor)), state(std::move(initial)) {}
  kelvarin_util::runtime::AsyncMutex mutex;
  AutoBrightnessState state;  // only while `mutex` is held
};

// When the poll after the one due at `due` is due, for a poll served at
// `now` (at or after `due`): the next point of the grid that started with the
// first poll. A poll served late is not made up: after a step that overran
// several intervals, one poll follows at once and the next falls back onto
// the grid (a 7 s step from 0 s with 3 s polls: 7 s, then 9 s, 12 s, ...).
std::chrono::steady_clock::time_point next_poll(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration interval);

// The periodic task: one step at once, then one every `poll_interval` on the
// grid of next_poll, until `shutdown` reads true. Steps never overlap.
boost::asio::awaitable<void> run_auto_brightness(
    std::shared_ptr<service::DefaultManagementService> service,
    kelvarin_util::time::Duration poll_interval,
    kelvarin_util::runtime::WatchReceiver<bool> shutdown);

}  // namespace kelvarin_management::auto_brightness
