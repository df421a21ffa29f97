// Hints of the sibling agent on one connection state: identity filled in
// where the login was missed, the runtime watermark of the query in flight,
// its use as the latency of a query whose response never came, and the
// sweep of abandoned watermarked connections.
#include <gtest/gtest.h>

#include <optional>

#include "agents/proto/mysql/identity_placeholders.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/offer.h"
#include "core/sync/clock.h"

namespace zq::agents::proto::mysql {
namespace {

namespace sync = ::zq::core::sync;
using common::MetricAgentData;
using std::chrono::seconds;
using testing::Buf;
using testing::Offer;

MetricAgentData Hint(std::string connid, std::string user, std::string db, uint64_t query, int64_t runtime,
                     std::string endpoint = "10.0.0.5:41000") {
  return {common::kMetricAgentConninfo, std::move(endpoint),
          connid + "\n" + user + "\n" + db + "\n" + std::to_string(query) + "\n" + std::to_string(runtime)};
}

const testing::ClientAddress kClient{testing::Ip10(5), 41000};
const Buf kQuery = testing::Pkt(testing::Cat({{3}, testing::Text("SELECT 1")}));
const Buf kOk = testing::Pkt({0, 0, 0, 2, 0, 0, 0}, 1);
// The query id the sibling agent names the query in flight by.
const uint64_t kQueryId = QueryIdOf("select ?");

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

  std::unique_ptr<MySQLConnectionState> Fresh() {
    return std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(events), context);
  }
  // Connection 12 of bob to shop, from 10.0.0.5:41000, its login's event taken.
  std::unique_ptr<MySQLConnectionState> State() {
    auto s = Fresh();
    testing::LogIn(*s, 12, "bob", "shop", clock.Now() - seconds(3600), kClient);
    Events();
    return s;
  }
  // A query in flight on `s`, its request captured `ago` before now.
  void InFlight(MySQLConnectionState& s, seconds ago) { Offer(s, true, kQuery, clock.Now() - ago, kClient); }
  // The server's answer to it: its event goes.
  void Answer(MySQLConnectionState& s) { Offer(s, false, kOk, clock.Now(), kClient); }
  // Who the connection's next event names ("connid user database"): a
  // query and its OK go through it.
  std::string Identity(MySQLConnectionState& s) {
    s.OnReset();
    InFlight(s, seconds(0));
    Answer(s);
    auto ev = Events();
    if (ev.empty()) return "no event";
    return ev.back()->ConnectionId() + " " + std::string(ev.back()->User()) + " " + std::string(ev.back()->Database());
  }
  std::vector<query::QueryEventPtr> Events() {
    std::vector<query::QueryEventPtr> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // The latency the query in flight gets when its response never comes
  // (its connection is disposed of): its watermark, or none.
  std::chrono::nanoseconds LatencyWithoutResponse(MySQLConnectionState& s) {
    s.OnClear();
    auto ev = Events();
    return ev.empty() ? std::chrono::nanoseconds(-1) : ev.back()->Duration();
  }
};

TEST(OnConninfo, WatermarkFollowsTheTwoRuntimes) {
  // `before`: a watermark an earlier hint set, when the query had run that
  // long; the host's clock then moves to the query's own runtime at the
  // hint under test (back, for the runtimes below the watermark: a clock
  // stepped back).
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
    if (c.before != 0) {
      f.InFlight(*s, seconds(c.before));
      s->OnConninfo(Hint("12", "bob", "shop", kQueryId, c.before));
      ASSERT_EQ(f.context.watermarks->Size(), 1u) << c.name;
      f.clock.Advance(c.ownRuntime - seconds(c.before));
    } else {
      f.InFlight(*s, c.ownRuntime);
    }
    s->OnConninfo(Hint("12", "bob", "shop", kQueryId, c.hintRuntime));
    EXPECT_EQ(f.context.watermarks->Size(), c.after != 0 ? 1u : 0u) << c.name;
    // Without a watermark the event has the 1000 ns of one whose latency
    // is not known.
    const std::chrono::nanoseconds want = c.after != 0 ? seconds(c.after) : std::chrono::nanoseconds(1000);
    EXPECT_EQ(f.LatencyWithoutResponse(*s), want) << c.name;
  }
}

