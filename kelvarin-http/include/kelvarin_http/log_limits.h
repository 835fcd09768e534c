// What the HTTP layer's log lines may cost: a warning that many connections
// can cause is written at most once per interval, with the count held back.
// (Client text in a line is cut short and made printable by
// kelvarin_util::text::cut_for_log.)
//
// Plain values; no clock reads of their own (the time comes in).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvarin_http::log_limits {

// Lets the first line of one kind through, then at most one per `interval`.
// Not thread-safe; one per server, used on the loop thread.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Whether a line may be written at `now`: the number of lines held back
  // since the last one written (0 for the first), or none when this one is
  // to be held back too.
  std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace kelvarin_http::log_limits
