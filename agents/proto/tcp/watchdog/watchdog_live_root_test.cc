// The watchdog beside a live capture, in a network namespace of the test's
// own: traffic on loopback keeps the capture's check-in Ok; a new address
// on the device changes what "0.0.0.0" stands for, and the next check
// breaks the live capture loop.
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/proto/tcp/sniffer/live_test_peer.h"
#include "agents/proto/tcp/watchdog/watchdog.h"

namespace zq::agents::proto::tcp::watchdog {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogLive, NewAddressOnTheDeviceEndsTheLiveCapture) {
  // Threads and children made from here on share the new namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("ip link set lo up"), 0);

  sniffer::testing::PingServer server;
  const std::string binding = "0.0.0.0:" + std::to_string(server.port());
  sniffer::Netdevice dev = sniffer::DenormalizeBindings(binding, false, true, "lo");
  ASSERT_EQ(dev.Binds.size(), 1u) << dev.String();
  sniffer::testing::Live live(dev);
  ASSERT_TRUE(live.sniffer);

  core::sync::ManualClock clock;
  checkin::Table table{clock};
  auto pcap = table.StartWithTimeout("Pcap", 0ns);
  auto quit = std::make_shared<core::sync::Event>();
  auto halt = std::make_shared<core::sync::Event>();
  std::atomic<int> checks{0}, exitStatus{-1};
  WatchdogEnv env;
  env.capture = live.sniffer->group;
  env.clock = &clock;
  env.exitProcess = [&](int status) { exitStatus = status; };
  env.checked = [&] { ++checks; };
  env.halt = halt;
  std::thread dog([&] { Watchdog({"lo"}, binding, false, quit, pcap, nullptr, env); });
  clock.WaitForTimers(1);

  auto minute = [&] {
    const int before = checks;
    clock.Advance(kWatchdogPeriod);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (checks == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  // Payload both ways, seen by the capture: the minute is Ok. Bounded
  // retries: the capture may start a little after the first exchange.
  for (int i = 0; i < 50 && table.Task("Pcap")->status != "OK"; ++i) {
    ASSERT_TRUE(sniffer::testing::Ping(server.port()));
    std::this_thread::sleep_for(50ms);
    minute();
  }
  EXPECT_EQ(table.Task("Pcap")->status, "OK");

  ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
  minute();
  live.Join();  // the watchdog broke the capture loop
  quit->Fire();
  clock.WaitForTimers(1);
  clock.Advance(kExitAfterMessage);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (exitStatus != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(exitStatus, 0);
  halt->Fire();
  dog.join();
}

}  // namespace
}  // namespace zq::agents::proto::tcp::watchdog
