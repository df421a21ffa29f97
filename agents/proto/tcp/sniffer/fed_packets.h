// Test support: a packet source the test feeds one segment at a time, and
// a builder of segments between clients 10.0.0.7:PORT and the server
// 10.0.0.1:3306. Feed returns once the dispatcher has handled the segment,
// so a test can interleave segments with hints and disposals.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "core/sync/chan.h"

namespace zq::agents::proto::tcp::sniffer::testing {

class FedPackets : public TcpPacketGenerator {
 public:
  void BreakLoop() override { in_->close(); }
  void Close() override {}
  int Datalink() override { return 1; }
  absl::StatusOr<pcap::pkt::Stat> GetStats() override { return pcap::pkt::Stat{}; }
  void LoopWithCallbackAllocless(int, Callback cb) override {
    started_->close();
    while (auto p = in_->recv()) {
      cb(*p);
      done_->send(true);
    }
  }
  absl::StatusOr<uint32_t> Setfilter(const std::string&) override { return 1u; }

  // Waits until the loop runs (bounded by the caller's own test time-out).
  void AwaitLoop() { started_->recv(); }
  // Hands one segment to the loop and waits until it was dispatched; false
  // when the loop has ended.
  bool Feed(const pcap::pkt::TcpPacket& p) { return in_->send(p) && done_->recv().has_value(); }
  // Ends the loop.
  void End() { in_->close(); }

 private:
  std::shared_ptr<core::sync::Chan<pcap::pkt::TcpPacket>> in_ = std::make_shared<core::sync::Chan<pcap::pkt::TcpPacket>>(0);
  std::shared_ptr<core::sync::Chan<bool>> done_ = std::make_shared<core::sync::Chan<bool>>(1);
  std::shared_ptr<core::sync::Chan<bool>> started_ = std::make_shared<core::sync::Chan<bool>>(0);
};

inline constexpr uint32_t Word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Segments between 10.0.0.7:port and 10.0.0.1:3306; payloads live as long
// as the builder.
struct Segments {
  std::vector<std::shared_ptr<std::string>> payloads;
  int64_t clock_ns = 1'700'000'000'000'000'000;

  pcap::pkt::TcpPacket Seg(bool toServer, uint16_t clientPort, uint16_t flags, uint32_t seq, uint32_t ack,
                           const std::string& data = "") {
    pcap::pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = toServer ? Word(10, 0, 0, 7) : Word(10, 0, 0, 1);
    p.DstAddr0 = toServer ? Word(10, 0, 0, 1) : Word(10, 0, 0, 7);
    p.Source = toServer ? clientPort : 3306;
    p.Dest = toServer ? 3306 : clientPort;
    p.Flags = flags;
    p.Seq = seq;
    p.AckSeq = ack;
    p.HeaderLen = 40;
    clock_ns += 1000;
    p.Timestamp = pcap::pkt::PacketTime(std::chrono::nanoseconds(clock_ns));
    if (!data.empty()) {
      payloads.push_back(std::make_shared<std::string>(data));
      p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payloads.back()->data()), data.size());
    }
    return p;
  }
  pcap::pkt::TcpPacket Req(uint16_t port, uint32_t seq, uint32_t ack, const std::string& d) {
    return Seg(true, port, pcap::pkt::kFlagACK | pcap::pkt::kFlagPSH, seq, ack, d);
  }
  pcap::pkt::TcpPacket Resp(uint16_t port, uint32_t seq, uint32_t ack, const std::string& d) {
    return Seg(false, port, pcap::pkt::kFlagACK | pcap::pkt::kFlagPSH, seq, ack, d);
  }
};

// "10.0.0.7:port", the endpoint text of a client of Segments.
inline std::string Client(uint16_t port) { return "10.0.0.7:" + std::to_string(port); }

}  // namespace zq::agents::proto::tcp::sniffer::testing
