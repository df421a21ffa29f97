// Tests of the filters that keep state: probability, limit, audit and
// audit-first.
#include <gtest/gtest.h>

#include "agents/queryagent/fake_event.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/auditfirst/auditfirst.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/probability/probability.h"

namespace zq::agents::queryagent::filter {
namespace {

using testing::FakeEvent;
using namespace std::chrono_literals;

const Time kT0{std::chrono::seconds(1'700'000'020)};  // 40 s into a minute

FakeEvent Family(uint64_t id, std::string user = "app") {
  FakeEvent e;
  e.queryId = id;
  e.user = std::move(user);
  return e;
}

TEST(ProbabilityFilterTest, NewFamiliesSampledAtMostFiveASecond) {
  probability::ProbabilityFilter f(360, 100, [] { return 0.0; });
  for (uint64_t id = 1; id <= 6; ++id) {
    Result r = f.Check(kT0, Family(id), 0);
    EXPECT_EQ(int(r), id <= 5 ? int(SAMPLE) : 0) << id;
  }
  // A new second brings a new budget.
  EXPECT_EQ(int(f.Check(kT0 + 1s, Family(7), 0)), int(SAMPLE));
}

TEST(ProbabilityFilterTest, SameSecondUnchangedAndElapsedCountsFromLastAppearance) {
  double u = 0.0;
  probability::ProbabilityFilter f(100, 100, [&] { return u; });
  ASSERT_EQ(int(f.Check(kT0, Family(1), 0)), int(SAMPLE));
  EXPECT_EQ(int(f.Check(kT0, Family(1), 0)), 0);  // same second: nothing drawn, nothing stored
  u = 0.6;                                         // needs elapsed / 100 >= 0.4
  EXPECT_EQ(int(f.Check(kT0 + 30s, Family(1), 0)), 0);  // 0.3: not sampled, but stored
  EXPECT_EQ(int(f.Check(kT0 + 65s, Family(1), 0)), 0);  // 35 s since the last appearance
  u = 0.0;
  EXPECT_EQ(int(f.Check(kT0 + 165s, Family(1), 0)), int(SAMPLE));  // a whole interval: certain
}

TEST(ProbabilityFilterTest, UnimportantWithinIntervalIsNeitherSampledNorRecorded) {
  double u = 0.85;  // needs elapsed / 100 >= 0.15
  probability::ProbabilityFilter f(100, 100, [&] { return u; });
  ASSERT_EQ(int(f.Check(kT0, Family(1), 0)), int(SAMPLE));
  EXPECT_EQ(int(f.Check(kT0 + 10s, Family(1), UNIMPORTANT_BIT)), int(UNIMPORTANT_BIT));
  // Had t0+10 been recorded, 10 s would have elapsed (0.1 < 0.15).
  EXPECT_EQ(int(f.Check(kT0 + 20s, Family(1), 0)), int(SAMPLE));
  // An unimportant event past the interval is considered like any other.
  EXPECT_EQ(int(f.Check(kT0 + 200s, Family(1), UNIMPORTANT_BIT)), int(UNIMPORTANT_BIT | SAMPLE));
}

// Repeats within a second change nothing, however many families there
// are; and when the clock steps back, stores of the earlier second may
// lower a family's cells, which its next event then finds. With one slot
// the rows are the primes 2 to 17, so families 510510 apart share every
// cell.
TEST(ProbabilityFilterTest, RepeatsWithinASecondAndAClockStepBack) {
  probability::ProbabilityFilter f(1, 1, [] { return 0.999; });
  for (uint64_t id = 1; id <= 200; ++id) f.Check(kT0, Family(id), 0);
  for (uint64_t id = 1; id <= 200; ++id) EXPECT_EQ(int(f.Check(kT0, Family(id), 0)), 0) << id;
  constexpr uint64_t kA = 7, kB = kA + 2 * 3 * 5 * 7 * 11 * 13 * 17;
  probability::ProbabilityFilter g(1, 1, [] { return 0.999; });
  ASSERT_EQ(int(g.Check(kT0, Family(kA), 0)), int(SAMPLE));
  EXPECT_EQ(int(g.Check(kT0, Family(kA), 0)), 0);
  EXPECT_EQ(int(g.Check(kT0 - 1s, Family(kB), 0)), int(SAMPLE));  // stores kT0 - 1 in kA's cells
  EXPECT_EQ(int(g.Check(kT0, Family(kA), 0)), int(SAMPLE)) << "a second has elapsed for kA's cells";
}

TEST(LimitFilterTest, NewWithoutBudgetIsDummy) {
  EXPECT_TRUE(limit::New(0)->IsDummy());
  EXPECT_TRUE(limit::New(-3)->IsDummy());
  EXPECT_FALSE(limit::New(1)->IsDummy());
}

TEST(LimitFilterTest, BudgetsPerMinuteAndFamily) {
  auto f = limit::New(2);
  const Result imp = SAMPLE | IMPORTANT;
  const Result aud = SAMPLE | AUDIT;
  struct Step {
    const char* name;
    Time at;
    uint64_t id;
    Result in, want;
  };
  Step steps[] = {
      {"not important: untouched", kT0, 1, SAMPLE, SAMPLE},
      {"first important of A", kT0, 1, imp, imp},
      {"A again in the minute", kT0 + 1s, 1, imp, IMPORTANT | RATELIMITED},
      {"B uses the last unit", kT0 + 2s, 2, imp, imp},
      {"C finds the budget spent", kT0 + 3s, 3, imp, IMPORTANT | RATELIMITED},
      {"audit budget is separate", kT0 + 4s, 3, aud, aud},
      {"audit of the same family again", kT0 + 5s, 3, aud, aud},
      {"audit budget spent", kT0 + 6s, 4, aud, AUDIT | RATELIMITED},
      {"next minute: A again", kT0 + 20s, 1, imp, imp},
      {"next minute: C", kT0 + 21s, 3, imp, imp},
  };
  for (const auto& s : steps) {
    FakeEvent e = Family(s.id);
    EXPECT_EQ(int(f->Check(s.at, e, s.in)), int(s.want)) << s.name;
  }
}

TEST(AuditFilterTest, MatchedFamilyAuditedOnceASecondForGood) {
  auto made = audit::New("secret_table");
  ASSERT_TRUE(made.ok()) << made.status();
  Filter& f = **made;
  FakeEvent hit = Family(5);
  hit.text = "select * from secret_table";
  FakeEvent later = Family(5);
  later.text = "select 1";  // same family, no match: audited already
  FakeEvent other = Family(6);
  EXPECT_EQ(int(f.Check(kT0, hit, 0)), int(SAMPLE | AUDIT));
  EXPECT_EQ(int(f.Check(kT0, later, 0)), int(AUDIT | RATELIMITED));
  EXPECT_EQ(int(f.Check(kT0 + 1s, later, 0)), int(SAMPLE | AUDIT));
  EXPECT_EQ(int(f.Check(kT0 + 1s, other, 0)), 0);
}

TEST(AuditFilterTest, InvalidPattern) {
  auto made = audit::New("a(");
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.status().message().substr(0, std::string_view("Invalid audit pattern: ").size()) == "Invalid audit pattern: ") << made.status();
}

TEST(AuditFirstTest, KeyIsMd5OfIdAndUser) {
  EXPECT_EQ(auditfirst::Key(1, "bob"), 0x630fb53ce17a8cfeULL);
  EXPECT_EQ(auditfirst::Key(0x0123456789abcdefULL, ""), 0xa1cd1d1fc6491068ULL);
}

TEST(AuditFirstTest, FirstEventOfFamilyAndUserEachHour) {
  auditfirst::AuditFirst f(100);
  EXPECT_EQ(int(f.Check(kT0, Family(1, "bob"), 0)), int(SAMPLE | AUDIT));
  EXPECT_EQ(int(f.Check(kT0 + 10s, Family(1, "bob"), 0)), 0);
  EXPECT_EQ(int(f.Check(kT0 + 11s, Family(1, "eve"), 0)), int(SAMPLE | AUDIT));
  EXPECT_EQ(int(f.Check(kT0 + 3609s, Family(1, "bob"), 0)), 0);  // 3599 s after the last one
  EXPECT_EQ(int(f.Check(kT0 + 3609s + 3600s, Family(1, "bob"), 0)), int(SAMPLE | AUDIT));
}

}  // namespace
}  // namespace zq::agents::queryagent::filter
