// A polled outbox: a queue of framed messages bounded by a byte budget, read
// by the phone in chunks. The server has two, "response" (256 KiB) and
// "events" (64 KiB).
//
// - A frame longer than the budget is dropped.
// - When a frame does not fit, the oldest messages are evicted, unless the
//   oldest is part-way through delivery: then the new frame is dropped.
// - A frame pushed with a coalesce key removes queued frames with the same
//   key (never the one part-way through delivery) and joins the back.
// - A read hands out the next piece of the oldest message and never spans
//   two messages, so each message starts at the first byte of a read.
//
// Threading contract: loop thread only. No operation suspends, so each runs
// to its end without interleaving with another and needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin_ble::outbox {

inline constexpr std::size_t kResponseCapacity = 262144;
inline constexpr std::size_t kEventsCapacity = 65536;
// A backlog at least this large logs a line when it has been read out.
inline constexpr std::size_t kDrainLogBytes = 8192;

class Outbox {
 public:
  // `name` must outlive the outbox (a string literal); it is the `outbox`
  // field of every log line.
  Outbox(std::string_view name, std::size_t capacity) : name_(name), capacity_(capacity) {}

  void push(std::vector<std::uint8_t> frame) { push_inner(std::move(frame), std::nullopt); }
  // `key` must outlive the outbox (a string literal).
  void push_coalesced(std::vector<std::uint8_t> frame, std::string_view key) {
    push_inner(std::move(frame), key);
  }
  // The next piece (at most `max_chunk` bytes) of the oldest message; empty
  // when nothing is queued.
  std::vector<std::uint8_t> read(std::size_t max_chunk);
  void clear();
  // (queued frames, unread bytes)
  std::pair<std::size_t, std::size_t> depth() const { return {queue_.size(), total_bytes_}; }

  std::string_view name() const { return name_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct QueuedFrame {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string_view> key;
  };

  void push_inner(std::vector<std::uint8_t> frame, std::optional<std::string_view> key);

  std::string_view name_;
  std::size_t capacity_;
  std::deque<QueuedFrame> queue_;
  std::size_t head_offset_ = 0;
  std::size_t total_bytes_ = 0;
  std::size_t bytes_since_drain_ = 0;
  std::size_t reads_since_drain_ = 0;
};

}  // namespace kelvarin_ble::outbox
