/*
 * Turns one captured frame into a TcpPacket without allocating. NewPacketAllocless checks the pcap
 * lengths and stamps the capture time. It then walks the link-layer header, skipping any VLAN
 * tags, to find the network header and whether it is IPv4 or IPv6, and hands the remaining bytes
 * to decodeIPv4 or decodeIPv6. Those check the IP and TCP headers against the bytes available,
 * fill addresses, ports, sequence numbers and flags (through tcpFields), and set Payload as a view
 * into the frame itself. Each failure returns the code of the layer that did not fit, and by then
 * the record may already be partly written.
 */
#include "agents/proto/pcap/pkt/decode.h"

namespace zq::agents::proto::pcap::pkt {
namespace {

// Big-endian reads of protocol fields; the caller must already know that 2 or 4 bytes are inside
// the capture.
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// Wire bytes kept in wire order: byte k in bits 8k..8k+7.
inline uint32_t wire32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
inline bool isVlanTag(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

// Ports, sequence numbers and flags are common to both IP versions; the
// caller has checked that 20 TCP bytes are captured.
inline void tcpFields(const uint8_t* tcp, TcpPacket& p) {
  p.Source = be16(tcp);
  p.Dest = be16(tcp + 2);
  p.Seq = be32(tcp + 4);
  p.AckSeq = be32(tcp + 8);
  // The mask keeps the low nine bits of the offset/flags word and drops the data-offset nibble and
  // the reserved bits, so 0x1FF means every flag, the ninth included.
  p.Flags = be16(tcp + 12) & 0x1FF;
}

uint8_t decodeIPv4(const uint8_t* ip, size_t avail, TcpPacket& p) {
  if (avail < 20) return kDecodeInvIP4;
  if ((ip[0] >> 4) != 4 || ip[9] != 6) return kDecodeInvIP4;
  // Addresses are stored before the length checks, so a frame rejected further on still leaves
  // them filled.
  p.DstAddr0 = wire32(ip + 16);
  p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
  p.SrcAddr0 = wire32(ip + 12);
  p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
  // The header length is counted in 32-bit words: a field of 7 gives 28 bytes and puts the TCP
  // header at offset 28.
  const size_t ipLen = size_t(ip[0] & 0x0F) * 4;
  if (ipLen < 20) return kDecodeInvIP4;
  // This makes sure the 20 fixed TCP bytes, tcp[12] included, lie inside the capture before any of
  // them is read.
  if (avail < ipLen + 20) return kDecodeInvTcp4;
  const uint8_t* tcp = ip + ipLen;
  const size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if (tcpLen < 20) return kDecodeInvTcp4;
  tcpFields(tcp, p);
  const size_t total = be16(ip + 2);
  // The IP length decides the payload (Ethernet padding excluded); it must
  // cover both headers and stay within what was captured.
  if (total < ipLen + tcpLen || total > avail) return kDecodeInv4;
  // Example: ipLen 20, tcpLen 24 and total 49 give HeaderLen 44 and a 5-byte payload that starts
  // right after the TCP options.
  p.HeaderLen = uint16_t(ipLen + tcpLen);
  p.Payload = std::span<const uint8_t>(tcp + tcpLen, total - ipLen - tcpLen);
  return kDecodeOk;
}

uint8_t decodeIPv6(const uint8_t* ip, size_t avail, TcpPacket& p) {
  if (avail < 40) return kDecodeInvIP6;
  if ((ip[0] >> 4) != 6 || ip[6] != 6) return kDecodeInvIP6;
  p.SrcAddr0 = wire32(ip + 8);
  p.SrcAddr1 = wire32(ip + 12);
  p.SrcAddr2 = wire32(ip + 16);
  p.SrcAddr3 = wire32(ip + 20);
  p.DstAddr0 = wire32(ip + 24);
  p.DstAddr1 = wire32(ip + 28);
  p.DstAddr2 = wire32(ip + 32);
  p.DstAddr3 = wire32(ip + 36);
  // 60 is the fixed 40-byte IPv6 header plus the minimum TCP header; the addresses are already
  // written when this check rejects.
  if (avail < 60) return kDecodeInvTcp6;
  const uint8_t* tcp = ip + 40;
  const size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if (tcpLen < 20) return kDecodeInvTcp6;
  tcpFields(tcp, p);
  const size_t payloadLen = be16(ip + 4);
  // payloadLen counts everything after the 40-byte header, and avail - 40 cannot underflow because
  // avail is at least 60 here. Example: avail 65 with a 20-byte TCP header allows at most 25, so
  // 26 is rejected.
  if (payloadLen < tcpLen || payloadLen > avail - 40) return kDecodeInv6;
  p.HeaderLen = uint16_t(tcpLen + 40);
  p.Payload = std::span<const uint8_t>(tcp + tcpLen, payloadLen - tcpLen);
  return kDecodeOk;
}

}  // namespace

uint8_t NewPacketAllocless(const struct pcap_pkthdr& header, std::span<const uint8_t> frame,
                           int32_t linkType, TcpPacket& p) {
  // Example: a cooked frame of 61 captured bytes reported with len 45 passes. Len 46 fails, and so
  // does an Ethernet frame with the same 16-byte gap.
  if (header.caplen != header.len) {
    // libpcap's cooked capture can report the wire length without its own
    // 16-byte pseudo header.
    const bool cookedExtra = linkType == kLinkTypeLinuxSll && header.caplen == uint64_t(header.len) + 16;
    if (!cookedExtra) return header.caplen < header.len ? kDecodeShort : kDecodeLong;
  }

  // Capture time; computed modulo 2^64 so hostile headers cannot overflow.
  const uint64_t ns = uint64_t(header.ts.tv_sec) * 1000000000u + uint64_t(header.ts.tv_usec) * 1000u;
  // The sum wraps in unsigned arithmetic and is then taken as signed; tv_sec 1 and tv_usec 2 give
  // 1000002000 ns.
  p.Timestamp = PacketTime(std::chrono::nanoseconds(int64_t(ns)));
  // The link branches below clear this only when they find IPv6, so it has to start true.
  p.IsIPv4 = true;

  const uint8_t* f = frame.data();
  // Bounding by both lengths keeps a header that claims more than the buffer holds from driving
  // reads past the span.
  const size_t n = frame.size() < header.caplen ? frame.size() : size_t(header.caplen);
  size_t start = 0;  // moves by 4 per VLAN tag skipped
  size_t net = 0;    // network header offset

  switch (linkType) {
    case kLinkTypeLinuxSll:
      for (;;) {
        // Each pass needs the whole 16-byte header as shifted by the tags so far, because the
        // protocol field is its last two bytes.
        if (start + 16 > n) return kDecodeSll;
        const uint16_t proto = be16(f + start + 14);
        if (proto == kEtherIPv4) {
          net = start + 16;
          break;
        }
        if (proto == kEtherIPv6) {
          p.IsIPv4 = false;
          net = start + 16;
          break;
        }
        if (isVlanTag(proto)) {
          // Shifting by 4 makes the next read land on the tag's own type field, so stacked tags
          // unwind one per pass.
          start += 4;
          continue;
        }
        // An unnamed 4-byte tag: skip it only when IP follows.
        if (start + 20 > n) return kDecodeSll;
        // The unnamed tag is skipped only if the field 4 bytes further on is an IP type.
        const uint16_t next = be16(f + start + 18);
        if (next != kEtherIPv4 && next != kEtherIPv6) return kDecodeSll;
        start += 4;
      }
      break;
    case kLinkTypeEthernet:
      for (;;) {
        if (start + 14 > n) return kDecodeEth;
        const uint16_t type = be16(f + start + 12);
        if (type == kEtherIPv4) {
          net = start + 14;
          break;
        }
        // Type zero puts the network header two bytes later, at start + 16. On a short capture
        // that offset can lie past n, and the check after the switch catches it.
        if (type == 0x0000) {
          net = start + 16;
          break;
        }
        if (type == kEtherIPv6) {
          p.IsIPv4 = false;
          net = start + 14;
          break;
        }
        if (!isVlanTag(type)) return kDecodeEth;
        start += 4;
      }
      break;
    case kLinkTypeNull: {
      if (n < 4) return kDecodeBsd;
      // The family is read with its first byte lowest. 2 selects IPv4, and 24, 28 and 30 select
      // IPv6.
      const uint32_t family = wire32(f);
      if (family == 2) {
        net = 4;
      } else if (family == 24 || family == 28 || family == 30) {
        p.IsIPv4 = false;
        net = 4;
      } else {
        return kDecodeBsd;
      }
      break;
    }
    default:
      return kDecodeUnkDlt;
  }

  // Only the Ethernet type-zero branch can reach here with net past n, for example on a 15-byte
  // capture. The error is charged to the IP version already chosen.
  if (net > n) return p.IsIPv4 ? kDecodeInvIP4 : kDecodeInvIP6;
  return p.IsIPv4 ? decodeIPv4(f + net, n - net, p) : decodeIPv6(f + net, n - net, p);
}

}  // namespace zq::agents::proto::pcap::pkt
