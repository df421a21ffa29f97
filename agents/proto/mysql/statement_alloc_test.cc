// The replay path's steady state: reassembly, the MySQL walk, digest, query
// id and event cost at most one allocation per statement once the
// connection and the event pool are warm. This binary counts every
// operator new.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/handshake.h"
#include "agents/proto/mysql/testing/streams.h"
#include "agents/proto/tcp/stream/reassembly.h"
#include "tests/alloccount/alloc_count.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::Cat;
using testing::Pkt;
using testing::Segment;
namespace stream = tcp::stream;

Segment Str(std::string_view s) { return Segment(s.begin(), s.end()); }

Segment Query(std::string_view sql) { return Pkt(Cat({{3}, Str(sql)})); }

// OK: affected rows, insert id, status, warnings.
Segment Ok(uint8_t seq) { return Pkt({0, 1, 0, 2, 0, 0, 0}, seq); }


// A one-column result set of `rows` text rows, EOF-terminated.
Segment Rows(int rows) {
  Segment col = Pkt(Cat({{3}, Str("def"), {2, 'z', 'q', 7}, Str("sbtest1"), {7}, Str("sbtest1"), {1, 'c', 1, 'c',
                                                0x0c, 0x21, 0, 0x78, 0, 0, 0, 0xFE, 0, 0, 0, 0, 0}}),
                       2);
  Segment out = Cat({Pkt({1}, 1), col, Pkt({0xFE, 0, 0, 2, 0}, 3)});
  for (int i = 0; i < rows; ++i) out = Cat({out, Pkt(Cat({{20}, Str("68487932199-96439406")}), uint8_t(4 + i))});
  return Cat({out, Pkt({0xFE, 0, 0, 2, 0}, uint8_t(4 + rows))});
}

// One client connection fed segment by segment through reassembly, as the
// capture loop does, with views of caller-owned bytes (the capture buffer).
struct Connection {
  stream::ReassemblyState conn;
  std::shared_ptr<query::QueryEventQueue> events = query::NewQueryEventQueue();
  uint32_t client = 1000, server = 5000;
  PacketTime t{std::chrono::seconds(1'700'000'000)};

  // Logged in, in the plain protocol; the login's event is taken.
  Connection() {
    conn.setHandler(std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(events)));
    push(testing::Greeting(false), false);
    if (cycle(testing::Login(), {Ok(2)}) != 1) ADD_FAILURE() << "the login is not followed";
  }

  void push(const Segment& bytes, bool request) {
    pcap::pkt::TcpPacket p;
    p.IsRequest = request;
    p.Seq = request ? client : server;
    p.AckSeq = request ? server : client;
    p.Flags = pcap::pkt::kFlagACK | pcap::pkt::kFlagPSH;
    p.Timestamp = t;
    p.Payload = std::span<const uint8_t>(bytes.data(), bytes.size());
    (request ? client : server) += uint32_t(bytes.size());
    t += std::chrono::microseconds(50);
    stream::pushPacket(conn, p, stream::kDefaultStreamLengthLimit);
  }

  // Request and response, then the events so far are taken off the queue
  // and released, as a consumer does. The response may come in several
  // segments.
  size_t cycle(const Segment& request, const std::vector<Segment>& response) {
    push(request, true);
    for (const Segment& part : response) push(part, false);
    size_t n = 0;
    while (events->try_recv()) ++n;
    return n;
  }
};

// Each statement with its response, 50 warm-up rounds, then 200 measured
// ones: every statement becomes an event and costs at most one allocation.
template <size_t N>
void ExpectAtMostOnePerStatement(const Segment (&statements)[N][2]) {
  // Whole responses, and responses in two segments cut inside a packet,
  // whose first part is buffered.
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "responses split over two segments" : "whole responses");
    std::vector<std::vector<Segment>> responses;
    for (const auto& s : statements) {
      const Segment& r = s[1];
      const auto cut = r.begin() + ptrdiff_t(r.size() / 2 + 1);
      responses.push_back(split ? std::vector<Segment>{Segment(r.begin(), cut), Segment(cut, r.end())}
                                : std::vector<Segment>{r});
    }
    Connection c;
    size_t events = 0;
    for (int round = 0; round < 50; ++round) {
      for (size_t i = 0; i < N; ++i) events += c.cycle(statements[i][0], responses[i]);
    }
    constexpr int kRounds = 200;
    const long before = tests::alloccount::Allocations();
    size_t measured = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < N; ++i) measured += c.cycle(statements[i][0], responses[i]);
    }
    const long allocations = tests::alloccount::Allocations() - before;
    const size_t statementCount = kRounds * N;
    EXPECT_EQ(measured, statementCount);  // every statement became an event
    EXPECT_LE(allocations, long(statementCount))
        << allocations << " allocations for " << statementCount << " statements";
    EXPECT_GT(events, 0u);
  }
}

TEST(StatementAllocations, AtMostOnePerStatementInTheSteadyState) {
  // A sysbench-like mix: point selects, a range select, an update, and the
  // transaction around them. Each event is sent when the next request
  // arrives, so events trail their statements by one.
  const Segment statements[][2] = {
      {Query("BEGIN"), Ok(1)},
      {Query("SELECT c FROM sbtest1 WHERE id=4242"), Rows(1)},
      {Query("SELECT c FROM sbtest1 WHERE id BETWEEN 4200 AND 4209"), Rows(10)},
      {Query("SELECT DISTINCT c FROM sbtest1 WHERE id BETWEEN 17 AND 27 ORDER BY c"), Rows(8)},
      {Query("UPDATE sbtest1 SET k=k+1 WHERE id=5005"), Ok(1)},
      {Query("COMMIT"), Ok(1)},
  };
  ExpectAtMostOnePerStatement(statements);
}

TEST(StatementAllocations, SecretsCostNoMoreThanOtherStatements) {
  // Withheld texts (a key, a password column), comment values masked with
  // a mask longer than themselves (the tagged one costs the tag list's
  // allocation, as any tagged statement does), a prepared name remembered
  // and executed, and texts that only look like secrets.
  const Segment statements[][2] = {
      {Query("SELECT AES_ENCRYPT(c, 'k3y') FROM sbtest1 WHERE id=1"), Rows(1)},
      {Query("UPDATE users SET password='x' WHERE id=5"), Ok(1)},
      {Query("/* app=web pwd=ab */ SELECT c FROM sbtest1 WHERE id=7"), Rows(1)},
      {Query("SELECT c FROM sbtest1 WHERE id=8 # pwd=ab\n"), Rows(1)},
      {Query("PREPARE s FROM 'SELECT c FROM sbtest1 WHERE id=?'"), Ok(1)},
      {Query("EXECUTE s USING 4242"), Rows(1)},
      {Query("SELECT identified FROM sbtest1 WHERE id=9"), Rows(1)},
      {Query("SET GLOBAL validate_password.policy=LOW"), Ok(1)},
  };
  ExpectAtMostOnePerStatement(statements);
}

TEST(StatementAllocations, TheCounterSeesAllocations) {
  // The counter does see allocations.
  const long mark = tests::alloccount::Allocations();
  { std::string s(size_t(mark % 7 + 100), 'x'); }
  EXPECT_GT(tests::alloccount::Allocations(), mark);
}

}  // namespace
}  // namespace zq::agents::proto::mysql
