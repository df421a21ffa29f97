#include "agents/dbagent/query_metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agents/dbagent/dimension_names.h"
#include "agents/queryagent/fake_event.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using queryagent::testing::FakeEvent;

constexpr uint64_t kId = 0xabc;
const std::string kQ = FamilyPrefix('q', kId);  // host.queries.q.0000000000000abc

// One metrics state on a manual clock, with a tag queue and a tag watch.
struct Harness {
  explicit Harness(MetricsSettings s = {})
      : settings(s), watch(settings, [this](const std::string& n) { blocked.push_back(n); }, nullptr, clock) {
    metrics.emplace(settings, totals, clock, tags, &watch);
  }
  void Add(const FakeEvent& ev) {
    clock.Advance(1ms);  // every event passes the quantile gate
    metrics->Add(ev);
  }
  // Without moving the clock: the gate lets no latency in.
  void AddGated(const FakeEvent& ev) { metrics->Add(ev); }
  // The next tick's sample, or nullopt when the tick sends none.
  std::optional<core::telemetry::Sample> Tick() {
    clock.Advance(1s);
    auto snap = metrics->Tick(clock.Now());
    if (!snap) return std::nullopt;
    auto s = WriteSample(*snap, settings.multiplier);
    metrics->GiveBack(std::move(snap->sets));
    return s;
  }
  std::vector<QueryTag> Tags() {
    std::vector<QueryTag> out;
    while (auto t = tags->try_recv()) out.push_back(*t);
    return out;
  }

  MetricsSettings settings;
  MetricsTotals totals;
  core::sync::ManualClock clock;
  std::shared_ptr<QueryTagQueue> tags = std::make_shared<QueryTagQueue>(kQueryTagQueueSize);
  std::vector<std::string> blocked;
  TagRateWatch watch;
  std::optional<QueryMetrics> metrics;
};

FakeEvent Query() {
  FakeEvent ev;
  ev.queryId = kId;
  ev.duration = 2ms;
  ev.database = "shop";
  ev.user = "app";
  ev.origin = "10.0.0.5:51234";
  ev.verb = "select";
  return ev;
}

struct Case {
  std::string name;
  std::function<void(MetricsSettings&)> settings;
  std::vector<std::function<void(FakeEvent&)>> events;  // each changes a Query()
  std::map<std::string, double> points;                   // present, with these values
  std::vector<std::string> absent;
  std::optional<std::vector<QueryTag>> tags;  // when given: the tag queue's content
};

