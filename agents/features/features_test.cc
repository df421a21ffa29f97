#include "agents/features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "core/sync/task.h"
#include "core/ts/ts.h"
#include "log/testing/captured_log.h"
#include "process/fault.h"
#include "tests/apistandin/fixture.h"
#include "xnet/netsetup.h"

namespace zq::agents::features {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tests::apistandin::ApiStandinTest;

constexpr uint32_t kStart = 1'700'000'000;  // the ManualClock's start

TEST(ServiceStateTest, NamesAndDefaultSeverities) {
  struct Case {
    int state;
    const char* name;
    const char* severity;
  } cases[] = {
      {0, "?", "info"},           {1, "Uninitialized", "info"},   {2, "Unsupported", "info"},
      {3, "Disabled", "info"},    {4, "Initializing", "info"},    {5, "Cancelled", "info"},
      {6, "Ok", "info"},          {7, "SetupRequired", "warn"},   {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},     {10, "?", "info"},
  };
  for (const auto& c : cases) {
    auto s = static_cast<ServiceState>(c.state);
    EXPECT_EQ(StateName(s), c.name) << c.state;
    EXPECT_EQ(SeverityName(DefaultSeverity(s)), c.severity) << c.state;
  }
  EXPECT_EQ(SeverityName(ServiceStateSeverity::None), "?");
  EXPECT_EQ(SeverityName(static_cast<ServiceStateSeverity>(4)), "?");
}

class RegistryTest : public ::testing::Test {
 protected:
  api_client::AgentFeature Record(const std::string& name) {
    for (auto& r : reg_.Records()) {
      if (r.name == name) return r;
    }
    ADD_FAILURE() << "no feature " << name;
    return {};
  }

