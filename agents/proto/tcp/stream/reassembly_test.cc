#include "agents/proto/tcp/stream/reassembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/proto/tcp/stream/discard_log.h"
#include "log/testing/captured_log.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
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
  int64_t at = 0;          // capture time in ns; 0: the segment's number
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
    conn.setHandler(std::move(h));
  }

  // Pushes a segment whose payload sits in a scratch buffer that is
  // scribbled over afterwards, as the capture library reuses its buffer:
  // anything reassembly keeps must be its own copy.
  PushResult push(const Seg& s, int64_t t) {
    if (s.hintFirst) conn.conninfo().Store(tests::recording::MakeNamedNote("10.0.0.1:5000"));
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

// What a push answers: the segment stays buffered, nothing stays, the
// decoder stopped, the connection ended.
const PushResult kept{true, false}, gone{false, false}, done{false, true}, closed{false, false, true};

// Segments of one connection, the decoder's answers, and what reassembly
// made of them: the handler's calls, the push results, the sequence number
// the next response must acknowledge.
const Case kMessageCases[] = {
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
    // The capture begins a stream picked up mid-way where it first sees
    // it: bytes before that are not waited for.
    {"segment before the first one seen of a stream picked up mid-way is dropped",
     {{C, 1002, 5000, "CD"}, {C, 1000, 5000, "AB"}},
     {R::kIncomplete, R::kIncomplete},
     {"OnReset", req(1, 1, "CD", 0)},
     {kept, gone},
     1004},
    {"reorder at a message start: held until the first segment comes",
     {{C, 1000, 5000, "Q"}, {S, 5000, 1001, "R"}, {C, 1003, 5001, "CD"}, {C, 1001, 5001, "AB"},
      {S, 5001, 1005, "R2"}},
     {R::kConsumed, R::kConsumed, R::kIncomplete, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "Q", 1), resp(2, 1, "R", 1), "OnReset", req(4, 1, "AB", 0),
      req(3, 2, "ABCD", 1), resp(5, 1, "R2", 1)},
     {gone, gone, kept, kept, gone},
     1005},
    {"reorder inside a message, and a repeat of a held segment",
     {{C, 1000, 5000, "AB"}, {C, 1004, 5000, "EF"}, {C, 1006, 5000, "GH"}, {C, 1004, 5000, "EF"},
      {C, 1002, 5000, "CD"}, {S, 5000, 1008, "R"}},
     {R::kIncomplete, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "AB", 0), req(3, 4, "ABCDEFGH", 1), resp(6, 1, "R", 1)},
     {kept, kept, kept, kept, kept, gone},
     1008},
    {"partial repeat goes on with its new bytes only",
     {{C, 1000, 5000, "AB"}, {C, 1000, 5000, "ABCD"}, {S, 5000, 1004, "R"}},
     {R::kIncomplete, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "AB", 0), req(2, 2, "ABCD", 1), resp(3, 1, "R", 1)},
     {kept, kept, gone},
     1004},
    // The client's repeat after the answer (its acknowledgement was lost)
    // is not a second request; a repeat reaching into the next request
    // gives that one its bytes once.
    {"repeat after the answer, and across a message boundary",
     {{C, 1000, 5000, "Q1"}, {S, 5000, 1002, "R1"}, {C, 1000, 5000, "Q1"}, {C, 1001, 5002, "1Q2"},
      {S, 5000, 1002, "R1"}, {S, 5002, 1004, "R2"}},
     {R::kConsumed, R::kConsumed, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "Q1", 1), resp(2, 1, "R1", 1), "OnReset", req(4, 1, "Q2", 1),
      resp(6, 1, "R2", 1)},
     {gone, gone, gone, gone, gone, gone},
     1004},
    {"overlapping repeats at the sequence wrap",
     {{C, 0xFFFFFFFC, 5000, "ABCD"}, {C, 0xFFFFFFFE, 5000, "CDEF"}, {C, 0, 5000, "EFGH"},
      {S, 5000, 4, "R"}},
     {R::kIncomplete, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "ABCD", 0), req(3, 3, "ABCDEFGH", 1), resp(4, 1, "R", 1)},
     {kept, kept, kept, gone},
     4},
    {"reorder across the sequence wrap",
     {{C, 0xFFFFFFFE, 5000, "AB"}, {C, 2, 5000, "EF"}, {C, 0, 5000, "CD"}, {S, 5000, 4, "R"}},
     {R::kIncomplete, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "AB", 0), req(2, 3, "ABCDEF", 1), resp(4, 1, "R", 1)},
     {kept, kept, kept, gone},
     4},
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
    {"payload on a FIN is handed on before the close",
     {{C, 1000, 5000, "Q"}, {S, 5000, 1001, "R"}, {C, 1001, 5001, "BYE", kFlagFIN | kFlagACK}},
     {R::kConsumed, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "Q", 1), resp(2, 1, "R", 1), "OnReset", req(3, 1, "BYE", 1)},
     {gone, gone, closed},
     1004},
    {"a FIN behind a gap waits for the bytes before it",
     {{C, 1000, 5000, "Q"}, {C, 1003, 5000, "", kFlagFIN | kFlagACK}, {C, 1001, 5000, "AB"}},
     {R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "Q", 1), req(3, 1, "AB", 1)},
     {gone, kept, closed},
     1003},
    {"a repeated FIN closes once",
     {{C, 1000, 5000, "Q", kFlagFIN | kFlagACK}, {C, 1000, 5000, "Q", kFlagFIN | kFlagACK}},
     {R::kConsumed},
     {"OnReset", req(1, 1, "Q", 1)},
     {closed, gone},
     1001},
    // Responses come back in request order: the answer to the first of
    // two requests may acknowledge only the first, and its later segments
    // the second too; both are one run for the handler.
    {"pipelined requests answered before the server read the second",
     {{C, 1000, 5000, "Q1"}, {C, 1002, 5000, "Q2"}, {S, 5000, 1002, "R1"}, {S, 5002, 1004, "R2"},
      {C, 1004, 5004, "Q3"}},
     {R::kConsumed, R::kConsumed, R::kIncomplete, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "Q1", 1), req(2, 1, "Q2", 1), resp(3, 1, "R1", 0), resp(4, 2, "R1R2", 1),
      "OnReset", req(5, 1, "Q3", 1)},
     {gone, gone, kept, kept, gone},
     1006},
    // The client sent Q2 when it had only R1a: the response is not broken
    // by it (no OnReset, no flush), and goes on after it.
    {"a request that crossed the response on the wire",
     {{C, 1000, 5000, "Q1"}, {S, 5000, 1002, "R1a"}, {S, 5003, 1002, "R1b"}, {C, 1002, 5003, "Q2"},
      {S, 5006, 1004, "R1c"}, {C, 1004, 5009, "Q3"}},
     {R::kConsumed, R::kIncomplete, R::kConsumed, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "Q1", 1), resp(2, 1, "R1a", 0), req(4, 1, "Q2", 1),
      resp(5, 3, "R1aR1bR1c", 1), "OnReset", req(6, 1, "Q3", 1)},
     {gone, kept, kept, gone, kept, gone},
     1006},
    // The capture saw Q2, which acknowledges only R1a, before R1b: Q2
    // began the next exchange, so R1b (acknowledging only Q1) is the
    // rest of a response whose cycle is over. It is dropped and Q2's
    // own answer is its response.
    {"the rest of a response that a request seen before it crossed",
     {{C, 1000, 5000, "Q1"}, {S, 5000, 1002, "R1a"}, {C, 1002, 5003, "Q2"}, {S, 5003, 1002, "R1b"},
      {S, 5006, 1004, "R2"}, {C, 1004, 5008, "Q3"}},
     {R::kConsumed, R::kIncomplete, R::kConsumed, R::kConsumed, R::kConsumed},
     {"OnReset", req(1, 1, "Q1", 1), resp(2, 1, "R1a", 0), "OnReset", req(3, 1, "Q2", 1), resp(5, 1, "R2", 1),
      "OnReset", req(6, 1, "Q3", 1)},
     {gone, kept, gone, gone, gone, gone},
     1006},
    // Copies of the SYN and the SYN-ACK after the greeting (sent again,
    // or duplicated on the way) are no new connection.
    {"copies of the opening SYNs change nothing",
     {{C, 999, 0, "", kFlagSYN}, {S, 4999, 1000, "", kFlagSYN | kFlagACK}, {S, 5000, 1000, "G"},
      {C, 1000, 5001, "L"}, {C, 999, 0, "", kFlagSYN}, {S, 4999, 1000, "", kFlagSYN | kFlagACK},
      {S, 5001, 1001, "OK"}},
     {R::kConsumed, R::kConsumed, R::kConsumed},
     {"OnClear", "OnClear", resp(3, 1, "G", 1), "OnReset", req(4, 1, "L", 1), resp(7, 1, "OK", 1)},
     {gone, gone, gone, gone, gone, gone, gone},
     1001},
    {"unexpected answers keep the bytes buffered",
     {{C, 1000, 5000, "Q"}, {S, 5000, 1001, "R"}},
     {R(7), R(7), R(7)},
     {"OnReset", req(1, 1, "Q", 7), resp(2, 1, "R", 7)},
     {kept, kept},
     1001},
};

