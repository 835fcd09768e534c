/*
 * Maps ambient light to a backlight percentage along a logarithmic curve and keeps the backlight
 * on it from a polling loop. run_auto_brightness calls the service's auto_brightness_tick on a
 * fixed grid of instants. That tick reads the sensor, copies the curve and brightness restrictions
 * under the engine lock, and asks AutoBrightnessState::tick for a target. A manual override holds
 * the level until the light changes by kOverrideReleaseRatio. The shared state sits behind its own
 * mutex, which is released before every sensor, engine or backlight call.
 */
#include "kelvarin_management/auto_brightness.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kelvarin_config/policy.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_management/service.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/runtime/blocking.h"
#include "log.h"

namespace kelvarin_management::auto_brightness {

AutoBrightnessCurve AutoBrightnessCurve::from_config(
    const kelvarin_config::policy::AutoBrightnessConfig& c) {
  return {c.dim_lux, c.bright_lux, c.min_percent, c.max_percent};
}

// The position t runs logarithmically from the dark end to the bright end, then scales between the
// percents. For example, with ends 10 and 1000 lux and percents 20 to 80, 100 lux gives t = (ln
// 100 − ln 10) / (ln 1000 − ln 10) = 0.5, so the result is 50.
std::uint8_t AutoBrightnessCurve::lux_to_percent(float lux) const {
  // Whatever the levels (a curve not built from a checked configuration, a
  // dark end next to the largest float), every value below stays finite
  // or is caught before the cast: a cast of NaN or infinity to an integer
  // is undefined.
  constexpr float kLargest = std::numeric_limits<float>::max();
  const float lo = std::isnan(dim_lux) ? 1.0f : std::clamp(dim_lux, 1.0f, kLargest);
  // Puts the bright end strictly above the dark end, so the span is positive unless the dark end
  // already sits at the largest float.
  const float above_lo = std::min(lo * 1.0001f, kLargest);
  const float hi = std::isnan(bright_lux) ? above_lo : std::max(bright_lux, above_lo);
  // NaN reads as the dark end.
  const float x = std::isnan(lux) ? lo : std::clamp(lux, lo, hi);
  const float span = std::log(hi) - std::log(lo);
  float t = 0.0f;  // also when both ends are the largest float: nothing lies above
  if (std::isfinite(span) && span > 0.0f) {
    t = (std::log(x) - std::log(lo)) / span;
  } else if (std::isinf(span)) {
    // An infinite bright end: only infinite light reaches it.
    t = std::isinf(x) ? 1.0f : 0.0f;
  }
  if (!(t >= 0.0f)) t = 0.0f;  // NaN included
  if (t > 1.0f) t = 1.0f;
  const float value = static_cast<float>(min_percent) +
                      (static_cast<float>(max_percent) - static_cast<float>(min_percent)) * t;
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 100.0f));
}

// Gives a percent only when enabled, with no override in force or one just released, and when the
// clamped target moves at least kMinimumStep from the current level.
std::optional<std::uint8_t> AutoBrightnessState::tick(
    const AutoBrightnessCurve& curve, float lux, std::uint8_t current_percent,
    const std::function<std::uint8_t(std::uint8_t)>& clamp) {
  if (!enabled) return std::nullopt;
  if (manual_override) {
    // Both levels are floored at 1 lux, so a dark override and a dark reading compare as equal
    // rather than dividing by zero.
    const float a = std::max(*manual_override, 1.0f);
    const float b = std::max(lux, 1.0f);
    const float ratio = std::max(a, b) / std::min(a, b);
    // A NaN ratio also keeps the override.
    if (!(ratio >= kOverrideReleaseRatio)) return std::nullopt;
    manual_override.reset();
  }
  const std::uint8_t target = clamp(curve.lux_to_percent(lux));
  // Widened to int so the difference of two unsigned bytes cannot wrap.
  if (std::abs(int{target} - int{current_percent}) < kMinimumStep) return std::nullopt;
  return target;
}

// Keeps the grid of due instants and skips missed slots rather than repeating them. For example,
// with due 0, interval 100 and now 250, the result is 250 + 100 − 50 = 300.
std::chrono::steady_clock::time_point next_poll(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration interval) {
  if (now < due) now = due;
  return now + interval - (now - due) % interval;
}

