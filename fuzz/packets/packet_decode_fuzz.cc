// Fuzzes the packet decoder. Input: one byte choosing the link type, one
// byte choosing how the header's lengths relate to the captured bytes, then
// the frame. The frame sits in a buffer of exactly its size, so any read
// past the capture is caught by ASan.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agents/proto/pcap/pkt/decode.h"

using zq::agents::proto::pcap::pkt::NewPacketAllocless;
using zq::agents::proto::pcap::pkt::TcpPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int32_t kLinks[] = {0, 1, 113, 228};
  const int32_t link = kLinks[data[0] % 4];
  const uint8_t lenMode = data[1];
  const size_t n = size - 2;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(frame.get(), data + 2, n);

  pcap_pkthdr h{};
  h.ts.tv_sec = lenMode;
  h.ts.tv_usec = 999999;
  h.caplen = uint32_t(n);
  switch (lenMode % 4) {
    case 0: h.len = uint32_t(n); break;
    case 1: h.len = uint32_t(n) > 16 ? uint32_t(n) - 16 : 0; break;  // cooked extra
    case 2: h.len = uint32_t(n) + lenMode; break;                    // cut frame
    default:
      // A header that claims more captured bytes than the buffer holds.
      h.caplen = uint32_t(n) + lenMode;
      h.len = h.caplen;
  }
  TcpPacket p;
  const uint8_t code =
      NewPacketAllocless(h, std::span<const uint8_t>(frame.get(), n), link, p);
  if (code >= 13) abort();
  if (code == 0 && !p.Payload.empty()) {
    if (p.Payload.data() < frame.get() || p.Payload.data() + p.Payload.size() > frame.get() + n) abort();
    volatile uint8_t sink = p.Payload.back();
    (void)sink;
  }
  if (code == 0) (void)p.GetSrc(), (void)p.GetDst();
  return 0;
}