TEST(Reassembly, Table) {
  for (const auto& c : kMessageCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.handler->answers.assign(c.answers.begin(), c.answers.end());
    std::vector<PushResult> results;
    for (size_t i = 0; i < c.segs.size(); ++i) {
      results.push_back(h.push(c.segs[i], c.segs[i].at != 0 ? c.segs[i].at : int64_t(i + 1)));
    }
    EXPECT_EQ(*h.transcript, c.transcript);
    if (!c.results.empty()) {
      EXPECT_EQ(results, c.results);
    }
    EXPECT_EQ(h.conn.nextSequenceNumber(), c.nextSeq);
  }
}

// Gaps that do not fill: each is given up on once (counted), and the
// bytes held behind it go on as a new message; at the end of the
// connection what is still held is dropped.
struct GapCase {
  const char* name;
  int64_t limit;
  std::vector<Seg> segs;
  std::vector<std::string> transcript;
  uint64_t skipped;  // gaps given up on while the connection goes on
  uint64_t dropped;  // gaps whose held segments the close dropped
};

TEST(Reassembly, GapsThatDoNotFill) {
  const int64_t later = 12'000'000'000;  // beyond the hold time
  const GapCase cases[] = {
      {"the server acknowledges past the gap: the capture missed those bytes",
       kDefaultStreamLengthLimit,
       {{C, 1000, 5000, "Q1"}, {C, 1005, 5000, "XY"}, {S, 5000, 1007, "R"}},
       {"OnReset", req(1, 1, "Q1", 1), "OnReset", req(2, 1, "XY", 1), resp(3, 1, "R", 1)},
       1, 0},
      {"held beyond the hold time",
       kDefaultStreamLengthLimit,
       {{C, 1000, 5000, "Q1"}, {C, 1005, 5000, "XY"}, {S, 5000, 1002, "R", kFlagACK, false, later}},
       // The answer acknowledges only Q1, whose exchange ended when XY
       // began: dropped, and XY's exchange goes on.
       {"OnReset", req(1, 1, "Q1", 1), "OnReset", req(2, 1, "XY", 1)},
       1, 0},

      {"a segment far outside the window starts the stream over",
       kDefaultStreamLengthLimit,
       {{C, 1000, 5000, "Q1"}, {C, 1000 + (1u << 25), 5000, "N"}},
       {"OnReset", req(1, 1, "Q1", 1), "OnReset", req(2, 1, "N", 1)},
       1, 0},
      {"a FIN held behind a gap is dropped when the connection ends",
       kDefaultStreamLengthLimit,
       {{C, 1000, 5000, "Q1"}, {C, 1005, 5000, "QUIT", kFlagFIN | kFlagACK}},
       {"OnReset", req(1, 1, "Q1", 1)},
       0, 1},
      // The FIN came ahead of a gap and was held; the retransmission that
      // fills the gap carries the FIN again. The held copy is no gap.
      {"a held copy of a FIN reached meanwhile is no gap at the end",
       kDefaultStreamLengthLimit,
       {{C, 1000, 5000, "Q1"}, {C, 1005, 5000, "", kFlagFIN | kFlagACK}, {C, 1002, 5000, "ABC", kFlagFIN | kFlagACK}},
       {"OnReset", req(1, 1, "Q1", 1), req(3, 1, "ABC", 1)},
       0, 0},
      {"a new SYN drops what the old connection held",
       kDefaultStreamLengthLimit,
       {{C, 1000, 5000, "Q1"}, {C, 1005, 5000, "XY"}, {C, 7000, 0, "", kFlagSYN}, {C, 7001, 0, "Q"}},
       {"OnReset", req(1, 1, "Q1", 1), "OnReset", "OnClear", req(4, 1, "Q", 1)},
       0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.streamLengthLimit = c.limit;
    h.handler->policy = [](bool, TcpReader&) { return R::kConsumed; };
    const GapCounts before = ReassemblyGaps();
    for (size_t i = 0; i < c.segs.size(); ++i) h.push(c.segs[i], c.segs[i].at != 0 ? c.segs[i].at : int64_t(i + 1));
    pushClose(h.conn);
    EXPECT_EQ(*h.transcript, c.transcript);
    const GapCounts after = ReassemblyGaps();
    EXPECT_EQ(after.skipped - before.skipped, c.skipped);
    EXPECT_EQ(after.dropped - before.dropped, c.dropped);
    EXPECT_TRUE(h.conn.held(true).empty());
  }
}

// Under steady reordering the held store never empties, but each gap is
// timed from the earliest arrival still held behind it: a gap that opened
// later than one that filled does not inherit its age.
TEST(Reassembly, EachGapIsTimedFromItsOwnStart) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    int64_t probeAt;  // capture time of the segment that checks the time rule
    uint64_t givenUp;
  };
  const Case cases[] = {
      {"9.5 s after the second gap opened, 10.5 s after the first", 10 * kSecond + kSecond / 2, 0},
      {"over the hold time after the second gap opened", 11 * kSecond + kSecond / 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.handler->policy = [](bool, TcpReader&) { return R::kConsumed; };
    h.push({C, 1000, 5000, "Q"}, 1);
    h.push({C, 1002, 5000, "b"}, 2);          // gap one (1001) opens at t=0
    h.push({C, 1004, 5000, "d"}, kSecond);    // gap two (1003) opens at t=1 s
    h.push({C, 1001, 5000, "a"}, kSecond + 1);  // gap one fills; gap two stays
    ASSERT_EQ(h.conn.held(true).size(), 1u);
    const GapCounts before = ReassemblyGaps();
    h.push({S, 5000, 1003, "R"}, c.probeAt);  // acknowledges only what went on
    EXPECT_EQ(ReassemblyGaps().skipped - before.skipped, c.givenUp);
    EXPECT_EQ(h.conn.held(true).size(), 1 - c.givenUp);
  }
}

// A lossy bulk upload gives up on gaps by the hundred: each is counted, and
// the line that tells of them is written once, by the first.
TEST(Reassembly, GivenUpGapsAreCountedEachAndLoggedOnce) {
  log::testing::CapturedLog captured;
  Harness h;
  h.handler->policy = [](bool, TcpReader&) { return R::kConsumed; };
  const GapCounts before = ReassemblyGaps();
  h.push({C, 1000, 5000, "Q1"}, 1);
  uint32_t seq = 1002;
  for (int i = 0; i < 5; ++i, seq += 4) {
    h.push({C, seq + 2, 5000, "XY"}, 2 + i);                    // ahead of a 2-byte gap
    h.push({S, 5000, seq + 4, "R"}, 2 + i);  // acknowledged past it
  }
  // And twice segments held behind a gap that the close drops.
  for (int i = 0; i < 2; ++i) {
    Harness g;
    g.push({C, 1000, 5000, "Q1"}, 1);
    g.push({C, 1005, 5000, "XY"}, 2);
    pushClose(g.conn);
  }
  const GapCounts after = ReassemblyGaps();
  EXPECT_EQ(after.skipped - before.skipped, 5u);
  EXPECT_EQ(after.dropped - before.dropped, 2u);
  size_t gaveUp = 0, dropped = 0;
  for (const std::string& line : captured.Lines()) {
    if (line.find("TCP reassembly: gave up on 2 missing bytes") != std::string::npos) ++gaveUp;
    if (line.find("TCP reassembly: dropped 1 segments (2 bytes)") != std::string::npos) ++dropped;
  }
  // Earlier tests of this program may have written the first of a kind.
  EXPECT_EQ(gaveUp, before.skipped == 0 ? 1u : 0u);
  EXPECT_EQ(dropped, before.dropped == 0 ? 1u : 0u);
}

// More held than the bound allows: the oldest gap is given up on, and the
// bytes behind it go on; a later gap still waits for its bytes.
TEST(Reassembly, HeldBeyondTheBound) {
  Harness h;
  std::vector<uint32_t> seen;  // sequence numbers of the segments offered
  h.handler->policy = [&](bool, TcpReader& r) {
    seen.push_back(r.Stream()->packets.front().Seq);
    return R::kConsumed;
  };
  const std::string big(64 << 10, 'b');
  const uint32_t n = uint32_t(kMaxHeldBytes / big.size()) + 1;
  h.push({C, 1000, 5000, "Q1"}, 1);
  // Gap one: bytes 1002..1004; behind it n big segments, with gap two
  // (one byte) before the last of them.
  uint32_t seq = 1005;
  for (uint32_t i = 0; i + 1 < n; ++i, seq += uint32_t(big.size())) h.push({C, seq, 5000, big}, 2);
  const GapCounts before = ReassemblyGaps();
  h.push({C, seq + 1, 5000, big}, 3);
  EXPECT_EQ(ReassemblyGaps().skipped - before.skipped, 1u) << "only the oldest gap";
  EXPECT_EQ(seen.size(), size_t(n));
  EXPECT_EQ(h.conn.held(true).size(), 1u) << "the segment behind gap two still waits";
  h.push({C, seq, 5000, "x"}, 4);  // gap two fills
  EXPECT_EQ(seen.size(), size_t(n) + 2);
  EXPECT_TRUE(h.conn.held(true).empty());
}

