// Many tasks share one client and one transport: requests run in parallel
// while the traffic counters are read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"

namespace zq::api_client {
namespace {

TEST(ClientConcurrency, ParallelRequestsAndStats) {
  tests::netpeers::ApiStandin api;
  ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api));
  auto client = NewClient("token");
  constexpr int kThreads = 4, kEach = 5;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)GetStats();
      (void)client->GetStats();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Event ev;
        ev.message = "worker " + std::to_string(t);
        if (!client->Events.Create(ev).error.ok()) ++failures;
        if (!client->Agents.CheckIn(7, "a", t, "v", 1, "s", 1, {}).error.ok()) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  Traffic t = client->GetStats();
  EXPECT_EQ(t.requests, static_cast<uint64_t>(2 * kThreads * kEach));
  EXPECT_EQ(api.Requests().size(), static_cast<size_t>(2 * kThreads * kEach));
  EXPECT_GT(t.byGroup.at("events"), 0u);
  EXPECT_GT(t.byGroup.at("hosts"), 0u);
}

}  // namespace
}  // namespace zq::api_client
