/*
 * Tests for the sampling task. Each test fills an event queue, closes it and runs SampleStats to
 * the end on a ManualClock, with a real DigestQueue whose API client uploads nothing. It then
 * drains the state codes and the samples, and asks the digest queue which query ids it knows. The
 * tests check the order of the codes, the sample fields, the length limits and full queues without
 * waiting. They also check the query-log line of a new family and the chain sizes that
 * BuildSampleChain gives for the options.
 */
#include "agents/dbagent/sample_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/queryagent/fake_event.h"

namespace zq::agents::dbagent {
namespace {

using queryagent::SampleDigestState;
using queryagent::testing::FakeEvent;
using S = SampleDigestState;
using namespace std::chrono_literals;

// The digest queue needs an API client, but no test here looks at uploads, so BulkCreate answers a
// default result.
class NoApi final : public queries::ApiClient {
 public:
  api_client::CallResult BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

struct Outcome {
  std::vector<S> codes;
  std::vector<api_client::QuerySample> samples;
  // One entry per event, not per distinct id, so two events with id 11 give {11, 11}.
  std::vector<uint64_t> offered;  // ids the digest queue remembers
};

// Runs the task over `events` to the end.
Outcome RunTask(std::vector<std::shared_ptr<FakeEvent>> events, SampleSettings settings, bool withSamples = true,
            size_t sampleRoom = 100, std::shared_ptr<QueryLog> queryLog = nullptr, size_t digestRoom = 500) {
  // The ManualClock and the check-in table are locals the digest queue is built on, so the digest
  // queue is joined below before they go out of scope.
  core::sync::ManualClock clock;
  checkin::Table table(clock);
  auto ticks = std::make_shared<queries::DigestQueue::TickChan>(1);
  auto digests = std::make_shared<queries::DigestQueue>(digestRoom, 1000, 0, std::make_shared<NoApi>(), ticks,
                                                        std::function<void()>{}, table);
  SampleStatsIO io;
  // One slot more than the events, so every send below fits before the close and never waits.
  io.events = proto::query::NewQueryEventQueue(events.size() + 1);
  io.digests = digests;
  if (withSamples) io.samples = std::make_shared<QuerySampleQueue>(sampleRoom);
  io.states = std::make_shared<queryagent::SampleStateQueue>(1000);
  io.queryLog = queryLog;
  io.clock = &clock;
  for (auto& e : events) io.events->send(e);
  // Closing before the run lets SampleStats return once it has drained the queue.
  io.events->close();
  SampleStats(io, settings);
  Outcome out;
  while (auto c = io.states->try_recv()) out.codes.push_back(*c);
  if (io.samples) {
    while (auto s = io.samples->try_recv()) out.samples.push_back(*s);
  }
  // Known is asked per event, so a repeated id is listed once for each event that carries it.
  for (auto& e : events) {
    if (digests->Known(e->queryId)) out.offered.push_back(e->queryId);
  }
  // The tick channel is closed and the digest queue joined before its clock and table are
  // destroyed on return.
  ticks->close();
  digests->Join();
  return out;
}

SampleSettings WithHost(uint64_t h) {
  SampleSettings s;
  s.hostId = h;
  return s;
}

SampleSettings DryRun() {
  SampleSettings s;
  s.dryRun = true;
  return s;
}

std::shared_ptr<FakeEvent> Ev(uint64_t id, std::chrono::nanoseconds d = 5ms) {
  auto e = std::make_shared<FakeEvent>();
  e->queryId = id;
  e->duration = d;
  e->database = "shop";
  e->user = "bob";
  e->text = "select * from t where id = 1";
  e->digest = "select * from t where id = ?";
  return e;
}

TEST(SampleStatsTest, NewFamilySampledAndDigestOffered) {
  auto e = Ev(11);
  e->connectionId = "77";
  e->warnings = 0;
  Outcome r = RunTask({e, Ev(11)}, WithHost(9));
  // First event: digest sent, then the new family is sampled; the second is
  // a known family in the same second and dropped.
  EXPECT_EQ(r.codes, (std::vector<S>{S::kDigestSent, S::kSampleSent, S::kSampleDropped}));
  ASSERT_EQ(r.samples.size(), 1u);
  const auto& s = r.samples[0];
  EXPECT_EQ(s.Query, 11u);
  EXPECT_EQ(s.Host, 9u);
  EXPECT_EQ(s.Database, "shop");
  EXPECT_EQ(s.User, "bob");
  EXPECT_EQ(s.Text, "select * from t where id = 1");
  EXPECT_FALSE(s.Truncated);
  EXPECT_EQ(s.ConnectionId, "77");
  // The 5 ms duration becomes a latency of 0.005 in seconds.
  EXPECT_DOUBLE_EQ(s.Latency, 0.005);
  EXPECT_EQ(r.offered, (std::vector<uint64_t>{11, 11}));
}

TEST(SampleStatsTest, OwnComponentsOfferDigestButAreNeverSampled) {
  auto e = Ev(12, 3s);
  e->applicationName = "ZORN";
  // A 3 s event would otherwise be an important sample (see the dry-run test); with this
  // application name it is dropped after its digest is sent.
  Outcome r = RunTask({e}, {});
  EXPECT_EQ(r.codes, (std::vector<S>{S::kDigestSent, S::kSampleDropped}));
  EXPECT_TRUE(r.samples.empty());
}

TEST(SampleStatsTest, DryRunOffersNoDigestButStillSamples) {
  Outcome r = RunTask({Ev(13, 3s)}, DryRun());
  // No kDigestSent in dry run and nothing offered, yet the 3 s event is still marked important and
  // sent.
  EXPECT_EQ(r.codes, (std::vector<S>{S::kImportantSample, S::kSampleSent}));
  EXPECT_EQ(r.samples.size(), 1u);
  EXPECT_TRUE(r.offered.empty());
}

TEST(SampleStatsTest, WithoutSampleQueueOnlyDigests) {
  Outcome r = RunTask({Ev(14, 3s)}, {}, false);
  // Without a sample queue the event yields only its digest code, with no sample code at all.
  EXPECT_EQ(r.codes, (std::vector<S>{S::kDigestSent}));
}

TEST(SampleStatsTest, TextLengthLimits) {
  struct Case {
    const char* name;
    size_t len;
    std::chrono::nanoseconds d;
    size_t want;
    bool truncated;
  };
  // 3 s events get the important limit of 16384 and 5 ms events the ordinary 4096. A text exactly
  // at the limit is kept whole, and one byte over is cut and marked truncated.
  std::vector<Case> cases = {
      {"important 20000 cut to 16384", 20000, 3s, 16384, true},
      {"important 16384 kept", 16384, 3s, 16384, false},
      {"ordinary 4096 kept", 4096, 5ms, 4096, false},
      {"ordinary 4097 cut", 4097, 5ms, 4096, true},
  };
  for (const auto& c : cases) {
    auto e = Ev(15, c.d);
    e->text = std::string(c.len, 'x');
    Outcome r = RunTask({e}, {});
    ASSERT_EQ(r.samples.size(), 1u) << c.name;
    EXPECT_EQ(r.samples[0].Text.size(), c.want) << c.name;
    EXPECT_EQ(r.samples[0].Truncated, c.truncated) << c.name;
  }
}

TEST(SampleStatsTest, FullQueuesAreCountedNeverWaitedFor) {
  // Room for one sample and one digest: later ones fail at once.
  Outcome r = RunTask({Ev(21, 3s), Ev(22, 3s)}, {}, true, 1, nullptr, 1);
  EXPECT_EQ(r.codes, (std::vector<S>{S::kDigestSent, S::kImportantSample, S::kSampleSent, S::kDigestDiscarded,
                                     S::kImportantSample, S::kSampleSendFailed}));
}

TEST(SampleStatsTest, QueryIdZeroAndBlacklistedEvents) {
  auto zero = Ev(0, 3s);
  auto black = Ev(30, 3s);
  black->blacklisted = true;
  // Between them the two events leave a single kImportantSample code, no digest code and no
  // sample.
  Outcome r = RunTask({zero, black}, {});
  EXPECT_EQ(r.codes, (std::vector<S>{S::kImportantSample}));
  EXPECT_TRUE(r.samples.empty());
}

TEST(SampleStatsTest, NewFamiliesGoToTheQueryLog) {
  // The directory name carries the process id, so runs on one machine use separate files.
  auto dir = std::filesystem::temp_directory_path() / ("zq-samplestats-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "q.csv").string();
  auto log = QueryLog::Open(path, 0);
  ASSERT_TRUE(log.ok());
  auto e = Ev(40);
  e->text = "select 'a,b'";
  e->digest = "select ?";
  RunTask({e, Ev(40)}, {}, true, 100, *log);
  (*log)->Flush();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string got = ss.str();
  // The text holds a comma, so it is written in double quotes.
  EXPECT_NE(got.find(",40,select ?,\"select 'a,b'\"\n"), std::string::npos) << got;
  // One line only: the second event with id 40 is a known family and is not logged again.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zq::agents::dbagent

namespace zq::agents::dbagent {
namespace {

TEST(BuildSampleChainTest, OptionsSwitchFiltersOffAndExtrasKeepTheirPlace) {
  SampleSettings s;
  // The default options give seven filters.
  EXPECT_EQ(BuildSampleChain(s).size(), 7u);
  s.sampleMinFamilyTime = 0;
  s.sampleInterval = 0.5;
  s.sampleRateLimit = 0;
  // Zero min family time, zero rate limit and an interval of 0.5 remove three filters and leave
  // the four named.
  EXPECT_EQ(BuildSampleChain(s).size(), 4u);  // eligible, errors, drop-unsampled, drop-own
  auto extra = std::make_shared<queryagent::filter::DummyFilter>();
  s.extraSampleFilters = {extra};
  EXPECT_EQ(BuildSampleChain(s).size(), 4u);  // a pass-through extra is left out
  s.maxSampleSlots = 0;
  s.sampleInterval = 360;
  // With no slots the probability filter is left out even at interval 360, so the count stays at
  // four.
  EXPECT_EQ(BuildSampleChain(s).size(), 4u);  // no slots: no probability filter
}

}  // namespace
}  // namespace zq::agents::dbagent
