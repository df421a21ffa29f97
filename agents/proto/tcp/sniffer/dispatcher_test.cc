// The dispatcher and capture loop over a packet source that plays packets
// built in the test, with a recording handler per connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/proto/tcp/stream/discard_log.h"
#include "log/testing/captured_log.h"
#include "process/fault.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagPSH;
using pcap::pkt::kFlagRST;
using pcap::pkt::kFlagSYN;
using pcap::pkt::TcpPacket;
using tests::recording::RecordingHandler;

constexpr uint32_t Word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
const uint32_t kServer = Word(10, 0, 0, 1);
const uint32_t kClient = Word(10, 0, 0, 7);

// Plays its packets, then (when asked) waits until broken.
class PlayedPackets : public TcpPacketGenerator {
 public:
  explicit PlayedPackets(std::vector<TcpPacket> packets, bool wait_for_break = false)
      : packets_(std::move(packets)), wait_(wait_for_break) {}
  void BreakLoop() override { broken_ = true; }
  void Close() override { closed_ = true; }
  int Datalink() override { return 1; }
  absl::StatusOr<pcap::pkt::Stat> GetStats() override {
    pcap::pkt::Stat s;
    s.Captured = static_cast<uint32_t>(played_);
    return s;
  }
  void LoopWithCallbackAllocless(int, Callback cb) override {
    for (TcpPacket p : packets_) {
      if (broken_) return;
      played_++;
      if (cb(p)) return;
    }
    while (wait_ && !broken_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  absl::StatusOr<uint32_t> Setfilter(const std::string&) override { return 1u; }
  std::atomic<bool> broken_{false};
  std::atomic<bool> closed_{false};

 private:
  std::vector<TcpPacket> packets_;
  bool wait_;
  size_t played_ = 0;
};

// Builds segments between clients 10.0.0.7:PORT and the server 10.0.0.1:3306.
struct Wire {
  std::vector<std::shared_ptr<std::string>> payloads;
  int64_t clock_ns = 1'700'000'000'000'000'000;

  TcpPacket Seg(bool toServer, uint16_t clientPort, uint16_t flags, uint32_t seq, uint32_t ack,
                const std::string& data = "", int64_t advance_ns = 1000) {
    TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = toServer ? kClient : kServer;
    p.DstAddr0 = toServer ? kServer : kClient;
    p.Source = toServer ? clientPort : 3306;
    p.Dest = toServer ? 3306 : clientPort;
    p.Flags = flags;
    p.Seq = seq;
    p.AckSeq = ack;
    p.HeaderLen = 40;
    clock_ns += advance_ns;
    p.Timestamp = pcap::pkt::PacketTime(std::chrono::nanoseconds(clock_ns));
    if (!data.empty()) {
      payloads.push_back(std::make_shared<std::string>(data));
      p.Payload = std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(payloads.back()->data()), data.size());
    }
    return p;
  }
  TcpPacket Req(uint16_t port, uint32_t seq, uint32_t ack, const std::string& d) {
    return Seg(true, port, kFlagACK | kFlagPSH, seq, ack, d);
  }
  TcpPacket Resp(uint16_t port, uint32_t seq, uint32_t ack, const std::string& d) {
    return Seg(false, port, kFlagACK | kFlagPSH, seq, ack, d);
  }
};

struct Harness {
  std::shared_ptr<std::vector<std::string>> transcript = std::make_shared<std::vector<std::string>>();
  std::function<stream::DecoderResponse(bool, stream::TcpReader&)> policy = [](bool, stream::TcpReader&) {
    return stream::DecoderResponse::kConsumed;
  };
  std::function<void()> on_clear;
  std::shared_ptr<ConnectionEventQueue> events = std::make_shared<ConnectionEventQueue>(1000);
  std::shared_ptr<SynLatencyQueue> latencies = std::make_shared<SynLatencyQueue>(1000);
  std::shared_ptr<PlayedPackets> source;
  TcpConnectionSniffer sniffer;

  Harness(std::vector<TcpPacket> packets, const std::string& device = "test0") {
    source = std::make_shared<PlayedPackets>(std::move(packets));
    sniffer.handle = source;
    sniffer.device = device;
    sniffer.bindings = {*xnet::getIPandPort("10.0.0.1:3306", false)};
    sniffer.ConnectionEvent = events;
    sniffer.synResponseQueue = latencies;
    sniffer.handlerFactory = [this] {
      struct Handler : RecordingHandler {
        using RecordingHandler::RecordingHandler;
        std::function<void()> clear_hook;
        void OnClear() override {
          RecordingHandler::OnClear();
          if (clear_hook) clear_hook();
        }
      };
      auto h = std::make_unique<Handler>(transcript);
      h->policy = policy;
      h->clear_hook = on_clear;
      return h;
    };
  }
  std::vector<int> Events() {
    std::vector<int> out;
    while (auto e = events->try_recv()) out.push_back(int(*e));
    return out;
  }
  std::vector<std::chrono::nanoseconds> Latencies() {
    std::vector<std::chrono::nanoseconds> out;
    while (auto l = latencies->try_recv()) out.push_back(*l);
    return out;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : *transcript) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(Dispatcher, SynHandshakeLatencyAndFin) {
  Wire w;
  std::vector<TcpPacket> pk = {
      w.Seg(true, 51000, kFlagSYN, 100, 0),
      w.Seg(false, 51000, kFlagSYN | kFlagACK, 900, 101),
      w.Seg(true, 51000, kFlagACK, 101, 901),
      w.Seg(false, 51000, kFlagACK | kFlagPSH, 901, 101, "greeting", 2'000'000),
      w.Req(51000, 101, 909, "login"),
      w.Seg(true, 51000, kFlagFIN | kFlagACK, 106, 909),
  };
  Harness h(pk);
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  EXPECT_EQ(h.Events(), (std::vector<int>{1, 4}));
  std::vector<std::chrono::nanoseconds> lat = h.Latencies();
  ASSERT_EQ(lat.size(), 1u);
  EXPECT_EQ(lat[0], std::chrono::nanoseconds(2'000'000 + 2000));
  EXPECT_EQ(h.Count("OnResponse"), 1u);
  EXPECT_EQ(h.Count("OnRequest"), 1u);
}

TEST(Dispatcher, MidStreamPickupAndIgnoredFirstResponse) {
  Wire w;
  Harness h({w.Resp(51000, 1, 1, "orphan answer"), w.Req(51001, 1, 1, "select 1"),
             w.Resp(51001, 1, 9, "result"), w.Seg(false, 51001, kFlagRST, 7, 9)});
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  EXPECT_EQ(h.Events(), (std::vector<int>{2, 5}));
  EXPECT_EQ(h.Count("OnRequest"), 1u);
  EXPECT_EQ(h.Count("OnResponse"), 1u);
}

TEST(Dispatcher, LeastRecentlyUsedEvictionIgnoresPureAcksAfterResponses) {
  Wire w;
  Harness h({
      w.Req(1, 10, 10, "a1"),         // A
      w.Req(2, 10, 10, "b1"),         // B
      w.Resp(1, 10, 12, "ra"),        // A to the back: B, A
      w.Resp(2, 10, 12, "rb"),        // B to the back: A, B
      w.Seg(true, 1, kFlagACK, 12, 12),  // A's pure ack after a response: no move
      w.Req(3, 10, 10, "c1"),         // C evicts A
      w.Req(1, 12, 12, "a2"),         // A again: evicts B
  });
  ASSERT_TRUE(h.sniffer.Run(2).ok());
  // The eviction is reported before the new connection; A coming back as a
  // new connection shows that A, not B, was evicted.
  EXPECT_EQ(h.Events(), (std::vector<int>{2, 2, 6, 2, 6, 2}));
}

// A FIN is part of its direction's bytes: what it carries is decoded before
// the connection closes (MariaDB Connector/C writes its last statement
// closes and COM_QUIT with it). A segment with FIN and RST resets the
// connection, so its receiver drops what it carries: not decoded, and it
// counts as a close by FIN.
TEST(Dispatcher, FinPayloadIsDecodedBeforeTheCloseButNotWithRst) {
  Wire w;
  Harness h({w.Req(5, 10, 10, "q1"), w.Seg(true, 5, kFlagFIN | kFlagACK | kFlagPSH, 12, 10, "bye"),
             w.Req(6, 10, 10, "q2"), w.Seg(true, 6, kFlagFIN | kFlagRST | kFlagACK, 12, 10, "lost"),
             w.Seg(true, 7, kFlagFIN, 1, 1, "none")});  // untracked: ignored
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  EXPECT_EQ(h.Events(), (std::vector<int>{2, 4, 2, 4}));
  std::vector<std::string> decoded;
  for (const auto& line : *h.transcript) {
    if (line.rfind("OnRequest", 0) == 0) decoded.push_back(line.substr(line.find('"')));
  }
  EXPECT_EQ(decoded, (std::vector<std::string>{"\"q1\" -> 1", "\"bye\" -> 1", "\"q2\" -> 1"}));
  EXPECT_EQ(h.Count("OnClear"), 2u);
}

// A FIN that arrives before the bytes it follows (they were lost and come
// again later) waits for them: the connection closes once they are in.
TEST(Dispatcher, FinWaitsForTheBytesBeforeIt) {
  Wire w;
  Harness h({w.Req(5, 10, 10, "q1"), w.Seg(true, 5, kFlagFIN | kFlagACK | kFlagPSH, 16, 10, "quit"),
             w.Req(5, 12, 10, "mid;"), w.Req(5, 12, 10, "mid;")});  // the last: a repeat after the close
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  std::vector<std::string> calls;
  for (const auto& line : *h.transcript) {
    if (line.rfind("OnRequest", 0) == 0) calls.push_back(line.substr(line.find('"')));
    if (line == "OnClear") calls.push_back(line);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"\"q1\" -> 1", "\"mid;\" -> 1", "\"quit\" -> 1", "OnClear"}));
  // The repeat after the close is a late copy of the closed connection's
  // bytes: no new connection.
  EXPECT_EQ(h.Events(), (std::vector<int>{2, 4}));
}

// Copies of a closed connection's segments that reach the capture after
// its close (TCP retransmissions, duplicates the network delayed) open no
// connection and are not decoded again; a new connection on the endpoint
// (a SYN with a new initial sequence number, or bytes beyond the old ones)
// starts at once, and so does anything once the memory has lapsed.
TEST(Dispatcher, LateCopiesAfterTheCloseOpenNothing) {
  constexpr int64_t kLater = 61'000'000'000;  // past the memory's lifetime
  struct Case {
    const char* name;
    std::function<std::vector<TcpPacket>(Wire&)> after;  // segments after the close
    std::vector<int> events;                             // after the close's
    uint64_t lateCopies;
  };
  // Opened by a SYN (seq 100), one exchange, and the client's last
  // statement, on its FIN or followed by the server's RST.
  auto session = [](Wire& w, bool rst) {
    std::vector<TcpPacket> pk = {
        w.Seg(true, 7, kFlagSYN, 100, 0),
        w.Seg(false, 7, kFlagSYN | kFlagACK, 900, 101),
        w.Seg(false, 7, kFlagACK | kFlagPSH, 901, 101, "greeting"),
        w.Req(7, 101, 909, "login"),
        w.Resp(7, 909, 106, "ok"),
        w.Seg(true, 7, uint16_t(kFlagACK | kFlagPSH | (rst ? 0 : kFlagFIN)), 106, 911, "last"),
    };
    if (rst) pk.push_back(w.Seg(false, 7, kFlagRST, 911, 110));
    return pk;
  };
  const Case cases[] = {
      {"a copy of the last statement", [](Wire& w) { return std::vector{w.Req(7, 106, 911, "last")}; }, {}, 1},
      {"a copy of an earlier request", [](Wire& w) { return std::vector{w.Req(7, 101, 909, "login")}; }, {}, 1},
      {"a copy of the SYN", [](Wire& w) { return std::vector{w.Seg(true, 7, kFlagSYN, 100, 0)}; }, {}, 1},
      {"a copy of the SYN-ACK", [](Wire& w) { return std::vector{w.Seg(false, 7, kFlagSYN | kFlagACK, 900, 101)}; },
       {}, 1},
      {"a SYN with a new initial sequence number",
       [](Wire& w) { return std::vector{w.Seg(true, 7, kFlagSYN, 5000, 0), w.Req(7, 5001, 1, "again")}; }, {1}, 0},
      {"bytes beyond the old ones", [](Wire& w) { return std::vector{w.Req(7, 111, 911, "more")}; }, {2}, 0},
      {"a copy once the memory has lapsed",
       [](Wire& w) { return std::vector{w.Seg(true, 7, kFlagACK | kFlagPSH, 106, 911, "last", kLater)}; }, {2}, 0},
      {"another endpoint", [](Wire& w) { return std::vector{w.Req(8, 106, 911, "last")}; }, {2}, 0},
  };
  for (bool rst : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rst ? " after an RST" : " after a FIN"));
      Wire w;
      std::vector<TcpPacket> pk = session(w, rst);
      for (const TcpPacket& p : c.after(w)) pk.push_back(p);
      Harness h(pk);
      const uint64_t before = LateCopiesDropped();
      ASSERT_TRUE(h.sniffer.Run(10).ok());
      std::vector<int> want = {1, rst ? 5 : 4};
      want.insert(want.end(), c.events.begin(), c.events.end());
      EXPECT_EQ(h.Events(), want);
      EXPECT_EQ(LateCopiesDropped() - before, c.lateCopies);
      EXPECT_EQ(h.Count("OnRequest t="), c.events.empty() ? 2u : 3u) << "a late copy is never decoded";
    }
  }
}

// A connection that holds bytes behind a gap and then goes quiet gives
// them up within the hold time on the capture clock, which any segment
// moves on; a pure acknowledgement past the gap gives it up at once.
TEST(Dispatcher, QuietConnectionsGiveUpTheirGapsOnTheCaptureClock) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    std::function<std::vector<TcpPacket>(Wire&)> then;  // after A holds "xy"
    bool givenUp;
  };
  const Case cases[] = {
      {"another connection's segment past the hold time",
       [](Wire& w) { return std::vector{w.Seg(true, 8, kFlagACK | kFlagPSH, 10, 10, "b1", 11 * kSecond)}; }, true},
      {"another connection's pure acknowledgement past the hold time",
       [](Wire& w) {
         return std::vector{w.Req(8, 10, 10, "b1"), w.Seg(true, 8, kFlagACK, 12, 10, "", 11 * kSecond)};
       },
       true},
      {"the connection's own pure acknowledgement past the hold time",
       [](Wire& w) { return std::vector{w.Seg(true, 7, kFlagACK, 12, 10, "", 11 * kSecond)}; }, true},
      {"the server acknowledges past the gap", [](Wire& w) { return std::vector{w.Seg(false, 7, kFlagACK, 10, 16)}; },
       true},
      {"within the hold time",
       [](Wire& w) { return std::vector{w.Seg(true, 8, kFlagACK | kFlagPSH, 10, 10, "b1", 9 * kSecond)}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    std::vector<TcpPacket> pk = {w.Req(7, 10, 10, "q1"), w.Req(7, 14, 10, "xy")};  // 12..13 never come
    for (const TcpPacket& p : c.then(w)) pk.push_back(p);
    Harness h(pk);
    const stream::GapCounts before = stream::ReassemblyGaps();
    ASSERT_TRUE(h.sniffer.Run(10).ok());
    size_t xy = 0;
    for (const auto& line : *h.transcript) xy += line.find("\"xy\"") != std::string::npos;
    EXPECT_EQ(xy, c.givenUp ? 1u : 0u) << "given up, the held bytes go on; at the end they are dropped";
    EXPECT_EQ(stream::ReassemblyGaps().skipped - before.skipped, c.givenUp ? 1u : 0u);
  }
}

// Held data over the budget: the oldest gaps of all go first (counted),
// whichever connection holds them; the later ones keep waiting.
TEST(Dispatcher, HeldDataOverTheBudgetGivesUpTheOldestGapsFirst) {
  Wire w;
  const std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c');
  // Each of three connections holds 1000 bytes behind a gap, A first.
  Harness h({w.Req(1, 10, 10, "q"), w.Req(1, 12, 10, a), w.Req(2, 10, 10, "q"), w.Req(2, 12, 10, b),
             w.Req(3, 10, 10, "q"), w.Req(3, 12, 10, c)});
  h.sniffer.heldBudget = stream::HeldCharged() + stream::HeldSegments::ChargeOf(1000) * 5 / 2;
  const stream::GapCounts before = stream::ReassemblyGaps();
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  std::string decoded;
  for (const auto& line : *h.transcript) {
    for (char k : {'a', 'b', 'c'}) {
      if (line.find(std::string(10, k)) != std::string::npos) decoded += k;
    }
  }
  EXPECT_EQ(decoded, "a") << "only the oldest gap was given up";
  EXPECT_EQ(stream::ReassemblyGaps().overBudget - before.overBudget, 1u);
}

TEST(Dispatcher, DecoderStopIsReportedOnceAndLaterSegmentsDropped) {
  Wire w;
  Harness h({w.Req(5, 10, 10, "tls hello"), w.Resp(5, 10, 19, "server hello"),
             w.Req(5, 19, 22, "more"), w.Seg(true, 5, kFlagRST, 23, 22)});
  h.policy = [](bool req, stream::TcpReader&) {
    return req ? stream::DecoderResponse::kStopTracking : stream::DecoderResponse::kConsumed;
  };
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  EXPECT_EQ(h.Events(), (std::vector<int>{2, 9, 5}));
  EXPECT_EQ(h.Count("OnRequest"), 1u);
  EXPECT_EQ(h.Count("OnResponse"), 0u);
}

TEST(Dispatcher, MaxConnMustBePositive) {
  for (int64_t bad : {int64_t(0), int64_t(-1), int64_t(1) << 40}) {
    Harness h({});
    absl::Status st = h.sniffer.Run(bad);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(std::string(st.message()).find("invalid list capacity"), std::string::npos);
    EXPECT_FALSE(h.source->closed_) << "refused before the capture starts";
  }
}

TEST(Dispatcher, StatsEndWithTheLoopAndConnectionsCloseAtTheEnd) {
  Wire w;
  Harness h({w.Req(5, 10, 10, "q1"), w.Req(6, 10, 10, "q2")});
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  EXPECT_EQ(h.Count("OnClear"), 2u) << "every connection left is closed, without events";
  EXPECT_EQ(h.Events(), (std::vector<int>{2, 2}));
  EXPECT_TRUE(h.source->closed_);
  absl::StatusOr<pcap::pkt::Stat> st = h.sniffer.GetPacketStats();
  EXPECT_EQ(st.status().code(), absl::StatusCode::kOutOfRange);
  auto [req, resp] = h.sniffer.group->GlobalStats();
  EXPECT_GE(req, 2u * 42u);
  (void)resp;
}

// The byte counters take every segment dispatched, exactly payload plus
// headers, in its direction; the activity flags only segments with payload
// that reach a connection (ignored and closing segments set none), and
// reading a flag clears it.
TEST(Dispatcher, ByteCountersAndActivityFlags) {
  struct Case {
    const char* name;
    std::function<std::vector<TcpPacket>(Wire&)> packets;
    uint64_t requestBytes, responseBytes;
    bool requestActive, responseActive;
  };
  const Case cases[] = {
      {"request_opens", [](Wire& w) { return std::vector{w.Req(5, 10, 10, "abc")}; }, 43, 0, true, false},
      {"request_and_response",
       [](Wire& w) { return std::vector{w.Req(5, 10, 10, "abc"), w.Resp(5, 10, 13, "hello")}; }, 43, 45, true,
       true},
      {"response_untracked_ignored", [](Wire& w) { return std::vector{w.Resp(5, 10, 10, "hello")}; }, 0, 45,
       false, false},
      {"pure_ack_ignored", [](Wire& w) { return std::vector{w.Seg(true, 5, kFlagACK, 10, 10)}; }, 40, 0, false,
       false},
      {"fin_with_payload_sets_no_flag",
       [](Wire& w) {
         return std::vector{w.Req(5, 10, 10, "abc"), w.Seg(false, 5, kFlagACK | kFlagFIN, 10, 13, "bye!")};
       },
       43, 44, true, false},
      {"two_connections_add_up",
       [](Wire& w) {
         return std::vector{w.Req(5, 10, 10, "a"), w.Req(6, 10, 10, "bb"), w.Resp(6, 10, 12, "cccc")};
       },
       83, 44, true, true},
  };
  for (const Case& c : cases) {
    Wire w;
    Harness h(c.packets(w));
    CaptureGroup& g = *h.sniffer.group;
    g.TakeRequestActivity();
    g.TakeResponseActivity();
    auto [req0, resp0] = g.GlobalStats();
    ASSERT_TRUE(h.sniffer.Run(10).ok()) << c.name;
    auto [req1, resp1] = g.GlobalStats();
    EXPECT_EQ(req1 - req0, c.requestBytes) << c.name;
    EXPECT_EQ(resp1 - resp0, c.responseBytes) << c.name;
    EXPECT_EQ(g.TakeRequestActivity(), c.requestActive) << c.name;
    EXPECT_EQ(g.TakeResponseActivity(), c.responseActive) << c.name;
    EXPECT_FALSE(g.TakeRequestActivity()) << c.name << ": reading clears";
    EXPECT_FALSE(g.TakeResponseActivity()) << c.name << ": reading clears";
  }
}

TEST(Dispatcher, OneLoopEndingBreaksTheOthers) {
  Wire w;
  Harness a({w.Req(5, 10, 10, "q1")}, "dev-a");
  Harness b({}, "dev-b");
  b.sniffer.group = a.sniffer.group;  // the sniffers of one agent
  b.source = std::make_shared<PlayedPackets>(std::vector<TcpPacket>{}, true);
  b.sniffer.handle = b.source;
  std::thread tb([&] { ASSERT_TRUE(b.sniffer.Run(10).ok()); });
  // Wait (bounded) until b's loop is registered: if a ended first, nothing
  // would ever break b.
  for (int i = 0; i < 2000; i++) {
    {
      std::lock_guard<std::mutex> l(a.sniffer.group->lock());
      if (a.sniffer.group->registry().count("dev-b")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(a.sniffer.Run(10).ok());
  tb.join();
  EXPECT_TRUE(b.source->broken_);
}

TEST(Dispatcher, FaultInTheDecoderEndsTheCaptureNormally) {
  Wire w;
  Harness h({w.Req(5, 10, 10, "q1"), w.Req(6, 10, 10, "q2")});
  h.policy = [](bool, stream::TcpReader&) -> stream::DecoderResponse {
    throw process::Fault("decoder broke");
  };
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  EXPECT_EQ(h.Events(), (std::vector<int>{2}));
  EXPECT_TRUE(h.source->closed_);
}

// A fault of the decoder while a connection closes on the capture task (its
// last flush, OnClear) ends nothing more than that connection, which ends
// anyway, and is logged as other recovered faults are.
TEST(Dispatcher, FaultWhileClosingIsLoggedAndTheCaptureGoesOn) {
  log::testing::CapturedLog captured;
  Wire w;
  Harness h({w.Req(5, 10, 10, "q1"), w.Seg(true, 5, kFlagFIN | kFlagACK, 12, 10), w.Req(6, 10, 10, "q2")});
  h.on_clear = [] { throw process::Fault("OnClear exploded"); };
  ASSERT_TRUE(h.sniffer.Run(10).ok());
  EXPECT_EQ(h.Events(), (std::vector<int>{2, 4, 2}));
  size_t logged = 0;
  for (const std::string& line : captured.Lines()) {
    logged += line.find("Recovered from panic: test0 OnClear exploded") != std::string::npos;
  }
  EXPECT_EQ(logged, 2u) << "the FIN's close, and the close at the end of the capture";
}

TEST(Dispatcher, ConnectionInsertedWhileEvictingIsFoundNotOverwritten) {
  // While an eviction runs the evicted connection's close without the lock,
  // another task (a hint) creates the connection of the segment's key.
  Wire w;
  Harness h({w.Req(1, 10, 10, "a1"), w.Req(2, 10, 10, "b1")});
  TcpConnectionSniffer& s = h.sniffer;
  std::shared_ptr<tcpConnection> hinted;
  const tcpConnectionKey key_b = uint64_t(kClient) << 16 | 2;
  bool once = false;
  h.on_clear = [&] {
    if (once) return;
    once = true;
    std::lock_guard<std::mutex> l(s.group->lock());
    hinted = std::make_shared<tcpConnection>(key_b);
    hinted->setHandler(s.handlerFactory());
    hinted->setUsageListNode(s.idleConnByUsage->PushBack(key_b));
    s.connections.emplace(key_b, hinted);
  };
  std::vector<size_t> sizes;
  h.source = std::make_shared<PlayedPackets>(std::vector<TcpPacket>{w.Req(1, 10, 10, "a1"),
                                                                    w.Req(2, 10, 10, "b1")},
                                             false);
  s.handle = h.source;
  // Observe the table right before the loop ends.
  auto inner = h.source;
  struct Probe : TcpPacketGenerator {
    std::shared_ptr<PlayedPackets> p;
    TcpConnectionSniffer* s;
    std::shared_ptr<tcpConnection>* found;
    size_t* table;
    uint32_t* listed;
    void BreakLoop() override { p->BreakLoop(); }
    void Close() override { p->Close(); }
    int Datalink() override { return 1; }
    absl::StatusOr<pcap::pkt::Stat> GetStats() override { return p->GetStats(); }
    absl::StatusOr<uint32_t> Setfilter(const std::string& f) override { return p->Setfilter(f); }
    void LoopWithCallbackAllocless(int n, Callback cb) override {
      p->LoopWithCallbackAllocless(n, cb);
      std::lock_guard<std::mutex> l(s->group->lock());
      *table = s->connections.size();
      *listed = s->idleConnByUsage->Len();
      auto it = s->connections.find(uint64_t(kClient) << 16 | 2);
      if (it != s->connections.end()) *found = it->second;
    }
  };
  auto probe = std::make_shared<Probe>();
  std::shared_ptr<tcpConnection> found;
  size_t table = 0;
  uint32_t listed = 0;
  probe->p = inner;
  probe->s = &s;
  probe->found = &found;
  probe->table = &table;
  probe->listed = &listed;
  s.handle = probe;
  ASSERT_TRUE(s.Run(1).ok());
  EXPECT_EQ(found, hinted) << "the connection made meanwhile must be kept";
  EXPECT_EQ(table, size_t(listed)) << "every table entry has exactly one usage node";
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer
