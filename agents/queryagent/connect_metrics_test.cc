// The metrics link against the Go stand-in of the sibling agent, which
// decodes the samples and encodes its records with Go's own encoding/gob.
#include "agents/queryagent/connect_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "absl/strings/str_cat.h"
#include "agents/common/link/link_testing.h"
#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/offer.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"
#include "tests/netpeers/peers.h"

namespace zq::agents::queryagent {
namespace {

namespace sync = ::zq::core::sync;
using namespace std::chrono_literals;
using common::MetricAgentData;
using common::testing::Lines;
using common::testing::WaitLines;
using proto::mysql::MetricAgentQueue;

// Polls the condition every 5 ms for up to 2000 rounds, then checks once more so that a condition
// turning true at the very end still counts.
template <class F>
bool WaitUntil(F&& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(MetricsSocketPathTest, RunDirAgentNameAndHost) {
  EXPECT_EQ(MetricsSocketPath({"/var/run/orvelle", "zq-mysql-metrics", 42}),
            "/var/run/orvelle/zq-mysql-metrics_42/ipc");
  // The largest uint64 value shows that the host id is printed as unsigned decimal, all 20 digits.
  EXPECT_EQ(MetricsSocketPath({"/run", "m", 18446744073709551615ull}), "/run/m_18446744073709551615/ipc");
}

class ConnectToMetricsTest : public ::testing::Test {
 protected:
  // The run dir is a temp dir holding the <name>_42 directory where the peer's socket lives.
  // Queues of 16 let the test send a few samples and receive records without blocking.
  ConnectToMetricsTest() : table(clock) {
    settings.runDir = dir.path();
    settings.metricsAgentName = "zq-mysql-metrics";
    settings.hostId = 42;
    ::mkdir((dir.path() + "/zq-mysql-metrics_42").c_str(), 0700);
    io.samples = std::make_shared<QuerySampleQueue>(16);
    io.quitSendSamples = std::make_shared<sync::Event>();
    io.metricAgentQueue = std::make_shared<MetricAgentQueue>(16);
    io.exitRequest = std::make_shared<sync::Event>();
    io.table = &table;
  }
  // Firing exit first lets a still-running ConnectToMetrics return before the join; the members
  // are destroyed afterwards, in reverse order of declaration.
  ~ConnectToMetricsTest() override {
    io.exitRequest->Fire();
    if (task.Joinable()) task.Join();
  }
  // Each record becomes one JSON line, which the peer reads and encodes onto the stream.
  void WriteRecords(const std::vector<MetricAgentData>& records) {
    std::ofstream out(recordsPath);
    for (const auto& r : records) {
      out << nlohmann::json{{"Type", r.Type}, {"Name", r.Name}, {"Value", r.Value}}.dump() << "\n";
    }
  }
  // The peer listens on the path that the code under test derives. Waiting for its first event
  // line ensures the socket exists before the dial.
  void StartPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ZQ_SIBLING_PEER, "-socket", MetricsSocketPath(settings), "-records",
                                     recordsPath, "-samples", samplesPath, "-events", eventsPath};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer.Start(argv, dir.path() + "/peer.log"));
    ASSERT_GE(WaitLines(eventsPath, 1).size(), 1u) << "peer did not start listening";
  }
  void Start() {
    // ConnectToMetrics blocks until the link ends, so it runs on its own task.
    task = sync::StartTask("ConnectToMetrics", [this] { ConnectToMetrics(io, settings); });
  }
  std::string Status(const std::string& task) {
    auto r = table.Task(task);
    // The empty string stands for a task with no entry, meaning that handler never started.
    return r ? r->status : "";
  }

  tests::netpeers::TempDir dir;
  std::string recordsPath = dir.path() + "/records.jsonl";
  std::string samplesPath = dir.path() + "/samples.jsonl";
  std::string eventsPath = dir.path() + "/events.txt";
  sync::ManualClock clock;
  checkin::Table table;
  MetricsLinkSettings settings;
  ConnectToMetricsIO io;
  tests::netpeers::Process peer;
  sync::Task task;
};

TEST_F(ConnectToMetricsTest, SamplesGoOutRecordsComeInAndAClosedSampleQueueStopsTheLink) {
  // The middle record has type 0 and must never reach the queue.
  WriteRecords({{1, "sql_mode", "ANSI_QUOTES"}, {0, "ignored", "x"}, {2, "10.0.0.5:41000", "12\nbob\nshop\n1234\n5"}});
  StartPeer();
  Start();
  auto first = io.metricAgentQueue->recv_for(20s);
  auto second = io.metricAgentQueue->recv_for(20s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Name, "sql_mode");
  // Receiving the type 2 record second, right after the first, shows that the type 0 record in
  // between was skipped.
  EXPECT_EQ(second->Type, 2);  // the record of type 0 was read and dropped
  EXPECT_EQ(second->Name, "10.0.0.5:41000");

  for (uint64_t id : {7ull, 8ull}) {
    api_client::QuerySample s;
    s.Query = id;
    s.Host = 42;
    s.Text = "select " + std::to_string(id);
    ASSERT_TRUE(io.samples->send(s));
  }
  auto lines = WaitLines(samplesPath, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["Query"], 7);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["Query"], 8);
  // A status of OK is set only after a record has moved on this connection, so this also confirms
  // that each handler did real work.
  EXPECT_TRUE(WaitUntil([&] { return Status("forwardSamples") == "OK"; })) << Status("forwardSamples");
  EXPECT_TRUE(WaitUntil([&] { return Status("collectServerVars") == "OK"; })) << Status("collectServerVars");
  EXPECT_EQ(Status("connectToMetrics"), "OK");

  // With the sample queue closed, forwardSamples answers kCommStop, which ends the link and fires
  // quitSendSamples without any exit request.
  io.samples->close();  // the sampling task ended
  ASSERT_TRUE(io.quitSendSamples->WaitFor(20s));
  task.Join();
  EXPECT_TRUE(Status("forwardSamples").starts_with("Exited")) << Status("forwardSamples");
  EXPECT_TRUE(Status("connectToMetrics").starts_with("Exited")) << Status("connectToMetrics");
}

TEST_F(ConnectToMetricsTest, RecordsReachTheDecoder) {
  WriteRecords({{1, "sql_mode", "ANSI_QUOTES,STRICT_TRANS_TABLES"}, {2, "10.0.0.5:41000", "12\nbob\nshop\n1234\n5"}});
  auto runtime = std::make_shared<proto::mysql::DecoderRuntime>(proto::mysql::kAnsiQuotesAutoOff);
  auto hints = std::make_shared<sync::Chan<std::string>>(8);
  proto::tcp::stream::ConnectionHints h;
  // Builds a fresh connection state and delivers the note to it. It then feeds one query packet
  // and one reply, and reports the endpoint, urgency and identity of the resulting event, or "no
  // event".
  h.HintConnection = [hints](const std::string& endpoint, proto::tcp::stream::ConnectionNotePtr note, bool urgent) {
    // What the note tells a connection state whose login was missed: the
    // identity its next statement's event names.
    namespace t = proto::mysql::testing;
    auto events = proto::query::NewQueryEventQueue(4);
    proto::mysql::MySQLConnectionState state(std::make_shared<proto::mysql::QueueSink>(events));
    note->DeliverTo(state);
    const proto::pcap::pkt::PacketTime ts{std::chrono::seconds(1'700'000'000)};
    t::Offer(state, true, t::Pkt(t::Cat({{3}, t::Text("SELECT 1")})), ts);
    t::Offer(state, false, t::Pkt({0, 0, 0, 2, 0, 0, 0}, 1), ts);
    auto ev = events->try_recv();
    if (!ev) {
      hints->try_send(endpoint + " no event");
      return;
    }
    hints->try_send(endpoint + (urgent ? " urgent " : " ") + (*ev)->ConnectionId() + " " + std::string((*ev)->User()) +
                    " " + std::string((*ev)->Database()));
  };
  // The real drain replaces the plain queue, so records pass through the decoder runtime; the type
  // 1 sql_mode record should switch ANSI quotes handling to auto-on.
  io.metricAgentQueue = proto::mysql::StartMetricAgentDrain(runtime, h);
  io.samples = nullptr;  // sampling off: only the records handler runs
  StartPeer();
  Start();
  auto hint = hints->recv_for(20s);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(*hint, "10.0.0.5:41000 urgent 12 bob shop");
  EXPECT_TRUE(WaitUntil([&] { return runtime->ansiQuotesMode() == proto::mysql::kAnsiQuotesAutoOn; }));
  EXPECT_EQ(Status("forwardSamples"), "");  // never started
  io.exitRequest->Fire();
  ASSERT_TRUE(io.quitSendSamples->WaitFor(20s));
  // Only closing the queue ends the drain task; the link's stop does not.
  io.metricAgentQueue->close();  // ends the drain task
}

TEST_F(ConnectToMetricsTest, UnreadableStreamRedials) {
  log::testing::CapturedLog logs;
  WriteRecords({});
  // With -garbage the peer sends a stream the reader rejects, so every connection ends in a read
  // failure and a redial, never a stop.
  StartPeer({"-garbage"});
  Start();
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("error reading server vars:") >= 2; }));
  // At least three event lines are expected: one for listening and at least two accepts, which
  // shows that a redial really connected again.
  EXPECT_GE(WaitLines(eventsPath, 3).size(), 3u);  // listening and two accepts at least
  EXPECT_FALSE(io.quitSendSamples->IsSet());
  io.exitRequest->Fire();
  ASSERT_TRUE(io.quitSendSamples->WaitFor(20s));
}

