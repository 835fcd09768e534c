/*
 * Splits a byte stream into frames, each prefixed by a two-byte little-endian length, and builds
 * such frames. FrameReader keeps received bytes in buffer_, with start_ marking the first
 * unconsumed byte. push appends incoming chunks. next_frame returns one payload at a time, or
 * nullopt until a whole frame has arrived.
 */
#include "kelvarin_ble/framing.h"

#include <spdlog/fmt/fmt.h>

namespace kelvarin_ble::framing {

std::string FramingError::message() const {
  return fmt::format("frame length {} exceeds the configured maximum {}", length, max);
}

void FrameReader::push(std::span<const std::uint8_t> chunk) {
  // Drop what was already handed out before growing, so a long session of
  // small frames does not keep every byte it ever received.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= 4096)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

std::expected<std::optional<std::vector<std::uint8_t>>, FramingError> FrameReader::next_frame() {
  const std::size_t available = buffer_.size() - start_;
  if (available < 2) return std::nullopt;
  // For example, bytes 0x05 0x01 give n = 5 + 256 = 261, so 263 bytes must be available before the
  // payload is returned.
  const std::size_t n = static_cast<std::size_t>(buffer_[start_]) |
                        (static_cast<std::size_t>(buffer_[start_ + 1]) << 8);
  // The length is checked before waiting for the payload, so an oversized prefix fails at once.
  // start_ does not move, so every later call reports the same error.
  if (n > max_) return std::unexpected(FramingError{n, max_});
  if (available < n + 2) return std::nullopt;
  auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 2);
  std::vector<std::uint8_t> payload(first, first + static_cast<std::ptrdiff_t>(n));
  start_ += n + 2;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return payload;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_frame(
    std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFramePayload)
    return std::unexpected(std::string("payload exceeds u16 length prefix"));
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 2);
  // The low byte is written first, matching how next_frame reads the prefix.
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kelvarin_ble::framing
