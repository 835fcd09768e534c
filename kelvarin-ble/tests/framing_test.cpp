/*
 * Tests the length-prefixed framing of the BLE link, where each frame is a two-byte little-endian
 * payload length followed by the payload. FrameReader collects pushed chunks and hands out whole
 * payloads through next_frame. next_frame returns an error for a length above the maximum, an
 * empty optional when more bytes are needed, and a payload otherwise. encode_frame goes the other
 * way and refuses payloads whose length does not fit the prefix. The table test drains the reader
 * after every write, the way a server does after each incoming chunk.
 */
#include "kelvarin_ble/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvarin_ble::framing::encode_frame;
using kelvarin_ble::framing::FrameReader;
using kelvarin_ble::framing::FramingError;
using Bytes = std::vector<std::uint8_t>;

// Each int is cut to its low eight bits, so tables can use plain integer literals.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes frame(std::string_view payload) {
  // The low byte comes first, then size >> 8; a size of 300 gives 0x2C then 0x01.
  Bytes out = bytes({static_cast<int>(payload.size() & 0xFF), static_cast<int>(payload.size() >> 8)});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the reader gives after one write: the payloads cut, then how the
// loop ended ("" for nothing yet, else the error text).
struct Step {
  Bytes write;
  std::vector<std::string> payloads;
  std::string error;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Payloads are compared as strings so that failures print readable text.
std::string describe(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(FrameReaderTest, CutsFramesOutOfChunks) {
  const Bytes big_header = bytes({0x00, 0x40});  // 16384
  const std::string big(16384, 'x');
  const Bytes big_frame = frame(big);
  // Each case starts a fresh reader. A step lists the payloads that come out after its write, and
  // a non-empty error is what next_frame reports once the whole frames before it have been taken.
  const std::vector<Case> cases = {
      {"one byte, then the rest",
       {{bytes({0x03}), {}, ""}, {bytes({0x00}), {}, ""}, {text("ab"), {}, ""},
        {text("c"), {"abc"}, ""}}},
      {"empty payload", {{bytes({0x00, 0x00}), {""}, ""}}},
      {"split over three writes",
       {{text(std::string("\x05\x00he", 4)), {}, ""}, {text("l"), {}, ""},
        {text("lo"), {"hello"}, ""}}},
      {"two frames and the first byte of a third",
       {{join({frame("one"), frame("two"), bytes({0x05})}), {"one", "two"}, ""},
        {join({bytes({0x00}), text("three")}), {"three"}, ""}}},
      {"largest accepted payload",
       {{big_header, {}, ""},
        {Bytes(big_frame.begin() + 2, big_frame.end() - 1), {}, ""},
        {text("x"), {big}, ""}}},
      {"one over the maximum fails before any payload byte",
       {{bytes({0x01, 0x40}), {}, "frame length 16385 exceeds the configured maximum 16384"}}},
      {"a good frame before an oversized one still comes out",
       {{join({frame("ok"), bytes({0xFF, 0xFF})}), {"ok"},
         "frame length 65535 exceeds the configured maximum 16384"}}},
      {"empty write changes nothing", {{Bytes{}, {}, ""}, {frame("a"), {"a"}, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = c.steps[i];
      reader.push(step.write);
      std::vector<std::string> got;
      std::string error;
      // The loop drains until the reader reports an error or returns an empty optional for "need
      // more bytes"; either way the step's output is complete.
      for (;;) {
        auto r = reader.next_frame();
        if (!r) {
          error = r.error().message();
          break;
        }
        if (!*r) break;
        got.push_back(describe(**r));
      }
      EXPECT_EQ(got, step.payloads);
      EXPECT_EQ(error, step.error);
    }
  }
}

TEST(FrameReaderTest, ErrorConsumesNothingAndResetDropsPartialFrame) {
  FrameReader reader;
  reader.push(bytes({0x01, 0x40, 'a'}));
  auto first = reader.next_frame();
  ASSERT_FALSE(first);
  // The error carries the declared length and the maximum: 0x01,0x40 gives 16385 against 16384.
  EXPECT_EQ(first.error(), (FramingError{16385, 16384}));
  // Still there: the caller must replace the reader.
  EXPECT_FALSE(reader.next_frame());

  FrameReader partial;
  partial.push(bytes({0x04, 0x00, 'a', 'b'}));
  // Only two of the four payload bytes have arrived, so next_frame succeeds with no frame and
  // keeps the partial frame buffered.
  ASSERT_TRUE(partial.next_frame().has_value());
  // Without the replacement, the 0x02,0x00 prefix below would be read as the missing half of the
  // "ab" payload.
  partial = FrameReader();  // what the server does on a reset
  partial.push(join({bytes({0x02, 0x00}), text("cd")}));
  auto r = partial.next_frame();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(describe(**r), "cd");
}

TEST(FrameReaderTest, ManySmallFramesKeepTheBufferBounded) {
  FrameReader reader;
  // Each round leaves exactly one unconsumed prefix byte between reads, and buffered() must count
  // only that byte, never the frames already taken.
  for (int i = 0; i < 5000; ++i) {
    reader.push(frame("abc"));
    reader.push(bytes({0x01}));  // start of the next frame stays buffered
    auto r = reader.next_frame();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(describe(**r), "abc");
    EXPECT_EQ(reader.buffered(), 1u);
    // 0x00 completes the prefix begun by 0x01, giving a one-byte payload "z".
    reader.push(bytes({0x00, 'z'}));
    r = reader.next_frame();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(describe(**r), "z");
  }
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(EncodeFrameTest, LengthPrefixAndLimit) {
  struct EncodeCase {
    std::size_t len;
    int low;
    int high;
  };
  // 300 is 0x012C, so 0x2C comes first; 65535 is the largest length the two bytes hold.
  for (auto c : {EncodeCase{0, 0x00, 0x00}, EncodeCase{300, 0x2C, 0x01},
                 EncodeCase{65535, 0xFF, 0xFF}}) {
    SCOPED_TRACE(c.len);
    Bytes payload(c.len);
    // A varying byte pattern makes a shifted or truncated payload fail the comparison.
    for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    auto framed = encode_frame(payload);
    ASSERT_TRUE(framed);
    ASSERT_EQ(framed->size(), c.len + 2);
    EXPECT_EQ((*framed)[0], c.low);
    EXPECT_EQ((*framed)[1], c.high);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), framed->begin() + 2));
  }
  // 65536 needs a third byte, so encoding fails. The limit of encode_frame is the width of the
  // prefix, not the reader's 16384 maximum.
  auto too_big = encode_frame(Bytes(65536));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "payload exceeds u16 length prefix");
}

}  // namespace
