/*
 * Tests GetApiTraffic with an injected traffic source. One test checks the points of three ticks;
 * the other checks that a full sample queue holds the task back.
 */
#include "agents/common/reporting/api_traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace zq::agents::reporting {
namespace {

using core::sync::Chan;
using core::sync::Clock;
using core::telemetry::Sample;

TEST(GetApiTrafficTest, PointsPerTick) {
  // There is room for all three samples, so the task, run on this thread, never waits.
  auto stats = std::make_shared<Chan<Sample>>(8);
  auto ticks = std::make_shared<Chan<Clock::TimePoint>>(8);
  std::vector<api_client::Traffic> traffic = {
      {3, 1000, {{"Queries", 600}, {"check-in", 400}}},
      {3, 1000, {{"Queries", 600}, {"check-in", 400}}},  // nothing new
      {5, 1500, {{"Queries", 1100}, {"check-in", 400}}},
  };
  size_t calls = 0;
  int oks = 0;
  // All ticks are queued and the queue is closed first, so GetApiTraffic drains them and returns
  // here.
  for (int i = 0; i < 3; ++i) ticks->send(Clock::TimePoint(std::chrono::seconds(1'700'000'000 + i)));
  ticks->close();
  GetApiTraffic(stats, 42, "zq-mysql-query", ticks, TaskReport{.ok = [&] { ++oks; }, .exit = {}, .fault = {}},
                [&] { return traffic[calls++]; });
  EXPECT_EQ(oks, 3);
  ASSERT_EQ(stats->size(), 3u);

  // Maps each point's name to its value and type letter, checking that the key matches the point's
  // own name.
  auto points = [](const Sample& s) {
    std::map<std::string, std::pair<double, char>> m;
    for (const auto& [k, v] : s.Points) {
      EXPECT_EQ(k, v.Name);
      m[k] = {v.Value, static_cast<char>(v.Type)};
    }
    return m;
  };
  using M = std::map<std::string, std::pair<double, char>>;
  Sample first = *stats->try_recv();
  EXPECT_EQ(first.Host, 42u);
  EXPECT_EQ(first.Timestamp.sec, 1'700'000'000u);
  // On the first tick the increases equal the totals, and names are scrubbed, for example
  // "check-in" to "check_in".
  EXPECT_EQ(points(first), (M{{"agents.zq_mysql_query.api.total.req_count", {3, 'd'}},
                              {"agents.zq_mysql_query.api.total.bytes_sent", {1000, 'd'}},
                              {"agents.all.api.total.bytes_sent", {1000, 'c'}},
                              {"agents.all.api.total.req_count", {3, 'c'}},
                              {"agents.zq_mysql_query.api.queries.bytes_sent", {600, 'd'}},
                              {"agents.zq_mysql_query.api.check_in.bytes_sent", {400, 'd'}}}));
  Sample second = *stats->try_recv();
  EXPECT_EQ(second.Timestamp.sec, 1'700'000'001u);
  // Unchanged totals give no 'c' points.
  EXPECT_EQ(points(second), (M{{"agents.zq_mysql_query.api.total.req_count", {3, 'd'}},
                               {"agents.zq_mysql_query.api.total.bytes_sent", {1000, 'd'}},
                               {"agents.zq_mysql_query.api.queries.bytes_sent", {600, 'd'}},
                               {"agents.zq_mysql_query.api.check_in.bytes_sent", {400, 'd'}}}));
  Sample third = *stats->try_recv();
  // The values are 1500 - 1000 and 5 - 3.
  EXPECT_EQ(points(third)["agents.all.api.total.bytes_sent"], std::make_pair(500.0, 'c'));
  EXPECT_EQ(points(third)["agents.all.api.total.req_count"], std::make_pair(2.0, 'c'));
}

// A full queue makes the task wait; it neither drops the sample nor
// reports Ok before the sample is queued.
TEST(GetApiTrafficTest, WaitsForRoom) {
  auto stats = std::make_shared<Chan<Sample>>(1);
  // Fills the only slot, so the task's send must wait.
  stats->send(Sample{});
  auto ticks = std::make_shared<Chan<Clock::TimePoint>>(1);
  std::atomic<int> oks{0};
  std::thread task([&] {
    GetApiTraffic(stats, 1, "a", ticks, TaskReport{.ok = [&] { ++oks; }, .exit = {}, .fault = {}},
                  [] { return api_client::Traffic{1, 1, {}}; });
  });
  ticks->send(Clock::TimePoint(std::chrono::seconds(5)));
  // Gives the task time to reach its send; no Ok yet means it is still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(oks.load(), 0);
  // Taking the filler out frees the slot for the task's sample.
  stats->recv();
  Sample s = *stats->recv();
  EXPECT_EQ(s.Timestamp.sec, 5u);
  // Closing the tick queue ends the loop, so the thread can be joined.
  ticks->close();
  task.join();
  EXPECT_EQ(oks.load(), 1);
}

}  // namespace
}  // namespace zq::agents::reporting
