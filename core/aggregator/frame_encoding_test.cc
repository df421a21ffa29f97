/*
 * Checks the frame encoder on exact bytes, on how a frame fills up to its capacity, on overlong
 * names being dropped rather than cut, on resuming after the consumed points, on the 16-bit length
 * limit and on value bits passing through unchanged.
 */
#include "core/aggregator/frame_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zq::core::aggregator {
namespace {

using telemetry::Observation;

Observation Obs(std::string name, double value = 1, uint8_t type = 'c', uint64_t host = 7,
                uint32_t ts = 1'700'000'000) {
  return Observation{host, std::move(name), value, type, ts::Ts(ts), 0};
}

TEST(FrameEncodingTest, GoldenBytes) {
  std::vector<Observation> obs = {Obs("ab", 1.5, 'g', 0x0102030405060708, 0x11223344),
                                  Obs("c", -2, 'd', 99, 5)};
  std::vector<uint8_t> buf(508);
  EncodedFrame f = encodeObservationsBinbuf(obs, buf);
  // Length 39 = 16 header + (10 + 2) + (10 + 1); 1.5 and -2 appear as their IEEE 754 bit patterns,
  // high byte first.
  std::vector<uint8_t> want = {
      0x00, 0x27, 0x00, 0x02,                          // length 39, 2 entries
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host of the first
      0x11, 0x22, 0x33, 0x44,                          // time stamp of the first
      0x3f, 0xf8, 0, 0, 0, 0, 0, 0, 'g', 2, 'a', 'b',  // 1.5
      0xc0, 0x00, 0, 0, 0, 0, 0, 0, 'd', 1, 'c',       // -2
  };
  EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin(), f.bytes.end()), want);
  EXPECT_EQ(f.bytes.data(), buf.data());
  EXPECT_EQ(f.consumed, 2u);
  EXPECT_EQ(f.entries, 2u);
  EXPECT_EQ(f.dropped, 0u);
}

TEST(FrameEncodingTest, Filling) {
  // Each entry costs 10 + name length after a 16-byte header: 16 + 265 + 227 is exactly 508, and
  // one name byte more leaves only the first entry (281); 16 + 110 = 126 misfits 125; three empty
  // names take 46; and a header alone never holds a 1-byte name.
  struct Case {
    std::string label;
    std::vector<size_t> names;  // name lengths
    size_t capacity;
    size_t consumed, entries, dropped, length;
  } cases[] = {
      {"empty list", {}, 508, 0, 0, 0, 0},
      {"exactly the capacity", {255, 217}, 508, 2, 2, 0, 508},
      {"one byte over", {255, 218}, 508, 1, 1, 0, 281},
      {"first misfits an empty frame", {100, 1}, 125, 0, 0, 0, 0},
      {"first fills an empty frame", {100}, 126, 1, 1, 0, 126},
      {"stops at the first misfit", {100, 250, 10}, 300, 1, 1, 0, 126},
      {"100, 400, 10 into 508", {100, 400, 10}, 508, 1, 1, 0, 126},
      {"two exactly", {100, 100}, 236, 2, 2, 0, 236},
      {"empty names", {0, 0, 0}, 46, 3, 3, 0, 46},
      {"capacity below a header", {1}, 15, 0, 0, 0, 0},
      {"header only fits", {1}, 16, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<Observation> obs;
    for (size_t n : c.names) obs.push_back(Obs(std::string(n, 'x')));
    std::vector<uint8_t> buf(c.capacity, 0xee);
    EncodedFrame f = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(f.consumed, c.consumed) << c.label;
    EXPECT_EQ(f.entries, c.entries) << c.label;
    EXPECT_EQ(f.dropped, c.dropped) << c.label;
    EXPECT_EQ(f.bytes.size(), c.length) << c.label;
    // Without an entry the encoder must not touch the buffer, so the 0xee fill survives.
    if (c.entries == 0) {
      EXPECT_EQ(buf, std::vector<uint8_t>(c.capacity, 0xee)) << c.label << ": buffer changed";
    }
  }
}

// At 300 bytes the 200-byte name (210 more after 126) misfits the first frame; the second call
// then fits 16 + 210 + 20 = 246, and byte 25 is the first entry's name length.
TEST(FrameEncodingTest, NextCallStartsAfterTheConsumed) {
  std::vector<Observation> obs = {Obs(std::string(100, 'a')), Obs(std::string(200, 'b')),
                                  Obs(std::string(10, 'c'))};
  std::vector<uint8_t> buf(300);
  std::span<const Observation> rest(obs);
  EncodedFrame f = encodeObservationsBinbuf(rest, buf);
  ASSERT_EQ(f.consumed, 1u);
  rest = rest.subspan(f.consumed);
  f = encodeObservationsBinbuf(rest, buf);
  EXPECT_EQ(f.consumed, 2u);
  EXPECT_EQ(f.bytes.size(), 16u + 210 + 20);
  EXPECT_EQ(f.bytes[16 + 9], 200);
}

TEST(FrameEncodingTest, OverlongNamesAreDroppedNotCut) {
  // 400 and 600 are dropped before the fit test because no entry is written yet, leaving 16 + 20 =
  // 36; after a 100-byte entry, the 600-byte name misfits and ends the frame undropped, so dropped
  // stays 0.
  struct Case {
    std::string label;
    std::vector<size_t> names;
    size_t capacity;
    size_t consumed, entries, dropped, length, firstDropped;
  } cases[] = {
      {"256 in the middle", {10, 256, 20}, 7735, 3, 2, 1, 16 + 20 + 30, 256},
      {"400 first, then 10", {400, 10}, 508, 2, 1, 1, 36, 400},
      {"600 first on a datagram", {600, 10}, 508, 2, 1, 1, 36, 600},
      {"only overlong", {300, 1000}, 7735, 2, 0, 2, 0, 300},
      {"255 is still written", {255}, 508, 1, 1, 0, 281, 0},
      {"overlong misfit ends a started frame", {100, 600}, 508, 1, 1, 0, 126, 0},
  };
  for (const Case& c : cases) {
    std::vector<Observation> obs;
    for (size_t n : c.names) obs.push_back(Obs(std::string(n, 'x')));
    std::vector<uint8_t> buf(c.capacity);
    EncodedFrame f = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(f.consumed, c.consumed) << c.label;
    EXPECT_EQ(f.entries, c.entries) << c.label;
    EXPECT_EQ(f.dropped, c.dropped) << c.label;
    EXPECT_EQ(f.bytes.size(), c.length) << c.label;
    EXPECT_EQ(f.firstDroppedNameLength, c.firstDropped) << c.label;
    if (!f.bytes.empty()) {
      EXPECT_EQ((f.bytes[0] << 8) | f.bytes[1], static_cast<int>(f.bytes.size())) << c.label;
      EXPECT_EQ((f.bytes[2] << 8) | f.bytes[3], static_cast<int>(f.entries)) << c.label;
    }
  }
}

// The first observation is dropped as overlong, so bytes 11 and 15, the low bytes of host and time
// stamp, come from the second.
TEST(FrameEncodingTest, HostAndTimeOfTheFirstWritten) {
  std::vector<Observation> obs = {Obs(std::string(300, 'x'), 1, 'c', 1, 1), Obs("a", 1, 'c', 2, 3)};
  std::vector<uint8_t> buf(508);
  EncodedFrame f = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(f.entries, 1u);
  EXPECT_EQ(f.bytes[11], 2);
  EXPECT_EQ(f.bytes[15], 3);
}

// The 100000-byte buffer is used only up to 65535: (65535 - 16) / 210 = 311 entries of 210 bytes,
// 65326 bytes in all.
TEST(FrameEncodingTest, LengthFieldNeverWraps) {
  std::vector<Observation> obs(10000, Obs(std::string(200, 'n')));
  std::vector<uint8_t> buf(100000);
  EncodedFrame f = encodeObservationsBinbuf(obs, buf);
  EXPECT_LE(f.bytes.size(), 0xffffu);
  EXPECT_EQ(f.entries, (0xffffu - 16) / 210);
  EXPECT_EQ((f.bytes[0] << 8) | f.bytes[1], static_cast<int>(f.bytes.size()));
}

// The value is copied bit for bit: the second entry starts at 16 + 11, so its first byte carries
// the sign of -0.
TEST(FrameEncodingTest, ValueBitsKept) {
  std::vector<Observation> obs = {Obs("n", std::nan("")), Obs("z", -0.0)};
  std::vector<uint8_t> buf(508);
  EncodedFrame f = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(f.entries, 2u);
  EXPECT_EQ(f.bytes[16], 0x7f);
  EXPECT_EQ(f.bytes[17], 0xf8);
  EXPECT_EQ(f.bytes[16 + 11], 0x80);  // sign bit of -0
}

}  // namespace
}  // namespace zq::core::aggregator
