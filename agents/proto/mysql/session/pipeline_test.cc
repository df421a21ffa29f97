// Pipelined requests through the capture layer's real reassembly: each
// request written ahead of the server's answers gets its own event, in
// order, paired with its own response.
#include <gtest/gtest.h>
#include <zlib.h>

#include "agents/proto/mysql/testing/conversation.h"
#include "agents/proto/mysql/testing/handshake.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary

Buf Query(std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); }
Buf Ok(uint8_t rows = 0, uint8_t seq = 1) { return Pkt({0, rows, 0, 2, 0, 0, 0}, seq); }
Buf Err(uint16_t code) { return Pkt(Cat({{0xFF}, Le(code, 2), Text("#42S02oops")}), 1); }
Buf Eof() { return Pkt({0xFE, 0, 0, 2, 0}); }
Buf Column() { return Pkt(Cat({{3}, Text("def"), Buf(20, 0)})); }
// A one-column result set of one row.
Buf OneRow(std::string_view v) { return Cat({Pkt({1}, 1), Column(), Eof(), Pkt(Cat({{uint8_t(v.size())}, Text(v)})), Eof()}); }

struct Seen {
  std::string text;
  std::string error;  // the code, empty for success
  uint64_t rows;
  std::string action;
};

std::vector<Seen> Finish(Conversation& cv) {
  cv.End();
  std::vector<Seen> out;
  for (const auto& e : cv.Events()) out.push_back({e->Text(), e->Error(), e->AffectedRows(), std::string(e->Action())});
  return out;
}

// Splits bytes into segments at the given offsets.
std::vector<Buf> Cut(const Buf& b, std::vector<size_t> at) {
  std::vector<Buf> out;
  size_t from = 0;
  at.push_back(b.size());
  for (size_t to : at) {
    out.emplace_back(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(to));
    from = to;
  }
  return out;
}

TEST(Pipeline, QueriesWrittenAtOnce) {
  const Buf requests = Cat({Query("SELECT 1"), Query("SELECT * FROM gone"), Query("DELETE FROM t")});
  const Buf replies = Cat({OneRow("1"), Err(1146), Ok(4)});
  const size_t second = Query("SELECT 1").size();
  struct Case {
    const char* name;
    std::vector<Buf> client, server;
  } cases[] = {
      {"one segment each way", {requests}, {replies}},
      {"a reply per segment", {requests}, {OneRow("1"), Err(1146), Ok(4)}},
      {"a request cut between segments", Cut(requests, {second + 6}), {replies}},
      {"replies cut inside packets", {requests}, Cut(replies, {3, OneRow("1").size() + 2})},
  };
  for (const Case& c : cases) {
    Conversation cv;
    for (const auto& seg : c.client) cv.Client(seg);
    for (const auto& seg : c.server) cv.Server(seg);
    cv.Client(Query("SELECT 'after'"));
    cv.Server(OneRow("after"));
    auto ev = Finish(cv);
    ASSERT_EQ(ev.size(), 4u) << c.name;
    EXPECT_EQ(ev[0].text, "SELECT 1") << c.name;
    EXPECT_EQ(ev[0].error, "") << c.name;
    EXPECT_EQ(ev[1].text, "SELECT * FROM gone") << c.name;
    EXPECT_EQ(ev[1].error, "1146") << c.name;
    EXPECT_EQ(ev[2].text, "DELETE FROM t") << c.name;
    EXPECT_EQ(ev[2].rows, 4u) << c.name;
    EXPECT_EQ(ev[3].text, "SELECT 'after'") << c.name;
  }
}

// The compressed protocol: a zlib frame around plain packets, stored as
// they are when asked or when deflating does not make them shorter (as
// clients do).
Buf Z(const Buf& plain, bool stored = false) {
  uLongf n = compressBound(uLong(plain.size()));
  Buf z(n);
  compress(z.data(), &n, plain.data(), uLong(plain.size()));
  z.resize(n);
  if (stored || n >= plain.size()) return Cat({Le(plain.size(), 3), {0}, Le(0, 3), plain});
  return Cat({Le(n, 3), {0}, Le(plain.size(), 3), z});
}

