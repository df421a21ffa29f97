// Conversations as a capture beside a server on a lossy network sees them,
// through the capture layer's real reassembly: segments repeated (the
// client's retransmission after its acknowledgement was lost), repeated in
// part, reordered, FIN segments that carry the client's last requests,
// statements longer than the stream-length limit, and requests that cross
// the response in flight. Every statement is one event, once, with its own
// response.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/conversation.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary
using pcap::pkt::TcpPacket;

constexpr size_t kMss = 1448;

Buf Query(std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); }
Buf Ok(uint8_t rows, uint16_t warnings = 0) { return Pkt(Cat({{0, rows, 0, 2, 0}, Le(warnings, 2)}), 1); }
Buf Err(uint16_t code) { return Pkt(Cat({{0xFF}, Le(code, 2), Text("#42S02oops")}), 1); }
Buf Eof(uint16_t warnings = 0) { return Pkt(Cat({{0xFE}, Le(warnings, 2), {2, 0}})); }
Buf Column() { return Pkt(Cat({{3}, Text("def"), Buf(20, 0)})); }
// A one-column result set of `rows` rows of `width` bytes each, its EOF
// carrying `warnings`.
Buf Rows(size_t rows, size_t width, uint16_t warnings) {
  Buf b = Cat({Pkt({1}, 1), Column(), Eof()});
  for (size_t i = 0; i < rows; ++i) {
    Buf row = Cat({{0xFC}, Le(width, 2), Buf(width, uint8_t('a' + i % 26))});
    b = Cat({b, Pkt(row, uint8_t(3 + i))});
  }
  return Cat({b, Eof(warnings)});
}
Buf Prepare(std::string_view sql) { return Pkt(Cat({{22}, Text(sql)})); }
Buf PrepareOk(uint32_t id, uint16_t params) {
  Buf b = Pkt(Cat({{0}, Le(id, 4), Le(0, 2), Le(params, 2), {0}, Le(0, 2)}), 1);
  for (uint16_t i = 0; i < params; ++i) b = Cat({b, Pkt(Cat({{3}, Text("def"), Buf(20, 0)}), uint8_t(2 + i))});
  if (params) b = Cat({b, Pkt({0xFE, 0, 0, 2, 0})});
  return b;
}
// COM_STMT_EXECUTE of one string parameter.
Buf Execute(uint32_t id, const std::string& value) {
  Buf len = value.size() < 251 ? Buf{uint8_t(value.size())} : Cat({{0xFD}, Le(value.size(), 3)});
  return Pkt(Cat({{23}, Le(id, 4), {0}, Le(1, 4), {0}, {1}, {253, 0}, len, Text(value)}));
}
Buf Close(uint32_t id) { return Pkt(Cat({{25}, Le(id, 4)})); }
Buf Quit() { return Pkt({1}); }

const std::string kInsertHead = "INSERT INTO t VALUES ('";
std::string InsertText(size_t n) { return kInsertHead + std::string(n - kInsertHead.size() - 2, 'x') + "')"; }

// The segments of one write (one segment built whole, then cut in kMss
// pieces; the FIN stays with the last).
std::vector<TcpPacket> Segments(Conversation& cv, const Buf& bytes, bool client, uint16_t flags = 0) {
  const TcpPacket whole = cv.Next(bytes, client, flags);
  std::vector<TcpPacket> out;
  for (size_t i = 0; i < bytes.size(); i += kMss) out.push_back(Conversation::Slice(whole, i, kMss));
  return out;
}

void PushAll(Conversation& cv, const std::vector<TcpPacket>& segs) {
  for (const auto& p : segs) cv.Push(p);
}

struct Seen {
  std::string action, text, error, reason;
  uint64_t rows;
  uint32_t warnings;
  bool truncated;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Finish(Conversation& cv) {
  cv.End();
  std::vector<Seen> out;
  for (const auto& e : cv.Events()) {
    out.push_back({std::string(e->Action()), e->Text(), e->Error(), std::string(e->TextEmptyReason()), e->AffectedRows(),
                   e->Warnings(), e->DigestIsTruncated()});
  }
  return out;
}

// A first exchange, so the statements under test are not the connection's first.
void Start(Conversation& cv) {
  cv.Client(Query("SELECT 0"));
  cv.Server(Ok(0));
}

// The client repeats a request whose answer it already has (its
// acknowledgement was lost; the server answers with a DSACK): one event,
// with the latency of the real exchange.
TEST(LossyNetwork, RequestRepeatedAfterItsAnswer) {
  Conversation cv;
  Start(cv);
  const TcpPacket q = cv.Next(Query("UPDATE t SET a = 1"), true);
  cv.Push(q);
  cv.Server(Ok(1));
  cv.Push(q);  // the repeat, after the answer
  cv.Client(Query("SELECT 2"));
  cv.Server(Ok(0));
  const auto ev = Finish(cv);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].text, "UPDATE t SET a = 1");
  EXPECT_EQ(ev[1].rows, 1u);
  EXPECT_EQ(ev[2].text, "SELECT 2");
}

