#include "agents/proto/mysql/metric_agent_drain.h"

#include <gtest/gtest.h>

#include "log/testing/captured_log.h"

namespace zq::agents::proto::mysql {
namespace {

using common::MetricAgentData;

MetricAgentData SqlMode(std::string v) { return {common::kMetricAgentServerVariable, "sql_mode", std::move(v)}; }

TEST(MetricAgentDrain, SqlModeMovesTheAutomaticModesOnly) {
  struct Case {
    const char* name;
    AnsiQuotesMode start;
    std::vector<std::string> values;
    AnsiQuotesMode end;
  } cases[] = {
      {"ANSI_QUOTES switches auto-false on", kAnsiQuotesAutoOff, {"ANSI_QUOTES,ONLY_FULL_GROUP_BY"}, kAnsiQuotesAutoOn},
      {"ANSI implies it", kAnsiQuotesAutoOff, {"ANSI"}, kAnsiQuotesAutoOn},
      {"and a value without it switches back", kAnsiQuotesAutoOff, {"ANSI_QUOTES", "ONLY_FULL_GROUP_BY"},
       kAnsiQuotesAutoOff},
      {"empty sql_mode turns auto-true off", kAnsiQuotesAutoOn, {""}, kAnsiQuotesAutoOff},
      {"mode off ignores it", kAnsiQuotesOff, {"ANSI_QUOTES"}, kAnsiQuotesOff},
      {"mode on ignores it", kAnsiQuotesOn, {""}, kAnsiQuotesOn},
  };
  for (const auto& c : cases) {
    auto rt = std::make_shared<DecoderRuntime>(c.start);
    MetricAgentDrain drain(rt, {});
    for (const auto& v : c.values) drain.Apply(SqlMode(v));
    EXPECT_EQ(rt->ansiQuotesMode(), c.end) << c.name;
  }
}

TEST(MetricAgentDrain, UnreadableSqlModeWarnsOncePerRun) {
  log::testing::CapturedLog logs;
  auto rt = std::make_shared<DecoderRuntime>(kAnsiQuotesAutoOff);
  MetricAgentDrain drain(rt, {});
  drain.Apply(SqlMode("x' + @y + '"));
  drain.Apply(SqlMode("x' + @y + '"));
  EXPECT_EQ(logs.Count("invalid sql_mode from metrics:"), 1u);
  drain.Apply(SqlMode("ANSI_QUOTES"));
  EXPECT_EQ(logs.Count("changed default ANSI_QUOTES to TRUE"), 1u);
  drain.Apply(SqlMode("x' + @y + '"));
  EXPECT_EQ(logs.Count("invalid sql_mode from metrics:"), 2u);
  EXPECT_EQ(rt->ansiQuotesMode(), kAnsiQuotesAutoOn);
}

TEST(MetricAgentDrain, HintsGoToTheCaptureSide) {
  std::vector<std::string> got;
  tcp::stream::ConnectionHints hints;
  hints.MetricAgentConninfoHint = [&](uint8_t kind, const std::string& host, const std::string& value) {
    got.push_back(std::to_string(kind) + "|" + host + "|" + value);
  };
  auto rt = std::make_shared<DecoderRuntime>(kAnsiQuotesAutoOff);
  auto queue = StartMetricAgentDrain(rt, hints);
  queue->send({common::kMetricAgentConninfo, "10.0.0.5:41000", "12\nbob\nshop\n1234\n5"});
  queue->send({common::kMetricAgentServerVariable, "version", "10.11"});
  queue->send({9, "other", "kind"});
  queue->send(SqlMode("ANSI_QUOTES"));
  for (int i = 0; i < 2000 && rt->ansiQuotesMode() != kAnsiQuotesAutoOn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rt->ansiQuotesMode(), kAnsiQuotesAutoOn);  // every record before it was taken
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "2|10.0.0.5:41000|12\nbob\nshop\n1234\n5");
  EXPECT_EQ(queue->capacity(), kMetricAgentQueueSize);
  queue->close();
}

}  // namespace
}  // namespace zq::agents::proto::mysql
