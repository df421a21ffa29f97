// The connection-event, SYN-latency, login-failure and packet-statistics
// tasks, each driven through its real queues with hand-made ticks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/queryagent/login_failure_events.h"
#include "agents/queryagent/packet_stats.h"
#include "agents/queryagent/sniffer_events.h"
#include "agents/queryagent/syn_response_events.h"
#include "agents/queryagent/testing.h"

namespace zq::agents::queryagent {
namespace {

using namespace testing;
using core::telemetry::kGauge;
using core::telemetry::kRunningTotal;

constexpr uint64_t kHost = 4242;

struct Queues {
  std::shared_ptr<TickQueue> ticks = std::make_shared<TickQueue>(1);
  std::shared_ptr<StatsQueue> stats = std::make_shared<StatsQueue>(400);
};

// The same name as AgentMetric("connections" + suffix).
std::string Conn(const std::string& suffix) { return "agents.zq_mysql_query.connections" + suffix; }

TEST(SampleSnifferEvents, TotalsSinceStartAndTrackedGauge) {
  Queues q;
  ConnectionEventQueue events(64);
  SnifferEventTotals totals;
  TaskThread task([&] { SampleSnifferEvents(events, *q.ticks, *q.stats, {kHost, false}, totals); });

  // Codes 1..9 once, 1 twice more, and codes outside 1..9 ignored.
  for (int c : {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 0, 10, 200}) events.send(static_cast<ConnectionState>(c));
  // Waiting until every event is taken ensures the task counts them before the tick. Otherwise its
  // select could take the tick first and tell a partial sample.
  ASSERT_TRUE(WaitDrained(events));
  q.ticks->send(kTick0);
  auto s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, kHost);
  EXPECT_EQ(s->Timestamp.sec, 1'700'000'000u);
  // Code 1 was sent three times, giving 3; codes 0, 10 and 200 add to no total.
  const std::vector<std::pair<std::string, double>> want = {
      {".open.syn.tput", 3},      {".open.nosyn.tput", 1},    {".open.hint.tput", 1},
      {".close.fin.tput", 1},     {".close.rst.tput", 1},     {".close.lru.tput", 1},
      {".close.hint.tput", 1},    {".close.decoder.tput", 1}, {".encrypted.tput", 1},
  };
  for (const auto& [suffix, v] : want) {
    EXPECT_EQ(Value(*s, Conn(suffix)), v) << suffix;
    EXPECT_EQ(Type(*s, Conn(suffix)), kRunningTotal) << suffix;
  }
  // The three open totals sum to 3 + 1 + 1 = 5 and the five close totals to 5. The encrypted total
  // is in neither.
  EXPECT_EQ(Value(*s, Conn(".tracked.count")), 0.0) << "5 opened, 5 closed";
  EXPECT_EQ(Type(*s, Conn(".tracked.count")), kGauge);
  // Nine running totals plus the tracked gauge.
  EXPECT_EQ(s->Points.size(), 10u);

  // Totals are never reset: a second tick with one more open.
  events.send(ConnectionState::kOpenedBySyn);
  ASSERT_TRUE(WaitDrained(events));
  q.ticks->send(kTick0 + 1s);
  s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  // Three from the first tick plus one: the totals live in SnifferEventTotals, outside the task.
  EXPECT_EQ(Value(*s, Conn(".open.syn.tput")), 4.0);
  EXPECT_EQ(Value(*s, Conn(".tracked.count")), 1.0);
  // Closing the input ends the task's loop.
  events.close();
}

// The frame runs the task under the fault-tolerant runner; a run that
// starts again keeps the totals, so no running total falls back to 0, and
// closes of connections opened before the counting began never wrap the
// tracked gauge to 2^64 - n.
TEST(SampleSnifferEvents, RestartKeepsTotalsAndNeverWrapsTracked) {
  Queues q;
  // Declared outside the inner scope so the second run sees what the first one counted.
  SnifferEventTotals totals;
  {
    ConnectionEventQueue events(64);
    TaskThread task([&] { SampleSnifferEvents(events, *q.ticks, *q.stats, {kHost, false}, totals); });
    for (int i = 0; i < 3; ++i) events.send(ConnectionState::kClosedByFin);
    ASSERT_TRUE(WaitDrained(events));
    q.ticks->send(kTick0);
    auto s = NextSample(*q.stats);
    ASSERT_TRUE(s);
    EXPECT_EQ(Value(*s, Conn(".tracked.count")), 0.0) << "3 closes, no opens: 0, not 2^64-3";
    events.close();  // this run ends (as a fault would end it)
  }
  ConnectionEventQueue events(64);
  TaskThread task([&] { SampleSnifferEvents(events, *q.ticks, *q.stats, {kHost, false}, totals); });
  events.send(ConnectionState::kClosedByFin);
  for (int i = 0; i < 6; ++i) events.send(ConnectionState::kOpenedMidStream);
  ASSERT_TRUE(WaitDrained(events));
  q.ticks->send(kTick0 + 1s);
  auto s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  EXPECT_EQ(Value(*s, Conn(".close.fin.tput")), 4.0) << "the restarted run counts on from 3";
  EXPECT_EQ(Value(*s, Conn(".open.nosyn.tput")), 6.0);
  // Opens minus closes, floored at zero: 6 - 4 = 2.
  EXPECT_EQ(Value(*s, Conn(".tracked.count")), 2.0);
  q.ticks->close();
}

// A task that first runs after the stop (it started late on a loaded
// machine) finds its input closed, full, and its ticks closed: what the
// input holds still goes out. Repeated, as it may look at either first.
TEST(SampleSnifferEvents, FirstRunAfterTheStopTellsWhatTheInputHolds) {
  for (int round = 0; round < 20; ++round) {
    Queues q;
    ConnectionEventQueue events(64);
    SnifferEventTotals totals;
    for (int i = 0; i < 3; ++i) events.send(ConnectionState::kOpenedBySyn);
    events.close();
    q.ticks->close();
    // Runs on the test thread: with both queues already closed, the call must return on its own.
    SampleSnifferEvents(events, *q.ticks, *q.stats, {kHost, false}, totals);
    // The task has already returned, so the sample is either there now or never will be.
    auto s = q.stats->try_recv();
    ASSERT_TRUE(s) << round;
    EXPECT_EQ(Value(*s, Conn(".open.syn.tput")), 3.0) << round;
    // Three opens and no closes.
    EXPECT_EQ(Value(*s, Conn(".tracked.count")), 3.0) << round;
  }
}

TEST(SampleSynResponseEvents, CountAndSumPerTickWithFloorOfOneMicrosecond) {
  Queues q;
  SynLatencyQueue lat(64);
  TaskThread task([&] { SampleSynResponseEvents(lat, *q.ticks, *q.stats, {kHost, false}); });
  for (auto d : {std::chrono::nanoseconds(-5), std::chrono::nanoseconds(0), std::chrono::nanoseconds(2500)}) {
    lat.send(d);
  }
  ASSERT_TRUE(WaitDrained(lat));
  q.ticks->send(kTick0);
  auto s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  // The non-positive latencies are still counted.
  EXPECT_EQ(Value(*s, "host.connections.tput"), 3.0);
  EXPECT_DOUBLE_EQ(*Value(*s, "host.connections.time_us"), 4.5) << "-5 and 0 count as 1000 ns each";
  EXPECT_EQ(Type(*s, "host.connections.time_us"), kGauge);

  q.ticks->send(kTick0 + 1s);  // starts again from zero
  s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  // Both values are gauges reset at each tick, so an empty second reads 0 rather than repeating 3.
  EXPECT_EQ(Value(*s, "host.connections.tput"), 0.0);
  EXPECT_EQ(Value(*s, "host.connections.time_us"), 0.0);
  lat.close();
}

TEST(SampleLoginFailureEvents, ClassesPerTickAndDoneSignal) {
  Queues q;
  LoginFailureQueue logins(64);
  core::sync::Event done;
  TaskThread task([&] { SampleLoginFailureEvents(logins, *q.ticks, *q.stats, {kHost, false}, &done); });
  // The expectations below put 0 under blocked and 1 under failure.
  for (uint8_t v : {0, 1, 1, 2, 7}) logins.send(static_cast<LoginEvent>(v));
  ASSERT_TRUE(WaitDrained(logins));
  q.ticks->send(kTick0);
  auto s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  EXPECT_EQ(Value(*s, "host.auth.blocked.tput"), 1.0);
  EXPECT_EQ(Value(*s, "host.auth.failure.tput"), 2.0);
  EXPECT_EQ(Value(*s, "host.auth.other.tput"), 2.0) << "every value above 1 is other";
  q.ticks->send(kTick0 + 1s);
  s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  EXPECT_EQ(Value(*s, "host.auth.failure.tput"), 0.0) << "zeros are sent too";
  // Blocked, failure and other.
  EXPECT_EQ(s->Points.size(), 3u);
  logins.close();
  // Join first so done is read after the task has returned.
  task.Join();
  // The input, not the ticks, ended this task, so done is set.
  EXPECT_TRUE(done.IsSet());
}

TEST(SampleLoginFailureEvents, ClosedTicksEndWithoutDoneSignal) {
  Queues q;
  LoginFailureQueue logins(64);
  core::sync::Event done;
  TaskThread task([&] { SampleLoginFailureEvents(logins, *q.ticks, *q.stats, {kHost, false}, &done); });
  // Closing the ticks ends the task; per the check below, done stays unset.
  q.ticks->close();
  task.Join();
  EXPECT_FALSE(done.IsSet());
}

// Under load the tick after a capture's end can come before its last
// events; the stop then closes the task's input (or, for the SYN task, its
// ticks) and what it holds must go out in one last sample, stamped one
// second after its last tick. Nothing pending: no extra sample.
struct LastSampleFixture {
  // Each case in the table uses only its own task's input; the other queues stay unused.
  Queues q;
  ConnectionEventQueue events{64};
  SynLatencyQueue lat{64};
  LoginFailureQueue logins{64};
  SnifferEventTotals totals;
  core::sync::Event loginsDone;
};

struct LastSampleCase {
  const char* task;
  std::function<void(LastSampleFixture&)> run;
  std::function<void(LastSampleFixture&)> feedTwo;  // returns once the task took them
  std::function<void(LastSampleFixture&)> closeInput;
  std::string point;
  double afterTickAndTwoMore;  // a running total goes on, a gauge starts again
};

// Built once; the TEST below runs every case twice, once per kind of close.
const std::vector<LastSampleCase>& LastSampleCases() {
  static const std::vector<LastSampleCase> cases = {
      {"SampleSnifferEvents",
       [](LastSampleFixture& f) { SampleSnifferEvents(f.events, *f.q.ticks, *f.q.stats, {kHost, false}, f.totals); },
       [](LastSampleFixture& f) {
         for (int i = 0; i < 2; ++i) f.events.send(ConnectionState::kOpenedBySyn);
         ASSERT_TRUE(WaitDrained(f.events));
       },
       [](LastSampleFixture& f) { f.events.close(); }, Conn(".open.syn.tput"), 4},
      {"SampleSynResponseEvents",
       [](LastSampleFixture& f) { SampleSynResponseEvents(f.lat, *f.q.ticks, *f.q.stats, {kHost, false}); },
       [](LastSampleFixture& f) {
         for (int i = 0; i < 2; ++i) f.lat.send(std::chrono::microseconds(3));
         ASSERT_TRUE(WaitDrained(f.lat));
       },
       [](LastSampleFixture& f) { f.lat.close(); }, "host.connections.tput", 2},
      {"SampleLoginFailureEvents",
       [](LastSampleFixture& f) {
         SampleLoginFailureEvents(f.logins, *f.q.ticks, *f.q.stats, {kHost, false}, &f.loginsDone);
       },
       [](LastSampleFixture& f) {
         for (int i = 0; i < 2; ++i) f.logins.send(static_cast<LoginEvent>(1));
         ASSERT_TRUE(WaitDrained(f.logins));
       },
       [](LastSampleFixture& f) { f.logins.close(); }, "host.auth.failure.tput", 2},
  };
  return cases;
}

TEST(StatsTasks, InputClosedBeforeTheNextTickSendsALastSample) {
  for (const auto& c : LastSampleCases()) {
    // false closes the task's input; true closes its tick queue instead.
    for (const bool closeTicks : {false, true}) {
      SCOPED_TRACE(std::string(c.task) + (closeTicks ? ", ticks closed" : ", input closed"));
      auto close = [&](LastSampleFixture& f) {
        if (closeTicks) {
          f.q.ticks->close();
        } else {
          c.closeInput(f);
        }
      };
      {  // No tick before the close: stamped with a whole second of now.
        LastSampleFixture f;
        TaskThread task([&] { c.run(f); });
        c.feedTwo(f);
        // Taken before the close, so the final sample's second, rounded up from the task's now, is
        // not below it.
        const auto before = std::chrono::system_clock::now();
        close(f);
        task.Join();
        auto s = f.q.stats->try_recv();
        ASSERT_TRUE(s);
        EXPECT_EQ(Value(*s, c.point), 2.0);
        EXPECT_GE(static_cast<int64_t>(s->Timestamp.sec),
                  std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
        EXPECT_EQ(f.q.stats->size(), 0u) << "one last sample";
        if (std::string(c.task) == "SampleLoginFailureEvents") {
          // done is set only when the input, not the ticks, ended the loop.
          EXPECT_EQ(f.loginsDone.IsSet(), !closeTicks);
        }
      }
      {  // Counted after a tick: one second after it.
        LastSampleFixture f;
        TaskThread task([&] { c.run(f); });
        c.feedTwo(f);
        f.q.ticks->send(kTick0);
        auto s = NextSample(*f.q.stats);
        ASSERT_TRUE(s);
        EXPECT_EQ(Value(*s, c.point), 2.0);
        // Two more items after the tick, then the close before any further tick.
        c.feedTwo(f);
        close(f);
        task.Join();
        s = f.q.stats->try_recv();
        ASSERT_TRUE(s);
        // One second after kTick0, from LastSampleTime.
        EXPECT_EQ(s->Timestamp.sec, 1'700'000'001u);
        // The sniffer's running total goes on, 2 + 2 = 4, while the gauges hold only the two
        // counted since the tick.
        EXPECT_EQ(Value(*s, c.point), c.afterTickAndTwoMore);
        EXPECT_EQ(f.q.stats->size(), 0u);
      }
      {  // Nothing since the last tick: no last sample.
        LastSampleFixture f;
        TaskThread task([&] { c.run(f); });
        c.feedTwo(f);
        f.q.ticks->send(kTick0);
        // The tick already told both items, so the close finds nothing to send.
        ASSERT_TRUE(NextSample(*f.q.stats));
        close(f);
        task.Join();
        EXPECT_EQ(f.q.stats->size(), 0u);
      }
    }
  }
}

// The device eth0.1 appears as eth0_1 in metric names.
std::string Pcap(const std::string& suffix) { return "agents.all.libpcap.eth0_1" + suffix; }

TEST(SamplePacketStats, PointsErrorsAndEndOfStream) {
  Queues q;
  int calls = 0;
  bool alive = false;
  PacketStatsSources src;
  // Call 2 fails and call 4 reports end of stream; every other call returns Received = 100 x the
  // call number.
  src.stats = [&]() -> absl::StatusOr<proto::pcap::pkt::Stat> {
    ++calls;
    if (calls == 2) return absl::InternalError("pcap_stats failed");
    if (calls == 4) return absl::OutOfRangeError("EOF");
    proto::pcap::pkt::Stat st;
    st.Received = 100 * calls;
    st.Captured = 90;
    st.Dropped = 3;
    st.IfDropped = 1;
    st.ConnTracked = 7;
    st.DecodeErr["Truncated_IP"] = 2;
    return st;
  };
  // Received and sent bytes, in that order, per the expectations below.
  src.globalBytes = [] { return std::pair<uint64_t, uint64_t>{1000, 5000}; };
  src.dbAlive = [&] { return alive; };
  PacketStatsSettings set;
  set.task = {kHost, false};
  set.device = "eth0.1";
  set.sendGlobalStats = true;
  // Only the global byte counters are scaled: 1000 x 4 = 4000 and 5000 x 4 = 20000 below, while
  // packet counts stay as read.
  set.multiplier = 4;
  TaskThread task([&] { SamplePacketStats(src, *q.ticks, *q.stats, set); });

  q.ticks->send(kTick0);
  auto s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  EXPECT_EQ(Value(*s, Pcap(".packets_received.tput")), 100.0) << "not multiplied";
  EXPECT_EQ(Value(*s, Pcap(".packets_captured.tput")), 90.0);
  EXPECT_EQ(Value(*s, Pcap(".packets_dropped.tput")), 3.0);
  EXPECT_EQ(Value(*s, Pcap(".packets_ifdropped.tput")), 1.0);
  EXPECT_EQ(Value(*s, Pcap(".packets_decerr_Truncated_IP.tput")), 2.0) << "error names are not scrubbed";
  EXPECT_EQ(Value(*s, Pcap(".connections_tracked.count")), 7.0);
  EXPECT_EQ(Type(*s, Pcap(".connections_tracked.count")), kGauge);
  EXPECT_FALSE(Value(*s, "host.status.bytes_received")) << "database not alive";

  alive = true;  // read on the task only at the next tick, after this write
  q.ticks->send(kTick0 + 1s);  // the error: no sample for this tick
  // Waits until the failing tick is taken, so the next sample can only be the third tick's.
  ASSERT_TRUE(WaitDrained(*q.ticks));
  q.ticks->send(kTick0 + 2s);
  s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp.sec, 1'700'000'002u) << "the failed tick sent nothing";
  // The third call gives 3 x 100.
  EXPECT_EQ(Value(*s, Pcap(".packets_received.tput")), 300.0);
  EXPECT_EQ(Value(*s, "host.status.bytes_received"), 4000.0);
  EXPECT_EQ(Value(*s, "host.status.bytes_sent"), 20000.0);
  EXPECT_EQ(Type(*s, "host.status.bytes_sent"), kRunningTotal);

  q.ticks->send(kTick0 + 3s);  // end of stream ends the task
  task.Join();
  // One call per tick: good, failing, good, end of stream.
  EXPECT_EQ(calls, 4);
  // The end-of-stream tick sends nothing.
  EXPECT_EQ(q.stats->size(), 0u);
}

TEST(SamplePacketStats, OnlyTheGlobalTaskSendsByteCounters) {
  Queues q;
  PacketStatsSources src;
  src.stats = [] { return absl::StatusOr<proto::pcap::pkt::Stat>(proto::pcap::pkt::Stat{}); };
  src.globalBytes = [] { return std::pair<uint64_t, uint64_t>{1, 2}; };
  src.dbAlive = [] { return true; };
  PacketStatsSettings set;
  set.task = {kHost, false};
  set.device = "lo";
  TaskThread task([&] { SamplePacketStats(src, *q.ticks, *q.stats, set); });
  q.ticks->send(kTick0);
  auto s = NextSample(*q.stats);
  ASSERT_TRUE(s);
  EXPECT_FALSE(Value(*s, "host.status.bytes_received"));
  // Received, captured, dropped, ifdropped and connections tracked. The empty DecodeErr adds
  // nothing, and with sendGlobalStats not set there are no byte counters.
  EXPECT_EQ(s->Points.size(), 5u);
  q.ticks->close();
}

// In dry-run mode every task builds its samples and drops them.
TEST(StatsTasks, DryRunPutsNothingOnTheStatsQueue) {
  Queues q;
  ConnectionEventQueue events(64);
  SynLatencyQueue lat(64);
  LoginFailureQueue logins(64);
  // One tick queue per task, so each tick reaches the task it is meant for.
  auto t1 = std::make_shared<TickQueue>(1), t2 = std::make_shared<TickQueue>(1),
       t3 = std::make_shared<TickQueue>(1), t4 = std::make_shared<TickQueue>(1);
  SnifferEventTotals totals;
  PacketStatsSources src;
  src.stats = [] { return absl::StatusOr<proto::pcap::pkt::Stat>(proto::pcap::pkt::Stat{}); };
  PacketStatsSettings set;
  set.task = {kHost, true};
  set.device = "lo";
  {
    TaskThread a([&] { SampleSnifferEvents(events, *t1, *q.stats, {kHost, true}, totals); });
    TaskThread b([&] { SampleSynResponseEvents(lat, *t2, *q.stats, {kHost, true}); });
    TaskThread c([&] { SampleLoginFailureEvents(logins, *t3, *q.stats, {kHost, true}, nullptr); });
    TaskThread d([&] { SamplePacketStats(src, *t4, *q.stats, set); });
    events.send(ConnectionState::kOpenedBySyn);
    for (int i = 0; i < 3; ++i) {
      // Each tick is taken before the next is sent, so every task handles all three ticks.
      for (auto* t : {t1.get(), t2.get(), t3.get(), t4.get()}) {
        t->send(kTick0 + std::chrono::seconds(i));
        ASSERT_TRUE(WaitDrained(*t));
      }
    }
    // Closing the ticks ends all four tasks.
    for (auto* t : {t1.get(), t2.get(), t3.get(), t4.get()}) t->close();
  }
  // Samples were built at every tick, yet none reached the queue.
  EXPECT_EQ(q.stats->size(), 0u);
  // Dry-run mode still counts: the one event sent above is in the totals under code 1.
  EXPECT_EQ(totals.byCode[1], 1u);
}

}  // namespace
}  // namespace zq::agents::queryagent
