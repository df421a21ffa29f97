// Saving segments must not allocate once the thread's pool is warm: this
// binary counts every operator new.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "agents/proto/pcap/pkt/payload_pool.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "tests/alloccount/alloc_count.h"

namespace zq::agents::proto::pcap::pkt {
namespace {

// A message held over several segments, as the reassembly buffers it:
// each segment saved and copied to a second holder, all released once the
// message is consumed. False when a saved copy differs from its source.
bool holdMessage(std::span<const uint8_t> wire, std::span<const size_t> sizes, std::vector<TcpPacket>& held) {
  held.clear();
  size_t at = 0;
  for (size_t n : sizes) {
    TcpPacket p;
    p.Payload = wire.subspan(at, n);
    p.Save();
    held.push_back(p);  // shares the saved bytes
    if (p.Payload.data() == wire.data() + at || std::memcmp(held.back().Payload.data(), wire.data() + at, n) != 0) {
      return false;
    }
    at += n;
  }
  held.clear();
  return true;
}

TEST(PayloadPoolAllocations, NoneForSavedSegmentsOnceWarm) {
  static std::array<uint8_t, 3 * 65536> wire;
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = uint8_t(i * 13 + 1);
  // Empty, tiny, MSS-sized, jumbo and the largest loopback segment.
  const size_t sizes[] = {0, 1, 60, 1448, 1448, 1448, 9000, 65483};
  std::vector<TcpPacket> held;
  held.reserve(std::size(sizes));
  ASSERT_TRUE(holdMessage(wire, sizes, held));  // warms the pool
  const long before = tests::alloccount::Allocations();
  int good = 0;
  for (int round = 0; round < 1000; ++round) good += holdMessage(wire, sizes, held);
  EXPECT_EQ(tests::alloccount::Allocations() - before, 0);
  EXPECT_EQ(good, 1000);
  // The counter does see allocations: a segment beyond the largest class is
  // made to measure every time.
  const long mark = tests::alloccount::Allocations();
  const size_t big[] = {PayloadPool::kLargest + 1};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(holdMessage(wire, big, held));
  EXPECT_EQ(tests::alloccount::Allocations() - mark, 3);
}

}  // namespace
}  // namespace zq::agents::proto::pcap::pkt
