// Table tests of the stateless filters and of the pattern filter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agents/proto/query/query_id.h"
#include "agents/queryagent/fake_event.h"
#include "agents/queryagent/filter/droporvelle/droporvelle.h"
#include "agents/queryagent/filter/dropunsampled/dropunsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/errors/errors.h"
#include "agents/queryagent/filter/longrunning/longrunning.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/debugqueries/debugqueries.h"

namespace zq::agents::queryagent::filter {
namespace {

using testing::FakeEvent;
using namespace std::chrono_literals;

// A fixed check time; none of the filters tested here reads it, but Check needs one.
const Time kNow{std::chrono::seconds(1'700'000'000)};

// One row: a label for failure messages, an optional edit of the default FakeEvent, the incoming
// result and the result expected back.
struct Case {
  std::string name;
  std::function<void(FakeEvent&)> edit;
  Result in;
  Result want;
};

// Each row gets a fresh FakeEvent, so edits never carry over; results go through int so a failure
// prints numbers rather than uint8_t characters.
void RunTable(Filter& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    FakeEvent ev;
    if (c.edit) c.edit(ev);
    EXPECT_EQ(int(f.Check(kNow, ev, c.in)), int(c.want)) << c.name;
  }
}

// Audit needs both IMPORTANT and AUDIT_BIT, and IMPORTANT overrides UNIMPORTANT_BIT; a zero result
// answers false to every test.
TEST(ResultTest, DerivedTests) {
  EXPECT_TRUE(Audit(IMPORTANT | AUDIT_BIT));
  EXPECT_FALSE(Audit(AUDIT_BIT));
  EXPECT_TRUE(Unimportant(UNIMPORTANT_BIT));
  EXPECT_FALSE(Unimportant(UNIMPORTANT_BIT | IMPORTANT));
  EXPECT_FALSE(Drop(0) || Sample(0) || Important(0) || RateLimited(0));
}

// Only query and execute pass; the last row shows that the unimportant mark survives a later drop
// by tag.
TEST(EligibleFilterTest, Table) {
  eligible::EligibleFilter f;
  RunTable(f, {
                  {"query passes", nullptr, 0, 0},
                  {"execute passes", [](FakeEvent& e) { e.action = "execute"; }, 0, 0},
                  {"prepare dropped", [](FakeEvent& e) { e.action = "prepare"; }, 0, DROP},
                  {"close dropped", [](FakeEvent& e) { e.action = "close"; }, 0, DROP},
                  {"cursor fetch dropped", [](FakeEvent& e) { e.cursorOp = true; }, 0, DROP},
                  {"empty text unimportant", [](FakeEvent& e) { e.text.clear(); }, 0, UNIMPORTANT_BIT},
                  {"explain tag dropped",
                   [](FakeEvent& e) { e.tags = {{"app", "x"}, {"zqopts", "sampleexplain"}}; }, 0, DROP},
                  {"other zqopts value kept", [](FakeEvent& e) { e.tags = {{"zqopts", "other"}}; }, 0, 0},
                  {"empty text and explain tag",
                   [](FakeEvent& e) {
                     e.text.clear();
                     e.tags = {{"zqopts", "sampleexplain"}};
                   },
                   0, UNIMPORTANT_BIT | DROP},
              });
}

// Threshold 1.0 is strict: 1 s + 1 ns is above it and exactly 1 s is not; only 0 and 1000 ns are
// placeholders, 1001 ns is not; 5 ms is neither, so the incoming bits pass through.
TEST(LongRunningFilterTest, Table) {
  longrunning::LongRunningFilter f(1.0);
  RunTable(f, {
                  {"2 s is important", [](FakeEvent& e) { e.duration = 2s; }, 0, SAMPLE | IMPORTANT},
                  {"1.000000001 s is above", [](FakeEvent& e) { e.duration = 1s + 1ns; }, 0, SAMPLE | IMPORTANT},
                  {"exactly 1 s is not above", [](FakeEvent& e) { e.duration = 1s; }, 0, 0},
                  {"0 ns unimportant", [](FakeEvent& e) { e.duration = 0ns; }, 0, UNIMPORTANT_BIT},
                  {"1000 ns unimportant", [](FakeEvent& e) { e.duration = 1000ns; }, 0, UNIMPORTANT_BIT},
                  {"1001 ns unchanged", [](FakeEvent& e) { e.duration = 1001ns; }, 0, 0},
                  {"bits kept", [](FakeEvent& e) { e.duration = 5ms; }, RATELIMITED, RATELIMITED},
              });
}

// Any non-empty error text counts as a failure; the malformed id is dropped only when the text is
// also empty.
TEST(ErrorFilterTest, Table) {
  errors::ErrorFilter f;
  uint64_t malformed = proto::query::MalformedQueryID();
  RunTable(f, {
                  {"error", [](FakeEvent& e) { e.error = "1064"; }, 0, SAMPLE | IMPORTANT},
                  {"warnings", [](FakeEvent& e) { e.warnings = 2; }, 0, SAMPLE | IMPORTANT},
                  {"plain", nullptr, 0, 0},
                  {"malformed with text", [&](FakeEvent& e) { e.queryId = malformed; }, 0, SAMPLE | IMPORTANT},
                  {"malformed without text",
                   [&](FakeEvent& e) {
                     e.queryId = malformed;
                     e.text.clear();
                   },
                   0, DROP},
              });
}

// Only the ids given at construction, here 7 and 9, get SAMPLE and IMPORTANT.
TEST(DebugQueriesFilterTest, Table) {
  debugqueries::DebugQueriesFilter f({7, 9});
  RunTable(f, {
                  {"named", [](FakeEvent& e) { e.queryId = 9; }, 0, SAMPLE | IMPORTANT},
                  {"not named", [](FakeEvent& e) { e.queryId = 8; }, 0, 0},
              });
}

// DropUnsampledFilter keeps every incoming bit and adds DROP only when SAMPLE is missing.
TEST(DropFiltersTest, Table) {
  dropunsampled::DropUnsampledFilter unsampled;
  RunTable(unsampled, {
                          {"unsampled dropped", nullptr, IMPORTANT | RATELIMITED, IMPORTANT | RATELIMITED | DROP},
                          {"sampled kept", nullptr, SAMPLE, SAMPLE},
                      });
  // The word is found anywhere in the raw text, inside a literal or a comment alike, and SAMPLE
  // stays set beside DROP.
  droporvelle::DropOrvelleQueriesFilter own;
  RunTable(own, {
                    {"word in literal", [](FakeEvent& e) { e.text = "select 'sampleexplain'"; }, SAMPLE, SAMPLE | DROP},
                    {"word in comment", [](FakeEvent& e) { e.text = "/* zqopts=sampleexplain */ select 1"; },
                     SAMPLE, SAMPLE | DROP},
                    {"ordinary text", nullptr, SAMPLE, SAMPLE},
                });
}

// An empty pattern means no list; the blacklist wins over a matching whitelist; matching is
// unanchored unless the pattern anchors itself.
TEST(PatternFilterTest, Table) {
  struct P {
    std::string white, black, text;
    bool can;
  };
  std::vector<P> cases = {
      {"", "secret", "select * from t", true},
      {"", "secret", "select secret from t", false},
      {"^select", "", "select 1", true},
      {"^select", "", "update t set a=1", false},
      {"^select", "users", "select * from users", false},
      {"from orders", "", "select * from orders where id=1", true},  // matches anywhere
  };
  for (const auto& c : cases) {
    auto f = pattern::New(c.white, c.black);
    // A failed compile stops this row, since *f would not hold a filter.
    ASSERT_TRUE(f.ok()) << f.status();
    EXPECT_EQ((*f)->CanSample(c.text), c.can) << c.white << " / " << c.black << " / " << c.text;
    FakeEvent ev;
    ev.text = c.text;
    // Check only adds DROP to the incoming SAMPLE and never clears it.
    EXPECT_EQ(int((*f)->Check(kNow, ev, SAMPLE)), int(c.can ? SAMPLE : SAMPLE | DROP));
  }
}

// Both patterns are invalid here, yet only the whitelist is named, because New stops at the first
// error.
TEST(PatternFilterTest, InvalidPatternsNameTheirList) {
  auto w = pattern::New("(", "(");
  ASSERT_FALSE(w.ok());
  // Compares the message prefix only, since the rest is RE2's own error text.
  EXPECT_TRUE(w.status().message().substr(0, std::string_view("Invalid whitelist pattern: ").size()) == "Invalid whitelist pattern: ") << w.status();
  // A reversed range fails to compile, so with a valid whitelist the blacklist error comes
  // through.
  auto b = pattern::New("ok", "[z-a]");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.status().message().substr(0, std::string_view("Invalid blacklist pattern: ").size()) == "Invalid blacklist pattern: ") << b.status();
}

}  // namespace
}  // namespace zq::agents::queryagent::filter
