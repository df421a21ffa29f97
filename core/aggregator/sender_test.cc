#include "core/aggregator/sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/aggregator/testing.h"
#include "tools/zq-aggregator-listen/wire_reader.h"

namespace zq::core::aggregator {
namespace {

using namespace std::chrono_literals;
using testing::FatalCalled;
using testing::ReadAll;
using testing::RecordingClient;
using testing::RecordingLogger;
using testing::Transcript;
using testing::UnixPeer;

telemetry::Sample Sample(uint32_t ts, size_t n) {
  telemetry::Sample s{9, ts::Ts(ts), {}};
  for (size_t i = 0; i < n; ++i) telemetry::AddPoint(s, absl::StrCat("m", i), 1, 'c');
  return s;
}

bool Contains(const std::vector<std::string>& entries, const std::string& part) {
  for (const std::string& e : entries) {
    if (e.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(SendToAggregatorTest, TextThroughTheTestClient) {
  Transcript transcript;
  RecordingLogger logger(&transcript);
  auto stats = std::make_shared<SampleChan>(4);
  auto done = std::make_shared<DoneChan>(1);
  telemetry::Sample s = Sample(1, 2);
  stats->send(std::move(s));
  stats->send(Sample(1, 0));  // skipped
  stats->close();
  SendToAggregator(stats, done, "STA_test_dummy", "my agent", logger);
  std::string got = DummyBuffer();
  EXPECT_NE(got.find("9 m0 1 c\n"), std::string::npos) << got;
  EXPECT_NE(got.find("9 m1 1 c\n"), std::string::npos) << got;
  EXPECT_NE(got.find("9 agents.my_agent.metrics_sent.count 2 c\n"), std::string::npos) << got;
  EXPECT_EQ(transcript.Entries().back(),
            "log:SendToAggregator(dummy) (exiting): cntMetrics=3  cntBytes=" +
                std::to_string(got.size()) + "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(done->try_recv(), true);
}

TEST(SendToAggregatorTest, FatalStarts) {
  struct Case {
    std::string address;
    bool frames;
    std::string fatal;
  } cases[] = {
      {"/some/unix.sock", false, "plain over unix socket not yet supported"},
      {"127.0.0.1", false, "unable to create client for 127.0.0.1 : "},
      {"no-port", true, "unable to create client for no-port : "},
  };
  for (const Case& c : cases) {
    Transcript transcript;
    RecordingLogger logger(&transcript);
    auto stats = std::make_shared<SampleChan>(1);
    auto done = std::make_shared<DoneChan>(1);
    try {
      if (c.frames) {
        SendFramesToAggregator(stats, done, c.address, "a", logger);
      } else {
        SendToAggregator(stats, done, c.address, "a", logger);
      }
      ADD_FAILURE() << c.address << ": not fatal";
    } catch (const FatalCalled& f) {
      EXPECT_TRUE(std::string(f.what()).starts_with(c.fatal)) << f.what();
    }
    EXPECT_FALSE(done->try_recv());
  }
}

// The statistics line comes every 600 s of the injected clock and resets
// the counts.
TEST(SendToAggregatorTest, StatisticsEveryTenMinutes) {
  sync::ManualClock clock;
  Transcript transcript;
  RecordingLogger logger(&transcript);
  auto stats = std::make_shared<SampleChan>(4);
  auto done = std::make_shared<DoneChan>(1);
  std::thread sender([&] {
    SendToAggregator(stats, done, "STA_test_dummy", "", logger, SenderOptions{.clock = &clock, .pacePhase = {}});
  });
  clock.WaitForTimers(1);
  stats->send(Sample(1, 3));
  clock.Advance(599s);
  EXPECT_FALSE(Contains(transcript.Entries(), "log:"));
  // The sample may still be on its way: the line shows it or the next does.
  for (int i = 0; i < 200 && stats->size() > 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  clock.Advance(1s);
  ASSERT_TRUE(transcript.WaitFor("SendToAggregator(dummy): cntMetrics=3"));
  stats->close();
  sender.join();
  EXPECT_EQ(transcript.Entries().back(),
            "log:SendToAggregator(dummy) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
            "cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(done->try_recv(), true);
}

// Closing the queue while samples wait for their pace ticks sends them
// all, then the closing line, then closes the client.
TEST(FrameSenderTest, CloseWhilePendingSendsEverythingFirst) {
  sync::ManualClock clock;  // a whole second: every sample is pended
  Transcript transcript;
  RecordingLogger logger(&transcript);
  RecordingClient client(true, &transcript);
  SampleChan stats(8);
  for (int i = 0; i < 5; ++i) stats.send(Sample(1'700'000'000, 3));
  stats.close();
  sendFramesToAggregatorPacket(stats, logger, client, "",
                               SenderOptions{.clock = &clock, .pacePhase = 0ns});
  (void)client.Close();
  std::vector<std::string> e = transcript.Entries();
  ASSERT_EQ(e.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e[i], "write:52") << i;
  EXPECT_EQ(e[5],
            "log:sendFramesToAggregatorPacket(rec) (exiting): cntMetrics=15  cntBytes=260  "
            "cntWrites=5  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(e[6], "close");
}

// Pace ticks of the injected clock release pended samples through the
// second.
TEST(FrameSenderTest, PaceTicksRelease) {
  sync::ManualClock clock;
  Transcript transcript;
  RecordingLogger logger(&transcript);
  RecordingClient client(true, &transcript);
  SampleChan stats(64);
  std::thread sender([&] {
    sendFramesToAggregatorPacket(stats, logger, client, "",
                                 SenderOptions{.clock = &clock, .pacePhase = 0ns});
  });
  clock.WaitForTimers(2);  // statistics and pace tickers
  for (int i = 0; i < 20; ++i) stats.send(Sample(1'700'000'000, 1));
  for (int i = 0; i < 500 && stats.size() > 0; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);  // the last one taken is handled
  EXPECT_TRUE(client.writes().empty());
  clock.Advance(29ms);  // the first tick: nothing yet
  clock.Advance(29ms);
  clock.Advance(29ms);  // 87 ms: six samples
  ASSERT_TRUE(transcript.WaitFor("write:"));
  for (int i = 0; i < 200 && client.writes().size() < 6; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(client.writes().size(), 1u);
  EXPECT_LE(client.writes().size(), 20u);
  stats.close();
  sender.join();
  EXPECT_EQ(client.writes().size(), 20u);
}

TEST(FrameSenderTest, StreamSenderThroughSendFrames) {
  // A unix address that nobody listens on: every frame fails to connect,
  // is counted, and the sender still ends cleanly.
  Transcript transcript;
  RecordingLogger logger(&transcript);
  auto stats = std::make_shared<SampleChan>(4);
  auto done = std::make_shared<DoneChan>(1);
  stats->send(Sample(1, 2));
  stats->close();
  SendFramesToAggregator(stats, done, "/nonexistent/zq-aggregator.sock", "a", logger);
  EXPECT_EQ(transcript.Entries().back(),
            "log:sendFramesToAggregatorStream(/nonexistent/zq-aggregator.sock) (exiting): cntMetrics=3  cntBytes=77  "
            "cntWrites=1  cntWriteErrors=1 (last error: UnixClient.Write: cannot connect)");
  EXPECT_EQ(done->try_recv(), true);
}

// An aggregator that accepts the stream and never reads it. The sender must
// keep taking samples off the queue all the same (the statistics tasks, and
// behind them the capture, wait on that queue): what cannot be sent is
// dropped and counted, said once at the first failure, and the aggregator is
// left an intact stream of whole frames.
TEST(FrameSenderTest, StreamSenderKeepsTakingSamplesWhenTheAggregatorStopsReading) {
  UnixPeer aggregator;
  Transcript transcript;
  RecordingLogger logger(&transcript);
  auto stats = std::make_shared<SampleChan>(8);
  auto done = std::make_shared<DoneChan>(1);
  std::thread sender([&] { SendFramesToAggregator(stats, done, aggregator.path.string(), "a", logger); });
  // 1000 samples of one 4 KB frame each: far beyond any socket buffer.
  std::thread producer([&] {
    for (uint32_t i = 0; i < 1000; ++i) stats->send(Sample(1'700'000'000 + i, 300));
    stats->close();
  });
  const int conn = aggregator.Accept(10000);
  const bool finished = done->recv_for(20s).has_value();
  if (!finished) {
    // A sender stuck in its write: no new connection, and the stuck one
    // fails, so the threads can be joined.
    ::close(std::exchange(aggregator.fd, -1));
    ::shutdown(conn, SHUT_RDWR);
  }
  producer.join();
  sender.join();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(finished) << "the sender waited on an aggregator that does not read";

  const std::vector<std::string> e = transcript.Entries();
  const std::string addr = aggregator.path.string();
  const std::string notReading = "write unix " + addr + ": aggregator not reading, ";
  size_t said = 0;
  for (const std::string& line : e) {
    if (line.find("write failed, what cannot be sent is dropped") == std::string::npos) continue;
    ++said;
    EXPECT_TRUE(line.starts_with("log:sendFramesToAggregatorStream(" + addr + "): ")) << line;
    EXPECT_NE(line.find(notReading), std::string::npos) << line;
  }
  EXPECT_EQ(said, 1u);
  const std::string last = e.back();
  EXPECT_TRUE(last.starts_with("log:sendFramesToAggregatorStream(" + addr + ") (exiting): ")) << last;
  EXPECT_EQ(last.find("cntWriteErrors=0 "), std::string::npos) << last;
  EXPECT_NE(last.find("(last error: " + notReading), std::string::npos) << last;

  const std::string stream = ReadAll(conn);
  ::close(conn);
  zq::tools::aggrlisten::StreamReader reader;
  std::vector<zq::tools::aggrlisten::Point> points;
  EXPECT_TRUE(reader.Feed({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()}, points).empty());
  EXPECT_FALSE(reader.broken());
  EXPECT_EQ(reader.buffered(), 0u) << "a frame was cut short";
  EXPECT_GT(points.size(), 0u);
  EXPECT_EQ(points.size() % 301, 0u) << "a sample arrived in part";
}

}  // namespace
}  // namespace zq::core::aggregator