boost::asio::awaitable<void> run_auto_brightness(
    std::shared_ptr<service::DefaultManagementService> service,
    kelvarin_util::time::Duration poll_interval,
    kelvarin_util::runtime::WatchReceiver<bool> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // At least 1 ms, so next_poll never takes a modulus by zero.
  const auto interval = std::max<Clock::duration>(
      std::chrono::milliseconds(poll_interval.as_millis()), std::chrono::milliseconds(1));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    if (shutdown.get()) co_return;
    // The next instant is set before the tick, so a slow tick does not shift the grid.
    due = next_poll(due, Clock::now(), interval);
    co_await service->auto_brightness_tick();
    timer.expires_at(due);
    auto woke = co_await (timer.async_wait(boost::asio::use_awaitable) ||
                          shutdown.wait_for([](bool stop) { return stop; }));
    // Index 1 is the shutdown watch firing first.
    if (woke.index() == 1) co_return;
  }
}

}  // namespace kelvarin_management::auto_brightness

namespace kelvarin_management::service {

namespace events = kelvarin_api::events;
using auto_brightness::AutoBrightnessCurve;

namespace {
constexpr const char* kSettingKey = "auto_brightness_enabled";
}

Awaitable<void> DefaultManagementService::auto_brightness_tick() {
  if (!parts_.light_sensor) co_return;
  {
    auto lock = co_await parts_.auto_brightness->mutex.lock();
    // This early check saves a sensor read; tick checks enabled again under the lock.
    if (!parts_.auto_brightness->state.enabled) co_return;
  }
  auto lux = parts_.light_sensor->read_lux();
  if (!lux) {
    detail::service_log().debug("auto-brightness: light sensor read failed error={}",
                                lux.error().message());
    co_return;
  }
  AutoBrightnessCurve curve;
  BrightnessRestrictions restrictions;
  {
    // The curve and restrictions are copied out so the engine lock is released before the
    // backlight is touched.
    auto lock = co_await parts_.engine_lock->lock();
    curve = AutoBrightnessCurve::from_config(parts_.engine->policy().service.auto_brightness);
    restrictions = resolve_brightness_restrictions(*parts_.engine);
  }
  auto status = co_await parts_.brightness->get_status();
  if (!status) {
    detail::service_log().debug("auto-brightness: backlight read failed error={}",
                                status.error().message());
    co_return;
  }
  std::optional<std::uint8_t> target;
  {
    // The state may have changed since the first check, for example by a new override or a
    // disable, so the decision is made against it as it stands now.
    auto lock = co_await parts_.auto_brightness->mutex.lock();
    target = parts_.auto_brightness->state.tick(
        curve, *lux, status->percent,
        [&restrictions](std::uint8_t p) { return restrictions.clamp_brightness(p); });
  }
  if (!target) co_return;
  auto set = co_await parts_.brightness->set_brightness(*target);
  if (!set) {
    detail::service_log().warn("auto-brightness: failed to set backlight error={}",
                               set.error().message());
    co_return;
  }
  co_await broadcast_brightness_change();
}

// Each change clears any manual override. A failed save is only logged: the in-memory switch stays
// changed and the call still succeeds.
Op<BrightnessInfo> DefaultManagementService::apply_auto_enabled(bool enabled) {
  if (enabled && !parts_.light_sensor) {
    co_return std::unexpected(
        ManagementError::unprocessable("No ambient light sensor available on this host"));
  }
  {
    auto lock = co_await parts_.auto_brightness->mutex.lock();
    parts_.auto_brightness->state.enabled = enabled;
    parts_.auto_brightness->state.manual_override.reset();
  }
  // On the pool: the write waits for the store's writer, which may be
  // flushing a batch to the disk, and the loop must not.
  auto job = [store = parts_.store, enabled] {
    return store->set_setting(kSettingKey, enabled ? "true" : "false");
  };
  kelvarin_store::traits::StoreResult<void> stored;
  if (parts_.pool) {
    stored = co_await kelvarin_util::runtime::run_blocking(parts_.pool, std::move(job));
  } else {
    // Without a pool, the write runs inline on the calling executor.
    stored = job();
  }
  if (!stored) {
    detail::service_log().warn("Failed to persist auto-brightness setting error={}",
                               stored.error().message());
  }
  // Ticks at once so the backlight follows the light without waiting for the next poll.
  if (enabled) co_await auto_brightness_tick();
  co_return co_await broadcast_brightness_change();
}

Op<BrightnessInfo> DefaultManagementService::set_auto_brightness(bool enabled) {
  co_return co_await apply_auto_enabled(enabled);
}

Op<BrightnessInfo> DefaultManagementService::toggle_auto_brightness() {
  bool enabled = false;
  {
    auto lock = co_await parts_.auto_brightness->mutex.lock();
    // Only the read happens under the lock; apply_auto_enabled takes it again to write.
    enabled = parts_.auto_brightness->state.enabled;
  }
  co_return co_await apply_auto_enabled(!enabled);
}

}  // namespace kelvarin_management::service