  core::sync::ManualClock clock_;
  Registry reg_{clock_};
};

TEST_F(RegistryTest, RegisterStartsUninitialized) {
  auto f = reg_.Register("Query Metrics", "metrics of query families");
  EXPECT_TRUE(reg_.Changed());
  auto r = Record("Query Metrics");
  EXPECT_EQ(r.description, "metrics of query families");
  EXPECT_EQ(r.state, "Uninitialized");
  EXPECT_EQ(r.severity, "?");
  EXPECT_EQ(r.StateExtra, "");
  EXPECT_EQ(r.ts, kStart);
  // A second registration of the name replaces the first.
  f->SetState(ServiceState::Ok);
  reg_.Register("Query Metrics", "again");
  EXPECT_EQ(Record("Query Metrics").state, "Uninitialized");
  EXPECT_EQ(Record("Query Metrics").description, "again");
  EXPECT_EQ(reg_.Records().size(), 1u);
}

TEST_F(RegistryTest, SetStateExtraStoresOnlyChangesOfStateOrSeverity) {
  auto f = reg_.Register("Query Samples", "d");
  clock_.Advance(2s);
  f->SetStateExtra(ServiceState::TemporaryFailure, ServiceStateSeverity::None, "socket gone");
  auto r = Record("Query Samples");
  EXPECT_EQ(r.state, "TemporaryFailure");
  EXPECT_EQ(r.severity, "warn");
  EXPECT_EQ(r.StateExtra, "socket gone");
  EXPECT_EQ(r.ts, kStart + 2);

  // Only a new extra text: not stored, not a change, but a report.
  clock_.Advance(3s);
  f->SetStateExtra(ServiceState::TemporaryFailure, ServiceStateSeverity::None, "other text");
  r = Record("Query Samples");
  EXPECT_EQ(r.StateExtra, "socket gone");
  EXPECT_EQ(r.ts, kStart + 5);
  EXPECT_EQ(reg_.TotalReports("Query Samples"), 2u);

  // An explicit severity is a change of its own.
  f->SetStateExtra(ServiceState::TemporaryFailure, ServiceStateSeverity::Error, "worse");
  EXPECT_EQ(Record("Query Samples").severity, "error");
  EXPECT_EQ(Record("Query Samples").StateExtra, "worse");

  // Ok always stores the empty text.
  f->SetStateExtra(ServiceState::Ok, ServiceStateSeverity::None, "ignored");
  EXPECT_EQ(Record("Query Samples").state, "Ok");
  EXPECT_EQ(Record("Query Samples").StateExtra, "");
  EXPECT_EQ(reg_.TotalReports("Query Samples"), 4u);
}

TEST_F(RegistryTest, InvalidStatesAreFaults) {
  auto f = reg_.Register("f", "d");
  struct Case {
    int state;
    int severity;
  } cases[] = {{0, 0}, {1, 0}, {10, 0}, {255, 1}, {6, 4}};
  for (const auto& c : cases) {
    try {
      f->SetStateExtra(static_cast<ServiceState>(c.state), static_cast<ServiceStateSeverity>(c.severity), "");
      ADD_FAILURE() << "no fault for " << c.state << "/" << c.severity;
    } catch (const process::Fault& fault) {
      EXPECT_EQ(fault.text(), "invalid state");
    }
  }
  EXPECT_EQ(Record("f").state, "Uninitialized");
  EXPECT_EQ(reg_.TotalReports("f"), 0u);
}

TEST_F(RegistryTest, ConditionalSettersOverrideAndAttributes) {
  auto f = reg_.Register("f", "d");
  f->SetStateIf(ServiceState::Ok, ServiceState::Failed);  // not Ok yet
  EXPECT_EQ(Record("f").state, "Uninitialized");
  f->SetStateIfNot(ServiceState::Ok, ServiceState::Initializing);
  EXPECT_EQ(Record("f").state, "Initializing");
  f->SetStateIf(ServiceState::Initializing, ServiceState::Ok);
  EXPECT_EQ(Record("f").state, "Ok");
  f->OverrideOkState(ServiceState::SetupRequired, ServiceStateSeverity::None, "needs grants");
  f->SetState(ServiceState::Disabled);
  f->SetState(ServiceState::Ok);
  EXPECT_EQ(Record("f").state, "SetupRequired");
  EXPECT_EQ(Record("f").StateExtra, "needs grants");
  f->SetAttribute("mode", "sync");
  EXPECT_EQ(Record("f").attributes, (std::map<std::string, std::string>{{"mode", "sync"}}));
}

// A State that only keeps its subscriber, to feed the mirror statuses a
// real handle never stores.
class FakeState final : public checkin::State {
 public:
  void CondOk() override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(checkin::Subscriber cb) override { cb_ = std::move(cb); }
  bool Unfinished() const override { return true; }
  void Warn(std::string_view) override {}
  void ExitByFault() override {}
  checkin::Subscriber cb_;
  std::string name_ = "fake";
};

TEST_F(RegistryTest, MirrorFollowsTheCheckinStatuses) {
  auto f = reg_.Register("Query Metrics", "d");
  FakeState fake;
  auto handle = std::shared_ptr<checkin::State>(&fake, [](checkin::State*) {});
  f->MirrorCheckin(handle);
  ASSERT_TRUE(fake.cb_);
  struct Case {
    const char* stored;
    const char* state;
  } cases[] = {
      {"Started", "Initializing"},   {"OK", "Ok"},          {"Warn", "TemporaryFailure"},
      {"Error", "TemporaryFailure"}, {"ExitedOK", "Cancelled"}, {"ExitedWarn", "Failed"},
      {"Started", "Initializing"},   {"Exited", "Failed"},
  };
  for (const auto& c : cases) {
    fake.cb_(c.stored);
    EXPECT_EQ(Record("Query Metrics").state, c.state) << c.stored;
  }
  log::testing::CapturedLog log;
  fake.cb_("Bogus");
  EXPECT_EQ(Record("Query Metrics").state, "Failed");
  ASSERT_EQ(log.Grep("MirrorCheckin").size(), 1u);
  EXPECT_THAT(log.Grep("MirrorCheckin")[0], HasSubstr("MirrorCheckin: unknown checkin state Bogus"));
}

TEST_F(RegistryTest, MirrorOfARealHandle) {
  checkin::Table table(clock_);
  auto f = reg_.Register("Query Metrics", "d");
  auto st = table.StartWithTimeout("Pcap", 0s);
  f->MirrorCheckin(st);
  st->Ok();
  EXPECT_EQ(Record("Query Metrics").state, "Ok");
  st->Exit();  // "Exited" after "OK" is stored as "ExitedOK"
  EXPECT_EQ(Record("Query Metrics").state, "Cancelled");

  auto f2 = reg_.Register("Query Samples", "d");
  auto st2 = table.StartWithTimeout("forwardSamples", 0s);
  f2->MirrorCheckin(st2);
  st2->Error("down");
  st2->Exit();
  EXPECT_EQ(Record("Query Samples").state, "Failed");
}

// The publish loop against the stand-in. Ticks go through a rendezvous
// queue, and each tick is followed by one from 1970, which the loop ignores
// (it is before any check time): once that one is taken, the real tick is
// fully handled, so the test knows what the loop has done.
class LoopTest : public ApiStandinTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiStandinTest::SetUp());
    publisher_ = std::make_unique<AgentsPublisher>(api_client::NewClient("tok"));
    api_.SetRules(R"([{"match": "/features", "status": 200}])");
    metrics_ = reg_.Register("Query Metrics", "metrics");
    samples_ = reg_.Register("Query Samples", "samples");
  }
  void TearDown() override {
    if (loop_.Joinable()) {
      ticks_->close();
      loop_.Join();
    }
  }

  void Start() {
    loop_ = core::sync::StartTask("FeatureSendLoop",
                                  [this] { reg_.SendLoop("zq-mysql-query", 7, *publisher_, ticks_); });
    // Taken only once the loop has read its start time.
    ASSERT_TRUE(ticks_->send(clock_.Now()));
  }
  // Ticks every second after the current time up to and including `sec`,
  // and returns when the loop has handled them.
  void TicksUntil(uint32_t sec) {
    for (uint32_t s = core::ts::Now(clock_).sec + 1; s <= sec; ++s) {
      clock_.Advance(1s);
      ASSERT_TRUE(ticks_->send(core::ts::Ts(s).Time()));
      ASSERT_TRUE(ticks_->send(core::ts::Ts(0).Time()));
    }
  }
  // The published lists, oldest first.
  std::vector<nlohmann::json> Published() {
    std::vector<nlohmann::json> out;
    for (auto& r : api_.Requests()) {
      if (r.path == "/v2/hosts/7/agents/zq-mysql-query/features") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  size_t Count() { return Published().size(); }
  void Finish() {
    ticks_->close();
    loop_.Join();
  }

  core::sync::ManualClock clock_;
  Registry reg_{clock_};
  std::unique_ptr<AgentsPublisher> publisher_;
  std::shared_ptr<Feature> metrics_, samples_;
  std::shared_ptr<core::varadede::TickChan> ticks_ = std::make_shared<core::varadede::TickChan>(0);
  core::sync::Task loop_;
  log::testing::CapturedLog log_;
};

TEST_F(LoopTest, Schedule) {
  Start();
  metrics_->SetState(ServiceState::Initializing);
  TicksUntil(kStart + 14);
  EXPECT_EQ(Count(), 0u);
  TicksUntil(kStart + 15);  // the first check, 15 s after the start
  ASSERT_EQ(Count(), 1u);
  auto first = Published()[0];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], nlohmann::json::parse(R"({"name":"Query Metrics","description":"metrics",)"
                                            R"("state":"Initializing","severity":"info","extra":"","ts":1700000000})"));
  EXPECT_EQ(first[1]["state"], "Uninitialized");
  EXPECT_EQ(first[1]["severity"], "?");
  ASSERT_EQ(log_.Grep("features.SendLoop").size(), 1u);
  EXPECT_THAT(log_.Grep("features.SendLoop")[0],
              HasSubstr("features.SendLoop: []AgentFeature{AgentFeature{Name:\"Query Metrics\", "
                        "Description:\"metrics\", State:\"Initializing\", Severity:\"info\", StateExtra:\"\", "
                        "Attributes:map[string]string{}, Ts:1700000000}, AgentFeature{Name:\"Query Samples\""));

  // The same state again only counts a report: the check at +30 is quiet
  // and sets the gathering mark.
  metrics_->SetState(ServiceState::Initializing);
  EXPECT_EQ(reg_.TotalReports("Query Metrics"), 2u);
  EXPECT_FALSE(reg_.Changed());
  TicksUntil(kStart + 30);
  EXPECT_EQ(Count(), 1u);

  // After the quiet check a change waits 3 seconds: noticed at +31, sent at
  // +34 with what changed meanwhile.
  samples_->SetState(ServiceState::Ok);
  TicksUntil(kStart + 33);
  EXPECT_EQ(Count(), 1u);
  samples_->SetStateExtra(ServiceState::TemporaryFailure, ServiceStateSeverity::None, "gathered");
  TicksUntil(kStart + 34);
  ASSERT_EQ(Count(), 2u);
  EXPECT_EQ(Published()[1].size(), 2u);  // always every feature
  EXPECT_EQ(Published()[1][1]["state"], "TemporaryFailure");
  EXPECT_EQ(Published()[1][1]["extra"], "gathered");
  auto changedLines = log_.Grep("features.SendLoop changed:");
  ASSERT_EQ(changedLines.size(), 1u);
  EXPECT_THAT(changedLines[0], HasSubstr("Name:\"Query Samples\""));
  EXPECT_THAT(changedLines[0], ::testing::Not(HasSubstr("Query Metrics")));

  // After a publish, a change is sent at the next 15-second check (+49)
  // without the 3-second wait.
  TicksUntil(kStart + 40);
  metrics_->SetState(ServiceState::Ok);
  TicksUntil(kStart + 48);
  EXPECT_EQ(Count(), 2u);
  TicksUntil(kStart + 49);
  ASSERT_EQ(Count(), 3u);
  EXPECT_EQ(Published()[2][0]["state"], "Ok");

  // A change back to the published state is no change: nothing is sent at
  // +64, the flag is cleared and the next check is 15 s later.
  metrics_->SetState(ServiceState::Failed);
  metrics_->SetState(ServiceState::Ok);
  EXPECT_TRUE(reg_.Changed());
  TicksUntil(kStart + 64);
  EXPECT_EQ(Count(), 3u);
  EXPECT_FALSE(reg_.Changed());
  samples_->SetState(ServiceState::Ok);
  TicksUntil(kStart + 78);
  EXPECT_EQ(Count(), 3u);
  TicksUntil(kStart + 79);
  EXPECT_EQ(Count(), 4u);
}

TEST_F(LoopTest, FailedPublishIsRetriedWithTheWholeList) {
  api_.SetRules(R"([{"match": "/features", "status": 500}])");
  Start();
  metrics_->SetState(ServiceState::Ok);
  TicksUntil(kStart + 15);  // the publish fails
  ASSERT_EQ(Count(), 1u);
  auto warn = log_.Grep("SendLoop error:");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("[WARN]"));
  EXPECT_THAT(warn[0], HasSubstr("SendLoop error: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_TRUE(reg_.Changed());

  api_.SetRules(R"([{"match": "/features", "status": 200}])");
  TicksUntil(kStart + 51);
  EXPECT_EQ(Count(), 1u);
  TicksUntil(kStart + 52);  // 15 + 37: retried without further changes
  ASSERT_EQ(Count(), 2u);
  EXPECT_EQ(Published()[1], Published()[0]);
  // Compared with the last accepted list (none), every record counts as
  // changed again.
  EXPECT_EQ(log_.Grep("features.SendLoop: ").size(), 2u);
  EXPECT_FALSE(reg_.Changed());
}

// An API that takes requests and never answers: each call ends at the
// transport's response-header deadline with an error, and the next round of
// both the feature loop and the check-in loop still happens. The deadline is
// shortened here (the agent's is 30 s), and both loops wait at the same
// time, so the test costs one short deadline.
TEST_F(LoopTest, NeverAnsweringApi) {
  xnet::TransportSettings quick;
  quick.responseHeaderTimeout = 2s;
  ASSERT_TRUE(xnet::NetSetup("", false, false, quick).ok());
  api_.SetRules(R"([{"match": "/features", "delay": 3600}, {"match": "/checkin", "delay": 3600}])");
  checkin::Table table(clock_);
  table.Setup("zq-mysql-query", "1.0", "", api_client::NewClient("tok"));
  auto checkinTicks = std::make_shared<core::varadede::TickChan>(0);
  auto checkinLoop = core::sync::StartTask("SendLoop", [&] { table.SendLoop("tok", 7, checkinTicks); });
  Start();
  metrics_->SetState(ServiceState::Ok);
  clock_.Advance(15s);
  // The first check-in (first tick) and the first publish (+15) at once.
  auto checkinFirst = core::sync::StartTask("checkin tick", [&] {
    ASSERT_TRUE(checkinTicks->send(core::ts::Ts(kStart + 15).Time()));
    ASSERT_TRUE(checkinTicks->send(core::ts::Ts(0).Time()));
  });
  ASSERT_TRUE(ticks_->send(core::ts::Ts(kStart + 15).Time()));
  ASSERT_TRUE(ticks_->send(core::ts::Ts(0).Time()));
  checkinFirst.Join();
  for (const char* part : {"SendLoop error:", "checkin failed:"}) {
    auto lines = log_.Grep(part);
    ASSERT_EQ(lines.size(), 1u) << part;
    EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
    EXPECT_THAT(lines[0], HasSubstr("timeout awaiting response headers"));
  }
  EXPECT_TRUE(reg_.Changed());

  api_.SetRules(R"([{"match": "/features", "status": 200}, {"match": "/checkin", "status": 200}])");
  TicksUntil(kStart + 52);  // the retry 37 s after the failed publish
  EXPECT_EQ(Count(), 2u);
  EXPECT_FALSE(reg_.Changed());
  const auto next = checkin::NextCheckin(core::ts::Ts(kStart + 15), checkin::CheckinSeed("tok", 7));
  ASSERT_TRUE(checkinTicks->send(next.Time()));
  checkinTicks->close();
  checkinLoop.Join();
  EXPECT_EQ(log_.Grep("checkin OK").size(), 1u);
}

TEST_F(LoopTest, EndsWhenTheTickQueueCloses) {
  Start();
  TicksUntil(kStart + 3);
  Finish();
  EXPECT_EQ(Count(), 0u);
}

}  // namespace
}  // namespace zq::agents::features
