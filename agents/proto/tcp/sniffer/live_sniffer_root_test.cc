// Live capture as root on "lo" and "any" with real TCP traffic on loopback.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/live_test_peer.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using tests::recording::RecordingHandler;

struct Live {
  std::shared_ptr<std::vector<std::string>> transcript = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ConnectionEventQueue> events = std::make_shared<ConnectionEventQueue>(1000);
  std::shared_ptr<SynLatencyQueue> latency = std::make_shared<SynLatencyQueue>(1000);
  std::unique_ptr<TcpConnectionSniffer> sniffer;
  std::thread loop;
  std::map<int, int> seen;

  explicit Live(const Netdevice& dev) {
    CaptureSettings s;
    s.bufferSize = 4 << 20;
    s.snapLen = 65535;
    s.timeoutMs = 0;  // raised to the platform minimum
    auto t = transcript;
    SnifferOrError sn = NewTcpConnectionSniffer(dev, s, latency, [t] {
      auto h = std::make_unique<RecordingHandler>(t);
      h->policy = [](bool, TcpReader&) { return DecoderResponse::kConsumed; };
      return h;
    });
    EXPECT_TRUE(sn.ok()) << sn.status();
    if (!sn.ok()) return;
    sniffer = std::move(*sn);
    sniffer->ConnectionEvent = events;
    loop = std::thread([this] { EXPECT_TRUE(sniffer->Run(100).ok()); });
  }
  // Waits until n connections were closed (bounded).
  void AwaitCloses(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen[4] + seen[5] < n && std::chrono::steady_clock::now() < deadline) {
      if (auto e = events->recv_for(std::chrono::milliseconds(50))) seen[int(*e)]++;
    }
  }
  void Join() {
    if (loop.joinable()) loop.join();
  }
};

Netdevice Device(const std::string& name, uint16_t port) {
  return DenormalizeBindings("127.0.0.1:" + std::to_string(port), false, true, name);
}

TEST(LiveSniffer, LoopbackAndAnyWithRealTraffic) {
  testing::PingServer server;
  for (const char* name : {"lo", "any"}) {
    SCOPED_TRACE(name);
    Netdevice dev = Device(name, server.port());
    ASSERT_EQ(dev.Binds.size(), 1u) << dev.String();
    Live live(dev);
    ASSERT_TRUE(live.sniffer);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::Ping(server.port()));
    live.AwaitCloses(3);
    nukeAllSniffers();
    live.Join();
    EXPECT_EQ(live.seen[1], 3) << "each connection opened by its SYN";
    EXPECT_GE(live.seen[4] + live.seen[5], 3);
    size_t pings = 0;
    for (const auto& l : *live.transcript) pings += l.find("\"ping\"") != std::string::npos;
    EXPECT_GE(pings, 3u);
    size_t latencies = 0;
    while (live.latency->try_recv()) latencies++;
    // The server answers only after the request: no greeting, no latency.
    EXPECT_EQ(latencies, 0u);
  }
}

TEST(LiveSniffer, TwoSniffersOnTwoDevicesEndTogether) {
  testing::PingServer server;
  Live lo(Device("lo", server.port()));
  Live any(Device("any", server.port()));
  ASSERT_TRUE(lo.sniffer && any.sniffer);
  ASSERT_TRUE(testing::Ping(server.port()));
  lo.AwaitCloses(1);
  any.AwaitCloses(1);
  EXPECT_EQ(lo.seen[1], 1);
  EXPECT_EQ(any.seen[1], 1);
  // Ending one capture loop ends the other.
  lo.sniffer->handle->BreakLoop();
  lo.Join();
  any.Join();
  EXPECT_FALSE(any.sniffer->handle) << "the other loop ended and closed its handle";
}

TEST(LiveSniffer, OpenErrors) {
  Netdevice dev;
  dev.Name = "zq-no-such-dev";
  dev.Binds = {*xnet::getIPandPort("127.0.0.1:3306", false)};
  CaptureSettings s;
  s.bufferSize = 1 << 20;
  s.snapLen = 65535;
  SnifferOrError sn = NewTcpConnectionSniffer(dev, s, nullptr, nullptr);
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(std::string(sn.status().message()).rfind("Openlive(zq-no-such-dev) failed: ", 0), 0u)
      << sn.status();
  s.bufferSize = -1;
  dev.Name = "lo";
  sn = NewTcpConnectionSniffer(dev, s, nullptr, nullptr);
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(std::string(sn.status().message()), "Openlive(lo) failed: negative buffer size");
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer
