// Test support: a scripted client/server conversation fed through the
// capture layer's real per-connection reassembly into one
// MySQLConnectionState, with the query events it emits collected.
//
// Each Client()/Server() call is one TCP segment in that direction, with
// sequence and acknowledgement numbers as a real connection has them, so
// the handler sees the calls (OnReset, buffered re-offers) it sees live.
// Next() and Push() build and hand on segments separately, for the
// reorderings, repeats and losses of a real network.
#pragma once

#include <chrono>
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/packets.h"
#include "agents/proto/tcp/stream/reassembly.h"

namespace zq::agents::proto::mysql::testing {

class Conversation {
 public:
  // logins: where refused logins go (null: dropped).
  explicit Conversation(DecoderSettings settings = {}, std::shared_ptr<LoginFailureQueue> logins = nullptr)
      : Conversation(DecoderContext::From(std::move(settings)), std::move(logins)) {}
  explicit Conversation(DecoderContext context, std::shared_ptr<LoginFailureQueue> logins = nullptr)
      : events_(query::NewQueryEventQueue(4096)) {
    auto h = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(events_, std::move(logins)),
                                                    std::move(context));
    state_ = h.get();
    r_.setHandler(std::move(h));
    // The client's SYN, as a live capture sees it first.
    pcap::pkt::TcpPacket syn;
    syn.IsRequest = true;
    syn.Seq = clientSeq_ - 1;
    syn.Flags = pcap::pkt::kFlagSYN;
    syn.Timestamp = now_;
    tcp::stream::pushPacket(r_, syn, tcp::stream::kDefaultStreamLengthLimit);
  }

  tcp::stream::DecoderResponse last() const { return last_; }
  // Segments the reassembly holds for the message in flight, per direction.
  size_t BufferedRequestSegments() const { return r_.request().packets.size(); }
  size_t BufferedResponseSegments() const { return r_.response().packets.size(); }
  MySQLConnectionState& state() { return *state_; }
  // The stream-length limit of the reassembly (segments per message).
  int64_t streamLimit = tcp::stream::kDefaultStreamLengthLimit;

  // One client segment; true when the decoder gave the connection up.
  bool Client(std::span<const uint8_t> bytes) { return Push(Next(bytes, true)).done; }
  bool Server(std::span<const uint8_t> bytes) { return Push(Next(bytes, false)).done; }
  // The end of the capture: buffered bytes are offered and state cleared.
  void End() {
    if (ended_) return;
    ended_ = true;
    tcp::stream::pushClose(r_);
    r_.handler()->OnClear();
  }
  bool ended() const { return ended_; }

  // The next segment of a direction, as the conversation stands, built but
  // not handed on: tests hand built segments on out of order, twice, or in
  // pieces (Slice). `ack` replaces the acknowledgement of everything the
  // other side sent (a segment sent before the peer's last bytes arrived).
  pcap::pkt::TcpPacket Next(std::span<const uint8_t> bytes, bool request, uint16_t flags = 0,
                            std::optional<uint32_t> ack = std::nullopt) {
    auto owner = std::make_shared<Buf>(bytes.begin(), bytes.end());
    pcap::pkt::TcpPacket p;
    p.IsRequest = request;
    p.SrcAddr0 = request ? 0x0100007F : 0x0200007F;
    p.DstAddr0 = request ? 0x0200007F : 0x0100007F;
    p.Source = request ? 40000 : 3306;
    p.Dest = request ? 3306 : 40000;
    p.Flags = uint16_t(pcap::pkt::kFlagACK | flags);
    p.Seq = request ? clientSeq_ : serverSeq_;
    p.AckSeq = ack ? *ack : request ? serverSeq_ : clientSeq_;
    (request ? clientSeq_ : serverSeq_) += uint32_t(bytes.size()) + ((flags & pcap::pkt::kFlagFIN) ? 1 : 0);
    now_ += std::chrono::milliseconds(1);
    p.Timestamp = now_;
    p.AdoptPayload(owner, std::span<const uint8_t>(owner->data(), owner->size()));
    return p;
  }
  // Bytes [from, from + n) of a built segment, as a segment of its own
  // (the FIN stays with the last bytes).
  static pcap::pkt::TcpPacket Slice(const pcap::pkt::TcpPacket& p, size_t from, size_t n) {
    pcap::pkt::TcpPacket s = p;
    n = std::min(n, p.Payload.size() - from);
    s.Seq = p.Seq + uint32_t(from);
    s.Payload = p.Payload.subspan(from, n);
    if (from + n < p.Payload.size()) s.Flags = uint16_t(s.Flags & ~pcap::pkt::kFlagFIN);
    return s;
  }
  // Hands a segment on as the connection table does: a FIN reached in
  // sequence ends the connection. The capture time is the one Next() gave.
  tcp::stream::PushResult Push(const pcap::pkt::TcpPacket& p) {
    if (ended_) return {};
    const auto res = tcp::stream::pushPacket(r_, p, streamLimit);
    if (res.closed && !res.done) End();
    return res;
  }
  uint32_t clientSeq() const { return clientSeq_; }
  uint32_t serverSeq() const { return serverSeq_; }

  // Every event emitted so far (and not yet taken).
  std::vector<query::QueryEventPtr> Events() {
    std::vector<query::QueryEventPtr> out;
    while (auto e = events_->try_recv()) out.push_back(std::move(*e));
    return out;
  }

 private:
  std::shared_ptr<query::QueryEventQueue> events_;
  tcp::stream::ReassemblyState r_;
  MySQLConnectionState* state_ = nullptr;
  tcp::stream::DecoderResponse last_{};
  uint32_t clientSeq_ = 1000, serverSeq_ = 5000;
  bool ended_ = false;
  PacketTime now_ = PacketTime(std::chrono::seconds(1700000000));
};

}  // namespace zq::agents::proto::mysql::testing
