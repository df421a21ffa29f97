#include "agents/queryagent/samples_digests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <vector>

#include "agents/queryagent/ratedetector/detector.h"
#include "agents/queryagent/testing.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"

namespace zq::agents::queryagent {
namespace {

using namespace testing;

std::string M(const std::string& s) { return "agents.zq_mysql_query." + s; }

class FakeLevel final : public proto::mysql::digestlevel::DigestLevel {
 public:
  explicit FakeLevel(int levels) : levels_(levels) {}
  bool Increase() override {
    ++calls;
    if (level >= levels_) return false;
    ++level;
    return true;
  }
  void Reset() override { level = 0; }
  std::atomic<int> calls{0};
  int level = 0;

 private:
  int levels_;
};

struct Fixture {
  explicit Fixture(int levels = 1) : level(levels) {
    io.states = std::make_shared<SampleStateQueue>(64);
    io.ticks = std::make_shared<TickQueue>(1);
    io.stats = std::make_shared<StatsQueue>(400);
    io.level = &level;
    io.clock = &clock;
    settings.task.hostId = 7;
    settings.maxAvgDigestRate = 1;
  }
  void Start() {
    task.emplace([this] { TrackSamplesDigests(io, settings, totals); });
  }
  void Code(uint8_t c) {
    io.states->send(static_cast<SampleDigestState>(c));
    ASSERT_TRUE(WaitDrained(*io.states));
  }
  core::telemetry::Sample Tick() {
    io.ticks->send(clock.Now());
    auto s = NextSample(*io.stats);
    EXPECT_TRUE(s);
    return s.value_or(core::telemetry::Sample{});
  }
  // One new family a second for `seconds` seconds.
  void NewFamilies(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      Code(6);
      clock.Advance(1s);
    }
  }
  void Stop() {
    io.states->close();
    task.reset();
  }

