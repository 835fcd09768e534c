#include "kelvarin_http/log_limits.h"

#include "kelvarin_util/text.h"

namespace kelvarin_http::log_limits {

std::string cut_for_log(std::string_view text, std::size_t limit) {
  std::string_view kept = text;
  if (text.size() > limit) {
    std::size_t end = limit;
    // Back over the continuation bytes of a character the cut would split.
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++i) {
      --end;
    }
    kept = text.substr(0, end);
  }
  std::string quoted = kelvarin_util::text::debug_quote(kept);
  std::string out = quoted.substr(1, quoted.size() - 2);
  if (kept.size() < text.size()) out += " …(" + std::to_string(text.size()) + " bytes)";
  return out;
}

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
