#include "agents/queryagent/tagrate/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/digest/tag.h"
#include "log/log.h"
#include "tests/netpeers/peers.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"

namespace zq::agents::queryagent::tagrate {
namespace {

using core::digest::Tag;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hashes name and value with a separator between them, so ("ab","c") and ("a","bc") do not build
// the same key string.
struct TagHash {
  size_t operator()(const Tag& t) const { return std::hash<std::string>()(t.Name + "\x1f" + t.Value); }
};
using TagMap = std::unordered_map<Tag, int, TagHash>;

// `spread` gives the number of records of each name.
TagMap Records(const std::vector<std::pair<std::string, int>>& spread) {
  TagMap m;
  for (const auto& [name, count] : spread) {
    // Values run from "0" to count-1, so every record is a distinct pair and the map's size is the
    // sum of the counts: {{"a",49},{"b",1}} gives 50 records.
    for (int i = 0; i < count; ++i) m[Tag{name, std::to_string(i)}] = 0;
  }
  return m;
}

struct Outcome {
  bool answer = false;
  std::vector<std::string> blocked;
  std::vector<api_client::Event> events;
  bool disableTagging = false;
};

// Host id 42 is fixed. With withApi false the sink stays empty, which is the watchdog's sign that
// there is no API client. disableTagging lives in the outcome and is passed by reference, so the
// test sees whether the watchdog turned it on.
Outcome RunWatchdog(Watchdog& wd, const TagMap& tags, bool disableTagging = false, bool withApi = true) {
  Outcome o;
  o.disableTagging = disableTagging;
  EventSink sink;
  if (withApi) sink = [&](api_client::Event ev) { o.events.push_back(std::move(ev)); };
  o.answer = wd.handleHighTagRate(
      tags, [&](const std::string& name) { o.blocked.push_back(name); }, 42, sink, o.disableTagging);
  return o;
}

TEST(WatchdogTest, TooFewRecordsIsAMisfire) {
  core::sync::ManualClock clock;
  Watchdog wd({.maxAvgDigestRate = 10}, clock);
  // With a rate of 10 the misfire limit is 100 records, as the logged "3 < 100 tags" line further
  // down also shows. A misfire only adds to the count.
  auto o = RunWatchdog(wd, Records({{"a", 49}, {"b", 1}}));  // 50 < 100
  EXPECT_FALSE(o.answer);
  EXPECT_TRUE(o.blocked.empty());
  EXPECT_TRUE(o.events.empty());
  EXPECT_FALSE(o.disableTagging);
  EXPECT_EQ(wd.misfires(), 1u);
}

TEST(WatchdogTest, NameWithTooManyValuesIsBlocked) {
  core::sync::ManualClock clock;
  Watchdog wd({.maxAvgDigestRate = 10}, clock);
  std::vector<std::pair<std::string, int>> spread = {{"request_id", 140}};
  for (int i = 0; i < 10; ++i) spread.push_back({absl::StrCat("n", i), 1});
  // 150 records put the per-name limit at about 12.2. request_id, with 140, is blocked; the ten
  // names with one record each are not.
  auto o = RunWatchdog(wd, Records(spread));  // 150 records: 140 > 12
  EXPECT_TRUE(o.answer);
  EXPECT_THAT(o.blocked, ElementsAre("request_id"));
  EXPECT_FALSE(o.disableTagging);
  ASSERT_EQ(o.events.size(), 1u);
  const auto& ev = o.events[0];
  EXPECT_EQ(ev.type, "High Distinct Tag Rate");
  EXPECT_EQ(ev.metric, "agents.zq_mysql_query.tags.avg_tput");
  EXPECT_EQ(ev.level, "info");
  EXPECT_EQ(ev.host, 42u);
  EXPECT_EQ(ev.start, 1'700'000'000u);
  EXPECT_EQ(ev.uuid.size(), 32u);
  EXPECT_EQ(ev.message,
            "High distinct tag rate detected for \"request_id\". Tag metrics disabled for that particular tag.");
  EXPECT_EQ(wd.misfires(), 0u);
}

TEST(WatchdogTest, EvenSpreadSwitchesTagMetricsOff) {
  core::sync::ManualClock clock;
  Watchdog wd({.maxAvgDigestRate = 10}, clock);
  std::vector<std::pair<std::string, int>> spread;
  for (int i = 0; i < 20; ++i) spread.push_back({absl::StrCat("n", i), 10});
  // 20 names of 10 records each give a limit of about 14.1. No name exceeds it, so nothing is
  // blocked and the switch goes on with one warn event.
  auto o = RunWatchdog(wd, Records(spread));  // 200 records, at most 14 per name
  EXPECT_TRUE(o.answer);
  EXPECT_TRUE(o.blocked.empty());
  EXPECT_TRUE(o.disableTagging);
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].level, "warn");
  EXPECT_EQ(o.events[0].message,
            "High distinct tag rate detected. Tag metrics disabled. Please contact Orvelle for support.");
}

TEST(WatchdogTest, BlockingWhileTaggingIsAlreadyOff) {
  core::sync::ManualClock clock;
  Watchdog wd({.maxAvgDigestRate = 10}, clock);
  // For 150 records, a with 100 and b with 50 both exceed the limit of about 12. With tagging
  // already off, no per-name info events are sent.
  auto o = RunWatchdog(wd, Records({{"a", 100}, {"b", 50}}), /*disableTagging=*/true);
  EXPECT_TRUE(o.answer);
  EXPECT_THAT(o.blocked, ElementsAre("a", "b"));  // 100 and 50 > 12
  EXPECT_TRUE(o.disableTagging);
  ASSERT_EQ(o.events.size(), 1u);  // no per-name events, the general one
  EXPECT_EQ(o.events[0].level, "warn");
}

TEST(WatchdogTest, WithoutApiClientNothingIsPosted) {
  Watchdog wd({.maxAvgDigestRate = 10});
  auto o = RunWatchdog(wd, Records({{"a", 150}}), false, /*withApi=*/false);
  EXPECT_TRUE(o.answer);
  EXPECT_THAT(o.blocked, ElementsAre("a"));
}

// Float limits: a negative or not-a-number threshold gives a limit of 0
// (never a misfire), a huge one every call a misfire; none is undefined.
TEST(WatchdogTest, ThresholdConversionIsClamped) {
  struct Case {
    double rate;
    bool misfire;
  };
  // Five records against each rate. Negative, NaN and 0 give a limit of 0, so 5 is no misfire;
  // 1e300 and infinity give a limit above any count, so 5 is one.
  const Case cases[] = {{-3, false}, {std::nan(""), false}, {0, false}, {1e300, true},
                        {std::numeric_limits<double>::infinity(), true}};
  for (const auto& c : cases) {
    Watchdog wd({.maxAvgDigestRate = c.rate});
    RunWatchdog(wd, Records({{"a", 5}}));
    EXPECT_EQ(wd.misfires(), c.misfire ? 1u : 0u) << c.rate;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes one character after the last hit, so overlapping matches count too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(WatchdogTest, MisfiresLoggedAtTheOrdinaryLevelEveryFiveMinutes) {
  tests::netpeers::TempDir dir;
  const std::string path = dir.path() + "/agent.log";
  ASSERT_TRUE(log::UseLogfile(path).ok());
  // At info level only the misfires logged at the ordinary level reach the file; the debug-only
  // one is filtered out.
  log::SetLevel(log::kInfo);
  core::sync::ManualClock clock;
  Watchdog wd({.maxAvgDigestRate = 10}, clock);
  auto few = Records({{"a", 3}});
  RunWatchdog(wd, few);                              // logged: the first
  // 299 s after the logged misfire is still inside the spacing. One more second reaches exactly
  // 300 s and logs again, so the spacing is inclusive.
  clock.Advance(std::chrono::seconds(299));
  RunWatchdog(wd, few);                              // debug only
  clock.Advance(std::chrono::seconds(1));
  RunWatchdog(wd, few);                              // 300 s after the logged one
  EXPECT_EQ(wd.misfires(), 3u);
  std::string text = ReadFile(path);
  EXPECT_EQ(Occurrences(text, "tagrate detector misfire"), 2u) << text;
  // The count includes the unlogged misfire, so the second line says number 3.
  EXPECT_THAT(text, HasSubstr("tagrate detector misfire: 3 < 100 tags; misfire number 1"));
  EXPECT_THAT(text, HasSubstr("tagrate detector misfire: 3 < 100 tags; misfire number 3"));
}

TEST(WatchdogTest, PostEventSendsTheEventAndSurvivesFailures) {
  tests::netpeers::ApiStandin api;
  ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api, "/api"));
  auto client = api_client::NewClient("token");

  core::sync::ManualClock clock;
  Watchdog wd({.maxAvgDigestRate = 10}, clock);
  std::vector<api_client::Event> queued;
  bool off = false;
  // Host id 7. The one queued event is the per-name info event for a, whose 150 records exceed the
  // limit of about 12.
  wd.handleHighTagRate(Records({{"a", 150}}), {}, 7, [&](api_client::Event ev) { queued.push_back(ev); }, off);
  ASSERT_EQ(queued.size(), 1u);
  PostEvent(*client, queued[0]);
  auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_THAT(seen[0].path, HasSubstr("/events"));
  EXPECT_THAT(seen[0].body, HasSubstr("High Distinct Tag Rate"));
  EXPECT_THAT(seen[0].body, HasSubstr("for \\\"a\\\""));

  api.SetRules(R"([{"match": "events", "status": 500}])");
  PostEvent(*client, queued[0]);  // logs the warning, returns
  EXPECT_EQ(api.Requests().size(), 2u);
}

}  // namespace
}  // namespace zq::agents::queryagent::tagrate
