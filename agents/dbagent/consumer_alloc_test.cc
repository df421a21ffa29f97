// The agent's path behind the decoder in its steady state: the fan task,
// the query metrics and the sampling task allocate nothing per statement
// once the families, names and tags they see are known. Each is run over N
// and over 2N statements of known families; the allocations must not grow
// with the statements. This binary counts every operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agents/dbagent/query_metrics.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/queryagent/fake_event.h"
#include "agents/queryagent/fan_out.h"
#include "core/sync/clock.h"
#include "tests/alloccount/alloc_count.h"

namespace zq::agents::dbagent {
namespace {

using proto::query::QueryEventPtr;
using queryagent::testing::FakeEvent;

constexpr size_t kN = 2000;

// The names the statements' db, user and origin tags carry.
struct Names {
  const char* database;
  const char* user;
  const char* origin;
};
constexpr Names kShortNames = {"shop", "app", "10.0.0.5"};

// Statements of a few families, with the db, user and origin tags every
// counted statement brings and a comment tag on some.
std::vector<QueryEventPtr> Statements(size_t n, const Names& names = kShortNames) {
  std::vector<QueryEventPtr> out;
  for (size_t i = 0; i < n; ++i) {
    auto ev = std::make_shared<FakeEvent>();
    ev->queryId = 100 + i % 7;
    ev->duration = std::chrono::microseconds(100 + i % 50);
    ev->database = names.database;
    ev->user = names.user;
    ev->origin = names.origin;
    ev->digest = "select c from sbtest1 where id = ?";
    if (i % 3 == 0) ev->tags = {{"route", "checkout"}};
    out.push_back(std::move(ev));
  }
  return out;
}

// A queue whose storage has grown to its capacity already.
template <class Q, class T>
void Grow(Q& q, const T& item) {
  while (q.try_send(item)) {
  }
  while (q.try_recv()) {
  }
}

// Names short enough to fit in a string's own storage, and names longer
// than that (a copy of those would allocate for every tag).
class QueryMetricsAllocation : public ::testing::TestWithParam<Names> {};

INSTANTIATE_TEST_SUITE_P(ConsumerAllocation, QueryMetricsAllocation,
                         ::testing::Values(kShortNames, Names{"warehouse_inventory_eu_west", "reporting_service_readonly",
                                                              "fd00:1234:5678:9abc::17"}),
                         [](const ::testing::TestParamInfo<Names>& info) {
                           return std::string(info.index == 0 ? "ShortNames" : "LongNames");
                         });

TEST_P(QueryMetricsAllocation, AddsBatchesWithoutAllocating) {
  MetricsSettings settings;
  MetricsTotals totals;
  core::sync::ManualClock clock;
  auto tags = std::make_shared<QueryTagQueue>(kQueryTagQueueSize);
  Grow(*tags, QueryTag{});
  TagRateWatch watch(settings, [](const std::string&) {}, nullptr, clock);
  QueryMetrics metrics(settings, totals, clock, tags, &watch);
  const auto events = Statements(256, GetParam());
  std::vector<QueryTag> taken;
  taken.reserve(kQueryTagQueueSize);
  auto run = [&](size_t batches) {
    const long before = tests::alloccount::Allocations();
    for (size_t b = 0; b < batches; ++b) {
      metrics.AddBatch(events);
      tags->try_recv_many(taken, kQueryTagQueueSize);  // the tag task's part
      taken.clear();
    }
    return tests::alloccount::Allocations() - before;
  };
  run(2);  // every family, name and tag known
  EXPECT_EQ(run(kN / 256), 0);
  EXPECT_EQ(run(2 * kN / 256), 0);
}

TEST(ConsumerAllocation, FanOutHandsOnWithoutAllocatingPerEvent) {
  const auto events = Statements(1);
  auto run = [&](size_t n) {
    auto input = proto::query::NewQueryEventQueue(n + 1);
    std::vector<std::shared_ptr<proto::query::QueryEventQueue>> outputs = {
        proto::query::NewQueryEventQueue(n + 1), proto::query::NewQueryEventQueue(n + 1)};
    for (size_t i = 0; i < n; ++i) input->send(events[0]);
    input->close();
    for (auto& out : outputs) Grow(*out, events[0]);
    const long before = tests::alloccount::Allocations();
    queryagent::RunFanOut(*input, outputs, 1);
    const long used = tests::alloccount::Allocations() - before;
    EXPECT_EQ(outputs[0]->size(), n);
    EXPECT_EQ(outputs[1]->size(), n);
    return used;
  };
  EXPECT_EQ(run(kN), run(2 * kN)) << "allocations grow with the events";
}

class NoApi final : public queries::ApiClient {
 public:
  api_client::CallResult BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

TEST(ConsumerAllocation, SamplingKnownFamiliesAllocatesNothingPerStatement) {
  core::sync::ManualClock clock;
  checkin::Table table(clock);
  auto ticks = std::make_shared<queries::DigestQueue::TickChan>(1);
  auto digests = std::make_shared<queries::DigestQueue>(500, 1000, 0, std::make_shared<NoApi>(), ticks,
                                                        std::function<void()>{}, table);
  SampleSettings settings;
  settings.extraSampleFilters.push_back(std::make_shared<queryagent::filter::DummyFilter>());
  settings.samplePatternFilter = std::make_shared<queryagent::filter::DummyFilter>();
  auto run = [&](size_t n) {
    const auto events = Statements(n);
    SampleStatsIO io;
    io.events = proto::query::NewQueryEventQueue(n + 1);
    io.digests = digests;
    io.samples = std::make_shared<QuerySampleQueue>(100);
    io.states = std::make_shared<queryagent::SampleStateQueue>(8 * n);
    io.clock = &clock;
    for (const auto& e : events) io.events->send(e);
    io.events->close();
    Grow(*io.states, queryagent::SampleDigestState::kSampleDropped);
    const long before = tests::alloccount::Allocations();
    SampleStats(io, settings);
    return tests::alloccount::Allocations() - before;
  };
  run(64);  // the families are offered to the digest queue and known
  // The task's waits and hand-offs depend on how the threads fall, which
  // moves a run's count by a few either way on a busy machine; an
  // allocation per statement would add kN to every run, so the fewest of
  // three runs of each size are compared.
  auto fewest = [&](size_t n) { return std::min({run(n), run(n), run(n)}); };
  EXPECT_EQ(fewest(kN), fewest(2 * kN)) << "allocations grow with the statements";
  ticks->close();
  digests->Join();
}

}  // namespace
}  // namespace zq::agents::dbagent
