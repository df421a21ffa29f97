/*
 * Tests the decoder through a helper that copies each frame into a heap buffer of exactly its size
 * and decodes it with a fixed timestamp. The helper also checks that any payload view stays inside
 * that buffer. A table drives every result code from lengths, link types and malformed IP or TCP
 * headers. Further tests check the decoded fields for both IP versions, IPv4 options, Ethernet
 * padding, and every truncated prefix of valid frames. The last tests cover the result-name table,
 * saving a packet's payload, and the Stat summary string.
 */
#include "agents/proto/pcap/pkt/decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "agents/proto/pcap/pkt/stat.h"
#include "tests/pcapwriter/pcap_writer.h"

namespace zq::agents::proto::pcap::pkt {
namespace {

namespace pw = tests::pcapwriter;
using pw::Bytes;

pw::Tcp tcpWith(Bytes payload) {
  pw::Tcp t;
  t.payload = std::move(payload);
  return t;
}
const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

// With the default 5-byte payload an IPv4 packet is 20 + 20 + 5 = 45 bytes; the link helpers wrap
// it in their headers.
Bytes v4(const pw::Tcp& t = tcpWith(kHello), pw::IPv4 ip = {}) {
  return pw::BuildIPv4(ip, pw::BuildTcp(t));
}
Bytes v6(const pw::Tcp& t = tcpWith(kHello), pw::IPv6 ip = {}) {
  // Fixed addresses on every IPv6 packet are what the address and text checks rely on; with kHello
  // the packet is 65 bytes.
  ip.src = pw::V6("::1");
  ip.dst = pw::V6("fe80::1:2");
  return pw::BuildIPv6(ip, pw::BuildTcp(t));
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Decodes `frame` from a heap buffer of exactly its size, so a read past
// the captured bytes is an ASan error.
struct Decoded {
  uint8_t code;
  TcpPacket p;
  // Keeping the buffer here keeps p.Payload valid after decode returns.
  std::shared_ptr<uint8_t[]> frame;  // what p.Payload views
};
Decoded decode(const Bytes& frame, int32_t link, std::optional<uint32_t> wireLen = std::nullopt,
               std::optional<uint32_t> capLen = std::nullopt) {
  // An empty frame still gets a one-byte allocation, while the span passed to the decoder stays
  // empty.
  std::shared_ptr<uint8_t[]> buf(new uint8_t[frame.size() + (frame.empty() ? 1 : 0)]);
  std::copy(frame.begin(), frame.end(), buf.get());
  pcap_pkthdr h{};
  h.ts.tv_sec = 1;
  h.ts.tv_usec = 2;
  // Without overrides, caplen is the buffer size and len equals caplen, so passing only wireLen
  // makes the two differ.
  h.caplen = capLen.value_or(uint32_t(frame.size()));
  h.len = wireLen.value_or(h.caplen);
  Decoded d{0, {}, buf};
  d.code = NewPacketAllocless(h, std::span<const uint8_t>(buf.get(), frame.size()), link, d.p);
  // The payload view must stay inside the frame.
  if (d.code == kDecodeOk && !d.p.Payload.empty()) {
    EXPECT_GE(d.p.Payload.data(), buf.get());
    EXPECT_LE(d.p.Payload.data() + d.p.Payload.size(), buf.get() + frame.size());
  }
  return d;
}

std::string payloadOf(const TcpPacket& p) { return std::string(p.Payload.begin(), p.Payload.end()); }

TEST(Decode, ResultCodes) {
  pw::IPv4 udp;
  udp.protocol = 17;
  pw::IPv4 ver5;
  ver5.version = 5;
  pw::IPv4 ihl4;
  // Four words give a 16-byte IP header, below the 20-byte minimum.
  ihl4.ihlWords = 4;
  pw::Tcp shortTcp = tcpWith(kHello);
  shortTcp.dataOffsetWords = 4;
  pw::IPv4 totalSmall;
  // 39 is one byte below the two 20-byte headers.
  totalSmall.totalLength = 39;
  pw::IPv4 totalBig;
  // 46 is one byte more than the 45 bytes the packet holds, so it reaches past the capture.
  totalBig.totalLength = 20 + 20 + 5 + 1;
  pw::IPv6 hopByHop;
  hopByHop.nextHeader = 0;
  pw::IPv6 ver4in6;
  ver4in6.version = 4;
  pw::IPv6 plenSmall;
  // 19 is below the 20-byte TCP header; the 26 below exceeds the 25 bytes that follow the IPv6
  // header.
  plenSmall.payloadLength = 19;
  pw::IPv6 plenBig;
  plenBig.payloadLength = 26;

  struct Case {
    const char* name;
    Bytes frame;
    int32_t link;
    std::optional<uint32_t> wireLen;
    uint8_t want;
    std::string payload = "hello";
  };
  // Ethernet IPv4 frames here are 14 + 45 = 59 bytes, so wire length 50 makes caplen larger (long)
  // and 200 makes it smaller (short). Cooked frames are 16 + 45 = 61 bytes: wire 45 is the
  // accepted 16-byte gap and 46 is not, while the same gap on Ethernet is long.
  const Case cases[] = {
      {"ethernet ipv4", pw::Ethernet(0x0800, v4()), 1, {}, kDecodeOk},
      {"captured longer than wire", pw::Ethernet(0x0800, v4()), 1, 50, kDecodeLong},
      {"cut by the snapshot length", pw::Ethernet(0x0800, v4()), 1, 200, kDecodeShort},
      {"cooked capture length plus 16", pw::Sll(0x0800, v4()), 113, 61 - 16, kDecodeOk},
      {"cooked capture length plus 15", pw::Sll(0x0800, v4()), 113, 61 - 15, kDecodeLong},
      {"ethernet length plus 16 is long", pw::Ethernet(0x0800, v4()), 1, 14 + 45 - 16, kDecodeLong},
      {"cooked ipv4", pw::Sll(0x0800, v4()), 113, {}, kDecodeOk},
      {"cooked ipv6", pw::Sll(0x86DD, v6()), 113, {}, kDecodeOk},
      {"cooked vlan", pw::Sll(0x0800, v4(), {0x8100}), 113, {}, kDecodeOk},
      {"cooked two tags", pw::Sll(0x86DD, v6(), {0x88A8, 0x9100}), 113, {}, kDecodeOk},
      {"cooked unnamed tag before ip", pw::Sll(0x0800, v4(), {0x1234}), 113, {}, kDecodeOk},
      {"cooked arp", pw::Sll(0x0806, v4()), 113, {}, kDecodeSll},
      {"ethernet stacked 802.1ad and 802.1q", pw::Ethernet(0x0800, v4(), {0x88A8, 0x8100}), 1, {},
       kDecodeOk},
      {"ethernet three tags ipv6", pw::Ethernet(0x86DD, v6(), {0x9100, 0x88A8, 0x8100}), 1, {},
       kDecodeOk},
      {"ethernet type zero", pw::Ethernet(0x0000, cat({0xAA, 0xBB}, v4())), 1, {}, kDecodeOk},
      {"ethernet arp", pw::Ethernet(0x0806, v4()), 1, {}, kDecodeEth},
      {"null ipv4", pw::Null(2, v4()), 0, {}, kDecodeOk},
      {"null family 24", pw::Null(24, v6()), 0, {}, kDecodeOk},
      {"null family 28", pw::Null(28, v6()), 0, {}, kDecodeOk},
      {"null family 30", pw::Null(30, v6()), 0, {}, kDecodeOk},
      {"null family 17", pw::Null(17, v4()), 0, {}, kDecodeBsd},
      {"link type 228", pw::Ethernet(0x0800, v4()), 228, {}, kDecodeUnkDlt},
      {"ipv4 carrying udp", pw::Ethernet(0x0800, v4(tcpWith(kHello), udp)), 1, {}, kDecodeInvIP4},
      {"ip version 5", pw::Ethernet(0x0800, v4(tcpWith(kHello), ver5)), 1, {}, kDecodeInvIP4},
      {"ipv4 header length 16", pw::Ethernet(0x0800, v4(tcpWith(kHello), ihl4)), 1, {}, kDecodeInvIP4},
      {"ipv4 tcp header 16", pw::Ethernet(0x0800, v4(shortTcp)), 1, {}, kDecodeInvTcp4},
      {"ipv4 total below headers", pw::Ethernet(0x0800, v4(tcpWith(kHello), totalSmall)), 1, {},
       kDecodeInv4},
      {"ipv4 total beyond capture", pw::Ethernet(0x0800, v4(tcpWith(kHello), totalBig)), 1, {},
       kDecodeInv4},
      {"ipv6 hop-by-hop", pw::Ethernet(0x86DD, v6(tcpWith(kHello), hopByHop)), 1, {}, kDecodeInvIP6},
      {"ipv6 version 4", pw::Ethernet(0x86DD, v6(tcpWith(kHello), ver4in6)), 1, {}, kDecodeInvIP6},
      {"ipv6 tcp header 16", pw::Ethernet(0x86DD, v6(shortTcp)), 1, {}, kDecodeInvTcp6},
      {"ipv6 payload below tcp", pw::Ethernet(0x86DD, v6(tcpWith(kHello), plenSmall)), 1, {},
       kDecodeInv6},
      {"ipv6 payload beyond capture", pw::Ethernet(0x86DD, v6(tcpWith(kHello), plenBig)), 1, {},
       kDecodeInv6},
      {"ethernet ipv4 behind ipv6 type", pw::Ethernet(0x86DD, v4()), 1, {}, kDecodeInvIP6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode(c.frame, c.link, c.wireLen);
    // Compared as int so that a failure prints numbers rather than characters.
    EXPECT_EQ(int(d.code), int(c.want));
    if (c.want == kDecodeOk) {
      EXPECT_EQ(payloadOf(d.p), c.payload);
    }
  }
}

TEST(Decode, FieldsOfAnIPv4Segment) {
  pw::Tcp t = tcpWith(kHello);
  t.sport = 51000;
  t.dport = 3306;
  t.seq = 0x01020304;
  t.ack = 0xA0B0C0D0;
  t.flags = 0x1FF;  // every flag, NS included
  // The data offset becomes 6 words, so HeaderLen is 20 + 24 = 44.
  t.options = {1, 1, 1, 1};  // 4 bytes of NOPs: TCP header 24
  const auto d = decode(pw::Ethernet(0x0800, v4(t)), 1);
  ASSERT_EQ(d.code, kDecodeOk);
  const TcpPacket& p = d.p;
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr0, 10u | 1u << 8 | 2u << 16 | 3u << 24);
  EXPECT_EQ(p.DstAddr0, 10u | 9u << 8 | 8u << 16 | 7u << 24);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.Source, 51000);
  EXPECT_EQ(p.Dest, 3306);
  EXPECT_EQ(p.Seq, 0x01020304u);
  EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
  EXPECT_EQ(p.Flags, 0x1FF);
  EXPECT_EQ(p.HeaderLen, 44);
  // Seconds 1 and microseconds 2 from the helper give 1000002000 ns.
  EXPECT_EQ(p.Timestamp.time_since_epoch().count(), 1000002000);
  EXPECT_EQ(payloadOf(p), "hello");
  EXPECT_EQ(p.GetSrc(), "10.1.2.3:51000");
  EXPECT_EQ(p.GetDst(), "10.9.8.7:3306");
}

TEST(Decode, FieldsOfAnIPv6Segment) {
  pw::Tcp t = tcpWith(kHello);
  t.sport = 3306;
  t.dport = 40000;
  const auto d = decode(pw::Sll(0x86DD, v6(t)), 113);
  ASSERT_EQ(d.code, kDecodeOk);
  EXPECT_FALSE(d.p.IsIPv4);
  EXPECT_EQ(d.p.HeaderLen, 60);
  // ::1 ends in byte 1, which is the last of the four wire bytes in SrcAddr3 and so lands in bits
  // 24 to 31.
  EXPECT_EQ(d.p.SrcAddr3, 1u << 24);  // ::1, last wire byte 1
  EXPECT_EQ(d.p.GetSrc(), "[::1]:3306");
  EXPECT_EQ(d.p.GetDst(), "[fe80::1:2]:40000");

  pw::IPv6 mapped;
  Bytes tcp = pw::BuildTcp(t);
  mapped.src = pw::V6("::ffff:1.2.3.4");
  mapped.dst = pw::V6("2001:db8::10");
  // An IPv4-mapped source address checks that the text form keeps its dotted tail.
  const auto m = decode(pw::Ethernet(0x86DD, pw::BuildIPv6(mapped, tcp)), 1);
  ASSERT_EQ(m.code, kDecodeOk);
  EXPECT_EQ(m.p.GetSrc(), "[::ffff:1.2.3.4]:3306");
  EXPECT_EQ(m.p.GetDst(), "[2001:db8::10]:40000");
}

TEST(Decode, IPv4OptionsMoveTheTcpHeader) {
  pw::IPv4 ip;
  // Eight option bytes make a 28-byte IP header, so the TCP fields must be read at offset 28.
  ip.options = {1, 1, 1, 1, 1, 1, 1, 1};  // header length field 7
  pw::Tcp t = tcpWith(kHello);
  t.seq = 77;
  const auto d = decode(pw::Ethernet(0x0800, v4(t, ip)), 1);
  ASSERT_EQ(d.code, kDecodeOk);
  EXPECT_EQ(d.p.HeaderLen, 28 + 20);
  EXPECT_EQ(d.p.Seq, 77u);
  EXPECT_EQ(payloadOf(d.p), "hello");
}

TEST(Decode, EthernetPaddingIsNotPayload) {
  Bytes frame = pw::Ethernet(0x0800, v4(tcpWith({})));
  // The frame is 14 + 20 + 20 bytes with no payload; padding to 60 adds six bytes that the IP
  // total length leaves out.
  ASSERT_EQ(frame.size(), 54u);
  frame.resize(60, 0xEE);  // minimum Ethernet frame
  const auto d = decode(frame, 1);
  ASSERT_EQ(d.code, kDecodeOk);
  EXPECT_TRUE(d.p.Payload.empty());
  // Padding behind a payload is cut off too.
  Bytes one = pw::Ethernet(0x0800, v4(tcpWith({'x'})));
  one.resize(60, 0xEE);
  // A total length of 41 keeps the payload to the single byte.
  EXPECT_EQ(payloadOf(decode(one, 1).p), "x");
}

// Every prefix of a valid frame, offered as a whole capture, is rejected
// without reading past it (ASan checks the bound).
TEST(Decode, TruncatedFramesNeverReadPastTheCapture) {
  const struct {
    const char* name;
    Bytes frame;
    int32_t link;
  } frames[] = {
      {"ethernet v4 tagged", pw::Ethernet(0x0800, v4(), {0x8100}), 1},
      {"ethernet v6", pw::Ethernet(0x86DD, v6()), 1},
      {"ethernet type zero", pw::Ethernet(0x0000, cat({0, 0}, v4())), 1},
      {"cooked v4 tagged", pw::Sll(0x0800, v4(), {0x1234}), 113},
      {"cooked v6", pw::Sll(0x86DD, v6()), 113},
      {"null v4", pw::Null(2, v4()), 0},
      {"null v6", pw::Null(30, v6()), 0},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    // Every length from 0 up to one short of the full frame is tried, so cuts fall inside each
    // header and inside the payload.
    for (size_t n = 0; n < f.frame.size(); ++n) {
      const Bytes cut(f.frame.begin(), f.frame.begin() + ptrdiff_t(n));
      EXPECT_NE(decode(cut, f.link).code, kDecodeOk) << "prefix " << n;
      // A header that claims more than the buffer holds is bounded by the
      // buffer as well.
      EXPECT_NE(decode(cut, f.link, f.frame.size(), f.frame.size()).code, kDecodeOk);
    }
    // The full frame still decodes, so the failures above come from the cuts alone.
    EXPECT_EQ(decode(f.frame, f.link).code, kDecodeOk);
  }
}

TEST(Decode, NamesTable) {
  EXPECT_EQ(kDecodeResultNames[kDecodeOk], "ok");
  EXPECT_EQ(kDecodeResultNames[kDecodeShort], "short");
  EXPECT_EQ(kDecodeResultNames[kDecodeInv6], "inv6");
  EXPECT_EQ(kDecodeResultNames[kDecodeUnknown], "unknown");
}

TEST(TcpPacket, SaveCopiesOnceAndSurvivesTheCaptureBuffer) {
  Bytes buf = {'a', 'b', 'c'};
  TcpPacket p;
  p.Payload = std::span<const uint8_t>(buf.data(), buf.size());
  // The copy is marked saved while the source is not; overwriting the source buffer afterwards
  // shows the copy holds its own bytes.
  TcpPacket keep = SavedCopy(p);
  EXPECT_TRUE(keep.Saved);
  EXPECT_FALSE(p.Saved);
  buf.assign(3, 'X');
  EXPECT_EQ(payloadOf(keep), "abc");
  const uint8_t* data = keep.Payload.data();
  keep.Save();  // already saved: untouched
  EXPECT_EQ(keep.Payload.data(), data);
  TcpPacket copy = keep;  // shares the immutable buffer
  keep = TcpPacket{};
  EXPECT_EQ(payloadOf(copy), "abc");

  // Saving an empty payload still marks the record saved and leaves the payload empty.
  TcpPacket empty;
  empty.Save();
  EXPECT_TRUE(empty.Saved);
  EXPECT_TRUE(empty.Payload.empty());
}

TEST(Stat, String) {
  Stat s;
  s.Captured = 10;
  s.DecodeErr = {{"short", 2}, {"eth", 3}};
  s.Received = 9;
  s.Dropped = 1;
  s.IfDropped = 0;
  // The two decode error counts, 2 and 3, are expected to print as their sum, 5.
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 9\nDropped: 1\nIfDropped: 0");
}

}  // namespace
}  // namespace zq::agents::proto::pcap::pkt