// A message that reaches the limit is offered once more, marked full; a
// handler that then takes it steps over the rest as it arrives, so the
// message is never lost to the limit.
TEST(Reassembly, FullMessageIsOfferedOnceMore) {
  Harness h;
  h.streamLengthLimit = 4;
  int fullOffers = 0;
  size_t fullPackets = 0;
  h.handler->policy = [&](bool isRequest, TcpReader& r) {
    if (!isRequest) return R::kConsumed;
    if (r.Stream()->full) {
      ++fullOffers;
      fullPackets = r.Stream()->packets.size();
      return R::kConsumed;
    }
    // Taken as it arrives once the full message was taken.
    return fullOffers > 0 ? R::kConsumed : R::kIncomplete;
  };
  std::vector<PushResult> results;
  for (uint32_t i = 0; i < 7; ++i) results.push_back(h.push({C, 1000 + i, 5000, "x"}, i + 1));
  EXPECT_EQ(fullOffers, 1);
  EXPECT_EQ(fullPackets, 4u);
  EXPECT_EQ(results, (std::vector<PushResult>{kept, kept, kept, kept, gone, gone, gone}));
  // Every segment was seen; the answer follows the whole request.
  EXPECT_EQ(h.push({S, 5000, 1007, "R"}, 8), gone);
  EXPECT_EQ(h.transcript->back(), resp(8, 1, "R", 1));
  EXPECT_EQ(h.conn.request().packets.size(), 0u);
}

TEST(Reassembly, StopTrackingLeavesNothingBuffered) {
  Harness h;
  h.handler->answers = {R::kStopTracking};
  EXPECT_EQ(h.push({C, 1000, 5000, "\x16\x03\x01"}, 1), (PushResult{false, true}));
  EXPECT_TRUE(h.conn.request().packets.empty());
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
    // The next message starts normally, behind every byte the client sent.
    EXPECT_EQ(h.push({C, 1000 + uint32_t(c.segments), 5001, "N"}, 1001), (PushResult{false, false}));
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
  EXPECT_TRUE(h.conn.response().packets.empty());
  EXPECT_TRUE(h.conn.processingResponse());
  EXPECT_EQ(h.transcript->back(), resp(3, 2, "R1R2", 0));
  // A one-packet stream is not offered again.
  const size_t n = h.transcript->size();
  h.push({C, 1001, 5004, "Q2"}, 4);
  pushFIN(h.conn);
  EXPECT_EQ(h.transcript->size(), n + 2);  // OnReset and the first offer only
  EXPECT_TRUE(h.conn.request().packets.empty());
}

TEST(Reassembly, SerialComparisonAndSegmentEnds) {
  EXPECT_TRUE(SeqBefore(0xFFFFFFF0u, 0x10u));
  EXPECT_FALSE(SeqBefore(0x10u, 0xFFFFFFF0u));
  EXPECT_TRUE(SeqBefore(1, 2));
  EXPECT_FALSE(SeqBefore(2, 2));
  TcpPacket p;
  p.Seq = 0xFFFFFFFE;
  const uint8_t bytes[3] = {1, 2, 3};
  p.Payload = bytes;
  EXPECT_EQ(SeqEnd(p), 1u);
  p.Flags = kFlagFIN;
  EXPECT_EQ(SeqEnd(p), 2u);
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
