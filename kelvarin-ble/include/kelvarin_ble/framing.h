// Frames of the BLE management channel: a 16-bit little-endian payload length
// followed by that many payload bytes, in both directions.
//
// FrameReader reassembles frames from the chunks a phone writes (a chunk may
// hold part of a frame, one frame, or several and the start of the next).
// It is a plain value without a lock of its own: the server touches its
// reader on the loop thread only, in steps that do not suspend (see
// kelvarin_ble/server.h). encode_frame is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvarin_ble::framing {

// The inbound limit the server always uses.
inline constexpr std::size_t kMaxInboundPayload = 16384;
// The most the length field can describe.
inline constexpr std::size_t kMaxFramePayload = 65535;

// A frame announced a payload longer than the reader accepts.
struct FramingError {
  std::size_t length = 0;
  std::size_t max = 0;
  // "frame length {} exceeds the configured maximum {}"
  std::string message() const;
  bool operator==(const FramingError&) const = default;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload = kMaxInboundPayload) : max_(max_payload) {}

  // Appends one write's bytes (zero included).
  void push(std::span<const std::uint8_t> chunk);

  // The next complete payload, nullopt when the buffer holds no complete
  // frame yet, or FramingError as soon as the two length bytes announce more
  // than the maximum (nothing is consumed; the caller replaces the reader).
  std::expected<std::optional<std::vector<std::uint8_t>>, FramingError> next_frame();

  std::size_t buffered() const { return buffer_.size() - start_; }
  std::size_t max_payload() const { return max_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // bytes at the front already cut into frames
  std::size_t max_;
};

// The framed bytes, or the error "payload exceeds u16 length prefix" when the
// payload is longer than 65535 bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_frame(
    std::span<const std::uint8_t> payload);

}  // namespace kelvarin_ble::framing
