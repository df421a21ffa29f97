#include "core/aggregator/paced_sender.h"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "core/aggregator/testing.h"
#include "tools/zq-aggregator-listen/wire_reader.h"

namespace zq::core::aggregator {
namespace {

using namespace std::chrono_literals;
using testing::RecordingClient;

constexpr uint32_t kSecond = 1'700'000'000;

// A sample of `points` points stamped `ts`; the first point's value tells
// samples apart in what the client received.
telemetry::Sample Sample(int id, size_t points, uint32_t ts = kSecond) {
  telemetry::Sample s{7, ts::Ts(ts), {}};
  for (size_t i = 0; i < points; ++i) {
    telemetry::AddPoint(s, absl::StrCat("m", i), i == 0 ? id : 0, telemetry::kGauge);
  }
  return s;
}

// The ids of the samples the client received, in order (one frame each).
std::vector<int> SentIds(const RecordingClient& client) {
  std::vector<int> ids;
  for (const std::string& w : client.writes()) {
    std::vector<tools::aggrlisten::Point> points;
    auto problem = tools::aggrlisten::ReadFrame(
        {reinterpret_cast<const uint8_t*>(w.data()), w.size()}, points);
    EXPECT_FALSE(problem) << *problem;
    for (const auto& p : points) {
      if (p.name == "m0") ids.push_back(static_cast<int>(p.value));
    }
  }
  return ids;
}

struct PacedTest : ::testing::Test {
  sync::ManualClock clock{sync::Clock::TimePoint(std::chrono::seconds(kSecond))};
  RecordingClient client{true};
  SenderCounters counters;
  PacedFrameSender pacer{client, counters, clock, ""};

  void At(std::chrono::nanoseconds intoSecond) {
    auto target = sync::Clock::TimePoint(std::chrono::seconds(kSecond)) + intoSecond;
    clock.Advance(target - clock.Now());
  }
};

TEST_F(PacedTest, TickAt87msReleasesUpToTheCap) {
  for (int i = 1; i <= 10; ++i) pacer.OnSample(Sample(i, 1));
  EXPECT_EQ(pacer.pending(), 10u);
  EXPECT_EQ(pacer.queued(), 10);
  EXPECT_TRUE(client.writes().empty());
  At(87ms);  // elapsed 58 ms: cap 6, due 8, target 6
  pacer.OnPaceTick();
  EXPECT_EQ(SentIds(client), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(pacer.sent(), 6);
  EXPECT_EQ(pacer.pending(), 4u);
}

TEST_F(PacedTest, AheadOfDueStillReleasesOne) {
  for (int i = 1; i <= 4; ++i) pacer.OnSample(Sample(i, 20));
  At(87ms);
  pacer.OnPaceTick();  // target 6: the first sample (20 points) is enough
  EXPECT_EQ(SentIds(client), (std::vector<int>{1}));
  At(116ms);  // due 12 - 20 < 0: still one
  pacer.OnPaceTick();
  EXPECT_EQ(SentIds(client), (std::vector<int>{1, 2}));
  EXPECT_EQ(pacer.sent(), 40);
}

TEST_F(PacedTest, TicksAtTheEdgesOfTheWindow) {
  for (int i = 1; i <= 5; ++i) pacer.OnSample(Sample(i, 10));
  At(29ms);  // not past the first tick: nothing
  pacer.OnPaceTick();
  EXPECT_TRUE(client.writes().empty());
  At(725ms);  // exactly 725 ms is no flush
  pacer.OnPaceTick();
  EXPECT_EQ(SentIds(client), (std::vector<int>{1}));
  At(725ms + 1ns);  // past it: everything
  pacer.OnPaceTick();
  EXPECT_EQ(SentIds(client), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pacer.pending(), 0u);
  EXPECT_EQ(pacer.sent(), 0);
  pacer.OnPaceTick();  // empty list: nothing
  EXPECT_EQ(client.writes().size(), 5u);
}

TEST_F(PacedTest, EarlierSecondGoesAtOnceAheadOfPending) {
  pacer.OnSample(Sample(1, 3));
  pacer.OnSample(Sample(2, 3, kSecond - 1));
  EXPECT_EQ(SentIds(client), (std::vector<int>{2}));
  EXPECT_EQ(pacer.pending(), 1u);
  EXPECT_EQ(pacer.queued(), 3);
  EXPECT_EQ(pacer.sent(), 0);
}

TEST_F(PacedTest, LaterSecondCountsAsCurrent) {
  pacer.OnSample(Sample(1, 3, kSecond + 5));
  EXPECT_TRUE(client.writes().empty());
  EXPECT_EQ(pacer.pending(), 1u);
}

TEST_F(PacedTest, SampleAt725msFlushesUpdatesTheAverageAndGoes) {
  pacer.OnSample(Sample(1, 10));
  pacer.OnSample(Sample(2, 20));
  At(725ms);
  pacer.OnSample(Sample(3, 5));
  EXPECT_EQ(SentIds(client), (std::vector<int>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(pacer.average(), (30 + 14 * 100.0) / 15);
  EXPECT_EQ(pacer.queued(), 0);
  EXPECT_EQ(pacer.pending(), 0u);
}

TEST_F(PacedTest, EmptySampleLateStillFlushesAndAverages) {
  pacer.OnSample(Sample(1, 10));
  At(900ms);
  pacer.OnSample(telemetry::Sample{7, ts::Ts(kSecond), {}});
  EXPECT_EQ(SentIds(client), (std::vector<int>{1}));
  EXPECT_DOUBLE_EQ(pacer.average(), (10 + 1400.0) / 15);
  EXPECT_EQ(client.writes().size(), 1u);  // the empty sample writes nothing
}

TEST_F(PacedTest, CapFollowsTheAverage) {
  // Average 100 -> cap 6; after a late second of 1000 points the average is
  // 160 and the cap (480 + 25) / 50 = 10.
  pacer.OnSample(Sample(0, 1000));
  At(800ms);
  pacer.OnSample(telemetry::Sample{7, ts::Ts(kSecond), {}});
  ASSERT_DOUBLE_EQ(pacer.average(), 160);
  clock.Advance(200ms);  // the next second, 0 ms in
  for (int i = 1; i <= 20; ++i) pacer.OnSample(Sample(i, 1, kSecond + 1));
  clock.Advance(725ms);  // elapsed 696 ms: due 153, cap 10
  pacer.OnPaceTick();
  // The 1000-point sample (in several frames), then ten of the twenty.
  EXPECT_EQ(SentIds(client), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(PacedTest, SelfMetricCountedInQueued) {
  PacedFrameSender named(client, counters, clock, "agents.x.metrics_sent.count");
  named.OnSample(Sample(1, 4));
  EXPECT_EQ(named.queued(), 5);
  named.Flush();
  std::vector<tools::aggrlisten::Point> points;
  for (const std::string& w : client.writes()) {
    tools::aggrlisten::ReadFrame({reinterpret_cast<const uint8_t*>(w.data()), w.size()}, points);
  }
  ASSERT_EQ(points.size(), 5u);
  bool found = false;
  for (const auto& p : points) {
    if (p.name == "agents.x.metrics_sent.count") {
      found = true;
      EXPECT_EQ(p.value, 4);
      EXPECT_EQ(p.type, 'c');
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zq::core::aggregator
