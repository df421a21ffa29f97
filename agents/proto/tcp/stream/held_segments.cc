#include "agents/proto/tcp/stream/held_segments.h"

#include <algorithm>

namespace zq::agents::proto::tcp::stream {

using pcap::pkt::TcpPacket;

void HeldSegments::Hold(const TcpPacket& p) {
  const auto first = packets_.begin() + ptrdiff_t(head_);
  auto it = std::lower_bound(first, packets_.end(), p.Seq,
                             [](const TcpPacket& q, uint32_t seq) { return SeqBefore(q.Seq, seq); });
  if (it != packets_.end() && it->Seq == p.Seq) {
    if (!SeqBefore(SeqEnd(*it), SeqEnd(p))) return;  // a repeat of what is held
    // The longer one replaces it.
    bytes_ -= it->Payload.size();
    *it = pcap::pkt::SavedCopy(p);
    bytes_ += p.Payload.size();
    return;
  }
  if (empty()) {
    packets_.clear();
    head_ = 0;
    it = packets_.begin();
    since_ = p.Timestamp;
  }
  packets_.insert(it, pcap::pkt::SavedCopy(p));
  ++count_;
  bytes_ += p.Payload.size();
}

TcpPacket HeldSegments::PopFront() {
  TcpPacket p = std::move(packets_[head_]);
  packets_[head_] = TcpPacket();  // lets the payload buffer go now
  ++head_;
  --count_;
  bytes_ -= p.Payload.size();
  if (empty()) Clear();
  return p;
}

void HeldSegments::Clear() {
  packets_.clear();
  head_ = 0;
  count_ = 0;
  bytes_ = 0;
}

}  // namespace zq::agents::proto::tcp::stream
