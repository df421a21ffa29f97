#include "agents/dbagent/process_tags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/sync/task.h"
#include "log/testing/captured_log.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"

namespace zq::agents::dbagent {
namespace {

using NameSet = std::set<std::string, std::less<>>;

using namespace std::chrono_literals;
using api_client::Query;
using core::telemetry::Points;

// A tag name the harness denies: a tag that the task takes and forgets.
constexpr const char* kBarrier = "zq-barrier";

class RecordingReporter final : public ResultReporter {
 public:
  void Report(const std::vector<Query>& records) override {
    std::lock_guard<std::mutex> lock(mu_);
    batches_.push_back(records);
  }
  std::vector<std::vector<Query>> batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<Query>> batches_;
};

// The task on its own thread. Ticks go through a rendezvous queue and are
// sent only once the tag queue is empty, so the task has taken every tag
// before it; a barrier tag taken after the tick shows the tick handled.
class Harness {
 public:
  explicit Harness(TagUploadSettings s, std::shared_ptr<api_client::Client> api = nullptr, double u = 0.5)
      : settings_(std::move(s)) {
    if (settings_.allowlist.empty()) settings_.denylist.insert(kBarrier);
    io_.tags = std::make_shared<QueryTagQueue>(kQueryTagQueueSize);
    io_.ticks = std::make_shared<queryagent::TickQueue>(0);
    io_.stats = std::make_shared<queryagent::StatsQueue>(64);
    io_.api = std::move(api);
    io_.reporter = &reporter;
    io_.clock = &clock;
    io_.random = [u] { return u; };
    io_.uploads = &uploads;
    task_ = core::sync::StartTask("ProcessTags", [this] { ProcessTags(io_, settings_); });
    // Once the task took a tag it has noted its start time.
    EXPECT_TRUE(io_.tags->send(QueryTag{1, kBarrier, ""}));
    Drained();
  }
  ~Harness() {
    io_.tags->close();
    if (task_.Joinable()) task_.Join();
    uploads.WaitFor(90s);
  }
  void Tag(uint64_t id, const std::string& key, const std::string& value) {
    ASSERT_TRUE(io_.tags->send(QueryTag{id, key, value}));
  }
  bool Send(QueryTag t) { return io_.tags->send(std::move(t)); }
  // Moves the clock, ticks, and answers the sample the tick produced.
  std::optional<Points> Tick(std::chrono::seconds advance = 0s) {
    clock.Advance(advance);
    Drained();
    EXPECT_TRUE(io_.ticks->send(clock.Now()));
    EXPECT_TRUE(io_.tags->send(QueryTag{1, kBarrier, ""}));
    Drained();
    auto s = io_.stats->try_recv();
    if (!s) return std::nullopt;
    EXPECT_EQ(s->Host, 77u);
    EXPECT_EQ(s->Timestamp, core::ts::FromTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now())));
    return s->Points;
  }
  void CloseTicks() {
    Drained();
    io_.ticks->close();
    task_.Join();
  }

  core::sync::ManualClock clock;
  RecordingReporter reporter;
  core::sync::WaitGroup uploads;

