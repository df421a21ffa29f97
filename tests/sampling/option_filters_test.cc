// The sampling task's filter chain as the validated options build it: which
// filters are present, in which order, and that the option-driven ones act
// on the option values.
#include <gtest/gtest.h>

#include <typeindex>

#include "agents/dbagent/sample_stats.h"
#include "agents/queryagent/fake_event.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/auditfirst/auditfirst.h"
#include "agents/queryagent/filter/debugqueries/debugqueries.h"
#include "agents/queryagent/filter/droporvelle/droporvelle.h"
#include "agents/queryagent/filter/dropunsampled/dropunsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/errors/errors.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/longrunning/longrunning.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/snifferagent/wiring.h"

namespace zq::tests::sampling {
namespace {

namespace filter = agents::queryagent::filter;
using agents::options::AgentConfig;
using std::type_index;

// The options as ConfigInit leaves them: the texts, and the compiled and
// parsed forms beside them.
void Audit(AgentConfig& a, const std::string& pattern) {
  // Each helper sets the option text and its parsed form together, as ConfigInit would; RE2::Quiet
  // keeps RE2 from logging a pattern that fails to compile.
  a.agent.queryAuditPattern = pattern;
  a.derived.filters.audit = std::make_shared<const RE2>(pattern, RE2::Quiet);
}
void AuditFirst(AgentConfig& a) {
  a.agent.enableAuditFirstFilter = true;
  a.derived.filters.auditFirst = true;
  // The slot count is copied from maxSampleSlots at call time, so a case that changes
  // maxSampleSlots must do so before calling AuditFirst.
  a.derived.filters.auditFirstSlots = a.stats.maxSampleSlots;
}
void Debug(AgentConfig& a, uint64_t id) { a.derived.filters.debugIds.insert(id); }
void Whitelist(AgentConfig& a, const std::string& p) {
  a.agent.queryWhitelistPattern = p;
  a.derived.filters.whitelist = std::make_shared<const RE2>(p, RE2::Quiet);
}
void Blacklist(AgentConfig& a, const std::string& p) {
  a.agent.queryBlacklistPattern = p;
  a.derived.filters.blacklist = std::make_shared<const RE2>(p, RE2::Quiet);
}

// Lists the concrete class of each filter in chain order, so a case can compare the whole chain,
// order included, with one vector.
std::vector<type_index> Types(const filter::FilterChain& chain) {
  std::vector<type_index> out;
  for (const auto& f : chain.filters()) {
    // Binding the element first makes typeid name the object's dynamic class rather than the smart
    // pointer's type, as long as the filter base is polymorphic.
    const auto& filter = *f;
    out.emplace_back(typeid(filter));
  }
  return out;
}

const type_index kEligible = typeid(filter::eligible::EligibleFilter);
const type_index kLongRunning = typeid(filter::longrunning::LongRunningFilter);
const type_index kProbability = typeid(filter::probability::ProbabilityFilter);
const type_index kErrors = typeid(filter::errors::ErrorFilter);
const type_index kLimit = typeid(filter::limit::LimitFilter);
const type_index kAudit = typeid(filter::audit::AuditFilter);
const type_index kAuditFirst = typeid(filter::auditfirst::AuditFirst);
const type_index kDebug = typeid(filter::debugqueries::DebugQueriesFilter);
const type_index kDropUnsampled = typeid(filter::dropunsampled::DropUnsampledFilter);
const type_index kDropOrvelle = typeid(filter::droporvelle::DropOrvelleQueriesFilter);
const type_index kPattern = typeid(filter::pattern::PatternFilter);

// Each case starts from a default AgentConfig, changes only what its lambda sets, and expects
// exactly the listed filter classes in exactly that order.
TEST(OptionFiltersTest, ChainFollowsTheOptions) {
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> set;
    std::vector<type_index> want;
  };
  const std::vector<Case> cases = {
      {"defaults", [](AgentConfig&) {},
       {kEligible, kLongRunning, kProbability, kErrors, kLimit, kDropUnsampled, kDropOrvelle}},
      {"switched off by their values",
       [](AgentConfig& a) {
         // Together these three values remove the long-running, probability and limit filters from
         // the default chain; the case does not show which value removes which.
         a.stats.sampleMinFamilyTime = 0;
         a.stats.sampleInterval = 0.5;
         a.stats.sampleRateLimit = 0;
       },
       {kEligible, kErrors, kDropUnsampled, kDropOrvelle}},
      {"no sample slots: no probability filter", [](AgentConfig& a) { a.stats.maxSampleSlots = 0; },
       {kEligible, kLongRunning, kErrors, kLimit, kDropUnsampled, kDropOrvelle}},
      {"audit", [](AgentConfig& a) { Audit(a, "secret_table"); },
       {kEligible, kLongRunning, kProbability, kErrors, kLimit, kAudit, kDropUnsampled, kDropOrvelle}},
      {"blacklist only", [](AgentConfig& a) { Blacklist(a, "^select 1$"); },
       {kEligible, kLongRunning, kProbability, kErrors, kLimit, kDropUnsampled, kDropOrvelle, kPattern}},
      {"every option filter, in order",
       [](AgentConfig& a) {
         // The order of these calls does not matter: the expected list shows the chain keeps a
         // fixed order (audit, then audit-first, then debug, with the pattern filter last)
         // whatever order the options were set in.
         Whitelist(a, "select");
         Debug(a, 7);
         AuditFirst(a);
         Audit(a, "x");
       },
       {kEligible, kLongRunning, kProbability, kErrors, kLimit, kAudit, kAuditFirst, kDebug, kDropUnsampled,
        kDropOrvelle, kPattern}},
  };
  for (const auto& c : cases) {
    AgentConfig a;
    c.set(a);
    auto settings = agents::snifferagent::SampleSettingsOf(a);
    // The case name is streamed into the failure message, so a mismatch reports which case failed.
    EXPECT_EQ(Types(agents::dbagent::BuildSampleChain(settings)), c.want) << c.name;
  }
}

// Long-running and probability sampling are switched off, so each verdict below comes only from
// the debug id, the audit pattern and the blacklist.
TEST(OptionFiltersTest, OptionFiltersActOnTheirValues) {
  AgentConfig a;
  a.stats.sampleMinFamilyTime = 0;
  a.stats.sampleInterval = 0;  // only the option filters can choose a sample
  Debug(a, 7);
  Audit(a, "payroll");
  Blacklist(a, "ssn");
  auto settings = agents::snifferagent::SampleSettingsOf(a);
  auto chain = agents::dbagent::BuildSampleChain(settings);
  // A fixed instant keeps the check independent of the wall clock.
  const auto now = core::sync::Clock::TimePoint(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    uint64_t id;
    std::string text;
    int want;
  };
  // Expected results are bit masks of filter flags, so a case can ask for several flags at once.
  const std::vector<Case> cases = {
      {"debug id", 7, "select 1", filter::SAMPLE | filter::IMPORTANT},
      {"audited text", 8, "select * from payroll", filter::SAMPLE | filter::IMPORTANT | filter::AUDIT},
      {"debug id with a blacklisted text", 7, "select ssn from t", filter::SAMPLE | filter::IMPORTANT | filter::DROP},
      {"neither", 9, "select 2", filter::DROP},
  };
  for (const auto& c : cases) {
    agents::queryagent::testing::FakeEvent ev;
    ev.queryId = c.id;
    ev.text = c.text;
    ev.duration = std::chrono::milliseconds(3);
    // The verdict is converted to int so that it can be compared with the combined flag masks.
    EXPECT_EQ(int(chain.Check(now, ev)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zq::tests::sampling
