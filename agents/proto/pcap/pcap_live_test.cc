// Live capture on the loopback device: needs CAP_NET_RAW (label "root").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agents/proto/pcap/pcap.h"

namespace zq::agents::proto::pcap {
namespace {

// A TCP listener on a loopback port chosen by the kernel.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    // The address was zero-initialized, so bind was asked for port zero and the kernel picked a
    // free one; getsockname reads back which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// Sets up a live handle in the order the binding requires: Create, then the setters, then
// Activate. A failed step is recorded as a test failure, but the handle is still returned.
std::unique_ptr<Pcap> openLo(int snaplen, int timeoutMs) {
  auto r = Pcap::Create("lo");
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_TRUE(r.pcap->SetBufferSize(1 << 20).ok());
  EXPECT_TRUE(r.pcap->SetSnaplen(snaplen).ok());
  EXPECT_TRUE(r.pcap->SetPromisc(false).ok());
  EXPECT_TRUE(r.pcap->SetTimeout(timeoutMs).ok());
  const auto st = r.pcap->Activate();
  EXPECT_TRUE(st.ok()) << st;
  return std::move(r.pcap);
}

TEST(PcapLive, SnaplenCutFramesAreCountedAsShort) {
  Listener l;
  // A snapshot length of 80 cuts every frame longer than 80 bytes. The 200-byte data segment
  // therefore arrives cut and is counted under kDecodeShort rather than passed to the callback.
  auto p = openLo(80, 50);
  // Filtering on this test's port keeps other loopback traffic out of the counts.
  ASSERT_TRUE(p->Setfilter("tcp port " + std::to_string(l.port)).ok());
  EXPECT_EQ(p->datalinkType, 1);  // loopback is Ethernet-framed on Linux
  std::thread client([&] {
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string big(200, 'q');
      (void)!write(c, big.data(), big.size());
    }
    close(c);
  });
  // The handshake and the FIN fit in 80 bytes; the data segment does not.
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls the atomic error counter from another thread. It breaks the loop once a short frame has
  // been counted, or after five seconds, so the test cannot hang.
  std::thread stopper([&] {
    while (p->ErrorCount(pkt::kDecodeShort) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    p->BreakLoop();
  });
  // A count of zero means the loop runs until broken; the callback returns false so it never asks
  // to stop.
  p->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
    ++seen;
    return false;
  });
  client.join();
  stopper.join();
  EXPECT_GE(seen, 1);
  auto st = p->Getstats();
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->DecodeErr.count("short"), 1u);
  EXPECT_GE(st->DecodeErr["short"], 1u);
  // Getstats reports decode errors by name and only lists codes whose count is nonzero.
  EXPECT_EQ(st->DecodeErr.size(), 1u);  // codes with no count are absent
  // Captured matches the binding's own frame count, which includes frames that were dropped for
  // decode errors.
  EXPECT_EQ(st->Captured, p->PacketCount());
  EXPECT_GE(st->Received, st->Captured);
  p->Close();
}

TEST(PcapLive, BreakingAnIdleLoopEndsIt) {
  // Port 1 should see no traffic, so only BreakLoop can end this loop; the five-second bound
  // checks that it ends promptly.
  auto p = openLo(256, 100);
  ASSERT_TRUE(p->Setfilter("tcp port 1").ok());
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p->BreakLoop();
  });
  const auto start = std::chrono::steady_clock::now();
  p->LoopWithCallbackAllocless(0, [](pkt::TcpPacket&) { return false; });
  breaker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  p->Close();
  // The shared Handle lets a break after Close find the handle gone instead of freed.
  p->BreakLoop();  // after close: nothing happens
}

TEST(PcapLive, ActivationStatusesFail) {
  auto r = Pcap::Create("zq-no-such-dev0");
  ASSERT_TRUE(r.err.ok());
  // Create accepts an unknown device name; the failure appears only at Activate, as the errnum
  // text with libpcap's no-such-device code.
  auto st = r.pcap->Activate();
  EXPECT_EQ(st.message(), "(errnum=" + std::to_string(PCAP_ERROR_NO_SUCH_DEVICE) + ")");
}

TEST(PcapLive, FindAllDevsListsLoopbackWithAddresses) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs.ok()) << devs.status();
  bool sawLo = false;
  for (const auto& d : *devs) {
    EXPECT_FALSE(d.Addresses.empty()) << d.Name;
    EXPECT_TRUE(d.Flags & kIfUp);
    // FindAllDevs drops devices without an IPv4 or IPv6 address, which excludes this one.
    EXPECT_NE(d.Name, "any");  // has no address
    if (d.Name == "lo") {
      sawLo = true;
      EXPECT_TRUE(d.Flags & kIfLoopback);
      EXPECT_EQ(d.HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
      bool v4 = false;
      for (const auto& a : d.Addresses) v4 |= a == std::vector<uint8_t>{127, 0, 0, 1};
      EXPECT_TRUE(v4);
    } else if (!(d.Flags & kIfLoopback)) {
      EXPECT_EQ(d.HardwareAddr, (std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    }
    for (const auto& a : d.Addresses) EXPECT_TRUE(a.size() == 4 || a.size() == 16);
  }
  EXPECT_TRUE(sawLo);
}

}  // namespace
}  // namespace zq::agents::proto::pcap