// Long by design: one table of cases, each a few lines of data; split up,
// the cases would only be harder to compare.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"plain query counts in every dimension",
       nullptr,
       {[](FakeEvent& e) { e.affectedRows = 3; }},
       {{kQ + ".tput", 1}, {kQ + ".time_us", 2000}, {kQ + ".affected_rows.tput", 3},
        {kQ + ".p99_latency_us", 2000}, {"host.totals.queries.tput", 1}, {"host.dbs.shop.tput", 1},
        {"host.users.app.tput", 1}, {"host.callers.10_0_0_5.tput", 1}, {"host.verbs.select.tput", 1},
        {"agents.zq_mysql_query.queries.tput", 1},
        {"host.totals.queries.latency.band_0001000us_0005000us.count", 1}},
       {},
       std::vector<QueryTag>{{kId, "db", "shop"}, {kId, "user", "app"}, {kId, "origin", "10_0_0_5"}}},
      {"duration 0 is not counted but adds rows, warnings, flags and errors",
       nullptr,
       {[](FakeEvent& e) {
         e.duration = 0ns;
         e.affectedRows = 2;
         e.warnings = 4;
         e.slow = true;
         e.noIndex = true;
         e.badIndex = true;
         e.error = "1064";
       }},
       {{kQ + ".affected_rows.tput", 2}, {kQ + ".warnings.tput", 4}, {kQ + ".slow.tput", 1},
        {kQ + ".no_index.tput", 1}, {kQ + ".no_good_index.tput", 1}, {kQ + ".errors.tput", 1},
        {kQ + ".errors.1064.tput", 1}, {kQ + ".errors.mysql.1064.tput", 1}, {"host.dbs.shop.errors.tput", 1},
        {"agents.zq_mysql_query.queries.tput", 1}},
       {kQ + ".tput", kQ + ".time_us", kQ + ".p99_latency_us", "host.totals.queries.tput",
        "host.dbs.shop.errors.mysql.tput"},
       std::nullopt},
      {"close with duration 0 is counted",
       nullptr,
       {[](FakeEvent& e) {
         e.action = "close";
         e.duration = 0ns;
       }},
       {{FamilyPrefix('c', kId) + ".tput", 1}, {FamilyPrefix('c', kId) + ".time_us", 0},
        {"host.totals.queries.tput", 1}},
       {kQ + ".tput"},
       std::nullopt},
      {"cursor operation is not counted",
       nullptr,
       {[](FakeEvent& e) {
         e.action = "fetch";
         e.cursorOp = true;
         e.sentRows = 5;
       }},
       {{FamilyPrefix('f', kId) + ".rows_sent.tput", 5}},
       {FamilyPrefix('f', kId) + ".tput"},
       std::nullopt},
      {"each action letter picks its family set",
       nullptr,
       {[](FakeEvent& e) { e.action = "execute"; }, [](FakeEvent& e) { e.action = "prepare"; },
        [](FakeEvent& e) { e.action = "fetch"; }, [](FakeEvent& e) { e.action = "unknown"; },
        [](FakeEvent& e) { e.action = ""; }},
       {{FamilyPrefix('e', kId) + ".tput", 1}, {FamilyPrefix('p', kId) + ".tput", 1},
        {FamilyPrefix('f', kId) + ".tput", 1}, {"host.totals.queries.tput", 3},
        {"agents.zq_mysql_query.queries.tput", 3}},
       {},
       std::nullopt},
      {"blacklisted event is ignored",
       nullptr,
       {[](FakeEvent& e) { e.blacklisted = true; }, [](FakeEvent& e) { e.queryId = 7; }},
       {{FamilyPrefix('q', 7) + ".tput", 1}, {"agents.zq_mysql_query.queries.tput", 1}},
       {kQ + ".tput"},
       std::nullopt},
      {"sampleexplain counts but adds no warnings, flags, errors or tags",
       nullptr,
       {[](FakeEvent& e) {
         e.tags = {{"app", "web"}, {"zqopts", "sampleexplain"}};
         e.warnings = 2;
         e.slow = true;
         e.error = "1146";
         e.affectedRows = 1;
       }},
       {{kQ + ".tput", 1}, {"host.dbs.shop.tput", 1}, {"host.users.app.tput", 1},
        {"host.callers.10_0_0_5.tput", 1}, {"host.verbs.select.tput", 1}, {kQ + ".affected_rows.tput", 1}},
       {kQ + ".warnings.tput", kQ + ".slow.tput", kQ + ".errors.tput", "host.queries.tagged.app.web.tput",
        "host.totals.queries.tagged.tput"},
       std::vector<QueryTag>{}},
      {"comment tags get records, the tagged totals and the queue after db, user, origin",
       nullptr,
       {[](FakeEvent& e) { e.tags = {{"App", "Web-1"}, {"route", ""}, {"!!", "x"}}; }},
       {{"host.queries.tagged.app.web_1.tput", 1}, {"host.totals.queries.tagged.tput", 1},
        {"agents.zq_mysql_query.tags.per_tag_totals", 1}},
       {"host.queries.tagged.route.tput"},
       std::vector<QueryTag>{{kId, "db", "shop"},
                             {kId, "user", "app"},
                             {kId, "origin", "10_0_0_5"},
                             {kId, "app", "web_1"}}},
      {"disable-db-metrics: no database record and no db tag",
       [](MetricsSettings& s) { s.disableDbMetrics = true; },
       {[](FakeEvent&) {}},
       {{kQ + ".tput", 1}},
       {"host.dbs.shop.tput"},
       std::vector<QueryTag>{{kId, "user", "app"}, {kId, "origin", "10_0_0_5"}}},
      {"digest-metrics folds digits in the database record, not in the tag",
       nullptr,
       {[](FakeEvent& e) { e.database = " shard_0042 "; }},
       {{"host.dbs.shard_?.tput", 1}},
       {"host.dbs.shard_0042.tput"},
       std::vector<QueryTag>{{kId, "db", "shard_0042"}, {kId, "user", "app"}, {kId, "origin", "10_0_0_5"}}},
      {"without digest-metrics the digits stay",
       [](MetricsSettings& s) { s.digestMetrics = false; },
       {[](FakeEvent& e) { e.database = "shard_0042"; }},
       {{"host.dbs.shard_0042.tput", 1}},
       {"host.dbs.shard_?.tput"},
       std::nullopt},
      {"empty database is unknown_database, without a db tag",
       nullptr,
       {[](FakeEvent& e) { e.database = ""; }, [](FakeEvent& e) { e.database = " ~~ "; }},
       {{"host.dbs.unknown_database.tput", 2}},
       {},
       std::vector<QueryTag>{{kId, "user", "app"},
                             {kId, "origin", "10_0_0_5"},
                             {kId, "user", "app"},
                             {kId, "origin", "10_0_0_5"}}},
      {"unknown_user gets a record but no user tag; empty user no record",
       nullptr,
       {[](FakeEvent& e) { e.user = "unknown_user"; }, [](FakeEvent& e) { e.user = ""; }},
       {{"host.users.unknown_user.tput", 1}, {kQ + ".tput", 2}},
       {"host.users..tput"},
       std::vector<QueryTag>{{kId, "db", "shop"},
                             {kId, "origin", "10_0_0_5"},
                             {kId, "db", "shop"},
                             {kId, "origin", "10_0_0_5"}}},
      {"disable-tagging: records but nothing queued",
       [](MetricsSettings& s) { s.disableTagging = true; },
       {[](FakeEvent& e) { e.tags = {{"app", "web"}}; }},
       {{"host.dbs.shop.tput", 1}},
       {"host.queries.tagged.app.web.tput"},
       std::vector<QueryTag>{}},
      {"the connections of one client share its caller record; quoted, padded and bracketed origins resolve whole",
       nullptr,
       {[](FakeEvent& e) { e.origin = "10.0.0.5:1"; }, [](FakeEvent& e) { e.origin = "10.0.0.5:2"; },
        [](FakeEvent& e) { e.origin = "\"10.0.0.5:3\""; }, [](FakeEvent& e) { e.origin = " 10.0.0.5:4"; },
        [](FakeEvent& e) { e.origin = "10.0.0.6:1"; }, [](FakeEvent& e) { e.origin = "[fe80::1]:3306"; },
        [](FakeEvent& e) { e.origin = "[fe80::1]:3307"; }, [](FakeEvent& e) { e.origin = "a :1"; },
        [](FakeEvent& e) { e.origin = "a "; }},
       {{"host.callers.10_0_0_5.tput", 4}, {"host.callers.10_0_0_6.tput", 1}, {"host.callers.fe80_1.tput", 2},
        {"host.callers.a.tput", 1}, {"host.callers.a_.tput", 1}, {"host.totals.queries.tput", 9}},
       {},
       std::nullopt},
      {"send-sql-bytes adds the text length of queries",
       [](MetricsSettings& s) { s.sendSqlBytes = true; },
       {[](FakeEvent& e) { e.text = "select 12345"; }},
       {{kQ + ".sql_bytes", 12}},
       {},
       std::nullopt},
      {"subsampling multiplier scales counts",
       [](MetricsSettings& s) { s.multiplier = 4; },
       {[](FakeEvent& e) { e.duration = 250ns; }, [](FakeEvent& e) { e.duration = 250ns; },
        [](FakeEvent& e) { e.duration = 250ns; }},
       {{kQ + ".tput", 12}, {kQ + ".time_us", 3}},
       {},
       std::nullopt},
      {"errors per code in order",
       nullptr,
       {[](FakeEvent& e) { e.error = "1064"; }, [](FakeEvent& e) { e.error = "1146"; },
        [](FakeEvent& e) { e.error = "1064"; }},
       {{kQ + ".errors.tput", 3}, {kQ + ".errors.1064.tput", 2}, {kQ + ".errors.1146.tput", 1},
        {"host.totals.queries.errors.mysql.tput", 3}, {"host.verbs.select.errors.1064.tput", 2}},
       {"host.verbs.select.errors.mysql.1064.tput"},
       std::nullopt},
      {"events changing one text at a time, in turns, each count in their own records",
       nullptr,
       [] {
         // Six sets of texts, more than the few the task remembers, met in
         // turns and then in another order.
         const std::vector<std::function<void(FakeEvent&)>> kinds = {
             [](FakeEvent&) {},
             [](FakeEvent& e) { e.database = "books"; },
             [](FakeEvent& e) { e.user = "ops"; },
             [](FakeEvent& e) { e.verb = "update"; },
             [](FakeEvent& e) { e.tags = {{"route", "cart"}}; },
             [](FakeEvent& e) { e.tags = {{"route", "cart"}, {"app", "web"}}; },
         };
         std::vector<std::function<void(FakeEvent&)>> events;
         for (size_t i : {0, 1, 2, 3, 4, 5, 0, 0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 0, 2, 0}) events.push_back(kinds[i]);
         return events;
       }(),
       {{"host.totals.queries.tput", 21}, {"host.dbs.shop.tput", 18}, {"host.dbs.books.tput", 3},
        {"host.users.app.tput", 17}, {"host.users.ops.tput", 4}, {"host.verbs.select.tput", 18},
        {"host.verbs.update.tput", 3}, {"host.queries.tagged.route.cart.tput", 6},
        {"host.queries.tagged.app.web.tput", 3}, {"host.totals.queries.tagged.tput", 6}},
       {},
       std::nullopt},
  };
  return cases;
}

void RunCase(const Case& c, bool gated) {
  MetricsSettings s;
  s.hostId = 9;
  if (c.settings) c.settings(s);
  Harness h(s);
  bool first = true;
  for (const auto& change : c.events) {
    FakeEvent ev = Query();
    change(ev);
    if (gated && !first) {
      h.AddGated(ev);
    } else {
      h.Add(ev);
    }
    first = false;
  }
  auto sample = h.Tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Host, 9u);
  for (const auto& [name, want] : c.points) {
    auto it = sample->Points.find(name);
    if (it == sample->Points.end()) {
      ADD_FAILURE() << "missing " << name;
      continue;
    }
    EXPECT_DOUBLE_EQ(it->second.Value, want) << name;
  }
  for (const auto& name : c.absent) EXPECT_EQ(sample->Points.count(name), 0u) << name;
  if (c.tags) {
    EXPECT_EQ(h.Tags(), *c.tags);
  }
}

// Each case twice: every event through the quantile gate, and only the
// first (the others' latencies stay out of the streams, their sums wait
// for the tick like any other).
TEST(QueryMetrics, EdgeCases) {
  for (const bool gated : {false, true}) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(c.name + (gated ? " (gate closed after the first)" : ""));
      RunCase(c, gated);
    }
  }
}

// Only one latency per 333,333 ns goes into the streams, into every
// dimension of that event.
TEST(QueryMetrics, QuantileGate) {
  Harness h;
  FakeEvent a = Query(), b = Query();
  a.duration = 5ms;
  b.duration = 9ms;
  h.clock.Advance(kQuantileGate - 1ns);
  h.metrics->Add(a);  // not yet 333,333 ns since the start
  h.clock.Advance(1ns);
  h.metrics->Add(b);  // passes
  h.metrics->Add(a);  // same instant: gated
  auto s = h.Tick();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.at(kQ + ".tput").Value, 3);
  EXPECT_EQ(s->Points.at(kQ + ".p99_latency_us").Value, 9000);
  EXPECT_EQ(s->Points.at("host.totals.queries.p99_latency_us").Value, 9000);
  EXPECT_EQ(s->Points.at("host.dbs.shop.p99_latency_us").Value, 9000);
}

// A tick clears what it wrote; the totals record keeps sums until a tick
// finds it counted; no records at all means no sample.
TEST(QueryMetrics, TicksClearRecordsAndSkipWhenEmpty) {
  Harness h;
  EXPECT_FALSE(h.Tick()) << "no family record: no sample";
  h.Add(Query());
  auto s = h.Tick();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.count(kQ + ".tput"), 1u);
  s = h.Tick();  // records remain (cleared): a sample, without their points
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.count(kQ + ".tput"), 0u);
  EXPECT_EQ(s->Points.at("host.totals.queries.latency.band_1000000us_inf.count").Value, 0);
  EXPECT_EQ(s->Points.at("agents.zq_mysql_query.queries.tput").Value, 1) << "running total";

  FakeEvent uncounted = Query();
  uncounted.duration = 0ns;
  uncounted.affectedRows = 5;
  h.Add(uncounted);
  s = h.Tick();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.count("host.totals.queries.affected_rows.tput"), 0u) << "totals kept back while Count is 0";
  h.Add(Query());
  s = h.Tick();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.at("host.totals.queries.affected_rows.tput").Value, 5) << "kept sums written now";
}

// The minute tick drops every record that counted nothing since the last
// tick; with no records left no sample is sent.
TEST(QueryMetrics, MinutePrunesIdleRecords) {
  Harness h;
  h.Add(Query());
  ASSERT_TRUE(h.Tick());
  FakeEvent other = Query();
  other.queryId = 99;
  h.Add(other);
  h.metrics->Minute(h.clock.Now());
  EXPECT_EQ(h.metrics->Current().FamilyRecords(), 1u) << "the counted family of this second stays";
  ASSERT_TRUE(h.Tick());
  h.metrics->Minute(h.clock.Now());
  EXPECT_EQ(h.metrics->Current().FamilyRecords(), 0u);
  EXPECT_FALSE(h.Tick());
}

FakeEvent Tagged(std::vector<proto::query::Tag> tags) {
  FakeEvent ev = Query();
  ev.tags = std::move(tags);
  return ev;
}

// Statements wait in folds (one per family and texts) until the records
// are read: each second's sample holds exactly that second's counts, also
// when a minute's pruning comes between the statements and the tick, while
// the two generations take turns, and when a generation's tag records
// were dropped unwritten (max-avg-digest-rate 1) before it came back.
TEST(QueryMetrics, FoldedCountsReachTheirSecondsSample) {
  for (const double maxRate : {1000.0, 1.0}) {
    SCOPED_TRACE(maxRate);
    MetricsSettings s;
    s.maxAvgDigestRate = maxRate;
    Harness h(s);
    FakeEvent other = Tagged({{"app", "web"}});
    other.queryId = 99;
    other.examinedRows = 7;
    for (int sec = 0; sec < 6; ++sec) {
      SCOPED_TRACE(sec);
      h.Add(Query());
      for (int i = 0; i < sec; ++i) h.AddGated(Query());
      h.AddGated(other);
      if (sec == 2 || sec == 3) h.metrics->Minute(h.clock.Now());
      auto sample = h.Tick();
      ASSERT_TRUE(sample);
      const auto value = [&](const std::string& name) {
        auto it = sample->Points.find(name);
        return it == sample->Points.end() ? -1.0 : it->second.Value;
      };
      EXPECT_EQ(value(kQ + ".tput"), sec + 1);
      EXPECT_EQ(value(kQ + ".time_us"), 2000 * (sec + 1));
      EXPECT_EQ(value(FamilyPrefix('q', 99) + ".tput"), 1);
      EXPECT_EQ(value(FamilyPrefix('q', 99) + ".rows_examined.tput"), 7);
      EXPECT_EQ(value("host.dbs.shop.tput"), sec + 2);
      EXPECT_EQ(value("host.callers.10_0_0_5.rows_examined.tput"), 7);
      EXPECT_EQ(value("host.totals.queries.tput"), sec + 2);
      EXPECT_EQ(value("agents.zq_mysql_query.tags.per_tag_totals"), 1);
      const double tagged = maxRate > 1 ? 1 : -1;  // -1: not written
      EXPECT_EQ(value("host.queries.tagged.app.web.tput"), tagged);
      EXPECT_EQ(value("host.queries.tagged.app.web.rows_examined.tput"), maxRate > 1 ? 7 : -1);
      EXPECT_EQ(value("host.totals.queries.tagged.tput"), tagged);
    }
  }
}

// More distinct texts in one second than the caches and folds hold (65,536
// entries): they start again in the middle of it, and what was folded
// before still counts.
TEST(QueryMetrics, CachesStartingAgainKeepWhatWasFolded) {
  Harness h;
  constexpr int kEvents = 70'000;
  for (int i = 0; i < kEvents; ++i) {
    FakeEvent ev = Query();
    ev.origin = absl::StrCat("10.0.0.5:", i);  // one caller name, many texts
    h.AddGated(ev);
  }
  auto sample = h.Tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Points.at(kQ + ".tput").Value, kEvents);
  EXPECT_EQ(sample->Points.at("host.callers.10_0_0_5.tput").Value, kEvents);
  EXPECT_EQ(sample->Points.at("host.users.app.tput").Value, kEvents);
  EXPECT_EQ(sample->Points.at("host.totals.queries.tput").Value, kEvents);
}

// Texts that differ in one byte, at any place and of any length a name
// has, key different folds: each counts in its own record.
TEST(QueryMetrics, TextsDifferingInOneByteCountApart) {
  Harness h;
  std::map<std::string, int> want;
  for (size_t len = 1; len <= 24; ++len) {
    for (size_t at : {size_t{0}, len / 2, len - 1}) {
      std::string db(len, 'd');
      db[at] = 'e';
      FakeEvent ev = Query();
      ev.database = db;
      h.AddGated(ev);
      ++want["host.dbs." + db + ".tput"];
    }
    FakeEvent ev = Query();
    ev.database = std::string(len, 'd');
    h.AddGated(ev);
    ++want["host.dbs." + ev.database + ".tput"];
  }
  auto sample = h.Tick();
  ASSERT_TRUE(sample);
  for (const auto& [name, n] : want) {
    auto it = sample->Points.find(name);
    ASSERT_NE(it, sample->Points.end()) << name;
    EXPECT_EQ(it->second.Value, n) << name;
  }
}

TEST(QueryMetrics, DryRunSendsEveryTick) {
  MetricsSettings s;
  s.dryRun = true;
  Harness h(s);
  auto sample = h.Tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Points.at("agents.zq_mysql_query.queries.tput").Value, 0);
}

// The running totals belong to the caller: a new state (a restarted task)
// counts on from them.
TEST(QueryMetrics, RunningTotalsSurviveARestart) {
  MetricsSettings s;
  MetricsTotals totals;
  core::sync::ManualClock clock;
  FakeEvent ev = Query();
  ev.truncated = true;
  for (int run = 1; run <= 2; ++run) {
    QueryMetrics m(s, totals, clock, nullptr, nullptr);
    m.Add(ev);
    m.Add(ev);
    auto snap = m.Tick(clock.Now());
    ASSERT_TRUE(snap);
    auto sample = WriteSample(*snap, 1);
    EXPECT_EQ(sample.Points.at("agents.zq_mysql_query.queries.tput").Value, 2 * run);
    EXPECT_EQ(sample.Points.at("host.totals.queries.digest_truncated.tput").Value, 2 * run);
  }
}

// A full tag queue drops tags instead of waiting.
TEST(QueryMetrics, FullTagQueueDrops) {
  MetricsSettings s;
  MetricsTotals totals;
  core::sync::ManualClock clock;
  TagRateWatch watch(s, nullptr, nullptr, clock);
  auto q = std::make_shared<QueryTagQueue>(2);
  QueryMetrics m(s, totals, clock, q, &watch);
  for (int i = 0; i < 5; ++i) m.Add(Query());
  EXPECT_EQ(q->size(), 2u);
}

// One new tag value a second (rate 1 with a threshold of 1) until the
// detector reports a high rate; then `burst` runs before that second's
// tick.
std::optional<core::telemetry::Sample> HighRateTick(Harness& h, const std::function<void()>& burst) {
  for (int sec = 0; sec < 1000 && !h.watch.HighRate(); ++sec) {
    h.Add(Tagged({{"request", absl::StrCat("r", sec)}}));
    if (!h.watch.HighRate()) h.Tick();
  }
  EXPECT_TRUE(h.watch.HighRate());
  burst();
  return h.Tick();
}

// The watchdog blocks the tag name that carries most of the records; the
// tag records are not written on that tick and a new detector starts.
TEST(QueryMetrics, HighTagRateBlocksTheFloodingName) {
  MetricsSettings s;
  s.maxAvgDigestRate = 1;
  Harness h(s);
  auto sample = HighRateTick(h, [&] {
    for (int i = 0; i < 140; ++i) h.Add(Tagged({{"request", absl::StrCat("x", i)}}));
    for (int i = 0; i < 9; ++i) h.Add(Tagged({{"app", absl::StrCat("a", i)}}));
  });
  ASSERT_TRUE(sample);
  EXPECT_EQ(h.blocked, std::vector<std::string>{"request"}) << "141 of 150 records, more than 12";
  EXPECT_EQ(sample->Points.at("agents.zq_mysql_query.tags.high_rate").Value, 1);
  for (const auto& [name, p] : sample->Points) {
    EXPECT_NE(name.rfind("host.queries.tagged.", 0), 0u) << name << ": tag records are not written";
  }
  EXPECT_FALSE(h.watch.HighRate()) << "a new detector";
  EXPECT_TRUE(h.watch.Tagging());
}

// No single name stands out: tag metrics are switched off for good, also
// for a restarted task sharing the frame's watch.
TEST(QueryMetrics, HighTagRateOverManyNamesSwitchesTaggingOff) {
  MetricsSettings s;
  s.maxAvgDigestRate = 1;
  Harness h(s);
  auto sample = HighRateTick(h, [&] {
    for (int n = 0; n < 20; ++n) {
      for (int v = 0; v < 10; ++v) h.Add(Tagged({{absl::StrCat("n", n), absl::StrCat("v", v)}}));
    }
  });
  ASSERT_TRUE(sample);
  EXPECT_TRUE(h.blocked.empty());
  EXPECT_FALSE(h.watch.Tagging());
  h.Tags();
  h.Add(Tagged({{"app", "web"}}));
  sample = h.Tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Points.count("host.queries.tagged.app.web.tput"), 0u);
  EXPECT_EQ(sample->Points.count("agents.zq_mysql_query.tags.per_tag_totals"), 0u);
  EXPECT_TRUE(h.Tags().empty()) << "no tags queued once tagging is off";

  QueryMetrics restarted(h.settings, h.totals, h.clock, h.tags, &h.watch);
  restarted.Add(Tagged({{"app", "web"}}));
  EXPECT_TRUE(h.Tags().empty());
}

// Before the detector is primed, tag records are written only while the
// tagged-totals count stays below max-avg-digest-rate.
TEST(QueryMetrics, UnprimedTagRecordsNeedALowCount) {
  MetricsSettings s;
  s.maxAvgDigestRate = 3;
  Harness h(s);
  for (int i = 0; i < 2; ++i) h.Add(Tagged({{"app", "web"}}));
  auto sample = h.Tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Points.at("host.queries.tagged.app.web.tput").Value, 2);
  EXPECT_EQ(sample->Points.at("host.totals.queries.tagged.tput").Value, 2);
  for (int i = 0; i < 3; ++i) h.Add(Tagged({{"app", "web"}}));
  sample = h.Tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Points.count("host.queries.tagged.app.web.tput"), 0u) << "3 is not below 3";
  EXPECT_EQ(sample->Points.count("host.totals.queries.tagged.tput"), 0u);
  EXPECT_EQ(sample->Points.at("agents.zq_mysql_query.tags.per_tag_totals").Value, 3);
  EXPECT_EQ(sample->Points.count("agents.zq_mysql_query.tags.primed"), 0u);
}

}  // namespace
}  // namespace zq::agents::dbagent
