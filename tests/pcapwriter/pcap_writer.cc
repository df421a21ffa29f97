/*
 * Builds raw packets layer by layer and stores them in a classic pcap file. BuildTcp's bytes
 * become the payload of BuildIPv4 or BuildIPv6. That packet is wrapped by Ethernet, Sll or Null,
 * and the resulting frame goes into PcapFile records, which Serialize writes after a global
 * header. Header fields are big-endian (network order), while pcap headers are little-endian.
 * Length and offset fields are computed from the actual sizes unless a struct sets them to a value
 * of 0 or more, which lets tests write inconsistent headers.
 */
#include "tests/pcapwriter/pcap_writer.h"

#include <arpa/inet.h>

#include <cstdio>

namespace zq::tests::pcapwriter {
namespace {

void be16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void be32(Bytes& b, uint32_t v) {
  be16(b, uint16_t(v >> 16));
  be16(b, uint16_t(v));
}
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void le16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Pads with zero bytes to a multiple of 4: 3 option bytes become 4, and empty options stay empty.
Bytes padded(Bytes b) {
  while (b.size() % 4) b.push_back(0);
  return b;
}

}  // namespace

Bytes BuildTcp(const Tcp& t) {
  const Bytes opts = padded(t.options);
  Bytes b;
  be16(b, t.sport);
  be16(b, t.dport);
  be32(b, t.seq);
  be32(b, t.ack);
  // With 3 option bytes padded to 4, the offset is 5 + 1 = 6 words, a 24-byte header, so the byte
  // becomes 0x60. An override is used as is, even if it disagrees with the bytes written.
  const int words = t.dataOffsetWords >= 0 ? t.dataOffsetWords : int(5 + opts.size() / 4);
  // Data offset in the high nibble; the NS flag is the low bit of this byte.
  b.push_back(uint8_t(words << 4 | ((t.flags >> 8) & 1)));
  b.push_back(uint8_t(t.flags));
  be16(b, 0xFFFF);  // window
  be16(b, 0);       // checksum (not checked)
  be16(b, 0);       // urgent pointer
  b.insert(b.end(), opts.begin(), opts.end());
  b.insert(b.end(), t.payload.begin(), t.payload.end());
  return b;
}

Bytes BuildIPv4(const IPv4& ip, const Bytes& tcp) {
  const Bytes opts = padded(ip.options);
  const int words = ip.ihlWords >= 0 ? ip.ihlWords : int(5 + opts.size() / 4);
  // Without options, a 20-byte TCP header plus 5 payload bytes gives 20 + 25 = 45. The uint16_t
  // cast keeps only the low 16 bits of larger values.
  const size_t total = ip.totalLength >= 0 ? size_t(ip.totalLength) : 20 + opts.size() + tcp.size();
  Bytes b;
  // The & 0xF keeps an IHL override inside the low nibble so it cannot spill into the version
  // bits.
  b.push_back(uint8_t(ip.version << 4 | (words & 0xF)));
  b.push_back(0);
  be16(b, uint16_t(total));
  be16(b, 0x1234);  // id
  be16(b, 0x4000);  // don't fragment
  b.push_back(64);  // ttl
  b.push_back(ip.protocol);
  be16(b, 0);  // checksum (not checked)
  b.insert(b.end(), ip.src.begin(), ip.src.end());
  b.insert(b.end(), ip.dst.begin(), ip.dst.end());
  b.insert(b.end(), opts.begin(), opts.end());
  b.insert(b.end(), tcp.begin(), tcp.end());
  return b;
}

Bytes BuildIPv6(const IPv6& ip, const Bytes& tcp) {
  // The IPv6 payload length counts only the bytes after the fixed 40-byte header, so by default it
  // is just the TCP size.
  const size_t plen = ip.payloadLength >= 0 ? size_t(ip.payloadLength) : tcp.size();
  Bytes b;
  // The version sits in the top 4 bits, and the traffic class and flow label are left zero.
  be32(b, uint32_t(ip.version) << 28);
  be16(b, uint16_t(plen));
  b.push_back(ip.nextHeader);
  b.push_back(64);  // hop limit
  b.insert(b.end(), ip.src.begin(), ip.src.end());
  b.insert(b.end(), ip.dst.begin(), ip.dst.end());
  b.insert(b.end(), tcp.begin(), tcp.end());
  return b;
}

Bytes Ethernet(uint16_t etherType, const Bytes& net, const std::vector<uint16_t>& tagTpids) {
  // Destination and source MAC addresses come first, both with first byte 0x02 (locally
  // administered). Each tag adds a TPID and a TCI of 0x0064, which is VLAN 100 at priority 0.
  Bytes b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  for (uint16_t tpid : tagTpids) {
    be16(b, tpid);
    be16(b, 0x0064);  // VLAN 100
  }
  be16(b, etherType);
  b.insert(b.end(), net.begin(), net.end());
  return b;
}

Bytes Sll(uint16_t proto, const Bytes& net, const std::vector<uint16_t>& tagTpids) {
  Bytes b;
  // Packet type, hardware type, address length and an 8-byte address field (6 used, 2 zero) plus
  // the 2-byte protocol make up the 16-byte header when there are no tags.
  be16(b, 0);  // packet type: to us
  be16(b, 1);  // ARPHRD_ETHER
  be16(b, 6);  // address length
  for (uint8_t x : {2, 0, 0, 0, 0, 1, 0, 0}) b.push_back(x);
  // libpcap's cooked header keeps VLAN tags after the link address; the
  // protocol field that follows them names the network layer.
  for (uint16_t tpid : tagTpids) {
    be16(b, tpid);
    be16(b, 0x0064);
  }
  be16(b, proto);
  b.insert(b.end(), net.begin(), net.end());
  return b;
}

Bytes Null(uint32_t family, const Bytes& net) {
  Bytes b;
  b.reserve(4 + net.size());
  le32(b, family);
  b.insert(b.end(), net.begin(), net.end());
  return b;
}

std::array<uint8_t, 16> V6(const std::string& text) {
  std::array<uint8_t, 16> a{};
  // If inet_pton fails, the array stays zero, which is ::.
  inet_pton(AF_INET6, text.c_str(), a.data());
  return a;
}

void PcapFile::Add(const Bytes& frame, uint32_t sec, uint32_t usec) {
  // The original length equals the captured length; AddRecord is the way to make them differ.
  records_.push_back({sec, usec, frame, uint32_t(frame.size())});
}

void PcapFile::AddRecord(const Record& r) { records_.push_back(r); }

Bytes PcapFile::Serialize() const {
  Bytes b;
  // The classic pcap magic number, written little-endian, followed by version 2.4, which readers
  // take as microsecond time stamps.
  le32(b, 0xa1b2c3d4);
  le16(b, 2);
  le16(b, 4);
  le32(b, 0);  // time zone
  le32(b, 0);  // accuracy
  le32(b, snaplen_);
  le32(b, linkType_);
  for (const auto& r : records_) {
    le32(b, r.sec);
    le32(b, r.usec);
    // The captured length always comes from the frame bytes. Neither it nor the frame is checked
    // against snaplen_.
    le32(b, uint32_t(r.frame.size()));
    le32(b, r.wireLen);
    b.insert(b.end(), r.frame.begin(), r.frame.end());
  }
  return b;
}

bool PcapFile::WriteTo(const std::string& path) const {
  const Bytes b = Serialize();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose is checked too, because buffered data is flushed there and can fail.
  return std::fclose(f) == 0 && ok;
}

}  // namespace zq::tests::pcapwriter
