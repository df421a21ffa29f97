// Live capture as root on "lo" and "any" with real TCP traffic on loopback.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/live_test_peer.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using testing::Live;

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
    live.sniffer->group->BreakLoops();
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
  auto group = std::make_shared<CaptureGroup>();  // the sniffers of one agent
  Live lo(Device("lo", server.port()), group);
  Live any(Device("any", server.port()), group);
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

// A raw-IP device (tun) opens, but the decoder reads none of its frames:
// refused with what it is and what to capture on instead, never a capture
// that silently sees nothing. The device lives in a network namespace of
// this test's own thread.
TEST(LiveSniffer, RawIpDeviceIsRefused) {
  std::string error;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq req{};
    std::strncpy(req.ifr_name, "zqtun0", IFNAMSIZ - 1);
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (tun < 0 || ::ioctl(tun, TUNSETIFF, &req) != 0) {
      error = std::string("tun: ") + std::strerror(errno);
      return;
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    req.ifr_flags = IFF_UP;
    EXPECT_EQ(::ioctl(sock, SIOCSIFFLAGS, &req), 0) << std::strerror(errno);
    Netdevice dev;
    dev.Name = "zqtun0";
    dev.Binds = {*xnet::getIPandPort("10.77.0.1:3306", false)};
    CaptureSettings s;
    s.bufferSize = 1 << 20;
    s.snapLen = 65535;
    SnifferOrError sn = NewTcpConnectionSniffer(dev, s, nullptr, nullptr);
    error = sn.ok() ? "opened" : std::string(sn.status().message());
    ::close(sock);
    ::close(tun);
  }).join();
  EXPECT_NE(error.find("device zqtun0 has link type RAW (12); supported link types: NULL (0), EN10MB (1), "
                       "LINUX_SLL (113); capture on device \"any\""),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer
