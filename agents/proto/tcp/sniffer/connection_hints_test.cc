// Connection hints and disposals against a running sniffer fed one segment
// at a time, so each hint or disposal lands between two known segments.
#include "agents/proto/tcp/sniffer/connection_hints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agents/proto/tcp/sniffer/fed_packets.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using testing::Client;
using testing::FedPackets;
using testing::Segments;

constexpr bool kIdle = false;    // waits for the connection's next message
constexpr bool kRunning = true;  // urgent: a query running, delivered at the next segment

tcpConnectionKey KeyOf(uint16_t port) { return getTcpConnectionKey(Client(port)).first; }

class Hints : public ::testing::Test {
 protected:
  ~Hints() override {
    source->End();
    if (loop.joinable()) loop.join();
  }

  void Start(int64_t maxConn = 10, CapSyncMode mode = CapSyncMode::kSync) {
    sniffer.handle = source;
    sniffer.device = "hints0";
    sniffer.bindings = {*xnet::getIPandPort("10.0.0.1:3306", false)};
    sniffer.ConnectionEvent = events;
    sniffer.syncMode = mode;
    auto t = transcript;
    sniffer.handlerFactory = [t] {
      auto h = std::make_unique<tests::recording::RecordingHandler>(t);
      h->policy = [](bool, stream::TcpReader&) { return stream::DecoderResponse::kConsumed; };
      return h;
    };
    loop = std::thread([this, maxConn] { EXPECT_TRUE(sniffer.Run(maxConn).ok()); });
    source->AwaitLoop();
  }

  void Feed(const pcap::pkt::TcpPacket& p) { ASSERT_TRUE(source->Feed(p)); }
  // A note for `endpoint` that the recording handler writes as "OnConninfo <endpoint>".
  void Hint(const std::string& endpoint, bool urgent, uint32_t now) {
    HintConnectionAt(*sniffer.group, endpoint, tests::recording::MakeNamedNote(endpoint), urgent, now);
  }

  std::vector<int> Events() {
    std::vector<int> out;
    while (auto e = events->try_recv()) out.push_back(int(*e));
    return out;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& l : *transcript) {
      if (l != "OnReset") out.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
    }
    return out;
  }
  bool Tracked(uint16_t port) {
    std::lock_guard<std::mutex> l(sniffer.group->lock());
    return sniffer.connections.count(KeyOf(port)) != 0;
  }
  bool NukePending(uint16_t port) {
    std::lock_guard<std::mutex> l(sniffer.group->lock());
    return sniffer.importantConninfos && sniffer.importantConninfos->count(KeyOf(port)) != 0;
  }

  Segments w;
  std::shared_ptr<std::vector<std::string>> transcript = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ConnectionEventQueue> events = std::make_shared<ConnectionEventQueue>(1000);
  std::shared_ptr<FedPackets> source = std::make_shared<FedPackets>();
  TcpConnectionSniffer sniffer;
  std::thread loop;
};

TEST(ConnectionKeyText, AddressesAndRejects) {
  EXPECT_EQ(getTcpConnectionKey("10.0.0.7:5000"), std::make_pair(KeyOfWords(true, testing::Word(10, 0, 0, 7), 0, 0, 0, 5000), false));
  auto v6 = getTcpConnectionKey("[2001:db8::7]:5000");
  EXPECT_TRUE(v6.second);
  EXPECT_EQ(v6.first & 0xFFFF, 5000u);
  EXPECT_EQ(getTcpConnectionKey("[::ffff:10.0.0.7]:5000").first, getTcpConnectionKey("10.0.0.7:5000").first);
  for (const char* bad : {"", "db.example:3306", "10.0.0.7", "0:3306"}) {
    EXPECT_EQ(getTcpConnectionKey(bad).first, 0u) << bad;
  }
  EXPECT_EQ(NukeConnection(std::make_shared<CaptureGroup>(), "not an endpoint"), 0u);
}

TEST_F(Hints, QuietHintWaitsForTheNextMessage) {
  Start();
  Feed(w.Req(5000, 10, 10, "q1"));
  Hint(Client(5000), kIdle, 100);
  Feed(w.Req(5001, 10, 10, "other"));  // another connection's segment delivers nothing
  Feed(w.Resp(5000, 10, 12, "r1"));    // the next message of the connection
  EXPECT_EQ(Lines(), (std::vector<std::string>{"OnRequest t=1700000000000001000", "OnRequest t=1700000000000002000",
                                               "OnConninfo 10.0.0.7:5000", "OnResponse t=1700000000000003000"}));
}

TEST_F(Hints, HintWithARunningQueryIsDeliveredAtTheNextSegment) {
  Start();
  Feed(w.Req(5000, 10, 10, "q1"));
  Hint(Client(5000), kRunning, 100);
  EXPECT_TRUE(NukePending(5000));
  Feed(w.Req(5001, 10, 10, "other"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"OnRequest t=1700000000000001000", "OnConninfo 10.0.0.7:5000",
                                               "OnRequest t=1700000000000002000"}))
      << "delivered before the other connection's request";
  EXPECT_FALSE(NukePending(5000));
}

TEST_F(Hints, HintsThatDoNothing) {
  Start(10);
  // (Records the decoder refuses before they become notes: its drain's tests.)
  const std::string cases[] = {
      "db.example:3306",     // not an address
      "[2001:db8::7]:5000",  // IPv6 without IPv6 capture
  };
  for (const std::string& endpoint : cases) Hint(endpoint, kIdle, 100);
  EXPECT_EQ(Events(), std::vector<int>{});
  std::lock_guard<std::mutex> l(sniffer.group->lock());
  EXPECT_TRUE(sniffer.connections.empty());
}

TEST_F(Hints, UnknownEndpointMakesAConnectionFirstInLineForEviction) {
  Start(4);
  Feed(w.Req(5000, 10, 10, "a"));
  Feed(w.Req(5001, 10, 10, "b"));
  Hint(Client(5002), kIdle, 100);  // two places free: made
  EXPECT_EQ(Events(), (std::vector<int>{2, 2, 3}));
  EXPECT_TRUE(Tracked(5002));
  Hint(Client(5003), kIdle, 100);  // one place free: dropped
  EXPECT_FALSE(Tracked(5003));
  Feed(w.Req(5004, 10, 10, "d"));  // fills the list
  Feed(w.Req(5005, 10, 10, "e"));  // evicts the hinted connection, not the oldest
  EXPECT_EQ(Events(), (std::vector<int>{2, 6, 2}));
  EXPECT_FALSE(Tracked(5002));
  EXPECT_TRUE(Tracked(5000));
}

TEST_F(Hints, StaleHintedConnectionsAreSweptOnlyAfterTheirLifetime) {
  Start(10);
  Hint(Client(5000), kIdle, 10);
  Hint(Client(5001), kIdle, 10);
  Feed(w.Req(5001, 10, 10, "traffic"));  // 5001 becomes an ordinary connection
  EXPECT_EQ(Events(), (std::vector<int>{3, 3}));
  Hint(Client(5002), kIdle, 300);  // too early in the process: no sweep
  EXPECT_TRUE(Tracked(5000));
  Hint(Client(5003), kIdle, 330);  // sweeps 5000 (older than 307 s)
  EXPECT_EQ(Events(), (std::vector<int>{3, 7, 3}));
  EXPECT_FALSE(Tracked(5000));
  EXPECT_TRUE(Tracked(5001));
  EXPECT_TRUE(Tracked(5002));
  EXPECT_EQ(sniffer.lastHintSweepTs, 330u);
}

// The hint task's sweep and the capture task's work on one connection
// never overlap: a connection made from a hint that receives its FIN (no
// payload) while a hint for another endpoint sweeps stale ones is either
// swept before the capture task looks it up, or taken out of the sweep's
// reach under the capture lock before the capture task works on it.
// Concurrent by design (ThreadSanitizer sees an overlap whichever way the
// two go); each round checks that the connection ended exactly once.
TEST_F(Hints, SweepAndPacketStepOfOneConnectionAreExclusive) {
  Start(64);
  constexpr int kRounds = 100;
  int closed = 0, swept = 0;
  for (int i = 0; i < kRounds; ++i) {
    const uint32_t now = 400 + 31 * uint32_t(i);  // every round may sweep
    const uint16_t port = uint16_t(6000 + i);
    Hint(Client(port), kIdle, now - 310);  // stale by the time of the sweep
    ASSERT_EQ(Events(), (std::vector<int>{3}));
    const size_t clears = std::count(transcript->begin(), transcript->end(), "OnClear");
    std::thread capture([&] { Feed(w.Seg(true, port, pcap::pkt::kFlagFIN | pcap::pkt::kFlagACK, 10, 10)); });
    Hint(Client(uint16_t(7000 + i)), kIdle, now);  // the sweep
    capture.join();
    std::vector<int> ev = Events();
    closed += std::count(ev.begin(), ev.end(), 4);
    swept += std::count(ev.begin(), ev.end(), 7);
    ASSERT_EQ(std::count(ev.begin(), ev.end(), 4) + std::count(ev.begin(), ev.end(), 7), 1) << "round " << i;
    EXPECT_FALSE(Tracked(port));
    EXPECT_EQ(std::count(transcript->begin(), transcript->end(), "OnClear") - clears, 1) << "round " << i;
    // The sweep's own hint leaves: later rounds sweep only theirs.
    Feed(w.Seg(true, uint16_t(7000 + i), pcap::pkt::kFlagFIN | pcap::pkt::kFlagACK, 10, 10));
    ASSERT_EQ(Events(), (std::vector<int>{4}));
  }
  EXPECT_EQ(closed + swept, kRounds);
}

TEST_F(Hints, NukeDisposesAtTheNextSegmentOfAnotherConnection) {
  Start();
  Feed(w.Req(5000, 10, 10, "a"));
  Feed(w.Req(5001, 10, 10, "b"));
  EXPECT_TRUE(scheduleNuke(*sniffer.group, KeyOf(5000)));
  EXPECT_FALSE(scheduleNuke(*sniffer.group, KeyOf(5999)));
  Feed(w.Req(5000, 12, 10, "a2"));  // its own segment: "active", the request is dropped
  EXPECT_TRUE(Tracked(5000));
  EXPECT_FALSE(NukePending(5000));
  EXPECT_TRUE(scheduleNuke(*sniffer.group, KeyOf(5000)));
  Feed(w.Req(5001, 11, 10, "b2"));
  EXPECT_FALSE(Tracked(5000));
  EXPECT_EQ(Events(), (std::vector<int>{2, 2, 8}));
}

TEST_F(Hints, NukeConnectionSchedulesOnATaskOfItsOwn) {
  Start();
  Feed(w.Req(5000, 10, 10, "a"));
  EXPECT_EQ(NukeConnection(sniffer.group, Client(5000)), KeyOf(5000));
  for (int i = 0; i < 10000 && !NukePending(5000); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(NukePending(5000));
  Feed(w.Req(5001, 10, 10, "b"));
  EXPECT_FALSE(Tracked(5000));
}

TEST_F(Hints, AsyncSniffersAreNeverAskedToNuke) {
  Start(10, CapSyncMode::kAuto);
  Feed(w.Req(5000, 10, 10, "a"));
  EXPECT_FALSE(scheduleNuke(*sniffer.group, KeyOf(5000)));
  Hint(Client(5000), kRunning, 100);
  EXPECT_FALSE(NukePending(5000)) << "important deliveries are for sync sniffers only";
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer
