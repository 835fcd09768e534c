/*
 * Holds outgoing frames under a byte budget and hands them out in chunks. push_inner queues a
 * frame, first removing queued frames with the same key, then drops the oldest whole frames to
 * make room. read returns up to max_chunk bytes of the head frame, and head_offset_ lets one frame
 * span several reads. total_bytes_ counts only bytes not yet read.
 */
#include "kelvarin_ble/outbox.h"

#include <algorithm>

#include "kelvarin_util/log.h"

namespace kelvarin_ble::outbox {
namespace {

const kelvarin_util::log::Target& outbox_log() {
  static const kelvarin_util::log::Target target("kelvarin_ble::outbox");
  return target;
}

}  // namespace

void Outbox::push_inner(std::vector<std::uint8_t> frame, std::optional<std::string_view> key) {
  const std::size_t len = frame.size();
  if (len > capacity_) {
    outbox_log().warn("frame exceeds outbox capacity; dropping outbox={} len={} cap={}", name_,
                      len, capacity_);
    return;
  }
  if (key) {
    std::size_t superseded = 0;
    std::size_t freed = 0;
    // A partly sent head is skipped, so a frame already mid-delivery is never removed by
    // coalescing.
    auto first = queue_.begin() + (head_offset_ != 0 ? 1 : 0);
    for (auto it = first; it != queue_.end();) {
      if (it->key && *it->key == *key) {
        freed += it->bytes.size();
        total_bytes_ -= it->bytes.size();
        ++superseded;
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    if (superseded > 0)
      outbox_log().debug(
          "outbox coalesced superseded messages outbox={} key={} superseded={} freed_bytes={}",
          name_, *key, superseded, freed);
  }
  // For example, with capacity 100, 90 bytes queued and a 30-byte frame, the oldest frames are
  // popped until at most 70 bytes remain. If the head is partly read, the incoming frame is
  // dropped instead.
  while (total_bytes_ + len > capacity_) {
    if (head_offset_ != 0) {
      outbox_log().warn(
          "outbox full but head is mid-delivery; dropping incoming frame outbox={} head_offset={}",
          name_, head_offset_);
      return;
    }
    const std::size_t dropped = queue_.front().bytes.size();
    queue_.pop_front();
    total_bytes_ -= dropped;
    outbox_log().warn("outbox full; dropped oldest message outbox={} dropped_len={}", name_,
                      dropped);
  }
  queue_.push_back(QueuedFrame{std::move(frame), key});
  total_bytes_ += len;
}

std::vector<std::uint8_t> Outbox::read(std::size_t max_chunk) {
  if (queue_.empty() || max_chunk == 0) return {};
  const auto& head = queue_.front().bytes;
  const std::size_t k = std::min(head.size() - head_offset_, max_chunk);
  auto from = head.begin() + static_cast<std::ptrdiff_t>(head_offset_);
  std::vector<std::uint8_t> out(from, from + static_cast<std::ptrdiff_t>(k));
  head_offset_ += k;
  // Bytes leave the count as they are read, so a partly read head counts only its unread remainder
  // against capacity.
  total_bytes_ -= k;
  bytes_since_drain_ += k;
  reads_since_drain_ += 1;
  if (head_offset_ == head.size()) {
    queue_.pop_front();
    head_offset_ = 0;
    if (queue_.empty()) {
      // The drain summary is logged only when the queue empties after at least kDrainLogBytes were
      // read. The counters reset on every drain, whether or not that threshold was reached.
      if (bytes_since_drain_ >= kDrainLogBytes)
        outbox_log().info("BLE outbox backlog drained outbox={} bytes={} reads={}", name_,
                          bytes_since_drain_, reads_since_drain_);
      bytes_since_drain_ = 0;
      reads_since_drain_ = 0;
    }
  }
  return out;
}

void Outbox::clear() {
  queue_.clear();
  head_offset_ = 0;
  total_bytes_ = 0;
  bytes_since_drain_ = 0;
  reads_since_drain_ = 0;
}

}  // namespace kelvarin_ble::outbox
