// Decoding must not allocate: this binary counts every operator new.
#include <gtest/gtest.h>


#include "agents/proto/pcap/pkt/decode.h"
#include "tests/alloccount/alloc_count.h"
#include "tests/pcapwriter/pcap_writer.h"

namespace zq::agents::proto::pcap::pkt {
namespace {

namespace pw = tests::pcapwriter;

// Decodes a tagged Ethernet IPv4 frame, a cooked IPv6 frame, a null IPv4 frame and a rejected ARP
// frame a thousand times each. The frames and the record are built before the counter is read, so
// only decoding is measured.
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
  const long before = tests::alloccount::Allocations();
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 4; ++i) {
      pcap_pkthdr h{};
      h.caplen = h.len = uint32_t(frames[i].size());
      codes += NewPacketAllocless(h, frames[i], links[i], p);
    }
  }
  EXPECT_EQ(tests::alloccount::Allocations() - before, 0);
  // The counter does see allocations.
  const long mark = tests::alloccount::Allocations();
  { std::vector<int> v(size_t(mark % 7 + 1)); }
  EXPECT_GT(tests::alloccount::Allocations(), mark);
  // Only the fourth frame fails and valid frames add zero, so the sum is 1000 times the Ethernet
  // error code.
  EXPECT_EQ(codes, 1000L * kDecodeEth);
}

}  // namespace
}  // namespace zq::agents::proto::pcap::pkt
