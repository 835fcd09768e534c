// What the HTTP layer's log lines may cost: client text in a line is cut
// short and made printable, and a warning that many connections can cause
// is written at most once per interval, with the count held back.
//
// Plain values; no clock reads of their own (the time comes in).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_http::log_limits {

// The most bytes of client text one log field carries.
inline constexpr std::size_t kLogTextLimit = 256;

// `text` for one field of a log line: at most `limit` bytes of it (cut at a
// UTF-8 character boundary), control characters and ill-formed bytes
// escaped as in kelvarin_util::text::debug_quote (without the quotes), and
// " …(N bytes)" after a cut, N being the full length.
std::string cut_for_log(std::string_view text, std::size_t limit = kLogTextLimit);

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
