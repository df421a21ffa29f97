// Test support: a scripted client/server conversation fed through the
// capture layer's real per-connection reassembly into one
// MySQLConnectionState, with the query events it emits collected.
//
// Each Client()/Server() call is one TCP segment in that direction, with
// sequence and acknowledgement numbers as a real connection has them, so
// the handler sees the calls (OnReset, buffered re-offers) it sees live.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "agents/proto/mysql/connection_state.h"
#include "agents/proto/mysql/testing/packets.h"
#include "agents/proto/tcp/stream/reassembly.h"

namespace zq::agents::proto::mysql::testing {

class Conversation {
 public:
  explicit Conversation(DecoderSettings settings = {})
      : Conversation(DecoderContext::From(std::move(settings))) {}
  explicit Conversation(DecoderContext context) : events_(query::NewQueryEventQueue(4096)) {
    auto h = std::make_unique<MySQLConnectionState>(events_, std::move(context));
    state_ = h.get();
    r_.handler = std::move(h);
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
  size_t BufferedRequestSegments() const { return r_.request.packets.size(); }
  size_t BufferedResponseSegments() const { return r_.response.packets.size(); }
  MySQLConnectionState& state() { return *state_; }

  // One client segment; true when the decoder gave the connection up.
  bool Client(std::span<const uint8_t> bytes) { return push(bytes, true); }
  bool Server(std::span<const uint8_t> bytes) { return push(bytes, false); }
  // The end of the capture: buffered bytes are offered and state cleared.
  void End() {
    tcp::stream::pushFIN(r_);
    r_.handler->OnClear();
  }

  // Every event emitted so far (and not yet taken).
  std::vector<query::QueryEventPtr> Events() {
    std::vector<query::QueryEventPtr> out;
    while (auto e = events_->try_recv()) out.push_back(std::move(*e));
    return out;
  }

 private:
  bool push(std::span<const uint8_t> bytes, bool request) {
    auto owner = std::make_shared<Buf>(bytes.begin(), bytes.end());
    pcap::pkt::TcpPacket p;
    p.IsRequest = request;
    p.SrcAddr0 = request ? 0x0100007F : 0x0200007F;
    p.DstAddr0 = request ? 0x0200007F : 0x0100007F;
    p.Source = request ? 40000 : 3306;
    p.Dest = request ? 3306 : 40000;
    p.Seq = request ? clientSeq_ : serverSeq_;
    p.AckSeq = request ? serverSeq_ : clientSeq_;
    (request ? clientSeq_ : serverSeq_) += uint32_t(bytes.size());
    now_ += std::chrono::milliseconds(1);
    p.Timestamp = now_;
    p.AdoptPayload(owner, std::span<const uint8_t>(owner->data(), owner->size()));
    auto res = tcp::stream::pushPacket(r_, p, tcp::stream::kDefaultStreamLengthLimit);
    return res.done;
  }

  std::shared_ptr<query::QueryEventQueue> events_;
  tcp::stream::ReassemblyState r_;
  MySQLConnectionState* state_ = nullptr;
  tcp::stream::DecoderResponse last_{};
  uint32_t clientSeq_ = 1000, serverSeq_ = 5000;
  PacketTime now_ = PacketTime(std::chrono::seconds(1700000000));
};

}  // namespace zq::agents::proto::mysql::testing