// Repeats that overlap what was handed on: only their new bytes count, so
// the walk of a result set in many segments stays in step and reaches the
// EOF with its warnings; a partial repeat of the next request is no second
// request.
TEST(LossyNetwork, OverlappingRepeatsKeepTheWalkInStep) {
  Conversation cv;
  Start(cv);
  cv.Client(Query("SELECT v FROM t"));
  const Buf reply = Rows(40, 300, 7);
  const TcpPacket whole = cv.Next(reply, false);
  for (size_t at = 0; at < reply.size(); at += kMss) {
    // A retransmission cut differently comes first: the second half of the
    // segment before (handed on already) and the first half of this one.
    if (at > 0) cv.Push(Conversation::Slice(whole, at - kMss / 2, kMss));
    cv.Push(Conversation::Slice(whole, at, kMss));
  }
  const TcpPacket second = cv.Next(Query("SELECT 2"), true);
  cv.Push(second);
  cv.Push(Conversation::Slice(second, 3, kMss));
  cv.Server(Ok(0));
  const auto ev = Finish(cv);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].text, "SELECT v FROM t");
  EXPECT_EQ(ev[1].warnings, 7u) << "the walk must reach the EOF";
  EXPECT_EQ(ev[2].text, "SELECT 2");
}

// Segments of a long statement arriving out of order, the first ones
// last: held until the gap fills, then one statement with its whole text.
TEST(LossyNetwork, ReorderedStatementStart) {
  const std::string text = InsertText(30000);
  struct Case {
    const char* name;
    std::vector<size_t> order;  // segment indexes in arrival order; the rest follow in order
  } cases[] = {
      {"second and a later one before the first", {1, 13, 0}},
      {"the first last", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0}},
      {"every pair swapped", {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 17, 16, 19, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation cv;
    Start(cv);
    const std::vector<TcpPacket> segs = Segments(cv, Query(text), true);
    std::vector<bool> sent(segs.size());
    for (size_t i : c.order) {
      cv.Push(segs[i]);
      sent[i] = true;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!sent[i]) cv.Push(segs[i]);
    }
    cv.Server(Ok(1));
    cv.Client(Query("SELECT 2"));
    cv.Server(Ok(0));
    const auto ev = Finish(cv);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].text, text);
    EXPECT_EQ(ev[1].rows, 1u);
    EXPECT_EQ(ev[2].text, "SELECT 2");
  }
}

// MariaDB Connector/C writes its last statement closes and COM_QUIT with
// the FIN: they are decoded before the connection ends, also when the FIN
// segment arrives before the segment it follows.
TEST(LossyNetwork, ClosesAndQuitOnTheFin) {
  for (bool finFirst : {false, true}) {
    SCOPED_TRACE(finFirst ? "the FIN segment before the one it follows" : "in order");
    Conversation cv;
    Start(cv);
    for (uint32_t id : {1u, 2u, 3u}) {
      cv.Client(Prepare("SELECT ?"));
      cv.Server(PrepareOk(id, 1));
    }
    const TcpPacket first = cv.Next(Close(1), true);
    const TcpPacket last = cv.Next(Cat({Close(2), Close(3), Quit()}), true, pcap::pkt::kFlagFIN);
    if (finFirst) {
      EXPECT_FALSE(cv.Push(last).closed) << "it waits for the bytes before it";
      EXPECT_TRUE(cv.Push(first).closed);
    } else {
      cv.Push(first);
      EXPECT_TRUE(cv.Push(last).closed);
    }
    EXPECT_TRUE(cv.ended());
    const auto ev = Finish(cv);
    std::vector<std::string> actions;
    for (const auto& e : ev) actions.push_back(e.action == "query" ? e.text.empty() ? "quit" : "query" : e.action);
    EXPECT_EQ(actions, (std::vector<std::string>{"query", "prepare", "prepare", "prepare", "close", "close", "close",
                                                 "quit"}));
  }
}

