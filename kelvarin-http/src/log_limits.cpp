/*
 * Lets at most one call per interval through; an admitted call returns how many were held back
 * since the last.
 */
#include "kelvarin_http/log_limits.h"

namespace kelvarin_http::log_limits {

std::optional<std::uint64_t> LogThrottle::admit(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const std::uint64_t held = held_back_;
  held_back_ = 0;
  return held;
}

}  // namespace kelvarin_http::log_limits
