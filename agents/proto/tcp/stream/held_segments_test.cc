#include "agents/proto/tcp/stream/held_segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::PacketTime;
using pcap::pkt::TcpPacket;

// A segment whose payload views `bytes` (Hold keeps its own copy).
TcpPacket Seg(uint32_t seq, const std::string& bytes, int64_t at, uint16_t flags = pcap::pkt::kFlagACK) {
  TcpPacket p;
  p.Seq = seq;
  p.Flags = flags;
  p.Timestamp = PacketTime(std::chrono::nanoseconds(at));
  p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return p;
}

std::vector<uint32_t> PopAll(HeldSegments& h) {
  std::vector<uint32_t> out;
  while (!h.empty()) out.push_back(h.PopFront().Seq);
  return out;
}

// Whatever order one-byte segments come in, they leave in sequence order;
// a repeat is kept once, and across the wrap of the sequence space too.
TEST(HeldSegments, LeaveInSequenceOrderWhateverTheyCameIn) {
  struct Case {
    const char* name;
    uint32_t base;
    std::vector<uint32_t> offsets;  // arrival order
  };
  std::vector<uint32_t> scattered(500);
  std::iota(scattered.begin(), scattered.end(), 0u);
  std::shuffle(scattered.begin(), scattered.end(), std::mt19937(7));
  std::vector<uint32_t> descending(500);
  std::iota(descending.rbegin(), descending.rend(), 0u);
  std::vector<uint32_t> ascending(500);
  std::iota(ascending.begin(), ascending.end(), 0u);
  std::vector<uint32_t> repeats = {3, 1, 3, 2, 1, 0, 2};
  const Case cases[] = {
      {"ascending", 1000, ascending},
      {"descending", 1000, descending},
      {"scattered", 1000, scattered},
      {"scattered across the wrap", 0xFFFFFF00u, scattered},
      {"repeats", 1000, repeats},
  };
  const std::string byte = "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSegments h;
    for (uint32_t off : c.offsets) h.Hold(Seg(c.base + off, byte, 1));
    std::vector<uint32_t> want;
    for (uint32_t off : c.offsets) want.push_back(c.base + off);
    std::sort(want.begin(), want.end(), [](uint32_t a, uint32_t b) { return SeqBefore(a, b); });
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(h.size(), want.size());
    EXPECT_EQ(h.bytes(), want.size());
    EXPECT_EQ(PopAll(h), want);
  }
}

TEST(HeldSegments, ALongerRepeatReplacesAndTheEndIsTheFurthest) {
  HeldSegments h;
  const std::string ab = "ab", abcd = "abcd", wide(20, 'w');
  h.Hold(Seg(100, ab, 1));
  h.Hold(Seg(100, abcd, 2));  // longer: replaces
  h.Hold(Seg(100, ab, 3));    // shorter: a repeat
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.front().Payload.size(), 4u);
  EXPECT_EQ(h.since(), PacketTime(std::chrono::nanoseconds(1))) << "the place in the arrival order stays";
  h.Hold(Seg(90, wide, 4));  // starts first, ends last
  EXPECT_EQ(h.end(), 110u);
  h.Hold(Seg(104, "", 5, pcap::pkt::kFlagFIN | pcap::pkt::kFlagACK));
  EXPECT_EQ(h.end(), 110u);
  EXPECT_EQ(PopAll(h), (std::vector<uint32_t>{90, 100, 104}));
}

// since() is the earliest arrival among the segments still held, also after
// the store has shrunk to a quarter of its peak and moved what is left.
TEST(HeldSegments, SinceIsTheEarliestArrivalStillHeld) {
  HeldSegments h;
  const std::string byte = "x";
  // Arrival i at time i: the first 600 at the high end of the window, then
  // 600 below them, so the earliest arrivals leave last.
  for (int i = 0; i < 600; ++i) h.Hold(Seg(10000 + uint32_t(i), byte, i));
  for (int i = 0; i < 600; ++i) h.Hold(Seg(5000 + uint32_t(i), byte, 600 + i));
  EXPECT_EQ(h.since(), PacketTime(std::chrono::nanoseconds(0)));
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(h.PopFront().Seq, 5000 + uint32_t(i));
    ASSERT_EQ(h.since(), PacketTime(std::chrono::nanoseconds(0)));
  }
  for (int i = 0; i < 599; ++i) {
    ASSERT_EQ(h.PopFront().Seq, 10000 + uint32_t(i));
    ASSERT_EQ(h.since(), PacketTime(std::chrono::nanoseconds(i + 1)));
  }
  // A segment arriving now is later than the one left.
  h.Hold(Seg(20000, byte, 5000));
  EXPECT_EQ(h.since(), PacketTime(std::chrono::nanoseconds(599)));
  h.PopFront();
  EXPECT_EQ(h.since(), PacketTime(std::chrono::nanoseconds(5000)));
}

// The process-wide account takes each segment's charge (payload buffer and
// bookkeeping) and gives it back when the segments go.
TEST(HeldSegments, ChargesGoBackWhenSegmentsGo) {
  const uint64_t base = HeldCharged();
  const std::string small = "x", large(1448, 'y');
  EXPECT_GT(HeldSegments::ChargeOf(1), 256u) << "a one-byte segment costs a whole buffer and a node";
  EXPECT_GE(HeldSegments::ChargeOf(1448), 1448u);
  {
    HeldSegments a, b;
    a.Hold(Seg(1, small, 1));
    a.Hold(Seg(10, large, 2));
    b.Hold(Seg(7, small, 3));
    const uint64_t want = 2 * HeldSegments::ChargeOf(1) + HeldSegments::ChargeOf(1448);
    EXPECT_EQ(a.charged() + b.charged(), want);
    EXPECT_EQ(HeldCharged() - base, want);
    a.Hold(Seg(7, large, 4));  // no replacement: another Seq in a
    b.Hold(Seg(7, large, 5));  // replaces b's one byte
    EXPECT_EQ(b.charged(), HeldSegments::ChargeOf(1448));
    a.PopFront();
    b.Clear();
    EXPECT_EQ(HeldCharged() - base, a.charged());
  }
  EXPECT_EQ(HeldCharged(), base) << "the destructor gives back what is left";
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
