/*
 * Tests the aggregator writers against a recording client: the self metric, FrameWriter's
 * splitting into frames, and its handling of failed, short and unencodable writes. It also covers
 * TextWriter's datagram boundaries and errors, and the statistics line. Frame writes are decoded
 * with the listen tool's frame reader and text writes with its text reader, so each test checks
 * what a receiver would read.
 */
#include <gtest/gtest.h>

#include <map>

#include "absl/strings/str_cat.h"
#include "core/aggregator/frame_encoding.h"
#include "core/aggregator/frame_writer.h"
#include "core/aggregator/observations.h"
#include "core/aggregator/testing.h"
#include "core/aggregator/text_writer.h"
#include "tools/zq-aggregator-listen/wire_reader.h"

namespace zq::core::aggregator {
namespace {

using testing::RecordingClient;
using tools::aggrlisten::Point;

// Point i is named "p" and i, padded with 'x' to nameLen, and valued i + 0.5; it is a counter when
// i is odd and a gauge otherwise. With nameLen 40, point 17 is "p17" and 37 x's, value 17.5, type
// 'c'.
telemetry::Sample Points(size_t n, size_t nameLen = 12) {
  telemetry::Sample s{42, ts::Ts(1'700'000'123), {}};
  for (size_t i = 0; i < n; ++i) {
    std::string name = absl::StrCat("p", i);
    name.resize(std::max(nameLen, name.size()), 'x');
    telemetry::AddPoint(s, name, static_cast<double>(i) + 0.5, i % 2 ? 'c' : 'g');
  }
  return s;
}

std::vector<telemetry::Observation> Take(telemetry::Sample s) {
  std::vector<telemetry::Observation> obs;
  TakeObservations(s, obs);
  return obs;
}

// Every write decoded as a frame; points by name.
std::map<std::string, Point> Decode(const RecordingClient& client, size_t capacity) {
  std::map<std::string, Point> out;
  for (const std::string& w : client.writes()) {
    EXPECT_LE(w.size(), capacity);
    std::vector<Point> points;
    auto problem = tools::aggrlisten::ReadFrame(
        {reinterpret_cast<const uint8_t*>(w.data()), w.size()}, points);
    EXPECT_FALSE(problem) << *problem;
    // Keyed by name, so the map's size counts distinct points.
    for (Point& p : points) out[p.name] = p;
  }
  return out;
}

TEST(SelfMetricTest, SelfMetric) {
  telemetry::Sample s = Points(3);
  AddSelfMetric(s, SelfMetricName("zq-mysql-query"));
  ASSERT_EQ(s.Points.size(), 4u);
  // The name's dashes become underscores, and the value is the 3 points present before it.
  const telemetry::Specimen& self = s.Points.at("agents.zq_mysql_query.metrics_sent.count");
  EXPECT_EQ(self.Value, 3);
  EXPECT_EQ(self.Type, 'c');
  telemetry::Sample empty{1, ts::Ts(1), {}};
  AddSelfMetric(empty, SelfMetricName("x"));
  EXPECT_TRUE(empty.Points.empty());
  // An empty name adds nothing, leaving the 4 points.
  AddSelfMetric(s, "");
  EXPECT_EQ(s.Points.size(), 4u);
}

TEST(FrameWriterTest, ManyPointsInManyFrames) {
  for (size_t capacity : {kDatagramFrameCapacity, kStreamFrameCapacity}) {
    RecordingClient client(true);
    SenderCounters counters;
    FrameWriter writer(client, counters, capacity);
    writer.Write(Take(Points(5000, 40)));
    std::map<std::string, Point> got = Decode(client, capacity);
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_EQ(got.at(std::string("p17").append(37, 'x')).value, 17.5);
    EXPECT_EQ(got.at(std::string("p17").append(37, 'x')).host, 42u);
    EXPECT_EQ(*got.at(std::string("p17").append(37, 'x')).timestamp, 1'700'000'123u);
    EXPECT_EQ(counters.cntMetrics, 5000);
    EXPECT_EQ(counters.cntWrites, static_cast<int64_t>(client.writes().size()));
    EXPECT_EQ(counters.cntWriteErrors, 0);
    EXPECT_FALSE(counters.lastError);
  }
}

TEST(FrameWriterTest, FailedAndShortWritesAreCountedAndReset) {
  RecordingClient client(false);
  SenderCounters counters;
  FrameWriter writer(client, counters, 508);
  client.FailNext(1);
  writer.Write(Take(Points(100)));  // several frames, the first fails
  EXPECT_EQ(counters.cntWriteErrors, 1);
  EXPECT_EQ(counters.lastError, "write failed on purpose");
  EXPECT_EQ(client.resets(), 1);
  EXPECT_EQ(counters.cntMetrics, 100);  // counted as encoded
  // The failed write still counts as a write, one more than the client recorded.
  EXPECT_EQ(counters.cntWrites, static_cast<int64_t>(client.writes().size()) + 1);

  client.ShortNext(1);
  writer.Write(Take(Points(1)));
  EXPECT_EQ(counters.cntWriteErrors, 2);
  // The one-point frame is 38 bytes; the client took one byte less, which counts as an error.
  EXPECT_EQ(counters.lastError, "error sending 1 observations (38 bytes) to aggregator: sent 37 bytes");
  // Each failed or short write resets the client once.
  EXPECT_EQ(client.resets(), 2);
}

TEST(FrameWriterTest, OverlongNameDropsOnlyThatPoint) {
  for (size_t capacity : {kDatagramFrameCapacity, kStreamFrameCapacity}) {
    RecordingClient client(true);
    SenderCounters counters;
    FrameWriter writer(client, counters, capacity);
    std::vector<telemetry::Observation> obs = Take(Points(20));
    // Names of 300 and 700 bytes exceed the 255-byte limit. Each costs one error and is left out,
    // while the 20 others all arrive.
    obs.insert(obs.begin() + 5, telemetry::Observation{42, std::string(300, 'L'), 1, 'g', ts::Ts(1), 0});
    obs.insert(obs.begin(), telemetry::Observation{42, std::string(700, 'M'), 1, 'g', ts::Ts(1), 0});
    writer.Write(obs);
    std::map<std::string, Point> got = Decode(client, capacity);
    EXPECT_EQ(got.size(), 20u);
    EXPECT_EQ(counters.cntMetrics, 20);
    EXPECT_EQ(counters.cntWriteErrors, 2);
    ASSERT_TRUE(counters.lastError);
    EXPECT_NE(counters.lastError->find("longer than 255 bytes"), std::string::npos) << *counters.lastError;
  }
}

TEST(FrameWriterTest, UnencodableDropsTheRestWithoutCounting) {
  RecordingClient client(true);
  SenderCounters counters;
  FrameWriter writer(client, counters, 40);  // room for names up to 14 bytes
  std::vector<telemetry::Observation> obs = Take(Points(3, 4));
  obs.insert(obs.begin() + 1, telemetry::Observation{42, std::string(20, 'w'), 1, 'g', ts::Ts(1), 0});
  // Only the first 4-byte-named point goes out, in one write. The 20-byte name cannot fit, and the
  // points after it are dropped too, counted neither as metrics nor as errors.
  writer.Write(obs);
  EXPECT_EQ(client.writes().size(), 1u);
  EXPECT_EQ(counters.cntMetrics, 1);
  EXPECT_EQ(counters.cntWriteErrors, 0);
  EXPECT_EQ(counters.lastError, "encodeObservationsBinbuf returned 0");
}

TEST(TextWriterTest, DatagramsHoldWholeLines) {
  RecordingClient client(true);
  SenderCounters counters;
  TextWriter writer(client, counters, "agents.t.metrics_sent.count");
  // 300 lines of about 40 bytes each fill more than 10 datagrams.
  telemetry::Sample s = Points(300, 30);
  writer.SendSample(s);
  std::vector<std::string> writes = client.writes();
  ASSERT_GT(writes.size(), 10u);
  std::vector<Point> points;
  size_t bytes = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    const std::string& d = writes[i];
    bytes += d.size();
    EXPECT_EQ(tools::aggrlisten::ReadTextDatagram(d, points).size(), 0u);
    // Searching from the byte before the end skips a trailing line feed, so before is the start of
    // the datagram's last line.
    size_t lastLine = d.rfind('\n', d.size() - 2);
    size_t before = lastLine == std::string::npos ? 0 : lastLine + 1;
    if (i + 1 < writes.size()) {
      EXPECT_NE(d.back(), '\n') << i;
      EXPECT_GE(d.size(), 508u);
      // Only the last line may carry a datagram past 508 bytes; had it held 508 before that line,
      // it would have gone out earlier.
      EXPECT_LT(before, 508u) << "the datagram should have gone one line earlier";
    } else {
      // The last datagram was flushed after the final point, so its line still ends in a line
      // feed.
      EXPECT_EQ(d.back(), '\n');
    }
  }
  EXPECT_EQ(points.size(), 301u);
  EXPECT_EQ(counters.cntMetrics, 301);
  EXPECT_EQ(counters.cntWrites, static_cast<int64_t>(writes.size()));
  EXPECT_EQ(counters.cntBytes, static_cast<int64_t>(bytes));
}

TEST(TextWriterTest, EmptySampleIsSkipped) {
  RecordingClient client(true);
  SenderCounters counters;
  TextWriter writer(client, counters, "agents.t.metrics_sent.count");
  telemetry::Sample s{1, ts::Ts(1), {}};
  writer.SendSample(s);
  // Nothing is written or counted for a sample without points.
  EXPECT_TRUE(client.writes().empty());
  EXPECT_EQ(counters.cntWrites, 0);
}

TEST(TextWriterTest, ErrorsCounted) {
  RecordingClient client(true);
  SenderCounters counters;
  // With no self metric name, the sample holds one line, "42 p0xxxxxxxxxx 0.5 g" plus its line
  // feed, 22 bytes.
  TextWriter writer(client, counters, "");
  telemetry::Sample s = Points(1);
  client.ShortNext(1);
  writer.SendSample(s);
  EXPECT_EQ(counters.cntWriteErrors, 1);
  EXPECT_EQ(counters.lastError, "error sending packet (22 bytes) to aggregator: sent 21 bytes");
  telemetry::Sample t = Points(1);
  client.FailNext(1);
  writer.SendSample(t);
  EXPECT_EQ(counters.cntWriteErrors, 2);
  EXPECT_EQ(counters.lastError, "write failed on purpose");
  EXPECT_EQ(client.resets(), 0);  // the text sender never resets
}

TEST(SenderCountersTest, StatisticsLine) {
  testing::Transcript transcript;
  testing::RecordingLogger logger(&transcript);
  // The fields in order: cntMetrics, cntBytes, cntWrites, cntWriteErrors, lastError.
  SenderCounters c{3, 120, 2, 1, "boom"};
  c.LogAndReset(logger, "SendToAggregator", "127.0.0.1:8034", false);
  // The first call reset the counters, so this line shows zeros and no last error, marked as
  // exiting by the true flag.
  c.LogAndReset(logger, "sendFramesToAggregatorPacket", "x", true);
  EXPECT_EQ(transcript.Entries(),
            (std::vector<std::string>{
                "log:SendToAggregator(127.0.0.1:8034): cntMetrics=3  cntBytes=120  cntWrites=2  "
                "cntWriteErrors=1 (last error: boom)",
                "log:sendFramesToAggregatorPacket(x) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
                "cntWriteErrors=0 (last error: <nil>)"}));
}

}  // namespace
}  // namespace zq::core::aggregator
