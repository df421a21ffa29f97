// Pipelined requests: a client may write its next requests before the
// server has answered the one in flight, in the same segment or in later
// ones. The server answers them in order, so each queued request becomes
// the cycle when the response before its own has ended.
#include "agents/proto/mysql/connection_state.h"
#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {
namespace {

using TS = MySQLTransactionState;

uint64_t QueuedBytes(const tcpStream& s, uint32_t consumed) {
  uint64_t n = 0;
  for (const auto& p : s.packets) n += p.Payload.size();
  return n - consumed;
}

// Marks a decode of queued bytes for the time of one call.
struct QueuedDecode {
  explicit QueuedDecode(bool& flag) : flag_(flag) { flag_ = true; }
  ~QueuedDecode() { flag_ = false; }
  bool& flag_;
};

}  // namespace

bool MySQLConnectionState::continuesPipeline(const TcpReader& r) const {
  if (r.Stream() == nullptr || r.Ix() >= r.Stream()->packets.size()) return false;
  return r.Stream()->packets[r.Ix()].Seq + r.PacketOffset() == pipelineNextSeq_;
}

namespace {

// The TCP sequence number at a capture reader's position.
uint32_t SeqAt(const TcpReader& r) {
  const auto& pk = r.Stream()->packets;
  if (r.Ix() < pk.size()) return pk[r.Ix()].Seq + r.PacketOffset();
  return pk.empty() ? 0 : pk.back().Seq + uint32_t(pk.back().Payload.size());
}

}  // namespace

void MySQLConnectionState::queuePipelined(TcpReader& r) {
  if (r.Stream() == nullptr || r.PayloadStats().readableBytes == 0) return;
  if (protocol != MySQLProtocol::kCompressed) {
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
  if (ExtractCompressedPacket(t, inflater_, &frames) != kZWhole) return DecoderResponse::kIncomplete;
  TcpReader z(&frames);
  queueBytes(z, start, SeqAt(t), ts);
  r = t;
  return DecoderResponse::kConsumed;
}

void MySQLConnectionState::queueBytes(TcpReader& r, uint32_t seq, uint32_t endSeq, PacketTime ts) {
  const uint32_t n = r.PayloadStats().readableBytes;
  if (n == 0) return;
  if (!pipeline_.packets.empty() && seq != pipelineNextSeq_) dropPipelined();
  if (QueuedBytes(pipeline_, pipelineOffset_) + n > kMaxPipelinedBytes) {
    Debugln("pipelined requests over", kMaxPipelinedBytes, "bytes, dropping", n);
    return;
  }
  std::vector<uint8_t> bytes(n);
  r.Read(bytes);
  tcp::stream::AppendData(pipeline_, std::move(bytes));
  pipeline_.packets.back().Timestamp = ts;
  pipelineNextSeq_ = endSeq;
}

bool MySQLConnectionState::startPipelined() {
  for (int i = 0; i < kMaxPipelineTurns && !pipeline_.packets.empty(); ++i) {
    TcpReader r(&pipeline_);
    r.SetOffset({0, pipelineOffset_});
    if (r.PayloadStats().readableBytes == 0) break;
    // No request is empty: the queued bytes are not what they seemed.
    uint8_t h[kPacketHeaderLen];
    if (r.Peek(h).ok() && HeaderPayloadLen(h) == 0) break;
    resetConnection();
    DecoderResponse res;
    {
      QueuedDecode mark(pipelinedDecode_);
      res = request(pipeline_.packets.front().Timestamp, r);
    }
    if (res == DecoderResponse::kIncomplete) {
      // Cut short: it stays queued until the rest of it comes.
      resetConnection();
      return false;
    }
    const uint32_t dropped = r.DropConsumedPackets();
    if (dropped == 0 && r.PacketOffset() == pipelineOffset_) break;  // undecodable: no progress
    pipelineOffset_ = r.PacketOffset();
    if (pipelineOffset_ >= pipeline_.packets.front().Payload.size()) {
      pipeline_.packets.erase(pipeline_.packets.begin());
      pipelineOffset_ = 0;
    }
    if (res == DecoderResponse::kStopTracking) break;
    if (state == TS::kRequestComplete) return true;
  }
  dropPipelined();
  return false;
}

void MySQLConnectionState::dropPipelined() {
  if (zCarry_) dropCompressedResponse();  // no queued request is left for them
  pipeline_.packets.clear();
  pipelineOffset_ = 0;
  pipelineNextSeq_ = 0;
}

}  // namespace zq::agents::proto::mysql
