// A hint task stores notes while the reassembling task takes them: every
// note is delivered at most once and the newest one is never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/proto/tcp/stream/reassembly.h"

namespace zq::agents::proto::tcp::stream {
namespace {

// A note that only carries its number.
struct Numbered final : ConnectionNote {
  explicit Numbered(int n) : n(n) {}
  void DeliverTo(TcpConnectionHandler&) const override {}
  int n;
};

int NumberOf(const ConnectionNotePtr& note) { return static_cast<const Numbered&>(*note).n; }

TEST(PendingHint, StoreAndTakeAcrossTasks) {
  PendingHint slot;
  constexpr int kHints = 20000;
  std::atomic<bool> storing{true};
  std::thread hints([&] {
    for (int i = 1; i <= kHints; ++i) slot.Store(std::make_shared<const Numbered>(i));
    storing = false;
  });
  int taken = 0, last = 0;
  while (storing || slot.Pending()) {
    if (auto h = slot.Take()) {
      const int n = NumberOf(h);
      EXPECT_GT(n, last);  // newer hints replace older ones, never the reverse
      last = n;
      ++taken;
    }
  }
  hints.join();
  if (auto h = slot.Take()) last = NumberOf(h);
  EXPECT_EQ(last, kHints);
  EXPECT_GE(taken, 1);
  EXPECT_FALSE(slot.Take());
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
