// A hint task stores hints while the reassembling task takes them: every
// hint is delivered at most once and the newest one is never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/proto/tcp/stream/reassembly.h"

namespace zq::agents::proto::tcp::stream {
namespace {

TEST(PendingHint, StoreAndTakeAcrossTasks) {
  PendingHint slot;
  constexpr int kHints = 20000;
  std::atomic<bool> storing{true};
  std::thread hints([&] {
    for (int i = 1; i <= kHints; ++i) slot.Store({2, std::to_string(i), ""});
    storing = false;
  });
  int taken = 0, last = 0;
  while (storing || slot.Pending()) {
    if (auto h = slot.Take()) {
      const int n = std::stoi(h->Name);
      EXPECT_GT(n, last);  // newer hints replace older ones, never the reverse
      last = n;
      ++taken;
    }
  }
  hints.join();
  if (auto h = slot.Take()) last = std::stoi(h->Name);
  EXPECT_EQ(last, kHints);
  EXPECT_GE(taken, 1);
  EXPECT_FALSE(slot.Take());
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
