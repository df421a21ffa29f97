// Connection workers (capture modes async and auto) on a pool of the
// test's own, fed one segment at a time. What a worker writes is read only
// after the worker has ended (activeAsyncConns back to 0) or under the
// recording's own lock.
#include "agents/proto/tcp/sniffer/connection_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/proto/tcp/sniffer/connection_hints.h"
#include "agents/proto/tcp/sniffer/fed_packets.h"
#include "core/sync/event.h"
#include "log/testing/captured_log.h"
#include "process/fault.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using namespace std::chrono_literals;
using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagSYN;
using testing::Client;
using testing::FedPackets;
using testing::Segments;

tcpConnectionKey KeyOf(uint16_t port) { return getTcpConnectionKey(Client(port)).first; }

template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Handler of the worker tests: records under a lock; a message is complete
// once it ends in ";"; "boom" raises a fault; "tls" stops the tracking;
// with `gate` set every request waits for it (a decoder stuck on a full
// queue of its own).
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<core::sync::Event> gate;
  std::atomic<bool> faultOnClear{false};
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
};

class Handler : public stream::TcpConnectionHandler, public tests::recording::NoteTaker {
 public:
  explicit Handler(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void OnClear() override {
    Add("OnClear");
    if (r_->faultOnClear) throw process::Fault("OnClear exploded");
  }
  void TakeNote(const std::string& name) override { Add("OnConninfo " + name); }
  void OnReset() override {}
  stream::DecoderResponse OnRequest(pcap::pkt::PacketTime, stream::TcpReader& reader) override {
    if (r_->gate) r_->gate->Wait();
    return Answer("req", reader);
  }
  stream::DecoderResponse OnResponse(pcap::pkt::PacketTime, stream::TcpReader& reader) override { return Answer("resp", reader); }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> l(r_->mu);
    r_->lines.push_back(std::move(line));
  }
  stream::DecoderResponse Answer(const char* what, stream::TcpReader& reader) {
    const std::string text = tests::recording::Snapshot(reader);
    Add(std::string(what) + " " + text);
    if (text == "boom;") throw process::Fault("decoder exploded");
    if (text == "tls;") return stream::DecoderResponse::kStopTracking;
    return !text.empty() && text.back() == ';' ? stream::DecoderResponse::kConsumed : stream::DecoderResponse::kIncomplete;
  }
  std::shared_ptr<Recorder> r_;
};

class Workers : public ::testing::Test {
 protected:
  ~Workers() override {
    source->End();
    if (loop.joinable()) loop.join();
  }

  void Start(CapSyncMode mode, int64_t maxConn = 10) {
    sniffer.handle = source;
    sniffer.device = "workers0";
    sniffer.bindings = {*xnet::getIPandPort("10.0.0.1:3306", false)};
    sniffer.ConnectionEvent = events;
    sniffer.syncMode = mode;
    sniffer.workerPool = &pool;
    auto r = recorder;
    sniffer.handlerFactory = [r] { return std::make_unique<Handler>(r); };
    loop = std::thread([this, maxConn] { EXPECT_TRUE(sniffer.Run(maxConn).ok()); });
    source->AwaitLoop();
  }
  void Feed(const pcap::pkt::TcpPacket& p) { ASSERT_TRUE(source->Feed(p)); }
  // Nothing once the connection left the table.
  std::optional<SyncStatus> Status(uint16_t port) {
    std::lock_guard<std::mutex> l(sniffer.group->lock());
    auto it = sniffer.connections.find(KeyOf(port));
    if (it == sniffer.connections.end()) return std::nullopt;
    return it->second->syncStatus();
  }
  // Ends the capture and waits for every worker.
  void Finish() {
    source->End();
    loop.join();
    ASSERT_TRUE(Eventually([&] { return sniffer.activeAsyncConns.load() == 0; }));
  }
  std::vector<int> Events() {
    std::vector<int> out;
    while (auto e = events->try_recv()) out.push_back(int(*e));
    return out;
  }

  core::sync::StrandPool pool{2, "worker-test"};
  Segments w;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<ConnectionEventQueue> events = std::make_shared<ConnectionEventQueue>(1000);
  std::shared_ptr<FedPackets> source = std::make_shared<FedPackets>();
  TcpConnectionSniffer sniffer;
  std::thread loop;
};