// A statement longer than the stream-length limit allows to buffer is one
// event: its first bytes as text, flagged truncated, the rest stepped
// over, and its response walked; the next request decodes.
TEST(LossyNetwork, StatementsOverTheStreamLimit) {
  struct Case {
    const char* name;
    int64_t limit;
    size_t textLen;
    bool shuffled;  // neighbouring segments swapped
  } cases[] = {
      {"limit + 1 segments", 400, 401 * kMss - 5, false},
      {"a megabyte", 400, 1 << 20, false},
      {"a megabyte, reordered", 400, 1 << 20, true},
      {"a small limit, a text shorter than what is kept", 8, 20 * kMss, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation cv;
    cv.streamLimit = c.limit;
    Start(cv);
    const std::string text = InsertText(c.textLen);
    std::vector<TcpPacket> segs = Segments(cv, Query(text), true);
    if (c.shuffled) {
      for (size_t i = 3; i + 1 < segs.size(); i += 7) std::swap(segs[i], segs[i + 1]);
    }
    size_t held = 0;
    for (const auto& p : segs) {
      cv.Push(p);
      held = std::max(held, cv.BufferedRequestSegments());
    }
    EXPECT_LE(held, size_t(c.limit));
    cv.Server(Err(1062));
    cv.Client(Query("SELECT 2"));
    cv.Server(Ok(0));
    const auto ev = Finish(cv);
    ASSERT_EQ(ev.size(), 3u);
    const bool cut = text.size() > kSplitStatementText;
    EXPECT_EQ(ev[1].text, cut ? text.substr(0, kSplitStatementText) : text);
    EXPECT_EQ(ev[1].truncated, cut);
    EXPECT_EQ(ev[1].error, "1062") << "its response is walked";
    EXPECT_EQ(ev[2].text, "SELECT 2");
  }
}

// An execute whose parameter block is longer than the limit: one event
// without its rebuilt text (the reason says why), its response walked.
TEST(LossyNetwork, ExecuteOverTheStreamLimit) {
  DecoderSettings settings;
  settings.maxExecutePayload = 8 << 20;
  Conversation cv(settings);
  Start(cv);
  cv.Client(Prepare("INSERT INTO t VALUES (?)"));
  cv.Server(PrepareOk(7, 1));
  PushAll(cv, Segments(cv, Execute(7, std::string(1 << 20, 'v')), true));
  cv.Server(Ok(1));
  cv.Client(Query("SELECT 2"));
  cv.Server(Ok(0));
  const auto ev = Finish(cv);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].action, "execute");
  EXPECT_EQ(ev[2].reason, "payload-too-long");
  EXPECT_EQ(ev[2].rows, 1u);
  EXPECT_EQ(ev[3].text, "SELECT 2");
}

// A response that fills the limit before it can be followed (column
// definitions over many segments) still ends its cycle with an event, and
// the next exchange decodes.
TEST(LossyNetwork, ResponseOverTheStreamLimit) {
  Conversation cv;
  cv.streamLimit = 6;
  Start(cv);
  cv.Client(Query("SELECT * FROM wide"));
  Buf reply = Cat({Pkt(Cat({{0xFC}, Le(2000, 2)}), 1)});
  for (int i = 0; i < 2000; ++i) reply = Cat({reply, Column()});
  reply = Cat({reply, Eof(), Eof(3)});
  PushAll(cv, Segments(cv, reply, false));
  cv.Client(Query("SELECT 2"));
  cv.Server(Ok(0));
  const auto ev = Finish(cv);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].text, "SELECT * FROM wide");
  EXPECT_EQ(ev[2].text, "SELECT 2");
}

