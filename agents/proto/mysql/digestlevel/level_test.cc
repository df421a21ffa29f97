#include "agents/proto/mysql/digestlevel/level.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zq::agents::proto::mysql::digestlevel {
namespace {

using F = core::digest::SqlDigestFlags;
// The column lists of SELECT, UPDATE and INSERT: what level 1 strips.
constexpr uint32_t kColumns = F::kStripSelectColumns | F::kStripUpdateColumns | F::kStripInsertColumns;

TEST(DigestLevel, IncreaseAndReset) {
  auto flags = std::make_shared<LevelFlags>();
  Level l(flags);
  l.Reset();
  EXPECT_EQ(flags->Get(), 0u);
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(l.level(), 1);
  EXPECT_EQ(flags->Get(), kColumns);
  EXPECT_FALSE(l.Increase());
  EXPECT_EQ(flags->Get(), kColumns);
  l.Reset();
  EXPECT_EQ(l.level(), 0);
  EXPECT_EQ(flags->Get(), 0u);
  EXPECT_TRUE(l.Increase());
  l.Reset();
}

// Readers on connection tasks while the statistics task flips the level:
// every read sees one of the two flag sets (and TSan sees no race).
TEST(DigestLevel, ConcurrentReaders) {
  auto flags = std::make_shared<LevelFlags>();
  Level l(flags);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        uint32_t f = flags->Get();
        if (f != 0 && f != kColumns) bad++;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    l.Increase();
    l.Reset();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zq::agents::proto::mysql::digestlevel
