// A warning that a client can repeat (a bad request line, a failing
// connection) is written at most once per interval, with the count of the
// lines held back since. (Client text in such a line is cut short and made
// printable by kelvarin_util::text::cut_for_log.)
//
// A plain value: it reads no clock (the time comes in), waits for nothing
// and takes no lock. Not thread-safe; each server keeps its own on its loop
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvarin_util::log_throttle {

// Lets the first line of one kind through, then at most one per interval.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Whether a line may be written at `now`: the number held back since the
  // last line written (0 for the first), or nullopt when this one is held
  // back too (and counted). The interval counts from the last line written.
  std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now);
  // Lines held back since the last one written; the count starts again.
  std::uint64_t take_held_back();

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace kelvarin_util::log_throttle
