// NewPacketAllocless: one captured frame -> one TcpPacket, without
// allocating.
//
// Contract:
// - Link types 0 (null/loopback), 1 (Ethernet, any number of VLAN tags) and
//   113 (Linux cooked capture); IPv4 and IPv6 (no extension headers); TCP.
// - The frame is untrusted: nothing is read beyond
//   min(header.caplen, frame.size()). A frame whose headers or IP length
//   field reach past the captured bytes is rejected with the code of the
//   layer that does not fit.
// - On kDecodeOk the record's fields are set (IsRequest and Saved are left
//   untouched) and Payload views `frame`; on any other code the record's
//   contents are unspecified.
// - Never logs, never throws; the result code is the only report.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::pcap::pkt {

enum DecodeResult : uint8_t {
  kDecodeOk = 0,
  kDecodeLong = 1,      // captured length greater than the wire length
  kDecodeShort = 2,     // frame cut by the snapshot length
  kDecodeSll = 3,       // cooked frame that is neither IP nor a VLAN tag
  kDecodeEth = 4,       // Ethernet type neither IP nor a VLAN tag
  kDecodeBsd = 5,       // null/loopback family neither IPv4 nor IPv6
  kDecodeUnkDlt = 6,    // link type other than 0, 1 and 113
  kDecodeInvIP4 = 7,    // not IPv4 carrying TCP, or IP header below 20 bytes
  kDecodeInvTcp4 = 8,   // TCP header below 20 bytes (IPv4)
  kDecodeInv4 = 9,      // IPv4 total length smaller than both headers
  kDecodeInvIP6 = 10,   // not IPv6 with next header TCP
  kDecodeInvTcp6 = 11,  // TCP header below 20 bytes (IPv6)
  kDecodeInv6 = 12,     // IPv6 payload length smaller than the TCP header
  kDecodeUnknown = 13,  // never produced by the decoder
};

inline constexpr int kDecodeResultCount = 14;

// Counter names, indexed by result code.
inline constexpr std::string_view kDecodeResultNames[kDecodeResultCount] = {
    "ok",     "long",    "short", "sll",  "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

inline constexpr int32_t kLinkTypeNull = 0;
inline constexpr int32_t kLinkTypeEthernet = 1;
inline constexpr int32_t kLinkTypeLinuxSll = 113;

uint8_t NewPacketAllocless(const struct pcap_pkthdr& header, std::span<const uint8_t> frame,
                           int32_t linkType, TcpPacket& packet);

}  // namespace zq::agents::proto::pcap::pkt
