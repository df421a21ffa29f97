#include "agents/proto/mysql/session/compressed_reply.h"

#include "agents/proto/mysql/compressed.h"

namespace zq::agents::proto::mysql {
namespace {

using tcp::stream::DecoderResponse;
using tcp::stream::kSeekStart;

uint64_t HeldBytes(const tcpStream& s) {
  uint64_t n = 0;
  for (const auto& p : s.packets) n += p.Payload.size();
  return n;
}

// Byte offset of a reader position from its stream's start.
uint64_t BytesBefore(const TcpReader& r) {
  uint64_t n = r.PacketOffset();
  const auto& pk = r.Stream()->packets;
  for (uint32_t i = 0; i < r.Ix() && i < pk.size(); ++i) n += pk[i].Payload.size();
  return n;
}

}  // namespace

void CompressedReply::Drop() {
  carry_ = false;
  frames_.packets.clear();
  reader_ = TcpReader(&frames_);
  consumed_ = 0;
  active_ = false;
}

CompressedReply::Inflated CompressedReply::Inflate(TcpReader& capture, Inflater& inflater) {
  Inflated out;
  if (!active_) {
    Drop();
    active_ = true;
  }
  TcpReader cap = capture;
  if (consumed_ > 0 && !cap.Seek(int64_t(consumed_), kSeekStart).ok()) {
    // The stream no longer holds what was inflated: start the response over.
    Drop();
    active_ = true;
    out.restarted = true;
    cap = capture;
  }
  const uint64_t held = HeldBytes(frames_);
  uint64_t budget = held < kMaxInflatedPerMessage ? kMaxInflatedPerMessage - held : 0;
  ZWalk w = TakeCompressedFrames(cap, inflater, frames_, &budget, true);
  if (w.frames > 0) {
    // Release the capture packets whose bytes are all inflated now; what
    // is left starts inside the first remaining packet.
    cap.DropConsumedPackets();
    consumed_ = BytesBefore(cap);
  }
  out.overBound = w.code == kZNotCompressed && HeldBytes(frames_) >= kMaxInflatedPerMessage;
  return out;
}

void CompressedReply::Carry() {
  reader_.DropConsumedPackets();
  carry_ = true;
}

tcp::stream::Offset CompressedReply::ResumeCarried() {
  carry_ = false;
  return reader_.GetOffset();
}

DecoderResponse CompressedReply::KeepCarried(TcpReader& capture, DecoderResponse res) {
  if (!carry_ || res != DecoderResponse::kConsumed) return res;
  // The capture bytes go when the answer is kConsumed: frames not yet
  // inflated keep them.
  TcpReader cap = capture;
  if (consumed_ > 0 && !cap.Seek(int64_t(consumed_), kSeekStart).ok()) return res;
  if (cap.PayloadStats().readableBytes > 0) return DecoderResponse::kIncomplete;
  consumed_ = 0;
  return res;
}

}  // namespace zq::agents::proto::mysql