 private:
  void Drained() {
    for (int i = 0; i < 20000 && io_.tags->size() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(io_.tags->size(), 0u);
  }

  TagUploadSettings settings_;
  ProcessTagsIO io_;
  core::sync::Task task_;
};

TagUploadSettings Settings(NameSet allow = {}, NameSet deny = {}, bool dryRun = false) {
  TagUploadSettings s;
  s.hostId = 77;
  s.dryRun = dryRun;
  s.maxTagSlots = 50000;
  s.allowlist = std::move(allow);
  s.denylist = std::move(deny);
  return s;
}

double Gauge(const std::optional<Points>& p, const std::string& name) {
  if (!p) return -1;
  auto it = p->find("agents.zq_mysql_query.querytag." + name);
  if (it == p->end()) return -1;
  EXPECT_EQ(it->second.Type, core::telemetry::kGauge) << name;
  return it->second.Value;
}

// Tag names of the one record of the first batch, as name -> values.
std::map<std::string, std::vector<std::string>> FirstRecordTags(Harness& h) {
  auto b = h.reporter.batches();
  if (b.empty() || b[0].empty()) return {};
  return b[0][0].tags;
}

TEST(ProcessTagsTest, NameFilter) {
  struct Case {
    const char* name;
    NameSet allow, deny;
    std::map<std::string, std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"no lists: everything", {}, {}, {{"app", {"shop"}}, {"db", {"main"}}, {"uuid", {"x"}}}},
      {"deny list", {}, {"uuid"}, {{"app", {"shop"}}, {"db", {"main"}}}},
      {"allow list alone decides", {"uuid", "db"}, {"uuid"}, {{"db", {"main"}}, {"uuid", {"x"}}}},
  };
  for (const auto& c : cases) {
    Harness h(Settings(c.allow, c.deny));
    h.Tag(5, "app", "shop");
    h.Tag(5, "db", "main");
    h.Tag(5, "uuid", "x");
    auto p = h.Tick(61s);
    EXPECT_EQ(FirstRecordTags(h), c.want) << c.name;
    EXPECT_EQ(Gauge(p, "new.tput"), double(c.want.size())) << c.name;  // ignored tags are not counted
    EXPECT_EQ(Gauge(p, "sketch.never_seen.tput"), double(c.want.size())) << c.name;
  }
  // Keys as lasting texts, as the metrics task sends them, twice over: the
  // second time the task answers from what it remembered of each key.
  for (const auto& c : cases) {
    Harness h(Settings(c.allow, c.deny));
    for (int round = 0; round < 2; ++round) {
      for (auto [key, value] : {std::pair{"app", "shop"}, {"db", "main"}, {"uuid", "x"}}) {
        ASSERT_TRUE(h.Send(QueryTag{5, TagText::Lasting(key), TagText::Lasting(value)}));
      }
    }
    auto p = h.Tick(61s);
    EXPECT_EQ(FirstRecordTags(h), c.want) << c.name;
    EXPECT_EQ(Gauge(p, "sketch.never_seen.tput"), double(c.want.size())) << c.name;
    EXPECT_EQ(Gauge(p, "sketch.definitely_seen.tput"), double(c.want.size())) << c.name;
  }
}

TEST(ProcessTagsTest, RecordsGroupValuesByNameAndSkipFamilyZero) {
  Harness h(Settings());
  h.Tag(9, "user", "bob");
  h.Tag(3, "db", "main");
  h.Tag(9, "db", "shop");
  h.Tag(9, "user", "alice");
  h.Tag(0, "db", "nowhere");
  h.Tag(9, "user", "bob");  // the same pair again: not batched again
  auto p = h.Tick(61s);
  auto b = h.reporter.batches();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].size(), 2u);
  EXPECT_EQ(b[0][0].id, 9u);
  EXPECT_EQ(b[0][0].tags, (std::map<std::string, std::vector<std::string>>{{"db", {"shop"}}, {"user", {"bob", "alice"}}}));
  EXPECT_EQ(b[0][1].id, 3u);
  EXPECT_EQ(b[0][1].digest, "");
  EXPECT_EQ(Gauge(p, "new.tput"), 5);  // the family-0 tag counts, but goes nowhere
  EXPECT_EQ(Gauge(p, "sketch.definitely_seen.tput"), 1);
  EXPECT_EQ(Gauge(p, "sketch.never_seen.tput"), 5);
  EXPECT_EQ(Gauge(p, "sketch.perhaps_seen.tput"), -1);  // zero counts are not sent
  EXPECT_EQ(Gauge(p, "discarded.tput"), -1);
}

