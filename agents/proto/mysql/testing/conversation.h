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
#include <vector>

#include "agents/proto/mysql/connection_state.h"
#include "agents/proto/tcp/stream/reassembly.h"

namespace zq::agents::proto::mysql::testing {

using Buf = std::vector<uint8_t>;

// A MySQL packet: 3-byte length, sequence id, payload.
inline Buf Pkt(const Buf& payload, uint8_t seq = 0) {
  Buf p = {uint8_t(payload.size()), uint8_t(payload.size() >> 8), uint8_t(payload.size() >> 16), seq};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Buf Text(std::string_view s) { return Buf(s.begin(), s.end()); }
inline Buf Z(std::string_view s) {
  Buf b = Text(s);
  b.push_back(0);
  return b;
}
inline Buf Le(uint64_t v, int n) {
  Buf b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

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
  MySQLConnectionState& state() { return *state_; }

  // One client segment; true when the decoder gave the connection up.
  bool Client(const Buf& bytes) { return push(bytes, true); }
  bool Server(const Buf& bytes) { return push(bytes, false); }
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
  bool push(const Buf& bytes, bool request) {
    auto owner = std::make_shared<Buf>(bytes);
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
