// Pipelined requests: a client may write its next requests before the
// server has answered the one in flight, in the same segment or in later
// ones. The server answers them in order, so each queued request becomes
// the cycle when the response before its own has ended.
#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/session/request_queue.h"

namespace zq::agents::proto::mysql {
namespace {

using TS = MySQLTransactionState;

// The TCP sequence number at a capture reader's position.
uint32_t SeqAt(const TcpReader& r) {
  const auto& pk = r.Stream()->packets;
  if (r.Ix() < pk.size()) return pk[r.Ix()].Seq + r.PacketOffset();
  return pk.empty() ? 0 : pk.back().Seq + uint32_t(pk.back().Payload.size());
}

}  // namespace

// ---- the queue ----

bool RequestQueue::Continues(const TcpReader& r) const {
  if (r.Stream() == nullptr || r.Ix() >= r.Stream()->packets.size()) return false;
  return r.Stream()->packets[r.Ix()].Seq + r.PacketOffset() == nextSeq_;
}

bool RequestQueue::Append(TcpReader& r, uint32_t endSeq, PacketTime ts) {
  const uint32_t n = r.PayloadStats().readableBytes;
  uint64_t held = 0;
  for (const auto& p : bytes_.packets) held += p.Payload.size();
  if (held - offset_ + n > kMaxBytes) return false;
  std::vector<uint8_t> bytes(n);
  r.Read(bytes);
  tcp::stream::AppendData(bytes_, std::move(bytes));
  bytes_.packets.back().Timestamp = ts;
  nextSeq_ = endSeq;
  return true;
}

TcpReader RequestQueue::Front() {
  TcpReader r(&bytes_);
  r.SetOffset({0, offset_});
  return r;
}

bool RequestQueue::Release(TcpReader& r) {
  const uint32_t dropped = r.DropConsumedPackets();
  if (dropped == 0 && r.PacketOffset() == offset_) return false;  // undecodable: no progress
  offset_ = r.PacketOffset();
  if (offset_ >= bytes_.packets.front().Payload.size()) {
    bytes_.packets.erase(bytes_.packets.begin());
    offset_ = 0;
  }
  return true;
}

void RequestQueue::Clear() {
  bytes_.packets.clear();
  offset_ = 0;
  nextSeq_ = 0;
}

// ---- the session's side ----

void MySQLConnectionState::queuePipelined(TcpReader& r) {
  if (r.Stream() == nullptr || r.PayloadStats().readableBytes == 0) return;
  if (!protocol_.compressed()) {
    const PacketTime ts = r.Stream()->packets[r.Ix()].Timestamp;
    const uint32_t seq = SeqAt(r);
    queueBytes(r, seq, seq + r.PayloadStats().readableBytes, ts);
    return;
  }
  // Compressed: the reader is the capture itself (requests written while
  // one is in flight) or the inflated frames of the current request.
  if (r.Stream() == zRequestFrames_) {
    queueBytes(r, zRequestStart_, zRequestEnd_, zRequestTime_);
    return;
  }
  queueCompressed(r);
}

DecoderResponse MySQLConnectionState::queueCompressed(TcpReader& r) {
  if (r.Stream() == nullptr || r.PayloadStats().readableBytes == 0) return DecoderResponse::kConsumed;
  const PacketTime ts = r.Stream()->packets[r.Ix()].Timestamp;
  const uint32_t start = SeqAt(r);
  tcpStream frames;
  TcpReader t = r;
  // Whole frames come at the latest with the rest of the message.
  if (ExtractCompressedPacket(t, inflater_, &frames, true) != kZWhole) return DecoderResponse::kIncomplete;
  TcpReader z(&frames);
  queueBytes(z, start, SeqAt(t), ts);
  r = t;
  return DecoderResponse::kConsumed;
}

void MySQLConnectionState::queueBytes(TcpReader& r, uint32_t seq, uint32_t endSeq, PacketTime ts) {
  const uint32_t n = r.PayloadStats().readableBytes;
  if (n == 0) return;
  if (!queue_.Follows(seq)) dropPipelined();
  if (!queue_.Append(r, endSeq, ts)) {
    Debugln("pipelined requests over", RequestQueue::kMaxBytes, "bytes, dropping", n);
  }
}

bool MySQLConnectionState::startPipelined() {
  for (int i = 0; i < kMaxPipelineTurns && !queue_.Empty(); ++i) {
    TcpReader r = queue_.Front();
    if (r.PayloadStats().readableBytes == 0) break;
    // No request is empty: the queued bytes are not what they seemed.
    uint8_t h[kPacketHeaderLen];
    if (r.Peek(h).ok() && HeaderPayloadLen(h) == 0) break;
    resetConnection();
    DecoderResponse res;
    {
      RequestQueue::DecodeMark mark(queue_);
      res = request(queue_.FrontTime(), r);
    }
    if (res == DecoderResponse::kIncomplete) {
      // Cut short: it stays queued until the rest of it comes.
      resetConnection();
      return false;
    }
    if (!queue_.Release(r)) break;
    if (res == DecoderResponse::kStopTracking) break;
    if (state == TS::kRequestComplete) return true;
  }
  dropPipelined();
  return false;
}

void MySQLConnectionState::dropPipelined() {
  if (zReply_.Carrying()) dropCompressedResponse();  // no queued request is left for them
  queue_.Clear();
}

}  // namespace zq::agents::proto::mysql