TEST_F(Workers, AutoModeMovesAConnectionOnlyWhenASegmentStaysBuffered) {
  Start(CapSyncMode::kAuto);
  Feed(w.Req(5000, 10, 10, "one;"));
  Feed(w.Resp(5000, 10, 14, "ok;"));
  EXPECT_EQ(Status(5000), SyncStatus::kSync) << "whole messages stay on the capture task";
  Feed(w.Req(5001, 10, 10, "sel"));
  EXPECT_EQ(Status(5001), SyncStatus::kWorker) << "the first segment of a split request moves it";
  Feed(w.Req(5001, 13, 10, "ect;"));
  Feed(w.Resp(5001, 10, 17, "rows;"));
  ASSERT_TRUE(Eventually([&] { return recorder->Lines().size() == 5; }));
  Finish();
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"req one;", "resp ok;", "req sel", "req select;",
                                                         "resp rows;", "OnClear", "OnClear"}));
}

TEST_F(Workers, AsyncModeStartsAtTheSynAndStopsTrackingOnTheWorker) {
  Start(CapSyncMode::kAsync);
  Feed(w.Seg(true, 5000, kFlagSYN, 9, 0));
  EXPECT_EQ(Status(5000), SyncStatus::kWorker);
  Feed(w.Req(5000, 10, 1, "tls;"));
  ASSERT_TRUE(Eventually([&] { return Status(5000) == SyncStatus::kWorkerDone; }));
  Feed(w.Req(5000, 14, 1, "after;"));  // dropped
  Feed(w.Seg(true, 5000, kFlagFIN | kFlagACK, 20, 1));
  Finish();
  // The SYN starts the connection over (OnClear) before any message.
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"OnClear", "req tls;", "OnClear"}));
  std::vector<int> ev = Events();
  std::sort(ev.begin(), ev.end());  // 9 comes from the worker
  EXPECT_EQ(ev, (std::vector<int>{1, 4, 9}));
}

TEST_F(Workers, CloseFlushesTheBufferedMessageOnTheWorker) {
  Start(CapSyncMode::kAsync);
  Feed(w.Req(5000, 10, 10, "ha"));
  Feed(w.Req(5000, 12, 10, "lf"));
  Feed(w.Seg(true, 5000, kFlagFIN | kFlagACK, 14, 10));
  ASSERT_TRUE(Eventually([&] { return sniffer.activeAsyncConns.load() == 0; }));
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"req ha", "req half", "OnClear"}));
  Finish();
}

// A worker connection's segments are put in order on the capture task: a
// FIN that arrives before the bytes it follows waits for them, the
// connection leaves the table once it is reached (event 4, once), as on the
// capture task, and the worker decodes what the FIN carries before it ends.
TEST_F(Workers, FinIsReassembledInSequenceOnTheWorker) {
  Start(CapSyncMode::kAsync);
  Feed(w.Req(5000, 10, 10, "one;"));
  Feed(w.Seg(true, 5000, kFlagFIN | kFlagACK, 18, 10, "bye;"));  // ahead of "two;"
  Feed(w.Req(5000, 14, 10, "two;"));
  ASSERT_TRUE(Eventually([&] { return sniffer.activeAsyncConns.load() == 0; }));
  EXPECT_EQ(Status(5000), std::nullopt) << "it left the table at its FIN";
  Finish();
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"req one;", "req two;", "req bye;", "OnClear"}));
  EXPECT_EQ(Events(), (std::vector<int>{2, 4}));
}

// Ordering runs on the capture task for worker connections too: a gap of a
// connection gone quiet is given up on the capture clock, and what was
// held behind it reaches the worker.
TEST_F(Workers, QuietConnectionsGapIsGivenUpForTheWorker) {
  Start(CapSyncMode::kAsync);
  Feed(w.Req(5000, 10, 10, "one;"));
  Feed(w.Req(5000, 16, 10, "xy;"));  // 14..15 never come
  w.clock_ns += 11'000'000'000;
  Feed(w.Req(5001, 10, 10, "other;"));
  ASSERT_TRUE(Eventually([&] {
    auto lines = recorder->Lines();
    return std::count(lines.begin(), lines.end(), "req xy;") == 1;
  }));
  Finish();
}

TEST_F(Workers, DecoderFaultEndsOnlyItsConnection) {
  Start(CapSyncMode::kAsync);
  Feed(w.Req(5000, 10, 10, "boom;"));
  Feed(w.Req(5001, 10, 10, "fine;"));
  ASSERT_TRUE(Eventually([&] { return !Status(5000); })) << "the connection left the table";
  Feed(w.Resp(5000, 10, 15, "late;"));  // a response does not make a connection
  EXPECT_EQ(Status(5000), std::nullopt);
  Feed(w.Req(5000, 15, 10, "again;"));  // a request with payload does
  EXPECT_EQ(Status(5000), SyncStatus::kWorker);
  Finish();
  EXPECT_EQ(Events(), (std::vector<int>{2, 2, 2}));
  auto lines = recorder->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "req again;"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "req fine;"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "resp late;"), 0);
}

