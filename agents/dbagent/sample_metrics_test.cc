#include "agents/dbagent/sample_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agents/dbagent/dimension_names.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/queryagent/fake_event.h"
#include "agents/queryagent/testing.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using queryagent::testing::FakeEvent;
using queryagent::testing::kTick0;
using queryagent::testing::TaskThread;
using queryagent::testing::WaitDrained;

struct Task {
  explicit Task(MetricsSettings s = {}) : settings(s) {
    io.events = proto::query::NewQueryEventQueue();
    io.stats = std::make_shared<queryagent::StatsQueue>(400);
    io.ticks = std::make_shared<queryagent::TickQueue>(1);
    io.minuteTicks = std::make_shared<queryagent::TickQueue>(1);
    io.tags = std::make_shared<QueryTagQueue>(kQueryTagQueueSize);
    io.checkinOk = [this] { ++oks; };
    io.clock = &clock;
  }
  void Start() {
    thread.emplace([this] { SampleMetrics(io, settings, totals); });
  }
  void Send(uint64_t id) {
    auto ev = std::make_shared<FakeEvent>();
    ev->queryId = id;
    io.events->send(ev);
  }
  void Tick(queryagent::Tick t) {
    ASSERT_TRUE(WaitDrained(*io.events));
    io.ticks->send(t);
    ASSERT_TRUE(WaitDrained(*io.ticks));
  }

  MetricsSettings settings;
  MetricsTotals totals;
  core::sync::ManualClock clock;
  SampleMetricsIO io;
  std::atomic<int> oks{0};
  std::optional<TaskThread> thread;
};



TEST(SampleMetrics, SampleCheckpointAndCheckinPerTick) {
  dbstatus::ResetForTest();
  Task t;
  t.Start();
  t.Send(1);
  t.Send(2);
  t.Tick(kTick0);
  auto s = t.io.stats->recv_for(10s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp.sec, 1'700'000'000u);
  EXPECT_EQ(s->Points.count(FamilyPrefix('q', 1) + ".tput"), 1u);
  EXPECT_EQ(s->Points.count(FamilyPrefix('q', 2) + ".tput"), 1u);
  for (int i = 0; i < 1000 && t.oks.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(t.oks.load(), 1);
  EXPECT_TRUE(dbstatus::IsAlive(t.clock));
  t.clock.Advance(15s);
  EXPECT_FALSE(dbstatus::IsAlive(t.clock)) << "15 s after the last sent sample";
  t.io.events->close();  // outside dry-run mode this ends the task
  t.thread->Join();
  t.thread.reset();
}

// The end of the event queue (the orderly stop) never drops what came in
// since the last tick: the next tick tells it, or, when the ticks end
// first, one last sample for the second after the last tick. Only then
// does the task return.
TEST(SampleMetrics, EventsAfterTheLastTickSurviveTheEnd) {
  struct Case {
    const char* name;
    bool tickAfterEnd;  // else the tick queue closes
  };
  for (const Case& c : {Case{"next tick", true}, Case{"ticks end", false}}) {
    SCOPED_TRACE(c.name);
    Task t;
    t.Start();
    t.Send(1);
    t.Tick(kTick0);
    ASSERT_TRUE(t.io.stats->recv_for(10s));
    t.Send(1);
    t.Send(2);
    t.Send(2);
    ASSERT_TRUE(WaitDrained(*t.io.events));
    t.io.events->close();
    if (c.tickAfterEnd) {
      t.io.ticks->send(kTick0 + 1s);
    } else {
      t.io.ticks->close();
    }
    t.thread->Join();
    t.thread.reset();
    auto s = t.io.stats->try_recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp.sec, 1'700'000'001u);
    EXPECT_EQ(s->Points.at(FamilyPrefix('q', 1) + ".tput").Value, 1);
    EXPECT_EQ(s->Points.at(FamilyPrefix('q', 2) + ".tput").Value, 2);
    EXPECT_FALSE(t.io.stats->try_recv()) << "one sample for the last second";
  }
}

// A task that first runs after the stop (it started late on a loaded
// machine) finds its event queue closed, full, and its ticks closed: the
// events still go out in one last sample. Repeated, as it may look at
// either queue first.
TEST(SampleMetrics, FirstRunAfterTheStopTellsWhatTheQueueHolds) {
  for (int round = 0; round < 20; ++round) {
    Task t;
    t.Send(1);
    t.Send(2);
    t.Send(2);
    t.io.events->close();
    t.io.ticks->close();
    SampleMetrics(t.io, t.settings, t.totals);
    auto s = t.io.stats->try_recv();
    ASSERT_TRUE(s) << round;
    EXPECT_EQ(s->Points.at(FamilyPrefix('q', 1) + ".tput").Value, 1) << round;
    EXPECT_EQ(s->Points.at(FamilyPrefix('q', 2) + ".tput").Value, 2) << round;
  }
}

// Many seconds in a row: every tick's sample carries that second's events
// only, while the two record generations take turns.
TEST(SampleMetrics, GenerationsTakeTurns) {
  Task t;
  t.Start();
  for (int sec = 0; sec < 6; ++sec) {
    for (int i = 0; i <= sec; ++i) t.Send(100);
    t.Tick(kTick0 + std::chrono::seconds(sec));
    auto s = t.io.stats->recv_for(10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Points.at(FamilyPrefix('q', 100) + ".tput").Value, sec + 1) << sec;
    EXPECT_EQ(s->Points.at("agents.zq_mysql_query.queries.tput").Value, (sec + 1) * (sec + 2) / 2);
  }
  t.io.ticks->close();
  t.thread->Join();
  t.thread.reset();
}

TEST(SampleMetrics, NoRecordsNoSampleOutsideDryRun) {
  Task t;
  t.Start();
  t.Tick(kTick0);
  t.Tick(kTick0 + 1s);
  t.io.ticks->close();
  t.thread->Join();
  t.thread.reset();
  EXPECT_EQ(t.io.stats->size(), 0u);
  EXPECT_EQ(t.oks.load(), 0);
}

// Dry run: a closed event queue only stops the reading of events; a
// sample goes out on every tick until the ticks end.
TEST(SampleMetrics, DryRunOutlivesTheEventQueue) {
  MetricsSettings s;
  s.dryRun = true;
  Task t(s);
  t.Start();
  t.io.events->close();
  for (int i = 0; i < 3; ++i) {
    t.Tick(kTick0 + std::chrono::seconds(i));
    EXPECT_TRUE(t.io.stats->recv_for(10s)) << i;
  }
  t.io.ticks->close();
  t.thread->Join();
  t.thread.reset();
}

// A full stats queue holds the task (back-pressure): with the queue full
// the task takes at most one more second's records before it stops
// reading events; nothing is lost once the queue drains.
TEST(SampleMetrics, FullStatsQueueHoldsTheTask) {
  Task t;
  t.io.stats = std::make_shared<queryagent::StatsQueue>(1);
  t.Start();
  for (int sec = 0; sec < 3; ++sec) {
    t.Send(5);
    t.Tick(kTick0 + std::chrono::seconds(sec));
  }
  // Sample 0 fills the queue, the writer holds sample 1, and the third
  // tick waits for the writer: events now stay queued.
  for (int i = 0; i < 20; ++i) t.Send(5);
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(t.io.events->size(), 0u);
  double total = 0;
  for (int i = 0; i < 3; ++i) {
    auto s = t.io.stats->recv_for(10s);
    ASSERT_TRUE(s);
    auto it = s->Points.find(FamilyPrefix('q', 5) + ".tput");
    if (it != s->Points.end()) total += it->second.Value;
  }
  ASSERT_TRUE(WaitDrained(*t.io.events));
  t.io.ticks->send(kTick0 + 3s);
  auto s = t.io.stats->recv_for(10s);
  ASSERT_TRUE(s);
  total += s->Points.at(FamilyPrefix('q', 5) + ".tput").Value;
  EXPECT_EQ(total, 23);
  t.io.ticks->close();
  t.thread->Join();
  t.thread.reset();
}

// The tag-rate watchdog blocks a flooding tag name and posts its event to
// a web API that never answers: the task goes on, a sample every tick.
TEST(SampleMetrics, WatchdogEventToAnApiThatNeverAnswers) {
  std::optional<queryagent::EventPoster> poster;
  std::vector<std::string> blocked;  // written on the task, read after it ended
  {
    tests::netpeers::ApiStandin api;
    ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api, "/api"));
    api.SetRules(R"([{"match": "/events", "delay": 3600}])");
    poster.emplace(queryagent::ClientEventSender(api_client::NewClient("tok")));
    Task t;
    t.io.poster = &*poster;
    t.io.block = [&](const std::string& name) { blocked.push_back(name); };
    t.io.tags = nullptr;
    t.Start();
    // 120 new request values a second, against the default threshold of 10.
    int highTick = -1;
    for (int sec = 0; sec < 1000 && highTick < 0; ++sec) {
      for (int i = 0; i < 120; ++i) {
        auto ev = std::make_shared<FakeEvent>();
        ev->tags = {{"request", std::to_string(sec) + "_" + std::to_string(i)}};
        t.io.events->send(ev);
      }
      t.clock.Advance(1s);
      t.Tick(t.clock.Now());
      auto s = t.io.stats->recv_for(10s);
      ASSERT_TRUE(s);
      if (s->Points.count("agents.zq_mysql_query.tags.high_rate") > 0) highTick = sec;
    }
    ASSERT_GE(highTick, 0);
    for (int i = 0; i < 1000 && api.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(api.Requests().size(), 1u) << "the info event is being posted and hangs";
    EXPECT_NE(api.Requests()[0].body.find("High distinct tag rate detected for \\\"request\\\""),
              std::string::npos)
        << api.Requests()[0].body;
    for (int i = 1; i <= 5; ++i) {
      t.Send(1);
      t.clock.Advance(1s);
      t.Tick(t.clock.Now());
      EXPECT_TRUE(t.io.stats->recv_for(10s)) << "tick " << i << " after the hung post";
    }
    t.io.ticks->close();
    t.thread.reset();
  }
  poster.reset();
  EXPECT_EQ(blocked, std::vector<std::string>{"request"});
}

}  // namespace
}  // namespace zq::agents::dbagent
