// The rows of a sketch are one block that reads as zeros without having
// been written: a sketch of a million keys (the default tag sketch) costs
// neither the clearing of 40 MB at start-up nor 40 MB of resident memory
// until keys arrive, and behaves exactly as a cleared one.
#include "core/stats/sketch/rows.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/set.h"

namespace zq::core::stats::sketch {
namespace {

// Pages of [p, p + bytes) the process has in memory.
size_t ResidentPages(const void* p, size_t bytes, size_t* pages) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  *pages = (end - start + page - 1) / page;
  std::vector<unsigned char> in(*pages);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), end - start, in.data()), 0);
  size_t resident = 0;
  for (unsigned char v : in) resident += v & 1;
  return resident;
}

TEST(RowsTest, ALargeSketchIsNotWrittenUpFront) {
  set::Sketch s(1'000'000);
  size_t pages = 0;
  const size_t before = ResidentPages(s.rows().data(), s.rows().HeapBytes(), &pages);
  ASSERT_GT(pages, 9000u);  // seven rows of about 1.43 million cells of 4 bytes
  EXPECT_LT(before, pages / 100) << "the block was filled when it was made";
  // Every key finds empty cells; each touches one page per row.
  for (uint64_t k = 1; k <= 100; ++k) ASSERT_EQ(s.Update(k * 0x9E3779B97F4A7C15ULL), kNeverSeen);
  for (uint64_t k = 1; k <= 100; ++k) ASSERT_EQ(s.Update(k * 0x9E3779B97F4A7C15ULL), kDefinitelySeen);
  const size_t after = ResidentPages(s.rows().data(), s.rows().HeapBytes(), &pages);
  EXPECT_LE(after, before + 7 * 100) << "only the pages of the keys' cells";
  EXPECT_EQ(s.usedLower(), 100u);
}

TEST(RowsTest, EveryCellOfAFreshSketchReadsEmpty) {
  // The largest sketch, and a small one from the same allocator: a block
  // reused after another sketch was freed must read as zeros too.
  for (int64_t size : {kMaxSketchSize, int64_t{7500}, int64_t{7500}}) {
    SCOPED_TRACE(size);
    lastseen32p::Sketch s(size);
    const auto& lengths = s.rows().lengths();
    uint64_t cells = 0;
    for (uint32_t l : lengths) cells += l;
    EXPECT_EQ(s.rows().HeapBytes(), cells * sizeof(uint64_t));
    // Keys 0 .. first row length - 1 reach every cell of the first row;
    // none of them was seen.
    for (uint64_t k = 0; k < 2000; ++k) ASSERT_EQ(s.LookupAndUpdate(k, 10).state, kNeverSeen) << k;
  }
}

}  // namespace
}  // namespace zq::core::stats::sketch
