/*
 * Tests Outbox, a bounded byte queue of whole messages that a reader drains in chunks. When push
 * finds no room, a message larger than the capacity is dropped. Otherwise the oldest whole
 * messages are evicted, but a message already partly read is never evicted, and the incoming one
 * is dropped instead. The tests also check keyed coalescing through push_coalesced, chunked reads
 * that never cross a message boundary, clear, and the backlog-drained log line. depth() gives the
 * message count and the unread bytes.
 */
#include "kelvarin_ble/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvarin_testsupport/log_capture.h"

namespace {

using kelvarin_ble::outbox::Outbox;
using Bytes = std::vector<std::uint8_t>;

// A frame of `len` bytes all equal to `tag`.
Bytes msg(char tag, std::size_t len) { return Bytes(len, static_cast<std::uint8_t>(tag)); }

// Reads everything out, message by message, as "tag×len" items; checks that
// no read spans two messages.
std::vector<std::string> drain(Outbox& box, std::size_t chunk = 512) {
  std::vector<std::string> out;
  for (;;) {
    auto piece = box.read(chunk);
    if (piece.empty()) break;
    // Tags differ between messages, so the first byte names the message a read came from.
    const char tag = static_cast<char>(piece[0]);
    for (auto b : piece) EXPECT_EQ(b, static_cast<std::uint8_t>(tag)) << "read spans messages";
    out.push_back(std::string(1, tag) + std::to_string(piece.size()));
  }
  return out;
}

TEST(OutboxTest, CapacityLimitAndEvictionOrder) {
  kelvarin_testsupport::LogCapture logs;
  Outbox box("events", 100);
  // 101 bytes exceed the 100-byte capacity outright, so nothing is queued and a warning is logged.
  box.push(msg('X', 101));
  EXPECT_EQ(box.depth(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_TRUE(logs.contains(
      "warning [kelvarin_ble::outbox] frame exceeds outbox capacity; dropping outbox=events "
      "len=101 cap=100"));
  // A message of exactly the capacity is accepted.
  box.push(msg('F', 100));
  EXPECT_EQ(drain(box), (std::vector<std::string>{"F100"}));

  logs.clear();
  box.push(msg('A', 30));
  box.push(msg('B', 30));
  box.push(msg('C', 30));
  // A, B and C hold 90 of the 100 bytes. D's 60 fit only after evicting A (leaving 120, still too
  // much) and then B, ending at 30 + 60 = 90.
  box.push(msg('D', 60));  // needs the room of A and B
  EXPECT_EQ(logs.count("outbox full; dropped oldest message outbox=events dropped_len=30"), 2u);
  EXPECT_EQ(box.depth(), (std::pair<std::size_t, std::size_t>{2, 90}));
  EXPECT_EQ(drain(box), (std::vector<std::string>{"C30", "D60"}));
}

TEST(OutboxTest, PartlyReadHeadIsNeverEvicted) {
  kelvarin_testsupport::LogCapture logs;
  Outbox box("response", 100);
  box.push(msg('A', 50));
  box.push(msg('B', 30));
  ASSERT_EQ(box.read(20).size(), 20u);
  // A is 20 bytes into delivery, so C is dropped. depth counts unread bytes: 30 left of A plus 30
  // of B gives 60.
  box.push(msg('C', 60));  // would need A's room
  EXPECT_TRUE(logs.contains(
      "outbox full but head is mid-delivery; dropping incoming frame outbox=response "
      "head_offset=20"));
  EXPECT_EQ(box.depth(), (std::pair<std::size_t, std::size_t>{2, 60}));
  // In reads of 20, A's remaining 30 comes as 20 then 10, and B's 30 does the same, never joined
  // across the boundary.
  EXPECT_EQ(drain(box, 20), (std::vector<std::string>{"A20", "A10", "B20", "B10"}));
}

TEST(OutboxTest, CoalescingRemovesEarlierCopiesButNotTheHeadInDelivery) {
  kelvarin_testsupport::LogCapture logs;
  Outbox box("events", 1000);
  box.push_coalesced(msg('s', 10), "state_changed");
  box.push(msg('p', 10));
  box.push_coalesced(msg('t', 10), "state_changed");
  box.push(msg('q', 10));
  box.push_coalesced(msg('u', 10), "state_changed");
  // Each keyed push finds one earlier copy: t supersedes s, u supersedes t.
  EXPECT_EQ(logs.count("debug [kelvarin_ble::outbox] outbox coalesced superseded messages "
                       "outbox=events key=state_changed superseded=1 freed_bytes=10"),
            2u);
  // p, q and the latest keyed copy u remain, and u sits at the tail rather than in s's old place.
  EXPECT_EQ(box.depth(), (std::pair<std::size_t, std::size_t>{3, 30}));
  EXPECT_EQ(drain(box), (std::vector<std::string>{"p10", "q10", "u10"}));

  box.push_coalesced(msg('s', 10), "state_changed");
  box.push_coalesced(msg('t', 10), "state_changed");  // supersedes s
  ASSERT_EQ(box.read(4).size(), 4u);                   // t is now in delivery
  box.push_coalesced(msg('u', 10), "state_changed");  // t stays
  box.push(msg('v', 10));
  box.push_coalesced(msg('w', 10), "state_changed");  // supersedes u only
  // t keeps its place with its 6 unread bytes; w removed only u, the one keyed copy not in
  // delivery.
  EXPECT_EQ(drain(box), (std::vector<std::string>{"t6", "v10", "w10"}));
}

TEST(OutboxTest, ChunkingAndClear) {
  Outbox box("response", 1000);
  box.push(msg('a', 10));
  box.push(msg('b', 50));
  // The first read of 20 returns only a's 10 bytes, and b is then cut into 20, 20 and 10.
  EXPECT_EQ(drain(box, 20), (std::vector<std::string>{"a10", "b20", "b20", "b10"}));
  EXPECT_TRUE(box.read(20).empty());

  box.push(msg('c', 50));
  ASSERT_EQ(box.read(20).size(), 20u);
  // clear also forgets the 20-byte read offset into c, and depth drops to zero.
  box.clear();
  EXPECT_EQ(box.depth(), (std::pair<std::size_t, std::size_t>{0, 0}));
  box.push(msg('d', 5));
  auto first = box.read(20);
  EXPECT_EQ(first, msg('d', 5));  // the new frame from its first byte
}

TEST(OutboxTest, DrainLogFromEightKilobytes) {
  kelvarin_testsupport::LogCapture logs;
  Outbox box("events", 65536);
  // 8191 bytes read out: nothing logged, counters reset.
  box.push(msg('a', 4000));
  box.push(msg('b', 4191));
  drain(box);
  EXPECT_EQ(logs.count("BLE outbox backlog drained"), 0u);
  // Empty reads in between change nothing.
  EXPECT_TRUE(box.read(512).empty());
  // 8192 bytes read 512 at a time take 16 reads, which the log line reports.
  box.push(msg('c', 8192));
  drain(box);
  EXPECT_TRUE(logs.contains(
      "info [kelvarin_ble::outbox] BLE outbox backlog drained outbox=events bytes=8192 reads=16"));
  logs.clear();
  // A new small backlog counts from zero and stays below the threshold.
  box.push(msg('d', 100));
  drain(box);
  EXPECT_EQ(logs.count("BLE outbox backlog drained"), 0u);
}

}  // namespace