// Requests written before the response to the one before had all arrived:
// the server answers in order, and its acknowledgement moves on within a
// response once it has read the next request. Each request gets its own
// response data.
TEST(LossyNetwork, ResponsesCrossingRequests) {
  // The answer to the second query, an exchange behind it, and the events.
  auto answerTheSecondAndCheck = [](Conversation& cv) {
    cv.Server(Err(1146));
    cv.Client(Query("SELECT 3"));
    cv.Server(Ok(0));
    const auto ev = Finish(cv);
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[1].text, "SELECT v FROM t");
    EXPECT_EQ(ev[1].warnings, 5u) << "the first response is walked to its end";
    EXPECT_EQ(ev[2].text, "DELETE FROM gone");
    EXPECT_EQ(ev[2].error, "1146") << "the second query gets its own response";
    EXPECT_EQ(ev[3].text, "SELECT 3");
  };
  {
    // Two queries written at once, in two segments; the first answer was
    // sent before the server read the second query.
    Conversation cv;
    Start(cv);
    const uint32_t afterFirst = cv.clientSeq() + uint32_t(Query("SELECT v FROM t").size());
    cv.Client(Query("SELECT v FROM t"));
    cv.Client(Query("DELETE FROM gone"));
    const Buf r1 = Rows(12, 300, 5);
    std::vector<TcpPacket> segs = Segments(cv, r1, false);
    segs[0].AckSeq = afterFirst;  // sent before the second query arrived
    PushAll(cv, segs);
    answerTheSecondAndCheck(cv);
  }
  {
    // The client sent its next query when it had only the first part of
    // the response: the query crossed the rest of it on the wire.
    Conversation cv;
    Start(cv);
    cv.Client(Query("SELECT v FROM t"));
    const uint32_t requestEnd = cv.clientSeq();
    const Buf r1 = Rows(12, 300, 5);
    std::vector<TcpPacket> first = Segments(cv, Buf(r1.begin(), r1.begin() + 2000), false);
    const uint32_t clientHad = cv.serverSeq();
    std::vector<TcpPacket> rest = Segments(cv, Buf(r1.begin() + 2000, r1.end()), false);
    PushAll(cv, first);
    cv.Push(rest[0]);
    const TcpPacket q2 = cv.Next(Query("DELETE FROM gone"), true, 0, clientHad);
    cv.Push(q2);
    for (size_t i = 1; i < rest.size(); ++i) {
      rest[i].AckSeq = i == 1 ? requestEnd : cv.clientSeq();  // the server read the next query meanwhile
      cv.Push(rest[i]);
    }
    answerTheSecondAndCheck(cv);
  }
}

// A whole session impaired the way a lossy path impairs it (seeded):
// within each run of segments in one direction some are swapped, and some
// segments come again later, whole or in part, also after the other side
// has answered. The events are exactly those of the clean session.
TEST(LossyNetwork, ImpairedSessionGivesTheCleanEvents) {
  // The session: each step is one write of one side.
  struct Write {
    bool client;
    Buf bytes;
    uint16_t flags = 0;
  };
  const std::vector<Write> session = {
      {true, Query("SELECT 0")},
      {false, Ok(0)},
      {true, Query(InsertText(200000))},
      {false, Ok(1, 2)},
      {true, Query("SELECT v FROM t")},
      {false, Rows(30, 900, 4)},
      {true, Prepare("SELECT ?")},
      {false, PrepareOk(9, 1)},
      {true, Execute(9, "abc")},
      {false, Rows(2, 10, 1)},
      {true, Query("SELECT * FROM gone")},
      {false, Err(1146)},
      {true, Cat({Close(9), Quit()}), pcap::pkt::kFlagFIN},
  };
  auto run = [&](uint32_t seed) {
    Conversation cv;
    std::mt19937 rng(seed);
    std::vector<TcpPacket> sent;  // everything so far, for repeats
    for (const Write& w : session) {
      std::vector<TcpPacket> segs = Segments(cv, w.bytes, w.client, w.flags);
      if (seed != 0) {
        for (size_t i = 0; i + 1 < segs.size(); ++i) {
          if (rng() % 4 == 0) std::swap(segs[i], segs[i + 1]);
        }
      }
      for (const TcpPacket& p : segs) {
        cv.Push(p);
        sent.push_back(p);
        if (seed != 0 && rng() % 5 == 0) {
          // A repeat of something sent before: whole, or its second half
          // (a retransmission cut differently).
          const TcpPacket& old = sent[rng() % sent.size()];
          const size_t half = rng() % 2 ? old.Payload.size() / 2 : 0;
          cv.Push(Conversation::Slice(old, half, old.Payload.size()));
        }
      }
    }
    return Finish(cv);
  };
  const auto clean = run(0);
  ASSERT_EQ(clean.size(), 8u);
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(run(seed), clean);
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql
