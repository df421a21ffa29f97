#include "agents/proto/tcp/stream/reassembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagSYN;
using pcap::pkt::TcpPacket;
using tests::recording::RecordingHandler;
using R = DecoderResponse;

constexpr bool C = true;   // client to server
constexpr bool S = false;  // server to client

struct Seg {
  bool request;
  uint32_t seq;
  uint32_t ack;
  std::string payload;
  uint16_t flags = kFlagACK;
  bool hintFirst = false;  // store a connection hint before this segment
};

struct Case {
  const char* name;
  std::vector<Seg> segs;
  std::vector<R> answers;
  std::vector<std::string> transcript;
  std::vector<PushResult> results;  // one per segment, when given
  uint32_t nextSeq;
};

struct Harness {
  std::shared_ptr<std::vector<std::string>> transcript = std::make_shared<std::vector<std::string>>();
  ReassemblyState conn;
  RecordingHandler* handler;
  int64_t streamLengthLimit = kDefaultStreamLengthLimit;

  Harness() {
    auto h = std::make_unique<RecordingHandler>(transcript);
    handler = h.get();
    conn.handler = std::move(h);
  }

  // Pushes a segment whose payload sits in a scratch buffer that is
  // scribbled over afterwards, as the capture library reuses its buffer:
  // anything reassembly keeps must be its own copy.
  PushResult push(const Seg& s, int64_t t) {
    if (s.hintFirst) conn.conninfo.Store({2, "10.0.0.1:5000", "1\nu\nd\n0\n0"});
    std::vector<uint8_t> scratch(s.payload.begin(), s.payload.end());
    TcpPacket p;
    p.IsRequest = s.request;
    p.Seq = s.seq;
    p.AckSeq = s.ack;
    p.Flags = s.flags;
    p.Timestamp = pcap::pkt::PacketTime(std::chrono::nanoseconds(t));
    p.Payload = std::span<const uint8_t>(scratch.data(), scratch.size());
    const auto r = pushPacket(conn, p, streamLengthLimit);
    if (!scratch.empty()) std::memset(scratch.data(), '#', scratch.size());
    return r;
  }
};

std::string req(int t, size_t n, const std::string& run, int answer) {
  return "OnRequest t=" + std::to_string(t) + " n=" + std::to_string(n) + " run=" +
         std::to_string(n) + "/" + std::to_string(run.size()) + " \"" + run + "\" -> " +
         std::to_string(answer);
}
std::string resp(int t, size_t n, const std::string& run, int answer) {
  std::string s = req(t, n, run, answer);
  return "OnResponse" + s.substr(std::strlen("OnRequest"));
}

TEST(Reassembly, Table) {
  const PushResult kept{true, false}, gone{false, false}, done{false, true};
  const Case cases[] = {
      {"one-segment query and answer",
       {{C, 1000, 5000, "Q"}, {S, 5000, 1001, "R"}},
       {R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "Q", 1), resp(2, 1, "R", 1)},
       {gone, gone},
       1001},
      {"query in two segments is offered whole when the response begins",
       {{C, 1000, 5000, "AB"}, {C, 1002, 5000, "CD"}, {S, 5000, 1004, "R"}},
       {R::kIncomplete, R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "AB", 0), req(2, 2, "ABCD", 1), resp(3, 1, "R", 1)},
       {kept, kept, gone},
       1004},
      {"a later segment fills a hole",
       {{C, 1000, 5000, "AB"}, {C, 1004, 5000, "EF"}, {C, 1002, 5000, "CD"}, {S, 5000, 1006, "R"}},
       {R::kIncomplete, R::kConsumed, R::kConsumed},
       // The flush carries the time of the last packet in sequence order.
       {"OnReset", req(1, 1, "AB", 0), req(2, 3, "ABCDEF", 1), resp(4, 1, "R", 1)},
       {kept, kept, kept, gone},
       1006},
      {"segment before the whole message clears the connection",
       {{C, 1002, 5000, "CD"}, {C, 1000, 5000, "AB"}},
       {R::kIncomplete, R::kIncomplete},
       {"OnReset", req(1, 1, "CD", 0), "OnClear", req(2, 1, "AB", 0)},
       {kept, kept},
       1002},
      {"request straddling the sequence wrap stays one message",
       {{C, 0xFFFFFFFE, 5000, "AB"}, {C, 0, 5000, "CD"}, {S, 5000, 2, "R"}},
       {R::kIncomplete, R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "AB", 0), req(2, 2, "ABCD", 1), resp(3, 1, "R", 1)},
       {kept, kept, gone},
       2},
      {"response straddling the sequence wrap stays one message",
       {{C, 1000, 0xFFFFFFFF, "Q"}, {S, 0xFFFFFFFF, 1001, "X"}, {S, 0, 1001, "Y"},
        {C, 1001, 1, "N"}},
       {R::kConsumed, R::kIncomplete, R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "Q", 1), resp(2, 1, "X", 0), resp(3, 2, "XY", 1), "OnReset",
        req(4, 1, "N", 1)},
       {gone, kept, kept, gone},
       1002},
      {"retransmission of a buffered segment is dropped",
       {{C, 1000, 5000, "AB"}, {C, 1002, 5000, "CD"}, {C, 1000, 5000, "AB"}, {S, 5000, 1004, "R"}},
       {R::kIncomplete, R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "AB", 0), req(2, 2, "ABCD", 1), resp(4, 1, "R", 1)},
       {kept, kept, gone, gone},
       1004},
      {"retransmission of a consumed message is dropped",
       {{C, 1000, 5000, "Q"}, {C, 1000, 5000, "Q"}},
       {R::kConsumed},
       {"OnReset", req(1, 1, "Q", 1)},
       {gone, gone},
       1001},
      {"pipelined request with the same acknowledgement is offered at once",
       {{C, 1000, 5000, "A"}, {C, 1001, 5000, "B"}},
       {R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "A", 1), req(2, 1, "B", 1)},
       {gone, gone},
       1002},
      {"response not acknowledging the request bytes is dropped with a reset",
       {{C, 1000, 5000, "Q"}, {S, 5000, 999, "R"}, {S, 5001, 1001, "R"}},
       {R::kConsumed},
       {"OnReset", req(1, 1, "Q", 1), "OnReset", "OnReset"},
       {gone, gone, gone},
       0},
      {"new SYN flushes, clears and restarts the sequence",
       {{C, 1000, 5000, "AB"}, {C, 7000, 0, "", kFlagSYN}, {S, 9000, 7001, "", kFlagSYN | kFlagACK},
        {C, 7001, 9001, "Q"}, {S, 9001, 7002, "G"}},
       {R::kIncomplete, R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "AB", 0), "OnReset", "OnClear", "OnClear", "OnReset",
        req(4, 1, "Q", 1), resp(5, 1, "G", 1)},
       {kept, gone, gone, gone, gone},
       7002},
      {"request while a response is reassembled",
       {{C, 1000, 5000, "Q"}, {S, 5000, 1001, "R1"}, {S, 5002, 1001, "R2"}, {C, 1001, 5004, "Q2"}},
       {R::kConsumed, R::kIncomplete, R::kConsumed, R::kConsumed},
       {"OnReset", req(1, 1, "Q", 1), resp(2, 1, "R1", 0), resp(3, 2, "R1R2", 1), "OnReset",
        req(4, 1, "Q2", 1)},
       {gone, kept, kept, gone},
       1003},
      {"response after a response with another acknowledgement",
       {{C, 1000, 5000, "Q"}, {S, 5000, 1001, "R1"}, {S, 5002, 1002, "R2"}},
       {R::kConsumed, R::kIncomplete},
       {"OnReset", req(1, 1, "Q", 1), resp(2, 1, "R1", 0), "OnReset", "OnReset"},
       {gone, kept, gone},
       0},
      {"stop tracking empties the request",
       {{C, 1000, 5000, "T3"}},
       {R::kStopTracking},
       {"OnReset", req(1, 1, "T3", 2)},
       {done},
       1002},
      {"a pending hint is delivered at the start of the next message",
       {{C, 1000, 5000, "Q", kFlagACK, true}, {S, 5000, 1001, "R", kFlagACK, true}},
       {R::kConsumed, R::kConsumed},
       {"OnReset", "OnConninfo 10.0.0.1:5000", req(1, 1, "Q", 1), "OnConninfo 10.0.0.1:5000",
        resp(2, 1, "R", 1)},
       {gone, gone},
       1001},
      {"unexpected answers keep the bytes buffered",
       {{C, 1000, 5000, "Q"}, {S, 5000, 1001, "R"}},
       {R(7), R(7), R(7)},
       {"OnReset", req(1, 1, "Q", 7), resp(2, 1, "R", 7)},
       {kept, kept},
       1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.handler->answers.assign(c.answers.begin(), c.answers.end());
    std::vector<PushResult> results;
    for (size_t i = 0; i < c.segs.size(); ++i) results.push_back(h.push(c.segs[i], int64_t(i + 1)));
    EXPECT_EQ(*h.transcript, c.transcript);
    if (!c.results.empty()) {
      EXPECT_EQ(results, c.results);
    }
    EXPECT_EQ(h.conn.nextSequenceNumber, c.nextSeq);
  }
}

TEST(Reassembly, StopTrackingLeavesNothingBuffered) {
  Harness h;
  h.handler->answers = {R::kStopTracking};
  EXPECT_EQ(h.push({C, 1000, 5000, "\x16\x03\x01"}, 1), (PushResult{false, true}));
  EXPECT_TRUE(h.conn.request.packets.empty());
}

// Limit runs: one request of `segments` one-byte segments, then the answer.
struct LimitCase {
  const char* name;
  int64_t limit;
  int segments;
  size_t flushedPackets;  // packets of the request offered again; 0 = none
  int keptSegments;       // segments that stayed buffered
};

TEST(Reassembly, StreamLengthLimit) {
  const LimitCase cases[] = {
      {"401st segment nukes the stream", 400, 402, 0, 400},
      {"at the limit everything is kept", 400, 400, 400, 400},
      {"no limit", 0, 450, 450, 450},
      {"negative limit nukes on the second segment", -1, 3, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.streamLengthLimit = c.limit;
    h.handler->policy = [](bool, TcpReader&) { return R::kIncomplete; };
    int kept = 0;
    for (int i = 0; i < c.segments; ++i) {
      if (h.push({C, uint32_t(1000 + i), 5000, "x"}, i + 1).buffered) ++kept;
    }
    EXPECT_EQ(kept, c.keptSegments);
    h.handler->policy = nullptr;
    h.handler->answers = {R::kConsumed, R::kConsumed, R::kConsumed, R::kConsumed};
    const uint32_t ack = 1000 + uint32_t(c.keptSegments);
    const size_t before = h.transcript->size();
    EXPECT_EQ(h.push({S, 5000, ack, "R"}, 1000), (PushResult{false, false}));
    // The next message starts normally.
    EXPECT_EQ(h.push({C, ack + 50, 5001, "N"}, 1001), (PushResult{false, false}));
    std::vector<std::string> tail(h.transcript->begin() + ptrdiff_t(before), h.transcript->end());
    std::vector<std::string> want;
    if (c.flushedPackets > 0) {
      want.push_back(req(c.segments, c.flushedPackets, std::string(c.flushedPackets, 'x'), 1));
    }
    want.push_back(resp(1000, 1, "R", 1));
    want.push_back("OnReset");
    want.push_back(req(1001, 1, "N", 1));
    EXPECT_EQ(tail, want);
  }
}

// A handler that consumes whole packets during a flush and drops them from
// the front is offered the rest again until it stops making progress.
TEST(Reassembly, FlushRepeatsWhileHandlerDropsConsumedPackets) {
  Harness h;
  h.handler->policy = [](bool isRequest, TcpReader& r) {
    if (!isRequest) return R::kConsumed;
    // Each "message" is two bytes; stepping into the next packet lets the
    // fully read one go.
    uint8_t two[2];
    if (!r.Read(two).ok()) return R::kIncomplete;
    r.DropConsumedPackets();
    return R::kIncomplete;
  };
  h.push({C, 1000, 5000, "a"}, 1);
  h.push({C, 1001, 5000, "b"}, 2);
  h.push({C, 1002, 5000, "c"}, 3);
  h.push({S, 5000, 1003, "R"}, 4);
  const std::vector<std::string> want = {
      "OnReset",
      req(1, 1, "a", 0),
      req(3, 3, "abc", 0),  // reads a, b: drops a
      req(3, 2, "bc", 0),   // reads b, c: drops b
      req(3, 1, "c", 0),    // nothing dropped: done
      resp(4, 1, "R", 1),
  };
  EXPECT_EQ(*h.transcript, want);
}

TEST(Reassembly, PushFinOffersBothDirections) {
  Harness h;
  h.handler->answers = {R::kConsumed, R::kIncomplete, R::kIncomplete, R::kIncomplete};
  h.push({C, 1000, 5000, "Q"}, 1);
  h.push({S, 5000, 1001, "R1"}, 2);
  h.push({S, 5002, 1001, "R2"}, 3);
  pushFIN(h.conn);
  EXPECT_TRUE(h.conn.response.packets.empty());
  EXPECT_TRUE(h.conn.processingResponse);
  EXPECT_EQ(h.transcript->back(), resp(3, 2, "R1R2", 0));
  // A one-packet stream is not offered again.
  const size_t n = h.transcript->size();
  h.push({C, 1001, 5004, "Q2"}, 4);
  pushFIN(h.conn);
  EXPECT_EQ(h.transcript->size(), n + 2);  // OnReset and the first offer only
  EXPECT_TRUE(h.conn.request.packets.empty());
}

TEST(Reassembly, SerialComparison) {
  EXPECT_TRUE(SeqBefore(0xFFFFFFF0u, 0x10u));
  EXPECT_FALSE(SeqBefore(0x10u, 0xFFFFFFF0u));
  EXPECT_TRUE(SeqBefore(1, 2));
  EXPECT_FALSE(SeqBefore(2, 2));
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
