// The chain: order, the stop at DROP, and the full chain's edge cases.
#include "agents/queryagent/filter/chain.h"

#include <gtest/gtest.h>

#include "agents/queryagent/fake_event.h"
#include "agents/queryagent/filter/droporvelle/droporvelle.h"
#include "agents/queryagent/filter/dropunsampled/dropunsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/errors/errors.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/longrunning/longrunning.h"
#include "agents/queryagent/filter/probability/probability.h"

namespace zq::agents::queryagent::filter {
namespace {

using testing::FakeEvent;
using namespace std::chrono_literals;

// 1'700'000'000 is 20 s into a minute, so kT0+1s falls in the same minute and kT0+60s in the next.
const Time kT0{std::chrono::seconds(1'700'000'000)};

// Records each result it receives and ORs in its own bit, which shows both the order of the calls
// and what each filter was handed.
struct Recorder final : Filter {
  explicit Recorder(Result add) : add(add) {}
  Result Check(Time, const EventFacts&, Result r) override {
    seen.push_back(r);
    return r | add;
  }
  Result add;
  std::vector<Result> seen;
};

TEST(FilterChainTest, RunsInOrderAndStopsAtDrop) {
  auto a = std::make_shared<Recorder>(SAMPLE);
  auto b = std::make_shared<Recorder>(DROP);
  auto c = std::make_shared<Recorder>(IMPORTANT);
  // The null entry and the dummy filter are removed when the chain is built, leaving a, b and c in
  // that order.
  FilterChain chain({a, nullptr, std::make_shared<DummyFilter>(), b, c});
  EXPECT_EQ(chain.size(), 3u);
  FakeEvent e;
  // c never runs, because b's DROP ends the walk.
  EXPECT_EQ(int(chain.Check(kT0, e)), int(SAMPLE | DROP));
  EXPECT_EQ(a->seen, std::vector<Result>{0});
  EXPECT_EQ(b->seen, std::vector<Result>{SAMPLE});
  EXPECT_TRUE(c->seen.empty());
}

// The default chain without the optional filters the options leave out.
FilterChain DefaultChain() {
  // The random draw is fixed at 0.99, so the probability filter rarely samples a family it has
  // seen recently, and the outcomes stay repeatable.
  return FilterChain({std::make_shared<eligible::EligibleFilter>(),
                      std::make_shared<longrunning::LongRunningFilter>(1.0),
                      std::make_shared<probability::ProbabilityFilter>(360, 7500, [] { return 0.99; }),
                      std::make_shared<errors::ErrorFilter>(), limit::New(120),
                      std::make_shared<dropunsampled::DropUnsampledFilter>(),
                      std::make_shared<droporvelle::DropOrvelleQueriesFilter>()});
}

// A 5 s duration would normally make the event important, but prepare and close actions are
// dropped before any later filter sees them.
TEST(FilterChainTest, PrepareAndCloseDroppedAtTheFirstFilter) {
  FilterChain chain = DefaultChain();
  for (const char* action : {"prepare", "close"}) {
    FakeEvent e;
    e.action = action;
    e.duration = 5s;
    EXPECT_EQ(int(chain.Check(kT0, e)), int(DROP)) << action;
  }
}

// The second execute falls in the same minute as the first, so the limit filter rate-limits it and
// the chain drops it. At kT0+60s a new minute begins and the family is sampled again.
TEST(FilterChainTest, SlowExecuteSampledOncePerFamilyAndMinute) {
  FilterChain chain = DefaultChain();
  FakeEvent e;
  e.action = "execute";
  e.duration = 2s;
  e.queryId = 42;
  EXPECT_EQ(int(chain.Check(kT0, e)), int(SAMPLE | IMPORTANT));
  EXPECT_EQ(int(chain.Check(kT0 + 1s, e)), int(IMPORTANT | RATELIMITED | DROP));
  EXPECT_EQ(int(chain.Check(kT0 + 60s, e)), int(SAMPLE | IMPORTANT));
}

// Events of seven families spread over 50 seconds must each end either sampled or dropped. The
// 'sampleexplain' texts, at i = 0, 11, 22, 33 and 44, must always be dropped.
TEST(FilterChainTest, EveryEventLeavesWithDropOrSample) {
  FilterChain chain = DefaultChain();
  for (int i = 0; i < 50; ++i) {
    FakeEvent e;
    e.queryId = uint64_t(i % 7) + 1;
    e.duration = std::chrono::milliseconds(i * 50);
    e.warnings = i % 5 == 0 ? 1 : 0;
    e.text = i % 11 == 0 ? "select 'sampleexplain'" : "select 1";
    Result r = chain.Check(kT0 + std::chrono::seconds(i), e);
    EXPECT_TRUE(Drop(r) || Sample(r)) << i;
    if (i % 11 == 0) {
      EXPECT_TRUE(Drop(r)) << i;
    }
  }
}

}  // namespace
}  // namespace zq::agents::queryagent::filter
