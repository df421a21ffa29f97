#include "agents/proto/pcap/pkt/tcp_packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "agents/proto/pcap/pkt/payload_pool.h"

namespace zq::agents::proto::pcap::pkt {
namespace {

void putWord(uint8_t* out, uint32_t w) {
  out[0] = uint8_t(w);
  out[1] = uint8_t(w >> 8);
  out[2] = uint8_t(w >> 16);
  out[3] = uint8_t(w >> 24);
}

std::string endpoint(bool v4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
  uint8_t addr[16];
  putWord(addr, a0);
  putWord(addr + 4, a1);
  putWord(addr + 8, a2);
  putWord(addr + 12, a3);
  char text[INET6_ADDRSTRLEN + 16];
  inet_ntop(v4 ? AF_INET : AF_INET6, addr, text, sizeof text);
  // Appended in order rather than "[" + std::string(text): gcc 12 at -O3
  // takes that insert at the front for an overlapping copy (-Wrestrict).
  std::string out;
  if (!v4) out += '[';
  out += text;
  out += v4 ? ":" : "]:";
  out += std::to_string(port);
  return out;
}

}  // namespace

void TcpPacket::Save() {
  if (Saved) return;
  const size_t n = Payload.size();
  // Pooled: a buffered segment costs no allocation once the pool is warm.
  std::shared_ptr<uint8_t> buf = ThreadPayloadPool().Take(n);
  if (n > 0) std::memcpy(buf.get(), Payload.data(), n);
  Payload = std::span<const uint8_t>(buf.get(), n);
  owner_ = std::move(buf);
  Saved = true;
}

void TcpPacket::AdoptPayload(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
  owner_ = std::move(owner);
  Payload = bytes;
  Saved = true;
}

void TcpPacket::DropPayload() {
  Payload = {};
  owner_.reset();
}

std::string TcpPacket::GetSrc() const {
  return endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

TcpPacket SavedCopy(const TcpPacket& p) {
  TcpPacket c = p;
  c.Save();
  return c;
}

}  // namespace zq::agents::proto::pcap::pkt