  FakeLevel level;
  core::sync::ManualClock clock;
  DigestTrackingIO io;
  DigestTrackingSettings settings;
  SampleDigestTotals totals;
  std::optional<TaskThread> task;
};

TEST(TrackSamplesDigests, TotalsPerCodeAndUnknownCodes) {
  Fixture f;
  f.Start();
  auto s = f.Tick();  // a tick with no outcomes still sends every total
  for (const char* name : {"samples_sent.tput", "samples_failedsend.tput", "samples_audit.tput",
                           "samples_important.tput", "samples_ratelimited.tput", "samples_dropped.tput",
                           "digests_sent.tput", "digests_discarded.tput"}) {
    EXPECT_EQ(Value(s, M(name)), 0.0) << name;
    EXPECT_EQ(Type(s, M(name)), core::telemetry::kRunningTotal) << name;
  }
  EXPECT_EQ(Value(s, M("digests.avg_tput")), 0.0);
  EXPECT_EQ(Type(s, M("digests.avg_tput")), core::telemetry::kGauge);
  EXPECT_FALSE(Value(s, M("digests.high_rate")));
  EXPECT_EQ(s.Points.size(), 9u);

  for (uint8_t c : {0, 1, 2, 3, 4, 5, 6, 7, 6, 0, 9}) f.Code(c);
  s = f.Tick();
  EXPECT_EQ(Value(s, M("samples_sent.tput")), 2.0);
  EXPECT_EQ(Value(s, M("digests_sent.tput")), 2.0);
  EXPECT_EQ(Value(s, M("digests_discarded.tput")), 1.0);
  EXPECT_EQ(Value(s, M("samples_dropped.tput")), 1.0) << "code 9 counts nowhere";
  s = f.Tick();
  EXPECT_EQ(Value(s, M("samples_sent.tput")), 2.0) << "totals since start, never reset";
  f.Stop();
}

// Codes handed over in batches count as the same codes one by one: every
// code of a batch feeds the detector at one time, and a second whose codes
// bring no new family still counts as an active one of the average.
TEST(TrackSamplesDigests, BatchesOfCodesFeedTheAverage) {
  Fixture f;
  f.settings.maxAvgDigestRate = 100;  // far above: Rate is the plain average
  f.Start();
  // To the start of a 90-second bucket.
  const auto intoBucket = std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count() %
                          ratedetector::Detector::kBucketWidth;
  f.clock.Advance(std::chrono::seconds(ratedetector::Detector::kBucketWidth - intoBucket));
  auto send = [&](std::vector<SampleDigestState> codes) {
    f.io.states->send_many(codes);
    ASSERT_TRUE(WaitDrained(*f.io.states));
  };
  using S = SampleDigestState;
  for (int second = 0; second < ratedetector::Detector::kBucketWidth; ++second) {
    if (second % 2 == 0) {
      send({S::kDigestSent, S::kDigestSent, S::kSampleDropped, S::kSampleSent, S::kDigestSent, S::kDigestSent});
    } else {
      send({S::kSampleSent, S::kSampleDropped});
    }
    f.clock.Advance(1s);
  }
  send({S::kSampleSent});  // the next bucket: the full one closes
  auto s = f.Tick();
  // 45 seconds with 4 new families, 45 with none: 2 a second.
  EXPECT_EQ(Value(s, M("digests.avg_tput")), 2.0);
  EXPECT_EQ(Value(s, M("digests_sent.tput")), 180.0);
  EXPECT_EQ(Value(s, M("samples_sent.tput")), 91.0);
  f.Stop();
}

// A restarted run (a new call with the frame's totals) counts on.
TEST(TrackSamplesDigests, RestartKeepsTotals) {
  Fixture f;
  f.Start();
  f.Code(0);
  f.Code(6);
  f.Stop();
  auto last = f.io.stats->try_recv();  // the first run's last sample
  ASSERT_TRUE(last);
  EXPECT_EQ(Value(*last, M("digests_sent.tput")), 1.0);
  f.io.states = std::make_shared<SampleStateQueue>(64);
  f.Start();
  f.Code(6);
  auto s = f.Tick();
  EXPECT_EQ(Value(s, M("samples_sent.tput")), 1.0);
  EXPECT_EQ(Value(s, M("digests_sent.tput")), 2.0);
  f.Stop();
}

// The level cannot rise any further: the same detector goes on and
// high_rate stays 1 tick after tick; nothing is posted.
TEST(TrackSamplesDigests, HighRateAtTheTopLevelStaysHigh) {
  Fixture f(0);
  f.Start();
  f.NewFamilies(5 * 90);
  auto s = f.Tick();
  EXPECT_EQ(Value(s, M("digests.high_rate")), 1.0);
  EXPECT_GE(*Value(s, M("digests.avg_tput")), 1.0);
  s = f.Tick();
  EXPECT_EQ(Value(s, M("digests.high_rate")), 1.0);
  EXPECT_GE(f.level.calls.load(), 2);
  f.Stop();
}

TEST(TrackSamplesDigests, AutolimitOffNeverRaisesTheLevel) {
  Fixture f;
  f.settings.autolimitDigestRate = false;
  f.Start();
  f.NewFamilies(5 * 90);
  auto s = f.Tick();
  EXPECT_EQ(Value(s, M("digests.high_rate")), 1.0);
  EXPECT_EQ(f.level.calls.load(), 0);
  f.Stop();
}

// A high rate raises the level and posts the event to a web API that never
// answers: the task goes on sending a sample every tick, and starts a new
// detector (the rate is no longer high).
TEST(TrackSamplesDigests, HighRateRaisesLevelWhileTheApiNeverAnswers) {
  std::optional<EventPoster> poster;
  Fixture f;
  {
    tests::netpeers::ApiStandin api;
    ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api, "/api"));
    api.SetRules(R"([{"match": "/events", "delay": 3600}])");
    poster.emplace(ClientEventSender(api_client::NewClient("tok")));
    f.io.poster = &*poster;
    f.Start();
    f.NewFamilies(5 * 90);
    auto s = f.Tick();
    EXPECT_EQ(Value(s, M("digests.high_rate")), 1.0);
    EXPECT_EQ(f.level.level, 1);
    for (int i = 0; i < 1000 && api.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(api.Requests().size(), 1u);
    const auto body = api.Requests()[0].body;
    EXPECT_NE(body.find("High Distinct Query Rate"), std::string::npos) << body;
    EXPECT_NE(body.find("agents.zq_mysql_query.digests.avg_tput"), std::string::npos) << body;
    EXPECT_NE(body.find("High distinct query rate detected at ~1.0 new queries / sec."), std::string::npos) << body;
    // The post hangs; ticks and outcomes go on being handled.
    for (int i = 0; i < 3; ++i) {
      f.Code(0);
      s = f.Tick();
      EXPECT_FALSE(Value(s, M("digests.high_rate"))) << "a new detector";
    }
    EXPECT_EQ(Value(s, M("samples_sent.tput")), 3.0);
    f.Stop();
  }
  poster.reset();
}

