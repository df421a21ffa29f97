// The agent's senders against the stand-in aggregator over real sockets:
// what arrives must be, point by point, what was sent.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "core/aggregator/sender.h"
#include "core/aggregator/testing.h"
#include "tools/zq-aggregator-listen/running_listener.h"

namespace zq::tools::aggrlisten {
namespace {

using namespace std::chrono_literals;
using core::aggregator::SampleChan;
using core::aggregator::SenderOptions;
using core::telemetry::Sample;

// Base second for every sample; kSecond - 1 and kSecond + i give samples of distinct seconds.
constexpr uint32_t kSecond = 1'700'000'000;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zq-listen-XXXXXX";
    // mkdtemp replaces the X's in place and creates a unique directory; the destructor removes it
    // along with any socket file left in it.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A sample of n points with varied names, values and types.
Sample MakeSample(uint64_t host, uint32_t ts, size_t n, const std::string& prefix) {
  Sample s{host, core::ts::Ts(ts), {}};
  const uint8_t types[] = {'c', 'g', 'd'};
  for (size_t i = 0; i < n; ++i) {
    std::string name = prefix + ".family_" + std::to_string(i) + ".latency";
    // Every seventh name gets i % 200 extra x's (i = 7 gets 7, i = 14 gets 14), so names reach
    // about 220 bytes yet stay shorter than 256.
    if (i % 7 == 0) name += std::string(i % 200, 'x');
    // Every eleventh value is a small negative (i = 22 gives -0.022, i = 0 gives -0.0). The rest
    // carry a 1e-9 fraction (i = 2 gives 2.500000001), so any lossy encoding fails Compare's exact
    // equality.
    double value = i % 11 == 0 ? -0.001 * i : i * 1.25 + 1e-9;
    // Types cycle c, g, d by i % 3.
    core::telemetry::AddPoint(s, name, value, types[i % 3]);
  }
  return s;
}

using Want = std::map<std::string, Point>;

// Records the expected Point for each name; withTime is false for text lines, which carry no time
// stamp. A later sample with the same name overwrites the earlier expectation.
void Expect(Want& want, const Sample& s, bool withTime) {
  for (const auto& [name, spec] : s.Points) {
    want[name] = Point{s.Host, withTime ? std::optional<uint32_t>(s.Timestamp.sec) : std::nullopt,
                       name, spec.Value, static_cast<char>(spec.Type)};
  }
}

// Compares point by point; text values are compared through their text.
void Compare(const Want& want, const std::vector<Point>& got, const std::string& label) {
  // Missing points show up only through this size check, because the loop below walks what
  // arrived.
  EXPECT_EQ(got.size(), want.size()) << label;
  std::map<std::string, int> seen;
  for (const Point& p : got) {
    ++seen[p.name];
    auto it = want.find(p.name);
    if (it == want.end()) {
      ADD_FAILURE() << label << ": unexpected point " << p.name;
      continue;
    }
    EXPECT_EQ(p, it->second) << label << ": " << p.name;
  }
  // A duplicate could hide behind the size check when another point is missing, so each name must
  // arrive exactly once.
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << label << ": " << name << " arrived " << n << " times";
}

// A sample of 6000 points plus one with a 256-byte name goes over the unix stream; the long name
// must be dropped alone and counted as a single write error.
TEST(SendersOverSocketsTest, StreamFramesThousandsOfPointsAndAnOverlongName) {
  TempDir dir;
  std::string path = (dir.path / "aggr.sock").string();
  RunningListener l;
  ASSERT_TRUE(l.listener().ListenUnix(path).ok());
  l.Start();

  core::aggregator::testing::Transcript transcript;
  core::aggregator::testing::RecordingLogger logger(&transcript);
  auto stats = std::make_shared<SampleChan>(8);
  auto done = std::make_shared<core::aggregator::DoneChan>(1);
  std::thread sender([&] {
    core::aggregator::SendFramesToAggregator(stats, done, path, "zq-mysql-query", logger);
  });

  Want want;
  Sample big = MakeSample(77, kSecond, 6000, "big");
  core::telemetry::AddPoint(big, std::string(256, 'o'), 1, 'g');  // never written
  Expect(want, big, true);
  // The long name is expected nowhere: it leaves want again after Expect put it in.
  want.erase(std::string(256, 'o'));
  Sample after = MakeSample(77, kSecond + 1, 50, "after");
  Expect(want, after, true);
  stats->send(std::move(big));
  // 6001 = 6000 points plus the self-metric. Waiting before the second sample is sent fixes the
  // order that the check on self relies on.
  std::vector<Point> got = l.WaitForPoints(6001);
  stats->send(std::move(after));
  got = l.WaitForPoints(6001 + 51);
  stats->close();
  sender.join();
  // Closing stats ends the sender, which is expected to signal done with true.
  EXPECT_EQ(done->try_recv(), true);

  // The self-metric arrives twice (one per sample): check and drop them.
  std::vector<Point> rest;
  std::vector<double> self;
  for (Point& p : got) {
    if (p.name == "agents.zq_mysql_query.metrics_sent.count") {
      self.push_back(p.value);
    } else {
      rest.push_back(std::move(p));
    }
  }
  // The first count is 6001, the sample's size with the dropped point included; the second is 50.
  EXPECT_EQ(self, (std::vector<double>{6001, 50}));
  Compare(want, rest, "stream");
  EXPECT_TRUE(l.Problems().empty());
  // The logger's transcript must report the dropped name as the only write error.
  EXPECT_TRUE(transcript.WaitFor("cntWriteErrors=1 (last error: dropped 1 point(s) whose name is longer than 255"));
}

// Each pass uses a fresh listener on port 0, once over IPv4 and once over IPv6.
TEST(SendersOverSocketsTest, PacedFramesOverUdp4And6) {
  for (std::string host : {"127.0.0.1:0", "[::1]:0"}) {
    RunningListener l;
    auto addr = l.listener().ListenUdp(host);
    ASSERT_TRUE(addr.ok()) << addr.status();
    l.Start();
    // A manual clock standing at kSecond makes kSecond - 1 a past second and kSecond the current
    // one, with no real waiting.
    core::sync::ManualClock clock{core::sync::Clock::TimePoint(std::chrono::seconds(kSecond))};
    core::aggregator::testing::Transcript transcript;
    core::aggregator::testing::RecordingLogger logger(&transcript);
    auto stats = std::make_shared<SampleChan>(8);
    Want want;
    // An older second goes at once, the current one waits for the final
    // flush: both must arrive whole. Several thousand points: many frames.
    Sample old = MakeSample(5, kSecond - 1, 3000, "old");
    Sample now = MakeSample(5, kSecond, 40, "now");
    core::telemetry::AddPoint(now, std::string(400, 'L'), 1, 'g');  // dropped alone
    Expect(want, old, true);
    want.erase(std::string(400, 'L'));
    stats->send(std::move(old));
    stats->send(std::move(now));
    stats->close();
    // Called on the test's own thread after stats is closed, so the listener's thread is the only
    // other party.
    core::aggregator::SendFramesToAggregator(stats, nullptr, *addr, "", logger,
                                             SenderOptions{.clock = &clock, .pacePhase = 0ns});
    // `now` was moved into the channel, so its expectation is built from an identical fresh
    // sample, which lacks the 400-byte name.
    Want nowWant;
    Expect(nowWant, MakeSample(5, kSecond, 40, "now"), true);
    want.insert(nowWant.begin(), nowWant.end());
    std::vector<Point> got = l.WaitForPoints(want.size());
    Compare(want, got, host);
    EXPECT_TRUE(l.Problems().empty());
    // 3040 = 3000 old points + 40 now points; the 400-byte name is not among them.
    EXPECT_TRUE(transcript.WaitFor("cntMetrics=3040"));
    // The trailing blank stops a count such as 10 from matching.
    EXPECT_TRUE(transcript.WaitFor("cntWriteErrors=1 "));
  }
}

// Text lines over UDP, with NaN, infinity and 1e21 among the values, compared without time stamps.
TEST(SendersOverSocketsTest, TextLinesOverUdp4And6) {
  for (std::string host : {"127.0.0.1:0", "[::1]:0"}) {
    RunningListener l;
    auto addr = l.listener().ListenUdp(host);
    ASSERT_TRUE(addr.ok()) << addr.status();
    l.Start();
    core::aggregator::testing::Transcript transcript;
    core::aggregator::testing::RecordingLogger logger(&transcript);
    auto stats = std::make_shared<SampleChan>(8);
    Sample s = MakeSample(3, kSecond, 2000, "text");
    core::telemetry::AddPoint(s, "special.nan", std::nan(""), 'g');
    core::telemetry::AddPoint(s, "special.inf", INFINITY, 'g');
    core::telemetry::AddPoint(s, "special.big", 1e21, 'd');
    Want want;
    Expect(want, s, false);
    // The agent name "my agent" is expected as my_agent in the self-metric. Its count, 2003, is
    // the 2000 points plus the three special ones.
    want["agents.my_agent.metrics_sent.count"] =
        Point{3, std::nullopt, "agents.my_agent.metrics_sent.count", 2003, 'c'};
    stats->send(std::move(s));
    stats->close();
    core::aggregator::SendToAggregator(stats, nullptr, *addr, "my agent", logger);
    std::vector<Point> got = l.WaitForPoints(want.size());
    // NaN never equals itself, so Point's == would fail; once isnan passes, both sides are set to
    // 0 for Compare.
    for (Point& p : got) {
      if (p.name == "special.nan") {
        EXPECT_TRUE(std::isnan(p.value));
        p.value = 0;
        want["special.nan"].value = 0;
      }
    }
    Compare(want, got, host);
    EXPECT_TRUE(l.Problems().empty());
  }
}

// The aggregator restarts while the stream sender runs: the client
// reconnects, and everything sent after the reconnect arrives.
TEST(SendersOverSocketsTest, ListenerRestartsMidStream) {
  // What the restarted listener receives must match exactly; points sent while it was down are not
  // expected.
  TempDir dir;
  std::string path = (dir.path / "aggr.sock").string();
  RunningListener l;
  ASSERT_TRUE(l.listener().ListenUnix(path).ok());
  l.Start();
  core::aggregator::testing::Transcript transcript;
  core::aggregator::testing::RecordingLogger logger(&transcript);
  auto stats = std::make_shared<SampleChan>(8);
  std::thread sender([&] {
    core::aggregator::SendFramesToAggregator(stats, nullptr, path, "", logger);
  });
  // Waits until the sender has taken every queued sample (at most about 2 s), then 50 ms more, so
  // those samples meet the missing socket before the listener comes back.
  auto drained = [&] {
    for (int i = 0; i < 1000 && stats->size() > 0; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
  };

  stats->send(MakeSample(1, kSecond, 1500, "before"));
  ASSERT_EQ(l.WaitForPoints(1500).size(), 1500u);
  // Stop joins the serving thread and closes the socket, which removes the socket file, as the
  // next assertion checks.
  l.Stop();
  ASSERT_FALSE(std::filesystem::exists(path));
  stats->send(MakeSample(1, kSecond, 100, "during"));  // lost: nobody listens
  drained();
  stats->send(MakeSample(1, kSecond, 100, "during2"));
  drained();

  // Drops the 1500 earlier points, so WaitForPoints counts only those after the restart.
  l.Clear();
  ASSERT_TRUE(l.listener().ListenUnix(path).ok());
  l.Start();
  Want want;
  // Five samples of 1200 points in distinct seconds: 6000 expected points.
  for (int i = 0; i < 5; ++i) {
    Sample s = MakeSample(1, kSecond + i, 1200, "after" + std::to_string(i));
    Expect(want, s, true);
    stats->send(std::move(s));
  }
  std::vector<Point> got = l.WaitForPoints(want.size());
  stats->close();
  sender.join();
  Compare(want, got, "after the restart");
  // After close, the sender is expected to log its exit.
  EXPECT_TRUE(transcript.WaitFor("(exiting)"));
  EXPECT_TRUE(l.Problems().empty());
}

// Garbage on the stream: a frame whose entry runs past it is reported and
// skipped, the frames around it still decode; a length field below the
// header size ends that connection only, and a new one is served.
TEST(SendersOverSocketsTest, MalformedFramesOnTheStream) {
  TempDir dir;
  std::string path = (dir.path / "aggr.sock").string();
  RunningListener l;
  ASSERT_TRUE(l.listener().ListenUnix(path).ok());
  l.Start();
  // Builds a frame of one entry whose name-length byte is lengthByte, whatever the name's real
  // size.
  auto frame = [](std::string name, int lengthByte) {
    std::vector<uint8_t> f = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 9,
                              0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 'g', static_cast<uint8_t>(lengthByte)};
    for (char c : name) f.push_back(static_cast<uint8_t>(c));  // (gcc 12 misreads insert's bounds here)
    // Sets the length field's low byte to the frame's real size, so the stream stays aligned even
    // when the entry inside is wrong.
    f[1] = static_cast<uint8_t>(f.size());
    return f;
  };
  std::vector<uint8_t> bytes = frame("good1", 5);
  // "bad" claims 40 name bytes but carries 3. Its length field is right, so only ReadFrame's entry
  // check rejects it, and good2 still decodes.
  for (uint8_t b : frame("bad", 40)) bytes.push_back(b);
  for (uint8_t b : frame("good2", 5)) bytes.push_back(b);
  auto client = core::aggregator::UnixClient(path);
  ASSERT_TRUE(client->Write(bytes).err.ok());
  std::vector<Point> got = l.WaitForPoints(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "good1");
  EXPECT_EQ(got[1].name, "good2");
  ASSERT_EQ(l.Problems().size(), 1u);
  // The problem text comes from ReadFrame for the bad frame and passes through onProblem.
  EXPECT_NE(l.Problems()[0].find("entry 0 of 1 runs past the frame"), std::string::npos);

  // A length field of 3 is below the 16-byte header: StreamReader marks the stream broken, and the
  // listener drops this connection.
  ASSERT_TRUE(client->Write(std::vector<uint8_t>{0, 3, 0xaa, 0xbb}).err.ok());
  // Polls for up to 5 s for the second problem.
  for (int i = 0; i < 500 && l.Problems().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(l.Problems().size(), 2u);
  EXPECT_NE(l.Problems()[1].find("cannot be followed"), std::string::npos);
  // A new connection gets its own StreamReader, so it is served normally.
  auto fresh = core::aggregator::UnixClient(path);
  ASSERT_TRUE(fresh->Write(frame("good3", 5)).err.ok());
  got = l.WaitForPoints(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].name, "good3");
}

}  // namespace
}  // namespace zq::tools::aggrlisten
