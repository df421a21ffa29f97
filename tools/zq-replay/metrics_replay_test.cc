// The metrics replay gives the same output for the same capture, byte for
// byte, however fast its tasks run beside each other: the latency
// quantiles (which take at most one latency every 333,333 ns) and the tag
// metrics (whose rate detector becomes primed 180 s after its start) go by
// capture time only.
#include "tools/zq-replay/metrics_replay.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/zq-replay/mysql_factory.h"

namespace zq::tools::replay {
namespace {

const std::string kFixtures = ZQ_SOURCE_DIR "/tests/fixtures/mysql/";

std::string ReplayOnce(const std::string& capture, MetricsReplayStats* stats) {
  agents::dbagent::MetricsSettings settings;
  settings.hostId = 1;
  std::string out;
  const absl::Status st = ReplayMetrics(
      capture, "127.0.0.1:3306", ReplayDecoderSettings(2048), settings,
      [&](const core::telemetry::Sample& s) {
        AppendSampleJson(out, s);
        out.push_back('\n');
      },
      stats);
  EXPECT_TRUE(st.ok()) << st;
  return out;
}

TEST(MetricsReplay, SameCaptureSameOutput) {
  // tagged: 200 short tagged queries within a tenth of a second, many of
  // them closer together than the quantile gate.
  for (const char* name : {"tagged", "sysbench"}) {
    SCOPED_TRACE(name);
    MetricsReplayStats stats;
    const std::string first = ReplayOnce(kFixtures + name + ".pcap", &stats);
    ASSERT_GT(stats.events, 80u);
    EXPECT_NE(first.find(".p99_latency_us\""), std::string::npos) << first;
    for (int run = 0; run < 4; ++run) {
      MetricsReplayStats again;
      ASSERT_EQ(ReplayOnce(kFixtures + name + ".pcap", &again), first) << "run " << run;
      EXPECT_EQ(again.events, stats.events);
    }
  }
}

// The tag-rate detector starts with the capture, as the agent's starts
// before the first packet it captures: a capture of a few seconds never
// shows it primed (that takes two 90 s buckets), so, as in the agent's
// first minutes, the tag records of a second are written only while its
// tagged queries stay below max-avg-digest-rate (10); the tagged totals
// are reported either way.
TEST(MetricsReplay, TagRateDetectorStartsAtTheCapturesStart) {
  MetricsReplayStats stats;
  const std::string out = ReplayOnce(kFixtures + "tagged.pcap", &stats);
  EXPECT_NE(out.find("\"agents.zq_mysql_query.tags.per_tag_totals\": {\"value\": 203,"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"agents.zq_mysql_query.tags.primed\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"host.queries.tagged."), std::string::npos) << out;
}

}  // namespace
}  // namespace zq::tools::replay