// Outcomes counted after the last tick go out in one last sample when the
// input closes (the stop), stamped a second after that tick; with nothing
// untold there is no last sample. The level is not raised at the end.
TEST(TrackSamplesDigests, LastSampleWhenTheInputClosesFirst) {
  for (const bool closeTicks : {false, true}) {
    SCOPED_TRACE(closeTicks ? "ticks closed" : "outcomes closed");
    Fixture f;
    f.Start();
    f.Code(0);
    const auto tick = f.clock.Now();
    auto s = f.Tick();
    EXPECT_EQ(Value(s, M("samples_sent.tput")), 1.0);
    f.NewFamilies(5 * 90);  // a high rate, told but not acted on
    f.Code(0);
    if (closeTicks) {
      f.io.ticks->close();
    } else {
      f.io.states->close();
    }
    f.task.reset();
    auto last = f.io.stats->try_recv();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Timestamp.sec, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       (tick + 1s).time_since_epoch()).count()));
    EXPECT_EQ(Value(*last, M("samples_sent.tput")), 2.0);
    EXPECT_EQ(Value(*last, M("digests_sent.tput")), 450.0);
    EXPECT_EQ(Value(*last, M("digests.high_rate")), 1.0);
    EXPECT_EQ(f.level.calls.load(), 0);
    EXPECT_EQ(f.io.stats->size(), 0u);
  }
  Fixture f;  // nothing since the last tick
  f.Start();
  f.Code(0);
  f.Tick();
  f.Stop();
  EXPECT_EQ(f.io.stats->size(), 0u);
}

// A task that first runs after the stop (it started late on a loaded
// machine) finds its input closed, full, and its ticks closed: what the
// input holds still goes out. Repeated, as it may look at either first.
TEST(TrackSamplesDigests, FirstRunAfterTheStopTellsWhatTheInputHolds) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.io.states->send(SampleDigestState::kDigestSent);
    f.io.states->close();
    f.io.ticks->close();
    TrackSamplesDigests(f.io, f.settings, f.totals);
    auto last = f.io.stats->try_recv();
    ASSERT_TRUE(last) << round;
    EXPECT_EQ(Value(*last, M("digests_sent.tput")), 3.0) << round;
  }
}

TEST(TrackSamplesDigests, DryRunSendsNothing) {
  Fixture f;
  f.settings.task.dryRun = true;
  f.Start();
  f.Code(0);
  for (int i = 0; i < 3; ++i) {
    f.io.ticks->send(f.clock.Now());
    ASSERT_TRUE(WaitDrained(*f.io.ticks));
  }
  f.Stop();
  EXPECT_EQ(f.io.stats->size(), 0u);
}

}  // namespace
}  // namespace zq::agents::queryagent
