/*
 * Rate-limits log lines: admit lets one through per interval and returns how many calls it held
 * back since the last one it let through.
 */
#include "kelvarin_util/log_throttle.h"

#include <utility>

namespace kelvarin_util::log_throttle {

std::optional<std::uint64_t> LogThrottle::admit(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  return take_held_back();
}

std::uint64_t LogThrottle::take_held_back() {
  return std::exchange(held_back_, 0);
}

}  // namespace kelvarin_util::log_throttle
