/*
 * Pins each primitive encoding to exact bytes and round-trips it through Cursor. Also checks that
 * Cursor refuses truncated or impossible input.
 */
#include "agents/common/gob/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agents/common/gob/testing.h"

namespace zq::agents::common::gob {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(GobWire, UnsignedExamplesAndRoundTrip) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {7, "07"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {0x10000, "FD 01 00 00"},
      {std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  // 127 is the last one-byte value. 128 already needs the FF prefix plus one byte, and the largest
  // uint64 needs all eight.
  for (const auto& c : cases) {
    std::string out;
    AppendUint(out, c.v);
    EXPECT_EQ(ToHex(out), c.hex) << c.v;
    Cursor in(out);
    // back starts non-zero so that the 0 case proves ReadUint really wrote it.
    uint64_t back = 1;
    ASSERT_TRUE(in.ReadUint(back));
    EXPECT_EQ(back, c.v);
    // done() confirms no byte was left unread after the value.
    EXPECT_TRUE(in.done());
  }
}

TEST(GobWire, SignedExamplesAndRoundTrip) {
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {65, "FF 82"},
      {-65, "FF 81"},
      {-66, "FF 83"},
      {std::numeric_limits<int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
      {std::numeric_limits<int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
  };
  // Max int64 doubles to all ones except the low bit. Min int64 complements to max and then gets
  // its low bit set, so it is all ones.
  for (const auto& c : cases) {
    std::string out;
    AppendInt(out, c.v);
    EXPECT_EQ(ToHex(out), c.hex) << c.v;
    Cursor in(out);
    int64_t back = 7;
    ASSERT_TRUE(in.ReadInt(back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(GobWire, FloatExamplesAndRoundTrip) {
  struct Case {
    double v;
    const char* hex;
  } cases[] = {{0.5, "FE E0 3F"}, {17.0, "FE 31 40"}, {1.0, "FE F0 3F"}, {-2.0, "FF C0"}};
  // -2.0 has only its top byte set, so reversed it fits in one byte: FF C0.
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v);
    EXPECT_EQ(ToHex(out), c.hex) << c.v;
    Cursor in(out);
    uint64_t bits = 0;
    // Cursor has no float reader, so the test reads an unsigned value and converts it with
    // FloatFromBits.
    ASSERT_TRUE(in.ReadUint(bits));
    EXPECT_EQ(FloatFromBits(bits), c.v);
  }
}

TEST(GobWire, BytesAreLengthPrefixed) {
  std::string out;
  AppendBytes(out, "db");
  // An empty string still writes its zero length.
  AppendBytes(out, "");
  EXPECT_EQ(ToHex(out), "02 64 62 00");
  Cursor in(out);
  std::string_view a, b;
  ASSERT_TRUE(in.ReadBytes(a));
  ASSERT_TRUE(in.ReadBytes(b));
  EXPECT_EQ(a, "db");
  EXPECT_EQ(b, "");
  EXPECT_TRUE(in.done());
}

TEST(GobWire, CursorRefusesWhatIsNotThere) {
  const char* bad[] = {
      "",                            // nothing at all
      "F7 01 02 03 04 05 06 07 08 09",  // nine-byte count
      "FE 01",                       // two bytes announced, one there
      "80",                          // zero-byte count
  };
  // Each input fails in ReadUint. The empty one has no prefix, F7 and 80 negate to 9 and 128 (both
  // above 8), and FE asks for two bytes when one is there.
  for (const char* hex : bad) {
    const std::string bytes = Hex(hex);
    Cursor in(bytes);
    uint64_t v = 0;
    EXPECT_FALSE(in.ReadUint(v)) << hex;
  }
  const std::string shortBytes = Hex("05 61 62"), hugeBytes = Hex("F8 7F FF FF FF FF FF FF FF 61");
  Cursor shortText(shortBytes);
  std::string_view b;
  // shortText announces 5 bytes with 2 left. hugeText announces a length near 2^63, refused by the
  // left() comparison before any substr.
  EXPECT_FALSE(shortText.ReadBytes(b));
  Cursor hugeText(hugeBytes);
  EXPECT_FALSE(hugeText.ReadBytes(b));
}

}  // namespace
}  // namespace zq::agents::common::gob