// Pipelined requests under the compressed protocol: several requests in
// one frame, or several frames in one segment, each get their event paired
// with their own reply, however the replies are framed.
TEST(Pipeline, CompressedRequestsWrittenAtOnce) {
  // Long repetitive texts and values deflate: those frames are zlib ones.
  const std::string del = "DELETE FROM t WHERE v = '" + std::string(80, 'z') + "'";
  const Buf q1 = Query("SELECT 1"), q2 = Query("SELECT * FROM gone"), q3 = Query(del);
  const Buf r1 = OneRow(std::string(80, 'a')), r2 = Err(1146), r3 = Ok(4);
  struct Case {
    const char* name;
    std::vector<Buf> client, server;
  } cases[] = {
      {"requests and replies in one frame each way", {Z(Cat({q1, q2, q3}))}, {Z(Cat({r1, r2, r3}))}},
      {"a frame per request, one segment each way", {Cat({Z(q1), Z(q2, true), Z(q3)})}, {Cat({Z(r1), Z(r2), Z(r3)})}},
      {"a reply per segment", {Z(Cat({q1, q2, q3}))}, {Z(r1), Z(r2, true), Z(r3)}},
      {"replies split across frames", {Z(Cat({q1, q2, q3}))}, {Cat({Z(Cat({r1, Buf(r2.begin(), r2.begin() + 5)})),
                                                                    Z(Cat({Buf(r2.begin() + 5, r2.end()), r3}))})}},
      {"a request in its own segment before the reply", {Z(q1), Z(Cat({q2, q3}))}, {Z(r1), Z(Cat({r2, r3}))}},
  };
  for (const Case& c : cases) {
    Conversation cv;
    // The capture began behind the login: past the first exchange it
    // sees, the protocol not yet known, the first frame tells.
    cv.Client(UnplacedRequest());
    cv.Server(UnplacedReply());
    for (const auto& seg : c.client) cv.Client(seg);
    for (const auto& seg : c.server) cv.Server(seg);
    cv.Client(Z(Query("SELECT 'after'")));
    cv.Server(Z(OneRow("after")));
    EXPECT_EQ(cv.state().protocol(), MySQLProtocol::kCompressed) << c.name;
    auto ev = Finish(cv);
    if (ev.size() != 4u) {
      std::string seen;
      for (const auto& e : ev) seen += "[" + e.text + " " + e.error + " " + std::to_string(e.rows) + "]";
      ADD_FAILURE() << c.name << ": " << seen;
      continue;
    }
    EXPECT_EQ(ev[0].text, "SELECT 1") << c.name;
    EXPECT_EQ(ev[0].error, "") << c.name;
    EXPECT_EQ(ev[1].text, "SELECT * FROM gone") << c.name;
    EXPECT_EQ(ev[1].error, "1146") << c.name;
    EXPECT_EQ(ev[2].text, del) << c.name;
    EXPECT_EQ(ev[2].rows, 4u) << c.name;
    EXPECT_EQ(ev[3].text, "SELECT 'after'") << c.name;
  }
}

// The second request in a segment of its own, before the first one's reply.
TEST(Pipeline, RequestBeforeTheReply) {
  Conversation cv;
  cv.Client(Query("SELECT SLEEP(1)"));
  cv.Client(Query("SELECT 2"));
  cv.Server(OneRow("0"));
  cv.Server(Err(1064));
  auto ev = Finish(cv);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].text, "SELECT SLEEP(1)");
  EXPECT_EQ(ev[0].error, "");
  EXPECT_EQ(ev[1].text, "SELECT 2");
  EXPECT_EQ(ev[1].error, "1064");
}