TEST(OnConninfo, WatermarkNeedsTheSameQueryInFlight) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", kQueryId + 1, 30));
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
  // Answered: the query is no longer in flight, though its id is still
  // the connection's.
  f.Answer(*s);
  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0]->QueryID(), kQueryId);
  s->OnConninfo(Hint("12", "bob", "shop", kQueryId, 30));
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
}

TEST(OnConninfo, FillsInTheIdentityOfAConnectionWhoseLoginWasMissed) {
  Fixture f;
  auto s = f.Fresh();
  s->OnConninfo(Hint("12", "bob", "shop", 0, 0));
  EXPECT_EQ(f.Identity(*s), "12 bob shop");
  // An empty database text is "null_database"; a known database stays.
  auto t = f.Fresh();
  t->OnConninfo(Hint("13", "amy", "", 0, 0));
  EXPECT_EQ(f.Identity(*t), "13 amy null_database");
  t->OnReset();
  Offer(*t, true, testing::Pkt(testing::Cat({{3}, testing::Text("USE crm")})), f.clock.Now());
  Offer(*t, false, kOk, f.clock.Now());
  EXPECT_EQ(f.Identity(*t), "13 amy crm");
  t->OnReset();
  t->OnConninfo(Hint("13", "amy", "shop", 0, 0));
  EXPECT_EQ(f.Identity(*t), "13 amy crm");
}

TEST(OnConninfo, RefusesWhatDoesNotPassItsTests) {
  // What a connection whose login was missed names without a hint.
  const std::string nobody = " " + std::string(kUnknownUser) + " " + std::string(kUnknownDatabase);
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
    auto s = f.Fresh();
    s->OnConninfo(c.hint);
    EXPECT_EQ(f.Identity(*s), nobody) << c.name;
  }
  Fixture f;
  auto s = f.Fresh();
  s->OnConninfo(Hint("12", std::string(33, 'u'), "bad/name", 0, 0));  // user too long, database with "/"
  EXPECT_EQ(f.Identity(*s), "12" + nobody);
}

TEST(OnConninfo, LowerConnidWhileAQueryRunsChangesNothing) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, seconds(31));
  s->OnConninfo(Hint("11", "amy", "crm", kQueryId, 30));
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
  f.Answer(*s);
  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->ConnectionId(), "12");
  EXPECT_EQ(ev[0]->User(), "bob");
  EXPECT_EQ(ev[0]->Database(), "shop");
}

TEST(OnConninfo, UpdatesIdentityWhileAQueryRuns) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, seconds(1));
  s->OnConninfo(Hint("14", "unknown_user", "crm", kQueryId, 0));
  f.Answer(*s);
  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->ConnectionId(), "14");
  EXPECT_EQ(ev[0]->User(), "bob");  // the placeholder is never adopted
  EXPECT_EQ(ev[0]->Database(), "crm");
  f.InFlight(*s, seconds(1));
  s->OnConninfo(Hint("14", "amy", "unknown_database", kQueryId, 0));
  f.Answer(*s);
  ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->User(), "amy");
  EXPECT_EQ(ev[0]->Database(), "crm");
}

TEST(Watermark, IsTheLatencyOfAQueryWhoseResponseNeverCame) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", kQueryId, 30));
  ASSERT_EQ(f.context.watermarks->Size(), 1u);
  s->OnClear();  // the capture layer disposes of the connection
  auto e = f.events->try_recv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Duration(), seconds(30));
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
    f.InFlight(*s, seconds(31));
    s->OnConninfo(Hint("12", "bob", "shop", kQueryId, 30));
    ASSERT_EQ(f.context.watermarks->Size(), 1u);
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
  f.InFlight(*s, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", kQueryId, 30));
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
    f.InFlight(*s, seconds(31));
    s->OnConninfo(Hint("12", "bob", "shop", kQueryId, 30));
    ASSERT_EQ(f.context.watermarks->Size(), 1u);
  }
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
}

TEST(Watermark, HintWithNothingInFlightLeavesTheSet) {
  Fixture f;
  auto s = f.State();
  f.InFlight(*s, seconds(31));
  s->OnConninfo(Hint("12", "bob", "shop", kQueryId, 30));
  ASSERT_EQ(f.context.watermarks->Size(), 1u);
  s->OnReset();  // the next request begins: nothing in flight
  s->OnConninfo(Hint("12", "bob", "shop", 0, 0));
  EXPECT_EQ(f.context.watermarks->Size(), 0u);
}

}  // namespace
}  // namespace zq::agents::proto::mysql
