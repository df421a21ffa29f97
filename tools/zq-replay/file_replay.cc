/*
 * Replays a capture file through the MySQL decoder, sending each decoded query event into the
 * given queue. Replay builds a tcpdump sniffer over the file, with a handler factory whose sink is
 * that queue. It swaps the sniffer's packet handle for CountingGenerator, so each packet its loop
 * delivers adds one to stats->packets. It then applies the requested sync mode and worker pool and
 * runs the sniffer.
 */
#include "tools/zq-replay/file_replay.h"

#include "agents/proto/tcp/sniffer/packet_generator.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "agents/proto/mysql/session/connection_state.h"

namespace zq::tools::replay {
namespace {

namespace sniffer = agents::proto::tcp::sniffer;

// Forwards to the sniffer's libpcap handle, counting the packets its loop
// hands to the dispatcher (the statistics of a capture file cannot be read
// back from libpcap).
class CountingGenerator final : public sniffer::TcpPacketGenerator {
 public:
  CountingGenerator(std::shared_ptr<sniffer::TcpPacketGenerator> inner, uint64_t* captured)
      : inner_(std::move(inner)), captured_(captured) {}
  void BreakLoop() override { inner_->BreakLoop(); }
  void Close() override { inner_->Close(); }
  int Datalink() override { return inner_->Datalink(); }
  absl::StatusOr<agents::proto::pcap::pkt::Stat> GetStats() override { return inner_->GetStats(); }
  // Wraps the callback so the count rises before each packet reaches the dispatcher; the
  // callback's result is returned unchanged.
  void LoopWithCallbackAllocless(int count, Callback callback) override {
    inner_->LoopWithCallbackAllocless(count, [this, cb = std::move(callback)](agents::proto::pcap::pkt::TcpPacket& p) {
      ++*captured_;
      return cb(p);
    });
  }
  absl::Status LoopError() override { return inner_->LoopError(); }
  absl::StatusOr<uint32_t> Setfilter(const std::string& filter) override { return inner_->Setfilter(filter); }

 private:
  std::shared_ptr<sniffer::TcpPacketGenerator> inner_;
  uint64_t* captured_;
};

}  // namespace

absl::Status Replay(const std::string& file, const std::string& binds,
                    const agents::proto::mysql::DecoderSettings& settings,
                    std::shared_ptr<agents::proto::query::QueryEventQueue> events, ReplayStats* stats,
                    const ReplayMode& mode) {
  sniffer::CaptureSettings s;
  // Capture switches to IPv6 only when the bind list contains '['.
  s.ipv6 = binds.find('[') != std::string::npos;
  auto factory = agents::proto::mysql::MySQLHandlerFactory(
      std::make_shared<agents::proto::mysql::QueueSink>(std::move(events)),
      agents::proto::mysql::DecoderContext::From(settings), "");
  auto sn = sniffer::NewTcpDumpSniffer(file, binds, s, nullptr, std::move(factory));
  // A sniffer that cannot be built is reported through its status, and nothing is replayed.
  if (!sn.ok()) return sn.status();
  (*sn)->handle = std::make_shared<CountingGenerator>((*sn)->handle, &stats->packets);
  (*sn)->syncMode = mode.mode;
  (*sn)->workerPool = mode.pool;
  // The sniffer's end waits for its workers.
  return (*sn)->Run(1 << 20);
}

}  // namespace zq::tools::replay
