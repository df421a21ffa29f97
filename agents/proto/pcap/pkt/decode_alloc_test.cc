// Decoding must not allocate: this binary counts every operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "agents/proto/pcap/pkt/decode.h"
#include "tests/pcapwriter/pcap_writer.h"

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zq::agents::proto::pcap::pkt {
namespace {

namespace pw = tests::pcapwriter;

TEST(DecodeAllocations, NoneForAnyFrameKind) {
  pw::Tcp t;
  t.payload.assign(100, 'q');
  pw::IPv6 ip6;
  ip6.src = pw::V6("::1");
  const pw::Bytes frames[] = {
      pw::Ethernet(0x0800, pw::BuildIPv4({}, pw::BuildTcp(t)), {0x8100}),
      pw::Sll(0x86DD, pw::BuildIPv6(ip6, pw::BuildTcp(t))),
      pw::Null(2, pw::BuildIPv4({}, pw::BuildTcp(t))),
      pw::Ethernet(0x0806, {}),  // rejected
  };
  const int32_t links[] = {1, 113, 0, 1};
  TcpPacket p;
  long codes = 0;
  const long before = g_allocations.load();
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 4; ++i) {
      pcap_pkthdr h{};
      h.caplen = h.len = uint32_t(frames[i].size());
      codes += NewPacketAllocless(h, frames[i], links[i], p);
    }
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  // The counter does see allocations.
  const long mark = g_allocations.load();
  { std::vector<int> v(size_t(mark % 7 + 1)); }
  EXPECT_GT(g_allocations.load(), mark);
  EXPECT_EQ(codes, 1000L * kDecodeEth);
}

}  // namespace
}  // namespace zq::agents::proto::pcap::pkt