// The sketch knows a pair by the bytes "id:key:value": pairs that differ
// only where the separators fall are different pairs, and bytes that
// read the same are the same pair, whichever query id came in between.
TEST(ProcessTagsTest, SketchKeyIsIdKeyAndValueJoinedByColons) {
  struct Step {
    uint64_t id;
    const char* key;
    const char* value;
  };
  Harness h(Settings());
  for (const Step& t : {Step{1, "2x", "v"}, Step{12, "x", "v"}, Step{5, "ab", "c"}, Step{5, "a", "bc"},
                        Step{5, "a:b", "c"}, Step{5, "a", "b:c"} /* the bytes of the one before */,
                        Step{6, "ab", "c"}, Step{5, "ab", "c"} /* seen before id 6 */}) {
    h.Tag(t.id, t.key, t.value);
  }
  auto p = h.Tick(61s);
  EXPECT_EQ(Gauge(p, "sketch.never_seen.tput"), 6);
  EXPECT_EQ(Gauge(p, "sketch.definitely_seen.tput"), 2);
  EXPECT_EQ(Gauge(p, "new.tput"), 6);
}

// Tags of lasting texts (the interned names every statement carries) are
// known by their addresses between updates of the sketch; they must count
// exactly as tags of texts of their own, also when keys collide in the
// sketch and overwrite each other's cells (the smallest rows).
TEST(ProcessTagsTest, LastingTagsCountAsTagsOfTheirOwnTexts) {
  static constexpr std::string_view kKeys[] = {"db", "user", "origin"};
  static constexpr std::string_view kValues[] = {"shop", "app", "10.0.0.1", "x", "shop2"};
  struct Counts {
    double never, perhaps, definitely, added;
    bool operator==(const Counts&) const = default;
  };
  struct Pattern {
    uint64_t families, tags;
  };
  // A few families, and nearly as many distinct tags as places to remember
  // them (taken from each other over and over), all below the batch limit.
  for (Pattern pattern : {Pattern{7, 400}, Pattern{40, 2000}})
  for (int64_t slots : {int64_t{0}, int64_t{50000}}) {
    SCOPED_TRACE(::testing::Message() << pattern.families << " families");
    auto run = [&](bool lasting) {
      TagUploadSettings s = Settings();
      s.maxTagSlots = slots;
      Harness h(s);
      // Families and tags repeating in a pattern longer than the sketch's
      // smallest rows, so repeats come both with and without changes of
      // the cells in between.
      for (uint64_t i = 0; i < pattern.tags; ++i) {
        const std::string_view k = kKeys[i % 3], v = kValues[(i / 3) % 5];
        const uint64_t id = 100 + (i / 2) % pattern.families;
        if (lasting) {
          EXPECT_TRUE(h.Send(QueryTag{id, TagText::Lasting(k), TagText::Lasting(v)}));
        } else {
          h.Tag(id, std::string(k), std::string(v));
        }
      }
      auto p = h.Tick(61s);
      return Counts{Gauge(p, "sketch.never_seen.tput"), Gauge(p, "sketch.perhaps_seen.tput"),
                    Gauge(p, "sketch.definitely_seen.tput"), Gauge(p, "new.tput")};
    };
    const Counts held = run(false), lasting = run(true);
    EXPECT_EQ(lasting, held) << "slots " << slots << ": never " << lasting.never << "/" << held.never
                             << ", perhaps " << lasting.perhaps << "/" << held.perhaps << ", definitely "
                             << lasting.definitely << "/" << held.definitely;
    // (The smallest rows lose every mark of 240 distinct tags.)
    if (slots > 0 || pattern.families == 7) {
      EXPECT_GT(held.definitely, 0) << slots;
    }
    if (slots == 0) {
      EXPECT_GT(held.perhaps, 0);  // collisions did happen
    }
  }
}

TEST(ProcessTagsTest, UploadScheduleAndQuietTicks) {
  Harness h(Settings(), nullptr, 0.0);  // u = 0: 54 s between uploads
  EXPECT_FALSE(h.Tick(1s).has_value());  // nothing to report: no sample
  h.Tag(1, "db", "a");
  auto p = h.Tick(58s);  // 59 s after the start: too early
  EXPECT_TRUE(h.reporter.batches().empty());
  EXPECT_EQ(Gauge(p, "new.tput"), -1);
  EXPECT_EQ(Gauge(p, "sketch.never_seen.tput"), 1);  // the counters still go out every tick
  EXPECT_FALSE(h.Tick(1s).has_value());  // exactly 60 s: not after the next-send time
  EXPECT_EQ(Gauge(h.Tick(1s), "new.tput"), 1);
  ASSERT_EQ(h.reporter.batches().size(), 1u);
  h.Tag(1, "db", "b");
  EXPECT_EQ(Gauge(h.Tick(54s), "new.tput"), -1);  // 54 s later: not yet after
  EXPECT_EQ(Gauge(h.Tick(1s), "new.tput"), 1);
  EXPECT_FALSE(h.Tick(120s).has_value());  // nothing batched: no upload and no sample
  EXPECT_EQ(h.reporter.batches().size(), 2u);
}

TEST(ProcessTagsTest, BatchLimitGrowsBy45PerUploadUpTo3000) {
  Harness h(Settings());
  h.Tag(1, "v", "first");
  h.Tick(61s);  // the first upload: the limit becomes 345
  std::vector<double> batched, discarded;
  uint64_t value = 0;
  for (int upload = 1; upload <= 62; ++upload) {
    for (int i = 0; i < 3010; ++i, ++value) h.Tag(1 + (value % 50), "v", std::to_string(value));
    auto p = h.Tick(67s);
    batched.push_back(Gauge(p, "new.tput"));
    discarded.push_back(Gauge(p, "discarded.tput"));
  }
  EXPECT_EQ(batched[0], 345);
  EXPECT_EQ(discarded[0], 3010 - 345);
  EXPECT_EQ(batched[1], 390);
  EXPECT_EQ(batched[58], 2955);
  EXPECT_EQ(batched[59], 3000);  // after 60 uploads
  EXPECT_EQ(batched[60], 3000);
  EXPECT_EQ(batched[61], 3000);
  EXPECT_EQ(discarded[61], 10);
}

TEST(ProcessTagsTest, FirstUploadBatchesAtMost300) {
  Harness h(Settings());
  for (int i = 0; i < 310; ++i) h.Tag(4, "v", std::to_string(i));
  auto p = h.Tick(61s);
  EXPECT_EQ(Gauge(p, "new.tput"), 300);
  EXPECT_EQ(Gauge(p, "discarded.tput"), 10);
  ASSERT_EQ(h.reporter.batches().size(), 1u);
  EXPECT_EQ(h.reporter.batches()[0][0].tags["v"].size(), 300u);
}

TEST(ProcessTagsTest, ClosedTickQueueEndsTheTask) {
  Harness h(Settings());
  h.Tag(1, "db", "a");
  h.CloseTicks();  // returns: the task ended with a tag pending
  EXPECT_TRUE(h.reporter.batches().empty());
}

// Against the HTTPS stand-in of the web API, one for the whole suite (it
// takes a while to start).
class ProcessTagsApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new tests::netpeers::ApiStandin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api_));
    api_.SetRules("[]");
    api_.ClearRequests();
    client_ = api_client::NewClient("tok");
  }
  std::vector<tests::netpeers::Recorded> Puts() {
    std::vector<tests::netpeers::Recorded> out;
    for (auto& r : api_.Requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }
  void WaitForPuts(size_t n) {
    for (int i = 0; i < 600 && Puts().size() < n; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(Puts().size(), n);
  }
  static tests::netpeers::ApiStandin* standin_;
  tests::netpeers::ApiStandin& api_ = *standin_;
  std::shared_ptr<api_client::Client> client_;
};

tests::netpeers::ApiStandin* ProcessTagsApiTest::standin_ = nullptr;

TEST_F(ProcessTagsApiTest, BatchesArriveAsQueryRecords) {
  api_.SetRules(R"([{"match": "/queries", "status": 200}])");
  Harness h(Settings(), client_);
  h.Tag(0xFFFFFFFFFFFFFFFFull, "db", "shop");
  h.Tag(0xFFFFFFFFFFFFFFFFull, "app", "a,b \"c\"");
  h.Tag(12, "db", "main");
  h.Tick(61s);
  ASSERT_TRUE(h.uploads.WaitFor(60s));
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/v2/queries");
  auto body = nlohmann::json::parse(puts[0].body);
  EXPECT_EQ(body, nlohmann::json::parse(R"([
    {"id": "18446744073709551615", "created": 0, "type": "", "digest": "",
     "tags": {"app": ["a,b \"c\""], "db": ["shop"]}},
    {"id": "12", "created": 0, "type": "", "digest": "", "tags": {"db": ["main"]}}])"));
}

TEST_F(ProcessTagsApiTest, FailedUploadIsLoggedAndNotRetried) {
  log::testing::CapturedLog logs;
  for (int status : {500, 204}) {
    api_.ClearRequests();
    api_.SetRules(R"([{"match": "/queries", "status": )" + std::to_string(status) + "}]");
    Harness h(Settings(), client_);
    h.Tag(7, "db", "shop");
    h.Tick(61s);
    ASSERT_TRUE(h.uploads.WaitFor(60s));
    h.Tag(7, "db", "shop");  // still in the sketch: not batched again
    auto p = h.Tick(67s);
    EXPECT_EQ(Gauge(p, "sketch.definitely_seen.tput"), 1);
    EXPECT_EQ(Gauge(p, "new.tput"), -1);
    EXPECT_EQ(Puts().size(), 1u) << status;
  }
  EXPECT_EQ(logs.Count("can't update tags: HTTP Status Code: 500"), 1u);
  EXPECT_EQ(logs.Count("can't update tags: HTTP 204"), 1u);
}

TEST_F(ProcessTagsApiTest, ASilentApiHoldsNothingAndDelaysTheNextUpload) {
  api_.SetRules(R"([{"match": "/queries", "hold": true}])");
  Harness h(Settings(), client_);
  h.Tag(1, "db", "a");
  h.Tick(61s);
  WaitForPuts(1);  // the upload now waits for an answer
  // The task goes on taking tags and ticks while the upload hangs.
  for (int i = 0; i < 200; ++i) h.Tag(2, "v", std::to_string(i));
  auto p = h.Tick(67s);
  EXPECT_EQ(Gauge(p, "send_wait.tput"), 1);
  EXPECT_EQ(Gauge(p, "new.tput"), -1);
  EXPECT_EQ(Gauge(p, "sketch.never_seen.tput"), 200);
  api_.SetRules(R"([{"match": "/queries", "status": 200}])");  // the answer, and the next one's
  ASSERT_TRUE(h.uploads.WaitFor(60s));
  // Once the token is back the kept batch goes out.
  EXPECT_EQ(Gauge(h.Tick(1s), "new.tput"), 200);
  ASSERT_TRUE(h.uploads.WaitFor(60s));
  EXPECT_EQ(Puts().size(), 2u);
}

TEST_F(ProcessTagsApiTest, DryRunFormsAndReportsBatchesButSendsNothing) {
  Harness h(Settings({}, {}, /*dryRun=*/true), client_);
  h.Tag(1, "db", "a");
  EXPECT_EQ(Gauge(h.Tick(61s), "new.tput"), 1);
  EXPECT_EQ(h.reporter.batches().size(), 1u);
  h.Tag(1, "db", "b");
  EXPECT_EQ(Gauge(h.Tick(67s), "new.tput"), 1);  // the token came back at once
  EXPECT_TRUE(Puts().empty());
}

}  // namespace
}  // namespace zq::agents::dbagent