// A peer whose every connection starts with a message length of 2^64-1:
// each is dropped with its warning, and the link dials again only after the
// pause it makes between failed dials, never in a loop.
TEST_F(ConnectToMetricsTest, UndecodableStreamIsRedialedAfterThePause) {
  log::testing::CapturedLog logs;
  // The manual clock drives the redial pause, so the test decides when the next dial may happen.
  io.clock = &clock;
  common::testing::Listener peer(MetricsSocketPath(settings));
  ASSERT_TRUE(peer.ok());
  Start();
  const char kHugeLength[] = "\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
  // In each round the test accepts a dial, writes the bad header, and expects exactly one new
  // warning. It then checks that no dial comes within 300 ms and finally releases the pause.
  for (size_t conn = 1; conn <= 3; ++conn) {
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0) << conn;
    ASSERT_EQ(::write(fd, kHugeLength, 9), 9);
    EXPECT_TRUE(WaitUntil([&] { return logs.Count("error reading server vars:") == conn; })) << conn;
    ASSERT_EQ(peer.Accept(300ms), -1) << "redialed at once after connection " << conn;
    EXPECT_EQ(logs.Count("error reading server vars:"), conn);
    // Waiting until the pause timer is armed keeps Advance from running before the link starts
    // waiting, which would leave the pause unfinished.
    clock.WaitForTimers(1);  // the pause before the next dial
    clock.Advance(common::kRedialDelay);
    ::close(fd);
  }
  EXPECT_FALSE(io.quitSendSamples->IsSet());
  io.exitRequest->Fire();  // also while pausing, the stop is not held up
  ASSERT_TRUE(io.quitSendSamples->WaitFor(20s));
}

TEST_F(ConnectToMetricsTest, AStalledDecoderQueueNeverHoldsUpTheStop) {
  std::vector<MetricAgentData> records;
  for (int i = 0; i < 20; ++i) records.push_back({1, absl::StrCat("v", i), "x"});
  WriteRecords(records);
  // Nothing reads this queue of one. The first record fills it, and collectServerVars then blocks
  // on the second, so only the restart branch of its Select can end the wait.
  io.metricAgentQueue = std::make_shared<MetricAgentQueue>(1);  // nobody reads it
  StartPeer();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return io.metricAgentQueue->size() == 1; }));
  // The status is OK after the first record was queued, even though the handler is now stuck on
  // the next one.
  EXPECT_TRUE(WaitUntil([&] { return Status("collectServerVars") == "OK"; }));
  io.exitRequest->Fire();
  ASSERT_TRUE(io.quitSendSamples->WaitFor(20s));
}

TEST_F(ConnectToMetricsTest, SamplesFollowThePeerAcrossARedial) {
  WriteRecords({});
  // The peer is told to close its connection early, so later samples have to travel over a second,
  // redialed connection.
  StartPeer({"-close-after", "1"});
  Start();
  // A sample written just as the peer hung up may be lost, as on the real
  // link; later ones arrive on the next connection.
  int conn = 0;
  // Sends up to 399 samples, 25 ms apart, and stops once the peer has logged a sample with a Conn
  // number of 2 or more. A failed send is ignored.
  for (uint64_t id = 1; id < 400 && conn < 2; ++id) {
    api_client::QuerySample s;
    s.Query = id;
    io.samples->send(s);
    std::this_thread::sleep_for(25ms);
    for (const auto& l : Lines(samplesPath)) conn = std::max(conn, nlohmann::json::parse(l)["Conn"].get<int>());
  }
  EXPECT_GE(conn, 2);
  io.exitRequest->Fire();
  ASSERT_TRUE(io.quitSendSamples->WaitFor(20s));
}

}  // namespace
}  // namespace zq::agents::queryagent
