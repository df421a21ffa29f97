/*
 * Opens the capture with libpcap and decodes records in order until one has both SYN and ACK; that
 * packet's source becomes the binding. Records that fail to decode are skipped, and reading stops
 * at the end of the file or when pcap_next_ex gives anything but 1.
 */
#include "bench/replay/binding.h"

#include <pcap/pcap.h>

#include <span>

#include "agents/proto/pcap/pkt/decode.h"

namespace zq::bench::replay {

namespace pkt = agents::proto::pcap::pkt;

absl::StatusOr<std::string> BindingFromCapture(const std::string& file) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  // libpcap's own error text becomes the status message.
  if (!p) return absl::NotFoundError(err);
  const int link = pcap_datalink(p);
  pkt::TcpPacket tp;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  std::string binding;
  while (binding.empty() && pcap_next_ex(p, &h, &data) == 1) {
    if (pkt::NewPacketAllocless(*h, std::span<const uint8_t>(data, h->caplen), link, tp) != pkt::kDecodeOk) {
      continue;
    }
    if (tp.Has(pkt::kFlagSYN) && tp.Has(pkt::kFlagACK)) binding = tp.GetSrc();
  }
  pcap_close(p);
  if (binding.empty()) return absl::NotFoundError("no SYN+ACK in " + file);
  return binding;
}

}  // namespace zq::bench::replay