// MariaDB's direct execute: COM_STMT_PREPARE and COM_STMT_EXECUTE of
// statement id 0xFFFFFFFF (the statement just prepared) in one segment.
TEST(Pipeline, DirectExecute) {
  const Buf prepare = Pkt(Cat({{22}, Text("SELECT ? + 1")}));
  const Buf execute = Pkt(Cat({{23}, Le(0xFFFFFFFF, 4), {0}, Le(1, 4), {0}, {1}, {3, 0}, Le(41, 4)}));
  // Prepare OK (id 9, one column, one parameter), the definitions, then
  // the execute's result set.
  const Buf prepareReply = Cat({Pkt(Cat({{0}, Le(9, 4), Le(1, 2), Le(1, 2), {0}, Le(0, 2)}), 1), Column(), Eof(),
                                Column(), Eof()});
  const Buf replies = Cat({prepareReply, OneRow("42")});
  for (size_t cut : {size_t(0), size_t(20), prepareReply.size() - 3, prepareReply.size()}) {
    Conversation cv;
    cv.Client(Cat({prepare, execute}));
    for (const auto& seg : cut == 0 ? std::vector<Buf>{replies} : Cut(replies, {cut})) cv.Server(seg);
    cv.Client(Query("SELECT 3"));
    cv.Server(OneRow("3"));
    auto ev = Finish(cv);
    ASSERT_EQ(ev.size(), 3u) << cut;
    EXPECT_EQ(ev[0].action, "prepare") << cut;
    EXPECT_EQ(ev[0].text, "SELECT ? + 1") << cut;
    EXPECT_EQ(ev[1].action, "execute") << cut;
    EXPECT_EQ(ev[1].text, "SELECT 41 + 1") << cut;
    EXPECT_EQ(ev[2].text, "SELECT 3") << cut;
  }
}

// Requests that get no reply (closes) and requests the analysis drops
// leave the requests behind them decodable.
TEST(Pipeline, BehindRequestsWithoutReply) {
  Conversation cv;
  cv.Client(Cat({Pkt(Cat({{25}, Le(7, 4)})), Query("go"), Query("SELECT 5")}));
  cv.Server(OneRow("5"));
  auto ev = Finish(cv);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "SELECT 5");
}

// A command judged by its size (COM_PING) between pipelined queries.
TEST(Pipeline, CommandBetweenQueries) {
  Conversation cv;
  cv.Client(Cat({Query("SELECT 1"), Pkt({14}), Query("SELECT 2")}));
  cv.Server(Cat({OneRow("1"), Ok(), OneRow("2")}));
  auto ev = Finish(cv);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].text, "SELECT 1");
  EXPECT_EQ(ev[1].text, "");
  EXPECT_EQ(ev[2].text, "SELECT 2");
}

// Replies that never come (a capture that lost them): every queued
// request still gets its event, and the next exchange pairs correctly.
TEST(Pipeline, LostRepliesAndTheBound) {
  {
    Conversation cv;
    cv.Client(Cat({Query("SELECT 1"), Query("SELECT 2")}));
    cv.End();
    auto ev = cv.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]->Text(), "SELECT 2");
  }
  {
    // Written at once beyond the queue's bound: the first request and the
    // ones that fit are followed, the rest is dropped, nothing is misread.
    Conversation cv;
    Buf many;
    for (int i = 0; i < 10000; ++i) {
      Buf q = Query("SELECT " + std::to_string(i));
      many.insert(many.end(), q.begin(), q.end());
    }
    cv.Client(many);
    cv.Server(OneRow("0"));
    cv.Client(Query("SELECT 'next'"));
    cv.Server(OneRow("next"));
    auto ev = Finish(cv);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "SELECT 0");
    EXPECT_EQ(ev.back().text, "SELECT 'next'");
    for (size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].text, "SELECT " + std::to_string(i));
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql
