#include "agents/proto/mysql/session/packet_skipper.h"

#include <algorithm>

#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

using tcp::stream::kSeekCurrent;

void PacketSkipper::Packets(uint64_t packets) {
  Clear();
  packets_ = packets;
}

void PacketSkipper::Inside(uint32_t left, bool split, uint64_t packets) {
  Clear();
  left_ = left;
  split_ = split;
  packets_ = packets;
}

void PacketSkipper::Collect(std::string* into, size_t max) {
  collect_ = into;
  collectMax_ = max;
}

bool PacketSkipper::Step(tcp::stream::TcpReader& r) {
  for (;;) {
    if (!inHeader_) {
      if (left_ != 0) {
        const uint32_t n = std::min(left_, r.PayloadStats().readableBytes);
        if (n == 0) return false;
        if (collect_ != nullptr && collect_->size() < collectMax_) {
          const size_t take = std::min<size_t>(n, collectMax_ - collect_->size());
          const size_t at = collect_->size();
          collect_->resize(at + take);
          r.Peek(std::span(reinterpret_cast<uint8_t*>(collect_->data() + at), take));
        }
        r.Seek(n, kSeekCurrent);
        left_ -= n;
        if (left_ != 0) return false;
      }
      // The current piece is over: the next header belongs to the same
      // payload (split) or to the next packet to step over. Which one
      // stays known while the header's bytes are still to come, also when
      // none of them has come yet (a piece that ends with its segment).
      if (!split_) {
        if (packets_ == 0) return true;
        --packets_;
      }
      inHeader_ = true;
    }
    while (have_ < sizeof hdr_) {
      auto b = r.ReadByte();
      if (!b) return false;
      hdr_[have_++] = *b;
    }
    have_ = 0;
    inHeader_ = false;
    left_ = HeaderPayloadLen(hdr_);
    split_ = left_ == kSplitPieceLen;
  }
}

}  // namespace zq::agents::proto::mysql
