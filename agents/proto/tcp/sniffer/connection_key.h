// tcpConnectionKey: a client endpoint folded into 64 bits, the key of the
// connection table: the address fold shifted left by 16, OR the port.
//
// IPv4: the four wire bytes b0..b3 as b0 + b1*2^8 + b2*2^16 + b3*2^24, which
// is the decoder's address word itself. IPv6: ipv6hash48 of the 16 bytes.
// Distinct IPv6 endpoints can fold to one key; the table then treats them as
// one connection.
#pragma once

#include <cstdint>

#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "xnet/addr.h"

namespace zq::agents::proto::tcp::sniffer {

using tcpConnectionKey = uint64_t;

// Folds 16 address bytes into 48 bits, most significant byte first:
// a0^a6^a10, a1^a7^a11, a2^a8^a12, a3^a9^a13, a4^(a6+a7)^a14,
// a5^(a8+a9)^a15 (sums modulo 256).
inline uint64_t ipv6hash48(const uint8_t a[16]) {
  const uint8_t h[6] = {
      static_cast<uint8_t>(a[0] ^ a[6] ^ a[10]),
      static_cast<uint8_t>(a[1] ^ a[7] ^ a[11]),
      static_cast<uint8_t>(a[2] ^ a[8] ^ a[12]),
      static_cast<uint8_t>(a[3] ^ a[9] ^ a[13]),
      static_cast<uint8_t>(a[4] ^ static_cast<uint8_t>(a[6] + a[7]) ^ a[14]),
      static_cast<uint8_t>(a[5] ^ static_cast<uint8_t>(a[8] + a[9]) ^ a[15]),
  };
  uint64_t v = 0;
  for (uint8_t b : h) v = v << 8 | b;
  return v;
}

inline tcpConnectionKey KeyOfWords(bool ipv4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                                   uint16_t port) {
  if (ipv4) return static_cast<uint64_t>(w0) << 16 | port;
  const uint32_t w[4] = {w0, w1, w2, w3};
  uint8_t a[16];
  for (int k = 0; k < 16; k++) a[k] = static_cast<uint8_t>(w[k / 4] >> (8 * (k % 4)));
  return ipv6hash48(a) << 16 | port;
}

inline tcpConnectionKey SrcKey(const pcap::pkt::TcpPacket& p) {
  return KeyOfWords(p.IsIPv4, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source);
}
inline tcpConnectionKey DstKey(const pcap::pkt::TcpPacket& p) {
  return KeyOfWords(p.IsIPv4, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
}

// The key of an address and port. An IPv4-mapped IPv6 address folds as the
// IPv4 address in its last four bytes.
inline tcpConnectionKey KeyOfAddr(const xnet::IPPort& a) {
  const uint8_t* b = a.ip.b.data();
  if (a.ip.len == 4) {
    return KeyOfWords(true, uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                uint32_t(b[3]) << 24,
                      0, 0, 0, a.port);
  }
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; i++) mapped = b[i] == 0;
  if (mapped) {
    return KeyOfWords(true, uint32_t(b[12]) | uint32_t(b[13]) << 8 | uint32_t(b[14]) << 16 |
                                uint32_t(b[15]) << 24,
                      0, 0, 0, a.port);
  }
  return ipv6hash48(b) << 16 | a.port;
}

}  // namespace zq::agents::proto::tcp::sniffer