// A fault of the decoder while its worker ends the connection is logged as
// any recovered fault is; the worker still ends.
TEST_F(Workers, FaultWhileTheWorkerEndsIsLogged) {
  log::testing::CapturedLog captured;
  recorder->faultOnClear = true;
  Start(CapSyncMode::kAsync);
  Feed(w.Req(5000, 10, 10, "one;"));
  Feed(w.Seg(true, 5000, kFlagFIN | kFlagACK, 14, 10));
  Finish();
  size_t logged = 0;
  for (const std::string& line : captured.Lines()) {
    logged += line.find("Recovered from panic: workers0 OnClear exploded") != std::string::npos;
  }
  EXPECT_EQ(logged, 1u);
  EXPECT_EQ(Events(), (std::vector<int>{2, 4}));
}

TEST_F(Workers, HintReachesTheWorkerBehindTheSegmentsQueuedBeforeIt) {
  recorder->gate = std::make_shared<core::sync::Event>();
  Start(CapSyncMode::kAsync);
  Feed(w.Req(5000, 10, 10, "first;"));  // the worker waits in OnRequest
  Feed(w.Resp(5000, 10, 16, "r1;"));
  HintConnectionAt(*sniffer.group, Client(5000), tests::recording::MakeNamedNote(Client(5000)), false, 100);
  Feed(w.Req(5000, 16, 13, "second;"));
  recorder->gate->Fire();
  Finish();
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"req first;", "resp r1;", "OnConninfo 10.0.0.7:5000",
                                                         "req second;", "OnClear"}));
}

// The capture keeps delivering and disposing while workers are stuck on a
// full queue of their own (the decoders' query-event queue): closing a
// worker, by FIN, by eviction, by the hint sweep under the capture lock, or
// at the end of the capture, never waits for them.
TEST_F(Workers, DisposalsNeverWaitForWorkersStuckOnAFullQueue) {
  recorder->gate = std::make_shared<core::sync::Event>();
  Start(CapSyncMode::kAsync, 4);
  std::atomic<bool> delivered{false};
  core::sync::Event done;
  std::thread capture([&] {
    // Connection A: one request held by its decoder, then a full queue.
    source->Feed(w.Req(5000, 10, 10, "a0;"));
    for (uint32_t i = 0; i < kPacketQueueCapacity; ++i) source->Feed(w.Req(5000, 13 + 4 * i, 10, "a..;"));
    source->Feed(w.Seg(true, 5000, kFlagFIN | kFlagACK, 13 + 4 * kPacketQueueCapacity, 10));  // close with the queue full
    // B stuck too, C waiting for a thread; a worker made from a hint.
    source->Feed(w.Req(5001, 10, 10, "b0;"));
    source->Feed(w.Req(5002, 10, 10, "c0;"));
    HintConnectionAt(*sniffer.group, Client(5009), tests::recording::MakeNamedNote(Client(5009)), false, 10);
    source->Feed(w.Req(5003, 10, 10, "d0;"));  // the list (4) is full
    // The sweep disposes of the hinted connection under the capture lock.
    HintConnectionAt(*sniffer.group, Client(5010), tests::recording::MakeNamedNote(Client(5010)), false, 400);
    source->Feed(w.Req(5004, 10, 10, "e0;"));
    source->Feed(w.Req(5005, 10, 10, "f0;"));  // evicts B
    delivered = true;
    done.Fire();
  });
  const bool finished = done.WaitFor(60s);
  EXPECT_TRUE(finished) << "the capture waited for a stuck worker";
  EXPECT_TRUE(delivered);
  recorder->gate->Fire();  // the decoders' queue drains again
  capture.join();
  Finish();
  const std::vector<int> ev = Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), 4), 1) << "A closed by its FIN";
  EXPECT_GE(std::count(ev.begin(), ev.end(), 6), 1) << "an eviction";
  EXPECT_EQ(std::count(ev.begin(), ev.end(), 7), 1) << "the hinted connection swept";
  auto lines = recorder->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "req a..;"), int(kPacketQueueCapacity))
      << "A's queued segments were all handled before its end";
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer
