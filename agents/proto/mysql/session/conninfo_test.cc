// Hints of the sibling agent on one connection state: identity filled in
// where the login was missed, the runtime watermark of the query in flight,
// its use as the latency of a query whose response never came, and the
// sweep of abandoned watermarked connections.
#include <gtest/gtest.h>

#include <optional>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/state_internals.h"
#include "core/sync/clock.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::Inside;

namespace sync = ::zq::core::sync;
using common::MetricAgentData;
using Cmd = MySQLProtocolCommand;
using TS = MySQLTransactionState;
using std::chrono::seconds;

MetricAgentData Hint(std::string connid, std::string user, std::string db, uint64_t query, int64_t runtime,
                     std::string endpoint = "10.0.0.5:41000") {
  return {common::kMetricAgentConninfo, std::move(endpoint),
          connid + "\n" + user + "\n" + db + "\n" + std::to_string(query) + "\n" + std::to_string(runtime)};
}

struct Fixture {
  sync::ManualClock clock;
  std::shared_ptr<query::QueryEventQueue> events = query::NewQueryEventQueue(64);
  DecoderContext context = [this] {
    DecoderContext c = DecoderContext::Defaults();
    c.watermarks = std::make_shared<Watermarks>(clock);
    return c;
  }();
  std::vector<std::string> nuked;

  Fixture() {
    context.watermarks->SetNukeConnection([this](const std::string& e) {
      nuked.push_back(e);
      return uint64_t{77};
    });
  }

  std::unique_ptr<MySQLConnectionState> State() {
    auto s = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(events), context);
    Inside(*s).origin = "10.0.0.5:41000";
    Inside(*s).connectionId = 12;
    Inside(*s).user = "bob";
    Inside(*s).database = "shop";
    return s;
  }
  // A query in flight on `s`, started `ago` before now.
  void InFlight(MySQLConnectionState& s, uint64_t query, seconds ago) {
    Inside(s).queryID = query;
    Inside(s).command = Cmd::kQuery;
    Inside(s).state.RequestComplete();
    Inside(s).requestTimestamp = clock.Now() - ago;
  }
};

TEST(OnConninfo, WatermarkFollowsTheTwoRuntimes) {
  struct Case {
    const char* name;
    int64_t hintRuntime;
    seconds ownRuntime;
    uint32_t before;
    uint32_t after;
  } cases[] = {
      {"close runtimes set it", 30, seconds(31), 0, 30},
      {"a difference of exactly 3 s changes nothing", 30, seconds(27), 10, 10},
      {"a larger difference clears it", 30, seconds(26), 10, 0},
      {"2 s never sets one", 2, seconds(3), 0, 0},
      {"a young query clears it", 30, seconds(5), 10, 0},
      {"not above the current one: cleared", 30, seconds(30), 40, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto s = f.State();
    f.InFlight(*s, 0xABC, c.ownRuntime);
    Inside(*s).minRuntimeSecs = c.before;
    s->OnConninfo(Hint("12", "bob", "shop", 0xABC, c.hintRuntime));
    EXPECT_EQ(Inside(*s).minRuntimeSecs.load(), c.after) << c.name;
    EXPECT_EQ(f.context.watermarks->Size(), c.after == 30 ? 1u : 0u) << c.name;
  }
}

TEST(OnConninfo, WatermarkNeedsTheSameQueryInFlight) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, 0xABC, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", 0xDEF, 30));
  EXPECT_EQ(Inside(*s).minRuntimeSecs.load(), 0u);
  Inside(*s).command = Cmd::kSleep;  // command 0 is not a request
  s->OnConninfo(Hint("12", "bob", "shop", 0xABC, 30));
  EXPECT_EQ(Inside(*s).minRuntimeSecs.load(), 0u);
  Inside(*s).command = Cmd::kQuery;
  Inside(*s).state.ResponseComplete();
  s->OnConninfo(Hint("12", "bob", "shop", 0xABC, 30));
  EXPECT_EQ(Inside(*s).minRuntimeSecs.load(), 0u);
}

TEST(OnConninfo, FillsInTheIdentityOfAConnectionWhoseLoginWasMissed) {
  Fixture f;
  auto s = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(f.events), f.context);
  s->OnConninfo(Hint("12", "bob", "shop", 0, 0));
  EXPECT_EQ(Inside(*s).connectionId, 12u);
  EXPECT_EQ(Inside(*s).user, "bob");
  EXPECT_EQ(Inside(*s).database, "shop");
  // An empty database text is "null_database"; a known database stays.
  auto t = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(f.events), f.context);
  t->OnConninfo(Hint("13", "amy", "", 0, 0));
  EXPECT_EQ(Inside(*t).database, "null_database");
  Inside(*t).database = "crm";
  t->OnConninfo(Hint("13", "amy", "shop", 0, 0));
  EXPECT_EQ(Inside(*t).database, "crm");
}

TEST(OnConninfo, RefusesWhatDoesNotPassItsTests) {
  struct Case {
    const char* name;
    MetricAgentData hint;
  } cases[] = {
      {"connid not a number", Hint("x12", "eve", "evil", 0, 0)},
      {"connid 0", Hint("0", "eve", "evil", 0, 0)},
      {"connid 0 in its low 32 bits", Hint("4294967296", "eve", "evil", 0, 0)},
      {"not a hint at all", MetricAgentData{1, "sql_mode", "ANSI"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto s = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(f.events), f.context);
    s->OnConninfo(c.hint);
    EXPECT_EQ(Inside(*s).connectionId, 0u) << c.name;
    EXPECT_EQ(Inside(*s).user, "") << c.name;
    EXPECT_EQ(Inside(*s).database, "") << c.name;
  }
  Fixture f;
  auto s = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(f.events), f.context);
  s->OnConninfo(Hint("12", std::string(33, 'u'), "bad/name", 0, 0));  // user too long, database with "/"
  EXPECT_EQ(Inside(*s).connectionId, 12u);
  EXPECT_EQ(Inside(*s).user, "");
  EXPECT_EQ(Inside(*s).database, "");
}

TEST(OnConninfo, LowerConnidWhileAQueryRunsChangesNothing) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, 0xABC, seconds(31));
  s->OnConninfo(Hint("11", "amy", "crm", 0xABC, 30));
  EXPECT_EQ(Inside(*s).connectionId, 12u);
  EXPECT_EQ(Inside(*s).user, "bob");
  EXPECT_EQ(Inside(*s).database, "shop");
  EXPECT_EQ(Inside(*s).minRuntimeSecs.load(), 0u);
}

TEST(OnConninfo, UpdatesIdentityWhileAQueryRuns) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, 0xABC, seconds(1));
  s->OnConninfo(Hint("14", "unknown_user", "crm", 0xABC, 0));
  EXPECT_EQ(Inside(*s).connectionId, 14u);
  EXPECT_EQ(Inside(*s).user, "bob");  // the placeholder is never adopted
  EXPECT_EQ(Inside(*s).database, "crm");
  s->OnConninfo(Hint("14", "amy", "unknown_database", 0xABC, 0));
  EXPECT_EQ(Inside(*s).user, "amy");
  EXPECT_EQ(Inside(*s).database, "crm");
}

TEST(Watermark, IsTheLatencyOfAQueryWhoseResponseNeverCame) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, 0xABC, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", 0xABC, 30));
  ASSERT_EQ(Inside(*s).minRuntimeSecs.load(), 30u);
  s->OnClear();  // the capture layer disposes of the connection
  auto e = f.events->try_recv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Duration(), seconds(30));
  EXPECT_EQ(Inside(*s).minRuntimeSecs.load(), 0u);
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
}

TEST(Watermark, SweepDisposesOfAbandonedConnectionsOnly) {
  struct Case {
    seconds age;  // since the request, at the sweep
    bool nuked;
  } cases[] = {{seconds(30 + 299), false}, {seconds(30 + 301), true}, {seconds(30 + 599), true},
               {seconds(30 + 600), false}};
  for (const auto& c : cases) {
    Fixture f;
    auto s = f.State();
    f.InFlight(*s, 0xABC, seconds(31));
    s->OnConninfo(Hint("12", "bob", "shop", 0xABC, 30));
    ASSERT_EQ(Inside(*s).minRuntimeSecs.load(), 30u);
    f.clock.Advance(c.age - seconds(31));
    auto other = f.State();
    other->resetConnection();  // any connection's reset runs the sweep
    EXPECT_EQ(f.nuked.size(), c.nuked ? 1u : 0u) << c.age.count();
    if (c.nuked) {
      EXPECT_EQ(f.nuked[0], "10.0.0.5:41000");
    }
    EXPECT_EQ(f.context.watermarks->Size(), 1u);  // stays until its connection is cleared
  }
}

TEST(Watermark, SweepRunsOncePerMinute) {
  Fixture f;
  auto s = f.State();  // making a state resets it: the first sweep runs now
  f.InFlight(*s, 0xABC, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", 0xABC, 30));
  auto other = f.State();
  f.clock.Advance(seconds(290));
  other->resetConnection();  // a sweep; the query has run 321 s: not yet
  EXPECT_TRUE(f.nuked.empty());
  f.clock.Advance(seconds(20));
  other->resetConnection();  // 341 s, but the last sweep is not a minute old
  EXPECT_TRUE(f.nuked.empty());
  f.clock.Advance(seconds(41));
  other->resetConnection();
  EXPECT_EQ(f.nuked.size(), 1u);
}

TEST(Watermark, DestroyedStateLeavesTheSet) {
  Fixture f;
  {
    auto s = f.State();
    f.InFlight(*s, 0xABC, seconds(31));
    s->OnConninfo(Hint("12", "bob", "shop", 0xABC, 30));
    ASSERT_EQ(f.context.watermarks->Size(), 1u);
  }
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
}

TEST(Watermark, HintWithNothingInFlightLeavesTheSet) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, 0xABC, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", 0xABC, 30));
  Inside(*s).queryID = 0;
  s->OnConninfo(Hint("12", "bob", "shop", 0, 0));
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
}

}  // namespace
}  // namespace zq::agents::proto::mysql
