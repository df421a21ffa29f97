// The link and its record stream against an independent peer: a stand-in
// of the sibling agent written in Go, which decodes the samples and encodes
// its records with Go's own encoding/gob.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agents/common/link/connect_agents.h"
#include "agents/common/gob/record_reader.h"
#include "agents/common/gob/sample_writer.h"
#include "agents/common/link/link_testing.h"
#include "core/sync/chan.h"
#include "core/sync/select.h"
#include "tests/netpeers/peers.h"

namespace zq::agents::common {
namespace {

namespace sync = ::zq::core::sync;
using namespace std::chrono_literals;
using api_client::QuerySample;
using testing::Lines;
using testing::WaitLines;
using tests::netpeers::Process;

using SampleQueue = sync::Chan<QuerySample>;
using RecordQueue = sync::Chan<MetricAgentData>;
using ErrorQueue = sync::Chan<std::string>;

// The two handlers as the agent runs them: samples out, records in.
CommFunc Forwarder(std::shared_ptr<SampleQueue> q) {
  // A new QuerySampleWriter is made on each connection, so no stream state from an earlier
  // connection reaches the next peer. The handler waits for a sample or for the restart signal,
  // whichever comes first.
  return [q](UnixConn& conn, const MulticloseSignal& restart) -> CommFuncExitcode {
    gob::QuerySampleWriter w(conn);
    for (;;) {
      std::optional<QuerySample> s;
      bool closed = false, dropped = false;
      sync::Select()
          .Recv(*q, [&](std::optional<QuerySample> v) { v ? void(s = std::move(v)) : void(closed = true); })
          .On(restart.Ch(), [&] { dropped = true; })
          .Wait();
      // The restart signal closes when the link drops this connection, for example after the
      // collector fails. Answering 0 lets the link redial.
      if (dropped) return kCommRedial;
      // A closed queue means there is nothing more to forward, so the whole link is stopped, not
      // just this handler.
      if (closed) return kCommStop;
      // A failed write means the connection is gone. The link shuts it down and dials again.
      if (!w.Write(*s).ok()) return kCommRedial;
    }
  };
}

CommFunc Collector(std::shared_ptr<RecordQueue> out, std::shared_ptr<ErrorQueue> errors) {
  // The restart signal is not watched. This handler returns only when Read fails, which also
  // happens once the link shuts the connection down.
  return [out, errors](UnixConn& conn, const MulticloseSignal&) -> CommFuncExitcode {
    gob::MetricAgentDataReader r(conn);
    for (;;) {
      MetricAgentData d;
      if (auto s = r.Read(d); !s.ok()) {
        // try_send drops the message when the 64-slot queue is full, so reporting an error never
        // blocks the handler.
        errors->try_send(std::string(s.message()));
        return kCommRedial;
      }
      // Blocks while the 16-slot queue is full, until the test takes a record.
      out->send(std::move(d));
    }
  };
}

class SiblingPeerTest : public ::testing::Test {
 protected:
  // The records file holds one JSON object per line. The peer is given it through -records and
  // sends these records in file order, which is the order the tests expect to receive them.
  void WriteRecords(const std::vector<MetricAgentData>& records) {
    std::ofstream out(recordsPath);
    for (const auto& r : records) {
      out << nlohmann::json{{"Type", r.Type}, {"Name", r.Name}, {"Value", r.Value}}.dump() << "\n";
    }
  }
  void StartPeer(Process& p, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ZQ_SIBLING_PEER, "-socket", socketPath, "-records", recordsPath,
                                     "-samples", samplesPath, "-events", eventsPath};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The events file may already have lines from an earlier peer in the same directory. The wait
    // below is for one line more than before.
    const size_t before = Lines(eventsPath).size();
    ASSERT_TRUE(p.Start(argv, dir.path() + "/peer.log"));
    ASSERT_GE(WaitLines(eventsPath, before + 1).size(), before + 1) << "peer did not start listening";
  }
  std::shared_ptr<sync::Event> StartLink() {
    LinkOptions o;
    o.Path = socketPath;
    // Default options: no check-in name so no reports, the system clock so redials really wait
    // kRedialDelay, and the default starter. Collector is index 0 and Forwarder index 1.
    return ConnectAgents(o, exitRequest, {Collector(records, errors), Forwarder(samples)});
  }

  tests::netpeers::TempDir dir;
  std::string socketPath = dir.path() + "/ipc";
  std::string recordsPath = dir.path() + "/records.jsonl";
  std::string samplesPath = dir.path() + "/samples.jsonl";
  std::string eventsPath = dir.path() + "/events.txt";
  std::shared_ptr<sync::Event> exitRequest = std::make_shared<sync::Event>();
  std::shared_ptr<SampleQueue> samples = std::make_shared<SampleQueue>(16);
  std::shared_ptr<RecordQueue> records = std::make_shared<RecordQueue>(16);
  std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>(64);
};

std::string Hex(std::string_view b) {
  std::string out;
  char x[3];
  for (unsigned char c : b) {
    // Reading bytes as unsigned char gives each one exactly two lowercase digits; "\0\xff" becomes
    // "00ff".
    std::snprintf(x, sizeof x, "%02x", c);
    out += x;
  }
  return out;
}

TEST_F(SiblingPeerTest, SamplesAndRecordsCrossIntact) {
  // Edge values for the record fields: the largest Type, a name with bytes above 0x7f, a value
  // with embedded newlines, and a 5000-byte value.
  const std::vector<MetricAgentData> sent = {
      {1, "sql_mode", "ANSI_QUOTES,ONLY_FULL_GROUP_BY"},
      {2, "10.0.0.5:41000", "12\nbob\nshop\n1234\n5"},
      {255, std::string("\xe2\x82\xac name", 8), std::string(5000, 'v')},
  };
  WriteRecords(sent);
  Process peer;
  StartPeer(peer);
  auto done = StartLink();

  for (const auto& want : sent) {
    auto got = records->recv_for(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Type, want.Type);
    EXPECT_EQ(got->Name, want.Name);
    EXPECT_EQ(got->Value, want.Value);
  }

  QuerySample full;
  // All-ones Query and the largest 32-bit Ts check that the full unsigned range survives the
  // encoding.
  full.Query = 0xFFFFFFFFFFFFFFFFull;
  full.Database = "shop";
  full.User = "bob";
  full.Origin = "10.0.0.5";
  full.ApplicationName = "billing";
  full.Host = 42;
  full.Ts = 0xFFFFFFFFu;
  full.Latency = 0.00125;
  // The text holds a NUL and a 0xff byte, so the peer reports it as hex and it is compared through
  // Hex().
  full.Text = std::string("select '\0\xff'", 12);
  full.Truncated = true;
  full.SampleError = "Duplicate entry";
  full.SampleWarnings = 3;
  full.ConnectionId = "77";
  full.TextEmptyReason = "";
  QuerySample sparse;
  sparse.Query = 1;
  sparse.TextEmptyReason = "digest-only";
  ASSERT_TRUE(samples->send(full));
  ASSERT_TRUE(samples->send(sparse));

  auto lines = WaitLines(samplesPath, 2);
  ASSERT_EQ(lines.size(), 2u);
  auto a = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(a["Query"].get<uint64_t>(), full.Query);
  EXPECT_EQ(a["Database"], "shop");
  EXPECT_EQ(a["User"], "bob");
  EXPECT_EQ(a["Origin"], "10.0.0.5");
  EXPECT_EQ(a["ApplicationName"], "billing");
  EXPECT_EQ(a["Host"], 42);
  EXPECT_EQ(a["Ts"].get<uint32_t>(), full.Ts);
  EXPECT_EQ(a["Latency"].get<double>(), full.Latency);
  EXPECT_EQ(a["TextHex"], Hex(full.Text));
  EXPECT_EQ(a["Truncated"], true);
  EXPECT_EQ(a["SampleError"], "Duplicate entry");
  EXPECT_EQ(a["SampleWarnings"], 3);
  EXPECT_EQ(a["ConnectionId"], "77");
  // Fields left unset in the sample must arrive as false or zero.
  EXPECT_EQ(a["HasPlan"], false);
  EXPECT_EQ(a["FailedRules"], 0);
  EXPECT_EQ(a["HasExplainError"], false);
  EXPECT_EQ(a["Internal"], 0);
  auto b = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(b["Query"], 1);
  EXPECT_EQ(b["TextEmptyReason"], "digest-only");
  // The sparse sample has no text at all, so its hex form is empty.
  EXPECT_EQ(b["TextHex"], "");
  EXPECT_EQ(b["Truncated"], false);

  exitRequest->Fire();
  EXPECT_TRUE(done->WaitFor(10s));
}

TEST_F(SiblingPeerTest, ReaderDecodesAStreamWrittenByGo) {
  WriteRecords({{1, "sql_mode", "ANSI_QUOTES"}, {0, "", ""}, {2, "[::1]:5000", "1\nu\nd\n2\n3"}});
  const std::string dump = dir.path() + "/records.gob";
  Process p;
  // No socket is given: the peer only writes the encoded records to the dump file and exits.
  ASSERT_TRUE(p.Start({ZQ_SIBLING_PEER, "-records", recordsPath, "-dump", dump}));
  // Polls up to 2000 × 5 ms for the peer to exit, so the dump is complete before it is read.
  for (int i = 0; i < 2000 && p.Running(); ++i) std::this_thread::sleep_for(5ms);
  std::ifstream in(dump, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  ASSERT_FALSE(bytes.str().empty());
  struct Source : gob::ByteSource {
    std::string b;
    size_t pos = 0;
    // Serves the dumped bytes in order. Once they run out it returns 0, and the reader turns that
    // into OutOfRange after the third record.
    absl::StatusOr<size_t> Read(char* buf, size_t n) override {
      n = std::min(n, b.size() - pos);
      std::copy_n(b.data() + pos, n, buf);
      pos += n;
      return n;
    }
  } src;
  src.b = bytes.str();
  gob::MetricAgentDataReader r(src);
  MetricAgentData d;
  ASSERT_TRUE(r.Read(d).ok());
  EXPECT_EQ(d.Type, 1);
  EXPECT_EQ(d.Value, "ANSI_QUOTES");
  ASSERT_TRUE(r.Read(d).ok());
  // The all-empty record checks that zero values decode to zero values.
  EXPECT_EQ(d.Type, 0);
  EXPECT_EQ(d.Name, "");
  ASSERT_TRUE(r.Read(d).ok());
  EXPECT_EQ(d.Name, "[::1]:5000");
  EXPECT_TRUE(absl::IsOutOfRange(r.Read(d)));
}

// Sends numbered samples until one arrives on a connection other than the
// first; a sample written just as the peer hung up may be lost, as on the
// real link.
int SendUntilSecondConnection(SampleQueue& q, const std::string& samplesPath) {
  // A sample is sent every 25 ms, up to 399 of them. After each one the whole samples file is read
  // again, looking for a line the peer tagged with a connection number above 1.
  for (uint64_t id = 1; id < 400; ++id) {
    QuerySample s;
    s.Query = id;
    s.Text = "select " + std::to_string(id);
    q.send(s);
    std::this_thread::sleep_for(25ms);
    for (const auto& l : Lines(samplesPath)) {
      auto j = nlohmann::json::parse(l);
      if (j["Conn"].get<int>() > 1) return j["Conn"].get<int>();
    }
  }
  // 0 means no sample reached a second connection, which fails the ≥ 2 expectation.
  return 0;
}

TEST_F(SiblingPeerTest, PeerHangingUpMakesTheLinkRedialWithAFreshStream) {
  WriteRecords({});
  Process peer;
  StartPeer(peer, {"-close-after", "1"});
  auto done = StartLink();
  // The Go decoder of the second connection knows nothing of the first:
  // its samples decode only because the definitions are sent again.
  EXPECT_GE(SendUntilSecondConnection(*samples, samplesPath), 2);
  exitRequest->Fire();
  EXPECT_TRUE(done->WaitFor(10s));
}

TEST_F(SiblingPeerTest, PeerRestartIsFollowed) {
  WriteRecords({{1, "version", "10.11"}});
  // Until the first peer listens, dials fail and are retried every kRedialDelay on the system
  // clock.
  auto done = StartLink();  // dials before anyone listens
  {
    Process first;
    StartPeer(first);
    ASSERT_TRUE(records->recv_for(10s).has_value());
  }  // the peer ends
  Process second;
  StartPeer(second);
  // The second peer sends the same records file again, so a record arriving here shows the link
  // redialed the restarted peer.
  ASSERT_TRUE(records->recv_for(10s).has_value());
  QuerySample s;
  s.Query = 9;
  ASSERT_TRUE(samples->send(s));
  auto lines = WaitLines(samplesPath, 1);
  // Exactly one line: the only sample sent is this one, after the restart.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["Query"], 9);
  exitRequest->Fire();
  EXPECT_TRUE(done->WaitFor(10s));
}

TEST_F(SiblingPeerTest, GarbageFromThePeerDropsTheConnectionOnly) {
  WriteRecords({});
  Process peer;
  StartPeer(peer, {"-garbage"});
  auto done = StartLink();
  // Each read error ends the collector with a redial, and the link dials again after its pause.
  // Three errors mean at least three connections, each met with garbage.
  for (int i = 0; i < 3; ++i) {
    auto err = errors->recv_for(10s);
    ASSERT_TRUE(err.has_value()) << i;
    EXPECT_NE(err->find("message too long"), std::string::npos) << *err;
  }
  EXPECT_GE(WaitLines(eventsPath, 4).size(), 4u);  // listening + three accepts at least
  // Garbage only drops the connection; the link stays up until the exit request.
  EXPECT_FALSE(done->IsSet());
  exitRequest->Fire();
  EXPECT_TRUE(done->WaitFor(10s));
}

}  // namespace
}  // namespace zq::agents::common
