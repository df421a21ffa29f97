// TcpPacketGenerator: a sniffer's packet source. Its one production form
// forwards to a libpcap handle; tests may feed packets directly.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pcap/pkt/stat.h"

namespace zq::agents::proto::tcp::sniffer {

class TcpPacketGenerator {
 public:
  using Callback = pcap::Pcap::LoopCallback;
  virtual ~TcpPacketGenerator() = default;
  // May be called from any task, also after Close.
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  virtual absl::StatusOr<pcap::pkt::Stat> GetStats() = 0;
  // Runs on the calling task until broken, failed or at the end of a file.
  virtual void LoopWithCallbackAllocless(int count, Callback callback) = 0;
  // Why the last loop ended early; OK after an end of file or a break.
  virtual absl::Status LoopError() { return absl::OkStatus(); }
  virtual absl::StatusOr<uint32_t> Setfilter(const std::string& filter) = 0;
};

class LibpcapTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<pcap::Pcap> p) : pcap_(std::move(p)) {}
  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int Datalink() override { return pcap_->Datalink(); }
  absl::StatusOr<pcap::pkt::Stat> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallbackAllocless(int count, Callback callback) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  absl::Status LoopError() override { return pcap_->LoopError(); }
  absl::StatusOr<uint32_t> Setfilter(const std::string& filter) override {
    return pcap_->Setfilter(filter);
  }
  pcap::Pcap& Pcap() { return *pcap_; }

 private:
  std::unique_ptr<pcap::Pcap> pcap_;
};

}  // namespace zq::agents::proto::tcp::sniffer
