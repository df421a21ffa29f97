#include "core/stats/sketch/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/stats/sketch/setbyte.h"
#include "core/stats/sketch/trace_keys.h"

namespace zq::core::stats::sketch {
namespace {

using testing::TraceKeys;

TEST(SetSketchTest, GoldenTraceOnTheSmallestRows) {
  // Rows 2, 3, 5, 7, 11, 13, 17, so collisions come early; states from a
  // transcription of the update rule.
  const std::vector<int> want = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 1, 1, 2, 0, 0, 0, 1,
                                 2, 1, 0, 1, 0, 2, 0, 1, 0, 1, 2, 0, 1, 1, 1, 2, 0, 1, 1, 0};
  set::Sketch s(0);
  std::vector<int> got;
  for (uint64_t k : TraceKeys(40)) got.push_back(s.Update(k));
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.usedLower(), 21u);
  EXPECT_EQ(s.usedUpper(), 33u);
}

TEST(SetSketchTest, FreshKeysThenRepeats) {
  set::Sketch s(128);
  EXPECT_EQ(s.Update(12345), kNeverSeen);
  EXPECT_EQ(s.Update(12345), kDefinitelySeen);
  EXPECT_EQ(s.Update(99), kNeverSeen);
  EXPECT_EQ(s.usedLower(), 2u);
  EXPECT_EQ(s.usedUpper(), 2u);
}

// changes() counts the updates that wrote a new mark into some cell: a
// repeat of a key whose cells nobody overwrote since changes nothing.
TEST(SetSketchTest, ChangesCountUpdatesThatMarkedACell) {
  set::Sketch s(0);  // rows 2, 3, 5, ...: keys 1 and 3 share their cell of row 0
  EXPECT_EQ(s.changes(), 0u);
  s.Update(1);
  EXPECT_EQ(s.changes(), 1u);
  EXPECT_EQ(s.Update(1), kDefinitelySeen);
  EXPECT_EQ(s.changes(), 1u);  // every cell held key 1 already
  s.Update(3);
  EXPECT_EQ(s.changes(), 2u);
  s.Update(1);  // its cell of row 0 was taken by key 3
  EXPECT_EQ(s.changes(), 3u);
}

TEST(SetSketchTest, FingerprintFallsBackToHighHalfThenConstant) {
  set::Sketch s(128);
  s.Update(uint64_t{7} << 32);  // low half 0: the high half marks it
  s.Update(0);                  // both halves 0: the constant
  EXPECT_EQ(s.Update(uint64_t{7} << 32), kDefinitelySeen);
  EXPECT_EQ(s.Update(0), kDefinitelySeen);
}

TEST(SetSketchTest, KeysWithTheSameCellsAndLowHalfAreOne) {
  // 2*3*5*7*11*13*17 = 510510: adding it times 2^32 changes neither the
  // cells nor the low 32 bits.
  set::Sketch s(0);
  const uint64_t a = 0xdeadbeef;
  const uint64_t b = a + (uint64_t{510510} << 32);
  EXPECT_EQ(s.Update(a), kNeverSeen);
  EXPECT_EQ(s.Update(b), kDefinitelySeen);
}

TEST(SetSketchTest, OverwrittenCellsMakeAKeyPerhapsSeen) {
  set::Sketch s(0);
  const uint64_t a = 1;
  s.Update(a);
  // A key sharing a's cell in every row (same residues, other low half).
  const uint64_t b = a + 510510;
  EXPECT_EQ(s.Update(b), kPerhapsSeen);  // every cell taken, none by b
  EXPECT_EQ(s.Update(a), kPerhapsSeen);  // b overwrote all of a's marks
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 3u);
}

TEST(SetByteTest, KeysAreTheCrc64OfTheBytes) {
  set::Sketch s(128);
  EXPECT_EQ(setbyte::Update(s, "db=orders"), kNeverSeen);
  EXPECT_EQ(s.Update(Crc64("db=orders")), kDefinitelySeen);
  EXPECT_EQ(setbyte::Update(s, "db=orders"), kDefinitelySeen);
  EXPECT_EQ(setbyte::Update(s, "db=orders2"), kNeverSeen);
}

}  // namespace
}  // namespace zq::core::stats::sketch
